// An editor drawn on an in-memory screen: keys go in as the bytes a terminal sends, the
// editor handles them, and every batch is rendered and painted onto a ScreenModel, as
// the terminal driver does, without a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lineedit/editor.h"
#include "lineedit/keys.h"
#include "lineedit/render.h"
#include "screen_model.h"

namespace lineedit_testing {

using namespace lineedit;

// The line with "|" at the cursor ("ab|c").
inline std::string marked(const Editor& editor) {
    return editor.text_before_cursor() + "|" + editor.buffer().text_after_cursor();
}

struct EditorScreen {
    explicit EditorScreen(std::size_t width = 40, std::size_t height = 12)
        : width(width), height(height), screen(width, height) {}

    // Feeds the bytes as typed keys (a trailing lone Escape counts as the key) and draws.
    std::vector<Outcome> type(std::string_view bytes) {
        std::vector<Key> keys = decoder.feed(bytes);
        for (Key& k : decoder.flush())
            keys.push_back(std::move(k));
        return press(keys);
    }

    std::vector<Outcome> press(const std::vector<Key>& keys) {
        std::vector<Outcome> outcomes;
        for (const Key& key : keys)
            outcomes.push_back(editor.handle(key));
        draw();
        return outcomes;
    }

    // The outcome of the last key of the bytes.
    Outcome last(std::string_view bytes) {
        std::vector<Outcome> outcomes = type(bytes);
        return outcomes.empty() ? Outcome::none : outcomes.back();
    }

    void draw() {
        View view = editor.view();
        view.message = message;
        view.right_prompt = right_prompt;
        view.theme = &theme;
        screen.feed(painter.paint(render(view, width, height)));
    }

    std::size_t width, height;
    Editor editor;
    KeyDecoder decoder;
    Painter painter{ColorDepth::none};
    Theme theme = Theme::monochrome();
    std::vector<Fragment> message{{"> ", {}}};
    std::vector<Fragment> right_prompt;
    ScreenModel screen;
};

// Items for a completer from (text, start, description) triples.
inline Completer fixed_completer(std::vector<CompletionItem> items) {
    return [items](std::string_view) { return items; };
}

}  // namespace lineedit_testing
