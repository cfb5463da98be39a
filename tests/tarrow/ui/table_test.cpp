// The four table forms: plain framed and compact (byte for byte), styled normal and compact.
#include <gtest/gtest.h>

#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "term/render.h"
#include "testing/sandbox.h"

namespace tarrow::ui {
namespace {

using testing_support::ScopedEnv;

// ESC is the byte that opens every ANSI control sequence; tests search the captured output for it
// to prove that no raw sequence reached the stream.
const std::string ESC = "\x1b";
// R is the SGR reset sequence, which closes each coloured span in the expected strings.
const std::string R = ESC + "[0m";

class UiTableTest : public ::testing::Test {
  protected:
    // Calls testing::reset when each test ends, so the capture and modes that one test set up do
    // not carry into the next.
    ~UiTableTest() override { testing::reset(); }
};

// The shared two-column table; its widest cells, "c/dd" (4) and "Hello" (5), fix the column widths
// in the expected forms below.
const std::vector<std::string> COLUMNS = {"Ref", "Title"};
const std::vector<Row> ROWS = {{"a/b", "Hello"}, {"c/dd", "Hi"}};

TEST_F(UiTableTest, PlainForms) {
    struct Case {
        bool compact;
        std::string title;
        std::vector<std::string> columns;
        std::vector<Row> rows;
        std::string expected;
    };
    // Framed form: an empty line, then the title indented two blanks, then borders with each
    // column's dashes equal to its width plus two blanks (Title: 5 + 2 = 7). Compact form: columns
    // joined by two blanks, a dash line as wide as each column, and no trailing padding ("c/dd
    // Hi"). With no rows the framed rule is repeated directly under the header.
    const Case cases[] = {
        {false, "Example", COLUMNS, ROWS,
         "\n"
         "  Example\n"
         "+------+-------+\n"
         "| Ref  | Title |\n"
         "+------+-------+\n"
         "| a/b  | Hello |\n"
         "| c/dd | Hi    |\n"
         "+------+-------+\n"},
        {true, "Example", COLUMNS, ROWS,
         "Ref   Title\n"
         "----  -----\n"
         "a/b   Hello\n"
         "c/dd  Hi\n"},
        {false,
         "Empty",
         COLUMNS,
         {},
         "\n"
         "  Empty\n"
         "+-----+-------+\n"
         "| Ref | Title |\n"
         "+-----+-------+\n"
         "+-----+-------+\n"},
        {true, "Empty", COLUMNS, {}, "Ref  Title\n---  -----\n"},
        {false,
         "",
         {"Name", ""},
         {{"gpu", "*"}},
         "\n"
         "  \n"
         "+------+---+\n"
         "| Name |   |\n"
         "+------+---+\n"
         "| gpu  | * |\n"
         "+------+---+\n"},
        // Trailing empty cells and blanks end the compact line; the dash line keeps its width.
        {true,
         "",
         {"A", "B", "C"},
         {{"x ", "", ""}, {"y", "long value", ""}},
         "A   B           C\n"
         "--  ----------  -\n"
         "x\n"
         "y   long value\n"},
        // Numbers in decimal, brackets as typed, a wide character counted as one.
        {false,
         "[T]",
         {"N", "日本"},
         {{Cell(1234), "[b]"}, {Cell(-5), "語"}},
         "\n"
         "  [T]\n"
         "+------+-----+\n"
         "| N    | 日本  |\n"
         "+------+-----+\n"
         "| 1234 | [b] |\n"
         "| -5   | 語   |\n"
         "+------+-----+\n"},
        // Rows of the wrong length do not fail.
        {false,
         "Odd",
         {"A", "B"},
         {{"1"}, {"1", "2", "3"}},
         "\n"
         "  Odd\n"
         "+---+---+\n"
         "| A | B |\n"
         "+---+---+\n"
         "| 1 |   |\n"
         "| 1 | 2 |\n"
         "+---+---+\n"},
        {true, "", {"A", "B"}, {{"1"}, {"1", "2", "3"}}, "A  B\n-  -\n1\n1  2\n"},
        // A tab takes the columns a terminal gives it, so the borders stay in line.
        {false,
         "Log",
         {"A", "B"},
         {{"1\tx", "y"}, {"2", "z"}},
         "\n"
         "  Log\n"
         "+-----------+---+\n"
         "| A         | B |\n"
         "+-----------+---+\n"
         "| 1       x | y |\n"
         "| 2         | z |\n"
         "+-----------+---+\n"},
    };
    // Each case reinitialises the capture under the plain renderer; the title tags a failure, and
    // standard error must stay empty.
    for (const Case& c : cases) {
        auto cap = testing::reinit({.styled = false, .compact = c.compact});
        print_table(c.title, c.columns, c.rows);
        EXPECT_EQ(cap->out, c.expected) << c.title;
        EXPECT_EQ(cap->err, "");
    }
}

// With FORCE_COLOR the plain compact header turns bold only for the three-row table, while the
// two-row one stays bare. The framed form bolds its title even when that title is empty.
TEST_F(UiTableTest, PlainFormsWithColour) {
    ScopedEnv force("FORCE_COLOR", "1");
    auto cap = testing::reinit({.styled = false, .compact = true});
    std::vector<Row> three = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    print_table("", {"Name", "N"}, three);
    print_table("", {"Name", "N"}, {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(cap->out, ESC + "[1mName  N" + R + "\n----  -\na     1\nb     2\nc     3\n" +
                            "Name  N\n----  -\na     1\nb     2\n");
    cap = testing::reinit({.styled = false, .compact = false});
    print_table("", {"A"}, {});
    EXPECT_EQ(cap->out, "\n  " + ESC + "[1m" + R + "\n+---+\n| A |\n+---+\n+---+\n");
}

// In all four forms, escape bytes in the title, headers and cells are shown in caret notation (ESC
// as ^[, BEL as ^G). The ESC search proves nothing raw leaks and, since stdout is no terminal
// here, that no colour is added either.
TEST_F(UiTableTest, CellsAreMadeSafeForTheTerminal) {
    for (bool styled : {false, true}) {
        for (bool compact : {false, true}) {
            auto cap = testing::reinit({.styled = styled, .compact = compact});
            print_table("T" + ESC + "[2J", {"A", "B" + ESC + "[7m"},
                        {{"x" + ESC + "]0;pwn\a", "y"}});
            EXPECT_EQ(cap->out.find(ESC), std::string::npos) << styled << compact << cap->out;
            EXPECT_NE(cap->out.find("x^[]0;pwn^G"), std::string::npos) << cap->out;
            EXPECT_NE(cap->out.find("B^[[7m"), std::string::npos) << cap->out;
        }
    }
}

// In JSON mode standard output is kept free of tables in every form, and the table text goes to
// standard error instead.
TEST_F(UiTableTest, JsonModeWritesTablesToStandardError) {
    for (bool styled : {false, true}) {
        for (bool compact : {false, true}) {
            auto cap = testing::reinit({.styled = styled, .compact = compact});
            set_json(true);
            print_table("Example", COLUMNS, ROWS);
            EXPECT_EQ(cap->out, "");
            EXPECT_NE(cap->err.find("c/dd"), std::string::npos) << styled << compact;
        }
    }
}

// Inspects the term::Table built by detail::rich_table without printing it. Brackets in the title,
// headers and cells get a backslash so the styled markup prints them as text. Only the framed form
// keeps a title, and the compact header is bold only from three rows up.
TEST_F(UiTableTest, StyledTableSettings) {
    struct Case {
        bool compact;
        std::size_t rows;
        std::string title;
        bool framed;
        std::string header_style;
        std::string shown_title;
    };
    const Case cases[] = {
        {false, 2, "Example [1]", true, "bold cyan", "Example \\[1]"},
        {false, 0, "", true, "bold cyan", ""},
        {true, 2, "Example", false, "cyan", ""},
        {true, 3, "Example", false, "bold cyan", ""},
    };
    for (const Case& c : cases) {
        testing::reinit({.styled = true, .compact = c.compact});
        // Builds c.rows copies of one row whose second cell holds brackets, so the escaping can be
        // checked on a cell.
        std::vector<Row> rows(c.rows, Row{"a", "[b]"});
        term::Table t = detail::rich_table(c.title, {"Ref", "Ti[t]le"}, rows);
        EXPECT_EQ(t.title, c.shown_title);
        EXPECT_EQ(t.header_style, *term::parse_style(c.header_style));
        EXPECT_TRUE(t.show_header);
        EXPECT_EQ(t.show_edge, c.framed);
        EXPECT_EQ(t.pad_edge, c.framed);
        // The box must exist before its corner is read; compact uses a blank top-left in place of
        // the rounded corner.
        ASSERT_TRUE(t.box);
        EXPECT_EQ(t.box->top_left, c.framed ? "╭" : " ");
        ASSERT_EQ(t.columns.size(), 2u);
        EXPECT_EQ(t.columns[1].header, "Ti\\[t]le");
        ASSERT_EQ(t.rows.size(), c.rows);
        if (c.rows) {
            EXPECT_EQ(t.rows[0][1], "\\[b]");
        }
    }
}

TEST_F(UiTableTest, StyledFormsPrinted) {
    // At width 40 the framed title is centred over the 16-column table (1+6+1+7+1): "Example [1]"
    // is 11 wide, which leaves 5 blanks, 2 on the left and 3 on the right.
    auto cap = testing::reinit({.styled = true, .compact = false, .width = 40});
    print_table("Example [1]", COLUMNS, ROWS);
    EXPECT_EQ(cap->out,
              "  Example [1]   \n"
              "╭──────┬───────╮\n"
              "│ Ref  │ Title │\n"
              "├──────┼───────┤\n"
              "│ a/b  │ Hello │\n"
              "│ c/dd │ Hi    │\n"
              "╰──────┴───────╯\n");
    // Styled compact output joins columns with three blanks, draws one rule across all 12 columns
    // (4+3+5), and keeps each cell's trailing padding ("Hi   ").
    cap = testing::reinit({.styled = true, .compact = true, .width = 40});
    print_table("Example", COLUMNS, ROWS);
    EXPECT_EQ(cap->out,
              "Ref    Title\n"
              "────────────\n"
              "a/b    Hello\n"
              "c/dd   Hi   \n");
    // Only with stdout on a terminal is the compact header coloured (cyan, not bold for a single
    // row), with a dim rule under it.
    cap = testing::reinit({.styled = true, .compact = true, .stdout_is_tty = true, .width = 40});
    print_table("", {"A"}, {{"x"}});
    EXPECT_EQ(cap->out, ESC + "[36mA" + R + "\n" + ESC + "[2m─" + R + "\nx\n");
}

// The styled table fits a width the terminal or COLUMNS gave, its cells wrapping at blanks
// before words are cut; at a guessed width (a file or a pipe) it is as wide as its content.
// The plain renderer never wraps, whatever the width.
TEST_F(UiTableTest, TablesFitAGivenWidthAndKeepCellsWholeOtherwise) {
    // NO_COLOR keeps the terminal cases free of escapes, so each expected string is bare text.
    ScopedEnv no_color("NO_COLOR", "1");
    const std::vector<Row> rows = {{"owner/notebook", "A rather long notebook title"}};
    const std::string natural =
        "╭────────────────┬──────────────────────────────╮\n"
        "│ Ref            │ Title                        │\n"
        "├────────────────┼──────────────────────────────┤\n"
        "│ owner/notebook │ A rather long notebook title │\n"
        "╰────────────────┴──────────────────────────────╯\n";
    const std::string plain =
        "\n"
        "  \n"
        "+----------------+------------------------------+\n"
        "| Ref            | Title                        |\n"
        "+----------------+------------------------------+\n"
        "| owner/notebook | A rather long notebook title |\n"
        "+----------------+------------------------------+\n";
    struct Case {
        bool styled;
        bool terminal;
        std::optional<std::size_t> width;
        std::string expected;
    };
    // Width 30 on a terminal: Ref keeps 16 and Title shrinks to 11 (1+16+1+11+1), so it wraps at
    // blanks. Width 24 off a terminal still fits: 1+11+1+10+1, and "owner/notebook" has no blank,
    // so it is cut after 9 characters. Without a width, or when 80 leaves room, the table keeps
    // its natural 49 columns. The plain renderer ignores width.
    const Case cases[] = {
        {true, true, 30,
         "╭────────────────┬───────────╮\n"
         "│ Ref            │ Title     │\n"
         "├────────────────┼───────────┤\n"
         "│ owner/notebook │ A rather  │\n"
         "│                │ long      │\n"
         "│                │ notebook  │\n"
         "│                │ title     │\n"
         "╰────────────────┴───────────╯\n"},
        {true, false, 24,
         "╭───────────┬──────────╮\n"
         "│ Ref       │ Title    │\n"
         "├───────────┼──────────┤\n"
         "│ owner/not │ A rather │\n"
         "│ ebook     │ long     │\n"
         "│           │ notebook │\n"
         "│           │ title    │\n"
         "╰───────────┴──────────╯\n"},
        {true, false, std::nullopt, natural},
        {true, true, 80, natural},
        {false, false, std::nullopt, plain},
        {false, true, 24, plain},
    };
    for (const Case& c : cases) {
        auto cap = testing::reinit(
            {.styled = c.styled, .compact = false, .stdout_is_tty = c.terminal, .width = c.width});
        print_table("", {"Ref", "Title"}, rows);
        // The message shows the case's settings, with 0 standing for no width, followed by the
        // whole output for comparison.
        EXPECT_EQ(cap->out, c.expected)
            << c.styled << c.terminal << " " << c.width.value_or(0) << "\n"
            << cap->out;
    }
}

}  // namespace
}  // namespace tarrow::ui
