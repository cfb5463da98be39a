// The shell's completer and the palette's key bindings on the line editor.
#include "tarrow/completion/prompt.h"

#include <string>
#include <vector>

#include "lineedit/editor.h"
#include "tarrow/completion/completion.h"
#include "tarrow/ui/ui.h"

namespace tarrow::completion {

namespace {

using lineedit::CompletionItem;
using lineedit::Editor;
using lineedit::Key;
using lineedit::KeyEvent;

int back(std::string_view text) {
    return -static_cast<int>(ui::detail::code_points(text));
}

// How far back a literal or palette item reaches: over the partial word as split_line
// returns it, so an opening quote typed in front of it stays. A word typed in full between
// quotes (the cursor after the closing one) is replaced whole, quotes included.
int word_start(const SplitLine& split) {
    const std::string& raw = split.raw_word;
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        return -static_cast<int>(split.span());
    return back(split.word);
}

// The text before the cursor is a palette line. Only its first PALETTE_LOOKAHEAD characters
// are read: a line whose cursor stands further in is none (its query would be longer than
// any entry, so the palette could offer nothing), which keeps every key on a pasted long
// line as cheap as on a short one.
bool in_the_palette(const Editor& editor) {
    const lineedit::Buffer& line = editor.buffer();
    if (line.cursor() > PALETTE_LOOKAHEAD)
        return false;
    return opens_palette(
        lineedit::to_utf8(std::u32string_view(line.chars()).substr(0, line.cursor())));
}

bool palette_entry_is_selected(const Editor& editor) {
    const lineedit::CompletionState* menu = editor.completion();
    return menu && menu->current() && menu->current()->mark == PALETTE_COMPLETION;
}

bool palette_open_with_nothing_selected(const Editor& editor) {
    if (!in_the_palette(editor))
        return false;
    const lineedit::CompletionState* menu = editor.completion();
    return menu && !menu->selected() && !menu->items().empty();
}

// Asks for the menu again, narrowed to the line, while the line is a palette line.
void reopen(Editor& editor) {
    if (in_the_palette(editor))
        editor.start_completion(/*select_first=*/false);
}

}  // namespace

lineedit::Completer make_completer(std::shared_ptr<const cmd::Group> tree, ProjectSource project) {
    return [tree = std::move(tree), project = std::move(project)](std::string_view before_cursor) {
        const cmd::Group& group = *tree;
        const SplitLine split = split_line(before_cursor);
        const std::optional<fs::path> folder = project ? project() : std::nullopt;
        std::vector<CompletionItem> items;
        if (opens_palette(before_cursor)) {
            for (const Candidate& entry : completions_for(group, split.tokens, split.word, folder))
                items.push_back({entry.text, back(split.word), entry.meta, PALETTE_COMPLETION});
            return items;
        }
        if (const std::optional<PathKind> kind =
                path_kind_for(group, split.tokens, split.word, folder)) {
            // Path texts are whole words, quoted where needed: they replace what was typed.
            const int start = -static_cast<int>(split.span());
            for (const Candidate& entry : path_candidates(*kind, split.word))
                items.push_back({entry.text, start, entry.meta, 0});
            return items;
        }
        const int start = word_start(split);
        for (const Candidate& entry : completions_for(group, split.tokens, split.word, folder))
            items.push_back({entry.text, start, entry.meta, 0});
        return items;
    };
}

lineedit::KeyMap make_palette_key_bindings(lineedit::KeyMap keys) {
    // "/" inserts one slash whatever the repeat count, then opens the palette when the
    // slash landed where a palette line begins.
    keys.bind(Key::character(U'/'), [](Editor& editor, const KeyEvent&) {
        editor.insert_text(PALETTE_PREFIX);
        reopen(editor);
    });
    // Enter on a highlighted palette entry: the entry is already on the line; close the
    // menu and do not submit.
    keys.bind(
        Key::of(lineedit::KeyCode::enter),
        [](Editor& editor, const KeyEvent&) { editor.drop_completion(); },
        palette_entry_is_selected);
    // Enter on a narrowed palette with nothing highlighted: take the first entry.
    keys.bind(
        Key::of(lineedit::KeyCode::enter),
        [](Editor& editor, const KeyEvent&) {
            editor.go_to_completion(0);
            editor.drop_completion();
        },
        palette_open_with_nothing_selected);
    for (char c : PALETTE_KEYS) {
        keys.bind(
            Key::character(static_cast<char32_t>(c)),
            [c](Editor& editor, const KeyEvent& event) {
                editor.insert_text(
                    std::string(static_cast<std::size_t>(std::max(event.repeat, 1)), c));
                reopen(editor);
            },
            in_the_palette);
    }
    keys.bind(
        Key::of(lineedit::KeyCode::backspace),
        [](Editor& editor, const KeyEvent& event) {
            editor.delete_before_cursor(static_cast<std::size_t>(std::max(event.repeat, 1)));
            reopen(editor);
        },
        in_the_palette);
    return keys;
}

}  // namespace tarrow::completion
