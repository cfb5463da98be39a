// How long completion takes for one keystroke: the text before the cursor split, then the
// decision asked for both halves, as the shell's completer does it. The lines are every
// prefix of every command path of the real tree followed by each of its option spellings
// and a value, plus the palette lines; runtime-name positions read a real runtime.json.
//
// Prints the slowest lines and the worst median; exits 1 when a line's median reaches a
// millisecond, which a keystroke cannot afford. Measure an optimised build:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTARROW_TESTS=OFF
//   cmake --build build-release --target completion_bench
//   build-release/bench/completion_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarrow/cli/cli.h"
#include "tarrow/completion/completion.h"
#include "tarrow/cli/dispatch.h"

namespace {

namespace fs = std::filesystem;
namespace completion = tarrow::completion;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 101;
constexpr double BUDGET_US = 1000.0;

struct Timing {
    std::string line;
    double median_us;
    double max_us;
};

// Every line worth timing: each command path with each option spelling and a value after
// it, cut at every position, and the palette.
std::vector<std::string> lines_of(const cmd::Group& root) {
    std::set<std::string> lines{"/", "/dat", "/set", "runtime use ", "runtime remove g"};
    for (const auto& entry : completion::detail::palette_entries(root)) {
        std::vector<std::string> words;
        std::string word;
        for (char c : entry.text + " ") {
            if (c == ' ') {
                words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        const auto resolved = tarrow::dispatch::resolve_path(root, words);
        std::vector<std::string> tails{" x ", " "};
        if (resolved) {
            for (const auto& param : resolved->second->params()) {
                for (const auto& spelling : completion::detail::spellings(param)) {
                    tails.push_back(" " + spelling + " x y ");
                }
            }
        }
        for (const auto& tail : tails) {
            const std::string full = entry.text + tail;
            for (std::size_t n = 0; n <= full.size(); ++n) {
                lines.insert(full.substr(0, n));
            }
        }
    }
    return {lines.begin(), lines.end()};
}

Timing time_line(const cmd::Group& root, const std::string& line,
                 const std::optional<fs::path>& project) {
    std::vector<double> samples;
    std::size_t sink = 0;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = Clock::now();
        const auto split = completion::split_line(line);
        const auto kind = completion::path_kind_for(root, split.tokens, split.word, project);
        const auto candidates =
            completion::completions_for(root, split.tokens, split.word, project);
        const auto stop = Clock::now();
        sink += candidates.size() + (kind ? 1 : 0);
        samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    std::sort(samples.begin(), samples.end());
    if (sink == static_cast<std::size_t>(-1)) {
        std::puts("");  // keeps the work from being optimised away
    }
    return {line, samples[samples.size() / 2], samples.back()};
}

}  // namespace

int main() {
    const cmd::Group& root = tarrow::cli::root();
    char folder_template[] = "/tmp/tarrow-completion-bench-XXXXXX";
    const char* made = mkdtemp(folder_template);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path project(made);
    std::ofstream(project / "runtime.json")
        << R"j({"active": "gpu", "runtimes": {"default": {"label": "CPU (default)"},)j"
        << R"j( "gpu": {"label": "GPU (T4)"}, "big": {"label": "A100 x2"}}})j";

    const auto lines = lines_of(root);
    std::vector<Timing> timings;
    for (const auto& line : lines) {
        timings.push_back(time_line(root, line, project));
    }
    fs::remove_all(project);

    std::sort(timings.begin(), timings.end(),
              [](const Timing& a, const Timing& b) { return a.median_us > b.median_us; });
    double total = 0;
    for (const auto& t : timings) {
        total += t.median_us;
    }
    std::printf("%zu lines, %d runs each; median per keystroke (split + both halves)\n",
                timings.size(), RUNS);
    std::printf("  mean of medians: %8.1f us\n", total / static_cast<double>(timings.size()));
    std::printf("slowest lines (median / max):\n");
    for (std::size_t i = 0; i < std::min<std::size_t>(8, timings.size()); ++i) {
        std::printf("  %8.1f us %8.1f us  \"%s\"\n", timings[i].median_us, timings[i].max_us,
                    timings[i].line.c_str());
    }
    std::vector<double> medians;
    double worst = 0;
    for (const auto& t : timings) {
        medians.push_back(t.median_us);
        worst = std::max(worst, t.max_us);
    }
    std::sort(medians.begin(), medians.end());
    // The line scripts/bench reads.
    std::printf("summary: median %.1f us, worst %.1f us\n", medians[medians.size() / 2], worst);
    if (timings.front().median_us >= BUDGET_US) {
        std::printf("over budget: a keystroke must answer in well under %.0f us\n", BUDGET_US);
        return 1;
    }
    return 0;
}
