// Declarations of the launchers and of the account, storage and other top-level commands:
// repl, ui, auth, whoami, the hidden commands, paths with its leaves, notebooks, quota.
#include "tarrow/cli/cli.h"

namespace tarrow::cli::detail {

namespace {

// Help text of `repl`, which declares no parameters; the builtins it lists (use, help, exit)
// belong to the shell that repl_cmd starts and are not commands of this tree.
const char* const REPL_HELP =
    "Start the interactive shell.\n"
    "\n"
    "\b\n"
    "The same thing bare 'tarrow' does on a terminal — spelled out, for a\n"
    "shell alias, a desktop launcher, or a terminal where TARROW_NO_REPL is\n"
    "set for everything else.\n"
    "\n"
    "\b\n"
    "Inside it:\n"
    "  use <folder>    make <folder> the default for every --dir\n"
    "  help            the builtins\n"
    "  exit            leave  (Ctrl-D does too)";

// Help text of `ui`; the keys it lists are handled by the dashboard ui_cmd opens, not by anything
// declared here.
const char* const UI_HELP =
    "Open the live dashboard.\n"
    "\n"
    "\b\n"
    "A monitor, not a second front end: it watches your notebooks, the state of\n"
    "the attached run, its log tail and your accelerator quota, and refuses to\n"
    "start without a terminal rather than paint escape codes into a pipe.\n"
    "\n"
    "\b\n"
    "Keys:\n"
    "  j / k       move the selection\n"
    "  Enter       attach the log pane to the selected notebook\n"
    "  f           pause / resume the log stream\n"
    "  r           refresh everything now\n"
    "  x           run 'execute' on the terminal, then come back\n"
    "  q / Esc     leave";

const char* const AUTH_HELP =
    "Manage Kaggle credentials and the local session.\n"
    "\n"
    "\b\n"
    "First-time setup:\n"
    "  tarrow auth --setup\n"
    "\n"
    "\b\n"
    "Check what's currently cached:\n"
    "  tarrow auth --status\n"
    "\n"
    "\b\n"
    "Change session timeout (days):\n"
    "  tarrow auth --session-ttl 14\n"
    "\n"
    "\b\n"
    "Force a fresh login next time:\n"
    "  tarrow auth --logout";

const char* const COMMANDS_HELP =
    "List every command, for a menu built outside the terminal.\n"
    "\n"
    "HIDDEN because it is for tooling, not for reading: `--help` is how a person\n"
    "asks this, and a menu-of-menus in the help output would be noise.\n"
    "\n"
    "Reuses the REPL palette's own flattening, so a command added to tarrow\n"
    "appears in the editor without anybody remembering to update a second list.\n"
    "The alternative was a hand-kept copy in TypeScript, which would have been\n"
    "wrong within a release.";

const char* const NOTEBOOKS_HELP =
    "List your Kaggle notebooks.\n"
    "\n"
    "Was 'tarrow list', which said nothing about what it listed — this tool also\n"
    "lists datasets, runtimes, local uploads and paths.  The old spelling still\n"
    "works and prints a deprecation notice on stderr.";

const char* const PATHS_SET_HELP =
    "Set a local storage path.\n"
    "\n"
    "\b\n"
    "Keys:  output_dir  |  datasets_dir  |  notebooks_dir\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow paths set output_dir ~/ml/outputs\n"
    "  tarrow paths set datasets_dir D:\\data\\kaggle          (Windows)\n"
    "  tarrow paths set output_dir ~/ml/out --kernel alice/model";

}  // namespace

// Registers the two launchers on the root; cli.h has the parts of the tree registered in a fixed
// order, so moving this call moves them.
void add_launchers(cmd::Group& root) {
    root.command("repl", REPL_HELP, repl_cmd);
    // `--dir` is spelled out by hand with the parameter name `folder`, so dispatch::dir_param
    // still finds it by its spelling. With a shell project "/p", build_default_map yields {ui:
    // {folder: "/p"}}, and the dashboard opens on "/p" unless `--dir` is typed. `--interval`
    // defaults to 15 seconds.
    root.command("ui", UI_HELP, ui_cmd)
        .param(cmd::option("--dir").name("folder").default_value(".").show_default().help(
            "Project folder the dashboard opens on and 'x' runs"))
        .param(cmd::option("--interval")
                   .default_value(15)
                   .show_default()
                   .help("Status poll interval (seconds)"));
}

void add_account_commands(cmd::Group& root) {
    // `--status` is bound as `show_status`, so the auth body reads it under that name.
    // `--session-ttl` is an integer with no default declared here, and its help comes from
    // session_ttl_help().
    root.command("auth", AUTH_HELP, auth)
        .param(cmd::flag("--setup").help("Interactively enter API credentials"))
        .param(cmd::flag("--logout").help("Clear the local session (force re-auth next run)"))
        .param(cmd::option("--session-ttl")
                   .type(cmd::integer())
                   .metavar("DAYS")
                   .help(session_ttl_help()))
        .param(cmd::flag("--status").name("show_status").help("Show session status and exit"));

    root.command("whoami", "Print the authenticated Kaggle username.", whoami);

    // Marked hidden, so it stays out of the help listing but is still registered on the root.
    root.command("commands", COMMANDS_HELP, commands_cmd).hidden();

    cmd::Group& paths =
        root.group("paths", "View and configure where files are stored on this machine.");
    // A bare `tarrow paths` ends as NoArgsHelp, which the dispatcher shows on stderr and turns
    // into its exit code.
    paths.no_args_is_help();
    paths.command("show", "Show current local path configuration.", paths_show)
        .param(cmd::option("--kernel").help("Show effective paths for a specific kernel ref"));
    // The two positionals bind in order: `paths set output_dir ~/ml/out --kernel alice/model`
    // gives key=output_dir and path=~/ml/out.
    paths.command("set", PATHS_SET_HELP, paths_set)
        .param(cmd::argument("key").metavar("KEY"))
        .param(cmd::argument("path").metavar("PATH"))
        .param(cmd::option("--kernel").help("Apply only to this kernel ref"));
    // The positional is bound as `kernel` but shown as KERNEL_REF; leaving out `--key` asks the
    // body to unset all overrides of that kernel.
    paths.command("unset", "Remove per-kernel path overrides for KERNEL_REF.", paths_unset)
        .param(cmd::argument("kernel").metavar("KERNEL_REF"))
        .param(cmd::option("--key").help("Unset only this key (default: all overrides)"));
    // The confirmation question goes to stdout, or to stderr when the dispatcher's io sets
    // prompt_to_err or JSON mode is on.
    paths.command("reset", "Restore all paths to their defaults.", paths_reset)
        .param(cmd::confirmation_option("Reset ALL paths to defaults?"));
}

void add_notebooks_command(cmd::Group& root) {
    // `--search` defaults to "", so the body always receives a string. `--all` is bound as
    // `show_all`. `--limit` takes 1 or more with no upper bound and defaults to 20, so `--limit 0`
    // is refused by its range type.
    root.command("notebooks", NOTEBOOKS_HELP, notebooks_cmd)
        .param(cmd::option(std::vector<std::string>{"--search", "-s"})
                   .default_value("")
                   .help("Filter by keyword"))
        .param(cmd::flag("--all").name("show_all").help("Include public notebooks"))
        .param(cmd::option("--limit")
                   .type(cmd::int_range(1, std::nullopt))
                   .default_value(20)
                   .show_default());
}

void add_quota_command(cmd::Group& root) {
    // Declares no parameters; the quota body works without any options.
    root.command("quota", "Show remaining weekly GPU and TPU quota on your Kaggle account.", quota);
}

}  // namespace tarrow::cli::detail
