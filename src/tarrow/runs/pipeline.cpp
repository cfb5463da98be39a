// The run pipeline behind `execute` and the deprecated `run`, the pause after the push,
// and the output stage that `pull` shares (output folder, listing, display names).
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>

#include "cmd/cmd.h"
#include "kaggle/client.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "support/locks.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/runtime.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

constexpr std::string_view NO_OUTPUTS_MESSAGE =
    "No output files found — did your notebook save anything to /kaggle/working/?";

std::atomic<double> g_time_scale{1.0};

Json read_metadata(const fs::path& metadata_path) {
    Json metadata = support::json::read_strict(
        metadata_path, "kernel-metadata.json in " + metadata_path.parent_path().string());
    if (!metadata.is_object())
        throw support::ValueError(metadata_path.string() + " does not hold a JSON object");
    return metadata;
}

// `name` inside the project folder, or an error line and exit 1 when it leads out of it
// (absolute, "..", a link pointing outside): the tracker or a copy would otherwise write a
// file elsewhere.
fs::path inside_project(const fs::path& folder, const fs::path& name) {
    const fs::path relative = support::files::resolve(folder / name).lexically_relative(folder);
    const bool inside =
        name.is_relative() && !relative.empty() && *relative.begin() != ".." && relative != ".";
    if (!inside) {
        if (name.is_relative())
            refuse_link_out(folder, name.string());  // says that it is the link
        ui::error("The notebook " + name.string() + " lies outside the project folder " +
                  folder.string());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    return folder / name;
}

// The project's notebook named by "code_file", or nullopt when it names none; one that lies
// outside the folder ends the run before anything is written.
std::optional<fs::path> project_notebook(const fs::path& folder, const Json& metadata) {
    const std::string code_file = support::json::string_or(metadata, "code_file");
    if (code_file.empty())
        return std::nullopt;
    return inside_project(folder, code_file);
}

// A FIFO, device or folder where a notebook should be ends the run before anything is
// written: reading it could wait for ever, and the push would refuse it anyway.
void refuse_unless_regular(const fs::path& path, std::string_view what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        ui::error(std::string(what) + " is not a regular file: " + path.string());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
}

// A local notebook read and checked before the project is touched.
struct LocalNotebook {
    fs::path source;
    fs::path dest;
    std::string bytes;
    struct stat status {};
};

// The local notebook argument: found, a regular file, read, and (for a notebook project)
// a notebook; nullopt when it is the project's own notebook already. Every refusal ends
// the run with the project as it was: a script copied over the notebook would leave no
// notebook behind.
std::optional<LocalNotebook> read_local_notebook(const fs::path& folder, const Json& metadata,
                                                 std::string_view typed) {
    LocalNotebook local;
    local.source = resolved_folder(typed);
    std::error_code ec;
    if (!fs::exists(local.source, ec)) {
        ui::error("Notebook not found: " + local.source.string());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    refuse_unless_regular(local.source, "The notebook");
    local.dest = support::json::string_or(metadata, "code_file").empty()
                     ? inside_project(folder, local.source.filename())
                     : *project_notebook(folder, metadata);
    // The same file under two spellings (or a hard link): nothing to copy.
    if (fs::exists(local.dest, ec) && fs::equivalent(local.source, local.dest, ec))
        return std::nullopt;
    refuse_unless_regular(local.dest, "The project's notebook");
    if (::stat(local.source.c_str(), &local.status) != 0)
        throw support::OsError(errno, local.source);
    local.bytes = support::files::read_regular(local.source);
    if (support::json::string_or(metadata, "kernel_type") != "script") {
        try {
            notebook::check_notebook(local.source, local.bytes);
        } catch (const support::ValueError& e) {
            ui::error("Not a notebook: " + local.source.string() + " (" + e.what() + ")");
            ui::info("Nothing was copied; " + local.dest.string() + " is as it was.");
            throw support::ProcessExit(cli::EXIT_FAILED);
        }
    }
    return local;
}

// What a copy replaced: the project's notebook as it was, to be put back when the push
// does not go through.
struct ReplacedNotebook {
    std::optional<std::string> bytes;  // nothing when there was no notebook there
    struct stat status {};
};

// Copies the checked local notebook over the project's notebook, keeping its mode and
// times. What it replaced is put in `replaced` as soon as the copy is in place, before
// anything is said of it, so whatever fails from then on (a line that cannot be printed
// included) can take the copy back. The copy replaces the destination atomically, so a
// failed copy leaves the old file whole and `replaced` empty.
void copy_notebook(const LocalNotebook& local, std::optional<ReplacedNotebook>& replaced) {
    ReplacedNotebook before;
    if (::stat(local.dest.c_str(), &before.status) == 0)
        before.bytes = support::files::read_regular(local.dest);
    else if (errno != ENOENT)
        throw support::OsError(errno, local.dest);
    support::files::WriteOptions options;
    options.mode = static_cast<mode_t>(local.status.st_mode & 07777);
    support::files::write_atomic(local.dest, local.bytes, options);
    replaced = std::move(before);
    const struct timespec times[2] = {local.status.st_atim, local.status.st_mtim};
    ::utimensat(AT_FDCWD, local.dest.c_str(), times, 0);
}

// Takes back a copy whose push did not go through: the project's notebook gets its bytes,
// mode and times from before the copy again (or is removed when the copy made it). A file
// that no longer holds the copy (the user saved it meanwhile) is kept.
void undo_copy(const LocalNotebook& local, const ReplacedNotebook& replaced) {
    // The user's own bytes are going back: finish even when Ctrl-C comes meanwhile.
    const support::interrupt::Defer defer;
    bool gone = false;
    try {
        if (!support::files::holds_exactly(local.dest, local.bytes)) {
            ui::warn(local.dest.string() + " no longer holds the copy of " +
                     local.source.filename().string() + ", so it is kept as it is.");
            return;
        }
    } catch (const support::OsError& e) {
        if (!e.is_missing())
            throw;
        gone = true;
    }
    if (replaced.bytes) {
        support::files::WriteOptions options;
        options.mode = static_cast<mode_t>(replaced.status.st_mode & 07777);
        support::files::write_atomic(local.dest, *replaced.bytes, options);
        const struct timespec times[2] = {replaced.status.st_atim, replaced.status.st_mtim};
        ::utimensat(AT_FDCWD, local.dest.c_str(), times, 0);
    } else if (!gone) {
        std::error_code ec;
        fs::remove(local.dest, ec);
        if (ec)
            throw support::OsError(ec.value(), local.dest);
    }
    ui::info("Copy undone — " + local.dest.string() + " is as it was before the run.");
}

// Runs a clean-up on the way out of a failed push and says when it failed. It never raises:
// the failure already on its way is what ends the run, and a line that cannot be printed
// here (the reader that went away and failed the run) is no failure of the clean-up.
template <class CleanUp>
void clean_up_after_push(const CleanUp& clean_up, const std::string& what) noexcept {
    try {
        try {
            clean_up();
        } catch (const support::WriteError&) {
        } catch (const std::exception& e) {
            ui::error("Could not " + what + ": " + e.what());
        }
    } catch (...) {
    }
}

void blank_line() {
    ui::log_line("");
}

void print_banner(const RunOptions& options, const fs::path& folder, const Json& metadata,
                  const std::string& kernel_ref, const std::string& rt_name, const Json& config,
                  const fs::path& out_path) {
    ui::header(options.title);
    ui::info("Kernel:    " + kernel_ref);
    ui::info("Runtime:   " + rt_name + "  (" + runtime::accel_label(config) + ")");
    const Json* code_file = support::json::member(metadata, "code_file");
    ui::info("Notebook:  " + (code_file && code_file->is_string() ? code_file->get<std::string>()
                                                                  : std::string("?")));
    ui::info("Outputs →  " + out_path.string());
    const auto datasets = api::list_kernel_datasets(folder);
    if (!datasets.empty()) {
        std::string joined;
        for (const auto& ref : datasets)
            joined += (joined.empty() ? "" : ", ") + ref;
        ui::info("Datasets:  " + joined);
    }
}

void print_drift(const std::string& rt_name, const std::vector<std::string>& drift) {
    if (drift.empty())
        return;
    ui::warn("kernel-metadata.json disagreed with the active runtime '" + rt_name +
             "' — the runtime above wins:");
    for (const auto& line : drift)
        ui::dim("    " + line);
    ui::dim("    Change it with:  " + std::string(identity::CLI_COMMAND) + " runtime use <name>");
}

// How far a push got: the request not sent yet, sent with no answer yet, or answered.
enum class PushStage { unsent, sent, answered };

// Copies a local notebook in (when there is one), injects the tracker (when asked and
// possible), pushes, and restores the notebook however the push ended. The copy stays only
// when Kaggle accepted the push, which runs the copied notebook; a push refused, failed,
// interrupted or unanswered at the deadline takes it back, as does a failure before it (a
// line that cannot be printed included). Reading the notebook never waits, so none of it
// holds Ctrl-C back around a read; the writes hold it back themselves. `stage` says how far
// the push got, also when this ends by an exception.
void push_with_tracker(const fs::path& folder, const std::optional<fs::path>& notebook_path,
                       const std::optional<LocalNotebook>& local, bool cell_report,
                       Clock::time_point deadline, PushStage& stage) {
    std::optional<ReplacedNotebook> replaced;
    bool pushed = false;
    try {
        if (local) {
            copy_notebook(*local, replaced);
            ui::info("Copied  " + local->source.filename().string() + "  →  " +
                     local->dest.string());
        }
        std::optional<notebook::UndoRecord> undo;
        std::error_code ec;
        if (notebook_path && fs::exists(*notebook_path, ec)) {
            if (cell_report)
                undo = notebook::inject_tracker(*notebook_path);
            else  // a tracker left by a run killed mid-push must not go up as the user's own
                notebook::recover_interrupted(*notebook_path);
        }
        try {
            if (undo)
                ui::dim("Cell tracker injected — per-cell report will be shown after run.");
            ui::Spinner spinner("Pushing notebook to Kaggle…");
            // The push (and the sign-in before it) spends the run's budget like the watch does.
            const kaggle::CallDeadline bound(deadline);
            api::push_kernel(folder, [&stage] { stage = PushStage::sent; });
            stage = PushStage::answered;
        } catch (...) {
            if (undo) {
                clean_up_after_push([&] { notebook::restore_notebook(*notebook_path, *undo); },
                                    "restore " + notebook_path->string());
            }
            throw;
        }
        pushed = true;
        if (undo)
            notebook::restore_notebook(*notebook_path, *undo);
        // A Ctrl-C that came while the notebook was being put back ends the run now.
        support::interrupt::raise_if_pending();
    } catch (...) {
        if (replaced && !pushed) {
            clean_up_after_push([&] { undo_copy(*local, *replaced); },
                                "take back the copy over " + local->dest.string());
        }
        throw;
    }
}

// Why a pull could not make the folder `path` (with its missing parents) or write into it,
// or nullopt when it could: the nearest part of the path that exists must be a folder this
// process may write into, with no file on the way. Looks only; makes nothing.
std::optional<std::string> unusable_folder(const fs::path& path) {
    for (fs::path at = path;; at = at.parent_path()) {
        // A relative path runs out at the working folder, where the pull would make it.
        if (at.empty())
            at = ".";
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return at.string() + " is not a folder";
            if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
                return at.string() + " may not be written (" + std::strerror(errno) + ")";
            return std::nullopt;
        }
        const int error = errno;
        if (error == ENOENT && ::lstat(at.c_str(), &st) == 0)
            return at.string() + " is a link that leads nowhere";
        if ((error != ENOENT && error != ENOTDIR) || !at.has_relative_path() || at == ".")
            return at.string() + ": " + std::strerror(error);
    }
}

// An output folder the pull could not make or write ends the run before anything is
// written or pushed: the run would otherwise spend its time (and a GPU run the user's
// quota) on Kaggle and fail only at the pull. The executed notebook's subfolder counts
// when it is pulled.
void refuse_unusable_output(const fs::path& out_path, bool pull_nb) {
    std::optional<std::string> why = unusable_folder(out_path);
    if (!why && pull_nb)
        why = unusable_folder(out_path / NOTEBOOK_FOLDER);
    if (!why)
        return;
    ui::error("Cannot pull into the output folder " + out_path.string() + ": " + *why);
    ui::info("Nothing was pushed.  Choose another folder with  --output-dir <folder>");
    throw support::ProcessExit(cli::EXIT_FAILED);
}

// The project as the push will take it: its kernel and output folder, the runtime chosen and
// applied to the metadata, the metadata read back, and the local notebook to copy in.
struct Prepared {
    std::string kernel_ref;
    fs::path out_path;
    std::string rt_name;
    Json config;
    std::vector<std::string> drift;
    Json metadata;
    std::optional<LocalNotebook> local;
};

// Everything the run checks, then what it writes before the push: runtime.json seeded and
// the runtime applied. Everything that can refuse the run is checked first, so a run refused
// here leaves the project as it was: no runtime.json seeded, no metadata changed (an "id"
// that is no kernel ref, a notebook that is missing, no regular file or outside the folder,
// a local notebook that is none, an unknown runtime, an output folder that cannot be named,
// made or written, a FIFO in place of a state file). The local notebook is copied in later,
// just before the push.
Prepared prepare_project(const fs::path& folder, const fs::path& metadata_path,
                         const RunOptions& options, const std::optional<std::string>& chosen) {
    Prepared prepared;
    const Json as_found = read_metadata(metadata_path);
    const Json* id = support::json::member(as_found, "id");
    if (!id || !id->is_string())
        throw support::ValueError("kernel-metadata.json has no \"id\"");
    prepared.kernel_ref = id->get<std::string>();
    try {
        api::check_kernel_ref(prepared.kernel_ref);
    } catch (const api::InvalidRefError& e) {
        ui::error(std::string(e.what()) + " in " + metadata_path.string());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    const auto own = project_notebook(folder, as_found);
    if (own)
        refuse_unless_regular(*own, "The notebook");
    if (options.notebook && !options.notebook->empty())
        prepared.local = read_local_notebook(folder, as_found, *options.notebook);
    // The push sends the notebook "code_file" names: it must be there, or be copied there.
    if (!own) {
        ui::error("kernel-metadata.json in " + folder.string() +
                  " names no notebook: its \"code_file\" is missing or empty.");
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    if (std::error_code ec; !prepared.local && !fs::exists(*own, ec)) {
        ui::error("Notebook not found: " + own->string());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    std::tie(prepared.rt_name, prepared.config) = select_runtime(folder, chosen);
    if (!chosen)
        prepared.drift = runtime_drift(folder, prepared.config);
    prepared.out_path = output_path(prepared.kernel_ref, options.output_dir);
    // With --no-pull nothing lands there: no reason to refuse the run over it.
    if (!options.no_pull)
        refuse_unusable_output(prepared.out_path, options.pull_nb || options.cell_report);
    // What the push would refuse by the metadata's fields alone (a short title, no language
    // or kernel type), judged on the metadata as the runtime is about to leave it.
    try {
        kaggle::check_save_metadata(runtime::metadata_with(folder, prepared.config));
    } catch (const support::ValueError& e) {
        ui::error("kernel-metadata.json in " + folder.string() + " cannot be pushed: " + e.what());
        throw support::ProcessExit(cli::EXIT_FAILED);
    }

    ensure_init(folder);
    runtime::apply_to_metadata(folder, prepared.config);
    prepared.metadata = read_metadata(metadata_path);
    return prepared;
}

// The project's lock for a run, or the timeout report when the run's deadline came first
// (nothing pushed, nothing written).
support::StoreLock lock_for_run(const fs::path& folder, long long timeout) {
    try {
        return runtime::lock_project(folder);
    } catch (const support::LockWaitExpired& e) {
        handle_unpushed_timeout(timeout, e.what());
    }
}

WatchResult plain_poll(const std::string& kernel_ref, const RunOptions& options,
                       Clock::time_point deadline) {
    const double left = std::max(
        0.0, std::chrono::duration<double>(deadline - Clock::now()).count() / detail::time_scale());
    return poll_with_ticks(kernel_ref, options.interval, left);
}

}  // namespace

void run_pipeline(cmd::Context& ctx, const RunOptions& options) {
    const auto chosen = runtime_choice(ctx, options.rt_name, options.gpu);
    // The budget counts from here: a wait for the project's lock before the push (another
    // tarrow holding it) spends it as the push and the watch do.
    const Clock::time_point deadline =
        Clock::now() + detail::scaled(static_cast<double>(options.timeout));
    const fs::path folder = resolved_folder(options.folder);
    const fs::path metadata_path = require_project(folder);
    const bool pull_nb = options.pull_nb || options.cell_report;
    std::string kernel_ref;
    fs::path out_path;
    bool unanswered = false;  // no answer to the push before the deadline
    {
        // The project's lock is held from the first check to the end of the push: what was
        // checked still holds when it is written, and the notebook's copy, the tracker's
        // injection, the push that reads them and the restore are one turn, which another
        // run of the project (or a runtime or dataset change) waits for and says so. The
        // push is bounded by the deadline, as is this run's own wait for the lock.
        const support::LockDeadline lock_bound(deadline);
        const auto lock = lock_for_run(folder, options.timeout);
        Prepared prepared;
        try {
            prepared = prepare_project(folder, metadata_path, options, chosen);
        } catch (const support::LockWaitExpired& e) {
            handle_unpushed_timeout(options.timeout, e.what());
        }
        kernel_ref = prepared.kernel_ref;
        out_path = prepared.out_path;

        print_banner(options, folder, prepared.metadata, kernel_ref, prepared.rt_name,
                     prepared.config, out_path);
        print_drift(prepared.rt_name, prepared.drift);
        blank_line();

        const auto notebook_path = project_notebook(folder, prepared.metadata);
        PushStage stage = PushStage::unsent;
        try {
            push_with_tracker(folder, notebook_path, prepared.local, options.cell_report, deadline,
                              stage);
        } catch (const kaggle::DeadlineReached&) {
            unanswered = true;
        } catch (const support::Interrupted&) {
            // Cut short after the request went out: Kaggle may have it and be running it.
            if (stage == PushStage::sent)
                report_unanswered_push(kernel_ref);
            throw;
        }
    }
    if (unanswered) {
        ui::warn(
            "Kaggle did not answer the push before the deadline; the run may have started or "
            "not.");
        handle_timeout(kernel_ref, options.timeout, options.on_timeout, /*status_known=*/false);
    }
    ui::ok("Pushed — kernel is queued.");
    blank_line();
    settle_after_push(deadline);

    WatchResult final;
    if (options.stream_logs) {
        ui::info("Watching execution — streaming live logs…");
        blank_line();
        final = stream_and_watch(kernel_ref, options.timeout, options.interval, deadline);
    } else {
        ui::info("Watching execution…");
        final = plain_poll(kernel_ref, options, deadline);
    }

    blank_line();
    finalise(final, kernel_ref,
             {.timeout = options.timeout,
              .on_timeout = options.on_timeout,
              .success_message = options.success_message,
              .notify = options.notify});
    blank_line();

    if (options.no_pull) {
        ui::info("Skipping pull (--no-pull).");
        return;
    }

    ProjectGuard guard(out_path, kernel_ref);
    api::OutputPull pulled;
    {
        ui::Spinner spinner("Downloading output files…");
        pulled = api::pull_output(kernel_ref, out_path, guard.kept());
    }
    report_output_files(pulled.files, out_path, std::string(NO_OUTPUTS_MESSAGE), "execute",
                        Json{{"ref", kernel_ref}});
    report_refused(pulled.refused);

    if (pull_nb) {
        api::NotebookPull executed;
        {
            ui::Spinner spinner("Downloading executed notebook…");
            executed = api::pull_notebook(kernel_ref, out_path / NOTEBOOK_FOLDER, guard.kept());
        }
        report_refused(executed.refused);
        ui::ok("Executed notebook →  " + executed.notebook.string());
        if (options.cell_report)
            detail::show_cell_report(executed.notebook, out_path, pulled.files);
    }
    blank_line();
    ui::ok("All done.");
}

void settle_after_push(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return;
    const auto pause = std::min<Clock::duration>(detail::scaled(PUSH_SETTLE_SECONDS), left / 2);
    support::interrupt::sleep_for(pause);
    support::interrupt::raise_if_pending();
}

fs::path output_path(const std::string& kernel_ref, const std::optional<std::string>& override) {
    if (override && !override->empty())
        return resolved_folder(*override);
    return paths::kernel_output_dir(kernel_ref);
}

void report_output_files(const std::vector<std::string>& files, const fs::path& out_path,
                         const std::string& empty_message,
                         const std::optional<std::string>& command, const Json& extra) {
    if (command && !command->empty()) {
        Json record = Json::object();
        record["output_dir"] = out_path.string();
        record["files"] = Json::array();
        for (const auto& f : files)
            record["files"].push_back(f);
        record["count"] = files.size();
        for (const auto& [key, value] : extra.items())
            record[key] = value;
        ui::data(record, *command);
    }
    if (files.empty()) {
        ui::warn(empty_message);
        return;
    }
    ui::ok(std::to_string(files.size()) + " file(s) →  " + out_path.string());
    for (const auto& f : files)
        ui::dim("    " + display_name(f, out_path));
}

void report_refused(const std::vector<api::Refused>& refused) {
    // A name from the service is shown on one line whatever it holds: a line feed in it
    // shows as "^J", as every other control character does.
    for (const auto& r : refused)
        ui::warn(support::text::sanitize_for_terminal(
            "Not written: " + r.name + " (" + r.reason + ")", /*keep_newlines=*/false));
}

fs::path resolved_folder(std::string_view typed) {
    return support::files::resolve(support::files::expand_user(typed));
}

std::string display_name(const fs::path& file, const fs::path& root) {
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return file.string();
    return relative.string();
}

namespace detail {

void set_time_scale(double scale) {
    g_time_scale = scale;
}

double time_scale() {
    return g_time_scale.load();
}

Clock::duration scaled(double seconds) {
    const double value = seconds * time_scale();
    // NaN and negative values wait not at all.
    const double bounded = value > 0 ? std::min(value, MAX_WAIT_SECONDS) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

api::Seconds scaled_seconds(double seconds) {
    const double scale = time_scale();
    if (scale == 1.0 && seconds == std::floor(seconds))
        return api::Seconds(static_cast<long long>(seconds));
    return api::Seconds(seconds * scale);
}

}  // namespace detail

}  // namespace tarrow::cli_runs

namespace tarrow::cli {

void execute(cmd::Context& ctx) {
    cli_runs::RunOptions options;
    options.notebook = ctx.opt_text("notebook");
    options.folder = ctx.text("folder");
    options.rt_name = ctx.opt_text("rt_name");
    const auto output_dir = ctx.opt_text("output_dir");
    options.output_dir = output_dir && !output_dir->empty() ? output_dir : ctx.opt_text("save_to");
    options.interval = ctx.integer("interval");
    options.timeout = ctx.integer("timeout");
    options.pull_nb = ctx.flag("pull_nb");
    options.no_pull = ctx.flag("no_pull");
    options.cell_report = !ctx.flag("skip_cell_report");
    options.gpu = ctx.tristate("gpu");
    options.on_timeout = ctx.text("on_timeout");
    options.notify = ctx.flag("notify");
    options.stream_logs = true;
    options.title = std::string(identity::CLI_COMMAND) + "  ·  Execute";
    options.success_message = "Execution complete!";
    cli_runs::run_pipeline(ctx, options);
}

void run(cmd::Context& ctx) {
    cli_runs::RunOptions options;
    options.folder = ctx.text("folder");
    options.rt_name = ctx.opt_text("rt_name");
    options.output_dir = ctx.opt_text("output_dir");
    options.gpu = ctx.tristate("gpu");
    options.interval = ctx.integer("interval");
    options.timeout = ctx.integer("timeout");
    options.pull_nb = ctx.flag("pull_nb");
    options.no_pull = ctx.flag("no_pull");
    options.on_timeout = ctx.text("on_timeout");
    options.stream_logs = false;
    options.cell_report = false;
    options.title = std::string(identity::CLI_COMMAND) + "  ·  Full Run";
    options.success_message = "Run complete!";
    cli_runs::run_pipeline(ctx, options);
}

}  // namespace tarrow::cli
