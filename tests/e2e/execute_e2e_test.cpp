// `tarrow execute` (and the deprecated `run`) of the built binary against the fake Kaggle
// service: a whole run from the push to the report, its other endings, failed and
// interrupted pushes, the live log's troubles, the options that change what is pulled or
// written, JSON mode, hostile output names and the bell. Whatever happens, the project's
// notebook holds its bytes afterwards and no temporary file stays in the project.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/files.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using fake_kaggle::Call;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;
using Words = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

const std::string KEY = "0123456789abcdef0123456789abcdef";
const std::string REF = "tester/e2e-run";

// CRLF line ends, non-ASCII text and no final line end: a rewrite would show.
const std::string NOTEBOOK =
    "{\r\n \"cells\": [\r\n  {\"cell_type\": \"markdown\", \"metadata\": {}, \"source\": "
    "[\"# Caf\u00e9\"]},\r\n  {\"cell_type\": \"code\", \"execution_count\": null, \"metadata\": "
    "{}, \"outputs\": [], \"source\": [\"print('first line')\"]},\r\n  {\"cell_type\": \"code\", "
    "\"execution_count\": null, \"metadata\": {}, \"outputs\": [], \"source\": "
    "[\"print('second line')\"]}\r\n ],\r\n \"metadata\": {}, \"nbformat\": 4, "
    "\"nbformat_minor\": 5\r\n}";

// How many times `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    timespec ctime{};
};

FileStamp stamp_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim, st.st_ctim};
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// The names in a folder.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// What a run on a terminal showed: the status, the terminal's text, and what went to a
// file when standard error was sent to one.
struct TerminalRun {
    int status = -1;
    std::string screen;
    std::string err_file;
};

// Runs tarrow with stdin and stdout on a pseudo-terminal, and stderr on it too or on a
// file. The environment is the test process's own.
// The argument vector of tarrow run with `args`; `strings` holds the text it points into.
std::vector<char*> tarrow_argv(const Words& args, Words& strings) {
    strings = {TARROW_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts tarrow with `args` and the streams `actions` sets up, in a session of its own, so
// that no terminal of the test's reaches it; 0 when it could not start.
pid_t spawn_in_own_session(const Words& args, posix_spawn_file_actions_t& actions) {
    Words argv_strings;
    std::vector<char*> argv = tarrow_argv(args, argv_strings);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

TerminalRun run_on_terminal(const Words& args, const std::optional<fs::path>& err_file) {
    TerminalRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    if (err_file)
        posix_spawn_file_actions_addopen(&actions, 2, err_file->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, slave);
    const pid_t pid = spawn_in_own_session(args, actions);
    close(slave);
    if (pid == 0) {
        ADD_FAILURE() << "cannot start tarrow";
        close(master);
        return run;
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (SteadyClock::now() > deadline) {
            ADD_FAILURE() << "tarrow did not finish within 60 seconds";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&fd, 1, 200) < 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            run.screen.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EAGAIN)
            continue;
        break;  // EIO: every copy of the terminal's other side is closed
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (err_file)
        run.err_file = read_file(*err_file);
    return run;
}

// Runs tarrow with stdout on a pipe that is closed for reading once it has shown `after`
// (as `tarrow execute | head` does), stderr collected, stdin /dev/null.
Outcome run_with_stdout_closed_after(const Words& args, const std::string& after) {
    Words argv_strings;
    std::vector<char*> argv = tarrow_argv(args, argv_strings);
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start tarrow";
        close(out_pipe[0]);
        close(err_pipe[0]);
        return o;
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    while (open_fds > 0 && SteadyClock::now() < deadline) {
        if (poll(fds, 2, 200) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            if (n <= 0 || (i == 0 && o.out.find(after) != std::string::npos)) {
                close(fds[i].fd);  // stdout: nobody reads it any more
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    if (SteadyClock::now() >= deadline) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "tarrow did not finish within 60 seconds";
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return o;
}

class ExecuteEndToEnd : public ::testing::Test {
  protected:
    ExecuteEndToEnd()
        : endpoint_("TARROW_KAGGLE_ENDPOINT", service.base_url()),
          username_("KAGGLE_USERNAME", "tester"),
          key_("KAGGLE_KEY", KEY),
          no_color_("NO_COLOR", "1"),
          columns_("COLUMNS", "200") {
        service.set_credentials({"tester", KEY});
        project = sandbox.root() / "project";
        fs::create_directories(project);
        write_file(project / "kernel-metadata.json",
                   R"({"id": ")" + REF +
                       R"(", "title": "E2E run", "code_file": "run.ipynb", )"
                       R"("language": "python", "kernel_type": "notebook", "is_private": true, )"
                       R"("enable_gpu": false, "enable_tpu": false, "enable_internet": true, )"
                       R"("dataset_sources": [], "competition_sources": [], )"
                       R"("kernel_sources": [], "model_sources": []})");
        write_file(project / "run.ipynb", NOTEBOOK);
    }

    // Whatever the run did: the notebook holds the expected bytes, the project only its own
    // files, and no undo record of the tracker is left behind.
    void TearDown() override {
        EXPECT_EQ(read_file(project / "run.ipynb"), expected_notebook);
        for (const auto& name : listing(project))
            EXPECT_TRUE(name == "kernel-metadata.json" || name == "run.ipynb" ||
                        name == "runtime.json")
                << "left in the project: " << name;
        EXPECT_TRUE(listing(sandbox.config_dir() / "tracker-undo").empty());
    }

    // The run's kernel on the service: `members` over a plain two-status run.
    void kernel(const std::string& members) {
        Json k = Json::parse(R"({"statuses": ["RUNNING", "COMPLETE"]})");
        k.update(Json::parse(members));
        k["ref"] = REF;
        service.load_scenario({{"kernels", Json::array({k})}});
        service.clear_requests();
    }

    // `tarrow execute` on the project, polling every second, with a short budget so the
    // pause after the push stays short.
    Outcome execute(const Words& extra = {}, const std::string& timeout = "3") {
        Words args{"execute", "--dir", project.string(), "--interval", "1", "--timeout", timeout};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tarrow(args);
    }

    // The project's lock file, made by a command that takes the lock and changes nothing.
    fs::path project_lock_file() {
        const Outcome o =
            run_tarrow({"dataset", "detach", "someone/nothing", "--dir", project.string()});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sandbox.config_dir() / "locks", ec))
            if (entry.path().filename().string().rfind("runtime-", 0) == 0)
                return entry.path();
        ADD_FAILURE() << "no lock file for the project";
        return {};
    }

    std::size_t calls(Call call) const { return service.requests(call).size(); }
    std::string pushed_text() const {
        const auto pushes = service.requests(Call::SaveKernel);
        return pushes.empty() ? std::string() : pushes.back().json().value("text", "");
    }
    fs::path outputs() const { return sandbox.data_dir() / "outputs" / "tester_e2e-run"; }

    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
    fs::path project;
    std::string expected_notebook = NOTEBOOK;

  private:
    testing_support::ScopedEnv endpoint_, username_, key_, no_color_, columns_;
};

TEST_F(ExecuteEndToEnd, CompletedRunsPullEverythingAndReportEachCell) {
    struct Case {
        const char* name;
        const char* members;
        Words report;  // parts of the report, in order
        std::string not_said;
    };
    const Case cases[] = {
        {"rows from the progress file",
         R"({"progress_from_push": true, "executed_from_push": true})",
         {"Cell Execution Report", "2 cell(s)  —  2 done", "Elapsed", "#1", "0.8s", "#2", "1.6s"},
         "#3"},
        {"rows from the executed notebook",
         R"({"executed_from_push": true})",
         {"Cell Execution Report", "2 cell(s)  —  2 done", "Last output", "#2", "cell 2 ran", "#3",
          "cell 3 ran"},
         "Elapsed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(outputs());
        Json members = Json::parse(R"({"log": [{"data": "first line\n", "step": 0},
                                               {"data": "second line\n", "step": 1}],
                               "outputs": [{"name": "result.csv", "content": "a,b\n"}]})");
        members.update(Json::parse(c.members));
        kernel(members.dump());
        // Two polls end the run; the budget only bounds it, generously for a loaded machine.
        const Outcome o = execute({}, "40");
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        Words in_order{"Kernel:    " + REF,
                       "Notebook:  run.ipynb",
                       "Cell tracker injected — per-cell report will be shown after run.",
                       "Pushed — kernel is queued.",
                       "Watching execution — streaming live logs…",
                       "first line\nsecond line\n",
                       "Execution complete!",
                       " file(s) →  " + outputs().string(),
                       "    result.csv",
                       "Executed notebook →  " + (outputs() / "_notebook").string()};
        in_order.insert(in_order.end(), c.report.begin(), c.report.end());
        std::size_t at = 0;
        for (const auto& part : in_order) {
            const auto found = o.out.find(part, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n"
                                                << o.out;
            if (found != std::string::npos)
                at = found + part.size();
        }
        EXPECT_EQ(occurrences(o.out, "first line"), 1) << o.out;
        EXPECT_EQ(o.out.find(c.not_said), std::string::npos) << o.out;
        EXPECT_TRUE(o.out.ends_with("✓  All done.\n")) << o.out;
        EXPECT_EQ(read_file(outputs() / "result.csv"), "a,b\n");
        // What went up carried the tracker; what stays home does not.
        EXPECT_NE(pushed_text().find("tarrow cell tracker"), std::string::npos);

        // Signed download addresses are fetched without the account's credentials.
        std::size_t downloads = 0;
        for (const auto& r : service.requests()) {
            if (!r.download_origin)
                continue;
            ++downloads;
            EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
        }
        EXPECT_GE(downloads, 1u);
    }
}

TEST_F(ExecuteEndToEnd, EndingsOtherThanCompleteSetTheStatusAndPullNothing) {
    struct Case {
        const char* name;
        const char* members;
        Words extra;
        std::string timeout;
        int status;
        Words said;  // on either stream
    };
    const Case cases[] = {
        {"error",
         R"({"statuses": ["RUNNING", "ERROR"], "failure_message": "boom"})",
         {},
         "3",
         1,
         {"Run failed: boom"}},
        {"cancelled on Kaggle",
         R"({"statuses": ["CANCEL_ACKNOWLEDGED"]})",
         {},
         "3",
         1,
         {"Run did not complete — last status: ", "Check status:   tarrow status " + REF,
          "Read the logs:  tarrow logs " + REF}},
        {"timeout, warn",
         R"({"statuses": ["RUNNING"]})",
         {},
         "2",
         124,
         {"Timed out after 2s — tarrow stopped waiting.",
          "The kernel " + REF + " is STILL RUNNING on Kaggle.",
          "Stop it here:   https://www.kaggle.com/code/" + REF}},
        {"timeout, cancel not offered",
         R"({"statuses": ["RUNNING"]})",
         {"--on-timeout", "cancel"},
         "2",
         124,
         {"Timed out after 2s — tarrow stopped waiting.",
          "This kaggle SDK build offers no way to cancel a session; nothing was sent."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel(c.members);
        const Outcome o = execute(c.extra, c.timeout);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const std::string both = o.out + o.err;
        for (const auto& part : c.said)
            EXPECT_NE(both.find(part), std::string::npos) << part << "\n" << both;
        EXPECT_EQ(both.find("All done."), std::string::npos);
        EXPECT_EQ(calls(Call::ListKernelSessionOutput) + calls(Call::GetKernel), 0u);
        EXPECT_EQ(calls(Call::CancelKernelSession), 0u);
        EXPECT_FALSE(fs::exists(outputs()));
    }
}

// A status answer that is no JSON object says nothing of the run: the run's watch counts it
// as a failed poll and, at the deadline, does not call the run still running; `status` and
// `watch` end with the error, never with a queued run.
TEST_F(ExecuteEndToEnd, StatusAnswersThatAreNoObjectNeverPassForAQueuedRun) {
    struct Case {
        const char* name;
        Words args;
        int status;
        Words said;    // on either stream
        Words unsaid;  // on either stream
    };
    const std::string not_object = "answered with something that is not a JSON object";
    const Case cases[] = {
        {"execute",
         {"execute", "--dir", project.string(), "--interval", "1", "--timeout", "2"},
         124,
         {"The state of kernel " + REF + " is unknown: no status answer gave it."},
         {"STILL RUNNING"}},
        {"status", {"status", REF}, 1, {not_object}, {"queued"}},
        {"watch", {"watch", REF, "--timeout", "0"}, 1, {not_object}, {"queued", "STILL RUNNING"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel(R"({"statuses": ["RUNNING"]})");
        fake_kaggle::Failure list;
        list.status = 200;
        list.raw_body = "[]";
        service.fail_next(Call::GetKernelSessionStatus, list, 1000);
        const Outcome o = run_tarrow(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const std::string both = o.out + o.err;
        for (const auto& part : c.said)
            EXPECT_NE(both.find(part), std::string::npos) << part << "\n" << both;
        for (const auto& part : c.unsaid)
            EXPECT_EQ(both.find(part), std::string::npos) << part << "\n" << both;
        EXPECT_GE(calls(Call::GetKernelSessionStatus), 1u);
    }
}

// A run killed in the middle of an atomic write leaves a hidden copy beside the file, or
// beside the saved original; the commands that take the project remove such a copy once it
// has lain untouched for an hour (support::files::remove_stale_temporaries, with the names
// of the project's own files). Nothing younger goes, nor anything that only looks like one:
// the user's own ".notes.tmp-2024-01-15", a fresh copy of a process that is gone here (a
// writer in a container sharing the folder, or on another host), a live process's copy.
TEST_F(ExecuteEndToEnd, CommandsThatTakeTheProjectLeaveWhatMayStillBeWritten) {
    struct Case {
        const char* name;
        Words args;
    };
    const Case cases[] = {
        {"execute",
         {"execute", "--dir", project.string(), "--interval", "1", "--timeout", "40"}},
        {"push", {"push", "--dir", project.string()}},
        {"runtime list", {"runtime", "list", "--dir", project.string()}},
        {"runtime show", {"runtime", "show", "--dir", project.string()}},
        {"dataset attach",
         {"dataset", "attach", "kaggle/titanic", "--no-verify", "--dir", project.string()}},
    };
    const fs::path undo = sandbox.config_dir() / "tracker-undo";
    const std::string key = support::files::path_key(
        support::files::resolve(project / "run.ipynb").string());
    const std::string random = "-0123456789abcdef";
    const std::string gone = std::to_string(testing_support::gone_pid());
    const Words left = {".notes.tmp-2024-01-15", ".run.ipynb.tmp-2024-01-15",
                        ".run.ipynb.tmp-" + gone + "-0" + random,
                        ".kernel-metadata.json.tmp-" + gone + "-1" + random,
                        ".runtime.json.tmp-" + gone + "-2" + random,
                        ".run.ipynb.tmp-" + std::to_string(getpid()) + "-0" + random};
    const Words left_in_undo = {"." + key + ".orig.tmp-" + gone + "-0" + random,
                                "." + key + ".json.tmp-" + gone + "-1" + random};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel("{}");
        for (const auto& name : left)
            write_file(project / name, NOTEBOOK.substr(0, 40));
        fs::create_directories(undo);
        for (const auto& name : left_in_undo)
            write_file(undo / name, NOTEBOOK);

        const Outcome o = run_tarrow(c.args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        for (const auto& name : left) {
            EXPECT_EQ(read_file(project / name), NOTEBOOK.substr(0, 40)) << name;
            fs::remove(project / name);
        }
        for (const auto& name : left_in_undo) {
            EXPECT_EQ(read_file(undo / name), NOTEBOOK) << name;
            fs::remove(undo / name);
        }
    }
}

// A push slow enough to spend the whole budget: no pause after it, one status poll, and
// that poll decides.
TEST_F(ExecuteEndToEnd, ADeadlineSpentByASlowPushLeavesOnePollToDecide) {
    struct Case {
        const char* name;
        const char* members;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"still running", R"({"statuses": ["RUNNING", "COMPLETE"]})", 124,
         "Timed out after 0s — tarrow stopped waiting."},
        {"complete at the last look", R"({"statuses": ["COMPLETE"]})", 0, "Execution complete!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel(c.members);
        // Past the whole budget, yet well within the least time a request gets.
        service.delay_next(Call::SaveKernel, std::chrono::milliseconds(1000));
        const Outcome o = execute({"--no-pull"}, "0");
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ(calls(Call::GetKernelSessionStatus), 1u);
    }
}

// Status requests that hang are cut at the deadline, in the live watch and in the plain
// poll: the timeout report and 124 (a run outliving a minute fails the test; the client's
// own limit is two).
TEST_F(ExecuteEndToEnd, HungStatusRequestsEndAtTheDeadline) {
    for (const char* command : {"execute", "run"}) {
        SCOPED_TRACE(command);
        kernel(R"({"statuses": ["RUNNING"]})");
        service.delay_next(Call::GetKernelSessionStatus, std::chrono::minutes(5), 10);
        const Outcome o = run_tarrow({command, "--dir", project.string(), "--interval", "1",
                                      "--timeout", "3", "--no-pull"});
        EXPECT_EQ(o.status, 124) << o.out << o.err;
        EXPECT_NE(o.out.find("Timed out after 3s — tarrow stopped waiting."), std::string::npos)
            << o.out << o.err;
    }
}

// The run's deadline bounds every request made under it, the sign-in's and the push's too,
// and the cancel after it has a short time of its own: a request that hangs ends the run
// with the timeout report (a run outliving a minute fails the test; the client's own limit
// for a request is two).
TEST_F(ExecuteEndToEnd, HungRequestsAroundThePushEndAtTheDeadline) {
    struct Case {
        const char* name;
        Call hung;
        int times;  // the requests of that call the run makes
        Words extra;
        std::string said;
    };
    const std::string no_push_answer =
        "Kaggle did not answer the push before the deadline; the run may have started or not.";
    const Case cases[] = {
        {"sign-in", Call::ListKernels, 1, {}, no_push_answer},
        {"push", Call::SaveKernel, 1, {}, no_push_answer},
        {"status, then the cancel's own",
         Call::GetKernelSessionStatus,
         2,
         {"--on-timeout", "cancel"},
         "This kaggle SDK build offers no way to cancel a session; nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel(R"({"statuses": ["RUNNING"]})");
        service.delay_next(c.hung, std::chrono::minutes(5), c.times);
        Words extra = c.extra;
        extra.push_back("--no-pull");
        const Outcome o = execute(extra);
        EXPECT_EQ(o.status, 124) << o.out << o.err;
        EXPECT_NE(o.out.find("Timed out after 3s — tarrow stopped waiting."), std::string::npos)
            << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ(calls(c.hung), static_cast<std::size_t>(c.times));
    }
}

// The flock another process holds on a lock file (this test process is another process to
// the tarrow it runs).
class HeldLock {
  public:
    explicit HeldLock(const fs::path& lock_file)
        : fd_(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << lock_file;
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_;
};

// Another process (a stopped or hung tarrow) holding the project's lock: the run says what
// it waits for, on stderr, and ends at its deadline as a timeout does, whether runtime.json
// is to be seeded or not, and with a local notebook to copy in. Nothing was pushed, nothing
// of the project was written (the notebook is not copied over), and in JSON mode stdout
// stays empty.
TEST_F(ExecuteEndToEnd, AProjectLockHeldElsewhereIsSaidAndTheRunEndsAtItsDeadline) {
    const fs::path draft = sandbox.root() / "draft.ipynb";
    write_file(draft, R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
    struct Case {
        const char* name;
        std::optional<std::string> runtime_json;  // what runtime.json holds before the run
        bool json;
        Words extra = {};
    };
    const Case cases[] = {
        {"seeding runtime.json", std::nullopt, false},
        {"applying the runtime", R"({"active": "default", "runtimes": {"default": {}}})", false},
        {"applying the runtime, JSON mode", R"({"active": "default", "runtimes": {}})", true},
        {"copying a notebook in",
         R"({"active": "default", "runtimes": {"default": {}}})",
         false,
         {draft.string()}},
    };
    const fs::path lock_file = project_lock_file();
    const std::string metadata = read_file(project / "kernel-metadata.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel("{}");
        std::error_code ec;
        fs::remove(project / "runtime.json", ec);
        if (c.runtime_json)
            write_file(project / "runtime.json", *c.runtime_json);
        const HeldLock held(lock_file);
        Words args{"execute", "--dir", project.string(), "--interval", "1", "--timeout", "3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (c.json)
            args.insert(args.begin(), "--json");
        const auto started = SteadyClock::now();
        const Outcome o = run_tarrow(args);
        // Far below the bound of a wait without a deadline.
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(o.status, 124) << o.out << o.err;
        EXPECT_NE(o.err.find("Waiting for the lock file " + lock_file.string() +
                             ", which guards the project " + fs::canonical(project).string() +
                             ": another process holds it; waiting up to "),
                  std::string::npos)
            << o.err;
        const std::string report = c.json ? o.err : o.out;
        for (const std::string& line :
             {std::string("Timed out after 3s — tarrow stopped waiting."),
              "Stopped waiting at the deadline for the lock file " + lock_file.string(),
              std::string("Nothing was pushed to Kaggle: no run was started.")})
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        if (c.json) {
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(calls(Call::SaveKernel), 0u);
        EXPECT_EQ(read_file(project / "kernel-metadata.json"), metadata);
        EXPECT_EQ(read_file(project / "run.ipynb"), NOTEBOOK);
        EXPECT_EQ((o.out + o.err).find("Copied  "), std::string::npos) << o.out << o.err;
        if (c.runtime_json) {
            EXPECT_EQ(read_file(project / "runtime.json"), *c.runtime_json);
        } else {
            EXPECT_FALSE(fs::exists(project / "runtime.json"));
        }
    }
}

// Ctrl-C ends a wait for the project's lock in any command that changes the project, once
// the wait has said what it waits for; nothing of the project is written.
TEST_F(ExecuteEndToEnd, CtrlCEndsAWaitForTheProjectsLockInEveryCommand) {
    const Words commands[] = {
        {"execute", "--interval", "1"},
        {"runtime", "use", "gpu"},
        {"dataset", "attach", "someone/data", "--no-verify"},
    };
    const fs::path lock_file = project_lock_file();
    const std::string metadata = read_file(project / "kernel-metadata.json");
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        kernel("{}");
        const HeldLock held(lock_file);
        Words args = command;
        args.insert(args.end(), {"--dir", project.string()});
        const auto started = SteadyClock::now();
        const Outcome o = run_tarrow(args, {}, TARROW_BINARY, false,
                                     e2e::SignalWhen{.after = "Waiting for the lock file "});
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE(o.err.find("which guards the project"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Aborted!"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(project / "kernel-metadata.json"), metadata);
        EXPECT_FALSE(fs::exists(project / "runtime.json"));
        EXPECT_EQ(calls(Call::SaveKernel), 0u);
    }
}

TEST_F(ExecuteEndToEnd, AFailedPushKeepsTheNotebookAndWatchesNothing) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string said;
    };
    const Case cases[] = {
        {"refused", [&] { kernel(R"({"push_answer": {"error": "Notebook not valid"}})"); },
         "Notebook not valid"},
        {"answered 500",
         [&] {
             kernel("{}");
             fake_kaggle::Failure failure;
             failure.message = "Internal trouble";
             service.fail_next(Call::SaveKernel, failure, 10);
         },
         "Internal trouble"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        const Outcome o = execute();
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ(o.out.find("Pushed — kernel is queued."), std::string::npos);
        EXPECT_GE(calls(Call::SaveKernel), 1u);
        EXPECT_EQ(calls(Call::GetKernelSessionStatus), 0u);
    }
}

// Ctrl-C (or SIGTERM, or SIGHUP from a terminal that went away) while the push is under
// way: the request is abandoned, the notebook is put back before the command ends, and no
// run is watched. Ctrl-C is the user's abort (1); a termination request ends the process
// with the status a shell expects of that signal. The request had reached Kaggle, so the
// run may have started: that is said, with where to stop it and how to look at it.
TEST_F(ExecuteEndToEnd, AnInterruptDuringThePushRestoresTheNotebookFirst) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        kernel("{}");
        service.delay_next(Call::SaveKernel, std::chrono::seconds(45));
        const auto started = SteadyClock::now();
        // The signal goes once the push's status line shows and the service holds the request.
        const e2e::Turn interrupt{.await = "Pushing notebook to Kaggle",
                                  .send = "",
                                  .after_echo_off = false,
                                  .signal = signal,
                                  .ready = [&] {
                                      return service.wait_for_requests(Call::SaveKernel, 1,
                                                                       std::chrono::seconds(30));
                                  }};
        const Outcome o = run_tarrow({"execute", "--dir", project.string(), "--interval", "1"}, {},
                                     TARROW_BINARY, true, std::nullopt, {interrupt});
        // Well before the answer would come: the request was abandoned, not waited out.
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(o.status, signal == SIGINT ? 1 : 128 + signal) << o.out << o.err;
        EXPECT_NE(o.err.find("Aborted!"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("Pushed — kernel is queued."), std::string::npos) << o.out;
        for (const std::string& said :
             {std::string("Kaggle had not answered the push when it was interrupted; the run may "
                          "have started or not."),
              "Stop it here:   https://www.kaggle.com/code/" + REF,
              "Check status:   tarrow status " + REF})
            EXPECT_NE(o.out.find(said), std::string::npos) << o.out;
        EXPECT_EQ(calls(Call::SaveKernel), 1u);
        EXPECT_EQ(calls(Call::GetKernelSessionStatus), 0u);
    }
}

// A reader that goes away (`execute | head`) or a file-size limit (`ulimit -f`) makes a
// write fail; the command ends as a write error, not killed by SIGPIPE or SIGXFSZ, and the
// notebook holds its own bytes with nothing left behind.
TEST_F(ExecuteEndToEnd, AFailingWriteEndsTheRunWithTheNotebookBack) {
    kernel("{}");
    service.delay_next(Call::SaveKernel, std::chrono::milliseconds(1500));
    Outcome o = run_with_stdout_closed_after(
        {"execute", "--dir", project.string(), "--interval", "1", "--timeout", "3"},
        "Cell tracker injected");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("standard output: Broken pipe"), std::string::npos) << o.err;

    // With the notebook large enough, its pushed copy passes the limit; runtime.json and the
    // metadata do not.
    std::string big =
        "{\"cells\": [{\"cell_type\": \"code\", \"source\": \"" + std::string(6000, 'x') + "\"}]}";
    write_file(project / "run.ipynb", big);
    expected_notebook = big;
    kernel("{}");
    o = run_tarrow({"-c", "ulimit -f 10 && exec \"$0\" \"$@\"", TARROW_BINARY, "execute", "--dir",
                    project.string(), "--interval", "1", "--timeout", "3"},
                   {}, "/bin/sh");
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
    EXPECT_EQ(calls(Call::SaveKernel), 0u);
}

// A run sent to the background and disowned (`tarrow execute > run.log & disown`), whose
// terminal then closes: no SIGHUP comes, the messages on the terminal are lost, and the run,
// its log going to the file, goes on to its end. Work done ends with 0, never with the
// hang-up's 129 that would make a wrapper push again and spend the quota twice.
TEST_F(ExecuteEndToEnd, ADisownedRunWhoseTerminalClosesEndsWithZeroOnceDone) {
    kernel(R"({"statuses": ["RUNNING"], "auto_advance": false})");
    const fs::path log = sandbox.root() / "run.log";
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, slave);
    // Its own session, and the terminal is no controlling one there: closing it sends nothing.
    const pid_t pid = spawn_in_own_session(
        {"execute", "--dir", project.string(), "--interval", "1", "--timeout", "60"}, actions);
    close(slave);
    ASSERT_NE(pid, 0) << "cannot start tarrow";

    // The run is being watched: the terminal closes.
    EXPECT_TRUE(
        service.wait_for_requests(Call::GetKernelSessionStatus, 1, std::chrono::seconds(30)));
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
    close(master);
    service.set_status(REF, "COMPLETE");

    int wstatus = 0;
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (SteadyClock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "tarrow did not finish within 60 seconds";
            break;
        }
        usleep(20000);
    }
    const std::string written = read_file(log);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << written;
    EXPECT_NE(written.find("All done."), std::string::npos) << written;
    EXPECT_EQ(calls(Call::SaveKernel), 1u);
}

// A notebook argument that is no notebook (a script, a FIFO) is refused before anything is
// written: the project's notebook stays, and runtime.json is not even seeded.
TEST_F(ExecuteEndToEnd, ANotebookArgumentThatIsNoNotebookChangesNothing) {
    const fs::path script = sandbox.root() / "train.py";
    write_file(script, "print(\"hi\")\n");
    const fs::path fifo = sandbox.root() / "pipe.ipynb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = sandbox.root() / "folder.ipynb";
    fs::create_directories(folder);
    struct Case {
        fs::path source;
        std::string said;
    };
    const Case cases[] = {
        {script, "Not a notebook: " + script.string() + " ("},
        {fifo, "The notebook is not a regular file: " + fifo.string()},
        {folder, "The notebook is not a regular file: " + folder.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        kernel("{}");
        const Outcome o = execute({c.source.string()});
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(listing(project), (std::set<std::string>{"kernel-metadata.json", "run.ipynb"}));
        EXPECT_EQ(calls(Call::SaveKernel), 0u);
    }
}

// A FIFO where the project's notebook should be: refused at once, with Ctrl-C, SIGTERM and
// the deadline never needed.
TEST_F(ExecuteEndToEnd, AProjectNotebookThatIsNoRegularFileIsRefusedAtOnce) {
    fs::remove(project / "run.ipynb");
    ASSERT_EQ(::mkfifo((project / "run.ipynb").c_str(), 0600), 0);
    for (const Words& extra : {Words{}, Words{"--no-cell-report"}}) {
        kernel("{}");
        const Outcome o = execute(extra);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE(
            o.err.find("The notebook is not a regular file: " + (project / "run.ipynb").string()),
            std::string::npos)
            << o.err;
        EXPECT_EQ(calls(Call::SaveKernel), 0u);
    }
    EXPECT_TRUE(fs::is_fifo(project / "run.ipynb"));
    fs::remove(project / "run.ipynb");
    write_file(project / "run.ipynb", NOTEBOOK);
}

// The notebook comes back with its bytes and its modification time, so an editor that has
// it open sees no change on disk; run as root on a user's project, every file the run
// rewrote is still the user's.
TEST_F(ExecuteEndToEnd, TheProjectsFilesKeepTheirTimeAndOwner) {
    const bool root = ::geteuid() == 0;
    const uid_t uid = 12345;
    const gid_t gid = 23456;
    kernel(R"({"statuses": ["COMPLETE"]})");
    ASSERT_EQ(execute({"--no-pull"}, "2").status, 0);  // seeds runtime.json
    const timespec old_times[2] = {{1000000000, 5}, {1000000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "run.ipynb").c_str(), old_times, 0), 0);
    const char* names[] = {"run.ipynb", "kernel-metadata.json", "runtime.json"};
    for (const char* name : names) {
        if (root) {
            ASSERT_EQ(::chown((project / name).c_str(), uid, gid), 0) << name;
        }
    }

    kernel(R"({"statuses": ["COMPLETE"]})");
    const Outcome o = execute({"--no-pull", "--gpu"}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(pushed_text().find("tarrow cell tracker"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((project / "run.ipynb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, old_times[1].tv_nsec);
    if (!root)
        return;
    for (const char* name : names) {
        ASSERT_EQ(::stat((project / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << name;
        EXPECT_EQ(st.st_gid, gid) << name;
    }
}

// An output folder that is the project or holds it: outputs named like the project's own
// files are refused and named, never written over them.
TEST_F(ExecuteEndToEnd, OutputsNeverReplaceTheProjectsOwnFiles) {
    struct Case {
        const char* name;
        Words args;
        std::string prefix;  // of the output names, relative to the output folder
    };
    const Case cases[] = {
        {"execute into the project",
         {"execute", "--dir", project.string(), "--interval", "1", "--timeout", "2",
          "--no-cell-report", "--output-dir", project.string()},
         ""},
        {"pull into the project's parent",
         {"pull", "--dir", project.string(), "--output-dir", sandbox.root().string()},
         "project/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kernel(R"({"statuses": ["COMPLETE"], "outputs": [
            {"name": ")" +
               c.prefix + R"(kernel-metadata.json", "content": "{\"id\": \"other/kernel\"}"},
            {"name": ")" +
               c.prefix + R"(runtime.json", "content": "{}!"},
            {"name": ")" +
               c.prefix + R"(run.ipynb", "content": "replaced"},
            {"name": "result.csv", "content": "a,b\n"}]})");
        const Outcome o = run_tarrow(c.args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        for (const char* name : {"kernel-metadata.json", "runtime.json", "run.ipynb"})
            EXPECT_NE(o.out.find("⚠  Not written: " + c.prefix + name +
                                 " (a file of the project, kept as it is)"),
                      std::string::npos)
                << name << "\n"
                << o.out;
        EXPECT_EQ(Json::parse(read_file(project / "kernel-metadata.json"))["id"], REF);
        EXPECT_EQ(read_file(project / "run.ipynb"), NOTEBOOK);
        EXPECT_NE(read_file(project / "runtime.json"), "{}!");
        const fs::path result = (c.prefix.empty() ? project : sandbox.root()) / "result.csv";
        EXPECT_EQ(read_file(result), "a,b\n");
        // What the run put into the project goes, so the project holds only its own again.
        for (const auto& name : listing(project))
            if (name != "kernel-metadata.json" && name != "run.ipynb" && name != "runtime.json")
                fs::remove_all(project / name);
    }
}

TEST_F(ExecuteEndToEnd, TheLiveLogThroughDropsAndStalls) {
    // A stream cut after each first event: the streamer attaches again and skips what it
    // printed; the rest comes with the final read after the run ended.
    kernel(R"({"statuses": ["RUNNING", "RUNNING", "RUNNING", "COMPLETE"],
               "log": [{"data": "one\n", "step": 0}, {"data": "two\n", "step": 1},
                       {"data": "three\n", "step": 2}],
               "stream": {"mode": "drop", "after_events": 1}})");
    // Four polls a second apart end the run; the budget only bounds it, generously, since a
    // loaded machine stretches every reconnection.
    Outcome o = execute({"--no-pull"}, "40");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The first line live, the others after the run's last status, each once.
    const auto first = o.out.find("one\n");
    EXPECT_NE(first, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("two\nthree\n", first), std::string::npos) << o.out;
    for (const char* line : {"one\n", "two\n", "three\n"})
        EXPECT_EQ(occurrences(o.out, line), 1) << line << o.out;
    EXPECT_GE(calls(Call::LogStream), 3u) << "attach, attach again, final read";

    // No live stream at all: two notes, and the status poll carries the run to its end.
    kernel(R"({"statuses": ["RUNNING", "COMPLETE"], "stream": {"mode": "unavailable"}})");
    o = execute({"--no-pull"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find("Live log streaming not supported by this kaggle SDK version."),
              std::string::npos)
        << o.out << o.err;
    EXPECT_NE((o.out + o.err)
                  .find("Falling back to status polling — upgrade with: pip install "
                        "--upgrade kaggle"),
              std::string::npos);
    EXPECT_NE(o.out.find("Execution complete!"), std::string::npos);
    EXPECT_GE(calls(Call::GetKernelSessionStatus), 2u);

    // A stream that stops sending and stays open: the run still ends promptly once Kaggle
    // says it is complete, and nothing of the stream shows after the last line.
    kernel(R"({"log": [{"data": "before the stall\n", "step": 0},
                       {"data": "after the stall\n", "step": 1}],
               "outputs": [{"name": "result.csv", "content": "a,b\n"}],
               "stream": {"mode": "stall", "after_events": 1, "stall_limit_ms": 30000}})");
    const auto started = SteadyClock::now();
    o = execute({"--no-cell-report"});
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(occurrences(o.out, "before the stall"), 1) << o.out;
    EXPECT_TRUE(o.out.ends_with("✓  All done.\n")) << o.out;
    EXPECT_TRUE(o.err.empty() || o.err.find("after the stall") == std::string::npos) << o.err;
}

TEST_F(ExecuteEndToEnd, NoPullAndNoCellReport) {
    kernel(R"({"statuses": ["COMPLETE"], "executed_from_push": true,
               "outputs": [{"name": "result.csv", "content": "a,b\n"}]})");
    Outcome o = execute({"--no-pull"}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(o.out.ends_with("Skipping pull (--no-pull).\n")) << o.out;
    EXPECT_EQ(calls(Call::ListKernelSessionOutput) + calls(Call::GetKernel), 0u);
    EXPECT_FALSE(fs::exists(outputs()));

    // Without the report the notebook is only read: same file, never written.
    const FileStamp before = stamp_of(project / "run.ipynb");
    kernel(R"({"statuses": ["COMPLETE"], "executed_from_push": true,
               "outputs": [{"name": "result.csv", "content": "a,b\n"}]})");
    o = execute({"--no-cell-report"}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(same_stamp(before, stamp_of(project / "run.ipynb")));
    EXPECT_EQ(pushed_text().find("tarrow cell tracker"), std::string::npos);
    EXPECT_EQ(o.out.find("Cell tracker injected"), std::string::npos);
    EXPECT_EQ(o.out.find("Cell Execution Report"), std::string::npos);
    EXPECT_EQ(read_file(outputs() / "result.csv"), "a,b\n");
}

TEST_F(ExecuteEndToEnd, RefusalsBeforeThePush) {
    const fs::path elsewhere = sandbox.root() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path a_file = sandbox.root() / "a-file";
    write_file(a_file, "not a folder");
    struct Case {
        const char* name;
        Words args;
        int status;
        std::string said;
        bool project_untouched;  // not even runtime.json is seeded
    };
    const Case cases[] = {
        {"--runtime with --gpu",
         {"--runtime", "gpu", "--gpu"},
         2,
         "--gpu/--no-gpu and --runtime gpu both choose a runtime; pass only one.",
         true},
        {"not a project",
         {"--dir", elsewhere.string()},
         1,
         "No kernel-metadata.json in " + elsewhere.string(),
         true},
        // A run that would spend its time (a GPU run the user's quota) only to fail at the
        // pull: refused before anything is sent.
        {"an output folder that is a file",
         {"--output-dir", a_file.string()},
         1,
         "Cannot pull into the output folder " + a_file.string() + ": " + a_file.string() +
             " is not a folder",
         true},
        {"unknown runtime", {"--runtime", "big"}, 1, "Runtime 'big' not found.", true},
    };
    const std::string metadata = read_file(project / "kernel-metadata.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel("{}");
        const Outcome o = execute(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ(calls(Call::SaveKernel), 0u);
        if (c.project_untouched) {
            EXPECT_EQ(listing(project),
                      (std::set<std::string>{"kernel-metadata.json", "run.ipynb"}));
            EXPECT_EQ(Json::parse(read_file(project / "kernel-metadata.json"))["id"], REF);
            EXPECT_TRUE(service.requests().empty());
        }
    }
    EXPECT_TRUE(listing(elsewhere).empty());
}

TEST_F(ExecuteEndToEnd, ALocalNotebookIsCopiedInAndPushed) {
    const fs::path draft = sandbox.root() / "draft.ipynb";
    const std::string text =
        R"j({"cells": [{"cell_type": "code", "execution_count": null, "metadata": {}, )j"
        R"j("outputs": [], "source": ["print('draft')"]}], "metadata": {}, "nbformat": 4, )j"
        R"j("nbformat_minor": 5})j";
    write_file(draft, text);
    kernel(R"({"statuses": ["COMPLETE"]})");
    const Outcome o = execute({draft.string(), "--no-pull"}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Copied  draft.ipynb  →  " + (project / "run.ipynb").string()),
              std::string::npos)
        << o.out;
    EXPECT_NE(pushed_text().find("print('draft')"), std::string::npos);
    EXPECT_EQ(read_file(draft), text);
    expected_notebook = text;
}

TEST_F(ExecuteEndToEnd, AnOutputFolderIsUsedAsNamed) {
    const fs::path chosen = sandbox.root() / "chosen";
    kernel(R"({"statuses": ["COMPLETE"], "executed_from_push": true,
               "outputs": [{"name": "result.csv", "content": "a,b\n"}]})");
    const Outcome o = execute({"--output-dir", chosen.string()}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(read_file(chosen / "result.csv"), "a,b\n");
    EXPECT_FALSE(listing(chosen / "_notebook").empty());
    EXPECT_NE(o.out.find("Outputs →  " + chosen.string()), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(outputs()));
}

TEST_F(ExecuteEndToEnd, JsonModeKeepsStdoutForLogLinesAndOneEnvelope) {
    kernel(R"({"log": [{"data": "first line\n", "step": 0}, {"data": "second line\n", "step": 1}],
               "outputs": [{"name": "result.csv", "content": "a,b\n"}],
               "executed_from_push": true, "progress_from_push": true})");
    const Outcome o = run_tarrow(
        {"--json", "execute", "--dir", project.string(), "--interval", "1", "--timeout", "3"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::istringstream lines(o.out);
    std::string line;
    Words logged;
    int envelopes = 0;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        if (line == "first line" || line == "second line") {
            logged.push_back(line);
            continue;
        }
        ++envelopes;
        const Json record = Json::parse(line);
        EXPECT_EQ(record["command"], "execute");
        EXPECT_EQ(record["ok"], true);
        EXPECT_EQ(record["data"]["ref"], REF);
        EXPECT_EQ(record["data"]["count"], 2);
        EXPECT_EQ(record["data"]["output_dir"], outputs().string());
    }
    EXPECT_EQ(envelopes, 1) << o.out;
    EXPECT_EQ(logged, (Words{"first line", "second line"}));
    for (const char* part : {"Execution complete!", "Cell Execution Report", "All done."})
        EXPECT_NE(o.err.find(part), std::string::npos) << part << "\n" << o.err;
}

TEST_F(ExecuteEndToEnd, HostileOutputNamesAreRefusedAndListed) {
    kernel(R"({"statuses": ["COMPLETE"], "outputs": [
        {"name": "../escaped.txt", "content": "x"},
        {"name": "a/../../../climbed.txt", "content": "x"},
        {"name": "/tmp/absolute-from-kaggle.txt", "content": "x"},
        {"name": "fine.txt", "content": "ok"}]})");
    const Outcome o = execute({"--no-cell-report"}, "2");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(read_file(outputs() / "fine.txt"), "ok");
    for (const char* name :
         {"../escaped.txt", "a/../../../climbed.txt", "/tmp/absolute-from-kaggle.txt"})
        EXPECT_NE(o.out.find(std::string("⚠  Not written: ") + name + " ("), std::string::npos)
            << name << "\n"
            << o.out;
    EXPECT_NE(o.out.find("1 file(s) →  "), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(outputs().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(sandbox.data_dir() / "climbed.txt"));
    EXPECT_FALSE(fs::exists(outputs() / "tmp"));
    EXPECT_EQ(listing(outputs()), (std::set<std::string>{"fine.txt", "e2e-run.log"}));
}

TEST_F(ExecuteEndToEnd, NotifyRingsTheBellOnATerminalOnly) {
    const Words args{"execute",   "--dir", project.string(), "--interval", "1",
                     "--timeout", "2",     "--no-pull",      "--notify"};
    kernel(R"({"statuses": ["COMPLETE"]})");
    TerminalRun run = run_on_terminal(args, std::nullopt);
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(occurrences(run.screen, "\a"), 1) << run.screen;

    kernel(R"({"statuses": ["COMPLETE"]})");
    run = run_on_terminal(args, sandbox.root() / "stderr.txt");
    EXPECT_EQ(run.status, 0) << run.screen << run.err_file;
    EXPECT_EQ(occurrences(run.screen + run.err_file, "\a"), 0);
}

TEST_F(ExecuteEndToEnd, TheDeprecatedRunPollsPullsAndLeavesTheNotebookAlone) {
    kernel(R"({"log": [{"data": "first line\n", "step": 0}],
               "outputs": [{"name": "result.csv", "content": "a,b\n"}]})");
    const FileStamp before = stamp_of(project / "run.ipynb");
    const Outcome o =
        run_tarrow({"run", "--dir", project.string(), "--interval", "1", "--timeout", "3"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Run complete!"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("first line"), std::string::npos) << "no live log";
    EXPECT_EQ(read_file(outputs() / "result.csv"), "a,b\n");
    EXPECT_EQ(calls(Call::GetKernel), 0u) << "no executed notebook unless asked";
    EXPECT_EQ(calls(Call::LogStream), 0u);
    EXPECT_EQ(pushed_text().find("tarrow cell tracker"), std::string::npos);
    EXPECT_TRUE(same_stamp(before, stamp_of(project / "run.ipynb")));
}

}  // namespace
