#include "support/locks.h"

#include "support/errors.h"
#include "support/files.h"
#include "support/notices.h"
#include "support/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace support {

// The process-wide side of one lock file: which thread holds it, how deeply, and the
// descriptor that carries the flock while it is held. Guarded by registry().lock.
struct StoreLock::Slot {
    std::thread::id owner;
    int depth = 0;  // 0: free within the process
    int fd = -1;
    bool taking = false;  // the owner is still waiting for the flock, which another process holds
};

namespace {

using namespace std::chrono_literals;

struct Registry {
    std::mutex lock;
    std::condition_variable released;  // a slot became free
    std::map<std::string, std::shared_ptr<StoreLock::Slot>> slots;
};

// Never freed: a lock may still be released while static objects are destroyed at exit.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

thread_local std::optional<LockClock::time_point> t_deadline;

// Who holds a lock a thread waits for.
enum class Holder { other_process, other_thread };

// One wait for a lock, across its turn among this process's threads and its flock: when it
// says what it waits for, when it ends, and the pauses between two tries (short at first,
// as a store is held for one read and one write, longer while the wait goes on).
class Waiter {
  public:
    Waiter(const std::filesystem::path& lock_file, const LockWait& wait)
        : lock_file_(lock_file),
          wait_(wait),
          start_(LockClock::now()),
          at_deadline_(t_deadline.has_value()) {
        const auto span = std::chrono::duration_cast<LockClock::duration>(
            at_deadline_ ? LockSeconds(LOCK_WAIT_FLOOR) : wait.bound);
        end_ = start_ + span;
        if (at_deadline_)
            end_ = std::max(end_, *t_deadline);
    }

    // Between two tries: ends the wait on Ctrl-C or at its end, and says once, when the wait
    // has lasted, what it waits for.
    void check(Holder holder) {
        interrupt::raise_if_pending();
        const auto now = LockClock::now();
        if (now >= end_)
            throw expired(holder);
        if (!said_ && now - start_ >= wait_.say_after) {
            said_ = true;
            const auto left = std::chrono::duration<double>(end_ - now).count();
            notices::waiting("Waiting for " + named() + ": " + held_by(holder) +
                             "; waiting up to " + std::to_string(std::llround(std::ceil(left))) +
                             " s more (Ctrl-C stops).");
        }
    }

    void pause() {
        const auto left = end_ - LockClock::now();
        if (!interrupt::sleep_for(std::min<LockSeconds>(delay_, left)))
            interrupt::raise_if_pending();
        delay_ = std::min(delay_ * 2, LockSeconds(0.05));
    }

  private:
    static std::string held_by(Holder holder) {
        return holder == Holder::other_process ? "another process holds it"
                                               : "another thread of this process holds it";
    }

    std::string named() const {
        std::string text = "the lock file " + lock_file_.string();
        if (!wait_.guards.empty())
            text += ", which guards " + wait_.guards;
        return text;
    }

    LockWaitExpired expired(Holder holder) const {
        std::string message;
        if (at_deadline_) {
            message =
                "Stopped waiting at the deadline for " + named() + ": " + held_by(holder) + ".";
        } else {
            const auto waited = std::chrono::duration<double>(LockClock::now() - start_).count();
            message = "Gave up after " + std::to_string(std::llround(waited)) + " s waiting for " +
                      named() + ": " + held_by(holder) + ".";
            if (holder == Holder::other_process)
                message += " End that process (a stopped or hung tarrow?), then try again.";
        }
        return LockWaitExpired(message, lock_file_, at_deadline_);
    }

    const std::filesystem::path& lock_file_;
    const LockWait& wait_;
    LockClock::time_point start_;
    bool at_deadline_;  // the thread's deadline ends the wait, not its own bound
    LockClock::time_point end_;
    bool said_ = false;
    LockSeconds delay_ = 0.001s;
};

// Opens (creating) the lock file, never through a link.
int open_lock_file(const std::filesystem::path& path) {
    files::make_dirs(path.parent_path(), 0700);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EINTR)
            throw OsError(errno, path);
        interrupt::raise_if_pending();
    }
}

// Takes the flock on fd, waiting in short pauses that Ctrl-C cuts short.
void flock_exclusive(int fd, const std::filesystem::path& path, Waiter& waiter) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EWOULDBLOCK) {
            waiter.check(Holder::other_process);
            waiter.pause();
            continue;
        }
        if (errno == EINTR) {
            interrupt::raise_if_pending();
            continue;
        }
        throw OsError(errno, path);
    }
}

}  // namespace

LockDeadline::LockDeadline(LockClock::time_point deadline) : outer_(t_deadline) {
    t_deadline = deadline;
}

LockDeadline::~LockDeadline() {
    t_deadline = outer_;
}

StoreLock::StoreLock(const std::filesystem::path& lock_file, const LockWait& wait) {
    auto& reg = registry();
    std::shared_ptr<Slot> slot;
    Waiter waiter(lock_file, wait);
    {
        std::unique_lock guard(reg.lock);
        auto& entry = reg.slots[lock_file.string()];
        if (!entry)
            entry = std::make_shared<Slot>();
        slot = entry;
        const auto me = std::this_thread::get_id();
        if (slot->depth > 0 && slot->owner == me) {
            ++slot->depth;
            slot_ = std::move(slot);
            return;
        }
        // The thread's turn within the process, waited for in slices so a pending Ctrl-C and
        // the wait's end are noticed (the unique_lock is released as an exception leaves).
        // What the wait says is said without the registry's lock.
        while (slot->depth > 0) {
            reg.released.wait_for(guard, 20ms);
            if (slot->depth == 0)
                break;
            const Holder holder = slot->taking ? Holder::other_process : Holder::other_thread;
            guard.unlock();
            waiter.check(holder);
            guard.lock();
        }
        slot->owner = me;
        slot->depth = 1;
        slot->taking = true;
    }
    int fd = -1;
    try {
        try {
            fd = open_lock_file(lock_file);
            flock_exclusive(fd, lock_file, waiter);
        } catch (const OsError& e) {
            // A configuration folder that may not be written (read-only, another user's)
            // must not stop a change that needs nothing else from it: the change goes on,
            // still written atomically, with the turn among this process's threads only.
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            notices::warn_once("store-lock",
                               "Could not make the lock file " + e.path().string() + " (" +
                                   std::strerror(e.code()) +
                                   "); changes are still written whole, but are not kept from "
                                   "another tarrow changing the same file at that moment.");
        }
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        {
            std::lock_guard guard(reg.lock);
            slot->owner = std::thread::id();
            slot->depth = 0;
            slot->taking = false;
        }
        reg.released.notify_all();
        throw;
    }
    {
        std::lock_guard guard(reg.lock);
        slot->fd = fd;
        slot->taking = false;
    }
    slot_ = std::move(slot);
}

StoreLock::~StoreLock() {
    auto& reg = registry();
    {
        std::lock_guard guard(reg.lock);
        if (--slot_->depth > 0)
            return;
        slot_->owner = std::thread::id();
        // Closing the only descriptor of the open file releases the flock, before the next
        // thread of this process may try for it.
        if (slot_->fd >= 0)
            ::close(slot_->fd);
        slot_->fd = -1;
    }
    reg.released.notify_all();
}

}  // namespace support
