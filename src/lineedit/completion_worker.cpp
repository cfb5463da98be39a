#include "lineedit/completion_worker.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lineedit {

namespace {

// Threads a stuck completer may hold at once before new requests wait for one of them.
constexpr int MAX_THREADS = 4;

}  // namespace

struct CompletionWorker::State {
    struct Job {
        Completer completer;
        CompletionRequest request;
    };

    std::mutex mutex;
    std::function<void()> wake;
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
        try {
            std::thread([self, job = std::move(job)]() mutable {
                try {
                    run(self, std::move(job));
                } catch (...) {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    --self->threads;
                }
            }).detach();
        } catch (const std::system_error&) {
            --threads;  // no thread to be had: the request goes unanswered
        }
    }
};

CompletionWorker::CompletionWorker(std::function<void()> wake) : state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
}

CompletionWorker::~CompletionWorker() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wanted = 0;
    state_->queued.reset();
    state_->answer.reset();
    state_->wake = [] {};
}

void CompletionWorker::submit(Completer completer, CompletionRequest request) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wanted = request.id;
    state_->answer.reset();
    State::Job job{std::move(completer), std::move(request)};
    if (state_->threads < MAX_THREADS)
        state_->start(state_, std::move(job));
    else
        state_->queued = std::move(job);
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

}  // namespace lineedit
