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
// A thread that already holds a store's lock may take it again (nested scopes); the lock is
// released when the outermost scope ends. Locks are advisory: only code that takes them is
// kept out.
//
// A store is held for one read and one write, so a wait that lasts means a holder that is
// stuck (another tarrow stopped with Ctrl-Z, or hung). Every wait therefore ends: on Ctrl-C
// with support::Interrupted (unless a Defer guard is alive), at the thread's LockDeadline
// when one lives, else after the wait's own bound, both with LockWaitExpired. A wait that
// lasts says once what it waits for (support::notices::waiting, which a background thread
// may silence): the lock file, what it guards, and whether another process or another thread
// of this one holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/errors.h"

namespace support {

using LockClock = std::chrono::steady_clock;
using LockSeconds = std::chrono::duration<double>;

// How long a wait goes on before it says what it waits for.
inline constexpr std::chrono::seconds LOCK_SAY_AFTER{1};
// How long a wait goes on at most when the thread has no deadline: far beyond any honest
// hold of a store, short of leaving a command stuck for good.
inline constexpr std::chrono::seconds LOCK_WAIT_BOUND{60};
// The least a wait gets under a deadline that is near or past, so a holder that is merely
// writing does not end a command whose budget is spent.
inline constexpr std::chrono::seconds LOCK_WAIT_FLOOR{1};

// How one StoreLock waits while the lock is held elsewhere.
struct LockWait {
    // What the lock guards, for what the wait says ("/x/config.json", "the project /p");
    // empty: only the lock file is named.
    std::string guards{};
    // How long the wait goes on before it says, once, what it waits for.
    LockSeconds say_after = LOCK_SAY_AFTER;
    // The longest the wait lasts when the thread has no LockDeadline.
    LockSeconds bound = LOCK_WAIT_BOUND;
};

// A wait for a store lock that reached its end: the thread's deadline or the wait's bound.
// The message names the lock file, what it guards, and who held it.
class LockWaitExpired : public Error {
  public:
    LockWaitExpired(const std::string& message, std::filesystem::path lock_file, bool at_deadline)
        : Error(message), lock_file_(std::move(lock_file)), at_deadline_(at_deadline) {}
    const std::filesystem::path& lock_file() const noexcept { return lock_file_; }
    // True when the thread's LockDeadline ended the wait, false for the wait's own bound.
    bool at_deadline() const noexcept { return at_deadline_; }
    const char* kind() const noexcept override { return "TimeoutError"; }

  private:
    std::filesystem::path lock_file_;
    bool at_deadline_;
};

// While one lives, every StoreLock wait of the calling thread ends at `deadline` (but never
// sooner than LOCK_WAIT_FLOOR after it began) instead of after its own bound: a command
// with a time budget spends it on a lock as on anything else. Guards nest: the innermost
// one holds while it lives.
class LockDeadline {
  public:
    explicit LockDeadline(LockClock::time_point deadline);
    ~LockDeadline();
    LockDeadline(const LockDeadline&) = delete;
    LockDeadline& operator=(const LockDeadline&) = delete;

  private:
    std::optional<LockClock::time_point> outer_;
};

class StoreLock {
  public:
    // Waits until the store's lock is held. Throws support::Interrupted on Ctrl-C,
    // LockWaitExpired when the wait reaches its end, and what the notice sink throws.
    explicit StoreLock(const std::filesystem::path& lock_file, const LockWait& wait = {});
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    struct Slot;  // one per lock file path, shared by every StoreLock on it

  private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace support
