// The built tarrow binary run as a user runs it: arguments, environment and standard
// streams in, exit status and the two output streams out. Standard input is /dev/null
// unless a test asks for a pseudo-terminal on stdin and stdout.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/sandbox.h"

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A signal sent to tarrow once its stdout holds `after` (as Ctrl-C would be).
struct SignalWhen {
    std::string after;
    int signal = SIGINT;
};

// Runs tarrow with `args` and the current environment changed by `env` (nullopt
// unsets), collecting both streams; a run that outlives 60 seconds is killed and fails.
// With `interrupt`, stdin is a pipe kept open (a prompt waits on it) and the signal is
// sent once stdout shows the awaited text.
Outcome run_tarrow(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   const std::string& program = TARROW_BINARY, bool terminal = false,
                   const std::optional<SignalWhen>& interrupt = std::nullopt) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    merged.erase("TARROW_NO_REPL");
    merged["TERM"] = "xterm";
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : merged) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (terminal) {
        // stdin and stdout on a pseudo-terminal; its master side is read as stdout.
        int master = -1, slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        out_pipe[0] = master;
        out_pipe[1] = slave;
    } else {
        EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    int in_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminal) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 0);
    } else if (interrupt) {
        EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
    }
    Outcome outcome;
    bool signalled = false;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                    if (interrupt && !signalled &&
                        outcome.out.find(interrupt->after) != std::string::npos) {
                        kill(pid, interrupt->signal);
                        signalled = true;
                    }
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    if (in_pipe[1] >= 0) {
        close(in_pipe[1]);
    }
    if (interrupt && !signalled) {
        ADD_FAILURE() << "tarrow never wrote " << interrupt->after;
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "tarrow did not finish within 60 seconds";
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return outcome;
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
