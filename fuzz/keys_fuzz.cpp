// The line editor's input path over any terminal bytes.
//  - The key decoder gives the same keys (pasted text included) whether the bytes arrive
//    whole or cut into pieces at any points (the first input byte picks the cuts).
//  - Those keys drive an editor (with a history and a completer) and every state is laid
//    out and painted: the line stays UTF-8, no row is wider than the terminal, the cursor
//    lies on a row of the frame, and painting the same frame twice sends nothing the
//    second time.
#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"
#include "lineedit/editor.h"
#include "lineedit/keys.h"
#include "lineedit/render.h"
#include "support/text.h"

namespace {

using namespace lineedit;

std::vector<Key> decode(std::string_view bytes, std::uint8_t step) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    fuzz::in_pieces(bytes, step, [&](std::string_view piece) {
        for (auto& key : decoder.feed(piece))
            keys.push_back(std::move(key));
    });
    for (auto& key : decoder.flush())
        keys.push_back(std::move(key));
    return keys;
}

bool same_keys(const std::vector<Key>& a, const std::vector<Key>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]) || a[i].text != b[i].text)
            return false;
    return true;
}

std::vector<CompletionItem> complete(std::string_view before_cursor) {
    static const std::vector<std::string> words = {"push", "pull", "status", "datasets",
                                                   "--dir", "--json", "日本語", "e\xCC\x81t\xC3\xA9"};
    const std::size_t blank = before_cursor.find_last_of(' ');
    const std::string_view word =
        blank == std::string_view::npos ? before_cursor : before_cursor.substr(blank + 1);
    std::vector<CompletionItem> items;
    for (const auto& candidate : words)
        if (candidate.starts_with(word))
            items.push_back({candidate, -static_cast<int>(support::text::decode(word).size()),
                             "a description", 0});
    return items;
}

void check_frame(const Frame& frame, std::size_t width) {
    FUZZ_CHECK(!frame.rows.empty());
    FUZZ_CHECK(frame.cursor_row < frame.rows.size());
    FUZZ_CHECK(frame.cursor_col <= width);
    for (const auto& row : frame.rows) {
        FUZZ_CHECK(row.width <= width);
        std::size_t columns = 0;
        for (const auto& fragment : row.fragments)
            columns += support::text::display_width(fragment.text);
        FUZZ_CHECK(columns == row.width);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Cursor cursor(data, size);
    const std::uint8_t step = cursor.byte();
    const std::size_t width = cursor.byte() % 100 + 8;
    const std::size_t height = cursor.byte() % 30 + 4;
    const std::string_view bytes = cursor.rest();

    const auto whole = decode(bytes, 0);
    FUZZ_CHECK(same_keys(whole, decode(bytes, step)));

    auto history = std::make_shared<History>();
    for (const char* line : {"push --dir notebooks", "status", "pull --dir out", "日本語 テキスト"})
        history->add(line);
    Editor editor;
    editor.set_history(history);
    editor.set_completer(complete);
    editor.set_menu_rows(height / 2);
    const Theme theme = Theme::colored();
    Painter painter(ColorDepth::truecolor);
    for (const Key& key : whole) {
        const Outcome outcome = editor.handle(key);
        FUZZ_CHECK(support::text::is_valid_utf8(editor.text()));
        View view = editor.view(outcome == Outcome::accepted);
        view.message = {{"╭─ project ─╮\n", {}}, {"│ > ", {}}};
        view.right_prompt = {{" GPU 12.5h ", {}}};
        view.theme = &theme;
        const Frame frame = render(view, width, height);
        check_frame(frame, width);
        painter.paint(frame);
        FUZZ_CHECK(painter.paint(frame).empty());
        if (outcome == Outcome::accepted || outcome == Outcome::interrupted)
            editor.reset();
    }
    return 0;
}
