// The project and run commands: the run pipeline and what it prints at the end of a run.
//
// Owns the per-cell report printed after a run's outputs and executed notebook were
// pulled: rows from the tracker's progress file when this run's pull brought one home,
// else from the executed notebook (both built by the notebook module). The report is a
// display step: it prints or stays silent, and never fails the run for a file it cannot
// use. Runs on the main thread; prints through ui only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarrow::cli_runs {

namespace fs = std::filesystem;

namespace detail {

// Prints the "Cell Execution Report" of a run, or nothing when neither source yields a
// row. `notebook_path` is the executed notebook as pulled; `outputs_dir` the run's output
// folder (none: the progress file is not looked for); `pulled_files` the files this run's
// pull wrote (api::OutputPull::files), so a progress file an earlier run left in a reused
// folder is never taken for this run's.
void show_cell_report(const fs::path& notebook_path, const std::optional<fs::path>& outputs_dir,
                      const std::vector<std::string>& pulled_files);

}  // namespace detail

}  // namespace tarrow::cli_runs
