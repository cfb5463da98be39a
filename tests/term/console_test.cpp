// ctest-labels: threads
// Consoles writing to a captured target, capability detection and the status line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "support/errors.h"
#include "term/console.h"
#include "term/render.h"
#include "testing/sandbox.h"

namespace term {
namespace {

using testing_support::ScopedEnv;

// A target that records what is written and lets a test wait for some text to appear.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::string bytes;
    int flushes = 0;

    Target target(bool terminal, ColorDepth color, std::size_t width = 40) {
        Target t;
        t.write = [this](std::string_view b) {
            std::lock_guard lock(mutex);
            bytes.append(b);
            cv.notify_all();
        };
        t.flush = [this] {
            std::lock_guard lock(mutex);
            ++flushes;
        };
        t.caps = Capabilities{terminal, color, width, 10};
        return t;
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    // Waits (at most 5 s) until `needle` has been written `count` times.
    bool wait_for(std::string_view needle, std::size_t count = 1) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] {
            std::size_t n = 0;
            for (std::size_t at = bytes.find(needle); at != std::string::npos;
                 at = bytes.find(needle, at + 1))
                ++n;
            return n >= count;
        });
    }
};

TEST(ConsoleTest, PrintsMarkupWithAndWithoutColour) {
    struct Case {
        bool terminal;
        ColorDepth color;
        std::string expected;
    };
    const Case cases[] = {
        {true, ColorDepth::indexed256, "\x1b[1;32m✓\x1b[0m  saved [x]\n"},
        {false, ColorDepth::none, "✓  saved [x]\n"},
        {false, ColorDepth::indexed256, "\x1b[1;32m✓\x1b[0m  saved [x]\n"},  // FORCE_COLOR
    };
    for (const Case& c : cases) {
        Recorder rec;
        Console console(rec.target(c.terminal, c.color));
        console.print("[bold green]✓[/bold green]  saved \\[x]");
        EXPECT_EQ(rec.text(), c.expected);
    }
}

TEST(ConsoleTest, WrapsOnlyOnATerminal) {
    const std::string line = "one two three four five six";
    Recorder tty;
    Console(tty.target(true, ColorDepth::none, 10)).print(line);
    EXPECT_EQ(tty.text(), "one two\nthree four\nfive six\n");
    Recorder pipe;
    Console(pipe.target(false, ColorDepth::none, 10)).print(line);
    EXPECT_EQ(pipe.text(), line + "\n");
}

// A table is held to a width that the terminal or COLUMNS gave; where the width is only
// guessed (a file or a pipe without COLUMNS), it takes the width its content needs.
TEST(ConsoleTest, TablesTakeTheirOwnWidthWhereTheWidthIsGuessed) {
    Table table;
    table.columns = {Column{"Ref"}, Column{"Title"}};
    table.rows = {{"demo/hello-notebook", "A title far too long for twenty columns"}};
    struct Case {
        bool terminal;
        bool guessed;
        std::size_t widest;  // columns of the widest row printed
    };
    const Case cases[] = {{true, false, 30}, {false, false, 30}, {false, true, 65}};
    for (const Case& c : cases) {
        Recorder rec;
        Target target = rec.target(c.terminal, ColorDepth::none, 30);
        target.caps.width_guessed = c.guessed;
        Console(target).print(table);
        std::size_t widest = 0;
        std::string text = rec.text();
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            widest = std::max(widest, StyledText(text.substr(at, end - at)).width());
        }
        EXPECT_EQ(widest, c.widest) << c.terminal << c.guessed << "\n" << text;
        EXPECT_EQ(text.find("demo/hello-notebook") != std::string::npos, c.guessed) << text;
    }
}

TEST(ConsoleTest, RuleSpansTheWidthAndFollowsTheTarget) {
    Recorder out, err;
    Console console(out.target(false, ColorDepth::none, 20));
    console.rule("[bold]Notebooks[/bold]");
    console.set_target(err.target(true, ColorDepth::indexed256, 12));
    console.rule();
    EXPECT_EQ(out.text(), "──── Notebooks ─────\n");
    EXPECT_EQ(err.text(), "\x1b[2m────────────\x1b[0m\n");
}

// Output that does not arrive is an error, whether the write fails at once (an
// unbuffered stream) or only when the stream's buffer is flushed.
TEST(ConsoleTest, AWriteThatFailsRaises) {
    std::FILE* buffered = std::fopen("/dev/full", "w");
    std::FILE* unbuffered = std::fopen("/dev/full", "w");
    ASSERT_TRUE(buffered && unbuffered);
    std::setvbuf(unbuffered, nullptr, _IONBF, 0);

    // A print is flushed at once, so a full disk shows at the print itself, whether the
    // stream buffers or not.
    for (std::FILE* stream : {buffered, unbuffered}) {
        Console console(stream_target(stream));
        try {
            console.print("a line");
            ADD_FAILURE() << "no error";
        } catch (const support::WriteError& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
    }
    std::fclose(buffered);
    std::fclose(unbuffered);
}

TEST(CapabilitiesTest, ColourRule) {
    struct Case {
        std::optional<std::string> no_color, force_color;
        bool terminal;
        ColorDepth expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, ColorDepth::indexed256},
        {std::nullopt, std::nullopt, false, ColorDepth::none},
        {"", "1", true, ColorDepth::none},                   // NO_COLOR with any value wins
        {std::nullopt, "0", false, ColorDepth::indexed256},  // any non-empty FORCE_COLOR
        {std::nullopt, "", false, ColorDepth::none},
    };
    for (const Case& c : cases) {
        ScopedEnv no("NO_COLOR", c.no_color), force("FORCE_COLOR", c.force_color),
            ct("COLORTERM", std::nullopt);
        EXPECT_EQ(detect_color(c.terminal), c.expected)
            << c.no_color.value_or("-") << " " << c.force_color.value_or("-") << " " << c.terminal;
    }
    ScopedEnv ct("COLORTERM", "truecolor");
    EXPECT_EQ(detect_color(true), ColorDepth::truecolor);
}

TEST(CapabilitiesTest, WidthOfAStreamThatIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ScopedEnv columns("COLUMNS", "132");
        Capabilities caps = detect_capabilities(fds[1]);
        EXPECT_FALSE(caps.is_terminal);
        EXPECT_EQ(caps.width, 132u);
        EXPECT_FALSE(caps.width_guessed);
        EXPECT_EQ(caps.color, ColorDepth::none);
    }
    // Without a usable COLUMNS the width is a guess.
    for (std::optional<std::string> v :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("abc"), std::optional<std::string>("0")}) {
        ScopedEnv columns("COLUMNS", v);
        const Capabilities caps = detect_capabilities(fds[1]);
        EXPECT_EQ(caps.width, 80u) << v.value_or("unset");
        EXPECT_TRUE(caps.width_guessed) << v.value_or("unset");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(StatusLineTest, RenderedLine) {
    using std::chrono::seconds;
    EXPECT_EQ(render_status(0, "Fetching…", seconds(7), 80).plain(), "⠋ Fetching… 0:00:07");
    EXPECT_EQ(render_status(11, "Pushing", seconds(3725), 80).plain(), "⠙ Pushing 1:02:05");
    EXPECT_EQ(render_status(0, "Downloading output files…", seconds(0), 12).plain(),
              "⠋ Downloadi…");
    EXPECT_EQ(render_status(0, "a\tb", seconds(0), 80).plain(), "⠋ a     b 0:00:00");
    EXPECT_EQ(to_ansi(render_status(0, "x", seconds(0), 80), ColorDepth::indexed256),
              "\x1b[36m⠋\x1b[0m x \x1b[2m0:00:00\x1b[0m");
}

TEST(StatusLineTest, NothingIsDrawnWhenNotATerminal) {
    Recorder rec;
    Console console(rec.target(false, ColorDepth::none));
    {
        StatusLine status(console, "Working…");
        status.start();
        status.update("Still working…");
    }
    EXPECT_EQ(rec.text(), "");
}

TEST(StatusLineTest, RedrawsUpdatesFromAnotherThreadAndErases) {
    Recorder rec;
    Console console(rec.target(true, ColorDepth::none));
    StatusLine status(console, "First…");
    status.start();
    ASSERT_TRUE(rec.wait_for("First…"));
    std::thread other([&] { status.update("Second…"); });
    other.join();
    ASSERT_TRUE(rec.wait_for("Second…"));
    // A line printed meanwhile goes above the status line, which is drawn again.
    console.print("a log line");
    status.stop();
    status.stop();
    std::string text = rec.text();
    std::size_t printed = text.find("\r\x1b[2Ka log line\n\r\x1b[2K");
    ASSERT_NE(printed, std::string::npos) << text;
    EXPECT_NE(text.find("Second…", printed), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\x1b[2K")) << text;
    // Nothing is drawn after the line was erased.
    console.print("after");
    EXPECT_EQ(rec.text(), text + "after\n");
}

// Standard output and standard error on one terminal: a line printed on the other stream
// while the status line shows clears it first and draws it again after, so the line
// starts in the first column instead of being glued to the status line's end.
TEST(StatusLineTest, LinesOfTheOtherStreamGoAboveIt) {
    Recorder screen;  // both streams land on one screen, in the order written
    Console out(screen.target(true, ColorDepth::none));
    Console err(screen.target(true, ColorDepth::none));
    out.share_screen(err);
    StatusLine status(out, "Pushing…");
    status.start();
    ASSERT_TRUE(screen.wait_for("Pushing…"));
    err.print("a warning");
    std::string text = screen.text();
    const std::string cleared_printed_cleared = "\r\x1b[2Ka warning\n\r\x1b[2K";
    std::size_t printed = text.find(cleared_printed_cleared);
    ASSERT_NE(printed, std::string::npos) << text;
    // Drawn again at once: a frame (one three-byte glyph), then the description.
    EXPECT_EQ(text.find(" Pushing…", printed), printed + cleared_printed_cleared.size() + 3)
        << text;
    status.stop();
    EXPECT_TRUE(screen.text().ends_with("\r\x1b[2K")) << screen.text();

    // A stream that is not a terminal has no line to clear: its bytes are left as they are.
    Recorder file;
    Console to_file(file.target(false, ColorDepth::none));
    out.share_screen(to_file);
    StatusLine again(out, "Pulling…");
    again.start();
    ASSERT_TRUE(screen.wait_for("Pulling…"));
    to_file.print("a record");
    again.stop();
    EXPECT_EQ(file.text(), "a record\n");
}

}  // namespace
}  // namespace term
