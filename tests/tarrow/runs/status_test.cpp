// The commands on a pushed kernel, run in-process against the in-memory client: which
// kernel they name (argument, project folder, refusals), status's record and lines,
// watch's verdicts and deadline, pull's folder, listing and executed notebook.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "support/json.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/paths.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

class KernelCommands : public command_fixture::CommandTest {
  protected:
    KernelCommands() {
        tarrow::cli_runs::detail::set_time_scale(0.001);
        write_file(project() / "kernel-metadata.json", R"({"id": "tester/exp"})");
    }
    ~KernelCommands() override { tarrow::cli_runs::detail::set_time_scale(1.0); }
};

// The kernel comes from the argument, else from the project folder; either way a ref that
// is not owner/slug never reaches a folder name or a request.
TEST_F(KernelCommands, TheKernelIsNamedByArgumentOrProject) {
    write_file(sandbox.root() / "bad/kernel-metadata.json", R"({"id": "../../etc"})");
    write_file(sandbox.root() / "noid/kernel-metadata.json", R"({"title": "x"})");
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string asked;  // the ref of the one status request; "" for none
        std::string err;
    };
    const std::string dir = project().string();
    const std::vector<Case> cases{
        {{"status", "alice/other", "--dir", dir}, 0, "alice/other", ""},
        {{"status", "", "--dir", dir}, 0, "tester/exp", ""},
        {{"status", "--dir", (sandbox.root() / "none").string()},
         1,
         "",
         "✗  No KERNEL_REF given and no kernel-metadata.json found.\n"},
        {{"status", "../../x/y"}, 1, "", "✗  Not a kernel ref (owner/slug): '../../x/y'\n"},
        {{"pull", "--dir", (sandbox.root() / "bad").string()},
         1,
         "",
         "✗  Not a kernel ref (owner/slug): '../../etc'\n"},
        {{"status", "--dir", (sandbox.root() / "noid").string()}, 1, "", "has no \"id\""},
    };
    for (const auto& c : cases) {
        const int before = kaggle.client->count("kernel_status");
        const auto ran = run(c.argv);
        EXPECT_EQ(ran.code, c.code) << c.argv[1] << ran.err;
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
        if (c.asked.empty()) {
            EXPECT_EQ(kaggle.client->count("kernel_status"), before);
        } else {
            EXPECT_EQ(kaggle.client->calls().back(), (fake_client::Call{"kernel_status", c.asked}));
        }
        if (c.code == 1 && c.err.find("KERNEL_REF") != std::string::npos) {
            EXPECT_NE(ran.out.find("ℹ  Pass the ref explicitly:  username/notebook-slug\n"),
                      std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(sandbox.root() / "etc"));
    EXPECT_EQ(kaggle.client->count("download_kernel_output"), 0);
}

TEST_F(KernelCommands, StatusPrintsTheStateAndNeverFailsOnIt) {
    kaggle.client->statuses = {{"ERROR", "boom: out of memory", {}}};
    const auto human = run({"status", "--dir", project().string()});
    EXPECT_EQ(human.code, 0);
    // (The spinner's transient line comes first and is erased.)
    EXPECT_TRUE(human.out.ends_with("\r\n  Status:   ✗ error\n")) << human.out;
    EXPECT_EQ(human.err, "✗    Failure:  boom: out of memory\n");

    const auto json = run({"--json", "status", "--dir", project().string()});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(
        json.out,
        R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "status", "data": {"ref": "tester/exp", "status": "error", "failure": "boom: out of memory", "run_time": null}})"
        "\n");
    EXPECT_EQ(json.err, "\n  Status:   ✗ error\n✗    Failure:  boom: out of memory\n");
}

TEST_F(KernelCommands, WatchGivesTheVerdict) {
    struct Case {
        std::vector<kaggle::SessionStatus> statuses;
        int code;
        std::vector<std::string> out_parts;
    };
    const std::string pull_hint = "ℹ  Pull:  tarrow pull  (→ " +
                                  tarrow::paths::kernel_output_dir("tester/exp").string() + ")\n";
    const std::vector<Case> cases{
        {{{"COMPLETE", "", {}}}, 0, {"✓  Run complete!\n", pull_hint}},
        {{{"QUEUED", "", {}}, {"RUNNING", "", {}}, {"COMPLETE", "", {}}},
         0,
         {"queued", "running", "✓  Run complete!\n"}},
        {{{"CANCEL_ACKNOWLEDGED", "", {}}}, 1, {}},
        {{{"ERROR", "bad", {}}}, 1, {}},
    };
    for (const auto& c : cases) {
        kaggle.client = std::make_shared<fake_client::FakeClient>();
        tarrow::api::reset_api_cache();
        kaggle.client->statuses = c.statuses;
        const auto ran = run({"watch", "--dir", project().string(), "--interval", "1"});
        EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("  Watching  tester/exp\n"), std::string::npos);
        for (const auto& part : c.out_parts)
            EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
        if (c.code != 0) {
            EXPECT_EQ(ran.out.find("Pull:"), std::string::npos);
        }
    }
}

// A deadline of 0 asks once and reports the timeout: the run goes on, exit 124.
TEST_F(KernelCommands, WatchWithNoTimeAsksOnceAndEndsWith124) {
    kaggle.client->statuses = {{"QUEUED", "", {}}};
    const auto ran = run({"--json", "watch", "--dir", project().string(), "--timeout", "0"});
    EXPECT_EQ(ran.code, 124);
    EXPECT_EQ(kaggle.client->count("kernel_status"), 1);
    EXPECT_NE(ran.err.find("⚠  Timed out after 0s — tarrow stopped waiting."), std::string::npos);
    // Only empty separator lines reach stdout in JSON mode.
    EXPECT_EQ(ran.out.find_first_not_of('\n'), std::string::npos) << ran.out;
}

TEST_F(KernelCommands, PullDownloadsIntoTheKernelsFolderOrTheOneNamed) {
    kaggle.client->output_files = {{"result.csv", "a,b\n"}, {"plots/p.txt", "x"}};
    kaggle.client->notebook_source = R"({"cells": []})";
    const fs::path own = tarrow::paths::kernel_output_dir("tester/exp");
    const auto ran = run({"--json", "pull", "--dir", project().string(), "--pull-notebook"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const Json record = Json::parse(ran.out);
    EXPECT_EQ(record["command"], "pull");
    EXPECT_EQ(record["data"]["output_dir"], own.string());
    EXPECT_EQ(record["data"]["count"], 2);
    EXPECT_EQ(record["data"]["ref"], "tester/exp");
    EXPECT_EQ(read_file(own / "result.csv"), "a,b\n");
    EXPECT_NE(ran.err.find("ℹ  Saving to:  " + own.string() + "\n"), std::string::npos);
    EXPECT_NE(ran.err.find("    plots/p.txt\n"), std::string::npos);
    EXPECT_NE(ran.err.find("✓  Notebook →  " + (own / "_notebook").string()), std::string::npos);

    // An explicit folder is used as named, "~" expanded, with no per-kernel subfolder;
    // --notebook still asks for the executed notebook.
    const auto named = run({"pull", "alice/x", "--output-dir", "~/x", "--notebook"});
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_TRUE(fs::exists(sandbox.home() / "x" / "result.csv"));
    EXPECT_TRUE(fs::exists(sandbox.home() / "x" / "_notebook"));
    EXPECT_NE(named.err.find("--notebook"), std::string::npos);  // the deprecation notice
}

TEST_F(KernelCommands, PullOfARunThatSavedNothingWarnsAndSucceeds) {
    const auto ran = run({"--json", "pull", "--dir", project().string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(Json::parse(ran.out)["data"]["count"], 0);
    EXPECT_NE(ran.err.find("⚠  No output files found.  Has the run completed?\n"),
              std::string::npos);
    EXPECT_EQ(kaggle.client->count("get_kernel"), 0);
}

// A pull never replaces a project's own files: not those of the --dir project when the
// output folder holds it, and not those of the output folder when it is a project itself
// (its next push would go to another kernel with another notebook).
TEST_F(KernelCommands, PullNeverReplacesTheFilesOfAProjectInItsWay) {
    const fs::path other = sandbox.root() / "other";
    const std::string other_metadata = R"({"id": "me/other", "code_file": "mine.ipynb"})";
    struct Case {
        const char* name;
        fs::path out;
        std::vector<std::string> kept;     // outputs refused, files left as they were
        std::vector<std::string> written;  // outputs written
    };
    const std::vector<Case> cases{
        // A folder the pull makes is no project, even once the run's own metadata is in it.
        {"another project",
         other,
         {"kernel-metadata.json", "runtime.json", "mine.ipynb"},
         {"result.csv", "proj/kernel-metadata.json", "proj/runtime.json"}},
        {"the folder holding the --dir project",
         sandbox.root(),
         {"proj/kernel-metadata.json"},
         {"result.csv", "kernel-metadata.json", "mine.ipynb"}},
        {"a project below the output folder",
         sandbox.root(),
         {"other/kernel-metadata.json", "other/runtime.json", "other/mine.ipynb"},
         {"result.csv", "other/new.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(other);
        write_file(other / "kernel-metadata.json", other_metadata);
        write_file(other / "runtime.json", R"({"active": "default", "runtimes": {}})");
        write_file(other / "mine.ipynb", "my notebook");
        write_file(project() / "kernel-metadata.json", R"({"id": "tester/exp"})");
        std::map<std::string, std::string> before;
        for (const std::string& name : c.kept)
            before[name] = read_file(c.out / name);
        kaggle.client->output_files.clear();
        for (const std::string& name : c.kept)
            kaggle.client->output_files[name] = "from the run";
        for (const std::string& name : c.written)
            kaggle.client->output_files[name] = "from the run";
        const auto ran = run({"pull", "tester/exp", "--dir", project().string(), "--output-dir",
                              c.out.string()});
        EXPECT_EQ(ran.code, 0) << ran.err;
        for (const std::string& name : c.kept) {
            EXPECT_EQ(read_file(c.out / name), before[name]) << name;
            EXPECT_NE(ran.out.find("Not written: " + name + " (a file of the project, kept as it "
                                   "is)"),
                      std::string::npos)
                << name << "\n"
                << ran.out;
        }
        for (const std::string& name : c.written)
            EXPECT_EQ(read_file(c.out / name), "from the run") << name;
        fs::remove(sandbox.root() / "result.csv");
        fs::remove(sandbox.root() / "kernel-metadata.json");
        fs::remove(sandbox.root() / "mine.ipynb");
    }
}

// The executed notebook goes into the "_notebook" folder of the output folder: the one an
// earlier pull of the kernel made is refreshed, but a project standing there (or linked there)
// keeps its files, and the files refused are named.
TEST_F(KernelCommands, TheNotebookPullRefreshesItsOwnFolderAndKeepsOutOfProjects) {
    const fs::path out = sandbox.root() / "out";
    const fs::path notebooks = out / "_notebook";
    const fs::path other = sandbox.root() / "other";
    const std::string foreign = R"({"id": "me/other", "code_file": "exp.ipynb"})";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> refused;  // each with its reason
        bool refreshed;                    // the notebook and its metadata are the run's
    };
    const std::string kept = " (a file of the project, kept as it is)";
    const std::string linked =
        " ('" + (fs::weakly_canonical(out) / "_notebook").string() + "' is a symbolic link)";
    const std::vector<Case> cases{
        {"the folder of an earlier pull",
         [&] {
             write_file(notebooks / "kernel-metadata.json",
                        R"({"id": "tester/exp", "code_file": "exp.ipynb"})");
             write_file(notebooks / "exp.ipynb", "the earlier notebook");
         },
         {},
         true},
        {"another project",
         [&] {
             write_file(notebooks / "kernel-metadata.json", foreign);
             write_file(notebooks / "exp.ipynb", "my notebook");
         },
         {"_notebook/exp.ipynb" + kept, "_notebook/kernel-metadata.json" + kept},
         false},
        {"a link to another project",
         [&] {
             write_file(other / "kernel-metadata.json", foreign);
             write_file(other / "exp.ipynb", "my notebook");
             fs::create_directories(out);
             fs::create_directory_symlink(other, notebooks);
         },
         {"_notebook/exp.ipynb" + linked, "_notebook/kernel-metadata.json" + linked},
         false},
    };
    kaggle.client->notebook_source = R"({"cells": []})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::remove_all(other);
        c.arrange();
        const auto ran =
            run({"pull", "tester/exp", "--output-dir", out.string(), "--pull-notebook"});
        EXPECT_EQ(ran.code, 0) << ran.err;
        for (const auto& refused : c.refused)
            EXPECT_NE(ran.out.find("⚠  Not written: " + refused + "\n"), std::string::npos)
                << refused << "\n"
                << ran.out;
        EXPECT_EQ(ran.out.find("Not written") == std::string::npos, c.refused.empty()) << ran.out;
        const fs::path folder = fs::is_symlink(notebooks) ? other : notebooks;
        if (c.refreshed) {
            EXPECT_EQ(read_file(folder / "exp.ipynb"), R"({"cells": []})");
            EXPECT_EQ(Json::parse(read_file(folder / "kernel-metadata.json"))["id"], "tester/exp");
        } else {
            EXPECT_EQ(read_file(folder / "exp.ipynb"), "my notebook");
            EXPECT_EQ(read_file(folder / "kernel-metadata.json"), foreign);
        }
    }
}

// A name from the service is shown on one line whatever it holds: a line feed in a refused
// name shows as "^J", in a pull and in a dataset download alike.
TEST_F(KernelCommands, ARefusedNameIsShownOnOneLine) {
    const kaggle::Refusal refusal{"evil\nname.txt", "control character in the name"};
    kaggle.client->output_refused = {refusal};
    kaggle.client->dataset_refused = {refusal};
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"pull", "tester/exp", "--output-dir",
                                   (sandbox.root() / "out").string()},
          std::vector<std::string>{"dataset", "pull", "tester/data", "--dest",
                                   (sandbox.root() / "data").string()}}) {
        SCOPED_TRACE(argv[0]);
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_NE(ran.out.find("⚠  Not written: evil^Jname.txt (control character in the name)\n"),
                  std::string::npos)
            << ran.out;
        EXPECT_EQ(ran.out.find("evil\n"), std::string::npos) << ran.out;
    }
}

}  // namespace
