// The in-process dispatcher: the silent walk down the tree, the project default of every
// --dir, and every way a command can end turned into an exit code with the right lines on
// stderr and nothing on stdout.
#include "tarrow/cli/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "support/errors.h"
#include "support/locks.h"
#include "support/sync.h"
#include "tarrow/cli/cli.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace {

using tarrow::dispatch::build_default_map;
using tarrow::dispatch::dispatch;
using tarrow::dispatch::resolve_path;

using Words = std::vector<std::string>;

// Streams of one dispatch, with the input a prompt reads.
struct Captured {
    // Receives what the dispatcher and commands write to standard output; a test reads it back
    // with str().
    std::ostringstream out;
    // Receives the dispatcher's own report lines, such as usage errors, "Aborted." and exit
    // messages.
    std::ostringstream err;
    // Feeds a confirmation prompt; left empty, a prompt reads end of input, which the cases expect
    // to end with "Aborted.".
    std::istringstream in;

    // The returned options point into this object's streams, so the Captured must outlive the
    // dispatch call that uses them. The width is fixed at 78 so that wrapped help and usage text
    // does not change from one environment to another.
    tarrow::dispatch::Options options(const cmd::Group* group = nullptr) {
        tarrow::dispatch::Options o;
        o.group = group;
        o.io.out = &out;
        o.io.err = &err;
        o.io.in = &in;
        o.width = 78;
        return o;
    }
};

// A small tree whose commands end in every way a command can end, and whose project
// commands report the folder they received.
class EndingsTree {
  public:
    // Help takes both -h and --help, and -V or --version prints the version; each add() registers
    // a leaf whose body ends in one particular way.
    EndingsTree() : root_("prog", "Test tree.") {
        root_.context_settings({{"-h", "--help"}});
        root_.param(cmd::version_option("1.0", "prog", {"-V", "--version"}));
        add("returns", [](cmd::Context&) {});
        // A ProcessExit without a code is expected to end the line with status 0 and print
        // nothing.
        add("exit-none", [](cmd::Context&) { throw support::ProcessExit(); });
        add("exit-124", [](cmd::Context&) { throw support::ProcessExit(124); });
        add("exit-message", [](cmd::Context&) {
            // A ProcessExit carrying a message ends with status 1, and its lines are printed to
            // stderr as given, with a newline added at the end.
            throw support::ProcessExit(std::string("❌  first\n    second\n    third"));
        });
        // The status asked for through the context, here 3, is expected back from dispatch
        // unchanged.
        add("request-3", [](cmd::Context& ctx) { ctx.exit(3); });
        add("abort", [](cmd::Context& ctx) { ctx.abort(); });
        // The prompt's default is no and it aborts on refusal, so "n" or empty input ends the line
        // with "Aborted." and status 1.
        add("confirm", [](cmd::Context& ctx) { cmd::confirm(ctx.io(), "Sure?", false, true); });
        add("interrupted", [](cmd::Context&) { throw support::Interrupted(); });
        // A command that catches Ctrl-C and then gives up with the framework's abort.
        add("abort-on-ctrl-c", [](cmd::Context& ctx) {
            // A pending Ctrl-C is raised and then turned into an abort. The cases expect status
            // 130, not the abort's 1, and expect no interrupt left pending afterwards.
            support::interrupt::trigger();
            try {
                support::interrupt::raise_if_pending();
            } catch (const support::Interrupted&) {
                ctx.abort();
            }
        });
        add("exit-coloured", [](cmd::Context&) {
            // Holds escape sequences: on a stream that is not a terminal they are dropped, and on
            // a terminal they are shown as "^[" text.
            throw support::ProcessExit(std::string("\x1b[31mfailed\x1b[0m  here"));
        });
        add("value-error",
            [](cmd::Context&) { throw support::ValueError("bad value\nsecond line\nthird line"); });
        // A message that is only whitespace leaves just the kind, "Error", on the report line.
        add("blank-error", [](cmd::Context&) { throw std::runtime_error("   \n  "); });
        add("usage",
            [](cmd::Context& ctx) { ctx.fail("--tail must be a positive number of lines."); });
        add("sink-fails", [](cmd::Context&) {
            // Its message becomes a single "Error:" line with status 1, whichever stream is the
            // one that refuses writes.
            throw support::WriteError("could not write to standard output: Broken pipe");
        });
        // Writes to stdout without checking the result, so a refusing stdout must be caught and
        // reported by the dispatcher.
        add("writes", [](cmd::Context& ctx) { ctx.out() << "unchecked output\n"; });
        // push carries the program's own project --dir option, named "folder", so the project
        // folder becomes its default.
        root_.command("push", "Pushes.", record_folder).param(tarrow::cli::detail::project_dir());
        root_
            .command("init", "Scaffolds.",
                     [](cmd::Context& ctx) {
                         seen_folder = ctx.opt_text("folder").value_or("<none>");
                         // A HandBack map is present only when the caller passes one in
                         // Options::obj; without one the command skips the store and still
                         // succeeds.
                         if (auto* back = ctx.object<tarrow::cli::HandBack>()) {
                             (*back)["project"] = "/made/here";
                         }
                     })
            .param(cmd::option("--dir").name("folder"));
        // A command with no --dir, used to show that the project default never reaches an
        // unrelated option.
        root_.command("plain", "No folder option.", [](cmd::Context&) { seen_folder = "plain"; })
            .param(cmd::option("--other").default_value("."));
        cmd::Group& runtime = root_.group("runtime", "Runtimes.");
        // A leaf below a group, used to show that the project default and path resolution reach
        // past one level.
        runtime.command("use", "Uses.", record_folder)
            .param(cmd::argument("name"))
            .param(tarrow::cli::detail::project_dir());
    }

    // Returns the root for Options::group; the tree must outlive each dispatch that uses it.
    const cmd::Group& group() const { return root_; }
    // Shared by every EndingsTree because it is static; cases clear it before each run so that a
    // stale value cannot pass.
    static inline std::string seen_folder;

  private:
    // ctx.text("folder") is used here because a project --dir always has a value, either typed or
    // defaulted.
    static void record_folder(cmd::Context& ctx) { seen_folder = ctx.text("folder"); }
    void add(const std::string& name, cmd::Callback body) {
        root_.command(name, "A command.", std::move(body));
    }
    cmd::Group root_;
};

// Gives a test tree the program's own --json option.
void add_json_option(cmd::Group& root) {
    // Copies the real root's json_mode parameter so that a test tree switches JSON mode exactly as
    // the program does. The ASSERT_NE ends only this helper on failure, not the calling test.
    const auto& root_params = tarrow::cli::root().params();
    auto json = std::find_if(root_params.begin(), root_params.end(),
                             [](const cmd::Param& p) { return p.get_name() == "json_mode"; });
    ASSERT_NE(json, root_params.end());
    root.param(*json);
}

// Each test gets a fresh Sandbox and a freshly built EndingsTree as members.
class DispatchTest : public ::testing::Test {
  protected:
    testing_support::Sandbox sandbox_;
    EndingsTree tree_;
};

// One row per way a line can end, giving the input for a prompt, the status dispatch must return,
// and the exact stderr text.
TEST_F(DispatchTest, EveryEndingBecomesAnExitCode) {
    struct Case {
        Words argv;
        std::string input;
        int code;
        std::string err;
    };
    // Appended after the one-line report of an unexpected error whenever TARROW_TRACEBACK is off.
    const std::string hint = "Set TARROW_TRACEBACK=1 for the full traceback.\n";
    const std::vector<Case> cases{
        {{"returns"}, "", 0, ""},
        {{"exit-none"}, "", 0, ""},
        {{"exit-124"}, "", 124, ""},
        {{"exit-message"}, "", 1, "❌  first\n    second\n    third\n"},
        {{"request-3"}, "", 3, ""},
        {{"abort"}, "", 1, "Aborted.\n"},
        {{"confirm"}, "n\n", 1, "Aborted.\n"},
        {{"confirm"}, "", 1, "Aborted.\n"},
        {{"interrupted"}, "", 130, ""},
        {{"abort-on-ctrl-c"}, "", 130, ""},
        // Printed as the framework echoes: no escape sequences into a stream that is not a
        // terminal.
        {{"exit-coloured"}, "", 1, "failed  here\n"},
        {{"value-error"}, "", 1, "ValueError: bad value\n" + hint},
        {{"blank-error"}, "", 1, "Error\n" + hint},
        {{"--help"}, "", 0, ""},
        {{"returns", "-h"}, "", 0, ""},
        {{"--version"}, "", 0, ""},
    };
    // Fresh streams for every case, so that each case's output is checked on its own.
    for (const auto& c : cases) {
        Captured io;
        io.in.str(c.input);
        const int code = dispatch(c.argv, io.options(&tree_.group()));
        // An interrupt that ended the line is spent: the caller's next line runs normally.
        EXPECT_FALSE(support::interrupt::pending()) << c.argv[0];
        // Clears any pending interrupt even when the check above failed, so that a leftover
        // interrupt cannot change the next case.
        support::interrupt::clear();
        EXPECT_EQ(code, c.code) << c.argv[0];
        // What the dispatcher prints goes to stderr; the prompt's question is the only
        // thing a confirmation writes to stdout.
        EXPECT_EQ(io.err.str(), c.err) << c.argv[0];
        // Help, version and the confirmation prompt all write to stdout, so stdout is checked for
        // emptiness only on failing cases other than confirm.
        if (c.argv[0] != "confirm" && c.code != 0) {
            EXPECT_EQ(io.out.str(), "") << c.argv[0];
        }
    }
}

// With err_is_terminal set, the escape byte is printed as the two characters "^[", so the terminal
// shows the codes instead of acting on them.
TEST_F(DispatchTest, ExitMessagesAreMadeSafeOnATerminal) {
    Captured io;
    auto options = io.options(&tree_.group());
    options.io.err_is_terminal = true;
    EXPECT_EQ(dispatch({"exit-coloured"}, options), 1);
    EXPECT_EQ(io.err.str(), "^[[31mfailed^[[0m  here\n");
}

// Every usage error returns status 2, writes nothing to stdout, and starts with "Usage: tarrow "
// even though the test root is named "prog".
TEST_F(DispatchTest, UsageErrorsShowThemselvesAndKeepTheirCode) {
    struct Case {
        Words argv;
        std::string err_end;
    };
    const std::vector<Case> cases{
        {{"usage"}, "\nError: --tail must be a positive number of lines.\n"},
        {{"push", "nonsense"}, "\nError: Got unexpected extra argument (nonsense)\n"},
        {{"returns", "--nope"}, "\nError: No such option: --nope\n"},
        {{"nothing-here"}, "\nError: No such command 'nothing-here'.\n"},
    };
    for (const auto& c : cases) {
        Captured io;
        EXPECT_EQ(dispatch(c.argv, io.options(&tree_.group())), 2) << c.argv[0];
        EXPECT_EQ(io.out.str(), "");
        // rfind with position 0 can match only at the start, so this checks that stderr starts
        // with the usage line.
        EXPECT_EQ(io.err.str().rfind("Usage: tarrow ", 0), 0u) << io.err.str();
        EXPECT_TRUE(io.err.str().ends_with(c.err_end)) << io.err.str();
    }
}

// When either stream refuses writes, the status is 1 and a single line reporting the failure goes
// to the stream that still works.
TEST_F(DispatchTest, AFailedWriteEndsTheLineWithOneAndALineOnTheOtherStream) {
    struct Case {
        Words argv;
        bool out_fails;  // else stderr refuses every write
        std::string line;
    };
    const std::vector<Case> cases{
        {{"--version"}, true, "Error: could not write to standard output\n"},
        {{"writes"}, true, "Error: could not write to standard output\n"},
        {{"sink-fails"}, false, "Error: could not write to standard output: Broken pipe\n"},
        {{"sink-fails"}, true, "Error: could not write to standard output: Broken pipe\n"},
        {{"usage"}, false, "Error: could not write to standard error\n"},
        {{"exit-message"}, false, "Error: could not write to standard error\n"},
        {{"value-error"}, false, "Error: could not write to standard error\n"},
    };
    for (const auto& c : cases) {
        Captured io;
        // A stream with no buffer sets badbit on every write.
        std::ostream refusing(nullptr);  // every write fails, as on a full disk
        auto options = io.options(&tree_.group());
        (c.out_fails ? options.io.out : options.io.err) = &refusing;
        EXPECT_EQ(dispatch(c.argv, options), 1) << c.argv[0];
        // The report is expected on the other stream: stderr when stdout failed, and stdout when
        // stderr failed.
        EXPECT_EQ(c.out_fails ? io.err.str() : io.out.str(), c.line) << c.argv[0];
    }
}

// In JSON mode stdout holds the envelopes alone: a failed stderr is reported nowhere else.
TEST_F(DispatchTest, JsonModeKeepsTheReportOfAFailedStderrOffStdout) {
    // JSON mode is a global setting. It is turned off right after dispatch, before any checks, so
    // that later tests start in human mode.
    tarrow::ui::set_json(true);
    Captured io;
    std::ostream refusing(nullptr);  // every write fails, as on a full disk
    auto options = io.options(&tree_.group());
    options.io.err = &refusing;
    const int status = dispatch({"value-error"}, options);
    tarrow::ui::set_json(false);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(io.out.str(), "");
}

// JSON mode was set by an earlier line, yet the prompt's question still goes to stderr, so stdout
// holds only envelopes.
TEST_F(DispatchTest, JsonModeLeftOnByAnEarlierLineAsksOnStderr) {
    tarrow::ui::set_json(true);
    Captured io;
    io.in.str("n\n");
    EXPECT_EQ(dispatch({"confirm"}, io.options(&tree_.group())), 1);
    tarrow::ui::set_json(false);
    EXPECT_EQ(io.out.str(), "");
    EXPECT_EQ(io.err.str(), "Sure? [y/N]: Aborted.\n");
}

// With tracebacks on, the full report is printed: the kind and every message line, without the
// hint.
TEST_F(DispatchTest, FullReportWhenTracebackIsOn) {
    testing_support::ScopedEnv env("TARROW_TRACEBACK", "1");
    Captured io;
    EXPECT_EQ(dispatch({"value-error"}, io.options(&tree_.group())), 1);
    EXPECT_EQ(io.err.str(), "ValueError: bad value\nsecond line\nthird line\n");
}

// The value is trimmed and compared without regard to case. Unset, empty and the listed "off"
// words turn tracebacks off; "1", "yes", "true" and "on" turn them on.
TEST_F(DispatchTest, TracebackSwitchIsTrimmedAndCaseBlind) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const std::vector<Case> cases{
        {std::nullopt, false}, {"", false}, {"  Off  ", false}, {"FALSE", false}, {"no", false},
        {"0", false},          {"1", true}, {"yes", true},      {"true", true},   {" On ", true},
    };
    for (const auto& c : cases) {
        // A nullopt value stands for an unset variable, printed as "<unset>" in a failure.
        testing_support::ScopedEnv env("TARROW_TRACEBACK", c.value);
        EXPECT_EQ(tarrow::dispatch::traceback_enabled(), c.on) << c.value.value_or("<unset>");
    }
}

// one_line keeps the kind and the first non-blank message line, trimmed; a blank message gives the
// kind alone.
TEST_F(DispatchTest, OneLineNamesKindAndFirstLine) {
    using tarrow::dispatch::detail::one_line;
    EXPECT_EQ(one_line("ValueError", "bad\nworse"), "ValueError: bad");
    EXPECT_EQ(one_line("OSError", "\n  [Errno 2] gone  \nmore"), "OSError: [Errno 2] gone");
    EXPECT_EQ(one_line("RuntimeError", " \t\n "), "RuntimeError");
    EXPECT_EQ(one_line("KeyError", ""), "KeyError");
}

// A given project is the default for --dir, and a typed --dir, in either form, wins over it. A
// missing or empty project leaves ".". init and commands without --dir are never given the
// project.
TEST_F(DispatchTest, ProjectBecomesTheDefaultOfDir) {
    struct Case {
        Words argv;
        std::optional<std::string> project;
        std::string folder;
    };
    const std::vector<Case> cases{
        {{"push"}, "/p", "/p"},
        {{"push", "--dir", "/x"}, "/p", "/x"},
        {{"push", "--dir=/x"}, "/p", "/x"},
        {{"push"}, std::nullopt, "."},
        {{"push"}, "", "."},
        {{"runtime", "use", "gpu"}, "/p", "/p"},
        {{"runtime", "use", "gpu", "--dir", "q"}, "/p", "q"},
        {{"init"}, "/p", "<none>"},
        {{"plain"}, "/p", "plain"},
    };
    for (const auto& c : cases) {
        EndingsTree::seen_folder.clear();
        Captured io;
        auto options = io.options(&tree_.group());
        // An empty string is passed as well as nullopt, and both must fall back to ".".
        options.project = c.project;
        EXPECT_EQ(dispatch(c.argv, options), 0) << io.err.str();
        EXPECT_EQ(EndingsTree::seen_folder, c.folder) << c.argv[0];
    }
}

// obj holds its own copy of back, so the result is read through any_cast into obj rather than from
// back.
TEST_F(DispatchTest, HandBackMapReachesTheCommand) {
    tarrow::cli::HandBack back;
    std::any obj = back;
    Captured io;
    auto options = io.options(&tree_.group());
    options.obj = &obj;
    options.project = "/p";
    EXPECT_EQ(dispatch({"init"}, options), 0);
    EXPECT_EQ(std::any_cast<tarrow::cli::HandBack&>(obj).at("project"), "/made/here");
    // Without a map the command stores nothing and still succeeds.
    Captured plain;
    EXPECT_EQ(dispatch({"init"}, plain.options(&tree_.group())), 0);
}

// resolve_path follows command words down the real tree until it reaches a leaf, an unknown word
// or an option. It returns nullopt when no command word comes first. An unknown subcommand stops
// at its group, and "list" resolves to the leaf registered as "notebooks".
TEST_F(DispatchTest, ResolvePathWalksTheRealTreeSilently) {
    using Result = std::optional<std::pair<Words, std::string>>;
    struct Case {
        Words tokens;
        Result expected;  // the path as typed and the leaf's registered name
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"--json", "execute"}, std::nullopt},
        {{"nonsense"}, std::nullopt},
        {{"execute"}, {{{"execute"}, "execute"}}},
        {{"push", "--dir", "x"}, {{{"push"}, "push"}}},
        {{"push", "nonsense"}, {{{"push"}, "push"}}},
        {{"runtime", "use", "gpu"}, {{{"runtime", "use"}, "use"}}},
        {{"runtime", "nope"}, {{{"runtime"}, "runtime"}}},
        {{"dataset", "list", "--local"}, {{{"dataset", "list"}, "list"}}},
        {{"list"}, {{{"list"}, "notebooks"}}},
        // The retired name is only a top-level name of the root.
        {{"runtime", "list"}, {{{"runtime", "list"}, "list"}}},
    };
    // Stderr is captured around the whole loop to prove that resolving prints nothing, even for
    // bad input.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        auto result = resolve_path(tarrow::cli::root(), c.tokens);
        Result got;
        if (result) {
            // The resolved command is compared by its registered name, which can differ from the
            // word typed, as with "list".
            got = std::make_pair(result->first, result->second->name());
        }
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.tokens);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// build_default_map nests one child map per command word down to the leaf, with "folder" set to
// the project. It is empty when the leaf has no project --dir, when options come first, when the
// path stops at a group, and when the project is empty.
TEST_F(DispatchTest, DefaultMapOfTheRealTree) {
    const cmd::Group& root = tarrow::cli::root();
    // Built from the inside out: the innermost map holds folder=project, and each path word from
    // the last back to the first wraps it, so {"runtime","use"} becomes runtime → use → folder.
    auto expected = [](std::vector<std::string> path, std::string project) {
        cmd::DefaultMap map;
        map.set("folder", cmd::Value(project));
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            cmd::DefaultMap outer;
            outer.set_child(*it, std::move(map));
            map = std::move(outer);
        }
        return map;
    };
    EXPECT_EQ(build_default_map(root, {"execute"}, "p"), expected({"execute"}, "p"));
    EXPECT_EQ(build_default_map(root, {"runtime", "use", "gpu"}, "p"),
              expected({"runtime", "use"}, "p"));
    EXPECT_EQ(build_default_map(root, {"dataset", "attach", "a/b"}, "p"),
              expected({"dataset", "attach"}, "p"));
    EXPECT_EQ(build_default_map(root, {"ui"}, "p"), expected({"ui"}, "p"));
    for (const Words& tokens : std::vector<Words>{{"init"},
                                                  {"init", "nb.ipynb", "--dir", "x"},
                                                  {"list"},
                                                  {"notebooks"},
                                                  {"dataset", "search", "q"},
                                                  {"--json", "execute"},
                                                  {"repl"},
                                                  {"runtime"}}) {
        // tokens[0] names the failing row; none of these rows is empty, so indexing is in range.
        EXPECT_TRUE(build_default_map(root, tokens, "p").empty()) << tokens[0];
    }
    EXPECT_TRUE(build_default_map(root, {"execute"}, "").empty());
}

// A depth-first walk with an explicit stack over every command of the real tree, checking that
// each project --dir is named "folder" and counting them.
TEST_F(DispatchTest, EveryDirOfTheTreeIsTheFolderParameter) {
    std::vector<const cmd::Command*> stack{&tarrow::cli::root()};
    int found = 0;
    while (!stack.empty()) {
        const cmd::Command* command = stack.back();
        stack.pop_back();
        if (const cmd::Group* group = command->as_group()) {
            for (const auto& child : group->commands()) {
                stack.push_back(child.get());
            }
        }
        if (const cmd::Param* param = tarrow::dispatch::dir_param(*command)) {
            EXPECT_EQ(param->get_name(), "folder") << command->name();
            ++found;
        }
    }
    // ui, init, push, status, watch, logs, pull, run, execute, three dataset leaves and
    // five runtime leaves.
    EXPECT_EQ(found, 17);
}

// "list" is run against the real tree because the test passes no group. The deprecation notice may
// come from the dispatcher or from the ui, so both stderr texts are joined. find equal to rfind,
// plus find not npos, means the notice appears exactly once.
TEST_F(DispatchTest, RetiredNameNoticeIsWrittenOnce) {
    Captured io;
    testing::internal::CaptureStderr();
    const int code = dispatch({"list"}, io.options());
    const std::string ui_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    const std::string notice = "DeprecationWarning: 'tarrow list' is deprecated";
    const std::string all = io.err.str() + ui_err;
    EXPECT_EQ(all.find(notice), all.rfind(notice));
    EXPECT_NE(all.find(notice), std::string::npos);
    EXPECT_EQ(io.out.str(), "");
}

// --json on one line turns JSON mode on for the process, and a later line without the flag still
// runs in JSON mode; both lines fail because there are no credentials.
TEST_F(DispatchTest, JsonModeStaysOnForLaterLines) {
    auto capture = tarrow::ui::testing::reinit({});
    Captured first, second;
    EXPECT_FALSE(tarrow::ui::is_json());
    EXPECT_EQ(dispatch({"--json", "whoami"}, first.options()), 1);
    EXPECT_TRUE(tarrow::ui::is_json());
    EXPECT_EQ(dispatch({"quota"}, second.options()), 1);
    EXPECT_TRUE(tarrow::ui::is_json());
    // Without credentials both fail; the second line's heading still goes to stderr, and
    // stdout stays empty for envelopes.
    EXPECT_EQ(capture->out, "");
    EXPECT_NE(capture->err.find("Kaggle Accelerator Quota"), std::string::npos) << capture->err;
    for (const Captured* line : {&first, &second}) {
        EXPECT_NE(line->err.str().find("Kaggle auth failed"), std::string::npos) << line->err.str();
    }
    tarrow::ui::testing::reset();
}

// The program's own --json option: with it, standard output holds the one envelope and
// nothing else, and every human line (messages, heading, table, badge line) is on
// standard error; without it, the human lines are on standard output and no envelope is.
TEST_F(DispatchTest, JsonModeKeepsHumanLinesOffStdout) {
    // A test tree with the real --json option and one command that uses every kind of ui output.
    cmd::Group root("prog", "Test tree.");
    add_json_option(root);
    root.command("report", "Reports.", [](cmd::Context&) {
        tarrow::ui::header("Notebooks");
        tarrow::ui::ok("found");
        tarrow::ui::warn("careful");
        tarrow::ui::dim("aside");
        tarrow::ui::print_table("Notebooks", {"ref"}, {{"a/b"}});
        tarrow::ui::status_line("running");
        tarrow::ui::data(support::json::Json{{"n", 1}}, "report");
    });
    const std::string envelope =
        R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "report", "data": {"n": 1}})"
        "\n";
    // Both plain and styled ui output are checked, and the same human lines must move from stdout
    // to stderr unchanged.
    for (bool styled : {false, true}) {
        auto human = tarrow::ui::testing::reinit({.styled = styled});
        Captured plain_io;
        EXPECT_EQ(dispatch({"report"}, plain_io.options(&root)), 0);

        auto json_mode = tarrow::ui::testing::reinit({.styled = styled});
        Captured json_io;
        EXPECT_EQ(dispatch({"--json", "report"}, json_io.options(&root)), 0);
        EXPECT_EQ(json_mode->out, envelope) << styled;
        // What JSON mode puts on stderr must equal the human-mode stdout byte for byte, including
        // styling.
        EXPECT_EQ(json_mode->err, human->out) << styled;
        EXPECT_EQ(human->err, "") << styled;
        for (const char* line : {"found", "careful", "aside", "a/b", "running", "Notebooks"})
            EXPECT_NE(human->out.find(line), std::string::npos) << styled << line;
        // A '{' in human output would mean an envelope leaked into human mode.
        EXPECT_EQ(human->out.find('{'), std::string::npos) << styled;
    }
    tarrow::ui::testing::reset();
}

// With stderr failing in JSON mode, a line whose envelope went out first has delivered its
// answer and ends with 0; each line starts afresh, so a later line that delivers nothing
// still ends with 1.
TEST_F(DispatchTest, JsonModeEachLineAnswersForItsOwnEnvelope) {
    // "answers" delivers its envelope before a human line, and "talks" delivers only a human line.
    cmd::Group root("prog", "Test tree.");
    add_json_option(root);
    root.command("answers", "Answers.", [](cmd::Context&) {
        tarrow::ui::data(support::json::Json{{"n", 1}}, "answers");
        tarrow::ui::ok("answered");
    });
    root.command("talks", "Talks.", [](cmd::Context&) { tarrow::ui::ok("talked"); });
    // Every write to /dev/full fails. No buffering makes each ui write fail at once instead of at
    // a later flush.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    auto capture = tarrow::ui::testing::reinit({.err_stream = full});
    Captured first, second;
    // The envelope reached stdout before the failing human line, so this line's answer was
    // delivered and the status is 0.
    EXPECT_EQ(dispatch({"--json", "answers"}, first.options(&root)), 0);
    // No --json is given, but the mode stays on from the line before; nothing was delivered, so
    // the status is 1.
    EXPECT_EQ(dispatch({"talks"}, second.options(&root)), 1);
    EXPECT_EQ(capture->out, R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "answers", )"
                            R"("data": {"n": 1}})"
                            "\n");
    tarrow::ui::testing::reset();
    std::fclose(full);
}

// paths reset asks before it resets, unless --yes is given. A refusal or empty input ends with
// "Aborted." and status 1 without running the body.
TEST_F(DispatchTest, ConfirmationOfPathsReset) {
    auto capture = tarrow::ui::testing::reinit({});
    struct Case {
        Words argv;
        std::string input;
        bool asked;
        bool reached_body;
    };
    const std::vector<Case> cases{
        {{"paths", "reset"}, "n\n", true, false},
        {{"paths", "reset"}, "", true, false},
        {{"paths", "reset"}, "y\n", true, true},
        {{"paths", "reset", "--yes"}, "", false, true},
    };
    for (const auto& c : cases) {
        // The ui capture is shared across cases and is cleared so that one case's success line
        // cannot satisfy the next.
        capture->out.clear();
        Captured io;
        io.in.str(c.input);
        EXPECT_EQ(dispatch(c.argv, io.options()), c.reached_body ? 0 : 1);
        // The question is written to the dispatch stdout, while the body's result line goes
        // through the ui.
        EXPECT_EQ(io.out.str().find("Reset ALL paths to defaults?") != std::string::npos, c.asked)
            << io.out.str();
        EXPECT_EQ(io.err.str() == "Aborted.\n", !c.reached_body) << io.err.str();
        EXPECT_EQ(capture->out.find("All paths reset to defaults.") != std::string::npos,
                  c.reached_body)
            << capture->out;
    }
    tarrow::ui::testing::reset();
}

// Another tarrow holding a store until the wait for it ends is a failure the user must act
// on, not an unexpected error: one error line naming the lock file, what it guards and who
// holds it, status 1, no traceback hint and nothing on stdout, from a shell line and from a
// one-shot command alike; the store is not written.
TEST_F(DispatchTest, AStoreLockWaitThatReachesItsEndIsAnErrorLine) {
    namespace fs = std::filesystem;
    // The store the command would write and its lock file, both under the sandbox.
    const fs::path config = tarrow::paths::detail::config_file();
    const fs::path lock_file = tarrow::identity::lock_file("config.json");
    fs::create_directories(lock_file.parent_path());
    // Locked through an open file of its own, as another process would hold it.
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // flock locks belong to an open file description, so this separate open holds the lock against
    // the command's own open within the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // A command that writes the config store and must therefore take its lock.
    const Words argv{"paths", "set", "output_dir", (sandbox_.root() / "out").string()};
    struct Case {
        const char* name;
        std::function<int(Captured&)> run;
    };
    // The same argv runs through the shell-line dispatcher and through the one-shot entry point,
    // and both must end the same way.
    const Case cases[] = {
        {"a shell line", [&](Captured& io) { return dispatch(argv, io.options()); }},
        {"a one-shot command",
         [&](Captured& io) {
             cmd::RunOptions options;
             options.io = io.options().io;
             options.prog_name = "tarrow";
             return cmd::main_status(tarrow::cli::root(), argv, options);
         }},
    };
    for (const Case& c : cases) {
        // Labels each failure with the entry point that was running.
        SCOPED_TRACE(c.name);
        auto shown = tarrow::ui::testing::reinit({});
        Captured io;
        int code = -1;
        {
            // A command's own wait lasts a minute; a deadline ends it after a second.
            const support::LockDeadline at_once(support::LockClock::now());
            // The deadline is set to now, so the wait ends at once instead of after the command's
            // minute; it is released at the end of the block.
            code = c.run(io);
        }
        // The lock wait reaching its end is an ordinary failure with status 1, not the
        // unexpected-error path that adds a traceback hint.
        EXPECT_EQ(code, 1);
        EXPECT_EQ(shown->err + io.err.str(),
                  "✗  Stopped waiting at the deadline for the lock file " + lock_file.string() +
                      ", which guards " + config.string() + ": another process holds it.\n");
        EXPECT_EQ(shown->out + io.out.str(), "");
        // The config store must not exist afterwards, showing that nothing was written without the
        // lock.
        EXPECT_FALSE(fs::exists(config));
    }
    ::close(held);
    // Puts the ui back in its default state for the tests that follow.
    tarrow::ui::testing::reset();
}

}  // namespace
