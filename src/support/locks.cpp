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

// Pauses between two tries of a lock another process holds: short at first (a store is held
// for one read and one write), longer while the wait goes on.
class Backoff {
  public:
    void pause() {
        if (!interrupt::sleep_for(delay_))
            interrupt::raise_if_pending();
        delay_ = std::min(delay_ * 2, std::chrono::duration<double>(0.05));
    }

  private:
    std::chrono::duration<double> delay_ = 0.001s;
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
void flock_exclusive(int fd, const std::filesystem::path& path) {
    Backoff backoff;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EWOULDBLOCK) {
            backoff.pause();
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

StoreLock::StoreLock(const std::filesystem::path& lock_file) {
    auto& reg = registry();
    std::shared_ptr<Slot> slot;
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
        // The thread's turn within the process, waited for in slices so a pending Ctrl-C is
        // noticed (the unique_lock is released as the Interrupted leaves).
        while (slot->depth > 0) {
            reg.released.wait_for(guard, 20ms);
            interrupt::raise_if_pending();
        }
        slot->owner = me;
        slot->depth = 1;
    }
    int fd = -1;
    try {
        try {
            fd = open_lock_file(lock_file);
            flock_exclusive(fd, lock_file);
        } catch (const OsError& e) {
            // A configuration folder that may not be written (read-only, another user's)
            // must not stop a change that needs nothing else from it: the change goes on,
            // still written atomically, with the turn among this process's threads only.
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            notices::warn_once(
                "store-lock", "Could not make the lock file " + e.path().string() + " (" +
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
        }
        reg.released.notify_all();
        throw;
    }
    {
        std::lock_guard guard(reg.lock);
        slot->fd = fd;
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
