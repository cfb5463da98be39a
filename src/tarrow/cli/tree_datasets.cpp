// Declarations of the dataset and runtime groups and their leaves.
#include "tarrow/cli/cli.h"

namespace tarrow::cli::detail {

namespace {

// Help for `dataset pull`. It names the `tarrow paths set datasets_dir` command, so renaming that
// command or its key leaves this text out of date.
const char* const DATASET_PULL_HELP =
    "Download a dataset from Kaggle to your local machine.\n"
    "\n"
    "\b\n"
    "OWNER_SLUG is the dataset reference, e.g.  kaggle/titanic\n"
    "\n"
    "Saves to <datasets_dir>/<owner>/<slug>/ by default.\n"
    "Configure datasets_dir with:  tarrow paths set datasets_dir <path>";

const char* const DATASET_UPLOAD_HELP =
    "Upload a local folder as a private Kaggle dataset.\n"
    "\n"
    "\b\n"
    "The folder's files become available to any of your kernels at:\n"
    "  /kaggle/input/<slug>/\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow dataset upload ./data/train-csv --name my-training-data\n"
    "  tarrow dataset upload ./data/train-csv --update   # re-upload a new version";

// Help for `dataset attach`. Its last example is the case the --no-verify flag, registered in
// add_late_dataset_leaves, exists for: a ref to a dataset that has not been uploaded yet.
const char* const DATASET_ATTACH_HELP =
    "Add a dataset to a kernel so it's available at /kaggle/input/<slug>/.\n"
    "\n"
    "\b\n"
    "DATASET_REF is  owner/slug, e.g.  alice/my-training-data\n"
    "A version suffix is accepted too:  alice/my-training-data/versions/3\n"
    "\n"
    "\b\n"
    "The ref is checked twice before it is written into kernel-metadata.json —\n"
    "once for syntax, then once against Kaggle — because a typo here does not\n"
    "fail here.  It fails much later, as a push rejected for an unknown data\n"
    "source, or as a notebook reading a directory that was never mounted.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow dataset attach alice/my-training-data\n"
    "  tarrow dataset attach alice/my-training-data --dir ./my-project\n"
    "  tarrow dataset attach alice/not-uploaded-yet --no-verify";

const char* const RUNTIME_HELP =
    "Manage compute runtimes (CPU / GPU / TPU) for a notebook.\n"
    "\n"
    "\b\n"
    "A runtime is a named accelerator config stored in runtime.json\n"
    "alongside your notebook.  Switch between them with 'tarrow runtime use'.\n"
    "\n"
    "\b\n"
    "Built-in runtimes:  default (CPU)  |  gpu  |  tpu";

// Help for `runtime use`. Shell completion offers runtime names for this command because the
// completion module's value_sources table maps the `name` argument of "runtime use" to
// runtime_names.
const char* const RUNTIME_USE_HELP =
    "Switch the active runtime for this notebook.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow runtime use default    # CPU (no accelerator)\n"
    "  tarrow runtime use gpu        # GPU (T4)\n"
    "  tarrow runtime use tpu        # TPU\n"
    "  tarrow runtime use my-config  # any custom runtime you've added";

const char* const RUNTIME_ADD_HELP =
    "Add or overwrite a custom runtime configuration.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "  tarrow runtime add fast-gpu --gpu --label \"GPU no-internet\" --no-internet\n"
    "  tarrow runtime add p100 --gpu --machine-shape GPU_P100_X1";
}  // namespace

// Registers the `dataset` group on root with the five leaves that take no --dir folder (search,
// list, files, pull, remove) and hands the group back. The caller keeps that reference and later
// passes it to add_late_dataset_leaves for the remaining leaves.
cmd::Group& add_dataset_group(cmd::Group& root) {
    cmd::Group& dataset =
        root.group("dataset", "Download and manage Kaggle datasets on your local machine.");
    dataset.no_args_is_help();
    // int_range(1, std::nullopt) sets a lower bound of 1 and leaves the top open. The default of
    // 20 is shown in the help.
    dataset.command("search", "Search Kaggle datasets.", dataset_search)
        .param(cmd::argument("query"))
        .param(cmd::option("--limit")
                   .type(cmd::int_range(1, std::nullopt))
                   .default_value(20)
                   .show_default());
    dataset
        .command("list", "List your Kaggle datasets, or local downloads with --local.",
                 dataset_list)
        .param(cmd::flag("--local").help("List datasets already on this machine"));
    dataset
        .command("files", "List files inside a Kaggle dataset without downloading.", dataset_files)
        .param(cmd::argument("owner_slug"));
    dataset.command("pull", DATASET_PULL_HELP, dataset_pull)
        .param(cmd::argument("owner_slug"))
        .param(cmd::option("--dest").help("Override local save directory"))
        .param(cmd::flag("--no-unzip").help("Keep files zipped"));
    // The flag is spelled --files but named remove_files, so the body reads it under that name,
    // not under the spelling.
    dataset
        .command("remove", "Remove a dataset from the local index (optionally delete files too).",
                 dataset_remove)
        .param(cmd::argument("owner_slug"))
        .param(cmd::flag("--files")
                   .name("remove_files")
                   .help("Also delete the local files (not just the index entry)"));
    return dataset;
}

// Adds the dataset leaves that work on a local folder or a kernel project. `dataset` must be the
// group that add_dataset_group returned, or these leaves are attached to some other node.
void add_late_dataset_leaves(cmd::Group& dataset) {
    // The path must exist, and with file_okay false it cannot be a file. Completion reads the same
    // file_okay check and lists only directories for this argument.
    dataset.command("upload", DATASET_UPLOAD_HELP, dataset_upload)
        .param(cmd::argument("path").type(cmd::path({.exists = true, .file_okay = false})))
        .param(cmd::option("--name").help("Kaggle dataset slug  (default: folder name)"))
        .param(cmd::option("--title").help("Human-readable title"))
        .param(cmd::flag("--update").help("Create a new version if dataset already exists"));
    // project_dir, defined in tree_runs.cpp, adds --dir stored as folder with default ".". So
    // attach, detach and sources act on the current directory unless another folder is given.
    dataset.command("attach", DATASET_ATTACH_HELP, dataset_attach)
        .param(cmd::argument("dataset_ref"))
        .param(project_dir("Kernel project folder containing kernel-metadata.json"))
        .param(
            cmd::flag("--no-verify")
                .help("Skip the Kaggle existence check (offline, or a dataset that is about to be "
                      "uploaded)"));
    dataset.command("detach", "Remove a dataset from a kernel's dataset_sources.", dataset_detach)
        .param(cmd::argument("dataset_ref"))
        .param(project_dir("Kernel project folder"));
    dataset.command("sources", "List datasets currently attached to a kernel.", dataset_sources)
        .param(project_dir("Kernel project folder"));
    dataset.command("uploads", "List local folders previously uploaded as private Kaggle datasets.",
                    dataset_uploads);
}

// Registers the `runtime` group. Every leaf takes the shared --dir folder, because runtime.json is
// kept next to the notebook.
void add_runtime_group(cmd::Group& root) {
    cmd::Group& runtime = root.group("runtime", RUNTIME_HELP);
    runtime.no_args_is_help();
    runtime.command("list", "Show all runtimes configured for this notebook.", runtime_list)
        .param(project_dir("Notebook folder containing runtime.json"));
    // The `name` argument here and on `remove` is completed from runtime_names through
    // value_sources rows. Those rows match on the command path ("runtime use", "runtime remove")
    // and on this parameter name, so renaming either drops that completion without any error.
    runtime.command("use", RUNTIME_USE_HELP, runtime_use)
        .param(cmd::argument("name"))
        .param(project_dir());
    // `add` gets no value completion for its name, since value_sources has no row for it and a
    // plain argument has neither a choice nor a path type. At this level --gpu and --tpu are two
    // independent flags.
    runtime.command("add", RUNTIME_ADD_HELP, runtime_add)
        .param(cmd::argument("name"))
        .param(project_dir())
        .param(cmd::option("--label").help("Human-readable label"))
        .param(cmd::flag("--gpu").help("Enable GPU"))
        .param(cmd::flag("--tpu").help("Enable TPU"))
        .param(cmd::flag("--no-internet").help("Disable internet inside the kernel"))
        .param(cmd::option("--machine-shape").help("Specific hardware shape (advanced)"));
    runtime
        .command("remove", "Remove a custom runtime (built-in 'default' cannot be removed).",
                 runtime_remove)
        .param(cmd::argument("name"))
        .param(project_dir());
    runtime.command("show", "Show which runtime is currently active.", runtime_show)
        .param(project_dir());
}

}  // namespace tarrow::cli::detail
