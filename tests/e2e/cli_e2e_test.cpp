// The built tarrow binary run as a user runs it: arguments, environment and standard
// streams in, exit status and the two output streams out.
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

using e2e::Outcome;
using e2e::run_tarrow;
using e2e::SignalWhen;

// How the program finds one of its standard streams: collected through a pipe (stdout and
// stderr), opened on a path (stdin for reading, the others for writing), closed, or on a
// terminal that has hung up (its window closed) and is no controlling terminal, so no SIGHUP
// ever comes.
struct Stream {
    enum Kind { collected, opened, closed, hung_up } kind = collected;
    const char* path = nullptr;
};

// Runs tarrow with its standard streams set up as given; stdin is /dev/null unless told.
Outcome run_with_streams(const std::vector<std::string>& args, Stream out, Stream err,
                         Stream in = {Stream::opened, "/dev/null"}) {
    std::vector<std::string> argv_strings{TARROW_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    int hung_up = -1;
    if (in.kind == Stream::hung_up || out.kind == Stream::hung_up || err.kind == Stream::hung_up) {
        int master = -1;
        EXPECT_EQ(openpty(&master, &hung_up, nullptr, nullptr, nullptr), 0);
        close(master);
        fcntl(hung_up, F_SETFD, FD_CLOEXEC);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::tuple<int, Stream, int> streams[] = {
        {0, in, -1}, {1, out, out_pipe[1]}, {2, err, err_pipe[1]}};
    for (const auto& [fd, stream, pipe_end] : streams) {
        if (stream.kind == Stream::closed)
            posix_spawn_file_actions_addclose(&actions, fd);
        else if (stream.kind == Stream::hung_up)
            posix_spawn_file_actions_adddup2(&actions, hung_up, fd);
        else if (stream.kind == Stream::opened)
            posix_spawn_file_actions_addopen(&actions, fd, stream.path,
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, pipe_end, fd);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (hung_up >= 0)
        close(hung_up);
    Outcome outcome;
    // Each pipe to its end, one after the other: the outputs here are a few lines.
    for (const auto& [fd, sink] :
         {std::pair{out_pipe[0], &outcome.out}, std::pair{err_pipe[0], &outcome.err}}) {
        char buf[4096];
        ssize_t n;
        while (spawned == 0 && (n = read(fd, buf, sizeof buf)) > 0) {
            sink->append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
    }
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start tarrow";
        return outcome;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return outcome;
}

// Runs tarrow with standard stream `fd` (1 or 2) opened on `path` (such as /dev/full)
// and the other one collected; stdin is /dev/null.
Outcome run_with_stream_on(const std::vector<std::string>& args, int fd, const char* path) {
    const Stream on{Stream::opened, path};
    return fd == 1 ? run_with_streams(args, on, {}) : run_with_streams(args, {}, on);
}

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

// The network, archive and digest libraries are opened on first use: commands that never
// need them do not make the loader map them (and the dozens of libraries they bring).
TEST_F(CliEndToEnd, CommandsOffTheNetworkLoadNoNetworkArchiveOrDigestLibrary) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--help"}, {"commands"}, {"paths", "show"}}) {
        const Outcome o = run_tarrow(args, {{"LD_DEBUG", "libs"}});
        EXPECT_EQ(o.status, 0) << args[0];
        EXPECT_NE(o.err.find("libc.so"), std::string::npos) << "no loader trace: " << o.err;
        std::vector<const char*> unloaded = {"libcurl", "libzip", "libcrypto"};
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
        // GCC's C++ runtime is linked in (the sanitizers' runtimes load the shared one).
        unloaded.insert(unloaded.end(), {"libstdc++", "libgcc_s"});
#endif
        for (const char* library : unloaded)
            EXPECT_EQ(o.err.find(library), std::string::npos) << args[0] << " loads " << library;
    }
}

TEST_F(CliEndToEnd, AFailedWriteEndsWithStatusOneAndOneLineOnTheOtherStream) {
    const std::string out_full =
        "Error: could not write to standard output: No space left on device\n";
    const std::string err_full =
        "Error: could not write to standard error: No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        int full_fd;
        std::string line;  // what the other stream holds
    };
    const std::vector<Case> cases{
        {{"--version"}, 1, out_full},
        {{"--help"}, 1, out_full},
        {{"paths", "--help"}, 1, out_full},
        {{"dash"}, 2, err_full},  // the usage error cannot be shown
        {{"repl"}, 2, ""},        // the refusal lines through the output sinks: one "Error: " line
        {{"paths", "reset"}, 1, out_full},  // the question cannot be asked
    };
    for (const auto& c : cases) {
        const Outcome o = run_with_stream_on(c.args, c.full_fd, "/dev/full");
        EXPECT_EQ(o.status, 1) << c.args[0];
        const std::string& other = c.full_fd == 1 ? o.err : o.out;
        if (c.line.empty()) {
            EXPECT_TRUE(other.starts_with("Error: ") && other.ends_with("\n") &&
                        other.find('\n') == other.size() - 1)
                << c.args[0] << ": " << other;
        } else {
            EXPECT_EQ(other, c.line) << c.args[0];
        }
    }
    // Writes that succeed stay exit 0, whatever the other stream is.
    EXPECT_EQ(run_with_stream_on({"--version"}, 2, "/dev/full").status, 0);
}

// In JSON mode stdout holds the envelopes alone, and the exit status agrees with them when
// stderr fails: a command whose envelope went out before stderr failed has delivered its
// answer ("ok": true, status 0; stderr only carried a copy for a person), one that failed
// on stderr first delivers nothing and ends with 1. The report of the failure never lands
// on stdout.
TEST_F(CliEndToEnd, JsonModeExitStatusAgreesWithTheEnvelopeWhenStderrFails) {
    fake_kaggle::Service service;
    const fake_kaggle::Credentials credentials;
    service.set_credentials(credentials);
    service.load_scenario(support::json::Json::parse(
        R"({"kernels": [{"ref": "tester/one", "statuses": ["ERROR"], "failure_message": "boom",
                         "log": [{"data": "hello\n"}]}]})"));
    testing_support::ScopedEnv endpoint("TARROW_KAGGLE_ENDPOINT", service.base_url());
    testing_support::ScopedEnv user("KAGGLE_USERNAME", credentials.username);
    testing_support::ScopedEnv key("KAGGLE_KEY", credentials.key);
    const std::filesystem::path copy = sandbox_.root() / "copy.log";
    struct Case {
        std::vector<std::string> args;
        const char* command;  // of the envelope delivered; nullptr: none, and status 1
    };
    const Case cases[] = {
        {{"--json", "status", "tester/one"}, "status"},
        {{"--json", "whoami"}, "whoami"},
        {{"--json", "logs", "tester/one", "--output", copy.string()}, "logs"},
        {{"--json", "notebooks"}, nullptr},  // its heading comes first
        {{"--json", "paths", "show"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome o = run_with_stream_on(c.args, 2, "/dev/full");
        if (!c.command) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            continue;
        }
        EXPECT_EQ(o.status, 0);
        ASSERT_FALSE(o.out.empty());
        const auto envelope = support::json::Json::parse(o.out.substr(0, o.out.find('\n')));
        EXPECT_EQ(envelope["command"], c.command) << o.out;
        EXPECT_EQ(envelope["ok"], true) << o.out;
    }
    // The log's records follow its envelope, and its copy is written whole.
    EXPECT_NE(testing_support::read_file(copy).find("hello"), std::string::npos);
}

// A terminal that hung up (its window closed under a job that was sent to the background
// and disowned, so no SIGHUP comes) ends a command with 129 only when a read or write on it
// failed the command; a command that did its work, its answer sent elsewhere, ends with 0,
// so a wrapper never takes the work for failed and does it again.
TEST_F(CliEndToEnd, AHungUpTerminalFailsOnlyTheCommandsThatNeededIt) {
    fake_kaggle::Service service;
    const fake_kaggle::Credentials credentials;
    service.set_credentials(credentials);
    service.load_scenario(support::json::Json::parse(
        R"({"kernels": [{"ref": "tester/one", "statuses": ["COMPLETE"]}]})"));
    testing_support::ScopedEnv endpoint("TARROW_KAGGLE_ENDPOINT", service.base_url());
    testing_support::ScopedEnv user("KAGGLE_USERNAME", credentials.username);
    testing_support::ScopedEnv key("KAGGLE_KEY", credentials.key);
    const Stream gone{Stream::hung_up};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Stream out, err;
        int status;
        std::string out_holds;
    };
    const Case cases[] = {
        {"an envelope to a file, messages to the terminal",
         {"--json", "status", "tester/one"},
         {},
         gone,
         0,
         "\"ok\": true"},
        {"the version to a file", {"--version"}, {}, gone, 0, "tarrow, version 0.9.4\n"},
        {"the version to the terminal", {"--version"}, gone, {}, 129, ""},
        {"a status to the terminal", {"status", "tester/one"}, gone, {}, 129, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_with_streams(c.args, c.out, c.err);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE(o.out.find(c.out_holds), std::string::npos) << o.out;
    }
}

// A standard descriptor closed at start is no free number for the first file the program
// opens: output meant for a closed stdout fails as a write error instead of landing in
// that file (or a pipe of the program's own) while the command reports success.
TEST_F(CliEndToEnd, ClosedStandardDescriptorsNeverPassForOpenOnes) {
    const Stream closed{Stream::closed};
    struct Case {
        const char* name;
        Stream in, out, err;
        int status;
        std::string said;  // on stderr
    };
    const std::string lost = "Error: could not write to standard output: Bad file descriptor\n";
    const Case cases[] = {
        {"stdin and stdout", closed, closed, {}, 1, lost},
        {"stdout", {Stream::opened, "/dev/null"}, closed, {}, 1, lost},
        {"stdin", closed, {}, {}, 0, ""},
        {"stdin and stderr", closed, {}, closed, 0, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = run_with_streams({"--version"}, c.out, c.err, c.in);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.err, c.said) << c.name;
        EXPECT_EQ(o.out, c.status == 0 ? "tarrow, version 0.9.4\n" : "") << c.name;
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
        // The user's own word never carries an escape sequence to the terminal.
        {{"push", "--\x1b]0;x\a"}, "Error: No such option: '--\\x1b]0;x\\x07'\n"},
        {{"status", "a", "\x1b[2Jb"}, "Error: Got unexpected extra argument ('\\x1b[2Jb')\n"},
        // Every usage error comes before the question.
        {{"paths", "reset", "extra"}, "Error: Got unexpected extra argument (extra)\n"},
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

TEST_F(CliEndToEnd, FailuresInJsonModeSayWhyOnStderrOnly) {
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

TEST_F(CliEndToEnd, JsonModeAsksOnStderr) {
    const Outcome o = run_tarrow({"--json", "paths", "reset"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Reset ALL paths to defaults? [y/N]: Aborted!\n");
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

TEST_F(CliEndToEnd, TarrowNoReplKeepsBareTarrowOutOfTheShellOnATerminal) {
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

// What a golden file of tests/e2e/golden holds.
std::string golden(const std::string& name) {
    return testing_support::read_file(std::string(TARROW_SOURCE_DIR) + "/tests/e2e/golden/" + name);
}

TEST_F(CliEndToEnd, HiddenCommandsListsThePaletteAsATableOrOneEnvelope) {
    // No credentials, no project: the list comes from the command tree alone.
    const std::map<std::string, std::optional<std::string>> env{{"COLUMNS", "80"}};
    const Outcome table = run_tarrow({"commands"}, env);
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.err, "");
    EXPECT_EQ(table.out, golden("commands.txt"));
    const Outcome json = run_tarrow({"--json", "commands"}, env);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, golden("commands.json"));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.config_dir()));
}

TEST_F(CliEndToEnd, HiddenCommandsTakesNoArgumentsAndExplainsItself) {
    const Outcome extra = run_tarrow({"commands", "x"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.out, "");
    const Outcome help = run_tarrow({"commands", "--help"}, {{"COLUMNS", "80"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  List every command, for a menu built outside the terminal.\n\n"
                            "  HIDDEN because it is for tooling, not for reading: `--help` is how "
                            "a person\n  asks this, and a menu-of-menus in the help output would "
                            "be noise.\n\n  Reuses the REPL palette's own flattening"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("hand-kept copy in TypeScript, which would have been\n  wrong within "
                            "a release.\n"),
              std::string::npos)
        << help.out;
}

}  // namespace
