// ctest-labels: threads
// Run outputs and the executed notebook against the in-memory client: the file list is this
// run's files only, never the log, never a stale file; refused names are reported.
#include "tarrow/api/api.h"

#include "support/errors.h"

#include "tarrow/testing/fake_client.h"
#include "tarrow/state/session.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

namespace {

namespace api = tarrow::api;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class Outputs : public ::testing::Test {
  protected:
    void SetUp() override { tarrow::session::save("tester", 7); }
    std::string real(const fs::path& p) { return fs::canonical(p).string(); }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
    TempDir dest;
};

TEST_F(Outputs, ListsThisRunsFilesSortedWithoutTheLogOrStaleFiles) {
    write_file(dest / "stale.csv", "from an earlier pull");
    write_file(dest / "model.bin", "old bytes");
    kaggle.client->output_files = {
        {"model.bin", "new bytes"}, {"plots/a.png", "png"}, {"b.csv", "1,2"}};
    kaggle.client->log_blob = "the run's log, written as <slug>.log";

    const auto pulled = api::pull_output("me/run", dest.path());
    EXPECT_EQ(pulled.files,
              (std::vector<std::string>{real(dest / "b.csv"), real(dest / "model.bin"),
                                        real(dest / "plots/a.png")}));
    EXPECT_EQ(read_file(dest / "model.bin"), "new bytes");  // fetched afresh, not kept
    EXPECT_TRUE(pulled.refused.empty());
    EXPECT_TRUE(fs::exists(dest / "run.log"));
}

// An output the run wrote under the log's usual name is the run's: it is listed and keeps its
// content; the log goes beside it and stays off the list.
TEST_F(Outputs, AnOutputNamedLikeTheLogIsListedAndKept) {
    kaggle.client->output_files = {{"run.log", "written by the notebook"}, {"a.csv", "1"}};
    kaggle.client->log_blob = "the run's log";
    const auto pulled = api::pull_output("me/run", dest.path());
    EXPECT_EQ(pulled.files,
              (std::vector<std::string>{real(dest / "a.csv"), real(dest / "run.log")}));
    EXPECT_EQ(read_file(dest / "run.log"), "written by the notebook");
    EXPECT_EQ(read_file(dest / "run.run.log"), "the run's log");
}

TEST_F(Outputs, RefusedNamesAreReportedNotWritten) {
    kaggle.client->output_files = {{"ok.txt", "1"}};
    kaggle.client->output_refused = {{"../escape.txt", "a \"..\" part"},
                                     {"/etc/x", "an absolute name"}};
    const auto pulled = api::pull_output("me/run", dest.path());
    EXPECT_EQ(pulled.files, (std::vector<std::string>{real(dest / "ok.txt")}));
    ASSERT_EQ(pulled.refused.size(), 2u);
    EXPECT_EQ(pulled.refused[0].name, "../escape.txt");
    EXPECT_EQ(pulled.refused[1].reason, "an absolute name");
}

TEST_F(Outputs, WithoutAManifestOnlyFilesThatAppearedCount) {
    write_file(dest / "old.txt", "stale");
    kaggle.client->before["download_kernel_output"] = [&] {
        write_file(dest / "new" / "fresh.txt", "new");
        write_file(dest / "run.log", "log");
    };
    const auto pulled = api::pull_output("me/run", dest.path());
    EXPECT_EQ(pulled.files, (std::vector<std::string>{real(dest / "new" / "fresh.txt")}));
}

TEST_F(Outputs, RelativeDestinationGivesAbsolutePathsAndIsCreated) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dest.path());
    kaggle.client->output_files = {{"a.txt", "1"}};
    const auto pulled = api::pull_output("me/run", "out/deep");
    fs::current_path(cwd);
    EXPECT_EQ(pulled.files, (std::vector<std::string>{real(dest / "out/deep/a.txt")}));
}

TEST_F(Outputs, DestinationThatIsAFileFailsBeforeAnyRequest) {
    write_file(dest / "file", "x");
    EXPECT_THROW(api::pull_output("me/run", dest / "file"), support::OsError);
    EXPECT_EQ(kaggle.client->count("download_kernel_output"), 0);
}

TEST_F(Outputs, PullNotebookReturnsTheNotebookItWrote) {
    write_file(dest / "_notebook" / "aaa-older.ipynb", "{}");
    kaggle.client->notebook_source = R"({"cells": []})";
    const fs::path notebook = api::pull_notebook("me/run", dest / "_notebook").notebook;
    EXPECT_EQ(notebook, dest / "_notebook" / "run.ipynb");
    EXPECT_EQ(read_file(notebook), R"({"cells": []})");
}

// A kernel with no source yet: nothing is written and the folder itself is the answer, even
// when an earlier pull left a notebook there.
TEST_F(Outputs, PullNotebookWithoutASourceAnswersTheFolder) {
    write_file(dest / "_notebook" / "older.ipynb", "{}");
    kaggle.client->notebook_source = "";
    EXPECT_EQ(api::pull_notebook("me/run", dest / "_notebook").notebook, dest / "_notebook");
    EXPECT_FALSE(fs::exists(dest / "_notebook" / "run.ipynb"));
    EXPECT_FALSE(fs::exists(dest / "_notebook" / "kernel-metadata.json"));
}

}  // namespace
