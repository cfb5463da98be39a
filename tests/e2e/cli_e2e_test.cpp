// The built tarrow binary run as a user runs it: arguments, environment and standard
// streams in, exit status and the two output streams out.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_tarrow.h"
#include "testing/sandbox.h"

namespace {

using e2e::Outcome;
using e2e::run_tarrow;
using e2e::SignalWhen;

class CliEndToEnd : public ::testing::Test {
  protected:
    testing_support::Sandbox sandbox_;
};

TEST_F(CliEndToEnd, VersionLineOnStdout) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--json", "--version"}, {"-V", "notebooks"}}) {
        const Outcome o = run_tarrow(args);
        EXPECT_EQ(o.status, 0) << args[0];
        EXPECT_EQ(o.out, "tarrow, version 0.9.4\n") << args[0];
        EXPECT_EQ(o.err, "") << args[0];
    }
}

TEST_F(CliEndToEnd, UsageNamesTheProgramAsStartedVersionAlwaysSaysTarrow) {
    testing_support::TempDir dir;
    const std::string link = (dir / "tk").string();
    ASSERT_EQ(symlink(TARROW_BINARY, link.c_str()), 0);
    const Outcome version = run_tarrow({"--version"}, {}, link);
    EXPECT_EQ(version.out, "tarrow, version 0.9.4\n");
    const Outcome miss = run_tarrow({"push", "--nope"}, {}, link);
    EXPECT_EQ(miss.status, 2);
    EXPECT_EQ(miss.err.rfind("Usage: tk push [OPTIONS]\nTry 'tk push -h' for help.\n", 0), 0u)
        << miss.err;
}

TEST_F(CliEndToEnd, RootHelpOnStdout) {
    const Outcome help = run_tarrow({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: tarrow [OPTIONS] COMMAND [ARGS]...\n", 0), 0u) << help.out;
    for (const char* part : {"Getting started:", "Running:", "Datasets:", "Configuration:",
                             "Other:", "  -V, --version", "  --json", "  -h, --help"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(help.out.find("commands  "), std::string::npos);
    EXPECT_EQ(run_tarrow({"-h"}).out, help.out);
}

TEST_F(CliEndToEnd, BareTarrowOffATerminalShowsHelpOnStderr) {
    const Outcome help = run_tarrow({"--help"});
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{"--json"}, {}},
        {{}, {{"TARROW_NO_REPL", "1"}}},
        {{}, {{"TERM", "dumb"}}},
    };
    for (const auto& c : cases) {
        const Outcome o = run_tarrow(c.args, c.env);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, help.out);
    }
}

TEST_F(CliEndToEnd, UsageErrorsExitTwoWithTheMessageOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string error_line;
    };
    const std::vector<Case> cases{
        {{"exectue"}, "Error: No such command 'exectue'.  Did you mean 'execute'?\n"},
        {{"dash"}, "Error: No such command 'dash'.\n"},
        {{"notebooks", "--json"}, "Error: No such option: --json\n"},
        {{"ui", "--interval", "abc"},
         "Error: Invalid value for '--interval': 'abc' is not a valid integer.\n"},
        {{"watch", "--on-timeout", "Cancel"},
         "Error: Invalid value for '--on-timeout': 'Cancel' is not one of 'warn', 'cancel'.\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_tarrow(c.args);
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_EQ(o.out, "") << c.args[0];
        EXPECT_EQ(o.err.rfind("Usage: tarrow ", 0), 0u) << o.err;
        EXPECT_TRUE(o.err.ends_with(c.error_line)) << o.err;
    }
}

TEST_F(CliEndToEnd, SubgroupWithoutCommandShowsItsHelpOnStderr) {
    for (const char* group : {"paths", "dataset", "runtime"}) {
        const Outcome o = run_tarrow({group});
        EXPECT_EQ(o.status, 2) << group;
        EXPECT_EQ(o.out, "") << group;
        EXPECT_EQ(o.err, run_tarrow({group, "--help"}).out) << group;
    }
}

TEST_F(CliEndToEnd, JsonModeKeepsHumanLinesOffStdout) {
    // A failing command (here without credentials) says why on stderr, and stdout stays
    // free for machine-readable records.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--json", "quota"}, {"--json", "repl"}, {"--json", "notebooks"}}) {
        const Outcome o = run_tarrow(args);
        EXPECT_EQ(o.status, 1) << args.back();
        EXPECT_EQ(o.out, "") << args.back();
        EXPECT_NE(o.err, "") << args.back();
    }
}

TEST_F(CliEndToEnd, ReplWithoutTerminalRefuses) {
    const Outcome o = run_tarrow({"repl"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("No usable terminal — the shell needs one."), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Run a single command instead:  tarrow <command>"), std::string::npos)
        << o.err;
}

TEST_F(CliEndToEnd, DashboardWithoutTerminalRefuses) {
    const Outcome o = run_tarrow({"ui", "--dir", "~/proj", "--interval", "0"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("The dashboard needs a terminal — it paints a full screen."),
              std::string::npos)
        << o.err;
}

TEST_F(CliEndToEnd, ConfirmationAtEndOfInputAborts) {
    // stdin is /dev/null: the question meets end of input and nothing is reset.
    const Outcome o = run_tarrow({"paths", "reset"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("Reset ALL paths to defaults?"), std::string::npos) << o.out;
    EXPECT_TRUE(o.err.ends_with("Aborted!\n")) << o.err;
    EXPECT_EQ(o.err.find("not available"), std::string::npos) << o.err;
}

TEST_F(CliEndToEnd, CtrlCWhileACommandRunsAbortsWithStatusOne) {
    // Ctrl-C at the confirmation: the framework's abort notice on its own line, status 1,
    // and the command's body never runs.
    const Outcome o = run_tarrow({"paths", "reset"}, {}, TARROW_BINARY, false,
                                 SignalWhen{"Reset ALL paths to defaults? [y/N]: "});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Reset ALL paths to defaults? [y/N]: ");
    EXPECT_EQ(o.err, "\nAborted!\n");
}

TEST_F(CliEndToEnd, ColourReachesATerminalOnly) {
    // The banner is coloured when stdout is a terminal, and the framework must not strip
    // it there; into a pipe the same page is plain.
    const std::map<std::string, std::optional<std::string>> env{{"NO_COLOR", std::nullopt},
                                                                {"FORCE_COLOR", std::nullopt}};
    const Outcome on_terminal = run_tarrow({"--help"}, env, TARROW_BINARY, true);
    EXPECT_EQ(on_terminal.status, 0);
    EXPECT_NE(on_terminal.out.find("\x1b["), std::string::npos);
    const Outcome piped = run_tarrow({"--help"}, env);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

TEST_F(CliEndToEnd, OnATerminalTheLaunchersNeverPretendToSucceed) {
    // The shell and the dashboard are not part of this build: on a usable terminal they
    // say so and fail instead of showing help or exiting 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"repl"}, {"ui"}}) {
        const Outcome o = run_tarrow(args, {}, TARROW_BINARY, true);
        const std::string name = args.empty() ? "tarrow" : args[0];
        EXPECT_EQ(o.status, 1) << name;
        EXPECT_NE(o.err.find("is not available in this build yet."), std::string::npos)
            << name << ": " << o.err;
        EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << name;
    }
    // TARROW_NO_REPL keeps bare tarrow out of the shell even on a terminal.
    const Outcome opted_out = run_tarrow({}, {{"TARROW_NO_REPL", "1"}}, TARROW_BINARY, true);
    EXPECT_EQ(opted_out.status, 2);
    EXPECT_EQ(opted_out.err.rfind("Usage: ", 0), 0u);
}

TEST_F(CliEndToEnd, RetiredNameWarnsOnceThenRunsItsReplacement) {
    const Outcome o = run_tarrow({"--json", "list"});
    const std::string notice =
        "DeprecationWarning: 'tarrow list' is deprecated and will be removed in a future "
        "release.  Use 'tarrow notebooks' instead.\n";
    EXPECT_EQ(o.err.rfind(notice, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find(notice, 1), std::string::npos);
    EXPECT_EQ(o.out, "");
}

}  // namespace
