// The folder runs/ is this module, one .cpp file per step or command.
//
// The project and run commands, and the run pipeline behind `execute` and `run`.
//
// It owns the whole road of one run as the user sees it: the runtime choice and the
// project gate, the tracker cell around the push, the pause after the push, the live watch
// (a status poll on the calling thread that owns the deadline, beside a detached thread
// that streams the log), the verdict that turns the final state into an exit status, and
// the pull of outputs and the executed notebook, and the per-cell report printed at the end
// (rows from the tracker's progress file when this run's pull brought one home, else from
// the executed notebook; the report only displays and never fails the run). The command
// bodies themselves are the functions of tarrow::cli that the command tree binds.
//
// Deadlines live on the monotonic clock, and every pause is a wait the interrupt bridge
// ends, so Ctrl-C and SIGTERM are noticed at once. Nothing here speaks HTTP: every remote
// effect goes through tarrow::api.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json.h"
#include "tarrow/api/api.h"

namespace cmd {
class Context;
}

namespace tarrow::cli_runs {

namespace fs = std::filesystem;
using support::json::Json;
using Clock = std::chrono::steady_clock;

// The longest pause between the push and the first look at the run, in seconds.
inline constexpr int PUSH_SETTLE_SECONDS = 5;
// The shortest pause between two status polls, whatever --interval says, in seconds.
inline constexpr int MIN_POLL_INTERVAL = 1;
// The longest pause or budget the clock is asked for, in seconds (about a century): a
// larger --interval or --timeout means "no limit" in practice and must not overflow.
inline constexpr double MAX_WAIT_SECONDS = 100.0 * 365 * 24 * 3600;

// Pauses of the log streamer after consecutive clean ends of the stream, in seconds.
inline constexpr int STREAM_REATTACH_BACKOFF[] = {2, 5, 10};
// The longest wait for the streamer to finish before the final drain, and the longest the
// drain waits for a new event, in seconds.
inline constexpr double STREAM_JOIN_SECONDS = 2.0;
// Consecutive failed stream attempts after which the streamer gives up.
inline constexpr int MAX_RECONNECTS = 5;
// Seconds between a failed stream attempt and the next one.
inline constexpr int RECONNECT_DELAY = 2;
// The time the cancel after a missed deadline gets for all its requests, in seconds.
inline constexpr double CANCEL_SECONDS = 10.0;
// Consecutive failed status polls after which the watch says so once.
inline constexpr int STATUS_FAILURES_BEFORE_WARNING = 3;

// The name of a live log-streamer thread, as the shell speaks of it.
inline constexpr std::string_view LOG_STREAM_THREAD = "tarrow-log-stream";

// The address of code pages on Kaggle's site; a kernel's page is this, owner, "/", slug.
inline constexpr std::string_view KAGGLE_CODE_URL = "https://www.kaggle.com/code/";

// What one run asks for: the parameters of the run pipeline.
struct RunOptions {
    std::string folder = ".";               // the project folder as typed
    std::optional<std::string> notebook;    // a local notebook to copy in before the push
    std::optional<std::string> rt_name;     // --runtime
    std::optional<bool> gpu;                // --gpu / --no-gpu
    std::optional<std::string> output_dir;  // an explicit output folder
    long long interval = 15;                // seconds between status polls
    long long timeout = 3600;               // the run's time budget in seconds
    bool pull_nb = false;                   // also pull the executed notebook
    bool no_pull = false;                   // pull nothing after the run
    std::string on_timeout = "warn";        // "warn" or "cancel"
    bool stream_logs = true;                // the live watch rather than the plain poll
    bool cell_report = true;                // inject the tracker and print the cell report
    std::string title;                      // heading of the run banner
    std::string success_message;            // the verdict's line for a completed run
    bool notify = false;                    // ring the terminal bell when the run ends
};

// A whole run: returns after a completed run (or after "Skipping pull (--no-pull)."); every
// other ending is a support::ProcessExit (1, or 124 at the deadline), a usage error of
// the framework, or an interrupt. The project's lock (runtime::lock_project) is held from
// the first check to the end of the push, and everything that can refuse the run is checked
// before the first write. The user's notebook is restored whatever happens; a local notebook
// copied over it stays only when Kaggle accepted the push. The deadline counts from the
// start, so it also ends a wait for the project's lock (with the timeout report, nothing
// pushed).
void run_pipeline(cmd::Context& ctx, const RunOptions& options);

// ---- project gate and runtime choice ----------------------------------------------------

// The path of kernel-metadata.json in `folder`; otherwise prints the gate's two lines and
// ends with status 1. A kernel-metadata.json or runtime.json that is a link leading out of
// the folder ends it too (refuse_link_out). Writes nothing, but clears a project's folder
// of the temporary files of project_file_names that killed runs left there an hour ago or
// more (support::files::remove_stale_temporaries): every command that takes a project
// passes through here.
fs::path require_project(const fs::path& folder);
// The names of the files tarrow replaces atomically in the project folder itself:
// kernel-metadata.json, runtime.json and, when "code_file" names a file in the folder, the
// notebook and the original kept beside it when the user changed it during a push.
std::vector<std::string> project_file_names(const fs::path& folder);
// Ends with an error line and status 1 when the project file `name` is a symbolic link to
// somewhere outside `folder` (dangling or not): commands read and rewrite it where it stands.
void refuse_link_out(const fs::path& folder, std::string_view name);
// Seeds runtime.json in a project folder that has none.
void ensure_init(const fs::path& folder);
// The subfolder of the output folder that the executed notebook is pulled into.
inline constexpr std::string_view NOTEBOOK_FOLDER = "_notebook";

// Keeps a pull out of the files of every project it writes into. A folder a file would be
// written into or through (the output folder itself included) is a project when it holds
// kernel-metadata.json the first time the pull comes to it; its kernel-metadata.json,
// runtime.json and the notebook its "code_file" names are kept as they are (a metadata file
// that cannot be read still keeps the two fixed names). One folder is not a project: the
// NOTEBOOK_FOLDER of the output folder that an earlier pull of the same kernel made (its
// kernel-metadata.json names this kernel and a code file named after it), which the notebook
// pull refreshes. A folder is judged once; the answer holds for the rest of the command. A
// symbolic link on the way is not looked through (the pull refuses to write through it).
// One thread only.
class ProjectGuard {
  public:
    ProjectGuard(fs::path out_path, std::string kernel_ref);
    // Whether the file at `path`, below the resolved output folder, is kept as it is.
    bool keeps(const fs::path& path);
    // keeps() in the form the pulls take; the guard must outlive the pull.
    api::KeptFile kept() {
        return [this](const fs::path& path) { return keeps(path); };
    }

  private:
    // The project files of `folder` when it is a project.
    std::vector<fs::path> project_files(const fs::path& folder) const;

    fs::path out_path_;
    std::string kernel_ref_;
    std::map<fs::path, bool> judged_;  // folders looked at: whether each is a link
    std::set<fs::path> kept_;          // the files of the projects among them
};
// One runtime name from --runtime and --gpu/--no-gpu, or nullopt for the active runtime;
// a usage error when both are given. Reads and writes nothing.
std::optional<std::string> runtime_choice(cmd::Context& ctx,
                                          const std::optional<std::string>& rt_name,
                                          std::optional<bool> gpu);
// (name, config) of the chosen runtime, or of the active one when none was chosen, from
// runtime.json or, while the folder has none, from the document seeding would write; writes
// nothing. A name the project lacks prints three lines and ends with status 1.
std::pair<std::string, Json> select_runtime(const fs::path& folder,
                                            const std::optional<std::string>& chosen);
// One line per field where kernel-metadata.json disagrees with `config`; reads only.
std::vector<std::string> runtime_drift(const fs::path& folder, const Json& config);

// ---- verdict ----------------------------------------------------------------------------

// How the watch ended: the final record, and whether the last status answer obtained gave
// the run's state (none may have come, or only answers that named no state).
struct WatchResult {
    api::RunStatus status;
    bool status_known = true;
};

struct VerdictOptions {
    long long timeout = 3600;  // the --timeout value, only printed
    std::string on_timeout = "warn";
    std::string success_message = "Run complete!";
    bool notify = false;
};

// Returns only for a completed run (after the success line); every other state ends the
// command: 1 for failed, cancelled or unknown states, 124 at the deadline.
void finalise(const WatchResult& final, const std::string& kernel_ref,
              const VerdictOptions& options);
// The timeout report; always ends with status 124.
[[noreturn]] void handle_timeout(const std::string& kernel_ref, long long timeout,
                                 const std::string& on_timeout, bool status_known = true);
// The timeout report of a run whose deadline passed before anything was pushed, `why`
// saying what held it up; always ends with status 124.
[[noreturn]] void handle_unpushed_timeout(long long timeout, const std::string& why);
// Says, for a push interrupted after its request went out and before Kaggle answered it, that
// the run may have started, where to stop it and how to look at it. Never raises.
void report_unanswered_push(const std::string& kernel_ref) noexcept;
// The kernel's page on Kaggle's site.
std::string kernel_url(const std::string& kernel_ref);
// Rings the terminal bell on standard error when that is a terminal; never fails.
void ring_bell();
// A fresh poll-tick printer: prints a tick line whenever the state changes.
std::function<void(const api::RunStatus&)> tick_reporter();
// The plain poll with a fresh tick printer: polls every `interval` seconds (at least
// MIN_POLL_INTERVAL) until the run is terminal or `timeout` seconds have passed, both on the
// scaled clock.
WatchResult poll_with_ticks(const std::string& kernel_ref, long long interval, double timeout);

// ---- live watch -------------------------------------------------------------------------

// Watches the run until a terminal state or the deadline, streaming its log meanwhile.
// When it returns, its streamer prints nothing more.
WatchResult stream_and_watch(const std::string& kernel_ref, long long timeout,
                             long long poll_interval, Clock::time_point deadline);

// How many log-streamer threads are still alive (a stream left blocked in a read after its
// watch returned counts until it ends).
int live_log_streams();

// ---- outputs ----------------------------------------------------------------------------

// The pause between the push and the first status poll: at most PUSH_SETTLE_SECONDS and
// never more than half of the time left before the deadline.
void settle_after_push(Clock::time_point deadline);
// Where a kernel's outputs land: the explicit folder resolved and used as named, else the
// kernel's folder under the output directory.
fs::path output_path(const std::string& kernel_ref, const std::optional<std::string>& override);
// Describes one pull: the JSON record (with `command`), then the human listing.
void report_output_files(const std::vector<std::string>& files, const fs::path& out_path,
                         const std::string& empty_message,
                         const std::optional<std::string>& command = std::nullopt,
                         const Json& extra = Json::object());
// A pulled file's name in a listing: relative to `root` when it lies under it.
std::string display_name(const fs::path& file, const fs::path& root);
// One warning line ("Not written: ") per name a pull or download refused to write, each
// on one line whatever the name holds.
void report_refused(const std::vector<api::Refused>& refused);

// ---- commands on a pushed kernel --------------------------------------------------------

// The kernel a command is about: `kernel_ref` when given and not empty, else the "id" of
// kernel-metadata.json in `folder`. Either way it must have the owner/slug form, since it
// becomes a folder name and a part of request paths and URLs. Without a ref and without a
// metadata file, or with a malformed ref, prints an error and a hint and ends with status
// 1; an unreadable or invalid metadata file, or one without "id", is an ordinary error.
std::string resolve_ref(const std::optional<std::string>& kernel_ref, const std::string& folder);

// A folder typed by the user: "~" expanded, made absolute, links resolved.
fs::path resolved_folder(std::string_view typed);

namespace detail {

// Prints the "Cell Execution Report" of a run, or nothing when neither source yields a
// row. `notebook_path` is the executed notebook as pulled; `outputs_dir` the run's output
// folder (none: the progress file is not looked for); `pulled_files` the files this run's
// pull wrote (api::OutputPull::files), so a progress file an earlier run left in a reused
// folder is never taken for this run's.
void show_cell_report(const fs::path& notebook_path, const std::optional<fs::path>& outputs_dir,
                      const std::vector<std::string>& pulled_files);

// Every pause and deadline of a run is multiplied by this factor (1 in the program; tests
// shrink it so that a watch of minutes runs in milliseconds).
void set_time_scale(double scale);
double time_scale();
// `seconds` as a duration on the scaled clock; a value too large for the clock (or a
// deadline made from it) saturates at MAX_WAIT_SECONDS, a negative one gives zero.
Clock::duration scaled(double seconds);
// `seconds` on the scaled clock, as the adapter's polls take it (whole numbers stay whole
// when nothing is scaled, so the adapter's timeout text reads as typed).
api::Seconds scaled_seconds(double seconds);

}  // namespace detail

}  // namespace tarrow::cli_runs
