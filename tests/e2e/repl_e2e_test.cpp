// The interactive shell of the built binary on a pseudo-terminal of a fixed size, in an
// isolated environment, against the fake Kaggle service: the header, the palette, Tab,
// Ctrl-C and Ctrl-D, failing lines, the one-shell rule, history across shells, init's
// adoption with its hint, the quota figure the refresher brings, the terminal given back
// on every way out, and many shells left while the refresher's request is out.
// ctest-labels: threads
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "lineedit/pty.h"
#include "lineedit/screen_model.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using lineedit_testing::MasterReader;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

constexpr std::string_view ENTER = "\r";
constexpr std::string_view CTRL_C = "\x03";
constexpr std::string_view CTRL_D = "\x04";
constexpr std::string_view TAB = "\t";
constexpr std::string_view UP = "\x1b[A";

// One run of the shell: bare tarrow with stdin, stdout and stderr on a pseudo-terminal of
// `columns` x 24, in the test's sandbox, with the fake service as Kaggle.
class Shell {
  public:
    // With `controlling`, the shell leads a session of its own whose controlling terminal is
    // the pseudo-terminal, as a terminal window's shell is: closing the test's side hangs
    // it up and sends it SIGHUP.
    Shell(const std::map<std::string, std::optional<std::string>>& env, unsigned short columns,
          const fs::path& cwd, std::vector<std::string> args = {}, bool controlling = false)
        : columns_(columns) {
        std::map<std::string, std::optional<std::string>> changes = env;
        changes.emplace("COLUMNS", std::nullopt);
        e2e::Strings envp = e2e::environment(changes);
        e2e::Strings argv({TARROW_BINARY});
        for (const std::string& arg : args)
            argv.add(arg);

        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        int slave = -1;
        EXPECT_EQ(openpty(&master_, &slave, nullptr, nullptr, &size), 0);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        char name[128] = {};
        if (controlling) {
            // A new session, then the terminal opened by name: its first terminal becomes
            // the session's controlling one.
            EXPECT_EQ(ptsname_r(master_, name, sizeof name), 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&actions, 0, 1);
            posix_spawn_file_actions_adddup2(&actions, 0, 2);
        } else {
            for (int fd = 0; fd < 3; ++fd)
                posix_spawn_file_actions_adddup2(&actions, slave, fd);
        }
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        EXPECT_EQ(
            posix_spawn(&pid_, TARROW_BINARY, &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(slave);
        reader_.emplace(master_);
    }
    ~Shell() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }

    // Waits for `text` after what was awaited last; fails the test when it never comes.
    bool await(const std::string& text) {
        const bool seen = reader_->wait_for(text, 15000ms);
        EXPECT_TRUE(seen) << "never saw: " << text << "\n--- screen bytes ---\n" << output();
        return seen;
    }
    void type(std::string_view keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until a prompt is open (keys typed while a command runs in cooked mode may be
    // taken by the terminal's line discipline, as Ctrl-D is).
    bool at_prompt() {
        for (int i = 0; i < 150; ++i) {
            const std::string& out = output();
            const auto on = out.rfind("\x1b[?2004h");
            const auto off = out.rfind("\x1b[?2004l");
            if (on != std::string::npos && (off == std::string::npos || on > off))
                return true;
            reader_->wait_for("\x01never\x02", 100ms);
        }
        ADD_FAILURE() << "no prompt opened\n--- screen ---\n" << screen();
        return false;
    }
    // Types a line once the prompt is ready for it.
    void line(const std::string& text) {
        at_prompt();
        type(text);
        type(ENTER);
    }
    void signal(int number) { kill(pid_, number); }
    // Closes the test's side of the terminal, as closing a terminal window does; nothing is
    // read from it afterwards.
    void hang_up() {
        close(master_);
        master_ = -1;
    }
    // The exit status (128 + a signal's number when one ended it); reads what is left.
    int wait() {
        reader_->wait_for("\x01never\x02", 3000ms);  // drain until the terminal closes
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits (at most `limit`) for the shell to end by itself; its exit status, or 128 + the
    // signal that killed it; nullopt when it is still running.
    std::optional<int> finish(std::chrono::milliseconds limit = 15000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (master_ >= 0)
                reader_->wait_for("\x01never\x02", 50ms);
            else
                std::this_thread::sleep_for(10ms);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                if (master_ >= 0)
                    reader_->wait_for("\x01never\x02", 200ms);  // what it wrote last
                killed_ = WIFSIGNALED(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return std::nullopt;
    }
    bool killed() const { return killed_; }
    // Whether the terminal echoes again (raw mode was left).
    bool echo_on() const {
        termios mode{};
        return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
    }
    const std::string& output() const { return reader_->output(); }

    // The terminal's rows as a user sees them now.
    std::string screen() const {
        std::string bytes = output();
        // A sequence cut by the last read waits for its end.
        const auto esc = bytes.rfind('\x1b');
        if (esc != std::string::npos) {
            std::size_t j = esc + 2;
            while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) < 0x40 ||
                                        static_cast<unsigned char>(bytes[j]) > 0x7e))
                ++j;
            if (j >= bytes.size())
                bytes.resize(esc);
        }
        lineedit_testing::ScreenModel model(columns_, 24);
        model.feed(bytes);
        return model.text();
    }
    // Waits until the screen shows `text`; fails the test when it never does.
    bool shows(const std::string& text) {
        for (int i = 0; i < 150; ++i) {
            if (screen().find(text) != std::string::npos)
                return true;
            reader_->wait_for("\x01never\x02", 100ms);
        }
        ADD_FAILURE() << "the screen never showed: " << text << "\n--- screen ---\n" << screen();
        return false;
    }

  private:
    std::size_t columns_;
    int master_ = -1;
    pid_t pid_ = -1;
    bool waited_ = false;
    bool killed_ = false;
    std::optional<MasterReader> reader_;
};

class ShellEndToEnd : public ::testing::Test {
  protected:
    ShellEndToEnd() {
        service.set_credentials({"tester", KEY});
        fs::create_directories(work());
    }
    std::map<std::string, std::optional<std::string>> env(bool credentials = true) const {
        std::map<std::string, std::optional<std::string>> e{
            {"TARROW_KAGGLE_ENDPOINT", service.base_url()}, {"NO_COLOR", "1"}};
        if (credentials) {
            e["KAGGLE_USERNAME"] = "tester";
            e["KAGGLE_KEY"] = KEY;
        }
        return e;
    }
    fs::path work() const { return sandbox.root() / "work"; }
    std::unique_ptr<Shell> shell(unsigned short columns = 80, bool credentials = false,
                                 std::vector<std::string> args = {}) {
        return std::make_unique<Shell>(env(credentials), columns, work(), std::move(args));
    }
    // A shell with a line running that does not end by itself: a watch of a run that stays
    // running.
    std::unique_ptr<Shell> watching_forever() {
        fake_kaggle::Kernel kernel;
        kernel.ref = "tester/forever";
        kernel.statuses = {"RUNNING"};
        service.add_kernel(kernel);
        auto s = shell(80, /*credentials=*/true);
        s->line("watch tester/forever --interval 1");
        s->await("running");
        return s;
    }
    // Leaves with Ctrl-D and checks the ending every way out must have.
    void leave(Shell& s) {
        s.at_prompt();
        s.type(CTRL_D);
        s.await("bye");
        EXPECT_EQ(s.wait(), 0) << s.output();
        EXPECT_TRUE(s.echo_on());
    }

    using Env = std::map<std::string, std::optional<std::string>>;
    // One shell of many_shells: its number, the environment that points it at its driver's
    // own service (so that a request awaited is its shell's), and that service.
    struct Round {
        int number;
        const Env& env;
        fake_kaggle::Service& service;
        std::size_t quota_asked_before;
        // Waits until this round's shell has asked for the quota; false, with a failure of
        // the test, when it never does.
        bool quota_asked() const {
            if (service.wait_for_requests(fake_kaggle::Call::GetAcceleratorQuotaStatistics,
                                          quota_asked_before + 1, 60000ms))
                return true;
            ADD_FAILURE() << "shell " << number << " never asked for the quota";
            return false;
        }
    };
    // What a round found wrong with its shell (with the screen), or nothing.
    using Driver = std::function<std::optional<std::string>(const Round& round)>;
    // Runs shells, six at a time, for a race that shows in one shell of many: `usual` of
    // them, or as many as the environment variable `knob` says (for a long run on a busy
    // machine). The quota answer of each comes up to 40 ms after the request, a little later
    // for each shell, so that over the loop it lands all along what `drive` does. The drivers
    // stop at the test's first failure. Returns what went wrong, shell by shell.
    std::string many_shells(const char* knob, int usual, const Driver& drive) {
        int total = usual;
        if (const char* wanted = std::getenv(knob))
            total = std::max(1, std::atoi(wanted));
        constexpr int AT_ONCE = 6;
        std::atomic<int> next{0};
        std::mutex mutex;
        std::string wrong;
        std::vector<std::thread> drivers;
        for (int d = 0; d < AT_ONCE; ++d) {
            drivers.emplace_back([&] {
                fake_kaggle::Service own;
                own.set_credentials({"tester", KEY});
                Env changes = env();
                changes["TARROW_KAGGLE_ENDPOINT"] = own.base_url();
                for (int i = next++; i < total && !HasFailure(); i = next++) {
                    const Round round{
                        i, changes, own,
                        own.requests(fake_kaggle::Call::GetAcceleratorQuotaStatistics).size()};
                    own.delay_next(fake_kaggle::Call::GetAcceleratorQuotaStatistics,
                                   std::chrono::milliseconds(i % 41));
                    if (std::optional<std::string> ending = drive(round)) {
                        std::lock_guard lock(mutex);
                        wrong += "shell " + std::to_string(i) + ": " + *ending + "\n";
                    }
                }
            });
        }
        for (std::thread& driver : drivers)
            driver.join();
        return wrong.empty() ? wrong : "of " + std::to_string(total) + " shells:\n" + wrong;
    }
    // The status a shell ended with, as many_shells reports it.
    static std::string ending(const std::optional<int>& status, const Shell& s) {
        return (status ? "status " + std::to_string(*status) : "still running") +
               (s.killed() ? " (killed)" : "") + "\n" + s.screen();
    }

    static inline const std::string KEY = "f00dfeedc0ffee0123456789abcdef99";
    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
};

TEST_F(ShellEndToEnd, HeaderAtSeveralWidths) {
    for (unsigned short columns : {50, 80, 120}) {
        auto s = shell(columns);
        ASSERT_TRUE(s->await("no project \u2014 try:  init train.ipynb")) << columns;
        const std::string& screen = s->output();
        const bool wordmark = screen.find("\u2588") != std::string::npos;
        EXPECT_EQ(wordmark, columns > 60) << columns;
        if (!wordmark) {
            EXPECT_EQ(screen.rfind("tarrow 0.9.4\r\n", 0), 0u) << screen;
        }
        ASSERT_TRUE(s->await("/  commands    ^C  cancel    ^D  exit"));
        // The boxed prompt is one column short of the terminal.
        std::string top = "\u256d";
        for (int i = 3; i < columns; ++i)
            top += "\u2500";
        ASSERT_TRUE(s->await(top + "\u256e"));
        leave(*s);
    }
}

TEST_F(ShellEndToEnd, ThePalettePutsTheCommandOnTheLineWithoutRunningIt) {
    auto s = shell();
    s->at_prompt();
    s->type("/");
    s->await("Scaffold");  // the menu is open, init's line first
    s->type("dat");
    // Enter before the worker's answer would submit the line as typed: wait for the menu.
    ASSERT_TRUE(s->shows("\u2502 > /dat\n dataset "));
    s->type(ENTER);
    ASSERT_TRUE(s->shows("\u2502 > dataset\n"));
    // Nothing ran: the next words join the line, and the second Enter runs it.
    s->type(" --help");
    s->type(ENTER);
    s->await("Usage: tarrow dataset");
    const std::string& screen = s->output();
    EXPECT_EQ(screen.find("\u2570"), screen.rfind("\u2570")) << "one line ran";
    leave(*s);
}

TEST_F(ShellEndToEnd, TabCompletesAndCtrlCDiscards) {
    auto s = shell();
    s->at_prompt();
    s->type("paths sh");
    s->type(TAB);
    s->shows("> paths show");
    s->type(ENTER);
    s->await("History:");
    // Ctrl-C drops the typed line; a second one at an empty prompt leaves nothing either.
    s->line("");
    s->at_prompt();
    s->type("pwd");
    s->type(CTRL_C);
    s->type(CTRL_C);
    s->type(CTRL_C);
    s->type("hints");
    s->type(ENTER);
    s->await("Next-step hints are on.");
    EXPECT_EQ(s->output().find("No project \u2014 commands run in"), std::string::npos);
    leave(*s);
}

TEST_F(ShellEndToEnd, FailingLinesShowTheirStatusAndTheShellGoesOn) {
    auto s = shell();
    s->line("status --dir " + (sandbox.root() / "missing").string());
    s->await("exit 1");
    s->line("repl");
    s->await("Already in a tarrow shell.");
    s->await("exit 1");
    s->line("use 'two words' here");
    s->await("use takes one folder.");
    s->await("exit 1");
    s->line("pwd");
    s->await("No project \u2014 commands run in " + work().string());
    leave(*s);
}

TEST_F(ShellEndToEnd, HistoryPersistsAndUpRecallsByPrefix) {
    {
        auto s = shell();
        s->line("hints off");
        s->await("Next-step hints off.");
        s->line("pwd");
        s->await("No project");
        leave(*s);
    }
    EXPECT_EQ(testing_support::mode_of(sandbox.config_dir() / "history"), 0600u);
    auto s = shell();
    s->at_prompt();
    s->type("hi");
    s->type(UP);
    s->shows("> hints off");
    s->type(ENTER);
    s->await("Next-step hints off.");
    leave(*s);
}

// A shell that hangs holding the history file's lock: the next one says what it waits for,
// soon goes on without the file, and takes lines.
TEST_F(ShellEndToEnd, AHistoryFileLockedByAHungShellIsSoonGivenUp) {
    const fs::path history = sandbox.config_dir() / "history";
    write_file(history, "pwd\n");
    const int hung = open(history.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hung, 0);
    ASSERT_EQ(flock(hung, LOCK_EX), 0);
    auto s = shell();
    // (Each line is folded at the terminal's width: what is awaited is where each begins.)
    s->await("Waiting for the history file ");
    s->await("History is disabled: [Errno 11] Held by another shell");
    s->line("hints");
    s->await("Next-step hints are on.");
    leave(*s);
    close(hung);
    EXPECT_EQ(read_file(history), "pwd\n");
}

TEST_F(ShellEndToEnd, InitIsAdoptedAndHintsTheNextStep) {
    auto s = shell(80, /*credentials=*/true);
    s->line("init train.ipynb --dir " + (work() / "train").string());
    s->await("Project is now " + (work() / "train").string());
    s->await("next:  execute");
    s->line("pwd");
    s->await((work() / "train").string());
    s->await("ready \u00b7 runtime default");
    leave(*s);
}

// The right prompt shows the quota the background refresher stores, with no key pressed.
TEST_F(ShellEndToEnd, TheRefreshedQuotaShowsWithoutAKey) {
    write_file(sandbox.config_dir() / "config.json",
               R"({"quota": {"gpu": {"used": 21.0, "total": 30.0}, "tpu": null, "resets": ""}})");
    service.set_quota(
        Json::parse(R"({"gpuQuota": {"timeUsed": "77400s", "totalTimeAllowed": "108000s"}})"));
    auto s = shell(80, /*credentials=*/true);
    s->await("GPU 9h left");  // the header reads the file only
    s->await("GPU 8.5h");
    EXPECT_EQ(s->output().find("GPU 8.5h left"), std::string::npos);
    const Json stored = Json::parse(read_file(sandbox.config_dir() / "config.json"));
    EXPECT_EQ(stored["quota"]["gpu"]["used"], 21.5);
    leave(*s);
}

// Leaving never waits for the refresher's request: the shell is gone before it is answered.
TEST_F(ShellEndToEnd, LeavingNeverWaitsOnTheNetwork) {
    service.set_quota(
        Json::parse(R"({"gpuQuota": {"timeUsed": "0s", "totalTimeAllowed": "3600s"}})"));
    service.delay_next(fake_kaggle::Call::GetAcceleratorQuotaStatistics, 60000ms);
    auto s = shell(80, /*credentials=*/true);
    ASSERT_TRUE(
        service.wait_for_requests(fake_kaggle::Call::GetAcceleratorQuotaStatistics, 1, 10000ms));
    leave(*s);
    // Had the shell waited, the answer would have come and been stored.
    EXPECT_FALSE(fs::exists(sandbox.config_dir() / "config.json") &&
                 read_file(sandbox.config_dir() / "config.json").find("quota") !=
                     std::string::npos);
}

// Leaving while the quota refresher's request is out, over and over with several shells at
// once: the answer comes while the shell ends, so the thread ends at about the same moment,
// and the process must never tear its libraries down under it (it would die of a signal
// after "bye"), nor end while the refresher is between its write of config.json's
// temporary copy and the rename (the copy would stay behind). Such an ending is rare, so
// the shells are many: TARROW_SHELL_EXITS sets how many, for a long run on a busy machine.
TEST_F(ShellEndToEnd, LeavingWhileTheQuotaRequestIsOutNeverEndsByASignal) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int shells = 12;  // each shell is many times slower: a few rounds check the way out
#else
    const int shells = 48;
#endif
    const Driver leave_at_once = [&](const Round& round) -> std::optional<std::string> {
        Shell s(round.env, 80, work());
        if (!s.await("\x1b[?2004h") || !round.quota_asked())
            return std::nullopt;
        s.type(CTRL_D);
        const std::optional<int> status = s.finish();
        if (status == 0)
            return std::nullopt;
        return ending(status, s);
    };
    const std::string wrong = many_shells("TARROW_SHELL_EXITS", shells, leave_at_once);
    EXPECT_EQ(wrong, "");
    for (const auto& entry : fs::directory_iterator(sandbox.config_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << "left behind: " << entry.path();
}

// Closing the terminal window under the shell ends it with 129, after its clean-ups, however
// the hang-up meets it: waiting for a key, drawing the keys just typed, or with the quota
// refresher's request out. Reads and writes on the terminal fail from the moment it hangs
// up, a moment before its SIGHUP comes; a shell that ended on such a failure first would end
// with 1 (or with 0, taking it for Ctrl-D). The race is rare, so the shells are many, and
// every fourth has a terminal that is not its controlling one: its hang-up sends no signal
// at all, the latest a signal can be. TARROW_SHELL_HANGUPS sets how many, for a long run on
// a busy machine.
TEST_F(ShellEndToEnd, ClosingTheTerminalAlwaysEndsTheShellAsItsHangUp) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int shells = 12;
#else
    const int shells = 60;
#endif
    const Driver hang_up = [&](const Round& round) -> std::optional<std::string> {
        const int kind = round.number % 4;
        Shell s(round.env, 80, work(), {}, /*controlling=*/kind != 3);
        if (!s.await("\x1b[?2004h"))
            return std::nullopt;
        if (kind == 1)
            s.type("status --dir somewhere");
        else if (kind == 2 && !round.quota_asked())
            return std::nullopt;
        s.hang_up();
        const std::optional<int> status = s.finish();
        if (status == 129 && !s.killed())
            return std::nullopt;
        return ending(status, s);
    };
    const std::string wrong = many_shells("TARROW_SHELL_HANGUPS", shells, hang_up);
    EXPECT_EQ(wrong, "");
}

// Every way out gives the terminal back: exit, quit, Ctrl-D (above), a termination signal.
TEST_F(ShellEndToEnd, EveryWayOutRestoresTheTerminal) {
    for (const char* word : {"exit", "quit 3"}) {
        auto s = shell(80, /*credentials=*/true);
        s->line(word);
        s->await("bye");
        EXPECT_EQ(s->wait(), 0) << word;
        EXPECT_TRUE(s->echo_on()) << word;
    }
    // A termination request or a hang-up at the prompt, with half a line typed.
    for (int signal : {SIGTERM, SIGHUP}) {
        auto s = shell(80, /*credentials=*/true);
        s->at_prompt();
        s->type("half a line");
        s->await("half a line");
        s->signal(signal);
        EXPECT_EQ(s->wait(), 128 + signal);
        EXPECT_TRUE(s->echo_on()) << signal;
    }
}

// Ctrl-C while a command runs ends that line with 130 and the loop goes on; at the prompt it
// only drops the line, however often it comes.
TEST_F(ShellEndToEnd, AnInterruptEndsTheLineNeverTheShell) {
    auto s = watching_forever();
    s->signal(SIGINT);
    s->await("exit 130");
    s->at_prompt();
    s->signal(SIGINT);
    s->signal(SIGINT);
    s->line("hints");
    s->await("Next-step hints are on.");
    leave(*s);
}

// SIGTERM or SIGHUP while a line runs is no Ctrl-C: the command cleans up (the notebook is
// put back whole, during the push as while the run is watched), and then the shell ends
// with the signal's status, as it would at the prompt, with the terminal given back.
TEST_F(ShellEndToEnd, ATerminationRequestWhileALineRunsEndsTheShell) {
    struct Case {
        const char* when;
        bool hold_the_push;
        std::string await;
        int signal;
    };
    const Case cases[] = {
        {"during the push", true, "Pushing notebook to Kaggle", SIGTERM},
        {"while watching", false, "hello from the run", SIGTERM},
        {"while watching, hung up", false, "hello from the run", SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        service.load_scenario({{"kernels", Json::array({Json::parse(R"({"ref": "tester/hanging",
            "statuses": ["RUNNING"], "auto_advance": false,
            "log": [{"data": "hello from the run\n"}]})")})}});
        const fs::path folder = work() / "hang";
        fs::remove_all(folder);
        auto s = shell(80, /*credentials=*/true);
        s->line("init hanging.ipynb --dir " + folder.string());
        s->await("next:  execute");
        const std::string notebook = read_file(folder / "hanging.ipynb");
        const std::size_t pushes = service.requests(fake_kaggle::Call::SaveKernel).size();
        if (c.hold_the_push)
            service.delay_next(fake_kaggle::Call::SaveKernel, 20000ms);
        s->line("execute --interval 1");
        s->await(c.await);
        // The held push must be the service's, not still on its way: a signal that beat it
        // would leave the delay armed for the next case's push.
        if (c.hold_the_push) {
            ASSERT_TRUE(service.wait_for_requests(fake_kaggle::Call::SaveKernel, pushes + 1, 30000ms));
        }
        s->signal(c.signal);
        EXPECT_EQ(s->finish(), std::optional<int>(128 + c.signal)) << s->screen();
        EXPECT_FALSE(s->killed());
        EXPECT_TRUE(s->echo_on());
        EXPECT_EQ(s->output().find("exit 130"), std::string::npos);
        EXPECT_EQ(read_file(folder / "hanging.ipynb"), notebook);
    }
}

// The signals nobody handles end the shell at once, by their default action, but never with
// the terminal left raw and bracketed paste on.
TEST_F(ShellEndToEnd, ASignalThatEndsTheProcessGivesTheTerminalBackFirst) {
    for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR}) {
        auto s = shell();
        s->at_prompt();
        s->type("half");
        s->await("half");
        s->signal(signal);
        EXPECT_EQ(s->finish(), std::optional<int>(128 + signal)) << signal;
        EXPECT_TRUE(s->killed()) << signal;
        EXPECT_TRUE(s->echo_on()) << signal;
        const std::string& out = s->output();
        EXPECT_GT(out.rfind("\x1b[?2004l"), out.rfind("\x1b[?2004h"))
            << signal << ": paste left on";
    }
}

// Ctrl-C typed while a command runs: the terminal echoes "^C", and the exit note begins a
// row of its own instead of going on after it.
TEST_F(ShellEndToEnd, TheNoteAfterCtrlCStartsOnAFreshRow) {
    auto s = watching_forever();
    s->type(CTRL_C);  // echoed by the terminal; the test is no session leader, so:
    s->await("^C");
    s->signal(SIGINT);
    s->await("exit 130");
    ASSERT_TRUE(s->shows("\nexit 130\n"));
    EXPECT_EQ(s->screen().find("^Cexit 130"), std::string::npos) << s->screen();
    leave(*s);
}

// A run watched to its deadline leaves its log stream blocked in a read: the shell says so
// once, the stream never prints over the prompt, and leaving does not wait for it.
TEST_F(ShellEndToEnd, ALogStreamLeftAttachedIsNotedOnceAndStaysMuted) {
    service.load_scenario({{"kernels", Json::array({Json::parse(R"({"ref": "tester/stuck",
        "statuses": ["RUNNING"],
        "log": [{"data": "before the stall\n", "step": 0}, {"data": "after the stall\n", "step": 1}],
        "stream": {"mode": "stall", "after_events": 1, "stall_limit_ms": 30000}})")})}});
    auto s = shell(80, /*credentials=*/true);
    s->line("init stuck.ipynb --dir " + (work() / "stuck").string());
    s->await("next:  execute");
    s->line("execute --interval 1 --timeout 3 --no-pull");
    s->await("before the stall");
    s->await("exit 124");
    s->await("next:  logs");
    s->await("1 log stream(s) still attached in the background (muted;");
    s->line("pwd");
    s->await("ready");
    leave(*s);
    const std::string& screen = s->output();
    EXPECT_EQ(screen.find("after the stall"), std::string::npos);
    EXPECT_EQ(screen.find("still attached"), screen.rfind("still attached")) << "noted once";
}

TEST_F(ShellEndToEnd, ReplOpensItToo) {
    auto s = shell(80, false, {"repl"});
    leave(*s);
}

}  // namespace
