// ctest-labels: threads
// How a process ends: once it has started a detached thread, none of its exit handlers
// runs, while what they did that matters still happens (the output flushed, a failed
// flush of standard output a failure, the terminal given back); a process that never
// started one ends as usual. The mark is process-wide and never cleared, so each case runs
// in a child process.
#include "support/detached.h"

#include "support/errors.h"
#include "support/files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/terminal_rescue.h"
#include "testing/pseudo_terminal.h"
#include "testing/sandbox.h"

namespace {

// A writer held where the end of the process can meet it: the rename of the calling thread
// numbered t_hold_rename (counting from 1) first runs g_while_held on that thread, then,
// unless that returns true, waits there for good, between a temporary file written and
// synced and the rename that would put it in place. Every other rename, the end's own
// among them, is done at once.
thread_local int t_hold_rename = 0;
thread_local int t_renames = 0;
bool (*g_while_held)() = nullptr;

}  // namespace

// This binary's rename, found before the C library's by every call in it (the atomic writes
// of support::files among them).
extern "C" int rename(const char* from, const char* to) {
    if (t_hold_rename > 0 && ++t_renames == t_hold_rename) {
        t_hold_rename = 0;
        if (!g_while_held())
            for (;;)
                ::pause();
    }
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace support::detached {
namespace {

namespace fs = std::filesystem;

constexpr char HANDLERS_RAN[] = "[exit handlers ran]";

// Where the child's exit handler says that it ran.
int g_handler_fd = -1;

struct Ending {
    int status = -1;  // the exit status; -1 when a signal ended the child
    std::string out;  // what reached its standard output, then what its exit handler wrote
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs `body` in a child process whose standard output and error are pipes (standard
// output fully buffered, as a pipe is) and which has an exit handler that writes
// HANDLERS_RAN; `body` ends the child. With `out_refuses`, standard output is a pipe
// whose read end is closed before the child exists, so whatever it flushes there fails
// (EPIPE; SIGPIPE is ignored in the child).
Ending in_child(const std::function<void()>& body, bool out_refuses = false) {
    int out[2], err[2], handler[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    EXPECT_EQ(::pipe(handler), 0);
    if (out_refuses) {
        ::close(out[0]);
        out[0] = -1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a case that hangs ends instead of holding the suite
        ::signal(SIGPIPE, SIG_IGN);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[1]);
        ::close(err[1]);
        ::close(handler[0]);
        g_handler_fd = handler[1];
        std::atexit([] {
            [[maybe_unused]] ssize_t n = ::write(g_handler_fd, HANDLERS_RAN, sizeof HANDLERS_RAN - 1);
        });
        body();
        ::_exit(120);  // the body must not come back
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(handler[1]);
    Ending ending;
    ending.out = out_refuses ? std::string() : drain(out[0]);
    ending.err = drain(err[0]);
    ending.out += drain(handler[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ending;
}

// Starts a detached thread and waits until its body has run.
void start_a_thread() {
    std::atomic<bool> ran{false};
    start("tarrow-test", [&ran] { ran.store(true); });
    while (!ran.load())
        std::this_thread::yield();
}

TEST(DetachedTest, AProcessThatStartedAThreadEndsWithoutItsExitHandlers) {
    struct Case {
        const char* name;
        bool thread;
        bool out_refuses;
        int status;
        int expected_status;
        std::string expected_out;
        bool error_line;  // "Error: could not write to standard output" on stderr
    };
    const Case cases[] = {
        {"thread started", true, false, 3, 3, "buffered text", false},
        {"thread started, success", true, false, 0, 0, "buffered text", false},
        // The exit handlers' own flush is skipped: a refusal is found and said here.
        {"thread started, output refused", true, true, 0, 1, "", true},
        {"thread started, output refused, failure kept", true, true, 4, 4, "", true},
        // Nothing to be torn down under a thread: the exit handlers run as always.
        {"no thread", false, false, 3, 3, std::string("buffered text") + HANDLERS_RAN, false},
        {"no thread, output refused", false, true, 0, 1, HANDLERS_RAN, true},
    };
    for (const Case& c : cases) {
        const Ending ending = in_child(
            [&] {
                if (c.thread)
                    start_a_thread();
                std::fputs("buffered ", stdout);
                std::cout << "text";
                end_process(c.status);
            },
            c.out_refuses);
        EXPECT_EQ(ending.status, c.expected_status) << c.name << "\n" << ending.err;
        EXPECT_EQ(ending.out, c.expected_out) << c.name;
        EXPECT_EQ(ending.err.rfind("Error: could not write to standard output", 0) == 0,
                  c.error_line)
            << c.name << ": " << ending.err;
    }
}

// In the child: the file written while the writer is held, whether the writer goes on once
// a write was refused, and whether it is held yet.
fs::path g_probe;
bool g_goes_on = false;
std::atomic<bool> g_held{false};
constexpr char LATER_WRITE_REFUSED[] = "[a later write was refused]";

// On the held writer's thread: says it is held, then writes another file again and again
// until the end of the process has begun and refuses it, which it says on standard error.
bool probe_until_refused() {
    g_held.store(true);
    for (;;) {
        try {
            files::write_atomic(g_probe, "probe");
        } catch (const OsError& e) {
            if (e.code() == ECANCELED) {
                [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, LATER_WRITE_REFUSED,
                                                     sizeof LATER_WRITE_REFUSED - 1);
                return g_goes_on;
            }
        }
        std::this_thread::yield();
    }
}

// The end of a process never leaves the temporary file of a write that another thread has
// in flight, nor lets one start: a write that finishes within a moment is waited for, one
// that does not is undone (its temporary file removed, and the first file of a change of
// two put back as it was, or removed again when it was missing), and a write begun after
// the end started makes nothing.
TEST(DetachedTest, TheEndNeverLeavesAWriteInFlightHalfDone) {
    struct Case {
        const char* name;
        bool pair;  // write_atomic_pair of "first" and "second", else write_atomic of "first"
        bool first_existed;
        int held_rename;    // the writer's rename that waits for the end
        bool finishes;      // the writer goes on once the later write was refused
        std::string first;  // "first" at the end; "" for no file
        std::string second;
    };
    const Case cases[] = {
        {"one file, finished in time", false, true, 1, true, "new first", "old second"},
        {"one file, stuck", false, true, 1, false, "old first", "old second"},
        {"one new file, stuck", false, false, 1, false, "", "old second"},
        {"two files, finished in time", true, true, 2, true, "new first", "new second"},
        {"two files, stuck before any rename", true, true, 1, false, "old first", "old second"},
        {"two files, stuck after the first rename", true, true, 2, false, "old first",
         "old second"},
        {"two files, the first new, stuck after its rename", true, false, 2, false, "",
         "old second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        if (c.first_existed)
            testing_support::write_file(dir / "first", "old first");
        testing_support::write_file(dir / "second", "old second");
        struct stat before {};
        ::stat((dir / "first").c_str(), &before);
        const Ending ending = in_child([&] {
            g_probe = dir / "probe";
            g_goes_on = c.finishes;
            g_while_held = probe_until_refused;
            start("tarrow-test", [&c, &dir] {
                t_hold_rename = c.held_rename;
                try {
                    if (c.pair)
                        files::write_atomic_pair({dir / "first", "new first"},
                                                 {dir / "second", "new second"});
                    else
                        files::write_atomic(dir / "first", "new first");
                } catch (...) {
                }
            });
            while (!g_held.load())
                std::this_thread::yield();
            end_process(0);
        });
        EXPECT_EQ(ending.status, 0) << ending.err;
        EXPECT_NE(ending.err.find(LATER_WRITE_REFUSED), std::string::npos) << ending.err;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path();
        if (c.first.empty()) {
            EXPECT_FALSE(fs::exists(dir / "first"));
        } else {
            EXPECT_EQ(testing_support::read_file(dir / "first"), c.first);
        }
        if (c.first == "old first") {
            struct stat after {};
            ::stat((dir / "first").c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino);  // the very file it was
        }
        EXPECT_EQ(testing_support::read_file(dir / "second"), c.second);
    }
}

// A terminal mode still recorded (raw input, a full-screen view) is given back on the way
// out, as the exit handler would have.
TEST(DetachedTest, TheTerminalIsGivenBack) {
    testing_support::Pty pty;
    const Ending ending = in_child([&] {
        termios raw = pty.original;
        cfmakeraw(&raw);
        terminal_rescue::arm();
        terminal_rescue::mode_changed(pty.slave, pty.original, raw);
        ::tcsetattr(pty.slave, TCSANOW, &raw);
        terminal_rescue::written_on(terminal_rescue::Written::screen, pty.slave, "[screen off]",
                                    nullptr);
        start_a_thread();
        end_process(0);
    });
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(ending.out, "");
    EXPECT_TRUE(testing_support::same_mode(pty.mode(), pty.original));
    EXPECT_EQ(pty.written(), "[screen off]");
}

}  // namespace
}  // namespace support::detached
