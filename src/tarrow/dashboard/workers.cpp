// The background workers: three pollers and the log streamer. Each is a detached thread
// owning its share of the state; it asks Kaggle through the adapter outside the state's
// lock, hands the answer to one writer, and turns every failure into the state's error
// line (or, for a request to end the process, its fatal line, and ends). Every pause is a
// wait in slices of at most `slice` seconds that the dashboard's end cuts short; a pending
// Ctrl-C (the main thread quits on it) never makes a worker spin.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "kaggle/client.h"
#include "support/detached.h"
#include "support/json.h"
#include "support/notices.h"
#include "support/text.h"
#include "tarrow/dashboard/dashboard.h"
#include "tarrow/state/identity.h"

namespace tarrow::dashboard {

namespace {

using Seconds = std::chrono::duration<double>;

// Waits on `event` for at most `seconds`. While an interrupt is pending every event wait
// returns at once, so the slice is slept instead: never a busy loop.
bool wait_event(support::Event& event, double seconds) {
    if (support::interrupt::pending()) {
        std::this_thread::sleep_for(Seconds(std::max(seconds, 0.0)));
        return event.is_set();
    }
    return event.wait_for(Seconds(seconds));
}

// The streamer's pause: false when the dashboard is quitting.
bool pause_stream(DashboardState& state, double seconds, double slice) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(seconds);
    while (!state.stopping()) {
        const double left = Seconds(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        wait_event(state.stop(), std::min(left, slice));
    }
    return false;
}

// Workers running in this process, counted down once a thread has let go of everything it
// held.
std::atomic<int> g_running{0};

void start(const std::shared_ptr<DashboardState>& state, std::string name,
           std::function<void(const std::shared_ptr<DashboardState>&)> body) {
    std::shared_ptr<DashboardState> shared = state;
    g_running.fetch_add(1);
    try {
        support::detached::start(name, [state = std::move(shared),
                                        body = std::move(body)]() mutable {
            {
                // Everything the thread holds is let go inside this block, before the count.
                const auto held = std::move(state);
                const auto run = std::move(body);
                // Word of a wait (a store lock, another thread's sign-in) would land on the
                // full-screen view: a worker waits in silence, its state says what it met.
                const support::notices::QuietWaits quiet;
                try {
                    run(held);
                } catch (...) {
                    // A worker never takes the program down; what it met is on the state
                    // already.
                }
            }
            g_running.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        g_running.fetch_sub(1);
        throw;
    }
}

// How one poll ended: answered, failed (the worker goes on), or ended the worker.
enum class Outcome { ok, failed, ended };

// Runs one poll; failures become the state's lines.
Outcome guarded(DashboardState& state, std::string_view label, const std::function<void()>& poll) {
    try {
        poll();
        return Outcome::ok;
    } catch (const support::ProcessExit& exit) {
        state.set_fatal(std::string(label) + detail::fatal_line(exit));
        return Outcome::ended;
    } catch (const std::exception& error) {
        state.set_error(std::string(label) + detail::brief(error));
        return Outcome::failed;
    } catch (const support::Interrupted&) {
        // Ctrl-C reached the request: the main thread quits or the dispatcher has it.
        return Outcome::failed;
    }
}

}  // namespace

namespace detail {

std::string brief(const std::exception& error) {
    const std::string text = support::text::strip(error.what());
    const std::vector<std::string> lines = support::text::split_lines(text);
    const std::string first = lines.empty() ? "" : support::text::strip(lines.front());
    const std::string kind = support::error_kind(error);
    return first.empty() ? kind : kind + ": " + first;
}

std::string fatal_line(const support::ProcessExit& exit) {
    if (exit.has_message()) {
        const std::vector<std::string> lines =
            support::text::split_lines(support::text::strip(exit.message()));
        if (!lines.empty()) {
            std::string first = support::text::strip(lines.front());
            if (!first.empty())
                return first;
        }
    }
    return "Kaggle refused the request — try " + std::string(identity::CLI_COMMAND) +
           " auth --status";
}

bool pause(DashboardState& state, support::Event& wake, double seconds, double slice) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(seconds);
    while (!state.stopping()) {
        const double left = Seconds(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        if (wait_event(wake, std::min(left, slice))) {
            wake.clear();
            return !state.stopping();
        }
    }
    return false;
}

void poll_notebooks(const std::shared_ptr<DashboardState>& state, const Timings& timings) {
    const auto wake = state->new_wakeup();
    for (;;) {
        const Outcome outcome = guarded(*state, "notebooks: ", [&] {
            state->set_notebooks(api::list_kernels(true, "", NOTEBOOK_PAGE_SIZE));
        });
        if (outcome == Outcome::ended)
            return;
        if (!pause(*state, *wake, timings.notebooks_every, timings.slice))
            return;
    }
}

void poll_status(const std::shared_ptr<DashboardState>& state, double interval,
                 const Timings& timings) {
    const double period = std::max(timings.min_interval, interval);
    const auto wake = state->new_wakeup();
    for (;;) {
        const auto [ref, generation] = state->attachment();
        (void)generation;
        if (ref && !ref->empty()) {
            const Outcome outcome = guarded(*state, "status: ", [&, &ref = ref] {
                state->set_status(api::kernel_status(*ref), *ref);
            });
            if (outcome == Outcome::ended)
                return;
        }
        if (!pause(*state, *wake, period, timings.slice))
            return;
    }
}

void poll_account(const std::shared_ptr<DashboardState>& state, const Timings& timings) {
    const auto wake = state->new_wakeup();
    for (;;) {
        const Outcome outcome = guarded(*state, "quota: ", [&] {
            const std::shared_ptr<kaggle::Client> client = api::get_api();
            state->set_username(client->username());
            state->set_quota(quota_from_response(client->accelerator_quota()));
        });
        if (outcome == Outcome::ended)
            return;
        if (!pause(*state, *wake, timings.quota_every, timings.slice))
            return;
    }
}

void stream(const std::shared_ptr<DashboardState>& state, const Timings& timings) {
    std::optional<std::pair<std::optional<std::string>, std::int64_t>> key;
    int count = 0;  // events of this attachment's run in the pane
    // The refresh count when the whole log of a finished run was read (NOT_READ before):
    // until the next refresh, attachment or new run there is nothing more to fetch. The
    // count starts at 0 and only grows.
    constexpr std::int64_t NOT_READ = -1;
    std::int64_t read_whole = NOT_READ;
    while (!state->stopping()) {
        const std::int64_t refreshes = state->refreshes();
        const auto current = state->attachment();
        if (current != key) {
            // Another notebook, the same one attached again, or a new run of it: its log
            // from the top.
            key = current;
            count = 0;
            read_whole = NOT_READ;
        }
        const auto& [ref, generation] = current;
        if (!ref || !state->following() || read_whole == refreshes) {
            if (!pause_stream(*state, timings.slice, timings.slice))
                return;
            continue;
        }
        bool stopped = false;
        const auto should_stop = [&state, &current, &stopped] {
            stopped = state->stopping() || state->attachment() != current || !state->following();
            return stopped;
        };
        // Every connection replays the run's log from its first event; the events the pane
        // holds already are skipped here, so the replay's length is known.
        int reached = 0;
        const int skip = count;
        const auto on_line = [&state, &reached, skip,
                              generation = generation](const std::string& text) {
            if (reached > skip)
                state->append_log(text, generation);
        };
        int replayed = 0;
        bool whole_log = false;
        try {
            replayed = api::stream_logs(*ref, on_line, 0, should_stop, &reached, &whole_log);
        } catch (const support::ProcessExit& exit) {
            state->set_fatal("log stream: " + detail::fatal_line(exit));
            return;
        } catch (const std::exception& error) {
            // A stream refused for this notebook too (Unavailable): the next attempt, or
            // the next notebook, may well be streamed. A retry starts after the last line
            // delivered, so no line shows twice and none is skipped.
            count = std::max(count, reached);
            state->set_error("log stream: " + detail::brief(error));
            if (!pause_stream(*state, timings.stream_retry, timings.slice))
                return;
            continue;
        } catch (const support::Interrupted&) {
            count = std::max(count, reached);
            if (!pause_stream(*state, timings.slice, timings.slice))
                return;
            continue;
        }
        if (!stopped && replayed < skip) {
            // The service replays fewer events than the pane holds: the notebook runs again
            // (started elsewhere), and its log begins a fresh pane.
            state->restart_log(generation);
            continue;
        }
        count = std::max(count, replayed);
        // The service answered with the whole log of a run that is over, which the pane now
        // holds: whatever the status polls say (they may all be failing), nothing more comes
        // of this run. The status poller learns of it, so that it tells a new run.
        if (!stopped && whole_log) {
            state->whole_log_read(generation);
            read_whole = refreshes;
        } else if (!stopped && state->run_over(generation)) {
            // The status says the run is over: what the stream gave is all there is (a run
            // that printed nothing is answered with an empty log).
            read_whole = refreshes;
        }
        // Otherwise the end of a stream is not the end of the run (a queued run is answered
        // with an empty log, a live stream may be cut): attach again in a moment with the
        // count reached.
        if (!pause_stream(*state, timings.stream_reattach, timings.slice))
            return;
    }
}

}  // namespace detail

void start_workers(const std::shared_ptr<DashboardState>& state, double interval,
                   const Timings& timings) {
    start(state, "tarrow-notebooks",
          [timings](const auto& s) { detail::poll_notebooks(s, timings); });
    start(state, "tarrow-status",
          [interval, timings](const auto& s) { detail::poll_status(s, interval, timings); });
    start(state, "tarrow-quota", [timings](const auto& s) { detail::poll_account(s, timings); });
    start(state, std::string(STREAM_THREAD_NAME),
          [timings](const auto& s) { detail::stream(s, timings); });
}

std::optional<std::string> project_ref(const std::optional<fs::path>& project) {
    if (!project || project->empty())
        return std::nullopt;
    try {
        // Read as every command reads the project's file (a link is followed), but never
        // a fifo or a device that would block the read.
        const fs::path path = *project / std::string(api::KERNEL_METADATA_FILE);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            return std::nullopt;
        const support::json::Json doc = api::detail::read_kernel_metadata(*project);
        if (!doc.is_object())
            return std::nullopt;
        const auto id = doc.find("id");
        if (id == doc.end() || id->is_null())
            return std::nullopt;
        if (id->is_string())
            return id->get<std::string>().empty() ? std::nullopt
                                                  : std::optional(id->get<std::string>());
        if (id->is_number_integer())
            return id->get<long long>() == 0 ? std::nullopt
                                             : std::optional(std::to_string(id->get<long long>()));
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int running_workers() {
    return g_running.load();
}

}  // namespace tarrow::dashboard
