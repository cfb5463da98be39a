// Synchronisation: Event, Ticker (a drawing thread with a stop flag), and the one
// process-wide interrupt bridge.
//
// The interrupt bridge (process-wide, resettable for tests) turns SIGINT, SIGTERM and
// SIGHUP (the terminal went away) into a flag: the signal handler only records the
// signal and wakes a watcher thread, which wakes every Event wait and every
// interrupt::sleep_for, so blocked code notices at once.
// The flag stays set until clear(): while it is set, waits and sleeps return at once.
// Transfers poll interrupt::pending() to abort. Code in a critical clean-up (restoring
// the user's notebook, a terminal mode) holds a Defer guard: while one is alive the
// bridge still records the interrupt (pending() is true), but raise_if_pending() stays
// quiet and waits and sleeps run their normal course; when the last guard ends, waits
// are woken and raise_if_pending() throws.
// The handlers are installed without SA_RESTART: a blocking read of a terminal or pipe
// fails with EINTR on Ctrl-C, so a prompt can notice the interrupt instead of waiting
// for the next line.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace support {

// A flag threads can wait on (Python's threading.Event). Waits also end early when the
// interrupt bridge fires; callers check interrupt::pending() afterwards.
class Event {
  public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool is_set() const;
    // Waits until set, interrupted or timed out; returns is_set().
    bool wait_for(std::chrono::duration<double> timeout);
    // Waits until set or interrupted.
    void wait();

  private:
    friend void wake_all_events();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

// A detached thread that calls a function at once and then once per period until
// stopped: the drawing threads of the status line, the plain spinner and the full-screen
// display. The thread owns its shared state, so it never outlives what it touches; an
// exception from the function ends the thread quietly (the owner finds out at its own
// next write). The pause between calls ignores the interrupt bridge on purpose: a drawing
// thread draws until its owner stops it, and the owner's own waits notice Ctrl-C.
class Ticker {
  public:
    Ticker() = default;
    ~Ticker();  // stops
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // Starts the thread; does nothing when it was started already.
    void start(std::chrono::duration<double> period, std::function<void()> tick);
    // Makes the next call happen now instead of at the end of the pause.
    void wake();
    // Asks the thread to end and waits until it has (at most the call in progress).
    // Calling it again, or without start(), does nothing. Never called from `tick`.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

namespace interrupt {

// Installs the SIGINT/SIGTERM/SIGHUP handlers once; later calls do nothing.
void install();

// True once a SIGINT, SIGTERM or SIGHUP (or trigger()) arrived and has not been cleared.
bool pending();
// The signal that set the flag (SIGINT, SIGTERM, SIGHUP), or 0.
int signal_number();
// True when the pending interrupt asks the process to end (SIGTERM, SIGHUP): unlike Ctrl-C,
// which ends only the line or command it cuts short, it is never cleared by those.
bool terminating();
// The status the process ends with instead of `status`: 128 + the signal when a SIGTERM or
// SIGHUP is pending; 129 when the command failed (`status` 1) and the terminal of standard
// output or standard error has hung up: reads and writes on it fail from the moment of the
// hang-up, a moment before its SIGHUP comes (if one comes at all), so the failure is the
// hang-up's. Otherwise `status`: work that finished (its output sent to a file, say) ends
// with 0 even when a terminal it no longer needed went away meanwhile.
int ending_status(int status);
// Whether the terminal of standard output or standard error has hung up. A hung-up terminal
// on standard input alone is only the end of input.
bool terminal_hung_up();
// Clears the flag (the shell does this after a line was interrupted).
void clear();
// Sets the flag and wakes every wait, as a real signal does (tests; a simulated Ctrl-C).
void trigger(int signal = 2);

// Throws support::Interrupted when pending and no Defer guard is alive.
void raise_if_pending();

// Sleeps up to `duration`; returns false when the sleep ended because of an interrupt.
bool sleep_for(std::chrono::duration<double> duration);

// Routes one more signal through the bridge while alive, as SIGINT and SIGTERM are (a
// full-screen view routes SIGHUP, so a closed terminal window ends it through its
// clean-ups instead of killing it in the alternate screen); the previous action comes
// back when it ends. Installs the bridge first when needed.
class Route {
  public:
    explicit Route(int signo);
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

  private:
    int signo_;
    struct sigaction previous_ {};
    bool active_ = false;
};

// Holds back raise_if_pending() and the early end of waits while alive (nests, any thread).
class Defer {
  public:
    Defer();
    ~Defer();
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;
};

namespace detail {
// Threads blocked right now in an Event wait or sleep_for (lets tests interrupt a wait
// that has really started).
int blocked_waiters();
}  // namespace detail

}  // namespace interrupt
}  // namespace support
