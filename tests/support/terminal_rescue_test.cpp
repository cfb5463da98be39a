// ctest-labels: threads
// The last-resort restore: what is recorded is undone once by whichever way out comes
// first (a signal, exit, an uncaught exception), counted records nest, and a signal handed
// on to a handler that lets the process live is caught again once the handlers are armed
// again. The handlers are process-wide and armed once, so each case that arms them runs in
// a child process, on a pseudo-terminal.
#include "support/terminal_rescue.h"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/pseudo_terminal.h"

namespace support::terminal_rescue {
namespace {

constexpr char SCREEN_OFF[] = "[screen off]";
constexpr char SCREEN_ON[] = "[screen on]";
constexpr char PASTE_OFF[] = "[paste off]";

using testing_support::Pty;

bool mode_is_original(const Pty& pty) {
    return testing_support::same_mode(pty.mode(), pty.original);
}

// Runs `body` in a child process and returns its wait status.
int in_child(Pty& pty, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pty.master);
        ::alarm(10);  // a case that hangs ends instead of holding the suite
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Raw input mode on the terminal, recorded, and both kinds of written modes recorded, the
// screen twice (a view inside a view).
void change_everything(const Pty& pty) {
    termios raw = pty.original;
    cfmakeraw(&raw);
    mode_changed(pty.slave, pty.original, raw);
    ::tcsetattr(pty.slave, TCSANOW, &raw);
    written_on(Written::screen, pty.slave, SCREEN_OFF, SCREEN_ON);
    written_on(Written::screen, pty.slave, SCREEN_OFF, SCREEN_ON);
    written_on(Written::paste, pty.slave, PASTE_OFF, nullptr);
}

TEST(TerminalRescueTest, EveryRecordIsUndoneOnceByTheWayOutThatComesFirst) {
    struct Case {
        const char* name;
        void (*arm)();
        void (*die)();
        int signal;  // what the process must die of; 0: it exits
    };
    std::vector<Case> cases = {
        {"SIGHUP", arm_endings, [] { ::raise(SIGHUP); }, SIGHUP},
        {"SIGQUIT", arm_endings, [] { ::raise(SIGQUIT); }, SIGQUIT},
        // Signals nobody handles: their default action ends the process all the same.
        {"SIGUSR1", arm_endings, [] { ::raise(SIGUSR1); }, SIGUSR1},
        {"SIGUSR2", arm_endings, [] { ::raise(SIGUSR2); }, SIGUSR2},
        {"SIGALRM", arm_endings, [] { ::raise(SIGALRM); }, SIGALRM},
        {"SIGVTALRM", arm_endings, [] { ::raise(SIGVTALRM); }, SIGVTALRM},
        {"SIGPROF", arm_endings, [] { ::raise(SIGPROF); }, SIGPROF},
        {"SIGPWR", arm_endings, [] { ::raise(SIGPWR); }, SIGPWR},
        {"SIGIO", arm_endings, [] { ::raise(SIGIO); }, SIGIO},
        {"a real-time signal", arm_endings, [] { ::raise(SIGRTMAX); }, SIGRTMAX},
        {"exit", arm, [] { std::exit(3); }, 0},
        {"uncaught exception", arm, [] { throw std::runtime_error("boom"); }, SIGABRT},
    };
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer keeps the crash signals for its own report.)
    cases.push_back({"crash", arm, [] { ::raise(SIGSEGV); }, SIGSEGV});
#endif
    for (const Case& c : cases) {
        Pty pty;
        const int status = in_child(pty, [&] {
            c.arm();
            change_everything(pty);
            std::thread(c.die).join();  // a thread of its own: no test frame catches it
        });
        if (c.signal != 0)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.name;
        EXPECT_TRUE(mode_is_original(pty)) << c.name;
        const std::string out = pty.written();
        EXPECT_EQ(count(out, SCREEN_OFF), 1u) << c.name << ": " << out;
        EXPECT_EQ(count(out, PASTE_OFF), 1u) << c.name << ": " << out;
    }
}

// Records are counted per kind: what is still recorded is undone, what was withdrawn is
// not, and withdrawing more than was recorded (a guard that gave up halfway, a record a
// handler already took) leaves nothing owed that a later record would have to make up for.
TEST(TerminalRescueTest, CountedRecordsNest) {
    struct Case {
        const char* name;
        std::vector<int> steps;  // +1 records, -1 withdraws, 0 restores now
        std::size_t undone;      // how many times the final restore writes the off bytes
    };
    const Case cases[] = {
        {"nested, one left", {+1, +1, -1}, 1},
        {"all withdrawn", {+1, -1}, 0},
        {"withdrawn twice, recorded again", {+1, -1, -1, +1}, 1},
        {"taken by a restore, withdrawn, recorded again", {+1, 0, -1, +1}, 1},
    };
    for (const Case& c : cases) {
        Pty pty;
        for (int step : c.steps) {
            if (step > 0)
                written_on(Written::screen, pty.slave, SCREEN_OFF, SCREEN_ON);
            else if (step < 0)
                written_off(Written::screen);
            else
                restore_now();
        }
        pty.written();  // what the steps wrote themselves
        restore_now();
        EXPECT_EQ(count(pty.written(), SCREEN_OFF), c.undone) << c.name;
        restore_now();  // nothing is left behind for the next case
    }
}

std::atomic<int> hangups{0};

extern "C" void count_hangup(int) {
    hangups.fetch_add(1);
}

// A program that takes SIGHUP itself (the interrupt bridge turns it into a request to end
// through the clean-ups) keeps getting it: the handler undoes what is recorded and hands
// the signal on, every time it is armed again, not only the first.
TEST(TerminalRescueTest, ASignalHandedOnToAHandlerThatLetsTheProcessLiveIsHandedOnAgain) {
    Pty pty;
    const int status = in_child(pty, [&] {
        struct sigaction action {};
        action.sa_handler = count_hangup;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGHUP, &action, nullptr);
        for (int round = 0; round < 2; ++round) {
            arm_endings();
            written_on(Written::paste, pty.slave, PASTE_OFF, nullptr);
            ::raise(SIGHUP);
        }
        ::_exit(hangups.load());
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << (WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status)) : "");
    EXPECT_EQ(count(pty.written(), PASTE_OFF), 2u);
}

extern "C" void ignore_signal(int) {}

// A signal the program handles itself does not end it: the terminal stays as the program
// set it, even for a signal whose default action would have ended the process.
TEST(TerminalRescueTest, ASignalWithAHandlerOfItsOwnLeavesTheTerminalAlone) {
    for (const int signo : {SIGUSR1, SIGALRM}) {
        Pty pty;
        const int status = in_child(pty, [&] {
            struct sigaction action {};
            action.sa_handler = ignore_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signo, &action, nullptr);
            arm_endings();
            change_everything(pty);
            ::raise(signo);
            ::_exit(7);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << signo;
        EXPECT_FALSE(mode_is_original(pty)) << signo;
        EXPECT_EQ(count(pty.written(), SCREEN_OFF), 0u) << signo;
    }
}

}  // namespace
}  // namespace support::terminal_rescue
