// The declared command tree: what each command's function receives for a command line,
// what the declarations refuse before any function runs, the order and markers of the
// tree, and the help pages as a user sees them at a fixed width.
#include "tarrow/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarrow/cli/dispatch.h"
#include "tarrow/ui/ui.h"
#include "testing/sandbox.h"

namespace {

using Words = std::vector<std::string>;
using Values = std::map<std::string, cmd::Value>;
// A default-constructed value, used in the expected maps for a parameter that was not given and
// has no declared default, e.g. status's kernel_ref when no ref is typed.
const cmd::Value NONE;

// Parses `args` for the command at `path` of the real tree as the framework does before
// calling the command's function, and returns what the function would receive.
Values parse(const Words& path, const Words& args) {
    // Output goes to string streams so nothing the parse might print reaches the test log. Only
    // the root context gets this setup; every context below it is given its parent instead.
    std::ostringstream out, err;
    cmd::Context::Setup setup;
    setup.io.out = &out;
    setup.io.err = &err;
    setup.width = 78;
    // Each child context is given a pointer to the previous one, so contexts must not move. The
    // deque holds them through unique_ptr, and all stay alive until the parameters are copied out
    // on return.
    std::deque<std::unique_ptr<cmd::Context>> chain;
    const cmd::Command* command = &tarrow::cli::root();
    chain.push_back(std::make_unique<cmd::Context>(*command, "tarrow", setup));
    for (const auto& name : path) {
        // Every name but the last must be a group for this walk to go on.
        command = command->as_group()->find(name);
        // An unknown path segment fails the test and returns an empty map, so the caller's
        // comparison fails too rather than parsing against the wrong command.
        if (!command) {
            ADD_FAILURE() << "no command " << name;
            return {};
        }
        chain.push_back(std::make_unique<cmd::Context>(*command, name, chain.back().get()));
    }
    // Refusals surface as cmd::UsageError thrown from here and not caught. The first test below
    // reports such a throw as a failure; the second requires one.
    command->parse_args(*chain.back(), args);
    return chain.back()->params();
}

// Every test of the fixture gets its own Sandbox and a temporary directory, dir_, in which cases
// create the files their paths need.
class CliTreeTest : public ::testing::Test {
  protected:
    testing_support::Sandbox sandbox_;
    testing_support::TempDir dir_;
};

// Keys are the names the command's function receives, which may differ from the spelling on the
// command line. For example, --dir becomes folder, --runtime becomes rt_name, --no-cell-report
// becomes skip_cell_report, and pull's --notebook becomes pull_nb_legacy.
TEST_F(CliTreeTest, FunctionsReceiveEveryParameterByName) {
    // The script must exist because convert refuses a missing one (see the next test). new_file is
    // never created, since logs accepts an output path that does not exist yet. upload's folder is
    // the existing temporary directory.
    const std::string file = (dir_ / "script.py").string();
    const std::string folder = dir_.path().string();
    testing_support::write_file(file, "print(1)\n");
    const std::string new_file = (dir_ / "new.txt").string();
    struct Case {
        Words path;
        Words args;
        Values expected;
    };
    // An on/off pair such as init's --gpu/--no-gpu gives NONE when neither is typed, and true or
    // false otherwise. push's --gpu and --no-gpu, by contrast, are two plain flags defaulting to
    // false. Integers are not range-checked here: watch takes an interval of 0 and a timeout of
    // -5.
    const std::vector<Case> cases{
        {{"init"},
         {},
         {{"notebook", "notebook.ipynb"},
          {"gpu", NONE},
          {"internet", NONE},
          {"folder", NONE},
          {"force", false}}},
        {{"init"},
         {"m.ipynb", "--no-gpu", "--internet", "--dir", "d", "--force"},
         {{"notebook", "m.ipynb"},
          {"gpu", false},
          {"internet", true},
          {"folder", "d"},
          {"force", true}}},
        {{"init"},
         {"--gpu", "--no-internet"},
         {{"notebook", "notebook.ipynb"},
          {"gpu", true},
          {"internet", false},
          {"folder", NONE},
          {"force", false}}},
        // Two independent flags, not a pair: both may be given.
        {{"push"}, {"--gpu", "--no-gpu"}, {{"folder", "."}, {"gpu", true}, {"no_gpu", true}}},
        {{"push"}, {}, {{"folder", "."}, {"gpu", false}, {"no_gpu", false}}},
        {{"status"}, {}, {{"kernel_ref", NONE}, {"folder", "."}}},
        {{"status"}, {"alice/k", "--dir=x"}, {{"kernel_ref", "alice/k"}, {"folder", "x"}}},
        {{"watch"},
         {},
         {{"kernel_ref", NONE},
          {"folder", "."},
          {"interval", 15},
          {"timeout", 3600},
          {"on_timeout", "warn"},
          {"notify", false}}},
        {{"watch"},
         {"alice/k", "--interval", "0", "--timeout", "-5", "--on-timeout", "cancel", "--notify"},
         {{"kernel_ref", "alice/k"},
          {"folder", "."},
          {"interval", 0},
          {"timeout", -5},
          {"on_timeout", "cancel"},
          {"notify", true}}},
        {{"logs"},
         {"-f"},
         {{"kernel_ref", NONE},
          {"folder", "."},
          {"follow", true},
          {"tail", NONE},
          {"output_file", NONE}}},
        {{"logs"},
         {"--tail", "50", "--output", new_file},
         {{"kernel_ref", NONE},
          {"folder", "."},
          {"follow", false},
          {"tail", 50},
          {"output_file", new_file}}},
        {{"pull"},
         {"--notebook"},
         {{"kernel_ref", NONE},
          {"folder", "."},
          {"output_dir", NONE},
          {"pull_nb", false},
          {"pull_nb_legacy", true}}},
        {{"pull"},
         {"alice/k", "--pull-notebook", "--output-dir", "o"},
         {{"kernel_ref", "alice/k"},
          {"folder", "."},
          {"output_dir", "o"},
          {"pull_nb", true},
          {"pull_nb_legacy", false}}},
        {{"run"},
         {},
         {{"folder", "."},
          {"rt_name", NONE},
          {"output_dir", NONE},
          {"gpu", NONE},
          {"interval", 15},
          {"timeout", 3600},
          {"pull_nb", false},
          {"no_pull", false},
          {"on_timeout", "warn"}}},
        {{"run"},
         {"--runtime", "gpu", "--no-gpu", "--no-pull"},
         {{"folder", "."},
          {"rt_name", "gpu"},
          {"output_dir", NONE},
          {"gpu", false},
          {"interval", 15},
          {"timeout", 3600},
          {"pull_nb", false},
          {"no_pull", true},
          {"on_timeout", "warn"}}},
        {{"convert"}, {file}, {{"script", file}, {"out", NONE}}},
        {{"convert"}, {file, "--out", "o.ipynb"}, {{"script", file}, {"out", "o.ipynb"}}},
        {{"execute"},
         {},
         {{"notebook", NONE},
          {"folder", "."},
          {"rt_name", NONE},
          {"output_dir", NONE},
          {"interval", 15},
          {"timeout", 3600},
          {"pull_nb", false},
          {"no_pull", false},
          {"skip_cell_report", false},
          {"gpu", NONE},
          {"save_to", NONE},
          {"on_timeout", "warn"},
          {"notify", false}}},
        // The notebook need not exist; the deprecated --save-to still works.
        {{"execute"},
         {"missing.ipynb", "--save-to", "s", "--gpu", "--no-cell-report", "--pull-notebook"},
         {{"notebook", "missing.ipynb"},
          {"folder", "."},
          {"rt_name", NONE},
          {"output_dir", NONE},
          {"interval", 15},
          {"timeout", 3600},
          {"pull_nb", true},
          {"no_pull", false},
          {"skip_cell_report", true},
          {"gpu", true},
          {"save_to", "s"},
          {"on_timeout", "warn"},
          {"notify", false}}},
        {{"auth"},
         {},
         {{"setup", false}, {"logout", false}, {"session_ttl", NONE}, {"show_status", false}}},
        {{"auth"},
         {"--session-ttl", "14", "--status"},
         {{"setup", false}, {"logout", false}, {"session_ttl", 14}, {"show_status", true}}},
        {{"whoami"}, {}, {}},
        {{"commands"}, {}, {}},
        {{"quota"}, {}, {}},
        {{"notebooks"}, {}, {{"search", ""}, {"show_all", false}, {"limit", 20}}},
        {{"notebooks"},
         {"-s", "gan", "--all", "--limit", "5"},
         {{"search", "gan"}, {"show_all", true}, {"limit", 5}}},
        {{"paths", "show"}, {}, {{"kernel", NONE}}},
        {{"paths", "set"},
         {"output_dir", "~/ml/out", "--kernel", "alice/model"},
         {{"key", "output_dir"}, {"path", "~/ml/out"}, {"kernel", "alice/model"}}},
        // The key is text: the function, not the parser, refuses an unknown one.
        {{"paths", "set"}, {"bogus", "x"}, {{"key", "bogus"}, {"path", "x"}, {"kernel", NONE}}},
        {{"paths", "unset"}, {"alice/model"}, {{"kernel", "alice/model"}, {"key", NONE}}},
        {{"paths", "reset"}, {"--yes"}, {}},
        {{"dataset", "search"}, {"titanic"}, {{"query", "titanic"}, {"limit", 20}}},
        {{"dataset", "list"}, {}, {{"local", false}}},
        {{"dataset", "files"}, {"a/b"}, {{"owner_slug", "a/b"}}},
        {{"dataset", "pull"},
         {"a/b"},
         {{"owner_slug", "a/b"}, {"dest", NONE}, {"no_unzip", false}}},
        {{"dataset", "pull"},
         {"a/b", "--dest", "d", "--no-unzip"},
         {{"owner_slug", "a/b"}, {"dest", "d"}, {"no_unzip", true}}},
        {{"dataset", "remove"},
         {"a/b", "--files"},
         {{"owner_slug", "a/b"}, {"remove_files", true}}},
        {{"dataset", "upload"},
         {folder},
         {{"path", folder}, {"name", NONE}, {"title", NONE}, {"update", false}}},
        {{"dataset", "attach"},
         {"a/b"},
         {{"dataset_ref", "a/b"}, {"folder", "."}, {"no_verify", false}}},
        {{"dataset", "detach"}, {"a/b", "--dir", "p"}, {{"dataset_ref", "a/b"}, {"folder", "p"}}},
        {{"dataset", "sources"}, {}, {{"folder", "."}}},
        {{"dataset", "uploads"}, {}, {}},
        {{"runtime", "list"}, {}, {{"folder", "."}}},
        {{"runtime", "use"}, {"gpu"}, {{"name", "gpu"}, {"folder", "."}}},
        {{"runtime", "add"},
         {"n", "--gpu", "--tpu"},
         {{"name", "n"},
          {"folder", "."},
          {"label", NONE},
          {"gpu", true},
          {"tpu", true},
          {"no_internet", false},
          {"machine_shape", NONE}}},
        {{"runtime", "remove"}, {"n"}, {{"name", "n"}, {"folder", "."}}},
        {{"runtime", "show"}, {}, {{"folder", "."}}},
        {{"ui"}, {}, {{"folder", "."}, {"interval", 15}}},
        {{"ui"}, {"--dir", "~/proj", "--interval", "0"}, {{"folder", "~/proj"}, {"interval", 0}}},
        {{"repl"}, {}, {}},
    };
    for (const auto& c : cases) {
        const std::string label =
            ::testing::PrintToString(c.path) + " " + ::testing::PrintToString(c.args);
        // Catching per case lets a refused command line record its message while the loop goes on
        // to the remaining cases.
        try {
            EXPECT_EQ(parse(c.path, c.args), c.expected) << label;
        } catch (const cmd::UsageError& e) {
            ADD_FAILURE() << label << ": " << e.message();
        }
    }
}

// Each case must end in cmd::UsageError with exit code 2 before any function runs. Integers refuse
// decimals, choices are case-sensitive (Warn is refused) and a flag takes no value (--gpu=yes).
// convert needs an existing file, logs refuses a folder as its output file, and dataset upload
// refuses both a plain file and a missing path.
TEST_F(CliTreeTest, DeclarationsRefuseBeforeTheFunctionRuns) {
    // The file exists so that upload is refused for being a file, separately from the missing-path
    // case.
    const std::string file = (dir_ / "data.csv").string();
    testing_support::write_file(file, "a\n");
    const std::string missing = (dir_ / "missing").string();
    struct Case {
        Words path;
        Words args;
        std::string message;  // empty: any message
    };
    const std::vector<Case> cases{
        {{"execute"},
         {"--interval", "1.5"},
         "Invalid value for '--interval': '1.5' is not a valid integer."},
        {{"watch"},
         {"--timeout", "abc"},
         "Invalid value for '--timeout': 'abc' is not a valid integer."},
        {{"run"},
         {"--on-timeout", "Warn"},
         "Invalid value for '--on-timeout': 'Warn' is not one of 'warn', 'cancel'."},
        {{"execute"},
         {"--on-timeout", "never"},
         "Invalid value for '--on-timeout': 'never' is not one of 'warn', 'cancel'."},
        {{"auth"},
         {"--session-ttl", "x"},
         "Invalid value for '--session-ttl': 'x' is not a valid integer."},
        {{"notebooks"},
         {"--limit", "many"},
         "Invalid value for '--limit': 'many' is not a valid integer."},
        {{"ui"},
         {"--interval", "abc"},
         "Invalid value for '--interval': 'abc' is not a valid integer."},
        {{"logs"}, {"--tail"}, "Option '--tail' requires an argument."},
        {{"convert"}, {}, "Missing argument 'SCRIPT'."},
        {{"dataset", "search"}, {}, "Missing argument 'QUERY'."},
        {{"paths", "set"}, {"output_dir"}, "Missing argument 'PATH'."},
        {{"paths", "unset"}, {}, "Missing argument 'KERNEL_REF'."},
        {{"runtime", "add"}, {}, "Missing argument 'NAME'."},
        {{"status"}, {"a", "b"}, "Got unexpected extra argument (b)"},
        {{"notebooks"}, {"--json"}, "No such option: --json"},
        {{"push"}, {"--gpu=yes"}, ""},
        {{"convert"}, {missing}, ""},
        {{"logs"}, {"--output", dir_.path().string()}, ""},
        {{"dataset", "upload"}, {file}, ""},
        {{"dataset", "upload"}, {missing}, ""},
    };
    for (const auto& c : cases) {
        const std::string label =
            ::testing::PrintToString(c.path) + " " + ::testing::PrintToString(c.args);
        try {
            // Reaching the next line means the parse returned normally, which is the failure this
            // test looks for.
            parse(c.path, c.args);
            ADD_FAILURE() << label << " was accepted";
        } catch (const cmd::UsageError& e) {
            // Every refusal must carry exit code 2; an empty message in the case skips only the
            // text check.
            EXPECT_EQ(e.exit_code(), 2) << label;
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message) << label;
            }
        }
    }
}

// Returns names in the order the group holds them, hidden commands included: the root list below
// contains the hidden commands entry.
Words names_of(const cmd::Group& group) {
    Words names;
    for (const auto& command : group.commands()) {
        names.push_back(command->name());
    }
    return names;
}

TEST_F(CliTreeTest, RegistrationOrderAndMarkers) {
    const cmd::Group& root = tarrow::cli::root();
    // The top-level order is registration order, which differs from the sectioned order of the
    // help page.
    EXPECT_EQ(names_of(root), (Words{"repl", "ui", "auth", "whoami", "commands", "paths", "dataset",
                                     "notebooks", "init", "push", "status", "watch", "logs", "pull",
                                     "run", "convert", "runtime", "execute", "quota"}));
    EXPECT_EQ(names_of(*root.find("dataset")->as_group()),
              (Words{"search", "list", "files", "pull", "remove", "upload", "attach", "detach",
                     "sources", "uploads"}));
    EXPECT_EQ(names_of(*root.find("paths")->as_group()), (Words{"show", "set", "unset", "reset"}));
    EXPECT_EQ(names_of(*root.find("runtime")->as_group()),
              (Words{"list", "use", "add", "remove", "show"}));
    // Across the top level exactly one command is hidden, commands, and exactly one is deprecated,
    // run.
    for (const auto& command : root.commands()) {
        EXPECT_EQ(command->is_hidden(), command->name() == "commands") << command->name();
        EXPECT_EQ(command->is_deprecated(), command->name() == "run") << command->name();
    }
    EXPECT_EQ(root.find("run")->deprecation_message(), "use 'tarrow execute' instead");
    // Deprecation is also declared on single parameters: pull's legacy --notebook flag and
    // execute's --save-to.
    EXPECT_EQ(root.find("pull")->find_param("pull_nb_legacy")->deprecation_message(),
              "use --pull-notebook instead");
    EXPECT_EQ(root.find("execute")->find_param("save_to")->deprecation_message(),
              "use --output-dir instead");
    const cmd::Param* choice = root.find("watch")->find_param("on_timeout");
    // Choices keep their declaration order, which is also the order the refusal messages list them
    // in.
    EXPECT_EQ(choice->get_type().choices(), (Words{"warn", "cancel"}));
    // The first declared parameter of init is the notebook positional, whose default
    // notebook.ipynb the first test shows.
    EXPECT_EQ(root.find("init")->params().front().get_name(), "notebook");
    // init's gpu is an on/off pair whose second spelling is --no-gpu, unlike push, where --no-gpu
    // is a parameter of its own.
    EXPECT_EQ(root.find("init")->find_param("gpu")->secondary_opts(), (Words{"--no-gpu"}));
    // The root's own options: version and --json (help is a setting, not a parameter).
    ASSERT_EQ(root.params().size(), 2u);
    EXPECT_EQ(root.params()[0].opts(), (Words{"-V", "--version"}));
    EXPECT_EQ(root.params()[1].opts(), (Words{"--json"}));
}

TEST_F(CliTreeTest, EveryCommandAndGroupAnswersBothHelpSpellings) {
    std::vector<Words> paths{{}};
    // paths grows while it is walked, so the loop indexes instead of iterating: push_back may
    // reallocate and would invalidate an iterator. Starting from the empty path, this visits every
    // group before its children, breadth first.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const cmd::Command* command = &tarrow::cli::root();
        for (const auto& name : paths[i]) {
            // Each path is resolved again from the root. Only group paths are extended, so every
            // step here passes through a group.
            command = command->as_group()->find(name);
        }
        if (const cmd::Group* group = command->as_group()) {
            for (const auto& child : group->commands()) {
                Words path = paths[i];
                path.push_back(child->name());
                paths.push_back(path);
            }
        }
    }
    // One root, 19 top-level commands, then the children of paths (4), dataset (10) and runtime
    // (5): 39 paths in all.
    EXPECT_EQ(paths.size(), 1u + 19u + 4u + 10u + 5u);
    for (const auto& path : paths) {
        // Both spellings are checked for every path, 78 dispatches in all.
        for (const char* spelling : {"-h", "--help"}) {
            std::ostringstream out, err;
            tarrow::dispatch::Options options;
            options.io.out = &out;
            options.io.err = &err;
            options.width = 78;
            Words argv = path;
            argv.push_back(spelling);
            std::string prefix = "Usage: tarrow";
            for (const auto& name : path) {
                prefix += " " + name;
            }
            const std::string label = ::testing::PrintToString(argv);
            // Help counts as a success: exit 0, the page on out and nothing on err.
            EXPECT_EQ(tarrow::dispatch::dispatch(argv, options), 0) << label;
            // rfind with position 0 tests for a prefix. The trailing space after the path keeps a
            // shorter name from matching a longer one; without it, Usage: tarrow run would also
            // match the page of runtime.
            EXPECT_EQ(out.str().rfind(prefix + " ", 0), 0u) << label << "\n" << out.str();
            EXPECT_EQ(err.str(), "") << label;
        }
    }
}

// The root page at width 78. Commands appear under section headings in the sections' order, and
// the hidden commands entry is absent. The --json help wraps under its own column, and run's long
// short help is cut with an ellipsis, with the deprecation marker on the following line.
const std::string ROOT_HELP = R"(Usage: tarrow [OPTIONS] COMMAND [ARGS]...

  ████████╗ █████╗ ██████╗ ██████╗  ██████╗ ██╗    ██╗
  ╚══██╔══╝██╔══██╗██╔══██╗██╔══██╗██╔═══██╗██║    ██║
     ██║   ███████║██████╔╝██████╔╝██║   ██║██║ █╗ ██║
     ██║   ██╔══██║██╔══██╗██╔══██╗██║   ██║██║███╗██║
     ██║   ██║  ██║██║  ██║██║  ██║╚██████╔╝╚███╔███╔╝
     ╚═╝   ╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝ ╚═════╝  ╚══╝╚══╝
    tarrow — run Kaggle GPU/CPU notebooks from your terminal

  Use your own Kaggle account (free or paid) without the web UI friction. All
  file storage stays on YOUR local machine.

Options:
  -V, --version  Show the version and exit.
  --json         Emit machine-readable JSON on stdout (for scripts and
                 editors)
  -h, --help     Show this message and exit.

Getting started:
  auth       Manage Kaggle credentials and the local session.
  whoami     Print the authenticated Kaggle username.
  init       Scaffold a local notebook + kernel-metadata.json for Kaggle.

Running:
  execute    Run a local notebook on Kaggle using the configured runtime.
  push       Push the local notebook to Kaggle and start a run.
  watch      Poll until a Kaggle kernel finishes, showing live status.
  status     Show the current run status of a kernel.
  logs       Print the log output of a kernel run.
  pull       Download output files from the last completed kernel run.
  run        Full cycle: push notebook → wait → pull outputs to local...
             (DEPRECATED: use 'tarrow execute' instead)

Datasets:
  dataset    Download and manage Kaggle datasets on your local machine.

Configuration:
  runtime    Manage compute runtimes (CPU / GPU / TPU) for a notebook.
  paths      View and configure where files are stored on this machine.

Other:
  notebooks  List your Kaggle notebooks.
  quota      Show remaining weekly GPU and TPU quota on your Kaggle account.
  convert    Convert a plain .py script to a .ipynb notebook.
  repl       Start the interactive shell.
  ui         Open the live dashboard.
)";

// Options appear in declaration order with help last. Defaults are shown in brackets, the choice
// option lists its values as [warn|cancel], the on/off pair shows both spellings, and the
// deprecated --save-to carries its marker in the help text.
const std::string EXECUTE_HELP = R"(Usage: tarrow execute [OPTIONS] [NOTEBOOK]

  Run a local notebook on Kaggle using the configured runtime.

  This is the main day-to-day command.  It:
    1. Optionally copies a local .ipynb into the project folder
    2. Applies the active (or specified) runtime to kernel-metadata.json
    3. Pushes to Kaggle and waits for completion
    4. Downloads output files to your local machine

  Examples:
    tarrow execute                              # run notebook in current folder, active runtime
    tarrow execute my_script.ipynb             # run a specific local notebook
    tarrow execute --runtime gpu               # override runtime for this run only
    tarrow execute my_script.ipynb --runtime gpu --dir ./project

Options:
  --dir TEXT                  Notebook project folder (must contain kernel-
                              metadata.json)  [default: .]
  --runtime TEXT              Runtime to use (overrides the active runtime for
                              this run only)
  --output-dir TEXT           Save here instead of the per-kernel output
                              folder
  --interval INTEGER          Poll interval in seconds  [default: 15]
  --timeout INTEGER           Give up after N seconds  [default: 3600]
  --pull-notebook             Also download the executed notebook
  --no-pull                   Skip downloading outputs after run
  --no-cell-report            Disable the per-cell summary shown after the run
  --gpu / --no-gpu            Shorthand for --runtime gpu / --runtime default
  --save-to TEXT              Local directory for outputs (DEPRECATED: use
                              --output-dir instead)
  --on-timeout [warn|cancel]  On timeout: warn only, or also ask Kaggle to
                              cancel the session  [default: warn]
  --notify                    Ring the terminal bell when the run ends, for
                              any outcome
  -h, --help                  Show this message and exit.
)";

// The declared metavars N and FILE replace the type name, the short -f precedes --follow, and only
// --dir shows a default.
const std::string LOGS_HELP = R"(Usage: tarrow logs [OPTIONS] [KERNEL_REF]

  Print the log output of a kernel run.

  Works while the kernel is still running, which is what makes it the right
  follow-up after a timeout: 'tarrow execute' stops watching, the kernel does
  not stop, and this is how you see what it is doing now.

  The log goes to STDOUT, so it redirects and pipes like any other program's
  output.  --output FILE is a copy, not a replacement.

  Examples:
    tarrow logs                              # the project in this folder
    tarrow logs alice/my-model --tail 50     # the last 50 lines
    tarrow logs --follow                     # until the kernel finishes
    tarrow logs > run.txt                    # plain redirection

  --follow keeps going until the kernel reaches a terminal state, like
  'tail -f'.  Ctrl-C stops watching; it does not stop the kernel.

  This is a reader, not a status check: a kernel that FAILED still has logs,
  and printing them is a success.  Exit code 0 means "here is the log", never
  "the run was fine" — use 'tarrow status' for that.

Options:
  --dir TEXT     Project folder to read the kernel ref from  [default: .]
  -f, --follow   Keep printing new lines until the kernel reaches a terminal
                 state
  --tail N       Print only the last N lines (cannot be combined with
                 --follow)
  --output FILE  Also write the log to FILE (stdout still gets everything)
  -h, --help     Show this message and exit.
)";

// --session-ttl parses to NONE when omitted (see the first test). The '(default: 7)' here
// therefore comes from the help text itself rather than a declared default, and no [default: ...]
// suffix appears.
const std::string AUTH_HELP = R"(Usage: tarrow auth [OPTIONS]

  Manage Kaggle credentials and the local session.

  First-time setup:
    tarrow auth --setup

  Check what's currently cached:
    tarrow auth --status

  Change session timeout (days):
    tarrow auth --session-ttl 14

  Force a fresh login next time:
    tarrow auth --logout

Options:
  --setup             Interactively enter API credentials
  --logout            Clear the local session (force re-auth next run)
  --session-ttl DAYS  How many days to remember a verified login (default: 7)
  --status            Show session status and exit
  -h, --help          Show this message and exit.
)";

// --dir has no help text, so its row shows only the default.
const std::string RUNTIME_USE_HELP = R"(Usage: tarrow runtime use [OPTIONS] NAME

  Switch the active runtime for this notebook.

  Examples:
    tarrow runtime use default    # CPU (no accelerator)
    tarrow runtime use gpu        # GPU (T4)
    tarrow runtime use tpu        # TPU
    tarrow runtime use my-config  # any custom runtime you've added

Options:
  --dir TEXT  [default: .]
  -h, --help  Show this message and exit.
)";

TEST_F(CliTreeTest, RootGroupLookupAndResolution) {
    // get_command, suggestion_for and resolve_command are called on the AliasedGroup type, so the
    // real root is cast to it.
    const auto& root = static_cast<const tarrow::cli::AliasedGroup&>(tarrow::cli::root());
    std::ostringstream out, err;
    cmd::Context::Setup setup;
    setup.io.out = &out;
    setup.io.err = &err;
    cmd::Context ctx(root, "tarrow", setup);

    // A miss is no error and prints nothing; a retired name resolves with one notice.
    EXPECT_EQ(root.get_command(ctx, "exectue"), nullptr);
    EXPECT_EQ(err.str(), "");
    // The retired name returns the very same command object as notebooks and writes exactly one
    // warning line to err, checked as the whole stream.
    EXPECT_EQ(root.get_command(ctx, "list"), root.find("notebooks"));
    EXPECT_EQ(err.str(),
              "DeprecationWarning: 'tarrow list' is deprecated and will be removed in a future "
              "release.  Use 'tarrow notebooks' instead.\n");

    struct Case {
        std::string token;
        std::optional<std::string> suggestion;
    };
    const std::vector<Case> cases{
        {"exectue", "execute"}, {"comands", "commands"}, {"_push", std::nullopt},
        {"-x", std::nullopt},   {"", std::nullopt},      {"push", std::nullopt},
        {"list", std::nullopt}, {"lst", std::nullopt},   {"\u00e9xecute", "execute"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root.suggestion_for(ctx, {c.token, "more"}), c.suggestion) << c.token;
    }
    // No tokens at all gives no suggestion.
    EXPECT_EQ(root.suggestion_for(ctx, {}), std::nullopt);

    // A resilient parse (completion's) never fails on a near miss.
    cmd::Context::Setup resilient = setup;
    // Under resilient parsing a near miss gives neither a suggestion nor an error: resolve_command
    // returns a null command instead of throwing.
    resilient.resilient_parsing = true;
    cmd::Context quiet(root, "tarrow", resilient);
    EXPECT_EQ(root.suggestion_for(quiet, {"exectue"}), std::nullopt);
    EXPECT_EQ(root.resolve_command(quiet, {"exectue"}).command, nullptr);

    try {
        // Outside resilient parsing the same kind of miss throws, with the suggestion folded into
        // the message and exit code 2.
        root.resolve_command(ctx, {"statsu"});
        ADD_FAILURE() << "a near miss resolved";
    } catch (const cmd::UsageError& e) {
        EXPECT_EQ(e.message(), "No such command 'statsu'.  Did you mean 'status'?");
        EXPECT_EQ(e.exit_code(), 2);
    }
}

// A group whose only command is hidden prints no command list or empty section heading, just the
// usage line, its help text and options. This freshly built group's help option has only the
// --help spelling.
TEST_F(CliTreeTest, GroupWithoutVisibleCommandsListsNone) {
    tarrow::cli::AliasedGroup group("tk", "Only a hidden command.");
    // hidden() is applied to the command that command() returns, which is what keeps it out of the
    // listing.
    group.command("secret", "Hidden.", [](cmd::Context&) {}).hidden();
    std::ostringstream out, err;
    tarrow::dispatch::Options options;
    options.group = &group;
    options.io.out = &out;
    options.io.err = &err;
    options.width = 78;
    EXPECT_EQ(tarrow::dispatch::dispatch({"--help"}, options), 0);
    EXPECT_EQ(out.str(),
              "Usage: tarrow [OPTIONS] COMMAND [ARGS]...\n\n"
              "  Only a hidden command.\n\n"
              "Options:\n"
              "  --help  Show this message and exit.\n");
}

// Dispatches against the given tree instead of the default one, requires exit 0 and returns what
// went to out.
std::string help_page(const cmd::Group& root, const Words& argv) {
    std::ostringstream out, err;
    tarrow::dispatch::Options options;
    options.group = &root;
    options.io.out = &out;
    options.io.err = &err;
    options.width = 78;
    EXPECT_EQ(tarrow::dispatch::dispatch(argv, options), 0);
    return out.str();
}

TEST_F(CliTreeTest, HelpPagesAtAFixedWidth) {
    testing_support::ScopedEnv no_color("NO_COLOR", "1");
    // A tree of its own, built with colour off, so the banner is plain.
    const auto root = tarrow::cli::detail::build_tree();
    // Pages are compared byte for byte, so any change of wording, order, wrapping at 78 columns or
    // marker placement shows up here.
    EXPECT_EQ(help_page(*root, {"--help"}), ROOT_HELP);
    EXPECT_EQ(help_page(*root, {"execute", "--help"}), EXECUTE_HELP);
    EXPECT_EQ(help_page(*root, {"logs", "-h"}), LOGS_HELP);
    EXPECT_EQ(help_page(*root, {"auth", "--help"}), AUTH_HELP);
    EXPECT_EQ(help_page(*root, {"runtime", "use", "--help"}), RUNTIME_USE_HELP);
}

TEST(TreeBuilding, SettlesTheTerminalOutputBeforeAnyCommandRuns) {
    // A fresh process, so the output module has not been loaded by anything else: the
    // compact setting must be the one in force when the tree was built, not the one when a
    // command first prints.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The ScopedEnv objects are gone before is_compact() is asked, so exit code 0 can only come
    // from a setting read while build_tree ran; 3 marks the other case. The empty regex accepts
    // any stderr. The threadsafe death-test style re-runs the test binary for the child, which
    // gives it a fresh process.
    EXPECT_EXIT(
        {
            std::unique_ptr<tarrow::cli::AliasedGroup> tree;
            {
                testing_support::ScopedEnv compact("TARROW_COMPACT", "1");
                // With colour decided by the environment alone the banner needs nothing
                // of the module; the tree still loads it.
                testing_support::ScopedEnv no_color("NO_COLOR", "1");
                tree = tarrow::cli::detail::build_tree();
            }
            std::exit(tarrow::ui::is_compact() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CliTreeTest, RootListFitsEveryShortHelpToOneWidth) {
    testing_support::ScopedEnv no_color("NO_COLOR", "1");
    const auto root = tarrow::cli::detail::build_tree();
    // At the narrowest width the short helps are fitted to 50 - 15 columns and the run
    // row keeps its marker once.
    std::ostringstream out, err;
    tarrow::dispatch::Options options;
    options.group = root.get();
    options.io.out = &out;
    options.io.err = &err;
    // Width 50 leaves 35 columns for each short help. Manage Kaggle credentials and... takes 32
    // columns; keeping the next word, the, would need 36.
    options.width = 50;
    EXPECT_EQ(tarrow::dispatch::dispatch({"-h"}, options), 0);
    const std::string page = out.str();
    // Only the command list is compared: the banner and options above it are cut off at the first
    // section heading.
    const std::string commands = page.substr(page.find("Getting started:"));
    // At this width run's marker no longer fits on one continuation line and wraps onto a second,
    // indented under the help column.
    EXPECT_EQ(commands, R"(Getting started:
  auth       Manage Kaggle credentials and...
  whoami     Print the authenticated Kaggle...
  init       Scaffold a local notebook +...

Running:
  execute    Run a local notebook on Kaggle...
  push       Push the local notebook to...
  watch      Poll until a Kaggle kernel...
  status     Show the current run status of a...
  logs       Print the log output of a kernel...
  pull       Download output files from the...
  run        Full cycle: push notebook → wait...
             (DEPRECATED: use 'tarrow execute'
             instead)

Datasets:
  dataset    Download and manage Kaggle...

Configuration:
  runtime    Manage compute runtimes (CPU /...
  paths      View and configure where files...

Other:
  notebooks  List your Kaggle notebooks.
  quota      Show remaining weekly GPU and...
  convert    Convert a plain .py script to a...
  repl       Start the interactive shell.
  ui         Open the live dashboard.
)");
}

}  // namespace
