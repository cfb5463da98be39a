// ctest-labels: threads
// Single keystrokes on a pseudo-terminal: cbreak mode and its restore, the key reader's
// decoding (arrows, a lone Esc, other sequences, bytes that are not UTF-8), the end of
// input, and the last-resort restore when the process ends without unwinding.
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "term/console.h"
#include "term/keyboard.h"
#include "term/screen.h"
#include "testing/pseudo_terminal.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using K = Key::Kind;

using testing_support::Pty;
using testing_support::same_mode;

// The keys read until `count` have arrived (at most five seconds).
std::vector<Key> keys(KeyReader& reader, std::size_t count) {
    std::vector<Key> got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        for (Key& k : reader.take())
            got.push_back(std::move(k));
        std::this_thread::sleep_for(5ms);
    }
    return got;
}

TEST(KeyboardTest, CbreakKeepsSignalsAndOutputAndRestoresExactly) {
    Pty pty;
    {
        Cbreak mode(pty.slave);
        ASSERT_TRUE(mode.active());
        const termios now = pty.mode();
        EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_EQ(now.c_iflag & IXON, 0u);  // Ctrl-S must not freeze the view
        EXPECT_NE(now.c_lflag & ISIG, 0u);
        EXPECT_NE(now.c_oflag & OPOST, 0u);
        EXPECT_EQ(now.c_cc[VMIN], 1);
    }
    EXPECT_TRUE(same_mode(pty.mode(), pty.original));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        Cbreak not_a_terminal(fds[0]);
        EXPECT_FALSE(not_a_terminal.active());
        KeyReader reader(fds[0], "test-keys");
        ASSERT_EQ(::write(fds[1], "q", 1), 1);
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(reader.take().empty());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(KeyboardTest, DecodesKeysInTypedOrder) {
    struct Case {
        const char* name;
        std::string typed;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"letters and Enter", "qx\n", {{K::text, "q"}, {K::text, "x"}, {K::text, "\n"}}},
        {"arrows",
         "\x1b[A\x1b[B\x1b[D\x1b[C",
         {{K::up, ""}, {K::down, ""}, {K::other, ""}, {K::other, ""}}},
        {"arrows in application cursor mode",
         "\x1bOA\x1bOB\x1bOD",
         {{K::up, ""}, {K::down, ""}, {K::other, ""}}},
        {"Alt-x is one sequence", "\x1bx", {{K::other, ""}}},
        {"two bytes of one character",
         "\xc3\xa9",
         {{K::text, "\xef\xbf\xbd"}, {K::text, "\xef\xbf\xbd"}}},
    };
    for (const Case& c : cases) {
        Pty pty;
        KeyReader reader(pty.slave, "test-keys");
        pty.type(c.typed);
        EXPECT_EQ(keys(reader, c.keys.size()), c.keys) << c.name;
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(reader.take().empty()) << c.name;
    }
    // Esc alone is Esc once the wait for the rest of a sequence is over.
    Pty pty;
    KeyReader reader(pty.slave, "test-keys");
    pty.type("\x1b");
    EXPECT_EQ(keys(reader, 1), (std::vector<Key>{{K::escape, "\x1b"}}));
}

TEST(KeyboardTest, KeysTypedBeforeOpeningAreDropped) {
    Pty pty;
    pty.type("x");
    std::this_thread::sleep_for(20ms);
    KeyReader reader(pty.slave, "test-keys");
    pty.type("q");
    EXPECT_EQ(keys(reader, 1), (std::vector<Key>{{K::text, "q"}}));
}

// A hang-up ends the reader: ended() says so and nothing floods the queue.
TEST(KeyboardTest, EndOfInputEndsTheReader) {
    Pty pty;
    KeyReader reader(pty.slave, "test-keys");
    EXPECT_FALSE(reader.ended());
    ::close(pty.master);
    pty.master = -1;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!reader.ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(reader.ended());
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(reader.take().size(), 1u);
    reader.close();
    EXPECT_FALSE(reader.ended());
}

TEST(KeyboardTest, CloseRestoresTheModeAndEndsTheThread) {
    Pty pty;
    KeyReader reader(pty.slave, "test-keys");
    const auto started = std::chrono::steady_clock::now();
    reader.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // woken, not timed out
    EXPECT_TRUE(same_mode(pty.mode(), pty.original));
    reader.close();
}

// A process that ends without unwinding (an uncaught exception, a crash) while a full-screen
// view is open still leaves the terminal in its own mode, on the main screen, cursor shown.

TEST(KeyboardTest, TheTerminalIsRestoredWhenTheProcessDies) {
    struct Case {
        const char* name;
        void (*die)();
    };
    std::vector<Case> cases = {{"uncaught exception", [] { throw std::runtime_error("boom"); }}};
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer keeps the fatal signals for its own report.)
    cases.push_back({"crash", [] { ::raise(SIGSEGV); }});
#endif
    for (const Case& c : cases) {
        Pty pty;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pty.master);
            ::dup2(pty.slave, 1);
            static Console console(stream_target(1));
            static Cbreak* mode = new Cbreak(pty.slave);
            static FullScreen* screen = new FullScreen(console);
            (void)mode;
            (void)screen;
            std::thread(c.die).join();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << c.name;
        EXPECT_TRUE(same_mode(pty.mode(), pty.original)) << c.name;
        const std::string out = pty.written();
        EXPECT_TRUE(out.ends_with(restore_sequence())) << c.name;
    }
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// Another restorer beside ours (the line editor's, when the shell opens the dashboard): it
// marks the terminal and hands the signal on to what it found when it was put in place, as
// ours does. The restorer is armed once per process, so these cases run in a fresh process:
// the test binary started again with DIE_ON_TERMINAL naming the terminal's descriptor and
// DIE_ORDER the order in which the two are put in place.
struct sigaction found_by_other {};

extern "C" void other_restorer(int signo) {
    static constexpr char mark[] = "[other]";
    [[maybe_unused]] ssize_t n = ::write(1, mark, sizeof mark - 1);
    ::sigaction(signo, &found_by_other, nullptr);
    ::raise(signo);
}

void put_other_in_place() {
    struct sigaction action {};
    action.sa_handler = other_restorer;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &found_by_other);
}

const bool dies_in_a_fresh_process = [] {
    const char* fd = std::getenv("DIE_ON_TERMINAL");
    const char* order = std::getenv("DIE_ORDER");
    if (fd == nullptr || order == nullptr)
        return false;
    const int terminal = std::atoi(fd);
    ::dup2(terminal, 1);
    const std::string sequence = order;
    if (sequence.starts_with("other"))
        put_other_in_place();
    static Console console(stream_target(1));
    static Cbreak mode(terminal);
    static FullScreen screen(console);
    if (sequence.ends_with("again"))
        put_other_in_place();  // put back above ours, chaining to ours
    ::raise(SIGSEGV);
    ::_exit(0);
}();

// Both restorers run and the process still dies of its signal, whichever was put in place
// first and even when the other puts itself back above ours (each then hands the signal to
// the other: without a stop, the two would pass it back and forth for ever).
TEST(KeyboardTest, ARestorerThatWasThereBeforeStillGetsTheSignal) {
    for (const std::string order : {"other, ours", "other, ours, other again"}) {
        Pty pty;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pty.master);
            ::setenv("DIE_ON_TERMINAL", std::to_string(pty.slave).c_str(), 1);
            ::setenv("DIE_ORDER", order.c_str(), 1);
            ::alarm(10);  // a signal passed back and forth never ends otherwise
            ::execl("/proc/self/exe", "keyboard_test", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << order;
        EXPECT_TRUE(same_mode(pty.mode(), pty.original)) << order;
        const std::string out = pty.written();
        EXPECT_NE(out.find(restore_sequence()), std::string::npos) << order;
        EXPECT_NE(out.find("[other]"), std::string::npos) << order;
    }
}
#endif

}  // namespace
}  // namespace term
