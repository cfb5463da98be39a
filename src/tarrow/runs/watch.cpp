// The live watch: the calling thread polls the run's status and owns the deadline, while a
// detached streamer thread prints the run's log as it arrives and re-attaches whenever the
// stream ends. The status poll alone decides that the run is over; the end of a stream
// only means "attach again in a moment" (a queued run's stream ends within seconds).
//
// The two threads share one WatchState. Every printed line or notice is written whole
// under `output_lock`, and the streamer tests `muted` inside that lock, so once the watch
// has returned nothing of its streamer reaches the screen, not even from a stream left
// blocked in a read (the detached thread owns its share of the state and ends on its own).
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kaggle/client.h"
#include "support/detached.h"
#include "support/errors.h"
#include "support/notices.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

std::atomic<int> g_live_streams{0};

struct WatchState {
    std::string kernel_ref;
    Clock::time_point deadline;

    // Set by the watching thread when it has seen a terminal state, and on its way out.
    support::Event done;
    // Held while any whole line or notice is printed, and while `muted` is raised.
    std::mutex output_lock;
    bool muted = false;  // guarded by output_lock

    // The resume point in the log's events. Only the streamer touches it while it runs;
    // the drain reads it after `finished` is set (the Event orders the two).
    int seen = 0;
    support::Event finished;
};

// Prints one log event's text: trailing line ends dropped, nothing for an empty text, the
// tracker's ready line in its own style, anything else on standard output as received.
void print_log_line(WatchState& state, const std::string& line) {
    std::string_view stripped = line;
    while (!stripped.empty() && stripped.back() == '\n')
        stripped.remove_suffix(1);
    if (stripped.empty())
        return;
    std::lock_guard guard(state.output_lock);
    if (state.muted)
        return;
    if (stripped.starts_with(identity::TRACKER_READY_PREFIX))
        ui::tracker_line(stripped);
    else
        ui::log_line(stripped);
}

// A notice of the streamer, unless the watch has already returned.
void say(WatchState& state, void (*role)(std::string_view), const std::string& message) {
    std::lock_guard guard(state.output_lock);
    if (!state.muted)
        role(message);
}

// Pauses the streamer until the watch ends, the pause is over, or Ctrl-C; true when the
// streamer should go on.
bool pause(WatchState& state, double seconds) {
    state.done.wait_for(detail::scaled(seconds));
    return !state.done.is_set() && !support::interrupt::pending();
}

void stream(WatchState& state) {
    int failures = 0;
    int idle = 0;
    auto on_line = [&state](const std::string& line) { print_log_line(state, line); };
    // The deadline ends a stream call too: past it nothing of the log is printed any more.
    auto should_stop = [&state] {
        return state.done.is_set() || Clock::now() >= state.deadline;
    };
    while (!state.done.is_set() && Clock::now() < state.deadline &&
           !support::interrupt::pending()) {
        int reached = state.seen;
        try {
            state.seen =
                api::stream_logs(state.kernel_ref, on_line, state.seen, should_stop, &reached);
        } catch (const kaggle::Unavailable&) {
            say(state, ui::warn, "Live log streaming not supported by this kaggle SDK version.");
            say(state, ui::info,
                "Falling back to status polling — upgrade with: pip install --upgrade kaggle");
            return;
        } catch (const std::exception&) {
            // Resume after what the failed attempt did print, so no line comes twice.
            state.seen = reached;
            ++failures;
            idle = 0;
            if (failures >= MAX_RECONNECTS) {
                say(state, ui::warn,
                    "Log stream lost after " + std::to_string(MAX_RECONNECTS) +
                        " retries — continuing status poll.");
                return;
            }
            if (failures > 1)
                say(state, ui::dim,
                    "Log stream reconnecting… (attempt " + std::to_string(failures) + ")");
            if (!pause(state, RECONNECT_DELAY))
                return;
            continue;
        }
        failures = 0;
        if (state.done.is_set() || Clock::now() >= state.deadline)
            return;
        constexpr int last = std::size(STREAM_REATTACH_BACKOFF) - 1;
        const int delay = STREAM_REATTACH_BACKOFF[std::min(idle, last)];
        ++idle;
        if (!pause(state, delay))
            return;
    }
}

void start_streamer(const std::shared_ptr<WatchState>& state) {
    ++g_live_streams;
    try {
        support::detached::start(LOG_STREAM_THREAD, [state] {
            // The watching thread says what a wait holds up; word of one from here would
            // come outside the output lock, and after the watch has muted its streamer.
            const support::notices::QuietWaits quiet;
            try {
                stream(*state);
            } catch (...) {
                // A process exit or an interrupt raised inside a stream call ends the
                // streamer alone; the watching thread decides how the command ends.
            }
            --g_live_streams;
            state->finished.set();
        });
    } catch (...) {
        --g_live_streams;
        state->finished.set();
        throw;
    }
}

// After a terminal state: waits briefly for the streamer, then prints what it had not
// consumed yet; false when the log was not read to its end. A streamer still blocked in a
// read keeps the stream: reading it twice would print lines twice, so the drain is skipped.
//
// The end of a finished run's log is where its results and tracebacks are, so the drain goes
// on while bytes keep arriving, however slowly (a long log, one huge line); it ends after
// STREAM_JOIN_SECONDS in which nothing arrived, and at the deadline (or STREAM_JOIN_SECONDS
// after it began, when the run's end was seen by the last poll at the deadline).
bool drain_remaining_logs(WatchState& state) {
    const auto join = detail::scaled(STREAM_JOIN_SECONDS);
    if (!state.finished.wait_for(join))
        return false;
    const Clock::time_point until = std::max(state.deadline, Clock::now() + join);
    const kaggle::ArrivalClock arrivals;
    int reached = state.seen;
    int last_reached = reached;
    Clock::time_point last_event = Clock::now();
    bool cut = false;
    auto over = [&] {
        const auto now = Clock::now();
        if (reached != last_reached) {
            last_reached = reached;
            last_event = now;
        }
        cut = now - std::max(arrivals.last(), last_event) > join || now >= until;
        return cut;
    };
    try {
        const kaggle::CallDeadline bound(until);
        state.seen = api::stream_logs(
            state.kernel_ref, [&state](const std::string& line) { print_log_line(state, line); },
            state.seen, over, &reached);
        return !cut;
    } catch (const support::WriteError&) {
        throw;  // our own output failing is the command's failure, not the stream's
    } catch (const kaggle::Unavailable&) {
        return true;  // no live log at all: the streamer has said so already
    } catch (const std::exception&) {
        return false;
    }
}

// The watch's result at the deadline: the last record obtained, marked as timed out.
WatchResult timeout_result(api::RunStatus latest, bool known, long long timeout) {
    latest.status = "timeout";
    latest.failure = "Timed out after " + std::to_string(timeout) + "s";
    return {std::move(latest), known};
}

// Sets `done` and raises the mute on every way out of the watch.
struct ExitSteps {
    WatchState& state;
    ~ExitSteps() {
        state.done.set();
        std::lock_guard guard(state.output_lock);
        state.muted = true;
    }
};

}  // namespace

WatchResult stream_and_watch(const std::string& kernel_ref, long long timeout,
                             long long poll_interval, Clock::time_point deadline) {
    auto state = std::make_shared<WatchState>();
    state->kernel_ref = kernel_ref;
    state->deadline = deadline;
    start_streamer(state);
    ExitSteps exit_steps{*state};

    const auto interval = detail::scaled(std::max<long long>(poll_interval, MIN_POLL_INTERVAL));
    api::RunStatus latest;
    bool known = false;
    std::optional<std::string> last;
    int failures_in_row = 0;

    for (;;) {
        std::optional<api::RunStatus> polled;
        try {
            const kaggle::CallDeadline bound(deadline);
            polled = api::kernel_status(kernel_ref);
        } catch (const kaggle::DeadlineReached&) {
            // The time is up inside the request: the deadline test below ends the watch.
        } catch (const std::exception& e) {
            // Transient failures stay quiet; a streak of them is said once, so a watch that
            // can no longer see the run does not look like a run that is simply long.
            if (++failures_in_row == STATUS_FAILURES_BEFORE_WARNING) {
                std::lock_guard guard(state->output_lock);
                ui::warn("Status checks keep failing (" +
                         std::to_string(STATUS_FAILURES_BEFORE_WARNING) +
                         " in a row): " + e.what());
            }
        }
        if (polled) {
            failures_in_row = 0;
            latest = std::move(*polled);
            // An answer whose state is blank tells nothing of the run: it stays unknown.
            known = latest.status != "unknown";
            const std::string state_now = support::text::to_lower(latest.status);
            try {
                if (state_now != last) {
                    last = state_now;
                    if (state_now != "running" && state_now != "queued") {
                        std::lock_guard guard(state->output_lock);
                        ui::transition_line(state_now);
                    }
                }
                if (api::is_terminal(state_now)) {
                    state->done.set();
                    if (!drain_remaining_logs(*state))
                        say(*state, ui::warn,
                            "The rest of the log did not arrive in time — read it whole with:  " +
                                std::string(identity::CLI_COMMAND) + " logs " + kernel_ref);
                    return {latest, true};
                }
            } catch (const support::WriteError&) {
                throw;  // our own output failing ends the command
            } catch (const std::exception&) {
                if (api::is_terminal(state_now))
                    return {latest, true};
            }
        }

        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero())
            return timeout_result(latest, known, timeout);
        state->done.wait_for(std::min<Clock::duration>(interval, remaining));
        support::interrupt::raise_if_pending();
    }
}

int live_log_streams() {
    return g_live_streams.load();
}

}  // namespace tarrow::cli_runs
