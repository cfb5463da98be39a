// The verdict of a watched run: the final state turned into what the user is told and the
// exit status, the timeout report with its optional cancel, the bell and the poll ticks.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "kaggle/client.h"
#include "support/errors.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/state/identity.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

std::string hint(std::string_view label, std::string_view verb, const std::string& kernel_ref) {
    return std::string(label) + std::string(identity::CLI_COMMAND) + " " + std::string(verb) + " " +
           kernel_ref;
}

void status_hints(const std::string& kernel_ref) {
    ui::info(hint("Check status:   ", "status", kernel_ref));
    ui::info(hint("Read the logs:  ", "logs", kernel_ref));
}

// The end of a report on a run that may still be going: where to stop it, how to look at it.
void where_to_look(const std::string& kernel_ref) {
    ui::info("Stop it here:   " + kernel_url(kernel_ref));
    status_hints(kernel_ref);
}

constexpr std::string_view IF_RUNNING =
    "If it is running, it is STILL CONSUMING YOUR QUOTA until it finishes or you stop it.";

std::string timed_out_line(long long timeout) {
    return "Timed out after " + std::to_string(timeout) + "s — " +
           std::string(identity::CLI_COMMAND) + " stopped waiting.";
}

}  // namespace

void finalise(const WatchResult& final, const std::string& kernel_ref,
              const VerdictOptions& options) {
    if (options.notify)
        ring_bell();
    const std::string state = support::text::to_lower(final.status.status);
    if (state == "complete") {
        ui::ok(options.success_message);
        return;
    }
    if (state == "error") {
        ui::error("Run failed: " + (final.status.failure.empty() ? std::string("unknown error")
                                                                 : final.status.failure));
        throw support::ProcessExit(cli::EXIT_FAILED);
    }
    if (state == "timeout")
        handle_timeout(kernel_ref, options.timeout, options.on_timeout, final.status_known);

    ui::error("Run did not complete — last status: " + state);
    if (!final.status.failure.empty())
        ui::error("  " + final.status.failure);
    status_hints(kernel_ref);
    throw support::ProcessExit(cli::EXIT_FAILED);
}

void handle_timeout(const std::string& kernel_ref, long long timeout, const std::string& on_timeout,
                    bool status_known) {
    ui::warn(timed_out_line(timeout));
    if (status_known) {
        ui::warn("The kernel " + kernel_ref + " is STILL RUNNING on Kaggle.");
        ui::warn("It is STILL CONSUMING YOUR QUOTA until it finishes or you stop it.");
    } else {
        // No status answer gave a state: the run may have ended, or never started.
        ui::warn("The state of kernel " + kernel_ref + " is unknown: no status answer gave it.");
        ui::warn(IF_RUNNING);
    }
    if (on_timeout == "cancel") {
        // The deadline has passed: the cancel gets a short time of its own, not the
        // client's long limits for each of its requests.
        const kaggle::CallDeadline bound(Clock::now() + detail::scaled(CANCEL_SECONDS));
        switch (api::cancel_kernel(kernel_ref)) {
            case api::CancelOutcome::cancelled:
                ui::ok("Cancel requested — Kaggle should stop the session shortly.");
                break;
            case api::CancelOutcome::unsupported:
                ui::warn(
                    "This kaggle SDK build offers no way to cancel a session; nothing was sent.  "
                    "Stop it from the web page below.");
                break;
            default:
                ui::error("Cancel request failed — stop it from the web page below.");
        }
    }
    ui::log_line("");
    where_to_look(kernel_ref);
    throw support::ProcessExit(cli::EXIT_TIMEOUT);
}

void report_unanswered_push(const std::string& kernel_ref) noexcept {
    // Said on the way out of an interrupt: a line that cannot be printed (a terminal that
    // hung up and sent the SIGHUP) must not turn the interrupt into another ending.
    try {
        ui::warn(
            "Kaggle had not answered the push when it was interrupted; the run may have started "
            "or not.");
        ui::warn(IF_RUNNING);
        where_to_look(kernel_ref);
    } catch (...) {
    }
}

void handle_unpushed_timeout(long long timeout, const std::string& why) {
    ui::warn(timed_out_line(timeout));
    ui::warn(why);
    ui::warn("Nothing was pushed to Kaggle: no run was started.");
    throw support::ProcessExit(cli::EXIT_TIMEOUT);
}

std::string kernel_url(const std::string& kernel_ref) {
    // Owner, "/", slug: a ref without a slash is all owner and an empty slug.
    const bool has_slash = kernel_ref.find('/') != std::string::npos;
    return std::string(KAGGLE_CODE_URL) + kernel_ref + (has_slash ? "" : "/");
}

void ring_bell() {
    // Only a terminal has someone to hear it; a stray BEL in a redirected log is noise.
    if (::isatty(STDERR_FILENO) != 1)
        return;
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, "\a", 1);
    } while (written < 0 && errno == EINTR && !support::interrupt::pending());
}

WatchResult poll_with_ticks(const std::string& kernel_ref, long long interval, double timeout) {
    const double pause = static_cast<double>(std::max<long long>(interval, MIN_POLL_INTERVAL));
    const auto ticks = tick_reporter();
    bool known = false;
    api::RunStatus final =
        api::poll_until_done(kernel_ref, detail::scaled_seconds(pause),
                             detail::scaled_seconds(timeout), [&](const api::RunStatus& polled) {
                                 known = polled.status != "unknown";
                                 ticks(polled);
                             });
    return {std::move(final), known};
}

std::function<void(const api::RunStatus&)> tick_reporter() {
    auto last = std::make_shared<std::optional<std::string>>();
    return [last](const api::RunStatus& s) {
        if (*last == s.status)
            return;
        *last = s.status;
        ui::tick_line(s.status, s.elapsed);
    };
}

}  // namespace tarrow::cli_runs
