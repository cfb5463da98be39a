// The storage path commands run in-process: set and show round trips, per-kernel overrides,
// the refusals, and reset with its confirmation and an unreadable settings file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarrow/testing/command_runner.h"
#include "support/json.h"
#include "tarrow/state/paths.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// Fixture helpers reread the settings file on each call, so every check sees what the last command
// left on disk; data() builds the expected default locations under the sandbox's data directory.
class PathsCommands : public command_fixture::CommandTest {
  protected:
    fs::path config_file() const { return tarrow::paths::detail::config_file(); }
    Json config() const { return Json::parse(read_file(config_file())); }
    std::string data(const std::string& rest) const { return (sandbox.data_dir() / rest).string(); }
};

TEST_F(PathsCommands, SetThenShowRoundTrips) {
    auto ran = run({"paths", "set", "output_dir", "~/ml/outputs"});
    // The tilde is expanded against the sandbox home before storing, so the printed and stored
    // value is an absolute path.
    const std::string stored = (sandbox.home() / "ml/outputs").string();
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "✓  Set  output_dir  →  " + stored + "  (global)\n");
    EXPECT_EQ(config()["output_dir"], stored);

    ran = run({"paths", "show"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_NE(ran.out.find("Local Storage Paths"), std::string::npos);
    EXPECT_NE(ran.out.find("  Global paths\n"), std::string::npos) << ran.out;
    // Key cells are padded to the width of the longest key, notebooks_dir (13 characters), so
    // output_dir gets three trailing spaces.
    for (const std::string& row :
         {"| output_dir    | " + stored, "| datasets_dir  | " + data("datasets"),
          "| notebooks_dir | " + data("notebooks")}) {
        EXPECT_NE(ran.out.find(row), std::string::npos) << row << "\n" << ran.out;
    }
    EXPECT_LT(ran.out.find("output_dir"), ran.out.find("datasets_dir"));
    EXPECT_LT(ran.out.find("datasets_dir"), ran.out.find("notebooks_dir"));
    // With no per-kernel overrides stored, show prints no overrides note at all.
    EXPECT_EQ(ran.out.find("overrides"), std::string::npos);
    // The table's closing border is followed by a footer naming the platform, the settings file
    // and the history file, in that order; the platform line fixes this expectation to Linux.
    EXPECT_TRUE(ran.out.ends_with("+\n\nPlatform:  Linux\nConfig:    " + config_file().string() +
                                  "\nHistory:   " + (sandbox.config_dir() / "history").string() +
                                  "\n"))
        << ran.out;
}

TEST_F(PathsCommands, KernelOverridesRoundTrip) {
    // A relative value is resolved against the working directory at the time of set, so the test
    // moves into the sandbox root and then restores the old directory for later tests.
    const fs::path cwd = fs::current_path();
    fs::current_path(sandbox.root());
    auto ran = run({"paths", "set", "datasets_dir", "rel/data", "--kernel", "alice/model"});
    fs::current_path(cwd);
    const std::string stored = (sandbox.root() / "rel/data").string();
    EXPECT_EQ(ran.out, "✓  Set  datasets_dir  →  " + stored + "  (for kernel alice/model)\n");
    // A kernel override leaves the global value at its default.
    EXPECT_EQ(config()["datasets_dir"], data("datasets"));

    ran = run({"paths", "show", "--kernel", "alice/model"});
    EXPECT_NE(ran.out.find("+\n\nℹ  Per-kernel overrides for  alice/model:\n  datasets_dir: " +
                           stored + "\n\nPlatform:  "),
              std::string::npos)
        << ran.out;
    // Even with --kernel, the table still shows the global value; the override appears only in the
    // note below it.
    EXPECT_NE(ran.out.find("| datasets_dir  | " + data("datasets")), std::string::npos);

    ran = run({"paths", "show", "--kernel", "bob/other"});
    EXPECT_NE(ran.out.find("+\n\nℹ  No per-kernel overrides for  bob/other  (using global "
                           "paths)\n\nPlatform:  "),
              std::string::npos)
        << ran.out;

    ran = run({"paths", "show"});
    EXPECT_NE(ran.out.find("+\n\nℹ  Per-kernel overrides: alice/model\n  Run  'tarrow paths show "
                           "--kernel <ref>'  to inspect one\n\nPlatform:  "),
              std::string::npos)
        << ran.out;

    // Removing the last override removes the kernel's entry.
    ran = run({"paths", "unset", "alice/model", "--key", "datasets_dir"});
    EXPECT_EQ(ran.out, "✓  Removed  datasets_dir  override for  alice/model\n");
    // Dropping the kernel's last key also drops the kernel, leaving an empty projects object
    // rather than no key.
    EXPECT_EQ(config()["projects"], Json::object());
    EXPECT_EQ(run({"paths", "show"}).out.find("overrides"), std::string::npos);
}

// Refusals and no-ops: what is printed, the status, and that config.json keeps its bytes.
TEST_F(PathsCommands, RefusalsAndNoOpsLeaveTheFileAlone) {
    struct Case {
        std::vector<std::string> argv;
        std::string content;  // config.json before; empty: none
        int code;
        std::string out;
        std::string err_part;
    };
    const std::string kept =
        R"({"output_dir": "/mine", "projects": {"a/b": {"output_dir": "/x"}}})";
    const std::string broken = "{\"output_dir\": \"/mine\",\n";
    // Unsetting a kernel that was never set reports success with status 0, and when no file exists
    // it creates none. A reset answered "n" aborts with status 1.
    const std::vector<Case> cases{
        {{"paths", "set", "cache_dir", "/x"},
         kept,
         1,
         "",
         "✗  Unknown key 'cache_dir'.  Valid: datasets_dir, notebooks_dir, output_dir\n"},
        {{"paths", "unset", "never/set"},
         kept,
         0,
         "✓  Removed all path overrides for  never/set\n",
         ""},
        {{"paths", "unset", "never/set"},
         "",
         0,
         "✓  Removed all path overrides for  never/set\n",
         ""},
        {{"paths", "set", "output_dir", "/new"},
         broken,
         1,
         "",
         "Cannot change " + config_file().string() + ": it is not valid JSON."},
        {{"paths", "unset", "a/b"}, broken, 1, "", "Cannot change " + config_file().string()},
        {{"paths", "reset"}, kept, 1, "", "Aborted."},
    };
    for (const auto& c : cases) {
        // Each case starts from exactly its own content, or from no file when content is empty.
        fs::remove(config_file());
        if (!c.content.empty())
            write_file(config_file(), c.content);
        // Every case is fed "n" on stdin; only reset prompts, and it reads this as a refusal.
        const auto ran = run(c.argv, "n\n");
        std::string label;
        for (const auto& word : c.argv)
            label += word + " ";
        EXPECT_EQ(ran.code, c.code) << label;
        EXPECT_EQ(ran.out, c.out) << label;
        // An empty err_part is found at position 0, so those cases put no condition on stderr.
        EXPECT_NE(ran.err.find(c.err_part), std::string::npos) << label << ": " << ran.err;
        if (c.content.empty())
            EXPECT_FALSE(fs::exists(config_file())) << label;
        else
            EXPECT_EQ(read_file(config_file()), c.content) << label;
    }
}

TEST_F(PathsCommands, ResetDropsEverythingAndKeepsAnUnreadableFileAside) {
    struct Case {
        std::string content;
        std::string answer;
        std::vector<std::string> argv;
        bool kept_aside;
    };
    // Two of the cases confirm interactively ("y", "yes") and two pass --yes. Truncated JSON and a
    // top-level array both count as unreadable and are moved aside.
    const std::vector<Case> cases{
        {R"({"output_dir": "/mine", "quota": {"gpu": null}, "projects": {"a/b": {}}})",
         "y\n",
         {"paths", "reset"},
         false},
        {R"({"output_dir": "/mine"})", "", {"paths", "reset", "--yes"}, false},
        {"{\"output_dir\": \"/mine\",\n", "yes\n", {"paths", "reset"}, true},
        {"[1, 2]", "", {"paths", "reset", "--yes"}, true},
    };
    // concat appends to the file name instead of adding a path component, so config.json becomes
    // config.json.invalid next to it.
    const fs::path aside = fs::path(config_file()).concat(".invalid");
    for (const auto& c : cases) {
        // This clears a file kept aside by an earlier case, so it cannot satisfy a later case's
        // checks.
        fs::remove(aside);
        write_file(config_file(), c.content);
        const auto ran = run(c.argv, c.answer);
        EXPECT_EQ(ran.code, 0) << c.content;
        // The result equals the defaults exactly, so keys outside the paths, such as quota and
        // projects, are dropped as well.
        EXPECT_EQ(config(), tarrow::paths::detail::defaults()) << c.content;
        std::string out = "✓  All paths reset to defaults.\n";
        if (c.kept_aside) {
            // The warning about the moved file comes before the success line.
            out = "⚠  The old settings file could not be read; it was kept as  " + aside.string() +
                  "\n" + out;
            EXPECT_EQ(read_file(aside), c.content);
        } else {
            EXPECT_FALSE(fs::exists(aside)) << c.content;
        }
        EXPECT_EQ(ran.out, out) << c.content;
        EXPECT_EQ(run({"paths", "show"}).out.find("overrides"), std::string::npos);
    }
}

}  // namespace
