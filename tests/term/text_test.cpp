// Styles, markup, escaping and width-aware cutting and wrapping.
#include <gtest/gtest.h>

#include "term/text.h"

namespace term {
namespace {

const std::string ESC = "\x1b";

TEST(StyleTest, ParsesDefinitionsIntoSgr) {
    struct Case {
        std::string definition;
        std::string sgr;
    };
    // Words combine into one SGR sequence, attributes before colours: bold is 1, green 32, bright
    // red 91, and "on" moves a colour to the background (41, 104). color(n) uses the 256-colour
    // form 38;5;n, and hex or rgb() the 24-bit form 38;2;r;g;b, with #ff8000 read as 255, 128, 0.
    const Case cases[] = {
        {"bold green", ESC + "[1;32m"},
        {"bold", ESC + "[1m"},
        {"dim", ESC + "[2m"},
        {"italic underline reverse", ESC + "[3;4;7m"},
        {"cyan", ESC + "[36m"},
        {"bold magenta", ESC + "[1;35m"},
        {"bright_red", ESC + "[91m"},
        {"white on red", ESC + "[37;41m"},
        {"on bright_blue", ESC + "[104m"},
        {"color(31)", ESC + "[38;5;31m"},
        {"bold color(114)", ESC + "[1;38;5;114m"},
        {"#ff8000", ESC + "[38;2;255;128;0m"},
        {"rgb(1, 2, 3) on color(200)", ESC + "[38;2;1;2;3;48;5;200m"},
    };
    for (const Case& c : cases) {
        auto s = parse_style(c.definition);
        ASSERT_TRUE(s) << c.definition;
        EXPECT_EQ(sgr(*s), c.sgr) << c.definition;
        // With no colour support every style renders to nothing, attributes such as bold included.
        EXPECT_EQ(sgr(*s, ColorDepth::none), "") << c.definition;
    }
}

TEST(StyleTest, RejectsUnknownWords) {
    // Refused: an empty definition, an unknown word alone or after a valid one, "on" with no
    // colour after it, an index past 255, hex of five digits, rgb() with two parts, and an unknown
    // word before "on".
    for (const char* bad : {"", "tarrow", "bold tarrow", "on", "color(256)", "#12345", "rgb(1,2)",
                            "progress.description", "x on red"})
        EXPECT_FALSE(parse_style(bad)) << bad;
}

TEST(StyleTest, TruecolorFallsBackTo256) {
    auto s = parse_style("#ff0000");
    ASSERT_TRUE(s);
    // Without truecolor the nearest 256-colour index is used, matching the xterm palette: pure red
    // falls in the 6x6x6 cube at 16 + 36*5 = 196, and 128 grey in the grey ramp at 232 + (128 - 8)
    // / 10 = 244.
    EXPECT_EQ(sgr(*s, ColorDepth::indexed256), ESC + "[38;5;196m");
    auto grey = parse_style("on #808080");
    ASSERT_TRUE(grey);
    EXPECT_EQ(sgr(*grey, ColorDepth::indexed256), ESC + "[48;5;244m");
}

// Markup rendered back to terminal bytes, with and without colour.
TEST(MarkupTest, RendersTagsAndKeepsUnknownOnes) {
    struct Case {
        std::string markup;
        std::string colored;
        std::string plain;
    };
    const std::string R = ESC + "[0m";
    // Nested tags merge: inside red, bold gives 1;31, and each change of style is a reset followed
    // by the full new style. Bracketed text that is no valid style, and a close tag with no
    // matching open one, stay as written; an unclosed tag ends with a reset; "[[" gives one
    // literal "["; "[/]" closes the latest tag.
    const Case cases[] = {
        {"[bold green]✓[/bold green]  done", ESC + "[1;32m✓" + R + "  done", "✓  done"},
        {"[bold]a[/] b", ESC + "[1ma" + R + " b", "a b"},
        {"[red]x[bold]y[/bold]z[/red]", ESC + "[31mx" + R + ESC + "[1;31my" + R + ESC + "[31mz" + R,
         "xyz"},
        {"[tarrow] cell tracker ready", "[tarrow] cell tracker ready",
         "[tarrow] cell tracker ready"},
        {"[/dim] stray close", "[/dim] stray close", "[/dim] stray close"},
        {"[dim]unclosed", ESC + "[2munclosed" + R, "unclosed"},
        {"a [] b [ c ] d [", "a [] b [ c ] d [", "a [] b [ c ] d ["},
        {"[[bold]x[/bold]", "[" + ESC + "[1mx" + R, "[x"},
        {"[dim][12:00:01][/dim]", ESC + "[2m[12:00:01]" + R, "[12:00:01]"},
        {"[color(31)]row[/color(31)]", ESC + "[38;5;31mrow" + R, "row"},
        {"[bold]x[/red]y[/bold]", ESC + "[1mx[/red]y" + R, "x[/red]y"},
    };
    for (const Case& c : cases) {
        StyledText t = parse_markup(c.markup);
        EXPECT_EQ(to_ansi(t, ColorDepth::truecolor), c.colored) << c.markup;
        EXPECT_EQ(to_ansi(t, ColorDepth::none), c.plain) << c.markup;
    }
}

TEST(MarkupTest, EscapedDataPrintsAsTyped) {
    // Data that looks like markup, bare brackets, and backslashes in every position, including a
    // lone one and one at the end.
    const char* samples[] = {
        "[bold]not bold[/bold]",
        "[tarrow] cell tracker ready",
        "[12:00:01]",
        "C:\\path\\",
        "C:\\[x]",
        "a\\\\[bold]b",
        "[/]",
        "\\",
        "plain text",
        "]][[",
    };
    for (const char* s : samples) {
        // escape followed by parse_markup must give back exactly the original; the next checks
        // repeat this for escaped data inside a tag and followed by more text.
        EXPECT_EQ(parse_markup(escape(s)).plain(), s) << s;
        // Data inside tags keeps its form too, trailing backslashes included.
        StyledText t = parse_markup("[dim]" + escape(s) + "[/dim]");
        EXPECT_EQ(t.plain(), s) << s;
        ASSERT_EQ(t.spans.size(), 1u) << s;
        EXPECT_TRUE(t.spans[0].style.dim) << s;
        // ... and whatever text follows it.
        EXPECT_EQ(parse_markup(escape(s) + " after").plain(), std::string(s) + " after") << s;
    }
    // Backslashes of the program's own text are left alone.
    EXPECT_EQ(parse_markup("C:\\path [bold]x[/bold]").plain(), "C:\\path x");
}

TEST(WidthTest, CutsByDisplayColumns) {
    struct Case {
        std::string text;
        std::size_t width;
        std::string ellipsis;
        std::string crop;
    };
    // Widths are display columns and the ellipsis takes one: "hello" at 4 keeps three letters plus
    // "…", at 1 only "…", at 0 nothing. Wide characters take two, so at 5 columns "日本語" keeps two
    // of them (4 columns) plus the ellipsis, and crop keeps just the two.
    const Case cases[] = {
        {"hello", 5, "hello", "hello"},
        {"hello", 4, "hel…", "hell"},
        {"hello", 1, "…", "h"},
        {"hello", 0, "", ""},
        {"日本語テキスト", 6, "日本…", "日本語"},
        {"日本語", 5, "日本…", "日本"},
        {"éé́e", 3, "éé́e", "éé́e"},  // combining accent takes no column
        {"ab日", 3, "ab…", "ab"},  // a wide character never straddles the edge
        {"e\xcc\x81"
         "e\xcc\x81"
         "e",
         2, "e\xcc\x81…",
         "e\xcc\x81"
         "e\xcc\x81"},  // marks stay with their character
        {"a\xff\xfe"
         "b",
         3, "a\xff…", "a\xff\xfe"},  // each invalid byte one column
    };
    for (const Case& c : cases) {
        StyledText t(c.text);
        EXPECT_EQ(truncate(t, c.width, Overflow::ellipsis).plain(), c.ellipsis) << c.text;
        EXPECT_EQ(truncate(t, c.width, Overflow::crop).plain(), c.crop) << c.text;
    }
}

// Emoji sequences are one glyph of two columns in a terminal: measured narrower, every
// border after them would shift and leave stale cells.
TEST(WidthTest, MeasuresGraphemeClustersAsTerminalsDrawThem) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t width;
    };
    const Case cases[] = {
        {"heart with emoji presentation", "\xe2\x9d\xa4\xef\xb8\x8f", 2},
        {"family joined by zero-width joiners",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},
        {"flag of two regional indicators", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},
        {"keycap", "1\xef\xb8\x8f\xe2\x83\xa3", 2},
        {"skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},
        {"mark on a letter", "e\xcc\x81", 1},
        {"wide characters", "\xe4\xb8\xad\xe6\x96\x87", 4},
        {"plain", "ab", 2},
    };
    // Each emoji sequence counts as one two-column glyph, a mark on a letter adds no column, and
    // each wide character counts two.
    for (const Case& c : cases)
        EXPECT_EQ(StyledText(c.text).width(), c.width) << c.name;

    // A cut never splits a cluster.
    const std::string family =
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    // "a", the two-column cluster and "b" make four columns; at 3 the ellipsis leaves room for
    // only two, and since the cluster cannot be split only "a…" fits, while crop needs no ellipsis
    // and keeps "a" plus the whole cluster.
    StyledText row("a" + family + "b");
    EXPECT_EQ(truncate(row, 3, Overflow::ellipsis).plain(), "a…");
    EXPECT_EQ(truncate(row, 3, Overflow::crop).plain(), "a" + family);
    EXPECT_EQ(fit(row, 5).width(), 5u);
}

TEST(WidthTest, FitPadsToExactColumns) {
    struct Case {
        std::string text;
        std::size_t width;
        Justify justify;
        std::string expected;
    };
    // Center puts the smaller half of the spare columns on the left: 3 spare around "ab" at width
    // 5 gives one before and two after. Text wider than the target is cut to it.
    const Case cases[] = {
        {"ab", 5, Justify::left, "ab   "},   {"ab", 5, Justify::right, "   ab"},
        {"ab", 5, Justify::center, " ab  "}, {"日本", 6, Justify::left, "日本  "},
        {"abcdef", 3, Justify::left, "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit(StyledText(c.text), c.width, c.justify).plain(), c.expected) << c.text;
}

TEST(WidthTest, WrapsAtBlanksAndBreaksLongWords) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    // Lines break at blanks and the blanks at a break are dropped; a word longer than the width is
    // split at the width, "abcdefghij" at 4 into "abcd", "efgh", "ij". Leading blanks of the first
    // line are kept, empty text gives one empty line, and wide characters count two, so 6 columns
    // hold three.
    const Case cases[] = {
        {"the quick brown fox", 10, {"the quick", "brown fox"}},
        {"the quick brown fox", 19, {"the quick brown fox"}},
        {"abcdefghij klm", 4, {"abcd", "efgh", "ij", "klm"}},
        {"", 5, {""}},
        {"  indented text", 10, {"  indented", "text"}},
        {"日本語 テキスト", 6, {"日本語", "テキス", "ト"}},
        {"a    b", 3, {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const StyledText& l : wrap(StyledText(c.text), c.width))
            got.push_back(l.plain());
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

TEST(WidthTest, WrapKeepsStyles) {
    // Each wrapped line carries the styles of its own part: the second line "bbb" is still bold
    // and ends with a reset, the third has no escape at all.
    auto lines = wrap(parse_markup("[bold]aaa bbb[/bold] ccc"), 4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(to_ansi(lines[1], ColorDepth::truecolor), ESC + "[1mbbb" + ESC + "[0m");
    EXPECT_EQ(to_ansi(lines[2], ColorDepth::truecolor), "ccc");
}

}  // namespace
}  // namespace term
