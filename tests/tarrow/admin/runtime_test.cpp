// The runtime commands run in-process on a project folder: the read-only view of a fresh
// project, a round of add, use and remove with what each writes, the refusals (the project
// gate, unknown names, the built-in default, a runtime.json that cannot be read), and JSON
// mode keeping stdout empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tarrow/testing/command_runner.h"
#include "support/json.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

class RuntimeCommands : public command_fixture::CommandTest {
  protected:
    RuntimeCommands() { fs::create_directories(project()); }

    fs::path runtime_file() const { return project() / "runtime.json"; }
    Json runtimes() const { return Json::parse(read_file(runtime_file())); }
    // Runs `runtime <args> --dir <project>`.
    command_runner::Ran runtime(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "runtime");
        args.insert(args.end(), {"--dir", project().string()});
        return run(args, input);
    }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Looking at a project leaves nothing behind: list and show answer from the built-in
// runtimes with the active one read from kernel-metadata.json (TPU over GPU).
TEST_F(RuntimeCommands, FreshProjectIsShownWithoutWritingAFile) {
    struct Case {
        std::string metadata;
        std::string active;
        std::string shown;
    };
    const std::vector<Case> cases{
        {R"({"id": "me/k"})", "default",
         "✓  Active runtime:  default  (CPU)\nℹ  Label:     CPU "
         "(default)\nℹ  GPU:       ✗\nℹ  TPU:       ✗\n"},
        {R"({"id": "me/k", "enable_gpu": true})", "gpu",
         "✓  Active runtime:  gpu  (GPU)\nℹ  Label:     GPU (T4)\nℹ  GPU:       ✓\nℹ  TPU:       "
         "✗\n"},
        {R"({"id": "me/k", "enable_gpu": true, "enable_tpu": true})", "tpu",
         "✓  Active runtime:  tpu  (TPU)\nℹ  Label:     TPU VM v3-8\nℹ  GPU:       ✗\nℹ  TPU:      "
         " "
         "✓\n"},
    };
    for (const auto& c : cases) {
        write_file(metadata_file(), c.metadata);
        auto ran = runtime({"list"});
        EXPECT_EQ(ran.code, 0) << c.active << ran.err;
        for (const char* row : {"3 runtime(s)", "| default | CPU (default) | CPU ",
                                "| gpu     | GPU (T4)      | GPU ",
                                "| tpu     | TPU VM v3-8   | TPU ", "Runtimes  —  proj"}) {
            EXPECT_TRUE(has(ran.out, row)) << row << "\n" << ran.out;
        }
        const std::string marked = "| " + c.active + std::string(8 - c.active.size(), ' ') + "|";
        const auto row_start = ran.out.find(marked);
        ASSERT_NE(row_start, std::string::npos) << ran.out;
        const std::string row =
            ran.out.substr(row_start, ran.out.find('\n', row_start) - row_start);
        EXPECT_TRUE(has(row, "◀ active")) << row;
        EXPECT_EQ(ran.out.find("◀ active"), ran.out.rfind("◀ active")) << ran.out;
        EXPECT_TRUE(ran.out.ends_with(
            "\nNo runtime.json yet — showing the built-in runtimes, with the active one\nread from "
            "kernel-metadata.json.  It is written the first time you run  tarrow runtime "
            "use.\n\nSwitch with:  tarrow runtime use <name>\n"))
            << ran.out;

        ran = runtime({"show"});
        EXPECT_EQ(ran.code, 0);
        EXPECT_EQ(ran.out,
                  c.shown +
                      "ℹ  Internet:  ✓\n\nNo runtime.json yet — inferred from "
                      "kernel-metadata.json.  Written on the first  tarrow runtime use.\n");
        EXPECT_FALSE(fs::exists(runtime_file())) << c.active;
        EXPECT_EQ(read_file(metadata_file()), c.metadata);
    }
}

TEST_F(RuntimeCommands, AddUseAndRemoveWriteWhatTheyOwn) {
    const std::string original =
        R"({"id": "me/k", "enable_gpu": false, "machine_shape": "GPU_P100_X1"})";
    write_file(metadata_file(), original);

    // add seeds runtime.json, stores the new entry last and leaves the metadata alone.
    auto ran = runtime({"add", "fast", "--gpu", "--no-internet", "--machine-shape", "GPU_P100_X1"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "✓  Runtime 'fast' saved  (GPU (GPU_P100_X1))\nActivate with:  tarrow "
              "runtime use fast\n");
    EXPECT_EQ(runtimes()["runtimes"]["fast"].dump(),
              R"({"label":"fast","enable_gpu":true,"enable_tpu":false,)"
              R"("machine_shape":"GPU_P100_X1","enable_internet":false})");
    EXPECT_EQ(runtimes()["active"], "default");
    EXPECT_EQ(read_file(metadata_file()), original);

    ran = runtime({"list"});
    EXPECT_TRUE(has(ran.out, "4 runtime(s)")) << ran.out;
    EXPECT_TRUE(has(ran.out, "| fast    | fast          | GPU (GPU_P100_X1) | ✗ ")) << ran.out;
    EXPECT_LT(ran.out.find("| tpu "), ran.out.find("| fast "));
    EXPECT_FALSE(has(ran.out, "No runtime.json yet"));

    // use writes the accelerator keys, dropping a machine shape the runtime does not have.
    ran = runtime({"use", "tpu"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "✓  Runtime set to  'tpu'  (TPU)\nℹ  Label:     TPU VM v3-8\nℹ  GPU:       "
              "✗\nℹ  TPU:       ✓\nℹ  Internet:  ✓\n\nkernel-metadata.json updated.  Next "
              "'tarrow execute' will use this runtime.\n");
    EXPECT_EQ(metadata(), Json::parse(R"({"id": "me/k", "enable_gpu": false, "enable_tpu": true,
        "enable_internet": true})"));

    // add with both accelerators: TPU wins the label; a built-in name is replaced in place.
    ran = runtime({"add", "gpu", "--label", "X", "--gpu", "--tpu"});
    EXPECT_EQ(ran.out, "✓  Runtime 'gpu' saved  (TPU)\nActivate with:  tarrow runtime use gpu\n");
    std::vector<std::string> names;
    const Json stored = runtimes();
    for (const auto& [name, config] : stored["runtimes"].items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"default", "gpu", "tpu", "fast"}));

    // Removing the active runtime falls back to default and writes the built-in CPU keys.
    ran = runtime({"remove", "tpu"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "✓  Runtime 'tpu' removed.\n");
    EXPECT_EQ(runtimes()["active"], "default");
    EXPECT_FALSE(runtimes()["runtimes"].contains("tpu"));
    EXPECT_EQ(metadata(), Json::parse(R"({"id": "me/k", "enable_gpu": false, "enable_tpu": false,
        "enable_internet": true})"));
    ran = runtime({"use", "tpu"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "✗  Runtime 'tpu' not found.  Available: default, gpu, fast\n");
}

// A runtime that is not there is never reported as removed; the store's refusals are one
// error line and status 1; a runtime.json that cannot be read is never overwritten.
TEST_F(RuntimeCommands, RefusalsAndNoOps) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string runtime_json;  // before; empty: none
        int code;
        std::string out;
        std::string err_part;
        bool file_after;  // runtime.json exists afterwards
        std::string metadata = R"({"id": "me/k"})";
    };
    const std::string broken = "{\"active\": \"gpu\", \"runtimes\": {";
    const std::string shape = R"({"active": "gpu", "runtimes": []})";
    const std::vector<Case> cases{
        // A refused `use` leaves no runtime.json in a project that had none.
        {"unknown name",
         {"use", "nosuch"},
         "",
         1,
         "",
         "✗  Runtime 'nosuch' not found.  Available: default, gpu, tpu\n",
         false},
        {"use, metadata not valid JSON",
         {"use", "gpu"},
         "",
         1,
         "",
         "✗  kernel-metadata.json in " + project().string() + " is not valid JSON",
         false,
         "{\"id\": "},
        {"use, metadata not an object",
         {"use", "gpu"},
         "",
         1,
         "",
         "does not hold a JSON object",
         false,
         "[\"me/k\"]"},
        {"remove default",
         {"remove", "default"},
         "",
         1,
         "",
         "✗  The 'default' runtime cannot be removed.\n",
         false},
        {"remove unknown",
         {"remove", "nosuch"},
         "",
         0,
         "⚠  Runtime 'nosuch' is not defined in this project; nothing was removed.\n",
         "",
         true},
        {"use, invalid JSON", {"use", "gpu"}, broken, 1, "", "it is not valid JSON", true},
        {"add, invalid JSON", {"add", "x"}, broken, 1, "", "Fix or remove the file", true},
        {"remove, invalid JSON", {"remove", "gpu"}, broken, 1, "", "Cannot change ", true},
        {"add, wrong shape", {"add", "x"}, shape, 1, "", "\"runtimes\" object", true},
    };
    for (const auto& c : cases) {
        write_file(metadata_file(), c.metadata);
        fs::remove(runtime_file());
        if (!c.runtime_json.empty())
            write_file(runtime_file(), c.runtime_json);
        const auto ran = runtime(c.args);
        EXPECT_EQ(ran.code, c.code) << c.name;
        EXPECT_EQ(ran.out, c.out) << c.name;
        if (c.err_part.empty())
            EXPECT_EQ(ran.err, "") << c.name;
        else
            EXPECT_TRUE(has(ran.err, c.err_part)) << c.name << ": " << ran.err;
        EXPECT_EQ(fs::exists(runtime_file()), c.file_after) << c.name;
        if (!c.runtime_json.empty()) {
            EXPECT_EQ(read_file(runtime_file()), c.runtime_json) << c.name;
        }
        EXPECT_EQ(read_file(metadata_file()), c.metadata) << c.name;
    }

    // An unreadable runtime.json reads as the built-in view for list and show.
    write_file(metadata_file(), R"({"id": "me/k"})");
    write_file(runtime_file(), broken);
    const auto ran = runtime({"show"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(ran.out.starts_with("✓  Active runtime:  default  (CPU)\n")) << ran.out;
    EXPECT_EQ(read_file(runtime_file()), broken);
}

// A FIFO in place of runtime.json is refused by every command with an error naming it, the
// read-only ones too: none takes it for a project without runtime.json.
TEST_F(RuntimeCommands, AFifoInPlaceOfRuntimeJsonIsRefused) {
    write_file(metadata_file(), R"({"id": "me/k"})");
    ASSERT_EQ(::mkfifo(runtime_file().c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show"}, {"use", "gpu"}, {"add", "x"}, {"remove", "gpu"}}) {
        const auto ran = runtime(args);
        EXPECT_EQ(ran.code, 1) << args[0];
        EXPECT_TRUE(has(ran.err, runtime_file().string() + " is not a regular file"))
            << args[0] << ": " << ran.err;
        EXPECT_FALSE(has(ran.out, "default")) << args[0] << ": " << ran.out;
        EXPECT_TRUE(fs::is_fifo(runtime_file())) << args[0];
    }
    EXPECT_EQ(read_file(metadata_file()), R"({"id": "me/k"})");
}

TEST_F(RuntimeCommands, EveryCommandStopsAtTheProjectGate) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show"}, {"use", "gpu"}, {"add", "x"}, {"remove", "gpu"}}) {
        const auto ran = runtime(args);
        EXPECT_EQ(ran.code, 1) << args[0];
        EXPECT_EQ(ran.out, "ℹ  Run  'tarrow init'  first.\n") << args[0];
        EXPECT_EQ(ran.err, "✗  No kernel-metadata.json in " + project().string() + "\n");
        EXPECT_TRUE(fs::is_empty(project())) << args[0];
    }
}

TEST_F(RuntimeCommands, JsonModeKeepsStdoutEmpty) {
    write_file(metadata_file(), R"({"id": "me/k"})");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show"}, {"add", "x", "--gpu"}, {"use", "x"}, {"remove", "x"}}) {
        std::vector<std::string> argv{"--json", "runtime"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--dir", project().string()});
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0) << args[0] << ran.err;
        EXPECT_EQ(ran.out, "") << args[0];
        EXPECT_FALSE(ran.err.empty()) << args[0];
    }
}

}  // namespace
