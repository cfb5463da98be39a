// The terminal driver in this process on a pseudo-terminal pair: keys typed ahead of a
// finished line, and a line printed by another thread above the prompt.
// ctest-labels: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "lineedit/terminal.h"
#include "pty.h"
#include "screen_model.h"
#include "support/errors.h"
#include "support/sync.h"

namespace lineedit {
namespace {

using lineedit_testing::MasterReader;
using namespace std::chrono_literals;

// A pseudo-terminal pair for a LineReader in this process.
class PtyPair : public ::testing::Test {
  protected:
    // The 40 by 10 window matches the ScreenModel size used below, so the model wraps lines where
    // the terminal would. The reader gets the slave end for input and output, and the test plays
    // the terminal on the master end.
    void SetUp() override {
        winsize ws{};
        ws.ws_col = 40;
        ws.ws_row = 10;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        options.in_fd = slave;
        options.out_fd = slave;
        // No color depth, so the output is checked against plain text and the screen model sees no
        // color sequences.
        options.depth = ColorDepth::none;
        // The message's first fragment ends in a line break, so each prompt takes two rows. Tests
        // find "top" again in the output to see that the prompt was drawn anew.
        prompt.message = {{"top\n", {}}, {"> ", {}}};
    }
    void TearDown() override {
        ::close(slave);
        ::close(master);
    }
    int master = -1, slave = -1;
    TerminalOptions options;
    Prompt prompt;
};

using LineReaderTest = PtyPair;

TEST_F(LineReaderTest, KeysTypedAfterALineGoToTheNextPrompt) {
    // Both lines are written before the first read_line, so the reader holds keys left over after
    // the first Enter.
    LineReader reader(options);
    // Both lines arrive in one read; the second must not be lost with the first prompt.
    ASSERT_EQ(::write(master, "one\rtwo\r", 8), 8);
    std::thread drain([&] {
        MasterReader from(master);
        // The awaited text never appears, so this reads the master side for the full 500 ms and
        // gathers everything the reader writes.
        from.wait_for("\x01never", 500ms);
    });
    ReadResult first = reader.read_line(prompt);
    ReadResult second = reader.read_line(prompt);
    drain.join();
    EXPECT_EQ(first.line, "one");
    EXPECT_EQ(second.line, "two");
}

TEST_F(LineReaderTest, OutputWithoutALineBreakIsNotOverwrittenByThePrompt) {
    LineReader reader(options);
    // Written straight to the slave side, as a program's own output would be, and left without a
    // line break before any prompt is drawn.
    ASSERT_EQ(::write(slave, "last log line", 13), 13);
    std::string output;
    std::thread drain([&] {
        MasterReader from(master);
        from.wait_for("> ");
        (void)!::write(master, "x\r", 2);
        // Turning bracketed paste off (ESC [?2004l) marks the end of a read_line, so by then the
        // accepted line has been drawn.
        from.wait_for("\x1b[?2004l");
        output = from.output();
    });
    EXPECT_EQ(reader.read_line(prompt).line, "x");
    drain.join();
    lineedit_testing::ScreenModel screen(40, 10);
    screen.feed(output);
    // The log line keeps its row; the prompt's two rows start below it rather than over it.
    EXPECT_EQ(screen.text(), "last log line\ntop\n> x\n");
}

TEST_F(LineReaderTest, LoneEscapeIsSettledWhileAnotherThreadKeepsPrinting) {
    LineReader reader(options);
    KeyMap keys;
    // Escape is bound to insert "E", so a lone Escape that the reader settles shows up as "> E".
    keys.bind(Key::of(KeyCode::escape), [](Editor& e, const KeyEvent&) { e.insert_text("E"); });
    reader.editor().set_key_map(keys);
    std::function<void(std::string_view)> printer = reader.printer();
    std::atomic<bool> stop{false};
    bool settled_while_printing = false;
    std::thread driver([&] {
        std::thread pinger([&] {
            // Prints every 5 ms, so output keeps flowing while the Escape waits to be told apart
            // from the start of a sequence.
            while (!stop) {
                printer("ping\n");
                std::this_thread::sleep_for(5ms);
            }
        });
        MasterReader from(master);
        from.wait_for("> ");
        (void)!::write(master, "\x1b", 1);
        // Three seconds gives room for the pending Escape to be taken as a key by itself while the
        // pinger keeps printing.
        settled_while_printing = from.wait_for("> E", 3000ms);
        stop = true;
        pinger.join();
        (void)!::write(master, "\r", 1);
        from.wait_for("\x1b[?2004l");
    });
    ReadResult result = reader.read_line(prompt);
    driver.join();
    EXPECT_TRUE(settled_while_printing);
    EXPECT_EQ(result.line, "E");
}

TEST_F(LineReaderTest, PasteWhoseEndNeverComesEndsWhenInputGoesQuiet) {
    LineReader reader(options);
    bool pasted = false;
    std::thread driver([&] {
        MasterReader from(master);
        from.wait_for("> ");
        (void)!::write(master, "\x1b[200~ls -l", 11);
        // The paste text showing on the line means the reader ended the paste once input went
        // quiet.
        pasted = from.wait_for("> ls -l");
        (void)!::write(master, "\r", 1);
        // If the paste was never shown, the end marker and an Enter are sent so read_line can
        // return and the test can end.
        if (!pasted)
            (void)!::write(master, "\x1b[201~\r", 7);
        from.wait_for("\x1b[?2004l");
    });
    ReadResult result = reader.read_line(prompt);
    driver.join();
    EXPECT_TRUE(pasted) << "the paste was shown on the line";
    EXPECT_EQ(result.line, "ls -l") << "the Enter after it is a key again";
}

TEST_F(LineReaderTest, RightPromptThatThrowsAnythingIsLeftOut) {
    // One std::exception, the library's Interrupted, and a value that is no exception type at all.
    // read_line must go on without the right prompt for each of them.
    const std::function<std::vector<Fragment>()> throwers[] = {
        []() -> std::vector<Fragment> { throw std::runtime_error("bad quota record"); },
        []() -> std::vector<Fragment> { throw support::Interrupted(); },
        []() -> std::vector<Fragment> { throw 42; },
    };
    for (const auto& thrower : throwers) {
        LineReader reader(options);
        // Each round uses a fresh LineReader but the same fixture prompt, so the right prompt is
        // replaced here on each pass.
        prompt.right_prompt = thrower;
        ASSERT_EQ(::write(master, "x\r", 2), 2);
        std::thread drain([&] {
            MasterReader from(master);
            from.wait_for("\x1b[?2004l");
        });
        ReadResult result;
        EXPECT_NO_THROW(result = reader.read_line(prompt));
        drain.join();
        EXPECT_EQ(result.line, "x");
    }
}

TEST_F(LineReaderTest, LineFromAnotherThreadIsPrintedAboveThePrompt) {
    LineReader reader(options);

    std::string output;
    std::function<void(std::string_view)> printer = reader.printer();
    std::thread driver([&] {
        MasterReader from(master);
        bool ok = from.wait_for("> ");
        // Sends a line without its break, followed by its rest through the printer. The check
        // below expects both pieces joined into one printed line ending in "\r\n".
        reader.print_above("from a thread");
        printer(" in two pieces\n");
        // The second "> " is the prompt drawn again under the printed line; keys are typed only
        // after it.
        ok = ok && from.wait_for("from a thread in two pieces\r\n") && from.wait_for("> ");
        if (ok)
            ok = ::write(master, "typed\r", 6) == 6;
        from.wait_for("\x1b[?2004l");
        output = from.output();
        if (!ok)
            ::write(master, "\x04", 1);
    });
    ReadResult result = reader.read_line(prompt);
    driver.join();
    EXPECT_EQ(result.status, ReadStatus::line) << output;
    EXPECT_EQ(result.line, "typed");
    // The printed line took the prompt's place, and the prompt was drawn again below it.
    std::size_t printed = output.find("from a thread in two pieces");
    ASSERT_NE(printed, std::string::npos) << output;
    EXPECT_NE(output.find("top", printed), std::string::npos) << output;
}

TEST_F(LineReaderTest, LineFromAnotherThreadNeverLandsInsideTheEndingPrompt) {
    LineReader reader(options);
    std::function<void(std::string_view)> printer = reader.printer();
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        while (!stop)
            printer("ping\n");
    });
    std::string output;
    std::thread drain([&] {
        MasterReader from(master);
        from.wait_for("\x01never", 2000ms);
        output = from.output();
    });
    // Fifty prompts, each opened and closed while the pinger prints without pause, give many
    // chances for a line to land mid-prompt.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(::write(master, "x\r", 2), 2);
        EXPECT_EQ(reader.read_line(prompt).line, "x");
    }
    stop = true;
    pinger.join();
    drain.join();
    // Shown above a prompt, a line is written with "\r\n" by the editing thread; written
    // at once, as "\n". That must never happen between a prompt's start and its end.
    bool in_prompt = false;
    for (std::size_t i = 0; i < output.size(); ++i) {
        // ESC [?2004h and ESC [?2004l bracket each prompt in the output. A bare "ping\n" between
        // them would be a line written at once while the prompt was still being drawn.
        if (output.compare(i, 8, "\x1b[?2004h") == 0)
            in_prompt = true;
        else if (output.compare(i, 8, "\x1b[?2004l") == 0)
            in_prompt = false;
        else if (in_prompt && output.compare(i, 5, "ping\n") == 0)
            FAIL() << "a line written into the prompt at byte " << i;
    }
}

// A completer that waits (at most a few seconds) until the test lets it go, as a FIFO or
// a hung mount would.
struct SlowCompleter {
    // Shared pointers keep both flags alive for a completer that still runs after this object is
    // gone.
    std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    Completer completer(std::function<void()> then = {}) const {
        return [entered = entered, released = released, then](std::string_view) {
            *entered = true;
            // Waits at most 500 times 10 ms, that is five seconds, so a test that never releases
            // it still ends.
            for (int i = 0; i < 500 && !*released; ++i)
                std::this_thread::sleep_for(10ms);
            if (then)
                then();
            return std::vector<CompletionItem>{{"alpha", -1, "", 0}};
        };
    }
    // Releases any completer still waiting once the case's SlowCompleter goes out of scope.
    ~SlowCompleter() { *released = true; }
};

TEST_F(LineReaderTest, SlowCompleterLeavesTheKeysLive) {
    struct Case {
        const char* name;
        std::string keys;  // after "a" and Tab
        bool outside_sigint;
        ReadStatus status;
        std::string line;
    };
    const Case cases[] = {
        {"typing and enter", "bc\r", false, ReadStatus::line, "abc"},
        {"ctrl-c", "\x03", false, ReadStatus::interrupted, ""},
        {"sigint from outside", "", true, ReadStatus::interrupted, ""},
    };
    for (const Case& c : cases) {
        LineReader reader(options);
        SlowCompleter slow;
        reader.editor().set_completer(slow.completer());
        std::thread driver([&] {
            MasterReader from(master);
            (void)!::write(master, "a\t", 2);
            // Keys are sent only after the completer has started, so they arrive while completion
            // is in progress.
            for (int i = 0; i < 500 && !*slow.entered; ++i)
                std::this_thread::sleep_for(10ms);
            if (c.outside_sigint)
                support::interrupt::trigger(SIGINT);
            else
                (void)!::write(master, c.keys.data(), c.keys.size());
            from.wait_for("\x1b[?2004l");
        });
        ReadResult result;
        EXPECT_NO_THROW(result = reader.read_line(prompt)) << c.name;
        *slow.released = true;
        driver.join();
        // Clears the pending interrupt so it does not carry over into the next case.
        support::interrupt::clear();
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.line, c.line) << c.name;
    }
}

TEST_F(LineReaderTest, CompleterAnswerArrivesAndAThrowingCompleterOffersNothing) {
    struct Case {
        const char* name;
        std::function<void()> then;
        std::string line;
    };
    const Case cases[] = {
        {"answer", {}, "alpha"},
        {"interrupted", [] { throw support::Interrupted(); }, "a"},
        {"error", [] { throw std::runtime_error("no folder"); }, "a"},
    };
    for (const Case& c : cases) {
        LineReader reader(options);
        SlowCompleter slow;
        *slow.released = true;
        reader.editor().set_completer(slow.completer(c.then));
        std::thread driver([&] {
            MasterReader from(master);
            (void)!::write(master, "a\t", 2);
            for (int i = 0; i < 500 && !*slow.entered; ++i)
                std::this_thread::sleep_for(10ms);
            // The answer is drawn (or, for none, the next key goes to a settled line).
            if (c.line == "alpha")
                from.wait_for("> alpha");
            else
                std::this_thread::sleep_for(100ms);
            (void)!::write(master, "\r", 1);
            from.wait_for("\x1b[?2004l");
        });
        ReadResult result;
        EXPECT_NO_THROW(result = reader.read_line(prompt)) << c.name;
        driver.join();
        EXPECT_EQ(result.status, ReadStatus::line) << c.name;
        EXPECT_EQ(result.line, c.line) << c.name;
    }
}

TEST(TerminalWrite, CtrlCEndsAWriteTheTerminalDoesNotTake) {
    int fds[2];
    // A nonblocking pipe filled to capacity refuses any further write, as a stopped terminal
    // would.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    while (::write(fds[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
    }  // the pipe is full: like a stopped terminal, it takes nothing more
    // Ctrl-C is made pending before the write begins, so write_all has to notice it while stuck on
    // a pipe that will not take data.
    support::interrupt::trigger();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fd = fds[1], done] {
        detail::write_all(fd, "a frame that cannot go out");
        *done = true;
    }).detach();
    // Gives write_all two seconds to return.
    for (int i = 0; i < 200 && !*done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*done) << "the write kept waiting with Ctrl-C pending";
    support::interrupt::clear();
    // Let a write that kept waiting finish before the pipe goes.
    char sink[4096];
    // Drains the pipe until a write still in progress completes, so the detached thread never
    // writes to a closed descriptor.
    while (!*done)
        (void)!::read(fds[0], sink, sizeof sink);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace lineedit
