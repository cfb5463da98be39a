#include "support/locks.h"

#include "support/errors.h"
#include "support/files.h"
#include "support/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace support {

// The process-wide side of one lock file: who holds it, how deeply, and the descriptor that
// carries the flock while it is held.
struct StoreLock::Slot {
    std::timed_mutex turn;  // held by the owning thread from acquire to the last release
    // Guarded by registry().lock:
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};

namespace {

using namespace std::chrono_literals;

struct Registry {
    std::mutex lock;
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
        std::lock_guard guard(reg.lock);
        auto& entry = reg.slots[lock_file.string()];
        if (!entry)
            entry = std::make_shared<Slot>();
        slot = entry;
        if (slot->owner == std::this_thread::get_id()) {
            ++slot->depth;
            slot_ = std::move(slot);
            return;
        }
    }
    // The thread's turn within the process, in slices so a pending Ctrl-C is noticed.
    while (!slot->turn.try_lock_for(20ms))
        interrupt::raise_if_pending();
    int fd = -1;
    try {
        fd = open_lock_file(lock_file);
        flock_exclusive(fd, lock_file);
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        slot->turn.unlock();
        throw;
    }
    {
        std::lock_guard guard(reg.lock);
        slot->owner = std::this_thread::get_id();
        slot->depth = 1;
        slot->fd = fd;
    }
    slot_ = std::move(slot);
}

StoreLock::~StoreLock() {
    int fd = -1;
    {
        std::lock_guard guard(registry().lock);
        if (--slot_->depth > 0)
            return;
        slot_->owner = std::thread::id();
        fd = slot_->fd;
        slot_->fd = -1;
    }
    // Closing the only descriptor of the open file releases the flock.
    ::close(fd);
    slot_->turn.unlock();
}

}  // namespace support
