// The project commands of the built binary against the fake Kaggle service: one project
// scaffolded, pushed, asked about, watched, pulled and read, in human and JSON mode; a
// scaffolded project executed end to end; a follow across a dropped stream; a watch with
// no time left; state files that are FIFOs or sockets refused unread.
// ctest-labels: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using fake_kaggle::Call;
using support::json::Json;
using testing_support::read_file;

const std::string ENVELOPE = R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": )";

class ProjectsEndToEnd : public ::testing::Test {
  protected:
    ProjectsEndToEnd() { service.set_credentials({"tester", KEY}); }

    Outcome tarrow(const std::vector<std::string>& args) { return run_tarrow(args, env()); }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"TARROW_KAGGLE_ENDPOINT", service.base_url()},
                {"KAGGLE_USERNAME", "tester"},
                {"KAGGLE_KEY", KEY},
                {"NO_COLOR", "1"},
                {"COLUMNS", "200"}};
    }
    fs::path project() const { return sandbox.root() / "proj"; }
    std::size_t calls(Call call) const { return service.requests(call).size(); }

    static inline const std::string KEY = "f00dfeedc0ffee0123456789abcdef99";
    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
};

fake_kaggle::LogEvent line(std::string text) {
    fake_kaggle::LogEvent event;
    event.data = std::move(text);
    return event;
}

TEST_F(ProjectsEndToEnd, OneProjectFromInitToLogs) {
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/first-run";
    kernel.statuses = {"QUEUED", "RUNNING", "COMPLETE"};
    kernel.log = {line("Loading data\n"), line("caf\xc3\xa9 done\n")};
    kernel.outputs = {{"result.csv", "a,b\n1,2\n"}};
    kernel.notebook_source = R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";
    service.add_kernel(kernel);
    const std::string dir = project().string();

    Outcome o = tarrow({"--json", "init", "first-run.ipynb", "--dir", dir});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Json::parse(read_file(project() / "kernel-metadata.json"))["id"], "tester/first-run");

    o = tarrow({"--json", "push", "--dir", dir, "--gpu"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, ENVELOPE + R"("push", "data": {"ref": "tester/first-run", "gpu": true}})"
                                "\n");
    EXPECT_EQ(service.kernel("tester/first-run")->enable_gpu, true);

    o = tarrow({"--json", "status", "--dir", dir});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        o.out,
        ENVELOPE +
            R"("status", "data": {"ref": "tester/first-run", "status": "queued", "failure": "", "run_time": null}})"
            "\n");

    o = tarrow({"--json", "watch", "--dir", dir, "--interval", "1"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find_first_not_of('\n'), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("✓  Run complete!\n"), std::string::npos) << o.err;

    o = tarrow({"--json", "pull", "--dir", dir, "--pull-notebook", "--output-dir",
                (sandbox.root() / "out").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const Json pulled = Json::parse(o.out);
    EXPECT_EQ(pulled["command"], "pull");
    EXPECT_EQ(pulled["data"]["count"], 1);
    EXPECT_EQ(read_file(sandbox.root() / "out" / "result.csv"), "a,b\n1,2\n");
    EXPECT_TRUE(fs::exists(sandbox.root() / "out" / "_notebook" / "first-run.ipynb"));

    o = tarrow({"logs", "--dir", dir, "--tail", "1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "caf\xc3\xa9 done\n");
    o = tarrow({"--json", "logs", "--dir", dir});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        o.out,
        ENVELOPE +
            R"("logs", "data": {"ref": "tester/first-run", "stream": "ndjson", "follow": false}})"
            "\n"
            R"({"line": "Loading data"})"
            "\n"
            R"({"line": "caf\u00e9 done"})"
            "\n");

    // Human mode: status and push speak on stdout.
    o = tarrow({"status", "--dir", dir});
    EXPECT_NE(o.out.find("  Status:   ✓ complete\n"), std::string::npos) << o.out;
}

// A freshly scaffolded project runs end to end without any file written by hand.
TEST_F(ProjectsEndToEnd, AScaffoldedProjectExecutes) {
    Outcome o = tarrow({"init", "hello-run.ipynb", "--dir", project().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    o = tarrow({"execute", "--dir", project().string(), "--interval", "1"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("✓  Execution complete!\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("✓  All done.\n"), std::string::npos) << o.out;
    EXPECT_EQ(calls(Call::SaveKernel), 1u);
}

// A configuration folder that cannot be written (a file stands where it belongs, which stops
// root too) holds nothing a run needs: the first run of a project seeds its runtime, signs in
// and finishes, saying once each that no lock file could be made and the sign-in could not
// be cached.
TEST_F(ProjectsEndToEnd, AConfigurationFolderThatCannotBeWrittenStopsNoRun) {
    Outcome o = tarrow({"init", "hello-run.ipynb", "--dir", project().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    testing_support::write_file(sandbox.root() / "blocked", "a file, not a folder");
    auto blocked = env();
    blocked["TARROW_CONFIG_DIR"] = (sandbox.root() / "blocked" / "tarrow").string();
    o = run_tarrow({"execute", "--dir", project().string(), "--interval", "1"}, blocked);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("✓  Execution complete!\n"), std::string::npos) << o.out;
    const std::string said = o.out + o.err;
    for (const char* warning : {"⚠  Could not make the lock file ",
                                "⚠  The sign-in could not be cached ("}) {
        const auto first = said.find(warning);
        EXPECT_NE(first, std::string::npos) << warning << "\n" << said;
        EXPECT_EQ(said.find(warning, first + 1), std::string::npos) << warning << "\n" << said;
    }
    EXPECT_TRUE(fs::exists(project() / "runtime.json"));
    EXPECT_EQ(calls(Call::SaveKernel), 1u);
}

// The stream drops after two events; the follow attaches again and prints only what is
// new, on stdout and in the copy.
TEST_F(ProjectsEndToEnd, FollowAcrossADroppedStream) {
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/long-run";
    kernel.statuses = {"RUNNING"};
    kernel.log = {line("one\n"), line("two\n"), line("three\n"), line("four\n")};
    service.add_kernel(kernel);
    service.set_stream_script("tester/long-run", {fake_kaggle::StreamMode::Drop, 2});

    // The service side: mend the stream once it has dropped (the follow waits two seconds
    // before it attaches again), end the run once the follow is attached again.
    auto side = std::async(std::launch::async, [this] {
        const bool dropped =
            service.wait_for_requests(Call::LogStream, 1, std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        service.set_stream_script("tester/long-run", {});
        const bool again = service.wait_for_requests(Call::LogStream, 2, std::chrono::seconds(20));
        service.set_status("tester/long-run", "COMPLETE");
        return dropped && again;
    });
    const fs::path copy = sandbox.root() / "copy.log";
    const Outcome o = tarrow({"logs", "tester/long-run", "--follow", "--output", copy.string()});
    EXPECT_TRUE(side.get());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(read_file(copy), o.out);
    EXPECT_EQ(o.err, "Log written to  " + copy.string() + "\n");
}

TEST_F(ProjectsEndToEnd, WatchWithNoTimeLeftAsksOnceAndEndsWith124) {
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/slow-run";
    kernel.statuses = {"QUEUED", "RUNNING"};
    service.add_kernel(kernel);
    const Outcome o = tarrow({"watch", "tester/slow-run", "--timeout", "0"});
    EXPECT_EQ(o.status, 124) << o.err;
    EXPECT_EQ(calls(Call::GetKernelSessionStatus), 1u);
    EXPECT_NE(o.out.find("⚠  Timed out after 0s — tarrow stopped waiting.\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("ℹ  Stop it here:   https://www.kaggle.com/code/tester/slow-run\n"),
              std::string::npos);
}

// A broken project file ends a command with an error that names it, whichever command
// reads it first.
TEST_F(ProjectsEndToEnd, AnUnreadableProjectFileIsNamedInTheError) {
    fs::create_directories(project());
    testing_support::write_file(project() / "kernel-metadata.json", "{\"id\": ");
    testing_support::write_file(project() / "nb.ipynb", "{}");
    const std::string dir = project().string();
    const std::string named = "kernel-metadata.json in " + dir + " is not valid JSON: ";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"status", "--dir", dir}, "JSONDecodeError: " + named},
        {{"execute", "--dir", dir, "--timeout", "1"}, "JSONDecodeError: " + named},
        {{"runtime", "use", "gpu", "--dir", dir}, named},
        {{"push", "--dir", dir}, named},
    };
    for (const auto& [args, said] : cases) {
        SCOPED_TRACE(args[0]);
        const Outcome o = tarrow(args);
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
    }
}

// Something other than a file where a socket or FIFO would be bound or made.
enum class Kind { fifo, socket };

// Makes a FIFO or a (no longer listening) Unix socket at `path`.
void make_special(const fs::path& path, Kind kind) {
    if (kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A path too long for a socket address is reached through the folder's descriptor.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << path;
    std::string name = path.string();
    ::sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        name = "/proc/self/fd/" + std::to_string(dir) + "/" + path.filename().string();
    ASSERT_LT(name.size(), sizeof address.sun_path) << name;
    name.copy(address.sun_path, name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    ::close(dir);
    ::close(fd);
}

// A FIFO in place of a state file would hold any command that opens it until a writer came,
// and one taken for a missing file would let the command go on without it; a socket cannot
// be opened at all, and taken for an unreadable file it would read as absent: each is refused
// unread with an error naming it, the command ends on its own with status 1, and the FIFO or
// socket is left where it was.
TEST_F(ProjectsEndToEnd, AFifoOrASocketInPlaceOfAStateFileIsRefusedUnread) {
    const std::string dir = project().string();
    const fs::path metadata = project() / "kernel-metadata.json";
    const fs::path runtime = project() / "runtime.json";
    const fs::path config = sandbox.config_dir() / "config.json";
    const fs::path datasets = sandbox.config_dir() / "datasets.json";
    const fs::path uploads = sandbox.config_dir() / "local_uploads.json";
    const fs::path session = sandbox.config_dir() / "session.json";
    const fs::path credentials = sandbox.kaggle_dir() / "kaggle.json";
    struct Case {
        fs::path file;
        std::vector<std::string> args;
        bool credentials_from_file = false;  // KAGGLE_USERNAME and KAGGLE_KEY unset
    };
    const Case cases[] = {
        {metadata, {"status", "--dir", dir}},
        {metadata, {"push", "--dir", dir}},
        {metadata, {"execute", "--dir", dir, "--timeout", "5"}},
        {metadata, {"dataset", "sources", "--dir", dir}},
        {metadata, {"runtime", "show", "--dir", dir}},
        {runtime, {"runtime", "list", "--dir", dir}},
        {runtime, {"runtime", "show", "--dir", dir}},
        {runtime, {"runtime", "use", "gpu", "--dir", dir}},
        {runtime, {"execute", "--dir", dir, "--timeout", "5"}},
        {config, {"paths", "show"}},
        {config, {"execute", "--dir", dir, "--timeout", "5"}},
        {datasets, {"dataset", "list", "--local"}},
        {uploads, {"dataset", "uploads"}},
        {session, {"whoami"}},
        {credentials, {"whoami"}, true},
    };
    for (const Kind kind : {Kind::fifo, Kind::socket}) {
        for (const Case& c : cases) {
            std::string command;
            for (const std::string& arg : c.args)
                command += " " + arg;
            SCOPED_TRACE((kind == Kind::fifo ? "FIFO " : "socket ") + c.file.filename().string() +
                         ":" + command);
            fs::remove_all(project());
            fs::create_directories(project());
            fs::create_directories(sandbox.config_dir());
            fs::create_directories(sandbox.kaggle_dir());
            testing_support::write_file(metadata, R"({"id": "tester/k", "code_file": "nb.ipynb"})");
            testing_support::write_file(project() / "nb.ipynb", "{}");
            fs::remove(c.file);
            make_special(c.file, kind);
            auto environment = env();
            if (c.credentials_from_file) {
                environment["KAGGLE_USERNAME"] = std::nullopt;
                environment["KAGGLE_KEY"] = std::nullopt;
            }
            const Outcome o = run_tarrow(c.args, environment);
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            EXPECT_NE(o.err.find(c.file.string() + " is not a regular file"), std::string::npos)
                << o.out << o.err;
            EXPECT_TRUE(kind == Kind::fifo ? fs::is_fifo(c.file) : fs::is_socket(c.file));
            EXPECT_FALSE(fs::is_regular_file(runtime));  // never seeded
            EXPECT_EQ(calls(Call::SaveKernel), 0u);
            fs::remove(c.file);
        }
    }
}

// A status request that hangs is cut at the deadline (the client's own limit is two
// minutes; a run outliving a minute fails the test): the timeout report and 124, not a
// transport error.
TEST_F(ProjectsEndToEnd, AHungStatusCallEndsAtTheDeadlineWithTheTimeoutReport) {
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/slow-run";
    kernel.statuses = {"RUNNING"};
    service.add_kernel(kernel);
    service.delay_next(Call::GetKernelSessionStatus, std::chrono::minutes(5), 10);
    const Outcome o = tarrow({"watch", "tester/slow-run", "--timeout", "2"});
    EXPECT_EQ(o.status, 124) << o.out << o.err;
    EXPECT_NE(o.out.find("⚠  Timed out after 2s — tarrow stopped waiting.\n"), std::string::npos)
        << o.out << o.err;
    EXPECT_EQ(o.err.find("Error"), std::string::npos) << o.err;
}

}  // namespace
