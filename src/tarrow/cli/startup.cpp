#include "tarrow/cli/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>

#include "support/files.h"
#include "support/sync.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/migrate.h"
#include "tarrow/state/paths.h"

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

std::vector<std::string> config_file_names() {
    std::vector<std::string> names(migrate::MIGRATED_FILES.begin(), migrate::MIGRATED_FILES.end());
    names.emplace_back(migrate::MARKER_NAME);
    names.push_back(paths::history_file().filename().string());
    return names;
}

}  // namespace detail

void prepare_process() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void run() {
    std::call_once(once, [] {
        published = true;
        detail::guarded([] { (void)migrate::run_once(); });
        // A process killed while it rewrote a file of the configuration folder left a hidden
        // copy beside it, which nothing else would remove. Once per process, before any
        // command or the shell's refresher writes there: one look at a small folder.
        detail::guarded([] {
            support::files::remove_stale_temporaries(identity::config_dir(),
                                                     detail::config_file_names());
        });
    });
    // A Ctrl-C during the import rarely meets a wait that would raise it (file work runs
    // to its end): it ends the program here instead of surprising the first prompt.
    support::interrupt::raise_if_pending();
}

std::string_view version() {
    return published ? identity::VERSION : std::string_view{};
}

}  // namespace tarrow::startup
