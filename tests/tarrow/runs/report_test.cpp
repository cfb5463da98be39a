// The cell report at the end of a run: which source it takes (this run's progress file,
// else the executed notebook), when it stays silent, and what it prints.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace tarrow::cli_runs {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Sixty copies of the box-drawing dash form the rule; HEADER puts the report title between two
// such rules, each preceded by a line break.
const std::string RULE = [] {
    std::string rule;
    for (int i = 0; i < 60; ++i)
        rule += "─";
    return rule;
}();
const std::string HEADER = "\n" + RULE + "\n  Cell Execution Report\n" + RULE + "\n";

// Cell 3 has no elapsed time and shows "—". Cell 4's elapsed is an integer and shows as "3.0s",
// and its unknown status gets a "?" mark. The summary counts only "done" and "error", so the four
// rows give 1 and 1. An elapsed of 1.04 is printed with one decimal as "1.0s".
const std::string PROGRESS = R"({"cells": [{"cell": 1, "elapsed": 1.04, "status": "done"},
    {"cell": 2, "elapsed": 2.5, "status": "error"}, {"cell": 3, "status": "skipped"},
    {"cell": 4, "elapsed": 3, "status": "odd"}]})";
const std::string FROM_PROGRESS = HEADER +
                                  "\n"
                                  "  4 cell(s)  —  1 done  1 error(s)\n"
                                  "+------+-----------+---------+\n"
                                  "| Cell | Status    | Elapsed |\n"
                                  "+------+-----------+---------+\n"
                                  "| #1   | ✓ done    | 1.0s    |\n"
                                  "| #2   | ✗ error   | 2.5s    |\n"
                                  "| #3   | — skipped | —       |\n"
                                  "| #4   | ? odd     | 3.0s    |\n"
                                  "+------+-----------+---------+\n";

// An execution_count of 0 shows as "#—" and as skipped. The second cell counts as done, and its
// stream text is shown without the trailing line feed. Taken from the notebook, the third column
// holds the last output instead of the elapsed time.
const std::string NOTEBOOK = R"({"cells": [
    {"cell_type": "code", "execution_count": 0, "outputs": []},
    {"cell_type": "code", "execution_count": 2,
     "outputs": [{"output_type": "stream", "text": "loss 0.1\n"}]}]})";
const std::string FROM_NOTEBOOK = HEADER +
                                  "\n"
                                  "  2 cell(s)  —  1 done  0 error(s)\n"
                                  "+------+-----------+-------------+\n"
                                  "| Cell | Status    | Last output |\n"
                                  "+------+-----------+-------------+\n"
                                  "| #—   | — skipped | —           |\n"
                                  "| #2   | ✓ done    | loss 0.1    |\n"
                                  "+------+-----------+-------------+\n";

// SetUp routes the ui into a fresh capture, and the destructor restores it. The progress file sits
// directly in the output folder, and the notebook sits one folder below it in "_notebook".
class CellReportTest : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = ui::testing::reinit({}); }
    ~CellReportTest() override { ui::testing::reset(); }

    fs::path out() const { return dir_ / "out"; }
    fs::path notebook() const { return out() / "_notebook" / "nb.ipynb"; }
    fs::path progress() const { return out() / "_tarrow_progress.json"; }
    // Paths in the pulled list are resolved the same way as the listing compares them, so a listed
    // progress file is recognised as this run's.
    std::string listed(const fs::path& path) const {
        return support::files::resolve(path).string();
    }

    TempDir dir_;
    std::shared_ptr<ui::testing::Capture> capture_;
};

TEST_F(CellReportTest, SourceAndSilence) {
    enum class Expect { tracker, notebook, nothing };
    struct Case {
        std::string name;
        std::optional<std::string> progress_text;  // the file, when there is one
        bool listed;                               // named in this run's pull
        std::optional<std::string> notebook_text;  // the notebook, when there is one
        bool with_outputs_dir;
        Expect expect;
    };
    // Each case is either written as a file or left missing. The progress file counts only when it
    // is also listed, and only when an output folder is passed. A progress file that is malformed
    // or has no rows falls back to the notebook, and the report stays silent when neither source
    // yields rows.
    const Case cases[] = {
        {"this run's progress file", PROGRESS, true, NOTEBOOK, true, Expect::tracker},
        {"no output folder given", PROGRESS, true, NOTEBOOK, false, Expect::notebook},
        {"no progress file", std::nullopt, false, NOTEBOOK, true, Expect::notebook},
        {"an earlier run's progress file", PROGRESS, false, NOTEBOOK, true, Expect::notebook},
        {"progress file not valid JSON", "{\"cells\": [", true, NOTEBOOK, true, Expect::notebook},
        {"progress file a list", "[]", true, NOTEBOOK, true, Expect::notebook},
        {"progress file without cells", "{\"cells\": []}", true, NOTEBOOK, true, Expect::notebook},
        {"progress file nested too deep", "{\"cells\": " + std::string(100000, '['), true, NOTEBOOK,
         true, Expect::notebook},
        {"notebook not read when the tracker answers", PROGRESS, true, "{", true, Expect::tracker},
        {"notebook unusable", std::nullopt, false, "{\"cells\": 3}", true, Expect::nothing},
        {"notebook missing", std::nullopt, false, std::nullopt, true, Expect::nothing},
        {"no rows from either", "{}", true, "{\"cells\": [{\"cell_type\": \"markdown\"}]}", true,
         Expect::nothing},
    };
    // The output tree is rebuilt for every case, so no file from an earlier case is left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        fs::create_directories(out() / "_notebook");
        // The list always holds result.csv, so a progress file that exists but is not listed is
        // still judged against a non-empty list.
        std::vector<std::string> pulled = {listed(out() / "result.csv")};
        if (c.progress_text)
            write_file(progress(), *c.progress_text);
        if (c.listed)
            pulled.push_back(listed(progress()));
        if (c.notebook_text)
            write_file(notebook(), *c.notebook_text);
        capture_->out.clear();

        // Passing no output folder makes the notebook the only source, even when a listed progress
        // file exists.
        detail::show_cell_report(
            notebook(), c.with_outputs_dir ? std::optional<fs::path>(out()) : std::nullopt, pulled);
        const std::string expected = c.expect == Expect::tracker    ? FROM_PROGRESS
                                     : c.expect == Expect::notebook ? FROM_NOTEBOOK
                                                                    : "";
        // Each case also expects standard error to stay empty: a bad source is passed over without
        // a message.
        EXPECT_EQ(capture_->out, expected);
        EXPECT_EQ(capture_->err, "");
    }
}

// The file is looked for directly in the output folder only.
TEST_F(CellReportTest, ProgressFileInASubfolderIsNotTheRunsRecord) {
    // Listing the file in a subfolder is not enough; only the file directly under the output
    // folder counts, so the notebook report is printed.
    write_file(out() / "sub" / "_tarrow_progress.json", PROGRESS);
    write_file(notebook(), NOTEBOOK);
    detail::show_cell_report(notebook(), out(), {listed(out() / "sub" / "_tarrow_progress.json")});
    EXPECT_EQ(capture_->out, FROM_NOTEBOOK);
}

TEST_F(CellReportTest, NotebookFolderInsteadOfFilePrintsNothing) {
    // A folder where the notebook file should be is an unreadable source, and nothing is printed
    // on either stream.
    fs::create_directories(notebook());
    detail::show_cell_report(notebook(), out(), {});
    EXPECT_EQ(capture_->out + capture_->err, "");
}

TEST_F(CellReportTest, JsonModePrintsTheReportOnStandardError) {
    write_file(progress(), PROGRESS);
    // In JSON mode the whole report goes to standard error and standard output stays empty.
    ui::set_json(true);
    detail::show_cell_report(notebook(), out(), {listed(progress())});
    EXPECT_EQ(capture_->out, "");
    EXPECT_EQ(capture_->err, FROM_PROGRESS);
}

}  // namespace
}  // namespace tarrow::cli_runs
