// The pure renderer over a table of widths, and the painter's bytes on an in-memory
// screen: what is shown, where the cursor stands, and that only changed rows are written.
#include <gtest/gtest.h>

#include "lineedit/editor.h"
#include "lineedit/render.h"
#include "screen_model.h"

namespace lineedit {
namespace {

using lineedit_testing::ScreenModel;

// Turns UTF-8 into code points, the unit in which View::text is held and View::cursor counts; in
// the cases below, "日本語" with cursor 3 is the end of the line.
std::u32string chars(std::string_view utf8) {
    return support::text::decode(utf8);
}

// One input line to lay out. cursor is a code-point index into text, suggestion is drawn after the
// text, and an empty right_prompt means none.
struct Layout {
    std::string text;
    std::size_t cursor;
    std::string suggestion;
    std::string right_prompt;
};

// Builds a frame under a two-row message, "top rule" and then "> ", in a monochrome theme, 10 rows
// high. The theme is static, built once, and view.theme points at it.
Frame layout(const Layout& l, std::size_t width, const CompletionState* menu = nullptr) {
    static const Theme theme = Theme::monochrome();
    std::u32string text = chars(l.text);
    View view;
    view.message = {{"top rule\n", {}}, {"> ", {}}};
    if (!l.right_prompt.empty())
        view.right_prompt = {{l.right_prompt, {}}};
    view.text = text;
    view.cursor = l.cursor;
    view.suggestion = l.suggestion;
    view.menu = menu;
    view.theme = &theme;
    // The third argument caps the frame's rows; the long-line test below checks that cap at 24.
    return render(view, width, 10);
}

// Cases for wrapping and the right prompt. The right prompt is kept only when one space and the
// last column stay free. At width 13, "> ls -l proj" takes 12 cells and fits. "> ls -la" plus "
// proj" would take 13, so the prompt is dropped. A suggestion is cut at the row's end rather than
// wrapped. A wide character that would cross the edge moves to the next row: "> 日本" is 6 cells and
// 語 needs 2 more than 7 allows. Filling a row exactly puts the cursor at column 0 of an empty row
// below.
TEST(RenderTest, InputWrapsAtTheWidthAndTheRightPromptFitsOrIsLeftOut) {
    struct Case {
        Layout layout;
        std::size_t width;
        std::string rows;
        std::size_t cursor_row, cursor_col;
    };
    const Case cases[] = {
        {{"ls", 2, "", "proj"}, 20, "top rule\n> ls           proj\n", 1, 4},
        {{"ls -l", 5, "", "proj"}, 13, "top rule\n> ls -l proj\n", 1, 7},
        {{"ls -la", 6, "", "proj"}, 13, "top rule\n> ls -la\n", 1, 8},
        {{"ls", 2, " -la", "proj"}, 14, "top rule\n> ls -la proj\n", 1, 4},
        {{"abcdef", 6, "", ""}, 8, "top rule\n> abcdef\n\n", 2, 0},
        {{"abcdefg", 3, "", ""}, 8, "top rule\n> abcdef\ng\n", 1, 5},
        {{"日本語", 3, "", ""}, 7, "top rul\n> 日本\n語\n", 2, 2},
        {{"日本語", 1, "", ""}, 7, "top rul\n> 日本\n語\n", 1, 4},
        {{"ab", 2, "cdefghij", ""}, 8, "top rule\n> abcdef\n", 1, 4},
        {{"x", 1, "", "日本"}, 9, "top rule\n> x 日本\n", 1, 3},
        {{"x", 1, "", "日本"}, 8, "top rule\n> x\n", 1, 3},
        {{"", 0, "", ""}, 5, "top r\n>\n", 1, 2},
    };
    for (const Case& c : cases) {
        Frame frame = layout(c.layout, c.width);
        std::string rows;
        for (const Row& row : frame.rows) {
            std::string text;
            for (const Fragment& f : row.fragments)
                text += f.text;
            // Trailing blanks are stripped so padding does not count. Each row still ends in "\n",
            // so an empty cursor row shows up as a blank line.
            rows += support::text::rstrip(text) + "\n";
            // No laid-out row may be wider than the screen.
            EXPECT_LE(row.width, c.width) << c.layout.text;
        }
        EXPECT_EQ(rows, c.rows) << c.layout.text << " at " << c.width;
        EXPECT_EQ(frame.cursor_row, c.cursor_row) << c.layout.text << " at " << c.width;
        EXPECT_EQ(frame.cursor_col, c.cursor_col) << c.layout.text << " at " << c.width;
    }
}

// Gets a real completion state. The completer returns the same items whatever the input,
// go_to_completion picks the highlighted index, and the state is returned by value so it outlives
// the local Editor.
class MenuRenderTest : public ::testing::Test {
  protected:
    static CompletionState open_menu(std::vector<CompletionItem> items,
                                     std::optional<std::size_t> at) {
        Editor editor;
        editor.set_completer([items](std::string_view) { return items; });
        editor.start_completion(false);
        editor.go_to_completion(at);
        return *editor.completion();
    }
};

// As the width shrinks the description is first cut with an ellipsis (28), then dropped (17). Only
// after that is the item text itself cut (7).
TEST_F(MenuRenderTest, DescriptionColumnGivesWayFirstThenTheText) {
    CompletionState menu =
        open_menu({{"status", 0, "Show the state of a run", 0}, {"stop", 0, "Cancel a run", 0}}, 1);
    struct Case {
        std::size_t width;
        std::string rows;
    };
    const Case cases[] = {
        {40, "top rule\n> stop\n status  Show the state of a run\n stop    Cancel a run\n"},
        {28, "top rule\n> stop\n status  Show the state o…\n stop    Cancel a run\n"},
        {17, "top rule\n> stop\n status\n stop\n"},
        {7, "top rul\n> stop\n sta…\n stop\n"},
    };
    for (const Case& c : cases) {
        Frame frame = layout({"stop", 4, "", ""}, c.width, &menu);
        std::string rows;
        for (std::size_t i = 0; i < frame.rows.size(); ++i) {
            std::string text;
            for (const Fragment& f : frame.rows[i].fragments)
                text += f.text;
            rows += support::text::rstrip(text) + "\n";
            // Rows 0 and 1 are the message and the input line; the menu starts at row 2, and its
            // rows must leave the last column unused.
            if (i >= 2) {
                EXPECT_LT(frame.rows[i].width, c.width) << "the last column stays free";
            }
        }
        EXPECT_EQ(rows, c.rows) << c.width;
        // Item 1 ("stop") was selected by open_menu, so its row, the second menu row, is drawn
        // reversed.
        EXPECT_TRUE(frame.rows[3].fragments[0].style.reverse) << "the highlighted row";
        EXPECT_FALSE(frame.rows[2].fragments[0].style.reverse);
    }
}

// Text from outside (menu items, their descriptions, the right prompt, the message) is
// shown cell by cell: no control character, C1 control, line separator or bidirectional
// override reaches the terminal, and the widths measured are the widths shown.
TEST_F(MenuRenderTest, TextFromOutsideIsMadeSafe) {
    const std::string hostile =
        "a\x1b[2J\x07\tb\xc2\x9b"
        "31m\xe2\x80\xae\xe2\x80\xa8\n\rz";
    // The same text serves as item, description, right prompt, message and input, so every path
    // that shows outside text is exercised at once.
    CompletionState menu = open_menu({{hostile, 0, hostile, 0}, {"x", 0, "", 0}}, 0);
    std::u32string text = chars(hostile);
    View view;
    view.message = {{hostile + "\n", {}}, {"> ", {}}};
    view.right_prompt = {{hostile, {}}};
    view.text = text;
    view.cursor = 1;
    view.menu = &menu;
    Frame frame = render(view, 100, 10);
    for (const Row& row : frame.rows) {
        std::size_t width = 0;
        for (const Fragment& f : row.fragments) {
            for (char32_t c : support::text::decode(f.text)) {
                // Rejects C0 controls, DEL, C1 controls and U+2028 through U+202E in anything the
                // renderer emits.
                EXPECT_FALSE(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
                             (c >= 0x2028 && c <= 0x202E))
                    << "U+" << std::hex << static_cast<unsigned>(c);
            }
            width += support::text::display_width(f.text);
        }
        // A row's stated width must equal the measured width of what it actually contains, so any
        // substituted form is counted as shown.
        EXPECT_EQ(width, row.width);
    }
    ScreenModel screen(100, 10);
    Painter painter(ColorDepth::none);
    // ScreenModel fails on any control byte other than CR or LF, on any escape that is not CSI,
    // and on any CSI it does not know.
    screen.feed(painter.paint(frame));  // any stray sequence fails here
    // Controls from the text appear as caret notation in cells: ESC as "^[", BEL as "^G", TAB as
    // "^I".
    EXPECT_NE(screen.row(3).find("^[[2J^G^Ib"), std::string::npos) << screen.text();
}

// At full depth the RGB values go through as decimal (0x1f is 31). The 256-colour mapping uses the
// 6x6x6 cube at 16 + 36r + 6g + b, so pure red gives 16 + 36·5 = 196. Mid grey goes to the grey
// ramp at 244. Without colour only attributes survive, so a colour-only style yields an empty
// string.
TEST(RenderStyleTest, ColoursAtEachDepth) {
    Style s;
    s.fg = Rgb{0x1f, 0x6f, 0x8b};
    s.bg = Rgb{0x18, 0x1c, 0x18};
    s.bold = true;
    EXPECT_EQ(sgr(s, ColorDepth::truecolor), "\x1b[1;38;2;31;111;139;48;2;24;28;24m");
    EXPECT_EQ(sgr(s, ColorDepth::indexed256), "\x1b[1;38;5;24;48;5;234m");
    EXPECT_EQ(sgr(s, ColorDepth::none), "\x1b[1m");
    Style grey;
    grey.fg = Rgb{0x80, 0x80, 0x80};
    EXPECT_EQ(sgr(grey, ColorDepth::none), "");
    EXPECT_EQ(sgr(grey, ColorDepth::indexed256), "\x1b[38;5;244m");
    EXPECT_EQ(nearest_256({0, 0, 0}), 16);
    EXPECT_EQ(nearest_256({255, 255, 255}), 231);
    EXPECT_EQ(nearest_256({255, 0, 0}), 196);
}

// The Painter remembers the last frame it painted. The next paint writes only rows that differ and
// clears rows the new frame no longer has.
TEST(PainterTest, RewritesOnlyTheRowsThatChanged) {
    ScreenModel screen(20, 8);
    Painter painter(ColorDepth::none);
    screen.feed(painter.paint(layout({"echo", 4, "", "proj"}, 20)));
    EXPECT_EQ(screen.text(), "top rule\n> echo         proj\n");

    std::string bytes = painter.paint(layout({"echo hi", 7, "", "proj"}, 20));
    EXPECT_EQ(bytes.find("top rule"), std::string::npos) << "the unchanged row is not written";
    screen.feed(bytes);
    EXPECT_EQ(screen.text(), "top rule\n> echo hi      proj\n");
    EXPECT_EQ(screen.cursor_row(), 1u);
    // Column 9 is right after "> echo hi", since cursor 7 sits behind the 2-cell prompt.
    EXPECT_EQ(screen.cursor_col(), 9u);

    // Wrapping onto a new row and back; the old second row is cleared.
    screen.feed(painter.paint(layout({"echo hi there you all", 21, "", ""}, 20)));
    // The 23-cell line at width 20 puts "all" on a second row. The next paint with a one-row frame
    // must clear that row.
    EXPECT_EQ(screen.text(), "top rule\n> echo hi there you\nall\n");
    screen.feed(painter.paint(layout({"echo", 0, "", ""}, 20)));
    EXPECT_EQ(screen.text(), "top rule\n> echo\n");
    EXPECT_EQ(screen.cursor_col(), 2u);

    // Leaving puts the cursor below the prompt; what is printed next starts there.
    screen.feed(painter.leave());
    screen.feed("next\r\n");
    EXPECT_EQ(screen.text(), "top rule\n> echo\nnext\n");
    // The cursor moved down without a line feed at the bottom, so the 8-row screen never scrolled.
    EXPECT_EQ(screen.scrolled(), 0u);
}

// erase removes the frame and leaves the cursor where output can go. A later paint then starts
// below that output, with the cursor back after "> a".
TEST(PainterTest, EraseMakesRoomForLinesAbove) {
    ScreenModel screen(20, 8);
    Painter painter(ColorDepth::none);
    screen.feed(painter.paint(layout({"abc", 1, "", ""}, 20)));
    screen.feed(painter.erase());
    screen.feed("printed\r\n");
    screen.feed(painter.paint(layout({"abc", 1, "", ""}, 20)));
    EXPECT_EQ(screen.text(), "printed\ntop rule\n> abc\n");
    EXPECT_EQ(screen.cursor_row(), 2u);
    EXPECT_EQ(screen.cursor_col(), 3u);
}

TEST(PainterTest, FullRowIsNotClearedBehindTheCursor) {
    // Writing the last column leaves a wrap pending; an erase-line there would wipe the
    // last character on xterm-like terminals.
    ScreenModel screen(8, 4);
    Painter painter(ColorDepth::none);
    screen.feed(painter.paint(layout({"abcdef", 6, "", ""}, 8)));
    EXPECT_EQ(screen.text(), "top rule\n> abcdef\n");
    EXPECT_EQ(screen.cursor_row(), 2u);
    // The cursor stands at the start of the row below, and the full row keeps its last character.
    EXPECT_EQ(screen.cursor_col(), 0u);
}

// A terminal that rewraps its lines when narrowed spreads the old frame's wide rows
// over several rows; erasing at the new width removes all of them, so narrowing step by
// step never leaves a stale copy of a box prompt's top rule.
TEST(PainterTest, EraseAfterNarrowingRemovesTheRewrappedFrame) {
    // The box's top rule is width - 1 cells, "╭", width - 3 dashes and "╮", leaving the last
    // column free. The input row pads "│ > hello" (9 cells) and "project" (7 cells) to the same
    // width - 1.
    ScreenModel screen(60, 12);
    screen.feed("earlier output\r\n");
    Painter painter(ColorDepth::none);
    std::u32string text = chars("hello");
    auto frame_at = [&](std::size_t width) {
        std::string top = "╭";
        for (std::size_t i = 0; i + 3 < width; ++i)
            top += "─";
        top += "╮\n";
        View view;
        view.message = {{top, {}}, {"│ > ", {}}};
        view.right_prompt = {{"project", {}}};
        view.text = text;
        view.cursor = text.size();
        return render(view, width, 12);
    };
    screen.feed(painter.paint(frame_at(60)));
    // Each step first lets the model rewrap the old frame at the narrower width, then erases with
    // that width and repaints. Only one frame may remain, at the new width.
    for (std::size_t width : {50, 37, 23}) {
        screen.resize(width);
        screen.feed(painter.erase(width));
        screen.feed(painter.paint(frame_at(width)));
        std::string top = "╭";
        for (std::size_t i = 0; i + 3 < width; ++i)
            top += "─";
        top += "╮";
        EXPECT_EQ(screen.text(), "earlier output\n" + top + "\n│ > hello" +
                                     std::string(width - 1 - 9 - 7, ' ') + "project\n")
            << width;
    }
}

// A line far longer than the screen is laid out around the cursor only; what is shown
// must still be the line's own characters in order, the cursor on its character.
TEST(RenderTest, LongLineShowsTheTextAroundTheCursor) {
    // 2^20 characters cycling a to z, so any shown run can be matched against its place in the
    // text.
    std::u32string text;
    for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i)
        text.push_back(U'a' + static_cast<char32_t>(i % 26));
    for (std::size_t cursor : {std::size_t{0}, std::size_t{5000}, text.size() / 2, text.size()}) {
        View view;
        view.message = {{"top\n", {}}, {"> ", {}}};
        view.text = text;
        view.cursor = cursor;
        Frame frame = render(view, 80, 24);
        ASSERT_LE(frame.rows.size(), 24u) << cursor;
        // The rows up to the cursor, joined: they end with the text before the cursor.
        std::string shown;
        // Joins the rows up to the cursor's row and then cuts them at the cursor column. Every
        // character here is ASCII, so bytes and columns agree.
        for (std::size_t r = 0; r <= frame.cursor_row; ++r)
            for (const Fragment& f : frame.rows[r].fragments)
                shown += f.text;
        std::size_t row_start = shown.size();
        for (const Fragment& f : frame.rows[frame.cursor_row].fragments)
            row_start -= f.text.size();
        shown.resize(row_start + frame.cursor_col);
        if (cursor == 0) {
            EXPECT_EQ(shown, "top> ");
            // With the cursor at the start, the text after it fills all 24 rows.
            EXPECT_EQ(frame.rows.size(), 24u);
            continue;
        }
        // Every nonzero cursor tested is at least 5000, so cursor - 200 cannot wrap around.
        std::string before;
        for (std::size_t i = cursor - 200; i < cursor; ++i)
            before.push_back(static_cast<char>(text[i]));
        ASSERT_GE(shown.size(), 200u) << cursor;
        EXPECT_EQ(shown.substr(shown.size() - 200), before) << cursor;
    }
}

// fresh_row adds no blank row when the cursor already starts a row. It moves to a new row after
// unfinished output, including a full row whose wrap is still pending.
TEST(FreshRowTest, PromptStartsOnARowOfItsOwn) {
    struct Case {
        std::string before;  // what was printed before the prompt
        std::string screen;
    };
    const Case cases[] = {
        {"", ">\n"},
        {"done\r\n", "done\n>\n"},
        {"no line break", "no line break\n>\n"},
        {std::string(20, 'x'), std::string(20, 'x') + "\n>\n"},  // the row is full
    };
    for (const Case& c : cases) {
        ScreenModel screen(20, 6);
        screen.feed(c.before);
        std::u32string text;
        View view;
        view.message = {{"> ", {}}};
        view.text = text;
        Painter painter(ColorDepth::none);
        screen.feed(fresh_row(20) + painter.paint(render(view, 20, 6)));
        EXPECT_EQ(screen.text(), c.screen) << c.before;
    }
}

}  // namespace
}  // namespace lineedit
