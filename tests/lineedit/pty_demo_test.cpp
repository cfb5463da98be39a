// The demo program on a pseudo-terminal: raw mode restored on every way out, Ctrl-C,
// a SIGINT from outside and Ctrl-Z keeping the loop going, resize, and the history kept
// across runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "pty.h"
#include "testing/sandbox.h"

namespace lineedit {
namespace {

using lineedit_testing::MasterReader;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The demo program running on a pseudo-terminal of the given size.
class Demo {
  public:
    Demo(const std::filesystem::path& history, unsigned short cols = 60) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = 20;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            // A clean signal mask: a sanitizer may block signals around fork.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            rlimit no_core{0, 0};  // the crash tests leave no core files behind
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::execl(LINEEDIT_DEMO, LINEEDIT_DEMO, history.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The parent's own handle on the terminal, to read its mode.
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        reader_.emplace(master_);
    }
    ~Demo() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(slave_);
        ::close(master_);
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    bool wait_for(const std::string& needle) { return reader_->wait_for(needle); }
    // Whether the text came within a short while, without moving past it.
    bool saw(const std::string& needle) {
        reader_->wait_for("\x01never", 300ms);
        return reader_->output().find(needle) != std::string::npos;
    }
    const std::string& output() const { return reader_->output(); }
    bool canonical() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
    // Puts the terminal in cooked mode, as a shell does while the program is stopped.
    void make_cooked() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        t.c_lflag |= ICANON | ECHO | ISIG;
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    void resize(unsigned short cols) {
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = 20;
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // Sends a signal to the program's main thread, the one reading the terminal. A signal
    // sent to the whole process may land on another thread; the program copes with that,
    // but under ThreadSanitizer a signal taken by a thread blocked in a call the sanitizer
    // does not count as blocking (the interrupt bridge's watcher in read) waits for that
    // thread's next intercepted call, which never comes, and the signal is lost.
    void signal(int signo) const { ::syscall(SYS_tgkill, pid_, pid_, signo); }
    // Whether bracketed paste was turned off after it was last turned on. The last bytes of a
    // program that has just ended may still be on their way through the terminal when it is
    // reaped, so they are waited for a while before the answer is no.
    bool paste_off() {
        auto turned_off = [this] {
            std::size_t on = output().rfind("\x1b[?2004h");
            return output().find("\x1b[?2004l", on == std::string::npos ? 0 : on) !=
                   std::string::npos;
        };
        for (int i = 0; i < 100 && !turned_off(); ++i)
            reader_->wait_for("\x01never", 20ms);
        return turned_off();
    }
    // Waits for the program to end; its exit status, or -1.
    int wait_exit() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            reader_->wait_for("\x01never", 10ms);  // keep draining the terminal
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool reaped_ = false;
    std::optional<MasterReader> reader_;
};

TEST(TerminalDemoTest, RawModeIsRestoredOnEveryWayOut) {
    struct Case {
        const char* name;
        std::function<void(Demo&)> end;
        std::string said;
    };
    const Case cases[] = {
        {"ctrl-d", [](Demo& d) { d.send("\x04"); }, "[eof]"},
        {"ctrl-d after a line",
         [](Demo& d) {
             d.send("one\r");
             ASSERT_TRUE(d.wait_for("[line one]"));
             ASSERT_TRUE(d.wait_for("demo> "));
             d.send("\x04");
         },
         "[eof]"},
        {"sigterm",
         [](Demo& d) {
             // ThreadSanitizer now and then drops a signal (the program's handler never
             // runs), so a lost one is sent again.
             d.signal(SIGTERM);
             for (int i = 0; i < 10 && !d.saw("[terminated]"); ++i)
                 d.signal(SIGTERM);
         },
         "[terminated]"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Demo demo(dir / "history");
        ASSERT_TRUE(demo.wait_for("demo> ")) << c.name << ": " << demo.output();
        EXPECT_FALSE(demo.canonical()) << c.name << ": raw while reading";
        c.end(demo);
        EXPECT_TRUE(demo.wait_for(c.said)) << c.name << ": " << demo.output();
        EXPECT_EQ(demo.wait_exit(), 0) << c.name;
        EXPECT_TRUE(demo.canonical()) << c.name << ": restored after";
    }
}

TEST(TerminalDemoTest, TerminalIsRestoredWhenTheProcessDiesWhileRaw) {
    struct Case {
        const char* name;
        std::function<void(Demo&)> kill;
    };
    const Case cases[] = {
        {"sighup", [](Demo& d) { d.signal(SIGHUP); }},
        {"sigquit", [](Demo& d) { d.signal(SIGQUIT); }},
        {"abort in another thread", [](Demo& d) { d.send("die abort\r"); }},
        {"uncaught exception in another thread", [](Demo& d) { d.send("die throw\r"); }},
        {"exit in another thread", [](Demo& d) { d.send("die exit\r"); }},
        {"crash in another thread", [](Demo& d) { d.send("die segv\r"); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Demo demo(dir / "history");
        ASSERT_TRUE(demo.wait_for("demo> ")) << c.name << ": " << demo.output();
        c.kill(demo);
        demo.wait_exit();
        EXPECT_TRUE(demo.canonical()) << c.name << ": " << demo.output();
        EXPECT_TRUE(demo.paste_off()) << c.name << ": " << demo.output();
    }
}

TEST(TerminalDemoTest, LinesInterruptsAndSuspendKeepTheLoopGoing) {
    TempDir dir;
    Demo demo(dir / "history");
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("abc\x03");
    EXPECT_TRUE(demo.wait_for("[interrupted]")) << demo.output();
    // Keys typed while no line is read go to the terminal's own line discipline, so each
    // step waits for the prompt.
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("def");
    ASSERT_TRUE(demo.wait_for("demo> def"));
    demo.signal(SIGINT);  // from outside, as Ctrl-C
    EXPECT_TRUE(demo.wait_for("[interrupted]")) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> "));
    // Ctrl-Z in a process group without job control does not stop; the prompt comes back.
    demo.send("x\x1a");
    EXPECT_TRUE(demo.wait_for("demo> x")) << demo.output();
    EXPECT_FALSE(demo.canonical());
    demo.send("yz\r");
    EXPECT_TRUE(demo.wait_for("[line xyz]")) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("\x04");
    EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(TerminalDemoTest, StopFromOutsideAndContinueRestoreRawModeAndRedraw) {
    TempDir dir;
    Demo demo(dir / "history");
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("ab");
    ASSERT_TRUE(demo.wait_for("ab"));
    // SIGTSTP from outside is discarded for this orphaned process group; SIGSTOP is not.
    demo.signal(SIGSTOP);
    std::this_thread::sleep_for(100ms);
    demo.make_cooked();
    demo.signal(SIGCONT);
    EXPECT_TRUE(demo.wait_for("\x1b[?2004h")) << "bracketed paste on again: " << demo.output();
    EXPECT_TRUE(demo.wait_for("demo> ab")) << "redrawn: " << demo.output();
    EXPECT_FALSE(demo.canonical());
    demo.send("c\x1b[D\x1b[Dx\r");  // arrows work as keys again
    EXPECT_TRUE(demo.wait_for("[line axbc]")) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("\x04");
    EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(TerminalDemoTest, ResizeRedrawsAtTheNewWidth) {
    TempDir dir;
    Demo demo(dir / "history", 60);
    ASSERT_TRUE(demo.wait_for("w=60")) << demo.output();
    demo.resize(45);
    EXPECT_TRUE(demo.wait_for("w=45")) << demo.output();
    demo.send("\x04");
    EXPECT_EQ(demo.wait_exit(), 0);
}

TEST(TerminalDemoTest, HistoryIsKeptAcrossRuns) {
    TempDir dir;
    {
        Demo demo(dir / "history");
        ASSERT_TRUE(demo.wait_for("demo> "));
        for (const char* line : {"echo hello\r", "ls\r"}) {
            demo.send(line);
            ASSERT_TRUE(demo.wait_for("[line")) << demo.output();
            ASSERT_TRUE(demo.wait_for("demo> ")) << demo.output();
        }
        demo.send("\x04");
        ASSERT_TRUE(demo.wait_for("[eof]")) << demo.output();
        EXPECT_EQ(demo.wait_exit(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Demo demo(dir / "history");
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("ec\x1b[A\r");
    EXPECT_TRUE(demo.wait_for("[line echo hello]")) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("e\x1b[C\r");  // Right accepts the suggestion
    EXPECT_TRUE(demo.wait_for("[line echo hello]")) << demo.output();
    ASSERT_TRUE(demo.wait_for("demo> "));
    demo.send("\x04");
    EXPECT_EQ(demo.wait_exit(), 0);
}

}  // namespace
}  // namespace lineedit
