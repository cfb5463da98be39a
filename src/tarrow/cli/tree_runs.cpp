// Declarations of the project and run commands: init, push, status, watch, logs, pull,
// run, convert and execute.
#include "tarrow/cli/cli.h"

namespace tarrow::cli::detail {

namespace {

// Help for `init`. The three-state promise rests on the --gpu/--no-gpu and
// --internet/--no-internet options below being registered without a default, so passing neither
// spelling can be told apart from passing either one.
const char* const INIT_HELP =
    "Scaffold a local notebook + kernel-metadata.json for Kaggle.\n"
    "\n"
    "\b\n"
    "Re-running init on an existing project MERGES: only the flags you actually\n"
    "pass are written, so attached datasets, machine_shape and an edited title\n"
    "survive.  Use --force to start over from a clean metadata file.\n"
    "\n"
    "\b\n"
    "The accelerator and internet flags are three-state — passing neither leaves\n"
    "the project's current setting alone:\n"
    "  --gpu / --no-gpu            --internet / --no-internet\n"
    "\n"
    "\b\n"
    "Example:\n"
    "  tarrow init my_model.ipynb --gpu";

const char* const LOGS_HELP =
    "Print the log output of a kernel run.\n"
    "\n"
    "\b\n"
    "Works while the kernel is still running, which is what makes it the right\n"
    "follow-up after a timeout: 'tarrow execute' stops watching, the kernel does\n"
    "not stop, and this is how you see what it is doing now.\n"
    "\n"
    "\b\n"
    "The log goes to STDOUT, so it redirects and pipes like any other program's\n"
    "output.  --output FILE is a copy, not a replacement.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow logs                              # the project in this folder\n"
    "  tarrow logs alice/my-model --tail 50     # the last 50 lines\n"
    "  tarrow logs --follow                     # until the kernel finishes\n"
    "  tarrow logs > run.txt                    # plain redirection\n"
    "\n"
    "\b\n"
    "--follow keeps going until the kernel reaches a terminal state, like\n"
    "'tail -f'.  Ctrl-C stops watching; it does not stop the kernel.\n"
    "\n"
    "\b\n"
    "This is a reader, not a status check: a kernel that FAILED still has logs,\n"
    "and printing them is a success.  Exit code 0 means \"here is the log\", never\n"
    "\"the run was fine\" — use 'tarrow status' for that.";

// Help for `pull`. It explains why the legacy --notebook flag is kept on `pull` under a separate
// name, pull_nb_legacy, next to --pull-notebook.
const char* const PULL_HELP =
    "Download output files from the last completed kernel run.\n"
    "\n"
    "\b\n"
    "Files land in  <output_dir>/<owner>_<slug>/  (see 'tarrow paths show'),\n"
    "unless --output-dir names a directory, which is then used exactly as given.\n"
    "\n"
    "\b\n"
    "--notebook was renamed to --pull-notebook: on 'tarrow execute', NOTEBOOK is\n"
    "a positional argument meaning the notebook to run, so a --notebook flag\n"
    "that meant \"download one\" could not be read the same way twice.";

// Help for the deprecated `run`. It promises parity with `execute --no-cell-report`, so an option
// added to one of the two commands calls for a look at the other.
const char* const RUN_HELP =
    "Full cycle: push notebook → wait → pull outputs to local machine.\n"
    "\n"
    "\b\n"
    "DEPRECATED — 'tarrow execute' does the same thing and more.  This is the\n"
    "same pipeline with two of execute's features turned off, kept so existing\n"
    "scripts keep behaving exactly as they did:\n"
    "  * no live log streaming (status ticks only)\n"
    "  * no per-cell report, so your .ipynb is never written to\n"
    "\n"
    "\b\n"
    "Common usage:\n"
    "  tarrow run                       # current directory, active runtime\n"
    "  tarrow run --gpu                 # same as --runtime gpu\n"
    "  tarrow run --dir ~/notebooks/exp # specify folder\n"
    "\n"
    "Everything here works identically under 'tarrow execute --no-cell-report'.";

const char* const CONVERT_HELP =
    "Convert a plain .py script to a .ipynb notebook.\n"
    "\n"
    "Each top-level block (separated by a blank line) becomes one code cell.";

const char* const EXECUTE_HELP =
    "Run a local notebook on Kaggle using the configured runtime.\n"
    "\n"
    "\b\n"
    "This is the main day-to-day command.  It:\n"
    "  1. Optionally copies a local .ipynb into the project folder\n"
    "  2. Applies the active (or specified) runtime to kernel-metadata.json\n"
    "  3. Pushes to Kaggle and waits for completion\n"
    "  4. Downloads output files to your local machine\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow execute                              # run notebook in current folder, active "
    "runtime\n"
    "  tarrow execute my_script.ipynb             # run a specific local notebook\n"
    "  tarrow execute --runtime gpu               # override runtime for this run only\n"
    "  tarrow execute my_script.ipynb --runtime gpu --dir ./project";

// Shared --on-timeout option for watch, run and execute. The choice type limits it to warn or
// cancel, and completion offers exactly these two because value_completions reads a choice type's
// list; for example, the word "c" narrows to cancel.
cmd::Param on_timeout() {
    return cmd::option("--on-timeout")
        .type(cmd::choice({"warn", "cancel"}))
        .default_value("warn")
        .show_default()
        .help("On timeout: warn only, or also ask Kaggle to cancel the session");
}

// Shared --notify flag, registered on watch and execute but not on run.
cmd::Param notify() {
    return cmd::flag("--notify").help("Ring the terminal bell when the run ends, for any outcome");
}

// Optional positional kernel_ref for status, watch, logs and pull, so each of them can run with
// only --dir. The --dir help on logs says the ref is then read from the project folder.
cmd::Param kernel_ref() {
    return cmd::argument("kernel_ref").optional();
}

}  // namespace

// Builds the --dir option, stored as folder and defaulting to ".". It sits outside the anonymous
// namespace because tree_datasets.cpp uses it too. Calls with no argument rely on a default help
// text given where it is declared.
cmd::Param project_dir(std::string help) {
    return cmd::option("--dir").name("folder").default_value(".").show_default().help(
        std::move(help));
}

// Registers the top-level project and run commands except execute, which add_execute_command adds
// on its own.
void add_project_commands(cmd::Group& root) {
    // init spells its own --dir instead of using project_dir. Without a default of ".", the body
    // can tell an omitted folder apart and fall back to notebooks_dir/<notebook-stem>/ as the help
    // says.
    root.command("init", INIT_HELP, init)
        .param(cmd::argument("notebook").default_value("notebook.ipynb"))
        .param(
            cmd::option("--gpu/--no-gpu").name("gpu").help("Request (or explicitly decline) a GPU"))
        .param(cmd::option("--internet/--no-internet")
                   .name("internet")
                   .help("Allow (or block) internet access inside the kernel"))
        .param(cmd::option("--dir").name("folder").help(
            "Target directory (default: notebooks_dir/<notebook-stem>/)"))
        .param(cmd::flag("--force").help("Regenerate kernel-metadata.json from scratch (discards "
                                         "attached datasets, machine_shape and an edited title)"));

    // Unlike the paired --gpu/--no-gpu option on init, run and execute, push registers two
    // independent flags, gpu and no_gpu, each a plain boolean.
    root.command("push", "Push the local notebook to Kaggle and start a run.", push)
        .param(project_dir())
        .param(cmd::flag("--gpu").help("Override: enable GPU"))
        .param(cmd::flag("--no-gpu").name("no_gpu").help("Override: disable GPU"));

    root.command("status", "Show the current run status of a kernel.", status)
        .param(kernel_ref())
        .param(project_dir());

    // The defaults of 15 seconds between polls and 3600 seconds (one hour) before giving up are
    // repeated on run and execute, so changing one means changing all three.
    root.command("watch", "Poll until a Kaggle kernel finishes, showing live status.", watch)
        .param(kernel_ref())
        .param(project_dir())
        .param(cmd::option("--interval")
                   .default_value(15)
                   .show_default()
                   .help("Poll interval (seconds)"))
        .param(cmd::option("--timeout")
                   .default_value(3600)
                   .show_default()
                   .help("Give up after N seconds"))
        .param(on_timeout())
        .param(notify());

    // --follow has a second spelling, -f, and completion lists both since each starts with a dash.
    // The exclusion between --tail and --follow is stated in the help only; this registration does
    // not tie the two together. --output is stored as output_file and must name a writable file
    // path that need not exist yet.
    root.command("logs", LOGS_HELP, logs)
        .param(kernel_ref())
        .param(project_dir("Project folder to read the kernel ref from"))
        .param(cmd::flag(std::vector<std::string>{"--follow", "-f"})
                   .help("Keep printing new lines until the kernel reaches a terminal state"))
        .param(cmd::option("--tail")
                   .type(cmd::integer())
                   .metavar("N")
                   .help("Print only the last N lines (cannot be combined with --follow)"))
        .param(cmd::option("--output")
                   .name("output_file")
                   .type(cmd::path(
                       {.exists = false, .file_okay = true, .dir_okay = false, .writable = true}))
                   .metavar("FILE")
                   .help("Also write the log to FILE (stdout still gets everything)"));

    // The deprecated --notebook keeps its own name, pull_nb_legacy, next to --pull-notebook's
    // pull_nb, so the body can tell which spelling was used.
    root.command("pull", PULL_HELP, pull)
        .param(kernel_ref())
        .param(project_dir())
        .param(
            cmd::option("--output-dir").help("Save here instead of the per-kernel output folder"))
        .param(cmd::flag("--pull-notebook").name("pull_nb").help("Also pull the executed notebook"))
        .param(cmd::flag("--notebook")
                   .name("pull_nb_legacy")
                   .deprecated("use --pull-notebook instead")
                   .help("Also pull the executed notebook"));

    // run repeats most of execute's parameters but has no notebook argument, no --no-cell-report,
    // no --notify and no --save-to. Its --gpu/--no-gpu stands for a runtime choice, as its help
    // states.
    root.command("run", RUN_HELP, run)
        .deprecated("use 'tarrow execute' instead")
        .param(project_dir())
        .param(cmd::option("--runtime").name("rt_name").help("Runtime to use for this run only"))
        .param(
            cmd::option("--output-dir").help("Save here instead of the per-kernel output folder"))
        .param(cmd::option("--gpu/--no-gpu")
                   .name("gpu")
                   .help("Shorthand for --runtime gpu / --runtime default"))
        .param(cmd::option("--interval")
                   .default_value(15)
                   .show_default()
                   .help("Poll interval (seconds)"))
        .param(
            cmd::option("--timeout").default_value(3600).show_default().help("Timeout (seconds)"))
        .param(cmd::flag("--pull-notebook")
                   .name("pull_nb")
                   .help("Also download the executed notebook"))
        .param(cmd::flag("--no-pull").help("Skip pulling outputs after run"))
        .param(on_timeout());

    // The script must already exist. --out has no default here, so the body decides where the
    // notebook goes when it is omitted.
    root.command("convert", CONVERT_HELP, convert)
        .param(cmd::argument("script").type(cmd::path({.exists = true})))
        .param(cmd::option("--out").help("Output .ipynb path"));
}

// Registers execute apart from add_project_commands, so the caller decides when it joins the tree.
void add_execute_command(cmd::Group& root) {
    // The notebook argument is optional, so a bare `tarrow execute` runs the notebook already in
    // the --dir folder. --save-to survives as a deprecated alias of --output-dir, and
    // --no-cell-report is stored as skip_cell_report.
    root.command("execute", EXECUTE_HELP, execute)
        .param(cmd::argument("notebook").optional().type(cmd::path()))
        .param(project_dir("Notebook project folder (must contain kernel-metadata.json)"))
        .param(cmd::option("--runtime")
                   .name("rt_name")
                   .help("Runtime to use (overrides the active runtime for this run only)"))
        .param(
            cmd::option("--output-dir").help("Save here instead of the per-kernel output folder"))
        .param(cmd::option("--interval")
                   .default_value(15)
                   .show_default()
                   .help("Poll interval in seconds"))
        .param(cmd::option("--timeout")
                   .default_value(3600)
                   .show_default()
                   .help("Give up after N seconds"))
        .param(cmd::flag("--pull-notebook")
                   .name("pull_nb")
                   .help("Also download the executed notebook"))
        .param(cmd::flag("--no-pull").help("Skip downloading outputs after run"))
        .param(cmd::flag("--no-cell-report")
                   .name("skip_cell_report")
                   .help("Disable the per-cell summary shown after the run"))
        .param(cmd::option("--gpu/--no-gpu")
                   .name("gpu")
                   .help("Shorthand for --runtime gpu / --runtime default"))
        .param(cmd::option("--save-to")
                   .deprecated("use --output-dir instead")
                   .help("Local directory for outputs"))
        .param(on_timeout())
        .param(notify());
}

}  // namespace tarrow::cli::detail
