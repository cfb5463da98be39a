// How long one key press takes at the prompt, from the key to the bytes of the redraw:
// the editor handles the key (with a history of 10,000 lines to suggest from), the
// renderer lays out the message, the line, the right prompt, the suggestion and an open
// completion menu, and the painter computes the bytes. The budget is well under a
// millisecond per key.
//   lineedit-bench [ITERATIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lineedit/editor.h"
#include "lineedit/render.h"

namespace {

using namespace lineedit;
using Clock = std::chrono::steady_clock;

constexpr double BUDGET_US = 250.0;

std::shared_ptr<History> big_history() {
    auto history = std::make_shared<History>();
    for (int i = 0; i < 10000; ++i)
        history->add("kernel push --dir ~/notebooks/project-" + std::to_string(i) +
                     " --timeout 600");
    return history;
}

// Average microseconds per key for `keys`, repeated `iterations` times.
double measure(Editor& editor, const std::vector<Key>& keys, int iterations, std::size_t& bytes) {
    Theme theme = Theme::colored();
    Painter painter(ColorDepth::truecolor);
    std::vector<Fragment> message = {{"╭──────────────────────────────────────────────╮\n", {}},
                                     {"│ > ", {}}};
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        for (const Key& key : keys) {
            editor.handle(key);
            View view = editor.view();
            view.message = message;
            view.right_prompt = {{" project  ·  GPU 12.5h ", {}}};
            view.theme = &theme;
            bytes += painter.paint(render(view, 100, 40)).size();
        }
    }
    std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / (static_cast<double>(iterations) * static_cast<double>(keys.size()));
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::size_t bytes = 0;

    Editor typing;
    typing.set_history(big_history());
    typing.set_text("kernel push --dir ~/notebooks/proj");
    // A character in and out again: the suggestion is looked up anew for each text.
    double typing_us =
        measure(typing, {Key::character('x'), Key::of(KeyCode::backspace)}, iterations, bytes);

    Editor menu;
    std::vector<CompletionItem> items;
    for (int i = 0; i < 40; ++i)
        items.push_back({"command-" + std::to_string(i), -1,
                         "What command " + std::to_string(i) + " does, in one line", 0});
    menu.set_completer([items](std::string_view) { return items; });
    menu.set_text("c");
    menu.start_completion(false);
    double menu_us = measure(menu, {Key::of(KeyCode::down)}, iterations, bytes);

    std::printf("typing with a 10,000-line history: %.1f us per key\n", typing_us);
    std::printf("moving through a 40-item menu:      %.1f us per key\n", menu_us);
    std::printf("(%zu bytes painted)\n", bytes);
    bool ok = typing_us < BUDGET_US && menu_us < BUDGET_US;
    std::printf("%s (budget %.0f us)\n", ok ? "within budget" : "OVER BUDGET", BUDGET_US);
    return ok ? 0 : 1;
}
