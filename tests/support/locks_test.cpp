// ctest-labels: threads
// Store locks: a holder elsewhere (another process's flock) keeps a taker waiting, Ctrl-C ends
// that wait, a thread may nest its own lock, and threads of one process take turns.
#include "support/locks.h"

#include "support/errors.h"
#include "support/sync.h"
#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace interrupt = support::interrupt;

class StoreLocks : public ::testing::Test {
  protected:
    void SetUp() override { interrupt::clear(); }
    void TearDown() override { interrupt::clear(); }
    fs::path lock_file() const { return dir_ / "locks" / "store.lock"; }

    testing_support::TempDir dir_;
};

// Another open file of the lock (as another process has) holds the flock: taking the lock
// waits, and Ctrl-C ends the wait instead of leaving the command stuck.
TEST_F(StoreLocks, AHolderElsewhereKeepsATakerWaitingUntilCtrlC) {
    { support::StoreLock created(lock_file()); }  // the folder and file now exist
    const int other = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    std::atomic<bool> taken{false};
    std::thread taker([&] {
        try {
            support::StoreLock lock(lock_file());
            taken = true;
        } catch (const support::Interrupted&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load());
    interrupt::trigger();
    taker.join();
    EXPECT_FALSE(taken.load());
    interrupt::clear();

    // Released elsewhere, the lock is free again, and nothing of the interrupted wait stays.
    ::close(other);
    support::StoreLock lock(lock_file());
}

TEST_F(StoreLocks, AThreadMayTakeItsOwnLockAgain) {
    support::StoreLock outer(lock_file());
    {
        support::StoreLock inner(lock_file());
    }
    // Still held after the inner scope: another open file cannot take the flock.
    const int other = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST_F(StoreLocks, ThreadsTakeTurns) {
    int shared = 0;  // changed only under the lock: ThreadSanitizer checks that
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                support::StoreLock lock(lock_file());
                const int seen = shared;
                std::this_thread::yield();
                shared = seen + 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared, 300);
}

}  // namespace
