#include "lineedit/completion_worker.h"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "support/detached.h"

namespace lineedit {

namespace {

// Worker threads running in this process, counted down once a thread has let go of
// everything it held.
std::atomic<int> g_running{0};

}  // namespace

struct CompletionWorker::State {
    struct Job {
        Completer completer;
        CompletionRequest request;
    };

    std::mutex mutex;
    std::function<void()> wake;
    std::function<void(std::string_view)> notice;  // set before any thread starts
    bool noticed = false;  // WAITING_NOTE was shown
    std::uint64_t wanted = 0;  // the id whose answer is wanted; 0 for none
    std::optional<Job> queued;
    std::optional<Answer> answer;
    int threads = 0;

    // The body of one worker thread: runs its job, then whatever was queued meanwhile.
    static void run(const std::shared_ptr<State>& state, Job job) {
        for (;;) {
            std::vector<CompletionItem> items;
            try {
                items = job.completer(job.request.text_before_cursor);
            } catch (...) {
                items.clear();  // a failing or interrupted completer offers nothing
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            if (job.request.id == state->wanted) {
                state->answer = Answer{job.request.id, std::move(items)};
                state->wake();
            }
            if (!state->queued) {
                --state->threads;
                return;
            }
            job = std::move(*state->queued);
            state->queued.reset();
        }
    }

    // Starts a thread for the job; the caller holds the lock.
    void start(const std::shared_ptr<State>& self, Job job) {
        ++threads;
        g_running.fetch_add(1);
        try {
            support::detached::start("", [self, job = std::move(job)]() mutable {
                {
                    // Everything the thread holds is let go inside this block, before it
                    // stops being counted.
                    std::shared_ptr<State> state = std::move(self);
                    try {
                        run(state, std::move(job));
                    } catch (...) {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        --state->threads;
                    }
                }
                g_running.fetch_sub(1);
            });
        } catch (const std::system_error&) {
            --threads;  // no thread to be had: the request goes unanswered
            g_running.fetch_sub(1);
        }
    }
};

CompletionWorker::CompletionWorker(std::function<void()> wake,
                                   std::function<void(std::string_view)> notice)
    : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
    state_->notice = std::move(notice);
}

CompletionWorker::~CompletionWorker() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wanted = 0;
    state_->queued.reset();
    state_->answer.reset();
    state_->wake = [] {};
    state_->notice = {};
}

void CompletionWorker::submit(Completer completer, CompletionRequest request) {
    std::function<void(std::string_view)> notice;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->wanted = request.id;
        state_->answer.reset();
        State::Job job{std::move(completer), std::move(request)};
        // Every thread running now works on an earlier request: all are abandoned.
        if (state_->threads < MAX_ABANDONED) {
            state_->start(state_, std::move(job));
        } else {
            state_->queued = std::move(job);
            if (!state_->noticed) {
                state_->noticed = true;
                notice = state_->notice;
            }
        }
    }
    if (notice)
        notice(std::string(WAITING_NOTE) + "\n");
}

void CompletionWorker::cancel() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wanted = 0;
    state_->queued.reset();
    state_->answer.reset();
}

std::optional<CompletionWorker::Answer> CompletionWorker::take() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::optional<Answer> answer = std::move(state_->answer);
    state_->answer.reset();
    return answer;
}

int CompletionWorker::running_threads() {
    return g_running.load();
}

}  // namespace lineedit
