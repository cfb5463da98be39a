// How long one key press takes at the prompt, from the key to the bytes of the redraw:
// the editor handles the key, the renderer lays out the message, the line, the right
// prompt, the suggestion and an open completion menu on an 80 x 24 screen, and the
// painter computes the bytes. Each case is timed key by key; the budget is a median of
// 200 us and a 99th percentile of 2 ms, whatever the size of the history, the menu, the line
// or the settings file: the shell's own per-key work is timed too (the palette's key
// bindings on a pasted long line, the right prompt over a large config.json). The worst
// key is shown too, but not judged: on a loaded machine a key that loses the processor
// takes a scheduler slice (about 4 ms) whatever the code does. Build with optimisation for
// figures that mean anything.
//   lineedit-bench [ITERATIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lineedit/editor.h"
#include "lineedit/render.h"
#include "tarrow/cli/cli.h"
#include "tarrow/completion/prompt.h"
#include "tarrow/repl/repl.h"

namespace {

using namespace lineedit;
using Clock = std::chrono::steady_clock;

constexpr double MEDIAN_BUDGET_US = 200.0;
constexpr double P99_BUDGET_US = 2000.0;
constexpr std::size_t WIDTH = 80;
constexpr std::size_t HEIGHT = 24;

std::shared_ptr<History> history_of(int lines) {
    auto history = std::make_shared<History>();
    for (int i = 0; i < lines; ++i)
        history->add("kernel push --dir ~/notebooks/project-" + std::to_string(i) +
                     " --timeout 600");
    return history;
}

// A configuration folder of its own for the run, holding a config.json of about `size`
// bytes with a quota snapshot in it; removed again at the end.
class Settings {
  public:
    explicit Settings(std::size_t size) {
        char name[] = "/tmp/lineedit-bench-XXXXXX";
        if (!::mkdtemp(name)) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        folder_ = name;
        ::setenv("TARROW_CONFIG_DIR", name, 1);
        std::string projects;
        for (int i = 0; projects.size() < size; ++i)
            projects += std::string(projects.empty() ? "" : ",") + "\"owner/notebook-" +
                        std::to_string(i) + "\": {\"output_dir\": \"/data/outputs/notebook-" +
                        std::to_string(i) + "\"}";
        std::ofstream(folder_ / "config.json")
            << R"({"quota": {"gpu": {"total": 30, "used": 17.5}}, "projects": {)" << projects
            << "}}";
    }
    ~Settings() {
        ::unsetenv("TARROW_CONFIG_DIR");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

  private:
    std::filesystem::path folder_;
};

struct Timing {
    double median_us = 0;
    double p99_us = 0;
    double worst_us = 0;
};

// Times each key of `keys`, repeated `iterations` times, from the key to the painted bytes.
// `right_prompt`, when given, is asked for the right prompt at every key, as the shell's is.
Timing measure(Editor& editor, const std::vector<Key>& keys, int iterations, std::size_t& bytes,
               const std::function<std::string()>& right_prompt = {}) {
    Theme theme = Theme::colored();
    Painter painter(ColorDepth::truecolor);
    std::vector<Fragment> message = {{"╭──────────────────────────────────────────────╮\n", {}},
                                     {"│ > ", {}}};
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(iterations) * keys.size());
    for (int i = 0; i < iterations; ++i) {
        for (const Key& key : keys) {
            auto start = Clock::now();
            editor.handle(key);
            View view = editor.view();
            view.message = message;
            view.right_prompt = {
                {right_prompt ? " " + right_prompt() + " " : " project  ·  GPU 12.5h ", {}}};
            view.theme = &theme;
            bytes += painter.paint(render(view, WIDTH, HEIGHT)).size();
            std::chrono::duration<double, std::micro> spent = Clock::now() - start;
            times.push_back(spent.count());
        }
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 99 / 100], times.back()};
}

struct Case {
    const char* name;
    std::function<Timing(int, std::size_t&)> run;
};

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
    std::size_t bytes = 0;

    const Case cases[] = {
        {"typing with a 10,000-line history",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_history(history_of(10000));
             e.set_text("kernel push --dir ~/notebooks/proj");
             // A character in and out again: the suggestion is looked up anew for each text.
             return measure(e, {Key::character('x'), Key::of(KeyCode::backspace)}, n, b);
         }},
        {"Up matching nothing, 100,000-line history",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_history(history_of(100000));
             e.set_text("zzz");
             return measure(e, {Key::of(KeyCode::up), Key::of(KeyCode::down)}, n, b);
         }},
        {"Up and Down through a 100,000-line history",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_history(history_of(100000));
             e.set_text("kernel push --dir ~/notebooks/project-99");
             e.run(Command::beginning_of_line);
             e.run(Command::end_of_line);
             std::vector<Key> keys(20, Key::of(KeyCode::up));
             keys.insert(keys.end(), 20, Key::of(KeyCode::down));
             return measure(e, keys, std::max(1, n / 20), b);
         }},
        {"moving through a 40-item menu",
         [](int n, std::size_t& b) {
             Editor e;
             std::vector<CompletionItem> items;
             for (int i = 0; i < 40; ++i)
                 items.push_back({"command-" + std::to_string(i), -1,
                                  "What command " + std::to_string(i) + " does, in one line", 0});
             e.set_completer([items](std::string_view) { return items; });
             e.set_text("c");
             e.start_completion(false);
             return measure(e, {Key::of(KeyCode::down)}, n, b);
         }},
        {"moving through a 100,000-item menu",
         [](int n, std::size_t& b) {
             Editor e;
             auto items = std::make_shared<std::vector<CompletionItem>>();
             for (int i = 0; i < 100000; ++i)
                 items->push_back({"file-" + std::to_string(i) + ".csv", -1, "", 0});
             e.set_completer([items](std::string_view) { return *items; });
             e.set_text("f");
             e.start_completion(false);
             std::vector<Key> keys(10, Key::of(KeyCode::down));
             keys.push_back(Key::of(KeyCode::page_down));
             keys.push_back(Key::of(KeyCode::up));
             return measure(e, keys, n, b);
         }},
        {"typing at the end of a 1 MB line",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_history(history_of(10000));
             e.set_text(std::string(1 << 20, 'x'));
             return measure(e, {Key::character('y'), Key::of(KeyCode::backspace)}, n, b);
         }},
        {"typing on a 1 MB line with the palette's keys",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_history(history_of(10000));
             e.set_completer(tarrow::completion::make_completer(tarrow::cli::shared_root()));
             e.set_key_map(tarrow::completion::make_palette_key_bindings());
             // A pasted line that begins as a palette line does.
             e.set_text("/" + std::string(1 << 20, 'x'));
             return measure(e, {Key::character('y'), Key::of(KeyCode::backspace)}, n, b);
         }},
        {"typing, a 2 MB config.json behind the right prompt",
         [](int n, std::size_t& b) {
             const Settings settings(2 << 20);
             tarrow::repl::Session session(std::filesystem::path("/data/mnist"));
             session.rprompt();  // read once already, as the shell's first prompt has
             Editor e;
             e.set_text("status");
             return measure(e, {Key::character('x'), Key::of(KeyCode::backspace)}, n, b,
                            [&session] { return session.rprompt(); });
         }},
        {"moving in the middle of a 1 MB line",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_text(std::string(1 << 20, 'x'), 1 << 19);
             return measure(e, {Key::of(KeyCode::left), Key::of(KeyCode::right)}, n, b);
         }},
        {"typing in the middle of a 1 MB line",
         [](int n, std::size_t& b) {
             Editor e;
             e.set_text(std::string(1 << 20, 'x'), 1 << 19);
             return measure(e, {Key::character('y'), Key::of(KeyCode::backspace)},
                            std::max(1, n / 10), b);
         }},
    };

    bool ok = true;
    std::printf("%-56s %10s %10s %10s\n", "per key, 80 x 24", "median us", "p99 us", "worst us");
    for (const Case& c : cases) {
        Timing t = c.run(iterations, bytes);
        bool within = t.median_us <= MEDIAN_BUDGET_US && t.p99_us <= P99_BUDGET_US;
        ok = ok && within;
        std::printf("%-56s %10.1f %10.1f %10.1f%s\n", c.name, t.median_us, t.p99_us, t.worst_us,
                    within ? "" : "  OVER");
    }
    std::printf("(%zu bytes painted)\n", bytes);
    std::printf("%s (budget: median %.0f us, 99th percentile %.0f us)\n",
                ok ? "within budget" : "OVER BUDGET", MEDIAN_BUDGET_US, P99_BUDGET_US);
    return ok ? 0 : 1;
}
