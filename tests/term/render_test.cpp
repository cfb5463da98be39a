// Golden tests of the pure block renderers: rules, tables, grids, panels.
#include <gtest/gtest.h>

#include "term/render.h"

namespace term {
namespace {

// Each row's plain text is followed by a newline, the last row included, so a whole block compares
// against one golden string.
std::string plain(const Rows& rows) {
    std::string out;
    for (const StyledText& r : rows)
        out += r.plain() + "\n";
    return out;
}

// Renders each row at 256-colour depth. Every styled run gets its own reset, which the expected
// strings below spell out byte for byte.
std::string ansi(const Rows& rows) {
    std::string out;
    for (const StyledText& r : rows)
        out += to_ansi(r, ColorDepth::indexed256) + "\n";
    return out;
}

// The natural width is 16: the Ref column is 4 wide (from "c/dd") and Title is 5 (from "Hello"),
// plus 7 columns of borders and padding.
Table example() {
    Table t;
    t.title = "Example";
    t.columns = {Column{"Ref"}, Column{"Title"}};
    t.rows = {{"a/b", "Hello"}, {"c/dd", "Hi"}};
    return t;
}

// The title and its two flanking blanks are placed first, and the line fills what is left. At
// width 20, "Title" takes 7, and the 13 left split as 6 on the left and 7 on the right, the odd
// column going right. At width 8, the title is cut to "A l…" so that one dash fits on each side.
// At width 3 there is no room, so only the line is drawn. 日本語 counts 6 columns, so at width 16
// each side gets 4.
TEST(RuleTest, CentresTheTitle) {
    struct Case {
        std::size_t width;
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {10, "", "──────────"},
        {20, "[bold]Title[/bold]", "────── Title ───────"},
        {21, "Title", "─────── Title ───────"},
        {8, "A long title", "─ A l… ─"},
        {3, "Title", "───"},
        {16, "日本語", "──── 日本語 ────"},
    };
    for (const Case& c : cases) {
        // Markup is removed before measuring: "[bold]Title[/bold]" counts as 5 columns.
        StyledText rule = render_rule(c.width, c.title);
        EXPECT_EQ(rule.plain(), c.expected) << c.width << " " << c.title;
        // Whatever the title, the rule is exactly the requested width.
        EXPECT_EQ(rule.width(), c.width) << c.title;
    }
}

// The given style covers only the dashes. The title keeps its own markup style, and the blanks
// beside it are unstyled.
TEST(RuleTest, StylesLineAndTitle) {
    Style dim;
    dim.dim = true;
    EXPECT_EQ(to_ansi(render_rule(9, "[bold]T[/bold]", dim), ColorDepth::indexed256),
              "\x1b[2m───\x1b[0m \x1b[1mT\x1b[0m \x1b[2m───\x1b[0m");
}

// At width 80 the table is not stretched and keeps its natural 16 columns; the title is centred
// over the table, not over 80. At width 12, the 7 columns of chrome leave 5 for content, split 2
// and 3. Headers and cells with no blank in them are cut mid-word, so "Ref" becomes "Re" and "f".
TEST(TableTest, FramedTableAtSeveralWidths) {
    struct Case {
        std::size_t width;
        std::string expected;
    };
    const Case cases[] = {
        {80,
         "    Example     \n"
         "╭──────┬───────╮\n"
         "│ Ref  │ Title │\n"
         "├──────┼───────┤\n"
         "│ a/b  │ Hello │\n"
         "│ c/dd │ Hi    │\n"
         "╰──────┴───────╯\n"},
        {12,
         "  Example   \n"
         "╭────┬─────╮\n"
         "│ Re │ Tit │\n"
         "│ f  │ le  │\n"
         "├────┼─────┤\n"
         "│ a/ │ Hel │\n"
         "│ b  │ lo  │\n"
         "│ c/ │ Hi  │\n"
         "│ dd │     │\n"
         "╰────┴─────╯\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plain(render_table(example(), c.width)), c.expected) << c.width;
}

// Column widths use display width, so 日本語 makes Name 6 wide. At 30, the chrome takes 7, leaving 17
// for Description, which wraps at the last blank that fits.
TEST(TableTest, WrapsTheWidestColumnByDisplayWidth) {
    Table t;
    t.columns = {Column{"Name"}, Column{"Description"}};
    t.rows = {{"x", "a fairly long description of things"}, {"日本語", "wide"}};
    EXPECT_EQ(plain(render_table(t, 30)),
              "╭────────┬───────────────────╮\n"
              "│ Name   │ Description       │\n"
              "├────────┼───────────────────┤\n"
              "│ x      │ a fairly long     │\n"
              "│        │ description of    │\n"
              "│        │ things            │\n"
              "│ 日本語 │ wide              │\n"
              "╰────────┴───────────────────╯\n");
}

// Narrowed columns give way at blanks first: a word is cut only when no column can keep
// it whole. Without a limit every column keeps its widest cell, even in an expand table.
TEST(TableTest, ColumnsNarrowToTheirLongestWordBeforeWordsAreCut) {
    Table t;
    t.columns = {Column{"Ref"}, Column{"Title"}};
    t.rows = {{"demo/hello-notebook", "A rather long notebook title"}};
    struct Case {
        std::size_t width;
        bool expand;
        std::string expected;
    };
    // The natural width is 54: Ref needs 19, Title needs 28, and chrome takes 7.
    const std::string natural =
        "╭─────────────────────┬──────────────────────────────╮\n"
        "│ Ref                 │ Title                        │\n"
        "├─────────────────────┼──────────────────────────────┤\n"
        "│ demo/hello-notebook │ A rather long notebook title │\n"
        "╰─────────────────────┴──────────────────────────────╯\n";
    // With UNBOUNDED, expand has nothing to fill, so both flags give the natural table.
    const Case cases[] = {
        {UNBOUNDED, false, natural},
        {UNBOUNDED, true, natural},
        {54, false, natural},
        {40, false,
         "╭─────────────────────┬────────────────╮\n"
         "│ Ref                 │ Title          │\n"
         "├─────────────────────┼────────────────┤\n"
         "│ demo/hello-notebook │ A rather long  │\n"
         "│                     │ notebook title │\n"
         "╰─────────────────────┴────────────────╯\n"},
        {34, false,
         "╭─────────────────────┬──────────╮\n"
         "│ Ref                 │ Title    │\n"
         "├─────────────────────┼──────────┤\n"
         "│ demo/hello-notebook │ A rather │\n"
         "│                     │ long     │\n"
         "│                     │ notebook │\n"
         "│                     │ title    │\n"
         "╰─────────────────────┴──────────╯\n"},
        // No room for both longest words: the wider column cuts its word.
        {30, false,
         "╭─────────────────┬──────────╮\n"
         "│ Ref             │ Title    │\n"
         "├─────────────────┼──────────┤\n"
         "│ demo/hello-note │ A rather │\n"
         "│ book            │ long     │\n"
         "│                 │ notebook │\n"
         "│                 │ title    │\n"
         "╰─────────────────┴──────────╯\n"},
    };
    for (const Case& c : cases) {
        // The same table is reused, so expand must be set again in every case.
        t.expand = c.expand;
        EXPECT_EQ(plain(render_table(t, c.width)), c.expected) << c.width << " " << c.expand;
    }
}

// Without edges and edge padding, a column gap is padding, separator and padding: 3 blanks after
// Ref's 4 columns. The header rule spans the full 12.
TEST(TableTest, SimpleBoxWithoutEdgeForCompactListings) {
    Table t = example();
    t.title.clear();
    t.box = SIMPLE;
    t.show_edge = false;
    t.pad_edge = false;
    EXPECT_EQ(plain(render_table(t, 80)),
              "Ref    Title\n"
              "────────────\n"
              "a/b    Hello\n"
              "c/dd   Hi   \n");
    // With no rows, widths come from the headers alone: 3 + 3 + 5 = 11.
    t.rows.clear();
    EXPECT_EQ(plain(render_table(t, 80)), "Ref   Title\n───────────\n");
}

// The border style wraps each run of box characters, and the header style covers only the header
// text. Cell markup such as [red] still applies inside the body.
TEST(TableTest, ColoursHeaderBordersAndCells) {
    Table t;
    t.columns = {Column{"A"}};
    t.rows = {{"[red]x[/red]"}};
    t.header_style = *parse_style("bold cyan");
    t.border_style = *parse_style("dim");
    EXPECT_EQ(ansi(render_table(t, 80)),
              "\x1b[2m╭───╮\x1b[0m\n"
              "\x1b[2m│\x1b[0m \x1b[1;36mA\x1b[0m \x1b[2m│\x1b[0m\n"
              "\x1b[2m├───┤\x1b[0m\n"
              "\x1b[2m│\x1b[0m \x1b[31mx\x1b[0m \x1b[2m│\x1b[0m\n"
              "\x1b[2m╰───╯\x1b[0m\n");
    // Colour off: the same characters, no escape byte.
    EXPECT_EQ(plain(render_table(t, 80)), "╭───╮\n│ A │\n├───┤\n│ x │\n╰───╯\n");
}

// A missing cell in a short row is drawn as blanks of the column's width.
TEST(TableTest, EscapedBracketsAndShortRowsPrintAsTyped) {
    Table t;
    t.columns = {Column{"\\[col]"}, Column{"B"}};
    t.rows = {{"\\[x]"}};
    EXPECT_EQ(plain(render_table(t, 80)),
              "╭───────┬───╮\n"
              "│ [col] │ B │\n"
              "├───────┼───┤\n"
              "│ [x]   │   │\n"
              "╰───────┴───╯\n");
}

// A borderless grid as a dashboard header uses it: the middle column takes what the
// outer two leave and cuts its text with an ellipsis.
// A tab in a cell or a log line takes the columns it shows (up to the next multiple of 8
// from the start of its text), so the borders after it stay in line.
TEST(TableTest, TabsTakeTheirColumns) {
    // The tab in "a\tb" moves "b" to column 8, so the cell is 9 wide. Markup is not counted: "x"
    // sits at column 0 and its tab also reaches 8.
    Table t;
    t.columns = {Column("name"), Column("state")};
    t.rows = {{"a\tb", "ok"}, {"[bold]x[/bold]\ty", "\t!"}};
    EXPECT_EQ(plain(render_table(t, 40)),
              "╭───────────┬───────────╮\n"
              "│ name      │ state     │\n"
              "├───────────┼───────────┤\n"
              "│ a       b │ ok        │\n"
              "│ x       y │         ! │\n"
              "╰───────────┴───────────╯\n");

    // "1", a tab to 8, "step", and a tab to 16, then "done": 20 columns. The panel adds 2 borders
    // and 2 blanks of padding, for 24.
    Panel p(as_renderable(StyledText("1\tstep\tdone"), /*no_wrap=*/true), "log");
    EXPECT_EQ(plain(render_panel(p, 24)),
              "╭──────── log ─────────╮\n"
              "│ 1       step    done │\n"
              "╰──────────────────────╯\n");
}

// With padding 0 and no box, the outer columns keep their text widths of 12 and 8, and the ratio
// column gets the rest.
TEST(GridTest, RatioColumnTakesTheRest) {
    Table g;
    g.box = std::nullopt;
    g.padding = 0;
    g.show_header = false;
    Column mid;
    mid.ratio = 1;
    mid.justify = Justify::center;
    mid.no_wrap = true;
    mid.overflow = Overflow::ellipsis;
    Column right;
    right.justify = Justify::right;
    g.columns = {Column{}, mid, right};
    g.rows = {{"[bold]tarrow[/bold] 0.9.4", "someone   project: demo", "12:00:00"}};
    struct Case {
        std::size_t width;
        std::string expected;
    };
    // At 50, the middle column is 30 wide, and its 23-column text is centred with 3 blanks before
    // and 4 after. At 30, only 10 are left: the cut drops the blanks before the ellipsis, and
    // "someone…" (8) is centred with one blank on each side.
    const Case cases[] = {
        {50, "tarrow 0.9.4   someone   project: demo    12:00:00\n"},
        {30, "tarrow 0.9.4 someone… 12:00:00\n"},
    };
    for (const Case& c : cases) {
        Rows rows = render_table(g, c.width);
        EXPECT_EQ(plain(rows), c.expected) << c.width;
        // The grid fills the given width exactly.
        EXPECT_EQ(rows[0].width(), c.width);
    }
}

// A label/value grid as the dashboard's run box uses it: padding of two columns shared
// between neighbours, none at the edges.
TEST(GridTest, CollapsedPaddingBetweenColumns) {
    // Two blanks go only between the columns, and none at either edge. At 24, the label column
    // needs 6 ("kernel"), which leaves 16 for the value, cut as "owner/a-rather-…".
    Table g;
    g.box = std::nullopt;
    g.show_header = false;
    g.padding = 2;
    g.pad_edge = false;
    g.collapse_padding = true;
    Column label;
    label.justify = Justify::right;
    label.style = *parse_style("dim");
    Column value;
    value.ratio = 1;
    value.no_wrap = true;
    value.overflow = Overflow::ellipsis;
    g.columns = {label, value};
    g.rows = {{"kernel", "owner/a-rather-long-notebook"}, {"state", "[bold green]✓ complete[/]"}};
    Rows rows = render_table(g, 24);
    EXPECT_EQ(plain(rows),
              "kernel  owner/a-rather-…\n"
              " state  ✓ complete      \n");
    // The column's style covers the whole cell, justification blanks included.
    EXPECT_EQ(to_ansi(rows[1], ColorDepth::indexed256),
              "\x1b[2m state\x1b[0m  \x1b[1;32m✓ complete\x1b[0m      ");
}

// Without a height, the panel is as tall as its body plus the two borders.
TEST(PanelTest, TitleInBorderAndFixedHeight) {
    Panel p;
    p.title = "run";
    p.body = group({as_renderable(StyledText("kernel  a/b")), as_renderable(StyledText("state"))});
    EXPECT_EQ(plain(render_panel(p, 20)),
              "╭────── run ───────╮\n"
              "│ kernel  a/b      │\n"
              "│ state            │\n"
              "╰──────────────────╯\n");
    // Height 3 leaves one inner row, so only the body's first line is kept.
    EXPECT_EQ(plain(render_panel(p, 20, 3)),
              "╭────── run ───────╮\n"
              "│ kernel  a/b      │\n"
              "╰──────────────────╯\n");
    // Width 12 leaves 8 inner columns, so "kernel  a/b" wraps at its blanks into two lines.
    EXPECT_EQ(plain(render_panel(p, 12, 5)),
              "╭── run ───╮\n"
              "│ kernel   │\n"
              "│ a/b      │\n"
              "│ state    │\n"
              "╰──────────╯\n");
}

// A panel always has exactly the height it is given, even one too low for its borders.
TEST(PanelTest, HeightBelowTheBorders) {
    // Rows are dropped from the body first, then from the bottom border, and the top border goes
    // last.
    Panel p(as_renderable(StyledText("body")), "run");
    EXPECT_EQ(plain(render_panel(p, 12, 2)),
              "╭── run ───╮\n"
              "╰──────────╯\n");
    EXPECT_EQ(plain(render_panel(p, 12, 1)), "╭── run ───╮\n");
    EXPECT_EQ(render_panel(p, 12, 0).size(), 0u);
    // Even at width 1, the row count still follows the height.
    EXPECT_EQ(render_panel(p, 1, 3).size(), 3u);
}

TEST(PanelTest, NoWrapRowsAreCutWithEllipsis) {
    Panel p;
    // A title too long for the border is cut with an ellipsis, as the rule's title is.
    p.title = "logs — a/b  (paused)";
    p.body = as_renderable(StyledText("a line far longer than the pane"), /*no_wrap=*/true);
    // The no_wrap line is cut to the 12 inner columns, and the unused fourth row stays blank
    // inside the borders.
    EXPECT_EQ(plain(render_panel(p, 16, 4)),
              "╭ logs — a/b… ─╮\n"
              "│ a line far…  │\n"
              "│              │\n"
              "╰──────────────╯\n");
}

}  // namespace
}  // namespace term
