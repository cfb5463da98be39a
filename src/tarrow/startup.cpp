#include "tarrow/startup.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "tarrow/identity.h"
#include "tarrow/migrate.h"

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
}

std::string_view version() {
    return published ? identity::VERSION : std::string_view{};
}

}  // namespace tarrow::startup
