#include "tarrow/cli/startup.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "support/sync.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/migrate.h"

namespace tarrow::startup {

namespace {
std::once_flag once;
std::atomic<bool> published{false};
}  // namespace

namespace detail {

void guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception&) {
        // Start-up never fails on the import; support::Interrupted and ProcessExit pass.
    }
}

}  // namespace detail

void run() {
    std::call_once(once, [] {
        published = true;
        detail::guarded([] { (void)migrate::run_once(); });
    });
    // A Ctrl-C during the import rarely meets a wait that would raise it (file work runs
    // to its end): it ends the program here instead of surprising the first prompt.
    support::interrupt::raise_if_pending();
}

std::string_view version() {
    return published ? identity::VERSION : std::string_view{};
}

}  // namespace tarrow::startup
