// Store locks: mutual exclusion for a read-modify-write of one of the program's own files,
// between the threads of this process and between processes.
//
// A store names a lock file (kept apart from the file it guards, which is replaced whole by
// every write and so cannot carry a lock itself). Holding a StoreLock means holding both a
// process-wide lock for that lock file's path (threads take turns) and an advisory lock
// (flock) on the lock file (processes take turns). The lock file and its folder are created
// when missing and left in place; they hold nothing. When the lock file cannot be made or
// locked (a configuration folder that may not be written), the lock is held among this
// process's threads only, and a notice (support::notices, key "store-lock") says so once.
// Every wait honours the interrupt bridge: Ctrl-C ends it with support::Interrupted unless a
// Defer guard is alive. A thread that already holds a store's lock may take it again (nested
// scopes); the lock is released when the outermost scope ends. Locks are advisory: only code
// that takes them is kept out.
#pragma once

#include <filesystem>
#include <memory>

namespace support {

class StoreLock {
  public:
    // Waits until the store's lock is held. Throws support::Interrupted on Ctrl-C, and what
    // the notice sink throws.
    explicit StoreLock(const std::filesystem::path& lock_file);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    struct Slot;  // one per lock file path, shared by every StoreLock on it

  private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace support
