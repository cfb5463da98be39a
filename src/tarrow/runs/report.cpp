// The per-cell report at the end of a run.
#include <algorithm>

#include "support/files.h"
#include "support/json.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/runtime.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs::detail {

namespace {

using notebook::ReportRow;

// The tracker's rows, when this run's pull brought a usable progress file home; an empty
// list otherwise (nothing is said about an unusable one: the notebook takes over).
std::vector<ReportRow> tracker_rows(const fs::path& outputs_dir,
                                    const std::vector<std::string>& pulled_files) {
    // The progress file counts only when its resolved path appears in this run's pulled list, so a
    // progress file left over from an earlier pull, which is not in the list, gives no rows.
    const fs::path progress = outputs_dir / identity::PROGRESS_FILE;
    try {
        const std::string pulled = support::files::resolve(progress).string();
        if (std::find(pulled_files.begin(), pulled_files.end(), pulled) == pulled_files.end())
            return {};
        return notebook::progress_as_report(
            notebook::read_pulled_json(progress, notebook::MAX_PROGRESS_BYTES));
    } catch (const std::exception&) {
        return {};
    }
}

// Any status other than these three, such as "running", shows "?".
std::string_view status_icon(std::string_view status) {
    if (status == "done")
        return "✓";
    if (status == "error")
        return "✗";
    if (status == "skipped")
        return "—";
    return "?";
}

// "#3" for a set execution count; "#—" for none, 0 or an empty value.
std::string cell_label(const support::json::Json& exec_count) {
    if (!runtime::is_on(exec_count))
        return "#—";
    // A string count is shown as it is and any other value through dump_line, so both "3" and 3
    // give "#3".
    return "#" + (exec_count.is_string() ? exec_count.get<std::string>()
                                         : support::json::dump_line(exec_count));
}

}  // namespace

void show_cell_report(const fs::path& notebook_path, const std::optional<fs::path>& outputs_dir,
                      const std::vector<std::string>& pulled_files) {
    std::vector<ReportRow> rows;
    // The third column's heading names where the rows came from: tracker rows carry elapsed times,
    // notebook rows their last output.
    std::string third = "Elapsed";
    if (outputs_dir)
        rows = tracker_rows(*outputs_dir, pulled_files);
    // The notebook is read when there is no outputs folder or the tracker gave no rows; the
    // heading switches with it.
    if (rows.empty()) {
        third = "Last output";
        try {
            rows = notebook::parse_executed_notebook(notebook_path);
        } catch (const std::exception&) {
            // An unreadable notebook ends the report quietly: no table and no message.
            return;
        }
    }
    if (rows.empty())
        return;

    ui::header("Cell Execution Report");
    std::vector<ui::Row> table;
    int done = 0, errors = 0;
    for (const ReportRow& row : rows) {
        // Each comparison adds 1 when it holds; statuses done, error, skipped give "3 cell(s) — 1
        // done 1 error(s)".
        done += row.status == "done";
        errors += row.status == "error";
        table.push_back({cell_label(row.exec_count),
                         std::string(status_icon(row.status)) + " " + row.status,
                         row.preview.empty() ? "—" : row.preview});
    }
    ui::print_table(std::to_string(rows.size()) + " cell(s)  —  " + std::to_string(done) +
                        " done  " + std::to_string(errors) + " error(s)",
                    {"Cell", "Status", third}, table);
}

}  // namespace tarrow::cli_runs::detail
