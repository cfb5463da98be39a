// What the shell sets up once at its start besides the prompt: the history file, and the
// background thread that keeps the cached quota current.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "lineedit/completion_worker.h"
#include "lineedit/history.h"
#include "support/detached.h"
#include "support/errors.h"
#include "support/files.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/api/api.h"
#include "tarrow/repl/repl.h"
#include "tarrow/state/paths.h"
#include "tarrow/ui/ui.h"

namespace tarrow::repl {

std::shared_ptr<lineedit::History> open_history() {
    try {
        const fs::path path = paths::history_file();
        // The configuration folder may never have been written to before.
        support::files::make_dirs(path.parent_path(), 0700);
        // Opening creates the file with mode 0600 (never wider, not even for a moment),
        // narrows an older one and refuses a link or anything but a plain file; it proves
        // before the prompt exists that the file can be written.
        return std::make_shared<lineedit::History>(lineedit::History::open(path));
    } catch (const support::OsError& error) {
        ui::note("History is disabled: " + std::string(error.what()));
    } catch (const std::filesystem::filesystem_error& error) {
        ui::note("History is disabled: " + std::string(error.what()));
    }
    return nullptr;
}

// ---- quota refresher ----------------------------------------------------------------------

// Shared by the shell and the thread, which owns its share: the thread never touches the
// shell, and the shell never waits for the thread.
struct QuotaRefresher::State {
    std::atomic<bool> alive{false};
    std::function<void()> refreshed;  // set before the thread starts, then only read
    std::chrono::duration<double> pause{QUOTA_REFRESH_SECONDS};  // likewise

    // The shell's end. The pause waits on this alone: Ctrl-C ends the command the user
    // runs, never the refresher's schedule (a pause cut short by every interrupted
    // command would ask Kaggle once per Ctrl-C instead of once per pause).
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    // Waits out the pause unless the shell ends first; true when it has ended.
    bool pause_until_stopped() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, pause, [this] { return stopped; });
    }
    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        cv.notify_all();
    }
};

namespace {

// Refresher threads still running in this process (one per shell, and one whose request
// outlived its shell); counted down as the thread's last statement.
std::atomic<int> g_refreshers{0};

void refresher_body(const std::shared_ptr<QuotaRefresher::State>& state) {
    try {
        while (!state->is_stopped()) {
            bool stored = false;
            try {
                stored = cli_admin::refresh_quota_cache();
            } catch (...) {
                // An interrupt cut the request short; the next one comes after the pause.
            }
            if (state->is_stopped())
                break;
            if (stored && state->refreshed)
                state->refreshed();
            if (state->pause_until_stopped())
                break;
        }
    } catch (...) {
        // Nothing may escape a detached thread; the refresher is silent in every case.
    }
    state->alive.store(false);
    --g_refreshers;
}

}  // namespace

int background_threads() {
    return g_refreshers.load() + lineedit::CompletionWorker::running_threads();
}

QuotaRefresher::QuotaRefresher(std::function<void()> refreshed,
                               std::chrono::duration<double> pause) {
    state_ = std::make_shared<State>();
    state_->refreshed = std::move(refreshed);
    state_->pause = pause;
}

QuotaRefresher::~QuotaRefresher() {
    stop();
}

void QuotaRefresher::ensure_running() {
    if (state_->alive.load() || state_->is_stopped())
        return;
    // A local test only (a file and two environment values): nothing to fetch without.
    if (!api::check_credentials())
        return;
    state_->alive.store(true);
    ++g_refreshers;
    try {
        support::detached::start(QUOTA_THREAD_NAME, [state = state_] { refresher_body(state); });
    } catch (const std::system_error&) {
        state_->alive.store(false);  // no thread to be had: the figure stays as it was
        --g_refreshers;
    }
}

void QuotaRefresher::stop() {
    state_->stop();
}

bool QuotaRefresher::running() const {
    return state_->alive.load();
}

}  // namespace tarrow::repl
