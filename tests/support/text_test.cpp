/*
 * Checks the support::text helpers through tables of inputs and expected results, each row run
 * through the function under test, with the input printed on a mismatch. The tests cover UTF-8
 * handling, Unicode-aware whitespace and line breaks, case mapping, column counting, and two
 * sanitisers that turn terminal controls into visible text. Display width is the measure that
 * expand_tabs and truncate_to_width build on. LineSplitter is checked against split_lines on the
 * same texts, so it must agree with it at every possible cut.
 */
#include "support/text.h"

#include "support/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace text = support::text;
using Lines = std::vector<std::string>;

// Each row pairs bytes with their validity and with replace_invalid's output. An invalid start
// byte, each byte of an overlong form, each byte of an encoded surrogate and each byte above the
// code point limit each become their own U+FFFD. A sequence cut short by the end or by a
// non-continuation byte becomes a single U+FFFD.
TEST(Utf8, ValidatesDecodesAndRepairs) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // clang-format off
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong '/'
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
        {"x\xe2\x82", false, "x\xef\xbf\xbd"},                     // cut short: one U+FFFD
        {"\xe2\x82x", false, "\xef\xbf\xbdx"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Validity and repair agree: every valid row's repaired string equals its input, so
        // replace_invalid leaves valid text byte for byte.
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.repaired;
        EXPECT_EQ(text::replace_invalid(c.bytes), c.repaired);
        if (c.valid) {
            // The round trip is checked only on valid rows, since decode throws on bad bytes (see
            // the error table below).
            EXPECT_EQ(text::encode(text::decode(c.bytes)), c.bytes);
        }
    }
    // decode gives one char32_t per code point, not per byte: the seven bytes here (1 + 2 + 4)
    // give three values.
    EXPECT_EQ(text::decode("a\xc3\xa9\xf0\x9f\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
    // The offset is a byte index: 'a', 'b' and the two-byte character fill positions 0 to 3, so
    // the bad 0xff sits at 4.
    EXPECT_EQ(text::invalid_utf8_offset("ab\xc3\xa9\xff"), 4u);

    // Each input is paired with the exact what() text of the Utf8Error it raises. The message
    // names a byte, its position and one of three reasons. For "\xc3(" the byte and position
    // reported are those of the lead byte, even though the '(' after it is what breaks the
    // sequence.
    struct Error {
        std::string bytes;
        const char* message;
    };
    // clang-format off
    const Error errors[] = {
        {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"\xc3(", "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
        {"ok\xe2\x82", "'utf-8' codec can't decode byte 0xe2 in position 2: unexpected end of data"},
    };
    // clang-format on
    for (const Error& e : errors) {
        // decode must throw. Reaching ADD_FAILURE means it returned, and any exception other than
        // Utf8Error escapes and fails the test.
        try {
            text::decode(e.bytes);
            ADD_FAILURE() << e.message;
        } catch (const support::Utf8Error& err) {
            EXPECT_STREQ(err.what(), e.message);
        }
    }
}

// The first list must all count as spaces, including the separators 0x1C to 0x1F and 0x85. The
// second list holds code points that must not count, some of them close to the accepted ranges.
TEST(Whitespace, PythonIsspaceSet) {
    // clang-format off
    const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', 0x1C, 0x1D, 0x1E, 0x1F, ' ',
                               0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                               0x202F, 0x205F, 0x3000};
    // clang-format on
    // clang-format off
    const char32_t others[] = {0, 0x08, 0x0E, 'a', 0x7F, 0x180E, 0x200B, 0x200D, 0x2060,
                               0xFEFF, 0x3001};
    // clang-format on
    for (char32_t c : spaces)
        EXPECT_TRUE(text::is_space(c)) << std::hex << unsigned(c);
    for (char32_t c : others)
        EXPECT_FALSE(text::is_space(c)) << std::hex << unsigned(c);

    // One row checks all four functions on the same input. split_whitespace drops empty words, so
    // an input made only of spaces gives no words rather than one empty one.
    struct Case {
        std::string in, strip, lstrip, rstrip;
        Lines words;
    };
    // The multi-byte spaces are written as their UTF-8 bytes, so trimming must decode rather than
    // compare single bytes. zwsp is kept by strip and does not split words.
    const std::string nbsp = "\xc2\xa0", ideo = "\xe3\x80\x80", zwsp = "\xe2\x80\x8b";
    // clang-format off
    const Case cases[] = {
        {"", "", "", "", {}},
        {" \t\n", "", "", "", {}},
        {"  a b  ", "a b", "a b  ", "  a b", {"a", "b"}},
        {nbsp + "x" + ideo + "y" + nbsp, "x" + ideo + "y", "x" + ideo + "y" + nbsp,
         nbsp + "x" + ideo + "y", {"x", "y"}},
        {zwsp + "z" + zwsp, zwsp + "z" + zwsp, zwsp + "z" + zwsp, zwsp + "z" + zwsp,
         {zwsp + "z" + zwsp}},
        {"\x1f" "a\x85", "a\x85", "a\x85", "\x1f" "a\x85", {"a\x85"}},  // raw 0x85 byte is not U+0085
        {"a\xc2\x85" "b", "a\xc2\x85" "b", "a\xc2\x85" "b", "a\xc2\x85" "b", {"a", "b"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Results are compared byte for byte, so bytes that are not valid UTF-8, like the raw
        // 0x85, must survive untouched. The text is decoded only to find where to cut, never
        // rewritten.
        EXPECT_EQ(text::strip(c.in), c.strip) << c.in;
        EXPECT_EQ(text::lstrip(c.in), c.lstrip) << c.in;
        EXPECT_EQ(text::rstrip(c.in), c.rstrip) << c.in;
        EXPECT_EQ(text::split_whitespace(c.in), c.words) << c.in;
    }
}

// The rows show the boundary set: LF, CR, CR LF as one break, VT, FF, 0x1C to 0x1E, and the
// multi-byte breaks in the row after 0x1F, while 0x1F itself is not a break. A trailing break adds
// no empty last line, so "a\n" gives one line but "\n" alone gives one empty line. "\n\r" is two
// breaks because only CR followed by LF pairs.
TEST(SplitLines, PythonLineBoundaries) {
    struct Case {
        std::string in;
        Lines lines;
        Lines with_ends;
    };
    // clang-format off
    const Case cases[] = {
        {"", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a\n"}},
        {"\n", {""}, {"\n"}},
        {"a\n\nb", {"a", "", "b"}, {"a\n", "\n", "b"}},
        {"a\r\nb\rc", {"a", "b", "c"}, {"a\r\n", "b\r", "c"}},
        {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
        {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"},
         {"a\v", "b\f", "c\x1c", "d\x1d", "e\x1e", "f"}},
        {"a\x1f" "b", {"a\x1f" "b"}, {"a\x1f" "b"}},  // unit separator is not a boundary
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9", {"a", "b", "c"},
         {"a\xc2\x85", "b\xe2\x80\xa8", "c\xe2\x80\xa9"}},
        {"x\xff\ny", {"x\xff", "y"}, {"x\xff\n", "y"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // With ends kept, joining a row's lines rebuilds its input exactly; e.g. "a\n", "\r", "b"
        // joins back to "a\n\rb".
        EXPECT_EQ(text::split_lines(c.in), c.lines) << c.in;
        EXPECT_EQ(text::split_lines(c.in, true), c.with_ends) << c.in;
    }
}

// Case is mapped per decoded code point, so letters beyond ASCII change too. Bytes that are not
// valid UTF-8 pass through as they were rather than becoming U+FFFD, as 0xff shows between two
// letters.
TEST(CaseMapping, UnicodeLettersAndInvalidBytesKept) {
    struct Case {
        std::string in, lower, upper;
    };
    // clang-format off
    const Case cases[] = {
        {"MiXeD 123", "mixed 123", "MIXED 123"},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},         // Été
        {"\xce\xa3\xce\xb1", "\xcf\x83\xce\xb1", "\xce\xa3\xce\x91"},             // Σα
        {"\xd0\x9a\xd0\xb8", "\xd0\xba\xd0\xb8", "\xd0\x9a\xd0\x98"},             // Ки
        {"A\xff" "b", "a\xff" "b", "A\xff" "B"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
    }
}

// Width is counted in terminal columns per code point. Wide and fullwidth characters take two,
// combining marks, zero-width characters and controls take none, and each U+FFFD the decoder would
// produce takes one. So "a\xff\xfe" "b" is 1 + 1 + 1 + 1 = 4, while a cut three-byte sequence
// before 'b' is 1 + 1 = 2.
TEST(DisplayWidth, ColumnsNotBytes) {
    struct Case {
        std::string in;
        std::size_t width;
    };
    // clang-format off
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"caf\xc3\xa9", 4},                       // precomposed é
        {"cafe\xcc\x81", 4},                      // e + combining acute
        {"\xe4\xb8\xad\xe6\x96\x87", 4},          // 中文
        {"\xef\xbc\xa1", 2},                      // fullwidth A
        {"\xf0\x9f\x98\x80", 2},                  // emoji
        {"a\xe2\x80\x8d" "b", 2},                 // zero-width joiner
        {"a\xe2\x80\x8b" "b", 2},                 // zero-width space
        {"\x1b\x07", 0},                          // controls take no column
        {"a\xff\xfe" "b", 4},                     // each invalid byte one U+FFFD
        {"\xe2\x82" "b", 2},                      // a cut sequence is one U+FFFD
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(text::display_width(c.in), c.width) << c.in;
}

// A tab becomes the blanks up to the next multiple of 8 columns, counted in display
// columns from where the text starts; a line break starts the count again.
TEST(ExpandTabs, ReachTheNextTabStop) {
    // start is the column the text begins at, and end is the column after its last character.
    // Because end is read back, a line that arrives in pieces can be expanded piece by piece with
    // the column carried across. Example: "\t" from column 5 gives three blanks and ends at 8.
    struct Case {
        std::string in;
        std::size_t start;
        std::string out;
        std::size_t end;
    };
    const std::string zh = "\xe4\xb8\xad\xe6\x96\x87";  // 中文, 4 columns
    // clang-format off
    const Case cases[] = {
        {"\tx", 0, "        x", 9},
        {"ab\tc", 0, "ab      c", 9},
        {"abcdefgh\ti", 0, "abcdefgh        i", 17},  // on a stop: a whole tab
        {zh + "\t|", 0, zh + "    |", 9},              // wide characters count 2
        {"e\xcc\x81\t|", 0, "e\xcc\x81       |", 9},  // a combining mark counts 0
        {"\t", 5, "   ", 8},                            // a text continuing a line
        {"ab\ncd\te", 0, "ab\ncd      e", 9},
        {"no tabs", 3, "no tabs", 10},
    };
    // clang-format on
    for (const Case& c : cases) {
        // column is read and written through the pointer. A line break resets the count, so
        // "ab\ncd\te" ends at 9: cd takes 2, the tab fills to 8, and e makes 9.
        std::size_t column = c.start;
        EXPECT_EQ(text::expand_tabs(c.in, &column), c.out) << c.in;
        EXPECT_EQ(column, c.end) << c.in;
    }
}

// A text wider than the limit keeps as many whole characters as fit in the columns left after the
// ellipsis, then adds the ellipsis. A combining mark stays with its letter, and a wide character
// that would straddle the cut is dropped whole. Example: the six-column zh at 4 leaves 3 columns,
// so one two-column character plus the ellipsis, width 3.
TEST(TruncateToWidth, CutsAtColumnsKeepingMarksAndWideCharacters) {
    struct Case {
        std::string in;
        std::size_t columns;
        std::string out;
    };
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string zh = "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";  // 中文字, 6 columns
    // clang-format off
    const Case cases[] = {
        {"hello", 5, "hello"},
        {"hello", 10, "hello"},
        {"hello world", 6, "hello" + ellipsis},
        {zh, 6, zh},
        {zh, 5, "\xe4\xb8\xad\xe6\x96\x87" + ellipsis},
        {zh, 4, "\xe4\xb8\xad" + ellipsis},  // a wide character never half-shown
        {"e\xcc\x81" "e\xcc\x81" "e", 2, "e\xcc\x81" + ellipsis},
        {"abc", 0, ""},
        {"abc", 1, ellipsis},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string out = text::truncate_to_width(c.in, c.columns);
        EXPECT_EQ(out, c.out) << c.in << " @" << c.columns;
        // On every row the output fits the columns asked for, whatever the expected string.
        EXPECT_LE(text::display_width(out), c.columns);
    }
    // A custom ellipsis counts its own width: "..." takes three of four columns, leaving one
    // letter. When even the ellipsis does not fit, it is itself cut, giving ".." at 2.
    EXPECT_EQ(text::truncate_to_width("abcdef", 4, "..."), "a...");
    EXPECT_EQ(text::truncate_to_width("abcdef", 2, "..."), "..");
}

// Controls become caret form, with ESC as ^[ and DEL as ^?. Tab is kept, and newline is kept when
// keep_newlines is set. With newlines kept, CR LF becomes LF, but a lone CR stays visible as ^M.
// C1 controls, the override and isolate marks in the RLO, LRI row, and invalid bytes become
// U+FFFD, while RLM is left as it is.
TEST(SanitizeForTerminal, ControlsBecomeVisibleAndHarmless) {
    struct Case {
        std::string in;
        bool keep_newlines;
        std::string out;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // clang-format off
    const Case cases[] = {
        {"plain caf\xc3\xa9 \xe4\xb8\xad", true, "plain caf\xc3\xa9 \xe4\xb8\xad"},
        {"a\tb\nc", true, "a\tb\nc"},
        {"a\tb\nc", false, "a\tb^Jc"},
        {"line\r\nnext\r\n", true, "line\nnext\n"},
        {"line\r\nnext", false, "line^M^Jnext"},
        {"over\rwrite", true, "over^Mwrite"},
        {"\x1b[31mred\x1b[0m", true, "^[[31mred^[[0m"},
        {"\x1b]0;title\x07", true, "^[]0;title^G"},
        {std::string("nul\0del\x7f", 8), true, "nul^@del^?"},
        {"\xc2\x9b" "31m", true, fffd + "31m"},                       // C1 CSI
        {"\xe2\x80\xae" "evil\xe2\x81\xa6", true, fffd + "evil" + fffd},  // RLO, LRI
        {"bad\xff" "byte", true, "bad" + fffd + "byte"},
        {"\xe2\x80\x8f" "ok", true, "\xe2\x80\x8f" "ok"},             // RLM is a plain mark
    };
    // clang-format on
    for (const Case& c : cases) {
        // Whatever the row expects, the output must hold no ESC byte and must be valid UTF-8.
        std::string out = text::sanitize_for_terminal(c.in, c.keep_newlines);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        EXPECT_TRUE(text::is_valid_utf8(out));
    }
}

// Lines of a text that arrives in pieces are split_lines' lines of the whole, wherever the
// pieces are cut (inside a CR LF, between the bytes of a line separator's neighbours).
TEST(LineSplitter, GivesTheLinesOfTheWholeWhereverItIsCut) {
    // The texts place CR, CR LF and multi-byte characters where a cut can split them. Every cut
    // from 0 to size is tried, so a CR at the end of the first piece must wait for the next byte
    // to show whether an LF follows.
    const std::string texts[] = {
        "", "a", "a\n", "a\r\nb\r\n", "a\rb\r", "\r", "\n\n", "x\r\r\ny",
        "caf\xc3\xa9\xe2\x80\xa8next\x0bv\x0cf", "end\r",
    };
    for (const std::string& text : texts) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            std::vector<std::string> got;
            // emplace_back copies the viewed bytes into got, so the check does not depend on how
            // long the view stays valid.
            text::LineSplitter splitter([&](std::string_view line) { got.emplace_back(line); });
            splitter.feed(text.substr(0, cut));
            // A zero-length feed between the pieces must change nothing, including a CR still
            // waiting for its possible LF.
            splitter.feed("");
            splitter.feed(text.substr(cut));
            // finish emits the last line with no break after it; without it "a" would yield
            // nothing and "end\r" cut at its end would lose "end".
            splitter.finish();
            EXPECT_EQ(got, text::split_lines(text)) << text << " cut at " << cut;
        }
    }
}

// By default, SGR colour sequences (digits separated by ; or :, ending in m) pass through and a
// reset is appended; with style off they are dropped. Every other escape, including an SGR with no
// final m, is shown in caret form. Inside a line, only the text after the last CR that has text
// after it survives, as a terminal redraw leaves it, and CR LF becomes LF.
TEST(SanitizeOutputLines, ColoursPassRedrawsSettleEverythingElseIsNeutralised) {
    struct Case {
        std::string in;
        std::string styled;    // keep_style
        std::string unstyled;  // colour off
    };
    const std::string reset = "\x1b[0m";
    // clang-format off
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"\x1b[32mok\x1b[0m", "\x1b[32mok\x1b[0m" + reset, "ok"},
        {"\x1b[1;38;5;208mwarm", "\x1b[1;38;5;208mwarm" + reset, "warm"},
        {"\x1b[38:2:1:2:3mrgb", "\x1b[38:2:1:2:3mrgb" + reset, "rgb"},
        // Not colour: cursor moves, screen clears, titles, and SGR look-alikes.
        {"\x1b[2J\x1b[Hx", "^[[2J^[[Hx", "^[[2J^[[Hx"},
        {"\x1b]0;title\x07", "^[]0;title^G", "^[]0;title^G"},
        {"\x1b[?25lhidden", "^[[?25lhidden", "^[[?25lhidden"},
        {"\x1b[31", "^[[31", "^[[31"},
        // A progress bar: what the terminal leaves is the last redraw that has text.
        {"10%\r50%\r100%", "100%", "100%"},
        {"10%\r100%\r", "100%", "100%"},
        {"a\r\rb", "b", "b"},
        {"done\r\n", "done\n", "done\n"},
        {"one\r1\ntwo\r2", "1\n2", "1\n2"},
        {"\x1b[32m5%\r\x1b[32m9%", "\x1b[32m9%" + reset, "9%"},
        {"bell\x07 \xc2\x9b" "31m", "bell^G \xef\xbf\xbd" "31m", "bell^G \xef\xbf\xbd" "31m"},
        {"tab\tkept", "tab\tkept", "tab\tkept"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The styled call uses the default argument. The bare result must hold neither ESC nor CR
        // on any row.
        EXPECT_EQ(text::sanitize_output_lines(c.in), c.styled) << c.in;
        const std::string bare = text::sanitize_output_lines(c.in, false);
        EXPECT_EQ(bare, c.unstyled) << c.in;
        EXPECT_EQ(bare.find('\x1b'), std::string::npos);
        EXPECT_EQ(bare.find('\r'), std::string::npos);
    }
}

}  // namespace
