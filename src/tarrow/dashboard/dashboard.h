// The folder dashboard/ is the live dashboard: this module, its state and key map
// (state.cpp), its quota line (quota.cpp), its frame renderers (render.cpp), its
// background workers (workers.cpp) and its entry with the main loop (entry.cpp).
//
// The live dashboard: a full-screen monitor of the user's notebooks, one attached run
// (its state and the tail of its log) and the account's quota, opened by the `ui` command
// and by the shell's `ui` builtin.
//
// Collecting is apart from drawing. Three pollers ("tarrow-notebooks", "tarrow-status",
// "tarrow-quota") and one log streamer ("tarrow-dashboard-log-stream") ask Kaggle through
// the service adapter, each at its own cadence, and write what they learn into the one
// shared DashboardState, every change under its single lock. The main thread takes one
// private Snapshot per frame and hands it to the pure frame renderers, which never take a
// lock; the full-screen display of src/term paints the frame four times a second. The key
// reader thread only queues keystrokes; the main loop hands them to the key map before
// each frame. Workers never print and never let an error out: every failure becomes the
// state's `error` (transient) or `fatal` (first reason a worker stopped for good) line.
//
// The dashboard only reads, with one exception: the `x` key closes the view, runs
// `execute` for the dashboard's project through the in-process dispatcher on the plain
// terminal, waits for Enter and opens the view again. It owns the terminal while it
// shows: cbreak mode, the alternate screen and the hidden cursor are given back on every
// way out (q, Esc, Ctrl-C, SIGTERM, SIGHUP, end of input, an error), and frames are
// painted on the terminal whatever JSON mode says.
//
// Outside text (log lines, refs, error texts, the user name) is made safe before it
// enters a frame: escape sequences removed, controls shown in caret form, tabs expanded,
// line breaks folded, so that every line takes exactly one row. A log event is split into
// its lines and each line is cleaned once, when it is stored; a frame copies and cuts only
// the lines the pane can show, so a long log costs nothing while nothing happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "support/sync.h"
#include "tarrow/api/api.h"
#include "term/keyboard.h"
#include "term/render.h"
#include "term/screen.h"

namespace kaggle {
struct AcceleratorQuota;
}

namespace tarrow::dashboard {

namespace fs = std::filesystem;

// ---- constants --------------------------------------------------------------------------

// Exit codes. (EXIT_FAILURE is a macro of <cstdlib>, hence EXIT_FAILED.)
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;       // no styled renderer, or stopped by an error
inline constexpr int EXIT_NO_TERMINAL = 2;  // no usable terminal

inline constexpr double NOTEBOOKS_EVERY = 60.0;      // seconds between notebook-list polls
inline constexpr double QUOTA_EVERY = 120.0;         // seconds between user name and quota polls
inline constexpr int DEFAULT_INTERVAL = 15;          // default seconds between run-status polls
inline constexpr double MIN_INTERVAL = 1.0;          // floor of the run-status period
inline constexpr double TICK = 0.25;                 // seconds between frames
inline constexpr double STREAM_REATTACH = 2.0;       // pause after a stream ended cleanly
inline constexpr double STREAM_RETRY = 5.0;          // pause after a stream failed
inline constexpr double WAIT_SLICE = 0.5;            // the longest a worker waits without looking
inline constexpr std::size_t LOG_LINES = 2000;       // log lines the state keeps
inline constexpr std::size_t LOG_LINE_BYTES = 4096;  // bytes of one stored log line at most
inline constexpr int NOTEBOOK_PAGE_SIZE = 30;        // notebooks asked for per poll
inline constexpr std::string_view STREAM_THREAD_NAME = "tarrow-dashboard-log-stream";
inline constexpr std::string_view KEYS_THREAD_NAME = "tarrow-keys";

inline constexpr std::size_t RUN_PANEL_HEIGHT = 8;  // rows of the run box, borders included
// Rows the log pane's lines cannot use: header 3, footer 3, run box, the pane's borders.
inline constexpr std::size_t CHROME_HEIGHT = RUN_PANEL_HEIGHT + 6 + 2;
// Rows the notebook pane's rows cannot use: header 3, footer 3, the pane's borders.
inline constexpr std::size_t NOTEBOOK_CHROME = 8;
// The smallest screen a whole frame fits: every fixed region and one log line.
inline constexpr std::size_t MIN_HEIGHT = CHROME_HEIGHT + 1;
inline constexpr std::size_t MIN_WIDTH = 40;

// The footer's key map text.
inline constexpr std::string_view KEY_HINTS =
    "q quit  j/k move  Enter attach  r refresh  f follow  x execute";
// The run box's line when Enter finds nothing to attach to.
inline constexpr std::string_view NOTHING_TO_ATTACH = "Nothing to attach to yet.";
// The one line shown instead of a frame on a screen smaller than MIN_WIDTH × MIN_HEIGHT.
inline constexpr std::string_view TOO_SMALL = "terminal too small — 40×17 needed";
static_assert(MIN_WIDTH == 40 && MIN_HEIGHT == 17, "TOO_SMALL names the smallest screen");

// The one action that the main loop runs outside the view.
enum class Action { execute };

// ---- quota line -------------------------------------------------------------------------

// One accelerator's week: hours used and allowed, none when Kaggle gave no value.
struct QuotaEntry {
    std::optional<double> used;
    std::optional<double> total;
    friend bool operator==(const QuotaEntry&, const QuotaEntry&) = default;
};

// The account's quota as the dashboard keeps it.
struct Quota {
    std::optional<QuotaEntry> gpu;
    std::optional<QuotaEntry> tpu;
    std::string resets;  // ISO-8601 text, "" when none was given
    friend bool operator==(const Quota&, const Quota&) = default;
};

// Seconds as hours; none stays none.
std::optional<double> quota_hours(std::optional<double> seconds);
// The quota record of Kaggle's quota answer.
Quota quota_from_response(const kaggle::AcceleratorQuota& response);
// The footer's quota text: "quota …" before the first fetch, else
// "GPU 17.5/30.0h left   TPU —   resets 2025-06-14 00:00".
std::string format_quota(const std::optional<Quota>& quota);

// ---- state ------------------------------------------------------------------------------

// Everything a frame shows: the private copy the main thread takes once per frame.
struct Snapshot {
    std::optional<fs::path> project;
    std::string username;
    std::vector<api::KernelSummary> notebooks;
    int selected = 0;
    std::optional<std::string> ref;
    api::RunStatus status;
    std::deque<std::string> logs;
    std::optional<Quota> quota;
    bool follow = true;
    std::string error;
    std::string fatal;
    std::int64_t generation = 0;
    std::optional<Action> pending;
};

// The one record the dashboard's threads share. Every operation takes the single lock
// for its reads and writes and releases it before setting any event; nothing waits,
// sleeps or calls Kaggle while holding it. `stop` is set once, by quit(), and never reset.
class DashboardState {
  public:
    DashboardState(std::optional<fs::path> project, std::optional<std::string> ref);
    DashboardState(const DashboardState&) = delete;
    DashboardState& operator=(const DashboardState&) = delete;

    // The project folder, fixed at construction (read without the lock).
    const std::optional<fs::path>& project() const { return project_; }
    // Set when the dashboard quits; the workers and the main loop end on it.
    support::Event& stop() { return stop_; }
    bool stopping() const { return stop_.is_set(); }

    // ---- readers
    // The private copy of everything a frame shows; of the log only the newest `log_tail`
    // lines when given (what a pane can show), else all of it.
    Snapshot snapshot(std::optional<std::size_t> log_tail = std::nullopt) const;
    // The attached ref and the attachment counter, read in one hold.
    std::pair<std::optional<std::string>, std::int64_t> attachment() const;
    bool following() const;
    // Whether `generation` is still the current attachment and the status last fetched for
    // the attached ref is a final one (complete, error, cancelled).
    bool run_over(std::int64_t generation) const;
    // How many times every poller was asked to answer now (request_refresh).
    std::int64_t refreshes() const;

    // ---- writers (the workers)
    // Replaces the list and brings the highlight back into range; the attachment stays.
    void set_notebooks(std::vector<api::KernelSummary> rows);
    // Stores the status fetched for `asked` (the ref attached when the poll began), unless
    // another notebook has been attached since: that answer is dropped. A run
    // of the attached notebook that was over (by the status fetched before, or by the log
    // stream's answer, whole_log_read) and is queued or running again is a new run, started
    // elsewhere: its log begins a fresh pane (as restart_log does).
    void set_status(api::RunStatus status, std::optional<std::string> asked = std::nullopt);
    void set_quota(std::optional<Quota> quota);
    void set_username(std::optional<std::string> name);
    // The newest transient problem wins; an empty message clears it.
    void set_error(std::string message);
    // The first reason a worker stopped for good stays.
    void set_fatal(std::string message);
    // Appends one log event, as the lines a terminal would show of it: split at its line
    // breaks (the final ones are framing and show nothing), of each line only what follows
    // its last carriage return, each made fit for one row (one_row) and cut to
    // LOG_LINE_BYTES; the oldest lines dropped at LOG_LINES. An event that did not end its
    // line leaves its row open: the next event redraws that row when it goes back to the
    // row's start first (a progress bar sent frame by frame, "\r 10%|#|", "\r 20%|##|", …),
    // and a line feed before any text only ends it. With `generation`, only while that
    // attachment is still the current one, so a line of a stream left behind by an attach
    // never lands in the new pane.
    void append_log(std::string_view event, std::optional<std::int64_t> generation = std::nullopt);
    // A new run of the attached notebook: while `generation` is still the current
    // attachment, the pane is emptied and the attachment counter moves on, so the log
    // streamer starts again from the run's first line. False when it had moved on already.
    bool restart_log(std::int64_t generation);
    // The log stream answered with the whole log of a run that is over (not a live stream):
    // while `generation` is still the current attachment, the run counts as over for
    // set_status, whatever the status polls have said, so the poller tells a new run.
    void whole_log_read(std::int64_t generation);

    // ---- user commands (the keys, the entry)
    // Moves the highlight by `delta`, clamped to the list.
    void move(int delta);
    // Attaches `ref`, or the highlighted row's ref when none: a new status, an empty log,
    // the next generation, the error cleared, every poller woken. Nothing to attach to:
    // the error says so and nothing else changes.
    void attach(std::optional<std::string> ref = std::nullopt);
    void toggle_follow();
    // Clears the error and wakes every poller.
    void request_refresh();
    void request(Action action);
    // The pending action, consumed; none once quit() was called.
    std::optional<Action> take_request();
    // Sets `stop` and then wakes every poller.
    void quit();
    // A new wake event for one poller, registered.
    std::shared_ptr<support::Event> new_wakeup();

  private:
    // The highlighted row's ref; the lock must be held.
    std::optional<std::string> selected_ref() const;
    std::vector<std::shared_ptr<support::Event>> wakeups_copy() const;

    // A new run: the pane emptied and the next generation; the lock must be held.
    void begin_run();

    // Where the last log event left the cursor: on a new line, at the end of the pane's
    // last row (left open), or back at that row's start (a carriage return that the next
    // text draws over).
    enum class LogCursor { new_line, row_end, row_start };

    const std::optional<fs::path> project_;
    mutable std::mutex lock_;
    Snapshot data_;  // guarded by lock_ (its `project` mirrors project_; `logs` unused)
    std::deque<std::string> logs_;          // guarded by lock_: the log tail, cleaned lines
    LogCursor cursor_ = LogCursor::new_line;  // guarded by lock_
    std::optional<std::string> status_of_;  // guarded by lock_: the ref data_.status is of
    bool whole_log_ = false;                // guarded by lock_: see whole_log_read
    std::int64_t refreshes_ = 0;            // guarded by lock_
    std::vector<std::shared_ptr<support::Event>> wakeups_;  // guarded by lock_
    support::Event stop_;
};

// ---- key map ----------------------------------------------------------------------------

// Runs the command bound to `key` ("q", Esc, "j", "k", "\r", "\n", "r", "f", "x");
// false when nothing is bound to it.
bool handle_key(std::string_view key, DashboardState& state);
// The key map's text of a keystroke: Up is "k", Down "j", a lone Esc the escape
// character, any other sequence the empty text.
std::string key_text(const term::Key& key);

// ---- frame renderers --------------------------------------------------------------------

// The rows of the notebook pane to show: a half-open range [first, second).
std::pair<int, int> notebook_window(int count, int selected, std::optional<int> height);

// Renderers of one snapshot. Heights of none set no limit.
term::Panel render_header(const Snapshot& state, const std::optional<std::string>& now = {});
term::Panel render_notebooks(const Snapshot& state, std::optional<int> height = {});
term::Panel render_run(const Snapshot& state);
term::Panel render_logs(const Snapshot& state, std::optional<int> height = {});
term::Panel render_footer(const Snapshot& state);
// The whole frame as regions: header, notebooks | (run / logs), footer. The panes refer
// to `state`, which must outlive the layout.
term::Layout build_layout(const Snapshot& state, const std::optional<std::string>& now = {},
                          std::optional<int> log_height = {},
                          std::optional<int> notebook_height = {});
// Log lines and notebook rows that fit a screen of `rows` (log_height: the most log lines
// a frame of that screen shows).
int log_height(std::size_t rows);
int notebook_height(std::size_t rows);
// The frame for a screen of width × height: the layout with the heights that fit, or the
// one-line TOO_SMALL notice on a screen too small for it.
term::Rows draw_frame(const Snapshot& state, std::size_t width, std::size_t height,
                      const std::optional<std::string>& now = {});

// Outside text made fit for one row of a frame: escape sequences removed, other controls
// in caret form, tabs expanded, each run of line breaks folded into one blank.
std::string one_row(std::string_view text);

// ---- workers ----------------------------------------------------------------------------

// The pauses of the workers; tests shorten them.
struct Timings {
    double notebooks_every = NOTEBOOKS_EVERY;
    double quota_every = QUOTA_EVERY;
    double min_interval = MIN_INTERVAL;
    double stream_reattach = STREAM_REATTACH;
    double stream_retry = STREAM_RETRY;
    double slice = WAIT_SLICE;
};

// Starts the three pollers and the log streamer as detached threads that share `state`
// and end on their own once it stops.
void start_workers(const std::shared_ptr<DashboardState>& state, double interval,
                   const Timings& timings = {});

// The workers of any dashboard of this process still running (they outlive its view until
// their pause or request ends).
int running_workers();

// The kernel ref the project folder's kernel-metadata.json names; none for no folder, no
// file, a file that cannot be read or parsed, or no usable "id".
std::optional<std::string> project_ref(const std::optional<fs::path>& project);

// ---- entry ------------------------------------------------------------------------------

// How the dashboard is opened.
struct Opening {
    // The folder the `ui` command names (its --dir); when given and not empty it wins.
    std::optional<fs::path> project;
    // The shell's project, for the shell's bare `ui`.
    std::optional<fs::path> session_project;
    // Seconds between run-status polls (floored at MIN_INTERVAL by the status poller).
    double interval = DEFAULT_INTERVAL;
    Timings timings = {};
};

// Opens the live dashboard and returns its exit code when the user quits: EXIT_OK,
// EXIT_FAILED (no styled renderer, or stopped by an error) or EXIT_NO_TERMINAL. Never
// ends the process; a request to end it (support::ProcessExit) passes through after the
// terminal is restored.
int run(const Opening& opening);

namespace detail {

// One line naming an error: its kind, ": " and the first line of its message.
std::string brief(const std::exception& error);
// One line a person can act on for a request to end the process.
std::string fatal_line(const support::ProcessExit& exit);
// The interruptible pause of a poller: false when the dashboard is quitting. A wake of
// `wake` ends it early (the event is cleared).
bool pause(DashboardState& state, support::Event& wake, double seconds, double slice);

// The worker bodies, run on the calling thread.
void poll_notebooks(const std::shared_ptr<DashboardState>& state, const Timings& timings);
void poll_status(const std::shared_ptr<DashboardState>& state, double interval,
                 const Timings& timings);
void poll_account(const std::shared_ptr<DashboardState>& state, const Timings& timings);
void stream(const std::shared_ptr<DashboardState>& state, const Timings& timings);

// The `x` step on the plain terminal, with the view closed: the heading, `execute` (run by
// `execute`, which returns its exit code), the "exit N" note, a fresh log when the run was
// of the attached notebook, the Enter prompt (`enter` false: end of input or Ctrl-C, and
// the dashboard quits), then every poller asked to answer at once.
void run_execute(DashboardState& state, const std::function<int()>& execute,
                 const std::function<bool()>& enter);
// The report of an error that stopped the dashboard, on standard error.
void report_stop(const std::exception& error);

}  // namespace detail

}  // namespace tarrow::dashboard
