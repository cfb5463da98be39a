// ctest-labels: threads
// The completion worker with lookups that do not return (a FIFO, a hung mount): each costs
// its own answer, the newest request is still answered, the threads left behind are
// bounded and the user is told once when the bound holds a request back, and every thread
// is counted until its very end.
#include "lineedit/completion_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace lineedit {
namespace {

using namespace std::chrono_literals;

// What the worker hands back and says, and a gate the "stuck" lookups wait behind.
struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int stuck = 0;  // lookups waiting behind the gate now
    std::vector<std::string> notices;

    Completer completer() {
        return [this](std::string_view text) {
            if (text == "stuck") {
                std::unique_lock lock(mutex);
                ++stuck;
                cv.notify_all();
                cv.wait_for(lock, 60s, [&] { return released; });
                --stuck;
                return std::vector<CompletionItem>{};
            }
            return std::vector<CompletionItem>{{std::string(text), 0, "", 0}};
        };
    }
    // Wake-ups come with the worker's own lock held: they get a lock of their own, which
    // the test never holds while it asks the worker for its answer.
    std::mutex wake_mutex;
    std::condition_variable woken;
    int wakes = 0;
    void wake() {
        std::lock_guard lock(wake_mutex);
        ++wakes;
        woken.notify_all();
    }
    void say(std::string_view text) {
        std::lock_guard lock(mutex);
        notices.emplace_back(text);
        cv.notify_all();
    }
    bool wait_stuck(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return stuck == n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::size_t notices_said() {
        std::lock_guard lock(mutex);
        return notices.size();
    }
};

// The answer to request `id`, waited for at most 20 s.
std::optional<CompletionWorker::Answer> answer_to(CompletionWorker& worker, Probe& probe,
                                                  std::uint64_t id) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        int seen = 0;
        {
            std::lock_guard lock(probe.wake_mutex);
            seen = probe.wakes;
        }
        std::optional<CompletionWorker::Answer> got = worker.take();
        if (got && got->id == id)
            return got;
        std::unique_lock lock(probe.wake_mutex);
        if (!probe.woken.wait_until(lock, until, [&] { return probe.wakes != seen; }))
            return std::nullopt;
    }
}

bool all_threads_ended() {
    for (int i = 0; i < 2000 && CompletionWorker::running_threads() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    return CompletionWorker::running_threads() == 0;
}

TEST(CompletionWorkerTest, StuckLookupsCostOnlyTheirOwnAnswers) {
    Probe probe;
    {
        CompletionWorker worker([&] { probe.wake(); }, [&](std::string_view t) { probe.say(t); });
        std::uint64_t id = 0;
        auto submit = [&](const char* text) {
            worker.submit(probe.completer(), CompletionRequest{++id, text});
            return id;
        };
        // A few stuck lookups: the newest request still gets its answer.
        for (int i = 0; i < 4; ++i)
            submit("stuck");
        ASSERT_TRUE(probe.wait_stuck(4));
        const std::uint64_t fresh = submit("fresh");
        const auto answer = answer_to(worker, probe, fresh);
        ASSERT_TRUE(answer && answer->items.size() == 1u);
        EXPECT_EQ(answer->items[0].text, "fresh");
        EXPECT_GE(CompletionWorker::running_threads(), 4);
        EXPECT_EQ(probe.notices_said(), 0u);

        // As many as the bound allows: the next request waits for a thread, and the user is
        // told why, once.
        for (int i = 4; i < CompletionWorker::MAX_ABANDONED; ++i)
            submit("stuck");
        ASSERT_TRUE(probe.wait_stuck(CompletionWorker::MAX_ABANDONED));
        submit("held back");
        const std::uint64_t newest = submit("newest");
        EXPECT_GE(CompletionWorker::running_threads(), CompletionWorker::MAX_ABANDONED);
        ASSERT_EQ(probe.notices_said(), 1u);
        EXPECT_EQ(probe.notices[0], std::string(CompletionWorker::WAITING_NOTE) + "\n");

        // The file system answers again: the newest request is answered, the one it
        // replaced never.
        probe.release();
        const auto late = answer_to(worker, probe, newest);
        ASSERT_TRUE(late && late->items.size() == 1u);
        EXPECT_EQ(late->items[0].text, "newest");
        EXPECT_EQ(probe.notices_said(), 1u);
    }
    // Counted until each thread has let go of everything it held.
    EXPECT_TRUE(all_threads_ended());
}

}  // namespace
}  // namespace lineedit
