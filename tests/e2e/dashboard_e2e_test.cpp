// ctest-labels: threads
// `tarrow ui` of the built binary on a pseudo-terminal against the fake Kaggle service:
// opening on a project, moving, attaching, pausing, refreshing, every way of quitting (q,
// Esc, Ctrl-C, SIGTERM, SIGHUP, a hung-up keyboard) with the terminal given back each time,
// `x` running execute and coming back after Enter, "xq" typed in one burst running nothing,
// a resize while open, and JSON mode keeping frames off a piped stream.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "support/json.h"
#include "testing/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_kaggle::Call;
using support::json::Json;
using testing_support::ScopedEnv;
using testing_support::write_file;

const std::string KEY = "0123456789abcdef0123456789abcdef";
// What a full-screen view leaves behind: autowrap on, cursor shown, main screen.
const std::string RESTORED = "\x1b[?7h\x1b[?25h\x1b[?1049l";

// tarrow on a pseudo-terminal: stdin and stdout on it (stdin on a second one when asked,
// so a test can hang up the keyboard alone), stderr on it or on a pipe.
class Terminal {
  public:
    struct Options {
        std::vector<std::string> args;
        bool stderr_to_pipe = false;
        bool separate_keyboard = false;
    };

    explicit Terminal(const Options& options) {
        winsize size{24, 80, 0, 0};
        EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        ::tcgetattr(slave_, &original_);
        int keyboard = slave_;
        if (options.separate_keyboard) {
            EXPECT_EQ(::openpty(&keys_master_, &keys_slave_, nullptr, nullptr, nullptr), 0);
            ::fcntl(keys_master_, F_SETFD, FD_CLOEXEC);
            ::fcntl(keys_slave_, F_SETFD, FD_CLOEXEC);
            keyboard = keys_slave_;
        }
        int err_pipe[2] = {-1, -1};
        if (options.stderr_to_pipe) {
            EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        }
        std::vector<std::string> words{TARROW_BINARY};
        words.insert(words.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, keyboard, 0);
        posix_spawn_file_actions_adddup2(&actions, slave_, 1);
        posix_spawn_file_actions_adddup2(&actions, options.stderr_to_pipe ? err_pipe[1] : slave_,
                                         2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A process group of its own in this session: one that job control can stop.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (options.stderr_to_pipe) {
            ::close(err_pipe[1]);
            err_ = err_pipe[0];
        }
    }

    ~Terminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, keys_master_, keys_slave_, err_})
            if (fd >= 0)
                ::close(fd);
    }

    // Reads until the screen's output shows `text` after what an earlier wait found.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 15s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto at = out_.find(text, mark_);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
            read_some(50);
        }
    }

    // Waits until the output so far shows `text` anywhere; the mark stays.
    bool seen(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            read_some(50);
        }
        return true;
    }

    void type(const std::string& keys) {
        const int fd = keys_master_ >= 0 ? keys_master_ : master_;
        ASSERT_EQ(::write(fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void signal(int signo) { ::kill(pid_, signo); }
    void resize(unsigned short rows, unsigned short cols) {
        winsize size{rows, cols, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    // Waits for the process to stop (Ctrl-Z), reading what it wrote until then.
    bool stopped() {
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            read_some(20);
            if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) {
                while (read_some(50)) {
                }
                return true;
            }
        }
        return false;
    }
    void hang_up_keyboard() {
        ::close(keys_master_);
        keys_master_ = -1;
    }
    // Closes the terminal's window: its other side goes away. It is no controlling terminal,
    // so no SIGHUP comes.
    void hang_up() {
        ::close(master_);
        master_ = -1;
    }

    // Waits (at most 20 s) for the program to end; its exit status, or 128 + a signal.
    int finish() {
        const auto until = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            read_some(20);
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                while (read_some(50)) {
                }
                killed_ = WIFSIGNALED(status);
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return *status_;
            }
        }
        ADD_FAILURE() << "tarrow did not end";
        return -1;
    }

    // Whether keys reach tarrow one at a time, as they do while the view is shown.
    bool reads_single_keys() const {
        termios now{};
        return ::tcgetattr(slave_, &now) == 0 && (now.c_lflag & ICANON) == 0;
    }
    // Whether the terminal is back in the mode it had before tarrow ran.
    bool mode_restored() const {
        termios now{};
        ::tcgetattr(slave_, &now);
        return now.c_lflag == original_.c_lflag && now.c_iflag == original_.c_iflag &&
               now.c_oflag == original_.c_oflag;
    }
    std::string err() {
        std::string text;
        char buf[4096];
        for (ssize_t n; err_ >= 0 && (n = ::read(err_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    const std::string& out() const { return out_; }
    std::string since_mark() const { return out_.substr(mark_); }
    // Whether a signal killed the program (rather than the program ending itself).
    bool killed() const { return killed_; }

  private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[8192];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        out_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1, slave_ = -1, keys_master_ = -1, keys_slave_ = -1, err_ = -1;
    termios original_{};
    std::string out_;
    std::size_t mark_ = 0;
    std::optional<int> status_;
    bool killed_ = false;
};

class DashboardEndToEnd : public ::testing::Test {
  protected:
    DashboardEndToEnd()
        : endpoint_("TARROW_KAGGLE_ENDPOINT", service.base_url()),
          username_("KAGGLE_USERNAME", "tester"),
          key_("KAGGLE_KEY", KEY),
          no_color_("NO_COLOR", "1"),
          term_("TERM", "xterm"),
          no_repl_("TARROW_NO_REPL", std::nullopt) {
        service.set_credentials({"tester", KEY});
        service.load_scenario(Json::parse(R"({"kernels": [
            {"ref": "tester/alpha", "statuses": ["RUNNING"], "auto_advance": false,
             "log": [{"data": "alpha says hello\n"}, {"data": "\u001b[2Jalpha's second line\n"}]},
            {"ref": "tester/beta", "statuses": ["COMPLETE"],
             "log": [{"data": "beta finished\n"}]}]})"));
        project = sandbox.root() / "project";
        fs::create_directories(project);
        write_file(project / "kernel-metadata.json", R"({"id": "tester/alpha"})");
    }

    Terminal::Options ui(std::vector<std::string> extra = {}) {
        Terminal::Options o;
        o.args = {"ui", "--dir", project.string(), "--interval", "1"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return o;
    }

    // The end every way of quitting shares: the terminal given back whole.
    static void expect_restored(Terminal& t, const std::string& how) {
        EXPECT_TRUE(t.out().ends_with(RESTORED))
            << how << ": " << t.out().substr(t.out().size() > 200 ? t.out().size() - 200 : 0);
        EXPECT_TRUE(t.mode_restored()) << how;
    }

    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
    fs::path project;

  private:
    ScopedEnv endpoint_, username_, key_, no_color_, term_, no_repl_;
};

TEST_F(DashboardEndToEnd, OpensMovesAttachesPausesRefreshesAndQuits) {
    Terminal t(ui());
    // Opened on the project: attached to its notebook, the log streaming in, the escape
    // sequence a log line carried removed. (The workers answer in any order.)
    ASSERT_TRUE(t.seen("notebooks (2)"));
    ASSERT_TRUE(t.seen("alpha's second line"));
    EXPECT_EQ(t.out().find("\x1b[2J"), std::string::npos);
    ASSERT_TRUE(t.seen("running"));
    // Down (as the arrow key sends it) highlights the second notebook; Enter attaches it.
    t.type("\x1b[B");
    ASSERT_TRUE(t.wait_for(">  tester/beta"));
    t.type("\n");
    ASSERT_TRUE(t.wait_for("logs — tester/beta"));
    ASSERT_TRUE(t.wait_for("beta finished"));
    // k moves back up; f pauses the pane; r asks every poller at once.
    t.type("k");
    ASSERT_TRUE(t.wait_for(">  tester/alpha"));
    t.type("f");
    ASSERT_TRUE(t.wait_for("(paused)"));
    const std::size_t lists = service.requests(Call::ListKernels).size();
    t.type("r");
    EXPECT_TRUE(service.wait_for_requests(Call::ListKernels, lists + 1, 10s));
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t, "q");
}

// Every way out gives the terminal back: keys, Ctrl-C, the signals a closing window or a
// system shutdown sends, a keyboard that hangs up, and the signals that end the process
// before any clean-up can run. A termination request ends it through its clean-ups with
// the status a shell expects of that signal; only the user's own ways out are a success.
TEST_F(DashboardEndToEnd, EveryWayOutRestoresTheTerminal) {
    struct Case {
        const char* how;
        std::string keys;
        int signo;
        bool hang_up;
        int status;
        bool killed;  // the signal's default action ends the process
    };
    const Case cases[] = {
        {"Esc", "\x1b", 0, false, 0, false},
        {"Ctrl-C", "", SIGINT, false, 0, false},
        {"SIGTERM", "", SIGTERM, false, 143, false},
        {"SIGHUP", "", SIGHUP, false, 129, false},
        {"end of input", "", 0, true, 0, false},
        {"SIGQUIT", "", SIGQUIT, false, 128 + SIGQUIT, true},
        {"SIGUSR1", "", SIGUSR1, false, 128 + SIGUSR1, true},
        {"SIGPWR", "", SIGPWR, false, 128 + SIGPWR, true},
    };
    for (const Case& c : cases) {
        Terminal::Options o = ui();
        o.separate_keyboard = c.hang_up;
        Terminal t(o);
        ASSERT_TRUE(t.wait_for("notebooks (2)")) << c.how;
        if (!c.keys.empty())
            t.type(c.keys);
        if (c.signo != 0)
            t.signal(c.signo);
        if (c.hang_up)
            t.hang_up_keyboard();
        EXPECT_EQ(t.finish(), c.status) << c.how;
        EXPECT_EQ(t.killed(), c.killed) << c.how;
        expect_restored(t, c.how);
    }
}

// A terminal that goes away under the view with no SIGHUP (it was no controlling terminal)
// ends it as that hang-up, 129, never as a quit by the user.
TEST_F(DashboardEndToEnd, ATerminalThatGoesAwayEndsTheViewAsItsHangUp) {
    Terminal t(ui());
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.hang_up();
    EXPECT_EQ(t.finish(), 129);
    EXPECT_FALSE(t.killed());
}

TEST_F(DashboardEndToEnd, ExecuteRunsOnThePlainTerminalAndComesBackAfterEnter) {
    // A project without its metadata: execute fails at once, which is enough to see the
    // dashboard hand the terminal over and take it back.
    fs::remove(project / "kernel-metadata.json");
    Terminal t(ui());
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    // Keys typed once the view shows are never dropped: single-key mode (whose start drops
    // what was typed before) is on before the first frame, here and after the return.
    EXPECT_TRUE(t.reads_single_keys());
    t.type("x");
    ASSERT_TRUE(t.wait_for(RESTORED));
    ASSERT_TRUE(t.wait_for("tarrow execute"));
    ASSERT_TRUE(t.wait_for("exit 1"));
    ASSERT_TRUE(t.wait_for("Press Enter to return to the dashboard… "))
        << t.out().substr(t.out().size() > 1500 ? t.out().size() - 1500 : 0);
    t.type("\n");
    ASSERT_TRUE(t.wait_for("\x1b[?1049h"));
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    EXPECT_TRUE(t.reads_single_keys());
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t, "q after execute");
    EXPECT_TRUE(service.requests(Call::SaveKernel).empty());
}

// A project `execute` can push, its notebook's bytes, and a push the service holds back.
class DashboardExecute : public DashboardEndToEnd {
  protected:
    DashboardExecute() {
        write_file(project / "kernel-metadata.json",
                   R"({"id": "tester/alpha", "title": "Alpha", "code_file": "run.ipynb", )"
                   R"("language": "python", "kernel_type": "notebook", "is_private": true, )"
                   R"("enable_gpu": false, "enable_tpu": false, "enable_internet": true, )"
                   R"("dataset_sources": [], "competition_sources": [], )"
                   R"("kernel_sources": [], "model_sources": []})");
        write_file(project / "run.ipynb", NOTEBOOK);
    }
    // `x` typed once the view shows, and execute under way: the push held back by the
    // service, or the run's log arriving.
    void execute_from(Terminal& t, bool hold_the_push) {
        if (hold_the_push)
            service.delay_next(Call::SaveKernel, 20s);
        ASSERT_TRUE(t.wait_for("notebooks (2)"));
        t.type("x");
        ASSERT_TRUE(t.wait_for("tarrow execute"));
        if (hold_the_push)
            ASSERT_TRUE(service.wait_for_requests(Call::SaveKernel, 1, 15s));
        else
            ASSERT_TRUE(t.wait_for("alpha says hello"));
    }
    std::string notebook() const { return testing_support::read_file(project / "run.ipynb"); }

    static inline const std::string NOTEBOOK =
        "{\n \"cells\": [{\"cell_type\": \"code\", \"source\": [\"print(1)\"], "
        "\"metadata\": {}, \"outputs\": [], \"execution_count\": null}],\n"
        " \"metadata\": {}, \"nbformat\": 4, \"nbformat_minor\": 5\n}\n";
};

// SIGTERM or SIGHUP while `x` runs execute: execute puts the notebook back, and the
// dashboard ends at once with the signal's status instead of waiting for Enter.
TEST_F(DashboardExecute, ATerminationRequestDuringExecuteEndsTheDashboard) {
    for (const int signo : {SIGTERM, SIGHUP}) {
        Terminal t(ui());
        ASSERT_NO_FATAL_FAILURE(execute_from(t, /*hold_the_push=*/true));
        t.signal(signo);
        EXPECT_EQ(t.finish(), 128 + signo) << signo;
        EXPECT_FALSE(t.killed()) << signo;
        EXPECT_EQ(t.out().find("Press Enter"), std::string::npos) << signo;
        EXPECT_EQ(t.out().find("exit 130"), std::string::npos) << signo;
        EXPECT_TRUE(t.mode_restored()) << signo;
        EXPECT_EQ(notebook(), NOTEBOOK) << signo;
    }
}

// Ctrl-C typed while execute watches the run: the terminal echoes "^C" after the last log
// line, and the exit note begins a row of its own instead of going on after it.
TEST_F(DashboardExecute, TheNoteAfterCtrlCStartsOnAFreshRow) {
    Terminal t(ui());
    ASSERT_NO_FATAL_FAILURE(execute_from(t, /*hold_the_push=*/false));
    t.type("\x03");  // echoed by the terminal; the test is no session leader, so:
    ASSERT_TRUE(t.wait_for("^C"));
    t.signal(SIGINT);
    ASSERT_TRUE(t.wait_for("exit 130"));
    EXPECT_EQ(t.out().find("^Cexit 130"), std::string::npos);
    ASSERT_TRUE(t.wait_for("Press Enter to return to the dashboard… "));
    t.type("\n");
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(notebook(), NOTEBOOK);
}

// x and q are neighbours: typed together, quitting wins and nothing is pushed.
TEST_F(DashboardEndToEnd, XAndQInOneBurstRunNothing) {
    Terminal t(ui());
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.type("xq");
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(t.out().find("tarrow execute"), std::string::npos);
    EXPECT_EQ(t.out().find("Press Enter"), std::string::npos);
    EXPECT_TRUE(service.requests(Call::SaveKernel).empty());
    expect_restored(t, "xq");
}

TEST_F(DashboardEndToEnd, AResizeRedrawsAtTheNewSize) {
    Terminal t(ui());
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.resize(30, 100);
    // The bottom row of the larger screen is painted, with the footer's frame 100 wide.
    std::string bottom = "╰";
    for (int i = 0; i < 98; ++i)
        bottom += "─";
    bottom += "╯";
    // Each painted row is cleared first: nothing of the smaller frame stays behind.
    EXPECT_TRUE(t.wait_for("\x1b[30;1H\x1b[2K" + bottom));
    t.resize(10, 50);
    EXPECT_TRUE(t.wait_for("terminal too small — 40×17 needed"));
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t, "q after resize");
}

// Ctrl-Z gives the terminal back while the process is stopped, and the view comes back whole
// when it is continued.
TEST_F(DashboardEndToEnd, SuspendGivesTheTerminalBackAndResumeRepaints) {
    Terminal t(ui());
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.signal(SIGTSTP);
    ASSERT_TRUE(t.stopped());
    EXPECT_TRUE(t.out().ends_with(RESTORED)) << t.out().substr(t.out().size() - 100);
    EXPECT_TRUE(t.mode_restored());
    t.signal(SIGCONT);
    ASSERT_TRUE(t.wait_for("\x1b[?1049h"));
    EXPECT_TRUE(t.wait_for("notebooks (2)"));
    EXPECT_TRUE(t.wait_for("\x1b[24;1H"));  // every row, down to the last one
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t, "q after a suspend");
}

// JSON mode keeps standard output for JSON, and the view is painted on the terminal all the
// same: nothing of a frame reaches standard error, here a pipe.
TEST_F(DashboardEndToEnd, JsonModeStillPaintsOnTheTerminalOnly) {
    Terminal::Options o = ui();
    o.args.insert(o.args.begin(), "--json");
    o.stderr_to_pipe = true;
    Terminal t(o);
    ASSERT_TRUE(t.wait_for("notebooks (2)"));
    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t, "q in JSON mode");
    const std::string err = t.err();
    EXPECT_EQ(err.find("notebooks ("), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace
