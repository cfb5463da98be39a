// The dashboard's frame renderers as text: whole frames at several screen sizes (the
// smallest that fits everything and the ones that do not included), the panes' rules
// (notebook window, newest log lines, placeholders, rows that never wrap), and outside
// text that must never reach the terminal as control.
#include <gtest/gtest.h>

#include "tarrow/dashboard/dashboard.h"
#include "tarrow/ui/testing.h"
#include "term/screen.h"

namespace tarrow::dashboard {
namespace {

// The constructor switches the shared UI state to the styled renderer before each test, and the
// destructor resets it, so every frame here is drawn styled and no test's setting carries over
// into the next.
class RenderTest : public ::testing::Test {
  protected:
    RenderTest() { ui::testing::reinit({.styled = true}); }
    ~RenderTest() override { ui::testing::reset(); }

    // The rows are fitted into a frame of exactly width by height and then turned into plain text
    // without styles, so the expectations compare characters and box lines only.
    static std::string plain(const term::Rows& rows, std::size_t width, std::size_t height) {
        return term::to_plain(term::make_frame(rows, width, height));
    }
    // The clock text is fixed to "12:34:56", so the header's right corner is the same in every
    // expected frame.
    static std::string frame(const Snapshot& s, std::size_t width, std::size_t height) {
        return plain(draw_frame(s, width, height, "12:34:56"), width, height);
    }
    // A single panel is rendered at the given width, 30 columns unless stated, and the frame takes
    // its height from the rows the panel produced.
    static std::string pane(const term::Panel& p, std::size_t width = 30) {
        const term::Rows rows = term::render_panel(p, width);
        return plain(rows, width, rows.size());
    }

    // A dashboard in the middle of a run.
    static Snapshot busy() {
        // There are four notebooks, with the second one both selected and attached. The status is
        // running, twelve log lines are present and both quota entries are set, so every region of
        // the frame has content.
        Snapshot s;
        s.project = fs::path("/home/me/projects/mnist");
        s.username = "me";
        for (int i = 1; i <= 4; ++i)
            s.notebooks.push_back({"me/notebook-" + std::to_string(i), "", {}, {}, {}});
        // The selection is zero-based: index 1 is me/notebook-2, which the frame marks with ">"
        // and, because it is also the attached ref, with "●".
        s.selected = 1;
        s.ref = "me/notebook-2";
        s.status = api::RunStatus{"running", "", {}, {}};
        // The loss text is "0." followed by 90 minus i, so i=1 gives "0.89" and i=12 gives "0.78",
        // as the log pane expects.
        for (int i = 1; i <= 12; ++i)
            s.logs.push_back("epoch " + std::to_string(i) + "/12  loss 0." +
                             std::to_string(90 - i));
        // The first value is used and the second the total. The GPU has 12.5 of 30.0 used, which
        // the footer shows as "17.5/30.0h left". The TPU has 0.0 of 20.0 used, which shows as
        // "20.0/20.0h left".
        s.quota = Quota{QuotaEntry{12.5, 30.0}, QuotaEntry{0.0, 20.0}, "2025-06-14T00:00:00+00:00"};
        return s;
    }
};

// At 80 columns the footer shortens the quota to "GPU 17.5/30…" and keeps the key hints whole. At
// 24 rows the log pane holds eight lines (see log_height), so only epochs 5 to 12 show. At 120 by
// 40 all twelve lines fit, and the pane is padded with blank rows.
TEST_F(RenderTest, WholeFrames) {
    EXPECT_EQ(frame(busy(), 80, 24),
              "╭──────────────────────────────────────────────────────────────────────────────╮\n"
              "│ tarrow 0.9.4                  me   project: mnist                   12:34:56 │\n"
              "╰──────────────────────────────────────────────────────────────────────────────╯\n"
              "╭───── notebooks (4) ─────╮╭─────────────────────── run ───────────────────────╮\n"
              "│    me/notebook-1        ││ kernel  me/notebook-2                             │\n"
              "│ >● me/notebook-2        ││  state  ● running                                 │\n"
              "│    me/notebook-3        ││ stream  following                                 │\n"
              "│    me/notebook-4        ││                                                   │\n"
              "│                         ││                                                   │\n"
              "│                         ││                                                   │\n"
              "│                         │╰───────────────────────────────────────────────────╯\n"
              "│                         │╭────────────── logs — me/notebook-2 ───────────────╮\n"
              "│                         ││ epoch 5/12  loss 0.85                             │\n"
              "│                         ││ epoch 6/12  loss 0.84                             │\n"
              "│                         ││ epoch 7/12  loss 0.83                             │\n"
              "│                         ││ epoch 8/12  loss 0.82                             │\n"
              "│                         ││ epoch 9/12  loss 0.81                             │\n"
              "│                         ││ epoch 10/12  loss 0.80                            │\n"
              "│                         ││ epoch 11/12  loss 0.79                            │\n"
              "│                         ││ epoch 12/12  loss 0.78                            │\n"
              "╰─────────────────────────╯╰───────────────────────────────────────────────────╯\n"
              "╭──────────────────────────────────────────────────────────────────────────────╮\n"
              "│ GPU 17.5/30…  q quit  j/k move  Enter attach  r refresh  f follow  x execute │\n"
              "╰──────────────────────────────────────────────────────────────────────────────╯");
    // clang-format off
    EXPECT_EQ(frame(busy(), 120, 40),
              "╭──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮\n"
              "│ tarrow 0.9.4                                      me   project: mnist                                       12:34:56 │\n"
              "╰──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯\n"
              "╭─────────── notebooks (4) ────────────╮╭──────────────────────────────────── run ─────────────────────────────────────╮\n"
              "│    me/notebook-1                     ││ kernel  me/notebook-2                                                        │\n"
              "│ >● me/notebook-2                     ││  state  ● running                                                            │\n"
              "│    me/notebook-3                     ││ stream  following                                                            │\n"
              "│    me/notebook-4                     ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      │╰──────────────────────────────────────────────────────────────────────────────╯\n"
              "│                                      │╭──────────────────────────── logs — me/notebook-2 ────────────────────────────╮\n"
              "│                                      ││ epoch 1/12  loss 0.89                                                        │\n"
              "│                                      ││ epoch 2/12  loss 0.88                                                        │\n"
              "│                                      ││ epoch 3/12  loss 0.87                                                        │\n"
              "│                                      ││ epoch 4/12  loss 0.86                                                        │\n"
              "│                                      ││ epoch 5/12  loss 0.85                                                        │\n"
              "│                                      ││ epoch 6/12  loss 0.84                                                        │\n"
              "│                                      ││ epoch 7/12  loss 0.83                                                        │\n"
              "│                                      ││ epoch 8/12  loss 0.82                                                        │\n"
              "│                                      ││ epoch 9/12  loss 0.81                                                        │\n"
              "│                                      ││ epoch 10/12  loss 0.80                                                       │\n"
              "│                                      ││ epoch 11/12  loss 0.79                                                       │\n"
              "│                                      ││ epoch 12/12  loss 0.78                                                       │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "│                                      ││                                                                              │\n"
              "╰──────────────────────────────────────╯╰──────────────────────────────────────────────────────────────────────────────╯\n"
              "╭──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────╮\n"
              "│ GPU 17.5/30.0h left   TPU 20.0/20.0h left   resets…   q quit  j/k move  Enter attach  r refresh  f follow  x execute │\n"
              "╰──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────╯");
    // clang-format on
}

// The smallest screen that holds every region: the log pane keeps one line, the newest, and
// the run box shows all six of its rows (a failure, a stop and an error at once).
TEST_F(RenderTest, SmallestFrameShowsTheNewestLogLine) {
    // Setting a failure, a fatal stop and a last error together fills all six rows of the run box,
    // and the labels are right-aligned to the widest one, "last error". With follow off, the
    // stream row reads "paused" and the log title gains "(paused)".
    Snapshot s = busy();
    s.status.failure = "CUDA out of memory";
    s.fatal = "notebooks: ❌  Kaggle auth failed: 401";
    s.error = "log stream: TransportError: connection reset";
    s.follow = false;
    // At MIN_HEIGHT the frame is 17 rows: a 3-row header, 11 middle rows and a 3-row footer. That
    // leaves room for one log line, and it is the newest, epoch 12. Long run values are cut to the
    // box with an ellipsis.
    EXPECT_EQ(frame(s, 80, MIN_HEIGHT),
              "╭──────────────────────────────────────────────────────────────────────────────╮\n"
              "│ tarrow 0.9.4                  me   project: mnist                   12:34:56 │\n"
              "╰──────────────────────────────────────────────────────────────────────────────╯\n"
              "╭───── notebooks (4) ─────╮╭─────────────────────── run ───────────────────────╮\n"
              "│    me/notebook-1        ││     kernel  me/notebook-2                         │\n"
              "│ >● me/notebook-2        ││      state  ● running                             │\n"
              "│    me/notebook-3        ││     stream  paused                                │\n"
              "│    me/notebook-4        ││    failure  CUDA out of memory                    │\n"
              "│                         ││    stopped  notebooks: ❌  Kaggle auth failed: 4… │\n"
              "│                         ││ last error  log stream: TransportError: connecti… │\n"
              "│                         │╰───────────────────────────────────────────────────╯\n"
              "│                         │╭───────── logs — me/notebook-2  (paused) ──────────╮\n"
              "│                         ││ epoch 12/12  loss 0.78                            │\n"
              "╰─────────────────────────╯╰───────────────────────────────────────────────────╯\n"
              "╭──────────────────────────────────────────────────────────────────────────────╮\n"
              "│ GPU 17.5/30…  q quit  j/k move  Enter attach  r refresh  f follow  x execute │\n"
              "╰──────────────────────────────────────────────────────────────────────────────╯");
    // An empty snapshot at the minimum size shows "—" for the user and the project, "nothing
    // attached", "? unknown" and "No output yet.". Narrow pane titles and texts end in an
    // ellipsis, and the footer is cut at the frame's width.
    EXPECT_EQ(frame(Snapshot{}, MIN_WIDTH, MIN_HEIGHT),
              "╭──────────────────────────────────────╮\n"
              "│ tarrow 0.9.4 —   project: — 12:34:56 │\n"
              "╰──────────────────────────────────────╯\n"
              "╭ notebooks… ╮╭───────── run ──────────╮\n"
              "│ No notebo… ││ kernel  nothing attac… │\n"
              "│            ││  state  ? unknown      │\n"
              "│            ││ stream  following      │\n"
              "│            ││                        │\n"
              "│            ││                        │\n"
              "│            ││                        │\n"
              "│            │╰────────────────────────╯\n"
              "│            │╭───────── logs ─────────╮\n"
              "│            ││ No output yet.         │\n"
              "╰────────────╯╰────────────────────────╯\n"
              "╭──────────────────────────────────────╮\n"
              "│   q quit  j/k move  Enter attach  r  │\n"
              "╰──────────────────────────────────────╯");
}

// A screen smaller than the fixed regions gets one line that fits, never a frame cut off
// or pushed past the bottom (which would scroll the terminal).
TEST_F(RenderTest, TooSmallScreensGetOneLine) {
    // Each case gives a screen size and the only non-blank row expected on it, the first.
    struct Case {
        std::size_t width, height;
        std::string first_row;
    };
    // The 40×17 in the notice is the size of the smallest full frame drawn above, MIN_WIDTH by
    // MIN_HEIGHT.
    const std::string notice = "terminal too small — 40×17 needed";  // 33 columns
    // The notice is padded to the screen width, for example 80 minus 33 gives 47 blanks. At 10 by
    // 3 it is cut to its first ten columns, with no ellipsis.
    const Case cases[] = {
        {80, MIN_HEIGHT - 1, notice + std::string(80 - 33, ' ')},
        {MIN_WIDTH - 1, 24, notice + std::string(MIN_WIDTH - 1 - 33, ' ')},
        {80, 1, notice + std::string(80 - 33, ' ')},
        {10, 3, "terminal t"},
    };
    // Each screen gets exactly as many rows as it is tall and each row is exactly as wide as the
    // screen, with every row after the first blank, so nothing wraps or scrolls.
    for (const Case& c : cases) {
        const term::Rows rows = draw_frame(busy(), c.width, c.height, "12:34:56");
        ASSERT_EQ(rows.size(), c.height);
        EXPECT_EQ(rows[0].plain(), c.first_row) << c.width << "x" << c.height;
        for (const auto& row : rows)
            EXPECT_EQ(row.width(), c.width);
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].plain(), std::string(c.width, ' '));
    }
}

// At 24 rows the log pane gets 8 lines, matching the eight log lines in the 80 by 24 frame, and
// the notebook list gets 16. At 18 rows they get 3 and 10. At 9 and at 2 rows they stay at 3 and
// 1.
TEST_F(RenderTest, PaneHeightsFollowTheScreen) {
    struct Case {
        std::size_t rows;
        int logs, notebooks;
    };
    for (const Case& c : {Case{24, 8, 16}, Case{18, 3, 10}, Case{9, 3, 1}, Case{2, 3, 1}}) {
        EXPECT_EQ(log_height(c.rows), c.logs) << c.rows;
        EXPECT_EQ(notebook_height(c.rows), c.notebooks) << c.rows;
    }
}

// The result is a half-open range [first, last) of list indices. An empty list gives {0, 0}. A
// missing, zero or negative height, or one at least as large as the count, gives the whole list.
// Otherwise the window is moved to hold the selection: with 10 entries and height 4, selection 5
// gives {3, 7}, selection 0 gives {0, 4}, and selection 9 is clamped to the end, giving {6, 10}.
TEST_F(RenderTest, NotebookWindowKeepsTheSelectionInView) {
    struct Case {
        int count, selected;
        std::optional<int> height;
        std::pair<int, int> range;
    };
    // With 10 entries and height 5, selection 5 gives {3, 8}, which puts it in the middle row.
    // With height 1 the window is the selected entry alone, so selection 7 gives {7, 8}.
    const Case cases[] = {
        {0, 0, 5, {0, 0}},   {0, 0, std::nullopt, {0, 0}}, {5, 2, std::nullopt, {0, 5}},
        {5, 2, 0, {0, 5}},   {5, 2, -2, {0, 5}},           {10, 3, 10, {0, 10}},
        {3, 1, 5, {0, 3}},   {10, 0, 4, {0, 4}},           {10, 5, 4, {3, 7}},
        {10, 9, 4, {6, 10}}, {10, 5, 5, {3, 8}},           {10, 7, 1, {7, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(notebook_window(c.count, c.selected, c.height), c.range)
            << c.count << " " << c.selected;
}

// Thirty-one entries with the last one selected and a height of 4 give the window {27, 31}, so
// nb-27 through nb-29 and the last entry are shown, while the title counts all 31.
TEST_F(RenderTest, NotebookPane) {
    Snapshot s;
    for (int i = 0; i < 30; ++i)
        s.notebooks.push_back({"me/nb-" + std::to_string(i), "", {}, {}, {}});
    // This entry has an empty ref, which is drawn as "—".
    s.notebooks.push_back({"", "", {}, {}, {}});
    s.ref = "me/nb-29";
    s.selected = 30;
    EXPECT_EQ(pane(render_notebooks(s, 4)),
              "╭────── notebooks (31) ──────╮\n"
              "│    me/nb-27                │\n"
              "│    me/nb-28                │\n"
              "│  ● me/nb-29                │\n"
              "│ >  —                       │\n"
              "╰────────────────────────────╯");
    // The highlighted row is drawn in reverse over its whole text.
    const term::Rows rows = term::render_panel(render_notebooks(s, 4), 30);
    bool reversed = false;
    for (const auto& span : rows[4].spans)
        reversed = reversed || (span.text.find(">") != std::string::npos && span.style.reverse);
    EXPECT_TRUE(reversed);

    // With the list cleared and no height given, the pane shows the zero count and its placeholder
    // line.
    s.notebooks.clear();
    EXPECT_EQ(pane(render_notebooks(s)),
              "╭────── notebooks (0) ───────╮\n"
              "│ No notebooks yet.          │\n"
              "╰────────────────────────────╯");
}

// The log pane's lines as the state stores them.
Snapshot logged(const std::vector<std::string>& events) {
    // The events are passed through append_log, so the snapshot holds the lines as the state
    // cleans and keeps them, not the raw input.
    DashboardState state(std::nullopt, std::nullopt);
    for (const std::string& e : events)
        state.append_log(e);
    return state.snapshot();
}

// Asking for 3 lines shows the newest three. The 5000-character line is cut to the 26-column text
// area with an ellipsis. The bracketed markup stays literal. The 21 characters before the tab end
// at column 21, and the tab moves on to the next stop at 24, which gives the three blanks before
// "a…".
TEST_F(RenderTest, LogPaneShowsTheNewestLinesEachOnOneRow) {
    std::vector<std::string> events;
    for (int i = 1; i <= 10; ++i)
        events.push_back("line " + std::to_string(i));
    events.push_back(std::string(5000, 'x'));
    events.push_back("[bold]not bold[/bold]\tafter a tab");
    Snapshot s = logged(events);
    EXPECT_EQ(pane(render_logs(s, 3)),
              "╭─────────── logs ───────────╮\n"
              "│ line 10                    │\n"
              "│ xxxxxxxxxxxxxxxxxxxxxxxxx… │\n"
              "│ [bold]not bold[/bold]   a… │\n"
              "╰────────────────────────────╯");
    // No height, 0 or -1 shows all twelve lines, which with the two border rows makes 14 rows.
    for (std::optional<int> all :
         {std::optional<int>(), std::optional<int>(0), std::optional<int>(-1)})
        EXPECT_EQ(term::render_panel(render_logs(s, all), 30).size(), 14u);

    // Emoji sequences take the two columns a terminal gives them: the border stays put.
    const std::string heart = "\xe2\x9d\xa4\xef\xb8\x8f";
    const std::string family =
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    // The text area is 26 columns. "ok ", two sequences of two columns each, a blank and " done"
    // take 13 of them. The remaining 13 blanks plus the border's own padding give the 14 spaces
    // before "│".
    EXPECT_EQ(pane(render_logs(logged({"ok " + heart + " " + family + " done"}))),
              "╭─────────── logs ───────────╮\n"
              "│ ok " +
                  heart + " " + family +
                  " done              │\n"
                  "╰────────────────────────────╯");

    // With no lines the pane shows a placeholder, and with follow off its title carries
    // "(paused)".
    Snapshot empty;
    empty.follow = false;
    EXPECT_EQ(pane(render_logs(empty)),
              "╭────── logs  (paused) ──────╮\n"
              "│ No output yet.             │\n"
              "╰────────────────────────────╯");
}

// Outside text never reaches the terminal as control: an escape sequence in a log line, a
// ref or an error text is removed, other controls show in caret form, tabs become blanks
// and line breaks fold, so one line stays one row.
TEST_F(RenderTest, OutsideTextIsMadeFitForOneRow) {
    // Escape sequences are removed, both CSI and OSC, ended by BEL or by ESC backslash. A CR and a
    // CR LF each fold to one blank, and a tab moves to the next stop of 8, so "a" is followed by 7
    // blanks. BEL and DEL show as ^G and ^?, a trailing newline is dropped, and a lone final ESC
    // disappears.
    struct Case {
        std::string in, out;
    };
    // The two-byte C1 introducer is replaced by the three-byte sequence on the right, so "31m c1"
    // stays as plain text and does not start a sequence.
    const Case cases[] = {
        {"\x1b[31mred\x1b[0m plain", "red plain"},
        {"title\x1b]0;owned\x07 end", "title end"},
        {"osc\x1b]8;;http://x\x1b\\link", "osclink"},
        {"progress 10%\rprogress 20%\r\nnext", "progress 10% progress 20% next"},
        {"a\tb", "a       b"},
        {"bell\x07 del\x7f", "bell^G del^?"},
        {"trailing\n", "trailing"},
        {"\xc2\x9b"
         "31m c1",
         "\xef\xbf\xbd"
         "31m c1"},
        {"lone escape\x1b", "lone escape"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one_row(c.in), c.out) << c.in;

    // Here the control text enters through the log, the ref and the error together, and a whole
    // frame is checked. No ESC byte reaches the output, the error's line break folds into a blank,
    // and "[red]" stays literal.
    Snapshot s = logged({"\x1b[2J\x1b[Hcleared?"});
    s.ref = "me/x\x1b[2J";
    s.error = "boom\nsecond line [red]";
    std::string text = frame(s, 80, 24);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("boom second line [red]"), std::string::npos) << text;
    EXPECT_NE(text.find("│ cleared?"), std::string::npos) << text;

    // A line that never went through the state still sends no control.
    s.logs = {"raw\x1b[2J\ttab"};
    text = frame(s, 80, 24);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("│ raw^[[2J^Itab"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarrow::dashboard
