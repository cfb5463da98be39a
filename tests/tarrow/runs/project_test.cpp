// ctest-labels: threads
// The commands that set up and send a project, run in-process against the in-memory
// client: init (new folder, merge receipt, --force, the user-name fallbacks, the
// hand-back), push (the GPU override, the JSON record, refusals before anything is sent,
// the notebook of an interrupted run) and convert (blocks to cells, the destination rule,
// refusing to overwrite its own source).
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "support/json.h"
#include "support/locks.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/runtime.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// The exact bytes init writes as a new notebook, compared byte for byte, so any change to init's
// scaffold (key order, indentation, the version under language_info) must be made here too.
// Convert's own form, checked further down, has no version key.
const std::string BLANK_NOTEBOOK = R"({
  "nbformat": 4,
  "nbformat_minor": 5,
  "metadata": {
    "kernelspec": {
      "display_name": "Python 3",
      "language": "python",
      "name": "python3"
    },
    "language_info": {
      "name": "python",
      "version": "3.10.0"
    }
  },
  "cells": [
    {
      "cell_type": "code",
      "execution_count": null,
      "metadata": {},
      "outputs": [],
      "source": [
        "# tarrow scaffold\n",
        "import os, sys\n",
        "print('Python:', sys.version)\n",
        "print('GPU available:', os.path.exists('/dev/nvidia0'))\n"
      ]
    }
  ]
})";

// Sixty copies of a box-drawing character, built once by an immediately invoked lambda so the
// constant can stay const. Each copy takes several bytes in UTF-8, so rule.size() is more than 60.
const std::string RULE = [] {
    std::string rule;
    for (int i = 0; i < 60; ++i)
        rule += "─";
    return rule;
}();

// Rebuilds the framed title a command prints: a newline, the rule, the title indented by two
// spaces, then the rule again. This lets a test compare a command's whole output as one string.
std::string header(const std::string& title) {
    return "\n" + RULE + "\n  " + title + "\n" + RULE + "\n";
}

// Fixture for every init, push and convert test: it names the fake client's user "tester", so each
// id taken from the signed-in client reads "tester/<slug>". The sandbox, the fake client and the
// project helpers come from CommandTest.
class ProjectCommands : public command_fixture::CommandTest {
  protected:
    // Set before any test body runs, so an init that signs in with no cached user name takes
    // "tester" from the client.
    ProjectCommands() { kaggle.client->user = "tester"; }
};

// ---- init -------------------------------------------------------------------------------

TEST_F(ProjectCommands, InitScaffoldsANewProjectUnderTheNotebooksFolder) {
    // With no notebook name and no --dir, init uses the name "notebook" and a folder of that name
    // under the effective notebooks folder.
    const auto ran = run({"init"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const fs::path folder = tarrow::paths::effective_notebooks_dir() / "notebook";
    EXPECT_EQ(read_file(folder / "notebook.ipynb"), BLANK_NOTEBOOK);
    EXPECT_EQ(read_file(folder / "kernel-metadata.json"), R"({
  "id": "tester/notebook",
  "title": "notebook",
  "code_file": "notebook.ipynb",
  "language": "python",
  "kernel_type": "notebook",
  "is_private": true,
  "enable_gpu": false,
  "enable_tpu": false,
  "enable_internet": true,
  "dataset_sources": [],
  "competition_sources": [],
  "kernel_sources": [],
  "model_sources": []
})");
    // The outputs line is taken from the paths module for the new id, so the expectation holds
    // whatever output base the sandbox sets up.
    const std::string outputs = tarrow::paths::kernel_output_dir("tester/notebook").string();
    // The whole of stdout is compared, so the order of the lines, the column padding and the
    // two-step hint are all fixed.
    EXPECT_EQ(ran.out, header("Initialise Kaggle Notebook") +
                           "ℹ  Notebook folder:  " + folder.string() + "\n" +
                           "✓  Created notebook:  " + (folder / "notebook.ipynb").string() + "\n" +
                           "✓  Created metadata:  " + (folder / "kernel-metadata.json").string() +
                           "\n"
                           "ℹ  GPU:      ✗ disabled\n"
                           "ℹ  Internet: ✓ enabled\n"
                           "ℹ  Outputs → " +
                           outputs + "\n" +
                           "  (override: tarrow paths set output_dir <path> --kernel "
                           "tester/notebook)\n"
                           "ℹ  \n"
                           "ℹ  Next steps:\n"
                           "  1. Edit  " +
                           (folder / "notebook.ipynb").string() + "\n" +
                           "  2. Run:  tarrow execute --dir \"" + folder.string() + "\"\n");
}

// Once init has made the folder, the project is made whole whatever becomes of the lines
// that say so (a reader that went away): notebook and metadata both, never one without the
// other. The command still ends with its write error.
TEST_F(ProjectCommands, InitMakesTheWholeProjectWhateverBecomesOfItsLines) {
    // Each round closes the run's standard output at a different line: once when the folder is
    // announced, before any file exists, and once after the notebook but before the metadata. Both
    // rounds must end with both files in place.
    for (const char* closes_at : {"Notebook folder", "Created notebook"}) {
        SCOPED_TRACE(closes_at);
        // Each round starts with no project folder, so what is found afterwards was written by
        // that run alone.
        fs::remove_all(project());
        const auto ran = run({"init", "analysis.ipynb", "--dir", project().string()}, "",
                             {.out_closes_at = closes_at});
        // The failed write still gives exit code 1 and a Broken pipe message on stderr, even
        // though the files checked below were written.
        EXPECT_EQ(ran.code, 1) << ran.out;
        EXPECT_NE(ran.err.find("standard output: Broken pipe"), std::string::npos) << ran.err;
        EXPECT_EQ(read_file(project() / "analysis.ipynb"), BLANK_NOTEBOOK);
        EXPECT_EQ(metadata()["id"], "tester/analysis");
        EXPECT_EQ(metadata()["code_file"], "analysis.ipynb");
    }
}

TEST_F(ProjectCommands, InitNamesTheFolderAndIdAfterTheNotebookSlug) {
    // The slug lowercases the stem and turns the underscore and the space into hyphens, "My_Model
    // Final" becoming "my-model-final". The title keeps the stem as typed, and the notebook file
    // keeps its full name.
    const auto ran = run({"init", "My_Model Final.ipynb", "--gpu", "--no-internet"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const fs::path folder = tarrow::paths::effective_notebooks_dir() / "my-model-final";
    const Json meta = Json::parse(read_file(folder / "kernel-metadata.json"));
    EXPECT_EQ(meta["id"], "tester/my-model-final");
    EXPECT_EQ(meta["title"], "My_Model Final");
    EXPECT_EQ(meta["enable_gpu"], true);
    EXPECT_EQ(meta["enable_internet"], false);
    EXPECT_TRUE(fs::exists(folder / "My_Model Final.ipynb"));
}

// A notebook named by its full path inside the project is stored by its name there, so
// `execute` and the push find it.
TEST_F(ProjectCommands, InitStoresTheNotebookRelativeToTheProject) {
    // The notebook is named by an absolute path inside --dir, yet code_file records only
    // "analysis.ipynb".
    const auto ran =
        run({"init", (project() / "analysis.ipynb").string(), "--dir", project().string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(metadata()["code_file"], "analysis.ipynb");
    EXPECT_EQ(metadata()["id"], "tester/analysis");
    EXPECT_EQ(read_file(project() / "analysis.ipynb"), BLANK_NOTEBOOK);

    // A merge that names the notebook by its full path stores the same name.
    ASSERT_EQ(
        run({"init", (project() / "second.ipynb").string(), "--dir", project().string()}).code, 0);
    EXPECT_EQ(metadata()["code_file"], "second.ipynb");
}

// Names that would make a project Kaggle or `execute` turns down are refused before
// anything is written, with the reason.
TEST_F(ProjectCommands, InitRefusesNamesThatMakeAnUnusableProject) {
    // argv is the command line, and said is a fragment that stderr must contain.
    struct Case {
        std::vector<std::string> argv;
        std::string said;
    };
    // "demo" has four characters, one short of five. "démo" is five bytes in UTF-8 but still four
    // characters, and it is refused, so the length is counted in characters and not in bytes. The
    // last two cases reach outside the project, one by an absolute path and one by "..".
    const std::vector<Case> cases{
        {{"init", ".ipynb"}, "✗  The notebook name '.ipynb' has no name before its suffix"},
        {{"init", "demo.ipynb"},
         "✗  The title 'demo', taken from the notebook's name, is shorter than the five "
         "characters Kaggle requires"},
        {{"init", "demo"}, "✗  The title 'demo'"},
        {{"init", "d\u00e9mo.ipynb", "--dir", project().string()}, "✗  The title 'd\u00e9mo'"},
        {{"init", (sandbox.root() / "elsewhere" / "analysis.ipynb").string()},
         "lies outside the project folder"},
        {{"init", "../analysis.ipynb", "--dir", project().string()},
         "lies outside the project folder"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.argv);
        // Every refusal ends with code 1. argv[1] names the case if one fails.
        EXPECT_EQ(ran.code, 1) << c.argv[1];
        EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    }
    // After all six refusals none of the folders exist, not even the default notebooks folder, so
    // each check runs before anything is created.
    EXPECT_FALSE(fs::exists(project()));
    EXPECT_FALSE(fs::exists(sandbox.root() / "elsewhere"));
    EXPECT_FALSE(fs::exists(tarrow::paths::effective_notebooks_dir()));

    // A short name is no trouble where the title is kept: a merge only changes code_file.
    ASSERT_EQ(run({"init", "--dir", project().string()}).code, 0);
    const auto merged = run({"init", "demo.ipynb", "--dir", project().string()});
    EXPECT_EQ(merged.code, 0) << merged.err;
    EXPECT_EQ(metadata()["code_file"], "demo.ipynb");
    EXPECT_EQ(metadata()["title"], "notebook");
}

// A merge writes only what was typed and lists what it kept, in a fixed order.
TEST_F(ProjectCommands, InitMergesOnlyTypedOptionsAndListsWhatItKept) {
    // A hand-edited project: it has a custom title, a GPU machine shape, TPU and sources, but no
    // enable_internet, language or kernel_type key.
    const std::string existing = R"({
  "id": "alice/exp",
  "title": "Edited title",
  "code_file": "main.ipynb",
  "enable_gpu": true,
  "machine_shape": "NvidiaTeslaT4",
  "enable_tpu": true,
  "dataset_sources": ["alice/data"],
  "competition_sources": ["titanic"],
  "kernel_sources": ["bob/a", "bob/b"],
  "model_sources": []
})";
    // args are the options typed after init. kept is the list of lines expected under "kept as
    // they were". code_file, gpu and internet are what the metadata should hold afterwards.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kept;
        std::string code_file;
        bool gpu;
        bool internet;
    };
    // The id and the title always lead the kept list.
    const std::vector<std::string> common = {
        "    id:               alice/exp",
        "    title:            Edited title",
    };
    // Labels are padded to 18 columns: "id:" plus 15 spaces is 18. "competition_sources:" is
    // already 20 characters, so no space follows it before "titanic".
    const std::vector<std::string> sources = {
        "    dataset_sources:  alice/data",   "    competition_sources:titanic",
        "    kernel_sources:   bob/a, bob/b", "    machine_shape:    NvidiaTeslaT4",
        "    enable_tpu:       true",
    };
    // Orders a kept list as the command prints it: id and title, then code_file when no notebook
    // was typed, then the fixed sources block, then the GPU and internet lines for the switches
    // that were not typed.
    auto lines = [&](std::vector<std::string> middle, std::vector<std::string> tail) {
        std::vector<std::string> all = common;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), sources.begin(), sources.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // With no options everything is kept, internet included, which is shown as true though the
    // file never set it. --no-gpu removes the GPU line from the list. A notebook name together
    // with --no-internet removes both code_file and internet, leaving only the GPU line at the
    // end.
    const std::vector<Case> cases{
        {{},
         lines({"    code_file:        main.ipynb"},
               {"    enable_gpu:       true", "    enable_internet:  true"}),
         "main.ipynb",
         true,
         true},
        {{"--no-gpu"},
         lines({"    code_file:        main.ipynb"}, {"    enable_internet:  true"}),
         "main.ipynb",
         false,
         true},
        {{"other.ipynb", "--no-internet"},
         lines({}, {"    enable_gpu:       true"}),
         "other.ipynb",
         true,
         false},
    };
    for (const auto& c : cases) {
        // Both files are rewritten each round because the previous round changed the metadata.
        write_file(metadata_file(), existing);
        write_file(project() / "main.ipynb", "{}");
        std::vector<std::string> argv{"init"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--dir", project().string()});
        const auto ran = run(argv);
        ASSERT_EQ(ran.code, 0) << ran.err;
        std::string expected =
            "ℹ  Merged into the existing project — these were kept as they were:\n";
        for (const auto& line : c.kept)
            expected += line + "\n";
        expected += "  (start over with:  tarrow init --force)\n";
        EXPECT_NE(ran.out.find(expected), std::string::npos) << ran.out;
        const Json meta = metadata();
        EXPECT_EQ(meta["code_file"], c.code_file);
        EXPECT_EQ(meta["enable_gpu"], c.gpu);
        // enable_internet is written only when it is typed: it stays absent while internet is on
        // and appears (as false) after --no-internet.
        EXPECT_EQ(meta.contains("enable_internet"), !c.internet);
        EXPECT_EQ(meta["title"], "Edited title");
        EXPECT_EQ(meta["machine_shape"], "NvidiaTeslaT4");
        EXPECT_EQ(meta["kernel_sources"], Json::parse(R"(["bob/a", "bob/b"])"));
        // The existing notebook is never overwritten, not even in the round that points code_file
        // at another notebook.
        EXPECT_EQ(read_file(project() / "main.ipynb"), "{}");
    }
    // Every merge keeps the id it found, so no round ever signs in.
    EXPECT_EQ(kaggle.sign_ins(), 0);  // a merge needs no user name
}

// Without an id the outputs go to the base folder and the override hint has nothing to
// name.
TEST_F(ProjectCommands, InitWarnsAboutAMissingId) {
    // Metadata that has a title but no id.
    write_file(metadata_file(), R"({"title": "x"})");
    const auto ran = run({"init", "--dir", project().string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // With no id the outputs line falls back to kernel_output_dir() called with no argument, the
    // base folder.
    EXPECT_NE(ran.out.find("⚠  kernel-metadata.json has no 'id' — pushes will fail until it "
                           "does.\n"
                           "ℹ  GPU:      ✗ disabled\n"
                           "ℹ  Internet: ✓ enabled\n"
                           "ℹ  Outputs → " +
                           tarrow::paths::kernel_output_dir().string() + "\nℹ  \n"),
              std::string::npos)
        << ran.out;
    // A missing id is shown as an em dash in the kept list.
    EXPECT_NE(ran.out.find("    id:               —\n"), std::string::npos);
    // No "override" text appears anywhere, because the hint needs an id to name in --kernel.
    EXPECT_EQ(ran.out.find("override"), std::string::npos);
}

TEST_F(ProjectCommands, InitRefusesToMergeIntoInvalidMetadata) {
    // Unparsable metadata: the error goes to stderr, the regenerate hint goes to stdout, and the
    // file keeps its bytes.
    write_file(metadata_file(), "{not json");
    const auto ran = run({"init", "--dir", project().string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(
        ran.err.find("✗  kernel-metadata.json in " + project().string() + " is not valid JSON: "),
        std::string::npos)
        << ran.err;
    EXPECT_NE(ran.out.find("ℹ  Regenerate it with:  tarrow init --force\n"), std::string::npos);
    EXPECT_EQ(read_file(metadata_file()), "{not json");
}

// Everything init needs is checked before it writes: a refused init leaves no folder, no
// notebook and the metadata as it was.
TEST_F(ProjectCommands, ARefusedInitWritesNothing) {
    // fresh is a folder that no case may create. config is the tool's config.json inside the
    // sandbox's config folder.
    const fs::path fresh = sandbox.root() / "fresh";
    const fs::path config = sandbox.config_dir() / "config.json";
    // metadata is written into project() before setup runs, and only when it is not empty. said
    // may appear on either output stream.
    struct Case {
        const char* name;
        std::string metadata;  // in project(); empty: none
        std::vector<std::string> argv;
        std::function<void()> setup;
        std::string said;
    };
    // Cases in order: metadata that cannot be parsed, metadata that is not an object, an id that
    // cannot name an output folder, a user name that cannot be found, a config.json that is a
    // FIFO, and a notebook path that is a FIFO or a folder.
    const Case cases[] = {
        {"merge into invalid JSON",
         "{not json",
         {"init", "--dir", project().string()},
         [] {},
         "is not valid JSON"},
        {"merge into no object",
         "[1]",
         {"init", "--dir", project().string()},
         [] {},
         "does not hold a JSON object"},
        {"merge with an id that names no output folder",
         R"({"id": ".."})",
         {"init", "--dir", project().string()},
         [] {},
         "Invalid kernel ref '..'"},
        {"no user name given",
         "",
         {"init", "--dir", fresh.string()},
         [&] {
             // Clearing the sign-in cache and the API cache and failing the sign-in leaves only
             // the prompt. run is given no input here, so the prompt gets no answer and the run is
             // expected to end with "Aborted".
             tarrow::session::clear();
             tarrow::api::reset_api_cache();
             kaggle.fail_sign_in(support::ProcessExit(std::string("❌  Kaggle auth failed")));
         },
         "Aborted"},
        {"config.json a FIFO",
         "",
         {"init", "--dir", fresh.string()},
         [&] {
             // config.json is made a FIFO. The command has to refuse it as not a regular file
             // instead of waiting on a read.
             fs::create_directories(config.parent_path());
             ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
         },
         config.string() + " is not a regular file"},
        // Something other than a file under the notebook's name is no notebook to use, and
        // a FIFO is never opened (the read would wait for a writer).
        {"the notebook a FIFO",
         "",
         {"init", "piped.ipynb", "--dir", project().string()},
         [&] {
             // An earlier case cleared the sign-in cache. Saving "tester" again lets the user-name
             // step pass, so this case is refused by the notebook check and nothing else.
             tarrow::session::save("tester", 7);
             fs::create_directories(project());
             ASSERT_EQ(::mkfifo((project() / "piped.ipynb").c_str(), 0600), 0);
         },
         "✗  The notebook is not a regular file: " + (project() / "piped.ipynb").string()},
        {"the notebook a folder, into an existing project",
         R"({"id": "tester/study", "code_file": "study.ipynb"})",
         {"init", "study.ipynb", "--dir", project().string()},
         [&] { fs::create_directories(project() / "study.ipynb"); },
         "✗  The notebook is not a regular file: " + (project() / "study.ipynb").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no project folder, so files left by an earlier case cannot hide a
        // write.
        fs::remove_all(project());
        if (!c.metadata.empty())
            write_file(metadata_file(), c.metadata);
        c.setup();
        const auto ran = run(c.argv);
        EXPECT_EQ(ran.code, 1);
        EXPECT_NE((ran.out + ran.err).find(c.said), std::string::npos) << ran.out << ran.err;
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_FALSE(fs::exists(project() / "notebook.ipynb"));
        if (!c.metadata.empty()) {
            EXPECT_EQ(read_file(metadata_file()), c.metadata);
        } else {
            EXPECT_FALSE(fs::exists(metadata_file()));
        }
        // The FIFO must not reach later cases. fs::remove with no error_code argument throws only
        // on failure, not on a missing file, so this line is harmless in the cases that made no
        // FIFO.
        fs::remove(config);
    }
}

TEST_F(ProjectCommands, InitForceStartsOverAndKeepsTheNotebook) {
    // An existing project with someone else's id and a source, plus a notebook of the user's own.
    write_file(metadata_file(), R"({"id": "alice/exp", "dataset_sources": ["a/b"]})");
    write_file(project() / "study.ipynb", "mine");
    const auto ran = run({"init", "--dir", project().string(), "--force"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("⚠  --force: regenerating kernel-metadata.json from scratch.\n"),
              std::string::npos);
    // --force drops everything that was there: the id is rebuilt from the user name and
    // dataset_sources is emptied. study.ipynb is left alone, and the default notebook.ipynb is
    // created because the fresh metadata names it.
    EXPECT_EQ(metadata()["id"], "tester/notebook");
    EXPECT_EQ(metadata()["dataset_sources"], Json::array());
    EXPECT_EQ(read_file(project() / "study.ipynb"), "mine");
    EXPECT_EQ(read_file(project() / "notebook.ipynb"), BLANK_NOTEBOOK);

    // Without metadata there is nothing to regenerate, and no warning.
    fs::remove(metadata_file());
    // With no metadata present, --force prints no ⚠ line.
    EXPECT_EQ(run({"init", "--dir", project().string(), "--force"}).out.find("⚠"),
              std::string::npos);
    // An existing notebook is used, never overwritten.
    const auto again = run({"init", "study.ipynb", "--dir", project().string(), "--force"});
    EXPECT_NE(again.out.find("ℹ  Using existing notebook: " + (project() / "study.ipynb").string()),
              std::string::npos);
    EXPECT_EQ(read_file(project() / "study.ipynb"), "mine");
}

// The user name: the sign-in cache first, then the signed-in client, then a prompt when
// signing in fails (its message is not shown).
TEST_F(ProjectCommands, InitFindsTheUserName) {
    // The first init gets its user name from the fixture's signed-in client, and no prompt is
    // shown.
    const auto from_client = run({"init", "--dir", project().string()});
    EXPECT_EQ(metadata()["id"], "tester/notebook");
    EXPECT_EQ(from_client.prompts, "");

    // The sign-in cache now names tester: without it, and with a failing sign-in, the
    // user is asked.
    tarrow::session::clear();
    tarrow::api::reset_api_cache();
    kaggle.fail_sign_in(support::ProcessExit(std::string("❌  Kaggle auth failed: nope")));
    // The input starts with an empty line and then gives "bob". The id ends up as bob/notebook, so
    // the empty line was not taken as the name.
    const auto asked = run({"init", "--dir", project().string(), "--force"}, "\nbob\n");
    ASSERT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(metadata()["id"], "bob/notebook");
    // The sign-in failure message is swallowed rather than shown.
    EXPECT_EQ(asked.err.find("auth failed"), std::string::npos);
    EXPECT_NE(asked.prompts.find("  Kaggle username (needed for metadata): "), std::string::npos);
}

TEST_F(ProjectCommands, InitHandsTheFolderBack) {
    // The dispatcher is given this std::any through options.obj and puts the project folder into
    // it under "project".
    std::any hand_back = tarrow::cli::HandBack{};
    // Output goes into a capture for the dispatch call, and reset() undoes it before the checks.
    // dispatch is called directly here, and not through run, so that options.obj can be passed.
    auto capture = tarrow::ui::testing::reinit({});
    std::ostringstream sink;
    tarrow::dispatch::Options options;
    options.io.out = &sink;
    options.io.err = &sink;
    options.obj = &hand_back;
    // The folder is handed back even when a later step fails.
    write_file(metadata_file(), "{not json");
    // The invalid metadata makes init fail with code 1 after it has settled on the folder, yet the
    // hand-back still names that folder.
    EXPECT_EQ(tarrow::dispatch::dispatch({"init", "--dir", project().string()}, options), 1);
    tarrow::ui::testing::reset();
    EXPECT_EQ(std::any_cast<tarrow::cli::HandBack>(hand_back).at("project"), project().string());
}

// ---- push -------------------------------------------------------------------------------

// push --gpu rewrites one key: numbers it leaves alone keep the text they were read with.
TEST_F(ProjectCommands, PushGpuKeepsTheTextOfNumbersItDoesNotSet) {
    // budget has more digits than any 64-bit integer holds, and rate would print as 1.1 if it were
    // stored as a double. The bytes read for each number must come back unchanged.
    write_file(metadata_file(), R"({"id": "tester/demo", "code_file": "demo.ipynb", )"
                                R"("language": "python", "kernel_type": "notebook", )"
                                R"("budget": 123456789012345678901234567890, "rate": 1.10})");
    write_file(project() / "demo.ipynb", R"({"cells": [], "metadata": {}, "nbformat": 4})");
    const auto ran = run({"push", "--dir", project().string(), "--gpu"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const std::string text = read_file(metadata_file());
    // The file is written out again with two-space indentation, and enable_gpu, which it did not
    // hold before, is added after the last existing key.
    EXPECT_NE(text.find("\"budget\": 123456789012345678901234567890,\n  \"rate\": 1.10,\n"
                        "  \"enable_gpu\": true"),
              std::string::npos)
        << text;
}

TEST_F(ProjectCommands, PushOverridesTheGpuSwitchOnlyWhenAsked) {
    // The line break inside this text is how the no-flag case tells an untouched file from one
    // that was written out again.
    const std::string original =
        R"({"id": "tester/exp", "code_file": "nb.ipynb", "language": "python", "kernel_type": "notebook", "enable_gpu": true,
"enable_tpu": true})";
    struct Case {
        std::vector<std::string> flags;
        // nullopt means no GPU switch was typed, so the file must keep these exact bytes.
        std::optional<bool> written;  // nullopt: the file keeps its bytes
        std::string envelope_gpu;
    };
    // When both switches are given, --no-gpu is what ends up written and sent.
    const std::vector<Case> cases{
        {{}, std::nullopt, "true"},
        {{"--gpu"}, true, "true"},
        {{"--no-gpu"}, false, "false"},
        {{"--gpu", "--no-gpu"}, false, "false"},
    };
    for (const auto& c : cases) {
        write_file(metadata_file(), original);
        write_file(project() / "nb.ipynb", R"({"cells": [], "metadata": {}, "nbformat": 4})");
        // With --json before the command, stdout carries only the single JSON envelope and the
        // human lines go to stderr.
        std::vector<std::string> argv{"--json", "push", "--dir", project().string()};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        const auto ran = run(argv);
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(
            ran.out,
            R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "push", "data": {"ref": "tester/exp", "gpu": )" +
                c.envelope_gpu + "}}\n");
        EXPECT_NE(ran.err.find("ℹ  GPU:     " + std::string(c.envelope_gpu == "true" ? "✓" : "✗")),
                  std::string::npos);
        EXPECT_NE(ran.err.find("✓  Pushed — Kaggle is queuing:  tester/exp\n"
                               "ℹ  Watch:  tarrow watch\n"
                               "ℹ  Pull:   tarrow pull\n"),
                  std::string::npos);
        // No switch means no write, so the file is compared byte for byte.
        if (!c.written) {
            EXPECT_EQ(read_file(metadata_file()), original);
        } else {
            EXPECT_EQ(metadata()["enable_gpu"], *c.written);
            // Rewriting the GPU key leaves the other keys in place, enable_tpu among them.
            EXPECT_EQ(metadata()["enable_tpu"], true);
        }
    }
    // Each of the four cases sends exactly one save.
    EXPECT_EQ(kaggle.client->count("save_kernel"), 4);
}

// Nothing is sent for a folder that is no project, or whose id is missing or malformed.
TEST_F(ProjectCommands, PushRefusesBeforeSendingAnything) {
    // metadata is nullopt when no kernel-metadata.json is written at all. err is a fragment
    // expected on stderr.
    struct Case {
        std::optional<std::string> metadata;
        std::string err;
    };
    const std::vector<Case> cases{
        {std::nullopt, "✗  No kernel-metadata.json in " + project().string()},
        {R"({"title": "x"})", "has no \"id\"."},
        {R"({"id": "../../escape"})", "Not a kernel ref (owner/slug): '../../escape'"},
        {"[1", "is not valid JSON"},
    };
    // A GPU override is written only once the push is known to take the id.
    for (const bool gpu : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.err + (gpu ? " (--gpu)" : ""));
            fs::remove_all(project());
            fs::create_directories(project());
            if (c.metadata)
                write_file(metadata_file(), *c.metadata);
            std::vector<std::string> argv{"--json", "push", "--dir", project().string()};
            if (gpu)
                argv.push_back("--gpu");
            const auto ran = run(argv);
            EXPECT_EQ(ran.code, 1);
            EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
            // A refused push prints no JSON envelope.
            EXPECT_EQ(ran.out, "");
            if (c.metadata) {
                EXPECT_EQ(read_file(metadata_file()), *c.metadata);
            }
        }
    }
    // No case, with --gpu or without it, reaches save_kernel.
    EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
}

// The push holds the project's lock: a run of the project pushing at the same moment never
// has its tracker taken for one a killed run left behind, nor its metadata changed under it.
TEST_F(ProjectCommands, PushHoldsTheProjectsLockWhileItPushes) {
    write_file(
        metadata_file(),
        R"({"id": "tester/exp", "code_file": "nb.ipynb", "language": "python", "kernel_type": "notebook"})");
    write_file(project() / "nb.ipynb", R"({"cells": [], "metadata": {}, "nbformat": 4})");
    // This stays nullopt unless the hook runs, so the final check also proves that the push
    // reached save_kernel.
    std::optional<bool> another_got_in;
    // The hook runs inside the push, just before it saves. A second thread tries to take the
    // project lock and is joined before the save goes ahead, so the push is still holding its lock
    // during the attempt.
    kaggle.client->before["save_kernel"] = [&] {
        std::thread another([&] {
            // The shortest wait there is: the lock's floor.
            const support::LockDeadline now(std::chrono::steady_clock::now());
            // The test expects this attempt to end in LockWaitExpired, which is recorded as false.
            // Getting the lock would record true and fail the check below.
            try {
                const auto lock = tarrow::runtime::lock_project(project());
                another_got_in = true;
            } catch (const support::LockWaitExpired&) {
                another_got_in = false;
            }
        });
        another.join();
    };
    const auto ran = run({"push", "--dir", project().string()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(another_got_in, std::optional<bool>(false));
}

TEST_F(ProjectCommands, PushOfARejectedProjectWritesNoRecord) {
    write_file(
        metadata_file(),
        R"({"id": "tester/exp", "code_file": "nb.ipynb", "language": "python", "kernel_type": "notebook"})");
    write_file(project() / "nb.ipynb", R"({"cells": [], "metadata": {}, "nbformat": 4})");
    // The fake client answers the push with an error. The command then exits 1, writes nothing to
    // stdout and reports the rejection on stderr.
    kaggle.client->push_answer.error = "Notebook is too large";
    const auto ran = run({"--json", "push", "--dir", project().string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("❌  Kaggle rejected the push."), std::string::npos);
}

// A run killed between the tracker's injection and its restore left the pushed form in
// the user's notebook: push puts the user's bytes back before it sends anything.
TEST_F(ProjectCommands, PushSendsTheUsersNotebookNotALeftOverTrackerCopy) {
    // The user's own notebook bytes, which must be on disk after the push and be what gets sent.
    const std::string mine =
        R"({"cells": [{"cell_type": "code", "source": ["print(1)\n"], "metadata": {}, "outputs": [], "execution_count": null}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";
    write_file(
        metadata_file(),
        R"({"id": "tester/exp", "code_file": "nb.ipynb", "language": "python", "kernel_type": "notebook"})");
    write_file(project() / "nb.ipynb", mine);
    // The tracker is injected into the file itself and never restored, which leaves the state a
    // killed run would leave.
    ASSERT_TRUE(tarrow::notebook::inject_tracker(project() / "nb.ipynb"));  // never restored
    const auto ran = run({"push", "--dir", project().string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(read_file(project() / "nb.ipynb"), mine);
    // The text sent to Kaggle contains no "cell tracker" marker.
    EXPECT_EQ(kaggle.client->last_push().text.find("cell tracker"), std::string::npos);
}

// A folder copied from elsewhere may carry kernel-metadata.json as a link to a file outside
// it: init and push refuse before reading or rewriting that file. A link that stays inside
// the folder is followed as usual.
TEST_F(ProjectCommands, MetadataLinkedFromOutsideTheFolderIsNeverRewritten) {
    // A file outside the project holds precious metadata, and the project's kernel-metadata.json
    // is made a link to it.
    const fs::path outside = sandbox.root() / "elsewhere.json";
    const std::string precious = R"({"id": "tester/exp", "keep": "me"})";
    // Each of these commands would write the metadata: a forced init, a merging init and a push
    // with a GPU override.
    const std::vector<std::vector<std::string>> commands{
        {"init", "--dir", project().string(), "--force"},
        {"init", "--dir", project().string(), "--gpu"},
        {"push", "--dir", project().string(), "--gpu"},
    };
    fs::create_directories(project());
    // Each round writes the outside file again and recreates the link, so every command sees the
    // same starting state.
    for (const auto& argv : commands) {
        SCOPED_TRACE(argv[0] + " " + argv.back());
        write_file(outside, precious);
        fs::remove(metadata_file());
        fs::create_symlink(outside, metadata_file());
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 1);
        EXPECT_NE(ran.err.find("✗  kernel-metadata.json in " + project().string() +
                               " links to a file outside the project folder: " + outside.string()),
                  std::string::npos)
            << ran.err;
        // The target outside the project keeps its bytes after every command.
        EXPECT_EQ(read_file(outside), precious);
    }
    EXPECT_EQ(kaggle.client->count("save_kernel"), 0);

    // A link to a file inside the project is followed. The write goes through to conf/meta.json,
    // and kernel-metadata.json is still a link afterwards.
    fs::create_directories(project() / "conf");
    write_file(project() / "conf" / "meta.json", precious);
    fs::remove(metadata_file());
    fs::create_symlink(project() / "conf" / "meta.json", metadata_file());
    const auto inside = run({"init", "--dir", project().string(), "--gpu"});
    ASSERT_EQ(inside.code, 0) << inside.err;
    EXPECT_TRUE(fs::is_symlink(metadata_file()));
    EXPECT_EQ(Json::parse(read_file(project() / "conf" / "meta.json"))["enable_gpu"], true);
}

// ---- convert ----------------------------------------------------------------------------

std::vector<std::vector<std::string>> cells_of(const fs::path& notebook) {
    // Collects each cell's source lines in order, which is the form the convert tests compare
    // against.
    const Json doc = Json::parse(read_file(notebook));
    std::vector<std::vector<std::string>> cells;
    for (const auto& cell : doc["cells"])
        cells.push_back(cell["source"].get<std::vector<std::string>>());
    return cells;
}

TEST_F(ProjectCommands, ConvertMakesOneCellPerBlock) {
    using Cells = std::vector<std::vector<std::string>>;
    struct Case {
        std::string name;
        std::string script;
        Cells cells;
    };
    // Empty lines split a script into cells, and a run of them counts as one split. Leading and
    // trailing empty lines make no empty cell, and a line of spaces only stays inside its cell. In
    // the function body, the second cell's first line comes out as "y = 2\n" without its four
    // spaces, while "    return y\n" keeps them. CR LF line endings become LF, and an empty script
    // gives zero cells.
    const std::vector<Case> cases{
        {"single empty lines",
         "a = 1\n\nb = 2\n\nprint(a + b)\n",
         {{"a = 1\n"}, {"b = 2\n"}, {"print(a + b)\n"}}},
        {"runs of empty lines", "\n\na = 1\n\n\n\nb = 2\n\n\n", {{"a = 1\n"}, {"b = 2\n"}}},
        {"blank-only lines do not split", "a = 1\n  \nb = 2\n", {{"a = 1\n", "  \n", "b = 2\n"}}},
        {"a body split by an empty line",
         "def f():\n    x = 1\n\n    y = 2\n    return y\n",
         {{"def f():\n", "    x = 1\n"}, {"y = 2\n", "    return y\n"}}},
        {"shebang and comments stay with their code",
         "#!/usr/bin/env python\n# note\nimport os\n",
         {{"#!/usr/bin/env python\n", "# note\n", "import os\n"}}},
        {"CR LF", "a = 1\r\n\r\nb = 2\r\n", {{"a = 1\n"}, {"b = 2\n"}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        // Each round writes s.py again, and convert writes s.ipynb again, replacing the previous
        // round's notebook.
        write_file(project() / "s.py", c.script);
        const auto ran = run({"convert", (project() / "s.py").string()});
        ASSERT_EQ(ran.code, 0) << c.name << ran.err;
        EXPECT_EQ(cells_of(project() / "s.ipynb"), c.cells) << c.name;
    }
}

TEST_F(ProjectCommands, ConvertWritesTheNotebookFormExactly) {
    write_file(project() / "train.py", "# café\nx = 1\n");
    const auto ran = run({"--json", "convert", (project() / "train.py").string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    // With --json, convert puts nothing on stdout. Its one line on stderr names the source by file
    // name and the destination by its full path.
    EXPECT_EQ(ran.err, "✓  Converted  train.py  →  " + (project() / "train.ipynb").string() + "\n");
    EXPECT_EQ(read_file(project() / "train.ipynb"), R"({
  "nbformat": 4,
  "nbformat_minor": 5,
  "metadata": {
    "kernelspec": {
      "display_name": "Python 3",
      "language": "python",
      "name": "python3"
    },
    "language_info": {
      "name": "python"
    }
  },
  "cells": [
    {
      "cell_type": "code",
      "execution_count": null,
      "metadata": {},
      "outputs": [],
      "source": [
        "# caf\u00e9\n",
        "x = 1\n"
      ]
    }
  ]
})");
}

TEST_F(ProjectCommands, ConvertChoosesItsDestination) {
    // Relative arguments and the printed paths are resolved against the sandbox root.
    testing_support::ScopedCwd cwd(sandbox.root());
    write_file(sandbox.root() / "src/train.py", "x = 1\n");
    write_file(sandbox.root() / "prepare", "y = 2\n");
    // By default the notebook goes beside the script, with .py swapped for .ipynb. A name with no
    // suffix simply gets .ipynb added. --out is used as given, even with a .json suffix.
    EXPECT_EQ(run({"convert", "src/train.py"}).out, "✓  Converted  train.py  →  src/train.ipynb\n");
    EXPECT_TRUE(fs::exists(sandbox.root() / "src/train.ipynb"));
    EXPECT_EQ(run({"convert", "prepare"}).out, "✓  Converted  prepare  →  prepare.ipynb\n");
    EXPECT_EQ(run({"convert", "prepare", "--out", "elsewhere.json"}).code, 0);
    EXPECT_EQ(cells_of(sandbox.root() / "elsewhere.json"),
              (std::vector<std::vector<std::string>>{{"y = 2\n"}}));
}

// The notebook may never be written over the script it is made from.
TEST_F(ProjectCommands, ConvertRefusesToReplaceItsOwnSource) {
    // x.ipynb would be converted into x.ipynb. "s.py" and "./s.py" are two spellings of the same
    // file, and link.ipynb is a link to s.py. The refusal has to see through both spellings and
    // links.
    testing_support::ScopedCwd cwd(sandbox.root());
    const std::string notebook = R"({"cells": []})";
    write_file(sandbox.root() / "x.ipynb", notebook);
    write_file(sandbox.root() / "s.py", "a = 1\n");
    fs::create_symlink(sandbox.root() / "s.py", sandbox.root() / "link.ipynb");
    const std::vector<std::vector<std::string>> cases{
        {"convert", "x.ipynb"},
        {"convert", "s.py", "--out", "s.py"},
        {"convert", "s.py", "--out", "./s.py"},
        {"convert", "s.py", "--out", "link.ipynb"},
    };
    for (const auto& argv : cases) {
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 1) << argv.back();
        EXPECT_NE(ran.err.find("✗  The notebook would replace its own source: "),
                  std::string::npos);
    }
    // Both sources keep their bytes after all four refusals.
    EXPECT_EQ(read_file(sandbox.root() / "x.ipynb"), notebook);
    EXPECT_EQ(read_file(sandbox.root() / "s.py"), "a = 1\n");
}

// Only a file is ever replaced: a FIFO, a device node or a folder at the target stays.
TEST_F(ProjectCommands, ConvertRefusesATargetThatIsNoRegularFile) {
    testing_support::ScopedCwd cwd(sandbox.root());
    write_file(sandbox.root() / "s.py", "a = 1\n");
    // A FIFO and a folder sit at targets with the notebook suffix.
    ASSERT_EQ(::mkfifo((sandbox.root() / "pipe.ipynb").c_str(), 0600), 0);
    fs::create_directories(sandbox.root() / "folder.ipynb");
    std::vector<std::string> targets{"pipe.ipynb", "folder.ipynb"};
    // As root, a device node of its own (the kind of /dev/null).
    if (::mknod((sandbox.root() / "device.ipynb").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        targets.push_back("device.ipynb");
    for (const auto& target : targets) {
        const auto ran = run({"convert", "s.py", "--out", target});
        EXPECT_EQ(ran.code, 1) << target;
        EXPECT_NE(ran.err.find("✗  Not replacing " + target + ": it is not a regular file."),
                  std::string::npos)
            << ran.err;
    }
    EXPECT_TRUE(fs::is_fifo(sandbox.root() / "pipe.ipynb"));
    EXPECT_TRUE(fs::is_directory(sandbox.root() / "folder.ipynb"));
    // The device node is checked only when it was made above.
    if (targets.size() == 3) {
        EXPECT_TRUE(fs::is_character_file(sandbox.root() / "device.ipynb"));
    }
}

TEST_F(ProjectCommands, ConvertFailsCleanlyOnUnreadableSourceOrMissingFolder) {
    testing_support::ScopedCwd cwd(sandbox.root());
    // A lone \xe9 byte is not valid UTF-8, so this source must be refused as unreadable and not
    // converted.
    write_file(sandbox.root() / "latin.py", "# caf\xe9\n");
    write_file(sandbox.root() / "s.py", "a = 1\n");
    fs::create_directories(sandbox.root() / "dir");
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string err;
    };
    // A source that cannot be read or written ends with code 1. A source that does not exist ends
    // with code 2.
    const std::vector<Case> cases{
        {{"convert", "latin.py"}, 1, "✗  Cannot read latin.py: "},
        {{"convert", "dir"}, 1, "✗  Cannot read dir: "},
        {{"convert", "s.py", "--out", "missing/s.ipynb"}, 1, "✗  Cannot write missing/s.ipynb: "},
        {{"convert", "nothing.py"}, 2, "does not exist"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.argv);
        EXPECT_EQ(ran.code, c.code) << c.argv[1];
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    }
    // No notebook is left behind for the unreadable script, and the missing folder is not created
    // for --out.
    EXPECT_FALSE(fs::exists(sandbox.root() / "latin.ipynb"));
    EXPECT_FALSE(fs::exists(sandbox.root() / "missing"));
}

// What the project gate's sweep may take for a killed writer's copy: the temporary files of
// kernel-metadata.json and runtime.json, and of the notebook that "code_file" names (and
// the original kept beside it) only when the notebook lies in the folder itself.
TEST(ProjectFileNames, AreTheFilesReplacedInTheFolderItself) {
    // kernel-metadata.json and runtime.json are always listed first, in this order.
    const std::vector<std::string> fixed = {"kernel-metadata.json", "runtime.json"};
    struct Case {
        const char* metadata;
        std::vector<std::string> extra;
    };
    // Only a code_file that lies in the folder itself adds its name and its ".tarrow-orig"
    // companion. A subfolder, a parent folder, an empty name, no code_file at all or unparsable
    // JSON adds nothing.
    const Case cases[] = {
        {R"({"code_file": "run.ipynb"})", {"run.ipynb", "run.ipynb.tarrow-orig"}},
        {R"({"code_file": "sub/run.ipynb"})", {}},
        {R"({"code_file": "../run.ipynb"})", {}},
        {R"({"code_file": ""})", {}},
        {R"({"id": "me/run"})", {}},
        {"{not json", {}},
    };
    for (const Case& c : cases) {
        // Each case gets its own temporary folder, so no metadata carries over between cases.
        testing_support::TempDir dir;
        write_file(dir / "kernel-metadata.json", c.metadata);
        std::vector<std::string> expected = fixed;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(tarrow::cli_runs::project_file_names(dir.path()), expected) << c.metadata;
    }
}

}  // namespace
