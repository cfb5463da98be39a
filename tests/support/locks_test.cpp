// ctest-labels: threads
// Store locks: a holder elsewhere (another process's flock) keeps a taker waiting, Ctrl-C ends
// that wait, a thread may nest its own lock, threads of one process take turns, and a lock
// file that cannot be made is said once while the threads still take turns. A wait that
// lasts says once what it waits for and who holds it, and ends at its bound, at the thread's
// deadline, or on Ctrl-C, whether another process or another thread holds the lock.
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
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace interrupt = support::interrupt;

using namespace std::chrono_literals;

// What the waits said while one lives, with a way to wait until they have said enough.
class Said {
  public:
    Said() {
        old_ = support::notices::set_wait_sink([this](const std::string& text) {
            std::lock_guard guard(lock_);
            lines_.push_back(text);
            said_.notify_all();
        });
    }
    ~Said() { support::notices::set_wait_sink(old_); }

    // Waits until `count` lines were said; false when they were not within half a minute.
    bool wait_for(std::size_t count) {
        std::unique_lock guard(lock_);
        return said_.wait_for(guard, 30s, [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    support::notices::Sink old_;
    std::mutex lock_;
    std::condition_variable said_;
    std::vector<std::string> lines_;
};

// The flock of another open file of the lock file, as another process holds it.
class HeldElsewhere {
  public:
    explicit HeldElsewhere(const fs::path& lock_file) {
        fs::create_directories(lock_file.parent_path());
        fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldElsewhere() { release(); }
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A thread of this process that holds the store lock until released: it takes the lock
// with its own generous wait (its own wait says nothing unless the lock is held elsewhere).
class HeldByThread {
  public:
    explicit HeldByThread(const fs::path& lock_file) {
        thread_ = std::thread([this, lock_file] {
            support::StoreLock lock(lock_file,
                                    {.guards = "the store", .say_after = 0s, .bound = 1h});
            std::unique_lock guard(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
        });
    }
    ~HeldByThread() {
        release();
        thread_.join();
    }
    // Waits until the thread holds the lock; false when it did not within half a minute.
    bool wait_held() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 30s, [&] { return held_; });
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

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
    { support::StoreLock inner(lock_file()); }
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

// Who holds the lock, as a test sets it up: another process (a flock elsewhere), another
// thread, or another thread that itself still waits for another process's flock.
enum class Holding { process, thread, thread_waiting_for_process };

struct Holders {
    Holders(Holding holding, const fs::path& lock_file, Said& said) {
        if (holding != Holding::thread)
            elsewhere.emplace(lock_file);
        if (holding != Holding::process) {
            thread.emplace(lock_file);
            if (holding == Holding::thread)
                EXPECT_TRUE(thread->wait_held());
            else  // the thread's own wait has begun: it said so
                EXPECT_TRUE(said.wait_for(1));
        }
    }
    // Lets the thread take the lock, if it waits, and end.
    ~Holders() {
        if (elsewhere)
            elsewhere->release();
    }
    std::optional<HeldElsewhere> elsewhere;
    std::optional<HeldByThread> thread;
};

// A wait that lasts says once what it waits for (the lock file, what it guards, who holds
// it: a thread that waits for another process's flock is no holder of its own), and without
// a deadline it ends at its bound with an error that names the lock file. A quiet thread
// waits just as long without a word.
TEST_F(StoreLocks, AWaitThatLastsSaysWhatItWaitsForOnceAndEndsAtItsBound) {
    struct Case {
        const char* name;
        Holding holding;
        bool quiet;
        std::string held_by;
    };
    const Case cases[] = {
        {"another process", Holding::process, false, "another process holds it"},
        {"another thread", Holding::thread, false, "another thread of this process holds it"},
        {"another thread waiting for another process", Holding::thread_waiting_for_process, false,
         "another process holds it"},
        {"another process, on a quiet thread", Holding::process, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const fs::path lock_file = dir.path() / "locks" / "store.lock";
        Said said;
        const Holders holders(c.holding, lock_file, said);
        const std::size_t before = said.lines().size();
        std::optional<support::LockWaitExpired> expired;
        {
            std::optional<support::notices::QuietWaits> quiet;
            if (c.quiet)
                quiet.emplace();
            try {
                support::StoreLock lock(lock_file,
                                        {.guards = "the store", .say_after = 0s, .bound = 300ms});
                ADD_FAILURE() << "the lock was taken while held";
            } catch (const support::LockWaitExpired& e) {
                expired = e;
            }
        }
        ASSERT_TRUE(expired);
        EXPECT_FALSE(expired->at_deadline());
        EXPECT_EQ(expired->lock_file(), lock_file);
        const std::string message = expired->what();
        EXPECT_EQ(message.rfind("Gave up after ", 0), 0u) << message;
        EXPECT_NE(message.find(" s waiting for the lock file " + lock_file.string() +
                               ", which guards the store: " + c.held_by),
                  std::string::npos)
            << message;
        const auto lines = said.lines();
        if (c.quiet) {
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1);
        const std::string& line = lines.back();
        EXPECT_EQ(line.rfind("Waiting for the lock file " + lock_file.string() +
                                 ", which guards the store: " + c.held_by + "; waiting up to ",
                             0),
                  0u)
            << line;
        EXPECT_NE(line.find("Ctrl-C"), std::string::npos) << line;
    }
}

// Under the thread's deadline a wait ends there, as the command's other waits do, and says
// so; a lock that is free is taken even when the deadline has passed, and a guard that ends
// gives the thread back its outer one.
TEST_F(StoreLocks, UnderADeadlineAWaitEndsThereAndAFreeLockIsStillTaken) {
    {
        const support::LockDeadline passed(support::LockClock::now() - 1h);
        support::StoreLock free(lock_file());
    }
    const HeldElsewhere elsewhere(lock_file());
    const support::LockDeadline outer(support::LockClock::now() + 100ms);
    { const support::LockDeadline inner(support::LockClock::now() + 1h); }
    try {
        support::StoreLock lock(lock_file(), {.guards = "the store", .say_after = 0s, .bound = 1h});
        ADD_FAILURE() << "the lock was taken while held";
    } catch (const support::LockWaitExpired& e) {
        EXPECT_TRUE(e.at_deadline());
        EXPECT_EQ(std::string(e.what()), "Stopped waiting at the deadline for the lock file " +
                                             lock_file().string() +
                                             ", which guards the store: another process holds it.");
    }
}

// Ctrl-C ends a wait at once, whoever holds the lock; the wait's own word is the sign that
// it has begun.
TEST_F(StoreLocks, CtrlCEndsAWaitWhoeverHoldsTheLock) {
    for (const Holding holding : {Holding::process, Holding::thread}) {
        SCOPED_TRACE(holding == Holding::process ? "another process" : "another thread");
        testing_support::TempDir dir;
        const fs::path lock_file = dir.path() / "locks" / "store.lock";
        Said said;
        const Holders holders(holding, lock_file, said);
        std::atomic<bool> interrupted{false};
        std::thread taker([&] {
            try {
                support::StoreLock lock(lock_file, {.say_after = 0s, .bound = 1h});
            } catch (const support::Interrupted&) {
                interrupted = true;
            }
        });
        EXPECT_TRUE(said.wait_for(1));
        interrupt::trigger();
        taker.join();
        interrupt::clear();
        EXPECT_TRUE(interrupted.load());
    }
}

}  // namespace
