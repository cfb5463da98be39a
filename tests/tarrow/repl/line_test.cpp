// One typed line: builtins, dispatch with the shell's project, adoption of the folder init
// made, and the notes after a line. Failures of a builtin end the line, never the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/sync.h"
#include "tarrow/repl/repl.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace {

using namespace tarrow;
namespace fs = std::filesystem;
using testing_support::TempDir;

// A small tree: init makes the folder it is given and hands it back; push reports the
// folder it received; fail ends with 1.
class ShellTree {
  public:
    ShellTree() : root_("tarrow", "Test tree.") {
        root_.context_settings({{"-h", "--help"}});
        root_
            .command("init", "Scaffolds.",
                     [](cmd::Context& ctx) {
                         const std::string folder = ctx.text("folder");
                         if (folder != "missing")
                             fs::create_directories(folder);
                         if (auto* back = ctx.object<cli::HandBack>())
                             (*back)["project"] = fs::absolute(folder).string();
                         if (folder == "broken")
                             throw support::ProcessExit(1);
                     })
            .param(cmd::argument("folder"));
        root_.command("push", "Pushes.", [](cmd::Context& ctx) { seen = ctx.text("folder"); })
            .param(cli::detail::project_dir());
        root_.command("fail", "Fails.", [](cmd::Context&) { throw support::ProcessExit(1); });
    }
    const cmd::Group* group() const { return &root_; }
    static inline std::string seen;

  private:
    cmd::Group root_;
};

class Line : public ::testing::Test {
  protected:
    void SetUp() override { capture = ui::testing::reinit({}); }
    void TearDown() override {
        ui::testing::reset();
        repl::set_dashboard_opener({});
        support::interrupt::clear();
    }
    std::optional<int> run(const std::string& line) {
        return repl::run_line(line, session, tree.group());
    }

    testing_support::Sandbox sandbox;
    ShellTree tree;
    repl::Session session;
    std::shared_ptr<ui::testing::Capture> capture;
};

TEST_F(Line, NothingRunsForABlankOrUnbalancedLine) {
    EXPECT_EQ(run(""), std::nullopt);
    EXPECT_EQ(run("  \t "), std::nullopt);
    EXPECT_EQ(run("push 'open"), std::nullopt);
    EXPECT_NE(capture->err.find("Unbalanced quotes"), std::string::npos);
}

TEST_F(Line, ExitAndQuitLeaveWhateverFollows) {
    for (const char* line : {"exit", "quit", "exit 3", "'exit' now"})
        EXPECT_THROW(run(line), repl::Leave) << line;
    // Builtins match exactly: other spellings are commands (none here, so a usage error).
    EXPECT_EQ(run("Exit"), 2);
    EXPECT_EQ(run("HELP"), 2);
}

TEST_F(Line, CommandsRunWithTheProjectAsTheirDirDefault) {
    TempDir project;
    session.set_project(project.path());
    EXPECT_EQ(run("push"), 0);
    EXPECT_EQ(ShellTree::seen, project.path().string());
    EXPECT_EQ(run("push --dir elsewhere"), 0);
    EXPECT_EQ(ShellTree::seen, "elsewhere");
    EXPECT_EQ(run("fail"), 1);
}

TEST_F(Line, InitMovesTheShellIntoTheFolderItMade) {
    TempDir work;
    testing_support::ScopedCwd cwd(work.path());
    EXPECT_EQ(run("init made"), 0);
    const fs::path made = fs::absolute("made");
    EXPECT_EQ(session.project(), made);
    EXPECT_NE(capture->err.find("Project is now " + made.string()), std::string::npos);
    // Already the project, a failed init, or a folder that is not there: no change, no note.
    capture->err.clear();
    EXPECT_EQ(run("init made"), 0);
    EXPECT_EQ(run("init broken"), 1);
    EXPECT_EQ(run("init missing"), 0);
    EXPECT_EQ(session.project(), made);
    EXPECT_EQ(capture->err.find("Project is now"), std::string::npos);
}

TEST_F(Line, UseSetsAndForgetsTheProject) {
    TempDir root;
    fs::create_directories(root / "My Folder");
    testing_support::write_file(root / "file", "");
    testing_support::ScopedCwd cwd(root.path());
    EXPECT_EQ(run("use \"My Folder\""), 0);
    EXPECT_EQ(session.project(), fs::canonical(root / "My Folder"));
    EXPECT_NE(capture->out.find("\u2713  Project: " + fs::canonical(root / "My Folder").string()),
              std::string::npos);
    EXPECT_NE(
        capture->err.find("No kernel-metadata.json here yet \u2014 'tarrow init' writes one."),
        std::string::npos);
    EXPECT_EQ(run("use My Folder"), 1);
    EXPECT_NE(capture->err.find("use takes one folder.  Quote it if the path contains spaces."),
              std::string::npos);
    EXPECT_EQ(run("use file"), 1);
    EXPECT_NE(capture->err.find("Not a folder: " + fs::canonical(root / "file").string()),
              std::string::npos);
    EXPECT_EQ(session.project(), fs::canonical(root / "My Folder"));
    EXPECT_EQ(run("use ''"), 0);
    EXPECT_EQ(session.project(), fs::canonical(root.path()));
    EXPECT_EQ(run("use"), 0);
    EXPECT_EQ(session.project(), std::nullopt);
    EXPECT_NE(capture->out.find("No project set \u2014 commands run in "), std::string::npos);
}

TEST_F(Line, PwdReportsWithoutWriting) {
    TempDir project;
    EXPECT_EQ(run("pwd"), 0);
    EXPECT_NE(capture->out.find("No project \u2014 commands run in "), std::string::npos);
    session.set_project(project.path());
    testing_support::write_file(project / "kernel-metadata.json", R"({"enable_gpu": true})");
    capture->out.clear();
    EXPECT_EQ(run("pwd"), 0);
    EXPECT_NE(capture->out.find("  ready \u00b7 runtime gpu"), std::string::npos) << capture->out;
    EXPECT_FALSE(fs::exists(project / "runtime.json"));
    testing_support::write_file(project / "runtime.json", "{broken");
    capture->out.clear();
    EXPECT_EQ(run("pwd extra"), 0);
    EXPECT_NE(capture->out.find("  ready \u00b7 runtime gpu"), std::string::npos);
}

TEST_F(Line, HintsReportsAndSets) {
    EXPECT_EQ(run("hints"), 0);
    EXPECT_EQ(run("hints ' OFF '"), 0);
    EXPECT_FALSE(session.hints);
    EXPECT_EQ(run("hints on off"), 1);
    EXPECT_EQ(run("hints yes"), 1);
    EXPECT_FALSE(session.hints);
    EXPECT_EQ(capture->out, "\u2139  Next-step hints are on.\n\u2713  Next-step hints off.\n");
    EXPECT_EQ(capture->err,
              "\u2717  hints takes 'on' or 'off'.\n\u2717  hints takes 'on' or 'off'.\n");
}

TEST_F(Line, HelpAlignsEachBlock) {
    EXPECT_EQ(run("?"), 0);
    const std::string& out = capture->out;
    EXPECT_NE(out.find("\n    use <folder>   Work in <folder>: every --dir defaults to it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n    exit  \u00b7  quit   Leave (Ctrl-D does too)\n"), std::string::npos);
    EXPECT_NE(out.find("\n    Ctrl-C   Abandons the line you are typing;  Ctrl-D leaves\n"),
              std::string::npos);
    EXPECT_NE(out.find("Getting started   auth  whoami  init\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("commands  "), std::string::npos);  // the hidden command is left out
}

TEST_F(Line, BareUiOpensTheDashboardOnTheShellsProject) {
    // The dashboard itself answers, refusing here as the `ui` command would: this capture
    // is the plain renderer, which the full screen cannot be drawn with.
    EXPECT_EQ(run("ui"), 1);
    EXPECT_NE(capture->err.find("The dashboard needs the styled terminal renderer"),
              std::string::npos)
        << capture->err;
    std::optional<fs::path> seen;
    repl::set_dashboard_opener([&seen](repl::Session& s) { return seen = s.project(), 7; });
    session.set_project(fs::path("/some/project"));
    EXPECT_EQ(run("ui"), 7);
    EXPECT_EQ(seen, fs::path("/some/project"));
}

// A builtin that fails where it reports nothing itself ends its line with one error line
// and 1, said as every other file error is; the shell goes on, in the project it had.
TEST_F(Line, AFilesystemErrorInABuiltinEndsOnlyTheLine) {
    TempDir root;
    fs::create_directories(root / "gone");
    fs::create_directories(root / "kept");
    fs::create_directory_symlink(root / "loop", root / "loop");
    session.set_project(root / "kept");
    {
        testing_support::ScopedCwd cwd(root / "gone");
        fs::remove(root / "gone");
        EXPECT_EQ(run("pwd"), 0);  // a project is set: the working folder is not asked
        session.set_project(std::nullopt);
        EXPECT_EQ(run("pwd"), 1);
        session.set_project(root / "kept");
        EXPECT_EQ(run("use"), 1);
        EXPECT_EQ(session.project(), root / "kept");
    }
    EXPECT_EQ(run("use " + (root / "loop" / "x").string()), 1);
    EXPECT_EQ(session.project(), root / "kept");
    const std::string gone = "\u2717  [Errno 2] No such file or directory: '.'\n";
    EXPECT_EQ(capture->err, gone + gone + "\u2717  " + (root / "loop" / "x").string() +
                                ": [Errno 40] Too many levels of symbolic links: '" +
                                (root / "loop" / "x").string() + "'\n");
}

// A `use` that fails at any step leaves the project as it was and prints no "Project:"
// line; a folder that may not be entered or looked into is said to be so, not "Not a
// folder".
TEST_F(Line, AFailedUseKeepsTheProject) {
    TempDir root;
    const fs::path kept = root / "kept";
    fs::create_directories(kept);
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the folder to use
        std::function<std::string(const fs::path&)> error;
        bool needs_permissions;
    };
    const Case cases[] = {
        {"marker that cannot be examined",
         [&] {
             fs::create_directories(root / "looped");
             fs::create_symlink("kernel-metadata.json", root / "looped" / "kernel-metadata.json");
             return root / "looped";
         },
         [](const fs::path& folder) {
             return "[Errno 40] Too many levels of symbolic links: '" +
                    (folder / "kernel-metadata.json").string() + "'";
         },
         false},
        {"folder that may not be entered",
         [&] {
             fs::create_directories(root / "locked");
             fs::permissions(root / "locked", fs::perms::none);
             return root / "locked";
         },
         [](const fs::path& folder) {
             return "[Errno 13] Permission denied: '" + folder.string() + "'";
         },
         true},
        {"folder inside one that may not be entered",
         [&] {
             fs::create_directories(root / "closed" / "inner");
             fs::permissions(root / "closed", fs::perms::owner_read);
             return root / "closed" / "inner";
         },
         [](const fs::path& folder) {
             return "[Errno 13] Permission denied: '" + folder.string() + "'";
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.needs_permissions && geteuid() == 0)
            continue;  // root enters every folder
        session.set_project(kept);
        capture->out.clear();
        capture->err.clear();
        const fs::path folder = c.make();
        EXPECT_EQ(run("use '" + folder.string() + "'"), 1) << c.name;
        EXPECT_EQ(session.project(), kept) << c.name;
        EXPECT_EQ(capture->out, "") << c.name;
        EXPECT_EQ(capture->err, "\u2717  " + c.error(folder) + "\n") << c.name;
    }
    std::error_code ec;  // the folders exist only where their cases ran
    fs::permissions(root / "locked", fs::perms::owner_all, ec);
    fs::permissions(root / "closed", fs::perms::owner_all, ec);
}

// Ctrl-C while a builtin runs ends that line with 130 and clears the interrupt, so the
// next line does not end at once.
TEST_F(Line, AnInterruptedBuiltinGives130) {
    repl::set_dashboard_opener([](repl::Session&) -> int {
        support::interrupt::trigger();
        support::interrupt::raise_if_pending();
        return 0;
    });
    EXPECT_EQ(run("ui"), 130);
    EXPECT_FALSE(support::interrupt::pending());
    EXPECT_EQ(run("hints"), 0);
}

TEST_F(Line, HintsFollowTheTablesAndTheSwitch) {
    EXPECT_EQ(repl::suggest_next("init train.ipynb", 0, session), "execute");
    EXPECT_EQ(repl::suggest_next("'init' nb", 0, session), "execute");
    EXPECT_EQ(repl::suggest_next("execute", 124, session), "logs");
    EXPECT_EQ(repl::suggest_next("watch", 124, session), std::nullopt);
    EXPECT_EQ(repl::suggest_next("runtime use gpu", 0, session), std::nullopt);
    EXPECT_EQ(repl::suggest_next("Init", 0, session), std::nullopt);
    EXPECT_EQ(capture->err, "next:  execute\nnext:  execute\nnext:  logs\n");
    session.hints = false;
    EXPECT_EQ(repl::suggest_next("init", 0, session), std::nullopt);
    EXPECT_EQ(capture->err, "next:  execute\nnext:  execute\nnext:  logs\n");
}

// The note on log streams still attached speaks once per change to a non-zero count.
TEST_F(Line, LeakedStreamsAreReportedOncePerChange) {
    int reported = 0;
    std::vector<int> noted;
    for (int alive : {0, 1, 1, 2, 1, 0, 1}) {
        capture->err.clear();
        reported = repl::report_leaked_streamers(reported, alive);
        if (!capture->err.empty())
            noted.push_back(alive);
    }
    EXPECT_EQ(noted, (std::vector<int>{1, 2, 1, 1}));
    EXPECT_EQ(capture->err,
              "1 log stream(s) still attached in the background (muted; they end when the shell "
              "does).\n");
    EXPECT_EQ(repl::leaked_streamers(), 0);
}

}  // namespace
