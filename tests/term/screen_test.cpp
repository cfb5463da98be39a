// ctest-labels: threads
// Frames, layouts, the full-screen guard and the live display.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/errors.h"
#include "support/sync.h"
#include "term/screen.h"

namespace term {
namespace {

// Collects everything a Console writes, so tests can compare the exact byte stream; the mutex and
// condition variable are needed because Live paints from its own thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::string bytes;

    Target target(std::size_t width = 20, std::size_t height = 4) {
        Target t;
        // Appends under the lock and wakes every waiter, so wait_for rechecks after each write
        // instead of polling.
        t.write = [this](std::string_view b) {
            std::lock_guard lock(mutex);
            bytes.append(b);
            cv.notify_all();
        };
        // No colour, so expected bytes carry only cursor moves, erases and the plain styles asked
        // for; width and height are the screen size frames are built for.
        t.caps = Capabilities{true, ColorDepth::none, width, height};
        return t;
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    // True as soon as needle appears anywhere in what was written so far; false after five
    // seconds, which callers turn into a failed assertion instead of a hung test.
    bool wait_for(std::string_view needle) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5),
                           [&] { return bytes.find(needle) != std::string::npos; });
    }
};

// The bytes FullScreen writes on entry; RESTORE undoes the same three settings in reverse order.
const std::string ENTER =
    std::string(ENTER_ALT_SCREEN) + std::string(HIDE_CURSOR) + std::string(AUTOWRAP_OFF);
const std::string RESTORE =
    std::string(AUTOWRAP_ON) + std::string(SHOW_CURSOR) + std::string(LEAVE_ALT_SCREEN);

TEST(FrameTest, ExactlyWidthByHeight) {
    Rows rows = {StyledText("a row longer than the frame"), StyledText("日本語"), StyledText("x")};
    struct Case {
        std::size_t width, height;
        std::string expected;
    };
    // Rows wider than the frame are cut, narrower ones padded with blanks, missing rows added
    // blank: at 6x4 the long row keeps its first six columns, the three wide characters fill
    // exactly six, and a fourth all-blank row appears. At 5x2 the third wide character would
    // straddle column five, so one blank takes its place.
    const Case cases[] = {
        {6, 4, "a row \n日本語\nx     \n      "},
        {5, 2, "a row\n日本 "},
        {3, 0, ""},
    };
    for (const Case& c : cases) {
        Frame f = make_frame(rows, c.width, c.height);
        EXPECT_EQ(to_plain(f), c.expected) << c.width << "x" << c.height;
        // Height 0 must yield no rows at all, not one empty row.
        ASSERT_EQ(f.rows.size(), c.height);
        for (const StyledText& r : f.rows)
            EXPECT_EQ(r.width(), c.width);
    }
}

TEST(FrameTest, BytesPaintFromTheCornerInOneSynchronizedUpdate) {
    Frame f = make_frame({parse_markup("[bold]ab[/bold]"), StyledText("cd")}, 3, 2);
    // Each row starts by moving the cursor to its row, column 1, and erasing the line, then its
    // text; the bold run is closed with a reset before the padding blank, so the pad carries no
    // style.
    EXPECT_EQ(frame_bytes(f, ColorDepth::indexed256),
              std::string(SYNC_BEGIN) + "\x1b[1;1H\x1b[2K\x1b[1mab\x1b[0m \x1b[2;1H\x1b[2Kcd " +
                  std::string(SYNC_END));
}

TEST(FrameTest, RepaintsOnlyChangedRows) {
    Frame before = make_frame({StyledText("aaa"), StyledText("bbb"), StyledText("ccc")}, 3, 3);
    Frame after = make_frame({StyledText("aaa"), StyledText("BBB"), StyledText("ccc")}, 3, 3);
    // Only the second row differs, so only it is repainted; an identical previous frame yields an
    // empty string, without even the synchronized-update markers.
    EXPECT_EQ(frame_bytes(after, ColorDepth::none, &before),
              std::string(SYNC_BEGIN) + "\x1b[2;1H\x1b[2KBBB" + std::string(SYNC_END));
    EXPECT_EQ(frame_bytes(after, ColorDepth::none, &after), "");
    // A resized screen is painted whole.
    Frame wider = make_frame({StyledText("aaa")}, 4, 1);
    // The new frame is 4 wide against a 3-wide previous one, so no comparison is made and the row
    // is painted though its text is unchanged.
    EXPECT_EQ(frame_bytes(wider, ColorDepth::none, &before),
              std::string(SYNC_BEGIN) + "\x1b[1;1H\x1b[2Kaaa " + std::string(SYNC_END));
}

TEST(LayoutTest, SplitSizes) {
    struct Case {
        std::vector<std::optional<std::size_t>> sizes;
        std::vector<int> ratios;
        std::size_t total;
        std::vector<std::size_t> expected;
    };
    // Fixed sizes are granted first and the rest is shared by ratio: 24 minus 3 and 3 leaves 18
    // for the one free part. In each case the shares sum to the total: 80 split 1:2 gives 27 and
    // 53, 10 gives 4 and 6, the odd column going to the first part both times. A fixed 8 on a
    // 5-row screen is cut to 5, leaving 0.
    const Case cases[] = {
        {{3, std::nullopt, 3}, {1, 1, 1}, 24, {3, 18, 3}},
        {{std::nullopt, std::nullopt}, {1, 2}, 80, {27, 53}},
        {{std::nullopt, std::nullopt}, {1, 2}, 10, {4, 6}},
        {{8, std::nullopt}, {1, 1}, 5, {5, 0}},  // a screen smaller than the fixed parts
    };
    for (const Case& c : cases) {
        std::vector<Layout> children;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            children.push_back(Layout::leaf("x", {}, c.sizes[i], c.ratios[i]));
        EXPECT_EQ(split_sizes(children, c.total), c.expected) << c.total;
    }
}

TEST(LayoutTest, DashboardShapedFrame) {
    Layout root = Layout::column(
        "root",
        {Layout::panel("header", Panel{as_renderable(StyledText("tarrow 0.9.4"))}, 3),
         Layout::row(
             "body",
             {Layout::panel("notebooks", Panel{group({as_renderable(StyledText("> a/b")),
                                                      as_renderable(StyledText("  c/d"))}),
                                               "notebooks (2)"}),
              Layout::column(
                  "detail",
                  {Layout::panel("run", Panel{as_renderable(StyledText("kernel a/b")), "run"}, 3),
                   Layout::panel(
                       "logs",
                       Panel{as_renderable(StyledText("a log line that is long"), true), "logs"})},
                  std::nullopt, 2)}),
         Layout::panel("footer", Panel{as_renderable(StyledText("q quit"))}, 3)});
    // find reaches "logs" through two levels of nesting and returns null for a name no node has.
    ASSERT_NE(root.find("logs"), nullptr);
    EXPECT_EQ(root.find("missing"), nullptr);
    // Header and footer take 3 rows each, leaving 7 for the body; the body row splits 40 columns
    // 1:2 into 14 and 26, and the detail column gives run its fixed 3 rows and logs the remaining
    // 4. The notebooks title is cut with an ellipsis to fit its border, and the logs line, made
    // with the extra true argument, is cut with an ellipsis at the panel edge.
    Frame f = render_layout(root, 40, 13);
    EXPECT_EQ(to_plain(f),
              "╭──────────────────────────────────────╮\n"
              "│ tarrow 0.9.4                         │\n"
              "╰──────────────────────────────────────╯\n"
              "╭ notebooks… ╮╭───────── run ──────────╮\n"
              "│ > a/b      ││ kernel a/b             │\n"
              "│   c/d      │╰────────────────────────╯\n"
              "│            │╭───────── logs ─────────╮\n"
              "│            ││ a log line that is lo… │\n"
              "│            ││                        │\n"
              "╰────────────╯╰────────────────────────╯\n"
              "╭──────────────────────────────────────╮\n"
              "│ q quit                               │\n"
              "╰──────────────────────────────────────╯");
}

TEST(FullScreenTest, RestoresOnEveryWayOut) {
    {
        Recorder rec;
        // Three ways out, each expected to produce ENTER then RESTORE exactly once: leaving the
        // scope, unwinding through an exception, and an explicit restore.
        Console console(rec.target());
        { FullScreen guard(console); }
        EXPECT_EQ(rec.text(), ENTER + RESTORE);
    }
    {
        Recorder rec;
        Console console(rec.target());
        try {
            FullScreen guard(console);
            throw support::Interrupted{};
        } catch (const support::Interrupted&) {
        }
        EXPECT_EQ(rec.text(), ENTER + RESTORE);
    }
    {
        Recorder rec;
        Console console(rec.target());
        FullScreen guard(console);
        // The second restore writes nothing, and neither does the destructor after both, so
        // RESTORE appears once.
        guard.restore();
        guard.restore();
        EXPECT_EQ(rec.text(), ENTER + RESTORE);
    }
}

// Ctrl-C reaches a full-screen loop through the interrupt bridge as support::Interrupted;
// the guard restores the terminal as the exception passes.
TEST(FullScreenTest, RestoresWhenAnInterruptEndsTheLoop) {
    Recorder rec;
    Console console(rec.target());
    // Clears any interrupt left pending by an earlier test, so the loop ends only through the
    // trigger below.
    support::interrupt::clear();
    bool interrupted = false;
    std::thread ctrl_c;
    try {
        FullScreen guard(console);
        // The trigger comes from another thread while the loop sleeps, the way a Ctrl-C arrives
        // independently of the loop.
        ctrl_c = std::thread([] { support::interrupt::trigger(SIGINT); });
        // 200 ticks of 50 ms bound the wait; raise_if_pending turns the pending interrupt into
        // support::Interrupted, which unwinds through the guard.
        for (int tick = 0; tick < 200; ++tick) {  // at most 10 s
            support::interrupt::sleep_for(std::chrono::milliseconds(50));
            support::interrupt::raise_if_pending();
        }
    } catch (const support::Interrupted&) {
        interrupted = true;
    }
    // Joined outside the try so the triggering thread has finished before the interrupt state is
    // cleared for later tests.
    ctrl_c.join();
    support::interrupt::clear();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(rec.text(), ENTER + RESTORE);
}

// A process that ends with std::exit while the guard is alive still restores the terminal.
TEST(FullScreenTest, RestoresWhenTheProcessExits) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The exit happens in a child so std::exit does not end the test process; the child's standard
    // output becomes the pipe.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        static Console console(stream_target(1));
        // The guard is allocated and never deleted, so its destructor cannot be what writes
        // RESTORE; only work done during std::exit can.
        static FullScreen* guard = new FullScreen(console);
        (void)guard;
        std::exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so read returns 0 once the child exits and
    // the loop ends.
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, ENTER + RESTORE);
}

TEST(LiveTest, DrawsUpdatesAndRestores) {
    Recorder rec;
    Console console(rec.target(6, 2));
    {
        // Live paints on its own thread, so the test waits for each text to arrive rather than
        // assuming a paint has happened.
        Live live(console, as_renderable(StyledText("first")));
        ASSERT_TRUE(rec.wait_for("first"));
        live.update(as_renderable(StyledText("second")));
        ASSERT_TRUE(rec.wait_for("second"));
    }
    std::string text = rec.text();
    EXPECT_TRUE(text.starts_with(ENTER)) << text;
    // The stream ends with a closed synchronized update followed by RESTORE, so no frame is left
    // half written when the terminal is given back.
    EXPECT_TRUE(text.ends_with(std::string(SYNC_END) + RESTORE)) << text;
    // On a 6x2 screen "first" is padded to six columns and the empty second row is painted as six
    // blanks.
    EXPECT_NE(text.find("\x1b[1;1H\x1b[2Kfirst \x1b[2;1H\x1b[2K      "), std::string::npos)
        << text;
}

// A frame that cannot be built is never painted, and its error reaches the owner at its
// next update() or refresh(), on the owner's thread, instead of dying with the drawing
// thread and leaving a frozen screen.
TEST(LiveTest, AFrameThatFailsToBuildReachesTheOwner) {
    // Runs once with update and once with refresh as the call that must rethrow the stored error.
    for (const bool by_refresh : {false, true}) {
        Recorder rec;
        Console console(rec.target(6, 2));
        std::mutex mutex;
        std::condition_variable cv;
        int failures = 0;
        // Counts each build attempt before throwing, so the test can see the drawing thread try
        // again after its first failure.
        Drawing broken = [&](std::size_t, std::size_t) -> Rows {
            {
                std::lock_guard lock(mutex);
                ++failures;
                cv.notify_all();
            }
            throw std::runtime_error("bad frame");
        };
        std::string caught;
        {
            Live live(console, as_renderable(StyledText("first")));
            ASSERT_TRUE(rec.wait_for("first"));
            live.update(broken);
            {
                std::unique_lock lock(mutex);
                // The drawing thread fails again only once it is done with the first
                // failure.
                ASSERT_TRUE(
                    cv.wait_for(lock, std::chrono::seconds(10), [&] { return failures > 1; }));
            }
            // The error surfaces here, on the owner's thread, as a std::runtime_error with the
            // drawing's message intact.
            try {
                if (by_refresh)
                    live.refresh();
                else
                    live.update(as_renderable(StyledText("next")));
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
        }
        EXPECT_EQ(caught, "bad frame") << by_refresh;
        const std::string text = rec.text();
        // Nothing containing "next" reaches the screen, although the update carrying it was
        // called.
        EXPECT_EQ(text.find("next"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(std::string(SYNC_END) + RESTORE)) << text;
    }
}

}  // namespace
}  // namespace term
