// ctest-labels: threads
// Store locks: a holder elsewhere (another process's flock) keeps a taker waiting, Ctrl-C ends
// that wait, a thread may nest its own lock, threads of one process take turns, and a lock
// file that cannot be made is said once while the threads still take turns.
#include "support/locks.h"

#include "support/errors.h"
#include "support/notices.h"
#include "support/sync.h"
#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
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

// A configuration folder where the lock file cannot be made (whatever stands in the way)
// does not stop the change it guards: the lock is taken among this process's threads, which
// still take turns, and the missing lock file is said once for the whole process.
TEST_F(StoreLocks, ALockFileThatCannotBeMadeIsSaidOnceAndThreadsStillTakeTurns) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> block;  // returns the lock file to take
    };
    const Case cases[] = {
        {"a file where the lock folder belongs",
         [](const fs::path& dir) {
             testing_support::write_file(dir / "locks", "x");
             return dir / "locks" / "store.lock";
         }},
        {"a folder where the lock file belongs",
         [](const fs::path& dir) {
             fs::create_directories(dir / "locks" / "store.lock");
             return dir / "locks" / "store.lock";
         }},
        {"a link where the lock file belongs",
         [](const fs::path& dir) {
             fs::create_directories(dir / "locks");
             fs::create_symlink(dir / "elsewhere", dir / "locks" / "store.lock");
             return dir / "locks" / "store.lock";
         }},
    };
    for (const Case& c : cases) {
        testing_support::TempDir dir;
        const fs::path lock_file = c.block(dir.path());
        std::mutex seen_lock;
        std::vector<std::string> notices;
        const auto old_sink = support::notices::set_sink([&](const std::string& text) {
            std::lock_guard guard(seen_lock);
            notices.push_back(text);
        });
        support::notices::forget_delivered();
        int shared = 0;  // changed only under the lock: ThreadSanitizer checks that
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    try {
                        support::StoreLock lock(lock_file);
                        const int seen = shared;
                        std::this_thread::yield();
                        shared = seen + 1;
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        support::notices::set_sink(old_sink);
        support::notices::forget_delivered();
        EXPECT_EQ(failures.load(), 0) << c.name;
        EXPECT_EQ(shared, 100) << c.name;
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].rfind("Could not make the lock file ", 0), 0u) << notices[0];
        EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.name;
    }
}

}  // namespace
