// ctest-labels: threads
// The run pipeline as `execute` and `run` drive it, in process against the in-memory
// client: the gate and runtime choice, the tracker around the push, the verdict and its
// exit statuses, the pulls and the report, JSON mode. Whatever happens, the user's notebook
// holds its bytes afterwards.
#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include "run_fixture.h"
#include "support/files.h"
#include "support/locks.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/runtime.h"

namespace {

using namespace run_fixture;
using testing_support::read_file;
using testing_support::write_file;
using Words = std::vector<std::string>;

// The tracker's first cell as the executed notebook carries it, then one code cell.
const std::string EXECUTED =
    R"j({"cells": [{"cell_type": "code", "source": "# \u2500\u2500 tarrow cell tracker", )j"
    R"j("metadata": {}, "outputs": [], "execution_count": 1}, {"cell_type": "code", )j"
    R"j("source": "print(1)", "metadata": {}, "execution_count": 2, "outputs": [{"name": )j"
    R"j("stdout", "output_type": "stream", "text": ["1\n"]}]}], "metadata": {}, )j"
    R"j("nbformat": 4, "nbformat_minor": 5})j";

// A local notebook to run in the project in place of its own.
const std::string DRAFT =
    R"j({"cells": [{"cell_type": "code", "source": "print('draft')", "metadata": {}, )j"
    R"j("outputs": [], "execution_count": null}], "metadata": {}, "nbformat": 4, )j"
    R"j("nbformat_minor": 5})j";

class Pipeline : public RunTest {
  protected:
    void SetUp() override {
        RunTest::SetUp();
        kaggle.client->push_answer.ref = "tester/demo";
        kaggle.client->statuses = {state("RUNNING"), state("COMPLETE")};
        kaggle.client->notebook_source = EXECUTED;
        kaggle.client->output_files = {{"result.csv", "a,b\n"}, {"models/m.bin", "x"}};
        log({"hello from kaggle\n"});
    }
    void TearDown() override {
        for (int i = 0; i < 1000 && tarrow::cli_runs::live_log_streams() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RunTest::TearDown();
    }

    // Runs one command line in process; the framework's own lines land in `framework`.
    int run(Words argv) {
        tarrow::dispatch::Options options;
        options.io.out = &framework;
        options.io.err = &framework;
        options.width = 78;
        return tarrow::dispatch::dispatch(argv, options);
    }
    Words execute(Words extra = {}) {
        Words argv = {"execute", "--dir", project.string(), "--timeout", "100000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Gives the project's notebook its bytes again, with a mode and times of its own, for a
    // run to leave as they are (expect_notebook_as_marked).
    void mark_notebook() {
        const fs::path notebook = project / "demo.ipynb";
        write_file(notebook, NOTEBOOK);
        ASSERT_EQ(::chmod(notebook.c_str(), 0604), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, notebook.c_str(), MARKED_TIMES, 0), 0);
    }
    void expect_notebook_as_marked() {
        const fs::path notebook = project / "demo.ipynb";
        EXPECT_EQ(read_file(notebook), NOTEBOOK);
        struct stat st {};
        ASSERT_EQ(::stat(notebook.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(st.st_mtim.tv_sec, MARKED_TIMES[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, MARKED_TIMES[1].tv_nsec);
    }

    static constexpr timespec MARKED_TIMES[2] = {{1000000000, 5}, {1000000000, 500}};
    std::ostringstream framework;
};

TEST_F(Pipeline, CompletedRunPullsOutputsAndNotebookAndPrintsTheReport) {
    // The statuses wait (a while at most) until the streamer, which may start late on a
    // loaded machine, has shown the log line: the run is over only after it.
    polls_wait_for_output("hello from kaggle");
    EXPECT_EQ(run(execute()), 0) << err();
    const std::string o = out();
    for (const char* line :
         {"Kernel:    tester/demo", "Runtime:   default  (CPU)", "Notebook:  demo.ipynb",
          "Cell tracker injected — per-cell report will be shown after run.",
          "Pushed — kernel is queued.", "Watching execution — streaming live logs…",
          "hello from kaggle\n", "Execution complete!", "2 file(s) →  ", "    result.csv",
          "    models/m.bin", "Executed notebook →  ", "All done."})
        EXPECT_EQ(occurrences(o, line), 1) << line << "\n" << o;
    EXPECT_NE(o.find("Cell Execution Report"), std::string::npos) << o;
    EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);
    EXPECT_TRUE(fs::exists(sandbox.data_dir() / "outputs" / "tester_demo" / "result.csv") ||
                o.find("tester_demo") != std::string::npos);
    // What went up carried the tracker; what stays home does not.
    EXPECT_NE(kaggle.client->last_push().text.find("tarrow cell tracker"), std::string::npos);
}

TEST_F(Pipeline, JsonModeKeepsStdoutForLogLinesSeparatorsAndOneEnvelope) {
    EXPECT_EQ(run({"--json", "execute", "--dir", project.string()}), 0) << err();
    std::istringstream lines(out());
    std::string line;
    int envelopes = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line == "hello from kaggle")
            continue;
        ++envelopes;
        const auto record = support::json::parse_strict(line);
        EXPECT_EQ(record["command"], "execute");
        EXPECT_EQ(record["data"]["count"], 2);
        EXPECT_EQ(record["data"]["ref"], "tester/demo");
    }
    EXPECT_EQ(envelopes, 1) << out();
    EXPECT_NE(err().find("All done."), std::string::npos);
}

TEST_F(Pipeline, EndingsAndTheirStatuses) {
    struct Case {
        const char* name;
        std::vector<kaggle::SessionStatus> statuses;
        Words extra;
        int status;
        std::vector<std::string> said;  // on either stream
        std::vector<std::string> unsaid = {};
        const char* command = "execute";
    };
    const std::string state_unknown =
        "The state of kernel tester/demo is unknown: no status answer gave it.";
    const Case cases[] = {
        {"error", {state("ERROR", "boom")}, {}, 1, {"Run failed: boom"}},
        {"error without text", {state("ERROR")}, {}, 1, {"Run failed: unknown error"}},
        {"cancelled",
         {state("CANCEL_ACKNOWLEDGED")},
         {},
         1,
         {"Run did not complete — last status: cancelled",
          "Check status:   tarrow status tester/demo", "Read the logs:  tarrow logs tester/demo"}},
        {"timeout, warn",
         {state("RUNNING")},
         {"--timeout", "3"},
         124,
         {"Timed out after 3s — tarrow stopped waiting.",
          "The kernel tester/demo is STILL RUNNING on Kaggle.",
          "Stop it here:   https://www.kaggle.com/code/tester/demo"}},
        {"timeout, cancel not offered",
         {state("RUNNING")},
         {"--timeout", "3", "--on-timeout", "cancel"},
         124,
         {"This kaggle SDK build offers no way to cancel a session; nothing was sent.  Stop it "
          "from the web page below."}},
        {"no pull", {state("COMPLETE")}, {"--no-pull"}, 0, {"Skipping pull (--no-pull)."}},
        // An answer whose state is blank tells nothing of the run: it may be running, or
        // over.
        {"timeout after answers naming no state",
         {state("")},
         {"--timeout", "3"},
         124,
         {state_unknown},
         {"STILL RUNNING"}},
        {"the plain poll, the same",
         {state("")},
         {"--timeout", "3"},
         124,
         {state_unknown},
         {"STILL RUNNING"},
         "run"},
        {"watch, the same",
         {state("")},
         {"--timeout", "3"},
         124,
         {state_unknown},
         {"STILL RUNNING"},
         "watch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaggle.client->statuses = c.statuses;
        capture = tarrow::ui::testing::reinit({});
        Words argv = {c.command, "--dir", project.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run(argv), c.status);
        const std::string both = out() + err();
        for (const auto& s : c.said)
            EXPECT_NE(both.find(s), std::string::npos) << s << "\n" << both;
        for (const auto& s : c.unsaid)
            EXPECT_EQ(both.find(s), std::string::npos) << s << "\n" << both;
        EXPECT_EQ(both.find("All done."), std::string::npos);
        EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);
    }
    EXPECT_EQ(kaggle.client->count("download_kernel_output"), 0)
        << "a run that did not complete pulls nothing";
}

// A push that does not go through leaves the project's notebook as it was: the tracker is
// taken out and a local notebook copied in for the push is taken back, the file getting its
// bytes, mode and times again.
TEST_F(Pipeline, AFailedPushLeavesTheNotebookAndStartsNoWatch) {
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, DRAFT);
    const fs::path notebook = project / "demo.ipynb";
    mark_notebook();
    const std::function<void()> failures[] = {
        [&] { kaggle.client->push_answer.error = "Notebook not valid"; },
        [&] {
            kaggle.client->push_answer.error.clear();
            kaggle.client->fail_next("save_kernel", kaggle::ApiError(500, "Internal error"));
        },
        [&] {
            // Ctrl-C while the request is under way, as the real client reports it.
            kaggle.client->before["save_kernel"] = [] {
                support::interrupt::trigger();
                throw support::Interrupted();
            };
        },
        [&] {
            // No answer before the run's deadline (the sign-in's or the push's own): the
            // timeout report, since the run may have started.
            kaggle.client->before["save_kernel"] = [] {
                throw kaggle::DeadlineReached("POST save failed: no answer before the deadline");
            };
        },
    };
    const int statuses[] = {1, 1, 130, 124};
    for (int i = 0; i < 4; ++i) {
        for (const bool copy : {false, true}) {
            SCOPED_TRACE(std::to_string(i) + (copy ? ", copying a notebook in" : ""));
            failures[i]();
            capture = tarrow::ui::testing::reinit({});
            const int pushes = kaggle.client->count("save_kernel");
            EXPECT_EQ(run(execute(copy ? Words{draft.string()} : Words{})), statuses[i]) << err();
            EXPECT_EQ(kaggle.client->count("save_kernel"), pushes + 1);
            EXPECT_EQ(out().find("Pushed — kernel is queued."), std::string::npos);
            expect_notebook_as_marked();
            if (copy) {
                EXPECT_NE(out().find("Copy undone — " + notebook.string() +
                                     " is as it was before the run."),
                          std::string::npos)
                    << out();
            }
            EXPECT_EQ(kaggle.client->count("kernel_status"), 0);
            support::interrupt::clear();
        }
    }
    const std::string said = out() + err();
    EXPECT_NE(said.find("Kaggle did not answer the push before the deadline; the run may have "
                        "started or not."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The state of kernel tester/demo is unknown"), std::string::npos);

    // A notebook that the copy made, where the project had none yet, goes again.
    kaggle.client->before.erase("save_kernel");
    kaggle.client->push_answer.error = "Notebook not valid";
    write_file(project / "kernel-metadata.json",
               R"({"id": "tester/demo", "title": "Demo run", "code_file": "fresh.ipynb", )"
               R"("language": "python", "kernel_type": "notebook"})");
    EXPECT_EQ(run(execute({draft.string()})), 1);
    EXPECT_FALSE(fs::exists(project / "fresh.ipynb"));
    EXPECT_NE(kaggle.client->last_push().text.find("print('draft')"), std::string::npos)
        << "the refused push carried the copy";
}

// A line that cannot be printed between the copy of a local notebook and the push (a reader
// that went away: `execute draft.ipynb | head`) takes the same road back as a refused push:
// nothing is pushed and the project's notebook is as it was, bytes, mode and times, with no
// record left behind. Only the line was lost, so no clean-up is said to have failed.
TEST_F(Pipeline, ALineThatCannotBePrintedBeforeThePushTakesTheCopyBack) {
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, DRAFT);
    for (const char* closes_at : {"Copied  draft.ipynb", "Cell tracker injected"}) {
        SCOPED_TRACE(closes_at);
        mark_notebook();
        capture = tarrow::ui::testing::reinit({.out_closes_at = closes_at});
        framework.str("");
        EXPECT_EQ(run(execute({draft.string()})), 1);
        EXPECT_NE(framework.str().find("standard output: Broken pipe"), std::string::npos)
            << framework.str();
        EXPECT_EQ(err().find("Could not"), std::string::npos) << err();
        EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
        expect_notebook_as_marked();
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(sandbox.config_dir() / "tracker-undo", ec) || ec);
    }
}

// Ctrl-C while the push waits for Kaggle's answer: the request went out, so the run may have
// started, and the user is told so, with where to stop it and how to look; the notebook is
// back first. Ctrl-C before the request (during the sign-in) says nothing of a run.
TEST_F(Pipeline, AnInterruptedPushSaysTheRunMayHaveStartedOnlyOnceItsRequestWentOut) {
    const std::string may_have_started =
        "Kaggle had not answered the push when it was interrupted; the run may have started or "
        "not.";
    const auto interrupt = [] {
        support::interrupt::trigger();
        throw support::Interrupted();
    };
    struct Case {
        const char* when;
        bool during_sign_in;
        int pushes;
    };
    const Case cases[] = {{"during the sign-in", true, 0}, {"awaiting the answer", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        tarrow::api::reset_api_cache();
        capture = tarrow::ui::testing::reinit({});
        kaggle.on_sign_in = c.during_sign_in ? std::function<void()>(interrupt) : nullptr;
        kaggle.client->before["save_kernel"] = interrupt;
        const int pushes = kaggle.client->count("save_kernel");
        EXPECT_EQ(run(execute()), 130);
        support::interrupt::clear();
        EXPECT_EQ(kaggle.client->count("save_kernel"), pushes + c.pushes);
        EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);
        const std::string said = out();
        if (c.during_sign_in) {
            EXPECT_EQ(said.find(may_have_started), std::string::npos) << said;
            continue;
        }
        const std::string lines[] = {
            may_have_started,
            "If it is running, it is STILL CONSUMING YOUR QUOTA until it finishes or you stop it.",
            "Stop it here:   https://www.kaggle.com/code/tester/demo",
            "Check status:   tarrow status tester/demo", "Read the logs:  tarrow logs tester/demo"};
        std::size_t at = 0;
        for (const std::string& line : lines) {
            at = said.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << said;
        }
    }
}

// The project's lock is held from the checks to the end of the push: nothing else that takes
// it (another run of the project, a runtime or dataset change) comes in between the copy of a
// local notebook, the tracker's injection and the push that reads them.
TEST_F(Pipeline, ThePushReadsTheCopyUnderTheProjectsLock) {
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, DRAFT);
    std::string at_push;
    std::optional<bool> another_got_in;
    kaggle.client->before["save_kernel"] = [&] {
        at_push = read_file(project / "demo.ipynb");
        std::thread another([&] {
            // The shortest wait there is: the lock's floor.
            const support::LockDeadline now(std::chrono::steady_clock::now());
            try {
                const auto lock = tarrow::runtime::lock_project(project);
                another_got_in = true;
            } catch (const support::LockWaitExpired&) {
                another_got_in = false;
            }
        });
        another.join();
    };
    EXPECT_EQ(run(execute({draft.string(), "--no-pull"})), 0) << err();
    EXPECT_EQ(another_got_in, std::optional<bool>(false));
    EXPECT_NE(at_push.find("print('draft')"), std::string::npos) << at_push;
    EXPECT_NE(at_push.find("tarrow cell tracker"), std::string::npos) << at_push;
    EXPECT_EQ(read_file(project / "demo.ipynb"), read_file(draft));
}

// A notebook that is no JSON is named when the push refuses it, for `push` and for a run
// that pushes it as it is.
TEST_F(Pipeline, ANotebookThatIsNoJsonIsNamedWhenThePushRefusesIt) {
    write_file(project / "demo.ipynb", "not a notebook");
    for (const Words& argv :
         {Words{"push", "--dir", project.string()}, execute({"--no-cell-report", "--no-pull"})}) {
        SCOPED_TRACE(argv[0]);
        capture = tarrow::ui::testing::reinit({});
        framework.str("");
        EXPECT_EQ(run(argv), 1);
        const std::string said = framework.str() + out() + err();
        EXPECT_NE(said.find((project / "demo.ipynb").string() + " is not a notebook: "),
                  std::string::npos)
            << said;
        EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
    }
}

// A project notebook that is a link to a file elsewhere is refused by saying so.
TEST_F(Pipeline, ANotebookLinkedFromOutsideIsRefusedAsTheLinkItIs) {
    const fs::path elsewhere = sandbox.root() / "elsewhere.ipynb";
    write_file(elsewhere, NOTEBOOK);
    fs::remove(project / "demo.ipynb");
    fs::create_symlink(elsewhere, project / "demo.ipynb");
    struct Case {
        Words argv;
        std::string said;
    };
    const Case cases[] = {
        {execute(), "demo.ipynb in " + project.string() +
                        " links to a file outside the project folder: " + elsewhere.string()},
        {{"push", "--dir", project.string()},
         "The notebook file demo.ipynb is a link to a file outside the project folder: " +
             elsewhere.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        capture = tarrow::ui::testing::reinit({});
        framework.str("");
        EXPECT_EQ(run(c.argv), 1);
        const std::string said = framework.str() + out() + err();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
        EXPECT_EQ(read_file(elsewhere), NOTEBOOK);
    }
}

TEST_F(Pipeline, WithoutTheReportTheNotebookIsNeverWritten) {
    struct stat before {};
    ASSERT_EQ(::stat((project / "demo.ipynb").c_str(), &before), 0);
    EXPECT_EQ(run({"run", "--dir", project.string()}), 0) << err();
    struct stat after {};
    ASSERT_EQ(::stat((project / "demo.ipynb").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(kaggle.client->last_push().text.find("tarrow cell tracker"), std::string::npos);
    EXPECT_EQ(kaggle.client->count("get_kernel"), 0) << "run pulls no notebook by default";
    EXPECT_NE(out().find("Run complete!"), std::string::npos);
}

// Every refusal comes before the run writes anything: no runtime.json seeded, no local
// notebook copied over the project's, no runtime applied to kernel-metadata.json.
TEST_F(Pipeline, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Words argv;
        int status;
        std::string said;
        bool as_root = true;  // false: root may write anywhere, so the case tells nothing
    };
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
    const auto metadata_with = [&](const std::string& id) {
        return [&, id] {
            write_file(project / "kernel-metadata.json",
                       R"({"id": )" + id + R"(, "code_file": "demo.ipynb", "enable_gpu": true})");
        };
    };
    const auto fifo_at = [&](fs::path path) {
        return [&, path] {
            metadata_with("\"tester/demo\"")();
            fs::create_directories(path.parent_path());
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        };
    };
    const fs::path config = sandbox.config_dir() / "config.json";
    const fs::path metadata_path = project / "kernel-metadata.json";
    const fs::path out_dir = sandbox.root() / "out";
    const fs::path a_file = sandbox.root() / "a-file";
    write_file(a_file, "not a folder");
    const fs::path locked = sandbox.root() / "locked";
    const Case cases[] = {
        {"runtime and gpu together",
         [] {},
         {"execute", "--dir", project.string(), "--runtime", "gpu", "--gpu"},
         2,
         "--gpu/--no-gpu and --runtime gpu both choose a runtime; pass only one."},
        {"not a project",
         [&] { fs::create_directories(elsewhere); },
         {"execute", "--dir", elsewhere.string()},
         1,
         "No kernel-metadata.json in " + elsewhere.string()},
        {"code_file outside the folder",
         [&] {
             write_file(project / "kernel-metadata.json",
                        R"({"id": "tester/demo", "code_file": "../outside.ipynb"})");
         },
         {"execute", "--dir", project.string()},
         1,
         "lies outside the project folder"},
        {"unknown runtime, with a notebook to copy",
         metadata_with("\"tester/demo\""),
         {"execute", draft.string(), "--dir", project.string(), "--runtime", "big"},
         1,
         "Runtime 'big' not found."},
        {"no id",
         metadata_with("null"),
         {"execute", "--dir", project.string()},
         1,
         "kernel-metadata.json has no \"id\""},
        {"an id that names no output folder",
         metadata_with("\"..\""),
         {"execute", draft.string(), "--dir", project.string()},
         1,
         "Not a kernel ref (owner/slug): '..' in " + metadata_path.string()},
        {"an id that is no kernel ref",
         metadata_with("\"bad id with spaces\""),
         {"execute", draft.string(), "--dir", project.string(), "--output-dir", out_dir.string()},
         1,
         "Not a kernel ref (owner/slug): 'bad id with spaces' in " + metadata_path.string()},
        {"no notebook named",
         [&] {
             write_file(project / "kernel-metadata.json",
                        R"({"id": "tester/demo", "enable_gpu": true})");
         },
         {"execute", "--dir", project.string()},
         1,
         "kernel-metadata.json in " + project.string() +
             " names no notebook: its \"code_file\" is missing or empty."},
        {"the named notebook missing",
         [&] {
             write_file(project / "kernel-metadata.json",
                        R"({"id": "tester/demo", "code_file": "gone.ipynb", "enable_gpu": true})");
         },
         {"execute", "--dir", project.string()},
         1,
         "Notebook not found: " + (project / "gone.ipynb").string()},
        {"an output folder that is a file",
         metadata_with("\"tester/demo\""),
         {"execute", draft.string(), "--dir", project.string(), "--output-dir", a_file.string()},
         1,
         "Cannot pull into the output folder " + a_file.string() + ": " + a_file.string() +
             " is not a folder"},
        {"an output folder below a file",
         metadata_with("\"tester/demo\""),
         {"execute", "--dir", project.string(), "--output-dir", (a_file / "sub").string()},
         1,
         "Cannot pull into the output folder " + (a_file / "sub").string() + ": " +
             a_file.string() + " is not a folder"},
        {"a file where the executed notebook goes",
         [&] {
             metadata_with("\"tester/demo\"")();
             write_file(out_dir / "_notebook", "x");
         },
         {"execute", "--dir", project.string(), "--output-dir", out_dir.string()},
         1,
         "Cannot pull into the output folder " + out_dir.string() + ": " +
             (out_dir / "_notebook").string() + " is not a folder"},
        {"an output folder that may not be written",
         [&] {
             metadata_with("\"tester/demo\"")();
             fs::create_directories(locked);
             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
         },
         {"execute", "--dir", project.string(), "--output-dir", (locked / "new").string()},
         1,
         locked.string() + " may not be written (Permission denied)",
         /*as_root=*/false},
        {"a title the push refuses",
         [&] {
             write_file(project / "kernel-metadata.json",
                        R"({"id": "tester/demo", "title": "abc", "code_file": "demo.ipynb",)"
                        R"( "language": "python", "kernel_type": "notebook"})");
         },
         {"execute", draft.string(), "--dir", project.string()},
         1,
         "kernel-metadata.json in " + project.string() +
             " cannot be pushed: Title must be at least five characters"},
        {"no language",
         metadata_with("\"tester/demo\""),
         {"execute", draft.string(), "--dir", project.string()},
         1,
         "cannot be pushed: A valid language must be specified in the metadata"},
        {"a FIFO for runtime.json",
         fifo_at(project / "runtime.json"),
         {"execute", draft.string(), "--dir", project.string()},
         1,
         (project / "runtime.json").string() + " is not a regular file"},
        {"a FIFO for config.json",
         fifo_at(config),
         {"execute", draft.string(), "--dir", project.string()},
         1,
         config.string() + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.as_root && ::geteuid() == 0)
            continue;
        framework.str("");
        capture = tarrow::ui::testing::reinit({});
        c.setup();
        const std::string metadata = read_file(project / "kernel-metadata.json");
        EXPECT_EQ(run(c.argv), c.status);
        EXPECT_NE((framework.str() + out() + err()).find(c.said), std::string::npos)
            << framework.str() << out() << err();
        EXPECT_FALSE(fs::is_regular_file(project / "runtime.json"));
        EXPECT_EQ(read_file(project / "kernel-metadata.json"), metadata);
        EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);
        EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
        fs::remove(project / "runtime.json");
        fs::remove(config);
    }
    std::error_code ec;
    fs::permissions(locked, fs::perms::owner_all, ec);
}

TEST_F(Pipeline, ProjectFilesLinkedOutOfTheFolderAreNeverWrittenThrough) {
    // A dangling runtime.json link: seeding would create the file at its target.
    const fs::path planted = sandbox.root() / "planted.json";
    fs::create_symlink(planted, project / "runtime.json");
    EXPECT_EQ(run(execute()), 1);
    EXPECT_NE(err().find("runtime.json in " + project.string() +
                         " links to a file outside the project folder"),
              std::string::npos)
        << err();
    EXPECT_FALSE(fs::exists(planted));
    fs::remove(project / "runtime.json");

    // kernel-metadata.json linked to a file elsewhere: a runtime change would rewrite it.
    const fs::path elsewhere = sandbox.root() / "meta.json";
    fs::rename(project / "kernel-metadata.json", elsewhere);
    fs::create_symlink(elsewhere, project / "kernel-metadata.json");
    const std::string before = read_file(elsewhere);
    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run({"runtime", "use", "gpu", "--dir", project.string()}), 1);
    EXPECT_NE(err().find("kernel-metadata.json in " + project.string() +
                         " links to a file outside the project folder"),
              std::string::npos)
        << err();
    EXPECT_EQ(read_file(elsewhere), before);
    EXPECT_FALSE(fs::exists(project / "runtime.json"));
    EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
}

TEST_F(Pipeline, UnknownRuntimeAndDrift) {
    EXPECT_EQ(run(execute({"--runtime", "big"})), 1);
    EXPECT_NE(err().find("Runtime 'big' not found."), std::string::npos);
    EXPECT_NE(out().find("Available: default, gpu, tpu"), std::string::npos);

    // The metadata asks for a GPU behind the active runtime's back: the runtime wins.
    ASSERT_EQ(run({"runtime", "use", "default", "--dir", project.string()}), 0) << err();
    write_file(project / "kernel-metadata.json",
               R"({"id": "tester/demo", "title": "Demo run", "code_file": "demo.ipynb", )"
               R"("language": "python", "kernel_type": "notebook", "enable_gpu": true})");
    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run(execute({"--no-cell-report", "--no-pull"})), 0) << err();
    EXPECT_NE(out().find("kernel-metadata.json disagreed with the active runtime 'default' — the "
                         "runtime above wins:"),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("    enable_gpu:  metadata True  →  runtime False"), std::string::npos);
    EXPECT_FALSE(kaggle.client->last_push().enable_gpu);
}

TEST_F(Pipeline, LocalNotebookArgument) {
    // The project's own notebook under another spelling: nothing is copied.
    EXPECT_EQ(run(execute({(project / "." / "demo.ipynb").string(), "--no-pull"})), 0) << err();
    EXPECT_EQ(out().find("Copied  "), std::string::npos);
    EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);

    // A notebook elsewhere lands under the metadata's name, with its mode.
    const fs::path other = sandbox.root() / "draft.ipynb";
    write_file(other, R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
    ::chmod(other.c_str(), 0640);
    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run(execute({other.string(), "--no-pull"})), 0) << err();
    EXPECT_NE(out().find("Copied  draft.ipynb  →  " + (project / "demo.ipynb").string()),
              std::string::npos)
        << out();
    EXPECT_EQ(read_file(project / "demo.ipynb"), read_file(other));
    EXPECT_EQ(fs::status(project / "demo.ipynb").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run(execute({(sandbox.root() / "missing.ipynb").string()})), 1);
    EXPECT_NE(err().find("Notebook not found: " + (sandbox.root() / "missing.ipynb").string()),
              std::string::npos);
}

TEST_F(Pipeline, ATrackerLeftByAKilledRunNeverGoesUpWithoutTheReport) {
    // A run killed between injection and restore leaves the injected copy and its undo record.
    ASSERT_TRUE(tarrow::notebook::inject_tracker(project / "demo.ipynb"));
    EXPECT_EQ(run({"run", "--dir", project.string(), "--no-pull"}), 0) << err();
    EXPECT_EQ(kaggle.client->last_push().text.find("tarrow cell tracker"), std::string::npos);
    EXPECT_EQ(read_file(project / "demo.ipynb"), NOTEBOOK);
}

TEST_F(Pipeline, ALocalNotebookIsNeverCopiedThroughALinkOutOfTheProject) {
    write_file(project / "kernel-metadata.json",
               R"({"id": "tester/demo", "title": "Demo run", "language": "python", )"
               R"("kernel_type": "notebook"})");
    const fs::path victim = sandbox.root() / "victim.ipynb";
    write_file(victim, "keep me");
    fs::create_symlink(victim, project / "draft.ipynb");
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, NOTEBOOK);
    EXPECT_EQ(run(execute({draft.string()})), 1);
    EXPECT_NE(err().find("draft.ipynb in " + project.string() +
                         " links to a file outside the project folder: " + victim.string()),
              std::string::npos)
        << err();
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(kaggle.client->count("save_kernel"), 0);
}

TEST_F(Pipeline, ExplicitOutputFolderIsUsedAsNamed) {
    const fs::path chosen = sandbox.root() / "chosen";
    EXPECT_EQ(run(execute({"--save-to", (sandbox.root() / "old").string(), "--output-dir",
                           chosen.string(), "--no-cell-report"})),
              0)
        << err();
    EXPECT_TRUE(fs::exists(chosen / "result.csv"));
    EXPECT_FALSE(fs::exists(sandbox.root() / "old"));

    // With --no-pull nothing lands there: a folder that could not be made stops nothing.
    const fs::path a_file = sandbox.root() / "a-file";
    write_file(a_file, "not a folder");
    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run(execute({"--output-dir", a_file.string(), "--no-pull"})), 0) << err();
    EXPECT_EQ(read_file(a_file), "not a folder");

    // A relative data folder of which nothing is made yet: the pull makes it where it is
    // named, so the run is not refused over it.
    const testing_support::ScopedCwd cwd(sandbox.root());
    const testing_support::ScopedEnv data("TARROW_DATA_DIR", "not-yet/data");
    capture = tarrow::ui::testing::reinit({});
    EXPECT_EQ(run(execute({"--no-cell-report"})), 0) << err();
    EXPECT_TRUE(fs::exists(sandbox.root() / "not-yet" / "data")) << out();
}

TEST(RunOutputs, DisplayNamesAndKernelPages) {
    namespace runs = tarrow::cli_runs;
    EXPECT_EQ(runs::display_name("/out/models/a/w.pt", "/out"), "models/a/w.pt");
    EXPECT_EQ(runs::display_name("/elsewhere/w.pt", "/out"), "/elsewhere/w.pt");
    EXPECT_EQ(runs::display_name("/out", "/out"), "/out");
    EXPECT_EQ(runs::kernel_url("me/nb"), "https://www.kaggle.com/code/me/nb");
    EXPECT_EQ(runs::kernel_url("nb"), "https://www.kaggle.com/code/nb/");
}

TEST_F(RunTest, TickLinesOnlyWhenTheStateChanges) {
    auto tick = tarrow::cli_runs::tick_reporter();
    for (const char* s : {"queued", "queued", "running", "running", "complete"}) {
        tarrow::api::RunStatus status;
        status.status = s;
        tick(status);
    }
    EXPECT_EQ(occurrences(out(), "\n"), 3) << out();
}

}  // namespace
