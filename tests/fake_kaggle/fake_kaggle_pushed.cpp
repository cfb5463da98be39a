// What a run of the pushed notebook leaves behind, derived from the notebook itself: the
// executed notebook GetKernel returns and the tracker's progress file among the outputs.
// Kaggle runs the cells; the fake only pretends to, but with the pushed cells, so a client
// sees an executed notebook and progress rows that match what it pushed.
#include "fake_kaggle/fake_kaggle_state.h"

#include <cstdio>

namespace fake_kaggle::detail {

namespace {

// The file the tracker cell writes in the kernel's working folder.
constexpr const char* PROGRESS_FILE = "_tarrow_progress.json";

// The pushed notebook's cells; nullopt when the text is no notebook.
std::optional<Json> pushed_notebook(const std::string& text) {
    Json notebook = Json::parse(text, nullptr, false);
    if (notebook.is_discarded() || !notebook.is_object())
        return std::nullopt;
    auto cells = notebook.find("cells");
    if (cells == notebook.end() || !cells->is_array())
        return std::nullopt;
    return notebook;
}

bool is_code(const Json& cell) {
    return cell.is_object() && cell.value("cell_type", "") == "code";
}

// The tracker cell, which the tracker does not count: its source begins with its marker.
bool is_tracker(const Json& cell) {
    static const std::string marker = "# \u2500\u2500 tarrow cell tracker";
    const Json source = cell.value("source", Json(""));
    std::string text;
    if (source.is_string())
        text = source.get<std::string>();
    else if (source.is_array())
        for (const Json& line : source)
            text += line.is_string() ? line.get<std::string>() : "";
    return text.rfind(marker, 0) == 0;
}

// Seconds since the run started when the n-th code cell (from 1) finished.
double finished_at(int n) {
    return 0.8 * n;
}

}  // namespace

std::string executed_from_push(const std::string& pushed_text) {
    auto notebook = pushed_notebook(pushed_text);
    if (!notebook)
        return pushed_text;
    int count = 0;
    for (auto& cell : (*notebook)["cells"]) {
        if (!is_code(cell))
            continue;
        ++count;
        cell["execution_count"] = count;
        Json output = Json::object();
        output["name"] = "stdout";
        output["output_type"] = "stream";
        output["text"] = Json::array({"cell " + std::to_string(count) + " ran\n"});
        cell["outputs"] = Json::array({output});
    }
    return notebook->dump(1);
}

std::optional<std::string> progress_from_push(const std::string& pushed_text) {
    auto notebook = pushed_notebook(pushed_text);
    if (!notebook)
        return std::nullopt;
    // One entry per executed cell, as the tracker writes them: one line, Python's default
    // separators.
    std::string rows;
    int count = 0;
    for (const auto& cell : (*notebook)["cells"]) {
        if (!is_code(cell) || is_tracker(cell))
            continue;
        ++count;
        const double elapsed = finished_at(count);
        const int second = static_cast<int>(elapsed);
        char row[160];
        std::snprintf(row, sizeof row,
                      R"({"cell": %d, "elapsed": %.1f, "ts": "10:00:%02d", "status": "done"})",
                      count, elapsed, second % 60);
        rows += (rows.empty() ? "" : ", ") + std::string(row);
    }
    return R"({"cells": [)" + rows + "]}";
}

std::vector<File> served_outputs(const KernelState& kernel) {
    std::vector<File> files = kernel.kernel.outputs;
    if (kernel.kernel.progress_from_push) {
        if (auto progress = progress_from_push(kernel.pushed_text))
            files.push_back(File{PROGRESS_FILE, *progress});
    }
    return files;
}

std::string executed_notebook(const KernelState& kernel) {
    if (kernel.kernel.executed_from_push && !kernel.pushed_text.empty())
        return executed_from_push(kernel.pushed_text);
    return kernel.kernel.notebook_source.empty() ? kernel.pushed_text
                                                 : kernel.kernel.notebook_source;
}

}  // namespace fake_kaggle::detail
