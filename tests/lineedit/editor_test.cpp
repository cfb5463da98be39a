// The editor driven by the bytes a terminal sends, drawn on an in-memory screen: what
// each key does to the line, the history walk and suggestion, the completion menu, and
// program bindings with conditions (the shape of a command palette).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "fixture.h"

namespace lineedit_testing {
namespace {

// The escape sequences a terminal sends for the arrow keys; cases append them with std::string
// because these are plain C strings.
const char* const LEFT = "\x1b[D";
const char* const UP = "\x1b[A";
const char* const DOWN = "\x1b[B";
const char* const RIGHT = "\x1b[C";

// Each case types its keys into a fresh EditorScreen, so no line, undo step or pending repeat
// count carries over from the case before.
TEST(EditingTest, KeysEditTheLine) {
    struct Case {
        std::string keys;
        std::string expected;  // the line, "|" at the cursor
    };
    // Some literals are split, as "\x1b" "b", because a hex escape takes every hex digit after it
    // and "\x1bb" would be one out-of-range character. The cases also show that Escape and a digit
    // set a repeat count ("\x1b" "3x" gives "xxx"). They show that a bracketed paste turns each
    // line break and tab into a single space and drops a final newline.
    const Case cases[] = {
        {"abc", "abc|"},
        {std::string("abc") + LEFT + LEFT, "a|bc"},
        {"abc\x01X", "X|abc"},
        {std::string("abc") + LEFT + "\x7f", "a|c"},
        {std::string("abc") + LEFT + "\x1b[3~", "ab|"},
        {"ab\x1b[H", "|ab"},
        {"ab\x01\x1b[F", "ab|"},
        {"ab\x01\x1bOF", "ab|"},
        {"ab\x01\x04", "|b"},
        {"one two three\x17", "one two |"},
        {std::string("one two") + LEFT + LEFT + "\x15", "|wo"},
        {"one two\x01\x0b", "|"},
        {"foo-bar\x1b\x7f", "foo-|"},
        {"one two\x1b"
         "b",
         "one |two"},
        {"one two\x01\x1b"
         "f",
         "one| two"},
        {"one two\x1b[1;5D", "one |two"},
        {"one two\x01\x1b"
         "d",
         "| two"},
        {std::string("héllo wörld") + LEFT + LEFT + "\x7f", "héllo wö|ld"},
        {std::string("日本") + LEFT, "日|本"},
        {"ab\x1f", "|"},
        {"ab c\x17\x1f", "ab c|"},
        {"\x1b"
         "3x",
         "xxx|"},
        {"abcd\x1b"
         "2\x7f",
         "ab|"},
        {"\x1b[200~one\r\ntwo\tthree\n\x1b[201~", "one two three|"},
        {"a\x1b[200~\r\x1b[201~b", "ab|"},
        {"\x1b[5~\x1b[6~\x1bx", "|"},
        // The cursor moves and deletes by what reads as one character: a letter with its
        // combining mark, a flag, an emoji joined with a zero-width joiner.
        {std::string("e\xcc\x81x") + LEFT + LEFT, "|e\xcc\x81x"},
        {std::string("ae\xcc\x81") + LEFT + RIGHT, "ae\xcc\x81|"},
        {"ae\xcc\x81\x7f", "a|"},
        {"e\xcc\x81x\x01\x1b[3~", "|x"},
        {"e\xcc\x81x\x01\x04", "|x"},
        {std::string("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa") + LEFT,
         "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"},
        {std::string("x\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb") + LEFT,
         "x|\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"\x1b"
         "2\x1b[D"
         "ae\xcc\x81i\x1b"
         "2\x1b[D",
         "a|e\xcc\x81i"},
    };
    for (const Case& c : cases) {
        EditorScreen t;
        t.type(c.keys);
        // The keys are printed on failure because several cases differ only in a control byte.
        EXPECT_EQ(marked(t.editor), c.expected) << "keys: " << c.keys;
    }
}

// Only the outcome of the last key is checked, as EditorScreen::last returns it.
TEST(EditingTest, KeysEndTheLine) {
    struct Case {
        std::string keys;
        Outcome outcome;
        std::string accepted;
    };
    // Ctrl-D ends input only on an empty line; on "x" it acts as delete with nothing after the
    // cursor and gives no outcome. Enter inside a bracketed paste is text, not acceptance, and
    // Enter accepts the whole line wherever the cursor stands.
    const Case cases[] = {
        {"ls -l\r", Outcome::accepted, "ls -l"},
        {"ls\x01\r", Outcome::accepted, "ls"},
        {"\r", Outcome::accepted, ""},
        {"ls\x03", Outcome::interrupted, ""},
        {"\x04", Outcome::end_of_input, ""},
        {"x\x04", Outcome::none, ""},
        {"ls\x1a", Outcome::suspend, ""},
        {"ls\x0c", Outcome::clear_screen, ""},
        {"\x1b[200~ls\r\x1b[201~", Outcome::none, ""},
    };
    for (const Case& c : cases) {
        EditorScreen t;
        EXPECT_EQ(t.last(c.keys), c.outcome) << c.keys;
        // accepted_line is only meaningful after an accepted outcome, so the other cases skip it.
        if (c.outcome == Outcome::accepted) {
            EXPECT_EQ(t.editor.accepted_line(), c.accepted) << c.keys;
        }
    }
}

TEST(EditingTest, ScreenShowsMessageLineAndCursor) {
    // The screen is 12 columns by 6 rows, so a short input already wraps.
    EditorScreen t(12, 6);
    // The first fragment ends in a newline, so the prompt itself takes two rows and the input
    // starts on row 1 after four columns.
    t.message = {{"top\n", {}}, {"│ > ", {}}};
    t.type(std::string("hello world") + LEFT);
    // The input wraps at 12 columns; the cursor stands on the "d".
    EXPECT_EQ(t.screen.text(), "top\n│ > hello wo\nrld\n");
    // Row 1 holds "│ > " (4 columns) plus "hello wo" (8), filling 12 columns. Row 2 holds "rld",
    // so the cursor on "d" is at column 2.
    EXPECT_EQ(t.screen.cursor_row(), 2u);
    EXPECT_EQ(t.screen.cursor_col(), 2u);
    // Ctrl-A then Ctrl-K removes the whole line, and the wrapped row must be erased, not left
    // behind.
    t.type("\x01\x0b");
    EXPECT_EQ(t.screen.text(), "top\n│ >\n");
    EXPECT_EQ(t.screen.cursor_row(), 1u);
    // Column 4 follows the space after ">", which text() does not show because it strips trailing
    // blanks.
    EXPECT_EQ(t.screen.cursor_col(), 4u);
}

TEST(EditingTest, ControlCharactersNeverReachTheTerminalRaw) {
    EditorScreen t(30, 4);
    t.editor.set_text("a\x1b[31mb\x07");
    t.draw();
    // Each control byte is drawn in caret notation and measured as two columns: "a^[[31mb^G" is 10
    // columns after the 2 of "> ", so the cursor stands at 12.
    EXPECT_EQ(t.screen.text(), "> a^[[31mb^G\n");
    EXPECT_EQ(t.screen.cursor_col(), 12u);

    // The menu and the right prompt show outside text too (file and runtime names, their
    // labels); a tab there would move the terminal's cursor past what was measured.
    t.editor.set_text("");
    t.right_prompt = {{"q\t1", {}}};
    // Both the item text and its description carry control bytes; the menu must show them in caret
    // notation too.
    t.editor.set_completer(fixed_completer({{"a\tb", 0, "x\ty\x1b[2J", 0}, {"c", 0, "", 0}}));
    t.type("\t");
    // The right prompt is pushed to the right edge of row 0. Menu rows are indented one column,
    // with two spaces between item and description.
    EXPECT_EQ(t.screen.text(), ">                        q^I1\n a^Ib  x^Iy^[[2J\n c\n");
}

// Five entries, oldest first, with "git commit" both at the end and in the middle, so the walk
// meets a duplicate.
class HistoryWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        history = std::make_shared<History>();
        for (const char* line : {"git status", "ls -l", "git commit", "make", "git commit"})
            history->add(line);
        t.editor.set_history(history);
    }
    // Shared with the editor, so tests can read what accepted lines add.
    std::shared_ptr<History> history;
    EditorScreen t;
};

TEST_F(HistoryWalkTest, UpAndDownSearchLinesBeginningWithTheTypedText) {
    struct Case {
        std::string keys;
        std::string expected;
    };
    // With nothing typed, Up walks every entry newest first and stops at the oldest. With "git"
    // typed, the second Up skips the older duplicate of "git commit" and lands on "git status".
    // Down past the newest match gives back the typed text. After seven backspaces "git commit" is
    // "git" again and Up searches from that. Up with no match leaves the line alone.
    const Case cases[] = {
        {UP, "git commit|"},
        {std::string(UP) + UP, "make|"},
        {std::string(UP) + UP + UP + UP + UP + UP, "git status|"},
        {std::string("git") + UP, "git commit|"},
        {std::string("git") + UP + UP, "git status|"},
        {std::string("git") + UP + UP + UP, "git status|"},
        {std::string("git") + UP + UP + DOWN, "git commit|"},
        {std::string("git") + UP + DOWN, "git|"},
        {std::string("git") + UP + "\x7f\x7f\x7f\x7f\x7f\x7f\x7f" + UP, "git commit|"},
        {std::string("zzz") + UP, "zzz|"},
        {std::string("gi") + LEFT + UP, "git commit|"},
    };
    for (const Case& c : cases) {
        // reset clears the line and its walk but keeps the history set in SetUp.
        t.editor.reset();
        t.type(c.keys);
        EXPECT_EQ(marked(t.editor), c.expected) << "keys: " << c.keys;
    }
}

TEST_F(HistoryWalkTest, SuggestionShowsTheNewestMatchAndRightOrEndAcceptIt) {
    t.type("gi");
    EXPECT_EQ(t.editor.suggestion(), "t commit");
    EXPECT_EQ(t.screen.row(0), "> git commit");
    // The cursor stays after the typed "gi", at column 4, while the dim suggestion fills the rest
    // of the row.
    EXPECT_EQ(t.screen.cursor_col(), 4u);
    EXPECT_EQ(t.screen.style_at(0, 4), "2");  // the suggestion is dim, the typed text plain
    EXPECT_EQ(t.screen.style_at(0, 3), "");
    t.type(RIGHT);
    EXPECT_EQ(marked(t.editor), "git commit|");
    EXPECT_EQ(t.editor.suggestion(), "");

    t.editor.reset();
    // Ctrl-A moves the cursor to the start, which hides the suggestion.
    t.type(std::string("ma\x01"));
    EXPECT_EQ(t.editor.suggestion(), "") << "no suggestion unless the cursor is at the end";
    EXPECT_EQ(t.screen.row(0), "> ma");
    // The first End only moves the cursor to the end, where the suggestion appears again; the
    // second End writes it into the line.
    t.type("\x1b[F");
    EXPECT_EQ(marked(t.editor), "ma|");
    t.type("\x1b[F");
    EXPECT_EQ(marked(t.editor), "make|");
}

// Each accepted line is added even when it repeats an older entry ("make"), and a line of blanks
// is kept as typed.
TEST_F(HistoryWalkTest, AcceptedLinesAreRecordedOnce) {
    t.type("make\r");
    t.editor.reset();
    t.type("  \r");
    t.editor.reset();
    t.type("ls\r");
    EXPECT_EQ(history->entries(),
              (std::vector<std::string>{"git status", "ls -l", "git commit", "make", "git commit",
                                        "make", "  ", "ls"}));
    t.editor.reset();
    t.type("\r");
    // Eight entries means the empty Enter added nothing: five from SetUp plus "make", "  " and
    // "ls".
    EXPECT_EQ(history->entries().size(), 8u) << "an empty line is not recorded";
}

TEST(CompletionTest, TabWritesTheOnlyItemWhole) {
    EditorScreen t;
    // Each item is text, start, description, mark. A start of -3 replaces the three characters
    // before the cursor, so "exe" becomes "execute".
    t.editor.set_completer(fixed_completer({{"execute", -3, "Run a notebook", 0}}));
    t.type("exe\t");
    EXPECT_EQ(marked(t.editor), "execute|");
    EXPECT_EQ(t.editor.completion(), nullptr);
    // No menu is open, so one Enter submits.
    EXPECT_EQ(t.last("\r"), Outcome::accepted);
}

TEST(CompletionTest, TabWritesTheCommonPartThenCyclesThroughTheMenu) {
    EditorScreen t(40, 8);
    t.editor.set_completer(fixed_completer(
        {{"dataset", -3, "Datasets", 0}, {"dataset pull", -3, "Download a dataset", 0}}));
    // The two items share "dataset", so Tab writes that much and opens the menu with nothing
    // highlighted.
    t.type("dat\t");
    ASSERT_NE(t.editor.completion(), nullptr);
    EXPECT_EQ(marked(t.editor), "dataset|");
    EXPECT_EQ(t.editor.completion()->selected(), std::nullopt);
    EXPECT_EQ(t.screen.text(),
              "> dataset\n"
              " dataset       Datasets\n"
              " dataset pull  Download a dataset\n");

    struct Step {
        std::string key;
        std::string line;
        std::optional<std::size_t> selected;
    };
    // Tab cycles through both items and back to the typed text. Down and Up move the same way,
    // with Up from nothing wrapping to the last item. Shift-Tab ("\x1b[Z") steps back, and Page Up
    // and Page Down jump to the first and last items. The highlighted item is always written into
    // the line.
    const Step steps[] = {
        {"\t", "dataset|", 0},
        {"\t", "dataset pull|", 1},
        {"\t", "dataset|", std::nullopt},
        {DOWN, "dataset|", 0},
        {"\x1b[Z", "dataset|", std::nullopt},
        {UP, "dataset pull|", 1},
        {"\x1b[5~", "dataset|", 0},
        {"\x1b[6~", "dataset pull|", 1},
    };
    for (const Step& s : steps) {
        t.type(s.key);
        ASSERT_NE(t.editor.completion(), nullptr) << s.key;
        EXPECT_EQ(marked(t.editor), s.line) << s.key;
        EXPECT_EQ(t.editor.completion()->selected(), s.selected) << s.key;
    }
    // The highlighted row is drawn in reverse video, the others plain.
    EXPECT_EQ(t.screen.style_at(2, 1), "7");
    EXPECT_EQ(t.screen.style_at(1, 1), "");
    EXPECT_EQ(t.screen.row(0), "> dataset pull");
}

TEST(CompletionTest, AnyChangeOfTheTextClosesTheMenu) {
    struct Case {
        std::string keys;
        std::string line;
    };
    // Tab on "a" writes nothing, since "alpha" and "apple" share only "a". Each case then changes
    // the text or presses Escape, and the menu must close.
    const Case cases[] = {
        {"x", "ax|"},
        {"\x7f", "|"},
        {"\x1b", "a|"},
        {"\x1b[200~p\x1b[201~", "ap|"},
    };
    for (const Case& c : cases) {
        EditorScreen t;
        t.editor.set_completer(fixed_completer({{"alpha", -1, "", 0}, {"apple", -1, "", 0}}));
        t.type("a\t");
        ASSERT_NE(t.editor.completion(), nullptr);
        t.type(c.keys);
        EXPECT_EQ(t.editor.completion(), nullptr) << c.keys;
        EXPECT_EQ(marked(t.editor), c.line) << c.keys;
        // After closing, the screen holds only the prompt row.
        EXPECT_EQ(t.screen.text(), support::text::rstrip("> " + t.editor.text()) + "\n")
            << "the menu rows are gone";
    }
}

TEST(CompletionTest, MenuScrollsToKeepTheHighlightedRowInView) {
    EditorScreen t(30, 10);
    std::vector<CompletionItem> items;
    for (char c = 'a'; c <= 'l'; ++c)
        items.push_back({std::string(1, c) + "-item", 0, "", 0});
    t.editor.set_completer(fixed_completer(items));
    // Twelve items (a to l) but only four menu rows, so the menu must scroll.
    t.editor.set_menu_rows(4);
    // The items share no prefix, so the first Tab only opens the menu, highlighting nothing.
    t.type("\t");
    EXPECT_EQ(t.screen.text(), ">\n a-item\n b-item\n c-item\n d-item\n");
    for (int i = 0; i < 6; ++i)
        t.type("\t");
    // Six more Tabs highlight items 0 to 5, so "f-item".
    EXPECT_EQ(t.editor.completion()->selected(), 5u);
    // The view keeps the highlight on its last row: item 5 is in view from item 5 - 4 + 1 = 2,
    // "c-item", to "f-item".
    EXPECT_EQ(t.screen.text(), "> f-item\n c-item\n d-item\n e-item\n f-item\n");
    EXPECT_EQ(t.screen.style_at(4, 1), "7");
}

TEST(CompletionTest, FailingOrEmptyCompleterOpensNoMenu) {
    EditorScreen t;
    // The exception must not leave the editor. It is treated as no items, so the line stays as
    // typed.
    t.editor.set_completer([](std::string_view) -> std::vector<CompletionItem> {
        throw std::runtime_error("no folder");
    });
    t.type("ab\t");
    EXPECT_EQ(t.editor.completion(), nullptr);
    EXPECT_EQ(marked(t.editor), "ab|");
    t.editor.set_completer(fixed_completer({}));
    t.type("\t");
    EXPECT_EQ(t.editor.completion(), nullptr);
}

TEST(CompletionTest, ItemReplacesOnlyItsSpanAndKeepsTheTextAfterTheCursor) {
    EditorScreen t;
    // The completer sees only the text before the cursor, not " --x".
    t.editor.set_completer([](std::string_view before) -> std::vector<CompletionItem> {
        EXPECT_EQ(before, "run ~/no");
        return {{"~/notebooks/", -4, "", 0}, {"~/notes/", -4, "", 0}};
    });
    t.type(std::string("run ~/no --x") + LEFT + LEFT + LEFT + LEFT);
    // With false the line stays as typed, though both items share more than "~/no".
    t.editor.start_completion(false);
    EXPECT_EQ(marked(t.editor), "run ~/no| --x");
    // Each item replaces only the four characters its start names, and the text after the cursor
    // stays in place.
    t.editor.go_to_completion(1);
    EXPECT_EQ(marked(t.editor), "run ~/notes/| --x");
    t.editor.go_to_completion(0);
    EXPECT_EQ(marked(t.editor), "run ~/notebooks/| --x");
    // No selection puts back the typed "~/no".
    t.editor.go_to_completion(std::nullopt);
    EXPECT_EQ(marked(t.editor), "run ~/no| --x");
}

// Undo holds what each step changed, not a copy of the line: a long paste and many
// single-key steps after it cost little, and every step still comes back.
TEST(EditingTest, UndoOnALongLineHoldsTheEditsNotCopiesOfTheLine) {
    Editor editor;
    // 1 << 20 is 1,048,576 bytes, far larger than the undo bound checked below.
    const std::string pasted(1 << 20, 'x');
    editor.handle(Key::paste(pasted));
    editor.handle(Key::character('y'));
    for (int i = 0; i < 150; ++i)
        editor.handle(Key::of(KeyCode::backspace));
    // The paste and 150 single-character deletions together hold under 1000 characters, so undo
    // does not keep copies of the line.
    EXPECT_LT(editor.buffer().undo_chars(), 1000u);
    // 1,048,576 + 1 - 150 = 1,048,427 bytes.
    EXPECT_EQ(editor.text().size(), pasted.size() + 1 - 150);
    // Ctrl-_ is undo; each backspace was its own step, so 150 undos bring back "y".
    for (int i = 0; i < 150; ++i)
        editor.handle(Key::control('_'));
    EXPECT_TRUE(editor.text() == pasted + "y");
    editor.handle(Key::control('_'));
    EXPECT_TRUE(editor.text() == pasted);
    editor.handle(Key::control('_'));
    EXPECT_EQ(editor.text(), "");

    // Steps past the bound are forgotten oldest first; the newest still undo.
    editor.reset();
    editor.handle(Key::paste(pasted));
    // Ctrl-U removes a whole line here, so undo must hold the removed text.
    editor.handle(Key::control('u'));  // removes the whole line: one large step
    editor.handle(Key::paste("short"));
    editor.handle(Key::control('u'));
    // After the large step is pushed out, the record stays within the bound.
    EXPECT_LE(editor.buffer().undo_chars(), Buffer::MAX_UNDO_CHARS);
    // The newest step, removing "short", still undoes.
    editor.handle(Key::control('_'));
    EXPECT_EQ(editor.text(), "short");
}

// An input taller than the screen: the screen shows the rows around the cursor, whole
// and in place, whatever moves the cursor or changes the text.
TEST(EditingTest, InputTallerThanTheScreenShowsTheRowsAroundTheCursor) {
    const std::size_t width = 20, height = 6;
    // 20 columns by 6 rows: a 150-letter line plus "> " needs 8 rows.
    EditorScreen t(width, height);
    // The rows of the whole prompt, as an unbounded screen would show them.
    auto rows_of = [&](const std::string& line) {
        std::string all = "> " + line;
        std::vector<std::string> rows;
        for (std::size_t at = 0; at == 0 || at <= all.size(); at += width)
            rows.push_back(all.substr(at, width));
        return rows;
    };
    auto window = [&](const std::vector<std::string>& rows, std::size_t first) {
        std::string out;
        for (std::size_t r = first; r < std::min(rows.size(), first + height); ++r)
            out += support::text::rstrip(rows[r]) + "\n";
        return out;
    };
    std::string line;
    // 150 letters cycling a to z, so rows differ and a misplaced row would show.
    for (int i = 0; i < 150; ++i)
        line += static_cast<char>('a' + i % 26);
    t.type(line);
    // 152 characters make rows 0 to 7, the last holding 12.
    std::vector<std::string> rows = rows_of(line);  // 8 rows: the cursor on the last
    ASSERT_EQ(rows.size(), 8u);
    // The cursor is on row 7, so the six visible rows start at 7 - 6 + 1 = 2, and the cursor sits
    // on the bottom row at column 12.
    EXPECT_EQ(t.screen.text(), window(rows, 2));
    EXPECT_EQ(t.screen.cursor_row(), height - 1);
    EXPECT_EQ(t.screen.cursor_col(), 12u);

    t.type("\x01");  // Home: the window starts at the prompt
    EXPECT_EQ(t.screen.text(), window(rows, 0));
    EXPECT_EQ(t.screen.cursor_row(), 0u);
    EXPECT_EQ(t.screen.cursor_col(), 2u);

    // Ctrl-E is End; "XY" makes 154 characters, still 8 rows, so the window again starts at row 2.
    t.type("XY\x05");  // typed at the start, then End
    rows = rows_of("XY" + line);
    EXPECT_EQ(t.screen.text(), window(rows, 2));
    EXPECT_EQ(t.screen.cursor_row(), height - 1);

    // With a menu open the rows below the cursor hold it, and Enter leaves the screen whole.
    t.editor.set_completer(fixed_completer({{"one", 0, "", 0}, {"two", 0, "", 0}}));
    // "one" and "two" share nothing, so the menu opens with two rows below the input.
    t.type("\t");
    std::vector<std::string> with_menu(rows.begin(), rows.end());
    with_menu.push_back(" one");
    with_menu.push_back(" two");
    // The menu adds rows 8 and 9; to show them the window starts at 4, and the cursor row 7
    // appears at screen row 3.
    EXPECT_EQ(t.screen.text(), window(with_menu, 4));
    EXPECT_EQ(t.screen.cursor_row(), 3u);
    // Escape closes the menu, then Enter accepts; the last frame drops the menu rows and shows the
    // input as before.
    t.type("\x1b\r");
    EXPECT_EQ(t.screen.text(), window(rows, 2)) << "the final frame";
}

// Completion in the background: Tab records a request, the answer opens the menu only
// while the line and cursor are as they were when it was asked.
TEST(BackgroundCompletionTest, AnswerOpensTheMenuOnlyForTheLineItWasAskedFor) {
    struct Case {
        const char* name;
        std::string keys_before_answer;
        std::string line;  // after the answer, "|" at the cursor
        bool menu;
    };
    // Only the case that leaves line and cursor unchanged opens the menu; the answer changes no
    // text in any case, since the items share only "a".
    const Case cases[] = {
        {"nothing typed", "", "run a|", true},
        {"a letter typed", "x", "run ax|", false},
        {"the cursor moved", LEFT, "run |a", false},
        {"escape", "\x1b", "run a|", false},
    };
    for (const Case& c : cases) {
        EditorScreen t;
        std::vector<std::string> asked;
        t.editor.set_completer([&asked](std::string_view before) {
            asked.emplace_back(before);
            return std::vector<CompletionItem>{{"alpha", -1, "", 0}, {"apple", -1, "", 0}};
        });
        // In background mode Tab records a request instead of calling the completer.
        t.editor.set_completion_in_background(true);
        t.type("run a\t");
        EXPECT_TRUE(asked.empty()) << c.name << ": the completer ran on the editing thread";
        EXPECT_TRUE(t.editor.completion_pending()) << c.name;
        std::optional<CompletionRequest> request = t.editor.take_completion_request();
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(request->text_before_cursor, "run a");
        EXPECT_FALSE(t.editor.take_completion_request()) << c.name << ": taken once";
        t.type(c.keys_before_answer);
        // The test plays the background worker: it runs the completer on the request's text and
        // delivers by the request's id.
        t.editor.deliver_completion(request->id, t.editor.completer()(request->text_before_cursor));
        // Delivery changes the editor outside type(), so the test draws by hand.
        t.draw();
        EXPECT_EQ(marked(t.editor), c.line) << c.name;
        EXPECT_EQ(t.editor.completion() != nullptr, c.menu) << c.name;
    }
}

// Ctrl-C or Enter drops the awaited answer. After reset the same text "a" is typed again, yet the
// old id still opens nothing, so the id, not the text, decides.
TEST(BackgroundCompletionTest, CtrlCAndEnterDropTheAwaitedAnswer) {
    for (const char* key : {"\x03", "\r"}) {
        EditorScreen t;
        t.editor.set_completer(fixed_completer({{"alpha", -1, "", 0}}));
        t.editor.set_completion_in_background(true);
        t.type("a\t");
        std::optional<CompletionRequest> request = t.editor.take_completion_request();
        ASSERT_TRUE(request);
        t.type(key);
        EXPECT_FALSE(t.editor.completion_pending()) << key;
        t.editor.reset();
        t.type("a");  // the same text again, on a new line
        t.editor.deliver_completion(request->id, {{"alpha", -1, "", 0}});
        EXPECT_EQ(marked(t.editor), "a|") << key;
        EXPECT_EQ(t.editor.completion(), nullptr) << key;
    }
}

TEST(BackgroundCompletionTest, TabWhileWaitingAsksOnceAndTheAnswerIsWrittenAsTabWrites) {
    EditorScreen t;
    t.editor.set_completer(fixed_completer({{"alpha", -1, "", 0}}));
    t.editor.set_completion_in_background(true);
    // The second Tab finds a request already waiting and adds none.
    t.type("a\t\t");
    std::optional<CompletionRequest> request = t.editor.take_completion_request();
    ASSERT_TRUE(request);
    EXPECT_FALSE(t.editor.take_completion_request());
    t.editor.deliver_completion(request->id, {{"alpha", -1, "", 0}});
    // A single item is written whole with no menu, as a synchronous Tab does.
    EXPECT_EQ(marked(t.editor), "alpha|");
    EXPECT_EQ(t.editor.completion(), nullptr);
}

// A command palette built from program bindings: "/" as the first word opens the
// menu with nothing highlighted, letters narrow it, Enter on a palette entry puts the
// command on the line without submitting it.
class PaletteBindingsTest : public ::testing::Test {
  protected:
    // The mark carried by palette items; the first Enter binding checks it, so ordinary
    // completions (mark 0) keep Enter's default.
    static constexpr int PALETTE = 1;

    // Only the text before the cursor counts: it must start with "/" and hold no space, so
    // "execute /" and "ls /" are not in the palette, while "/da." is, with no matches.
    static bool in_palette(const Editor& e) {
        std::string before = e.text_before_cursor();
        return !before.empty() && before[0] == '/' && before.find(' ') == std::string::npos;
    }
    // Restarts completion after each edit so the menu follows the new query; with false it opens
    // with nothing highlighted.
    static void reopen(Editor& e) {
        if (in_palette(e))
            e.start_completion(false);
    }

    void SetUp() override {
        t.editor.set_completer([](std::string_view before) {
            std::vector<CompletionItem> items;
            if (!before.empty() && before[0] == '/') {
                std::string query(before.substr(1));
                for (const char* name : {"dataset", "dataset pull", "execute", "status"}) {
                    if (std::string_view(name).starts_with(query))
                        items.push_back({name, -static_cast<int>(before.size()), "", PALETTE});
                }
            } else if (before == "exe") {
                items.push_back({"execute", -3, "", 0});
            }
            return items;
        });
        KeyMap keys;
        // Bound with no condition; the cases show it inserts one slash even with a repeat count
        // ("\x1b" "3/" gives "/").
        keys.bind(Key::character('/'), [](Editor& e, const KeyEvent&) {
            e.insert_text("/");
            reopen(e);
        });
        // Enter on a highlighted palette item closes the menu and leaves the item on the line,
        // giving no outcome instead of submitting.
        keys.bind(
            Key::of(KeyCode::enter), [](Editor& e, const KeyEvent&) { e.drop_completion(); },
            [](const Editor& e) {
                const CompletionState* menu = e.completion();
                return menu && menu->current() && menu->current()->mark == PALETTE;
            });
        // Enter in the palette with nothing highlighted writes the first item, then closes the
        // menu. When neither condition holds, Enter keeps its default and submits.
        keys.bind(
            Key::of(KeyCode::enter),
            [](Editor& e, const KeyEvent&) {
                e.go_to_completion(0);
                e.drop_completion();
            },
            [](const Editor& e) {
                const CompletionState* menu = e.completion();
                return in_palette(e) && menu && !menu->selected() && !menu->items().empty();
            });
        // The letter bindings apply only in the palette; elsewhere letters are typed as usual.
        for (char c = 'a'; c <= 'z'; ++c) {
            keys.bind(
                Key::character(c),
                [c](Editor& e, const KeyEvent& event) {
                    // event.repeat carries an Escape-digit count, so "\x1b" "3d" inserts "ddd".
                    e.insert_text(std::string(static_cast<std::size_t>(event.repeat), c));
                    reopen(e);
                },
                in_palette);
        }
        keys.bind(
            Key::of(KeyCode::backspace),
            [](Editor& e, const KeyEvent& event) {
                // With a count of 3, "/dddd" becomes "/d", and the menu reopens for "d" with two
                // items.
                e.delete_before_cursor(static_cast<std::size_t>(event.repeat));
                // On "/" alone the deletion empties the line; reopen then does nothing, and the
                // menu stays closed.
                reopen(e);
            },
            in_palette);
        t.editor.set_key_map(std::move(keys));
    }

    // Zero stands for a closed menu as well as an empty one.
    std::size_t items() const {
        const CompletionState* menu = t.editor.completion();
        return menu ? menu->items().size() : 0;
    }
    bool open_with_nothing_selected() const {
        const CompletionState* menu = t.editor.completion();
        return menu && !menu->selected();
    }

    EditorScreen t;
};

TEST_F(PaletteBindingsTest, SlashAndLettersOpenAndNarrowTheMenu) {
    struct Case {
        std::string keys;
        std::string line;
        std::size_t items;  // 0: no menu
    };
    // "/x" and "/da." match nothing, and "/da" then Escape closes the menu, so these cases show no
    // menu.
    const Case cases[] = {
        {"/", "/|", 4},
        {"/d", "/d|", 2},
        {"/dat", "/dat|", 2},
        {"/e", "/e|", 1},
        {"/x", "/x|", 0},
        {"/d\x7f", "/|", 4},
        {"/\x7f", "|", 0},
        {"execute /", "execute /|", 0},
        {"/da.", "/da.|", 0},
        {"/da\x1b", "/da|", 0},
        {"/\x1b"
         "3d",
         "/ddd|", 0},
        {"/dddd\x1b"
         "3\x7f",
         "/d|", 2},
        {"\x1b"
         "3/",
         "/|", 4},
    };
    for (const Case& c : cases) {
        t.editor.reset();
        t.type(c.keys);
        EXPECT_EQ(marked(t.editor), c.line) << c.keys;
        EXPECT_EQ(items(), c.items) << c.keys;
        if (c.items > 0) {
            EXPECT_TRUE(open_with_nothing_selected()) << c.keys;
        }
    }
}

TEST_F(PaletteBindingsTest, EnterPutsTheEntryOnTheLineWithoutSubmitting) {
    // "/exe" leaves one item with nothing highlighted, so Enter writes "execute" through the
    // second binding and does not submit.
    EXPECT_EQ(t.last("/exe\r"), Outcome::none);
    EXPECT_EQ(marked(t.editor), "execute|");
    EXPECT_EQ(t.editor.completion(), nullptr);
    // The space is not bound, and the line no longer starts with "/", so Enter submits.
    EXPECT_EQ(t.last(" --timeout 600\r"), Outcome::accepted);
    EXPECT_EQ(t.editor.accepted_line(), "execute --timeout 600");

    t.editor.reset();
    // Two Downs highlight "dataset pull" and write it over "/d".
    t.type(std::string("/d") + DOWN + DOWN);
    EXPECT_EQ(marked(t.editor), "dataset pull|");
    // The line now has no slash, but the highlighted item carries PALETTE, so the first binding
    // closes the menu without submitting; the next Enter submits.
    EXPECT_EQ(t.last("\r"), Outcome::none);
    EXPECT_EQ(marked(t.editor), "dataset pull|");
    EXPECT_EQ(t.last("\r"), Outcome::accepted);
}

TEST_F(PaletteBindingsTest, EnterKeepsItsDefaultOutsideThePalette) {
    struct Case {
        std::string keys;
        std::string accepted;
    };
    // "exe" gets one ordinary item with mark 0, written by Tab with no menu, so one Enter submits.
    const Case cases[] = {
        {"exe\t\r", "execute"},  // an ordinary completion submits with one Enter
        {"/x\r", "/x"},          // a palette line whose menu is empty
        {"ls /\r", "ls /"},
    };
    for (const Case& c : cases) {
        t.editor.reset();
        EXPECT_EQ(t.last(c.keys), Outcome::accepted) << c.keys;
        EXPECT_EQ(t.editor.accepted_line(), c.accepted) << c.keys;
    }
}

TEST_F(PaletteBindingsTest, EscapeClosesTheMenuAndTheNextLetterOpensItAgain) {
    t.type("/da");
    t.type("\x1b");
    EXPECT_EQ(t.editor.completion(), nullptr);
    EXPECT_EQ(t.screen.text(), "> /da\n");
    // With the menu closed, neither Enter binding's condition holds.
    EXPECT_EQ(t.last("\r"), Outcome::accepted) << "a closed menu: Enter submits";
    EXPECT_EQ(t.editor.accepted_line(), "/da");

    t.editor.reset();
    t.type("/da");
    t.type("\x1b");
    // The letter binding reopens the menu for "/dat", which matches two items.
    t.type("t");
    EXPECT_EQ(items(), 2u);
    EXPECT_TRUE(open_with_nothing_selected());
}

TEST_F(PaletteBindingsTest, OnlyTheTextBeforeTheCursorCounts) {
    // Ctrl-A moves to the start before "/", so the text before the cursor is "/" alone: an empty
    // query that matches all four items.
    t.type("status\x01/");
    EXPECT_EQ(marked(t.editor), "/|status");
    EXPECT_EQ(items(), 4u);
    t.type("\r");
    // Enter writes the first item over the slash alone (start -1) and keeps "status" after the
    // cursor.
    EXPECT_EQ(marked(t.editor), "dataset|status");
}

}  // namespace
}  // namespace lineedit_testing
