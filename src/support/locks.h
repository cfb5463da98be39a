// Store locks: mutual exclusion for a read-modify-write of one of the program's own files,
// between the threads of this process and between processes.
//
// A store names a lock file (kept apart from the file it guards, which is replaced whole by
// every write and so cannot carry a lock itself). Holding a StoreLock means holding both a
// process-wide lock for that lock file's path (threads take turns) and an advisory lock
// (flock) on the lock file (processes take turns). The lock file and its folder are created
// when missing and left in place; they hold nothing. Every wait honours the interrupt
// bridge: Ctrl-C ends it with support::Interrupted unless a Defer guard is alive. A thread
// that already holds a store's lock may take it again (nested scopes); the lock is released
// when the outermost scope ends. Locks are advisory: only code that takes them is kept out.
#pragma once

#include <filesystem>
#include <memory>

namespace support {

class StoreLock {
  public:
    // Waits until the store's lock is held. Throws support::OsError naming the lock file when
    // it cannot be created or locked, support::Interrupted on Ctrl-C.
    explicit StoreLock(const std::filesystem::path& lock_file);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    struct Slot;  // one per lock file path, shared by every StoreLock on it

  private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace support
