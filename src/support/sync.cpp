#include "support/sync.h"

#include "support/detached.h"
#include "support/errors.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <unordered_set>

namespace support {

void wake_all_events();

namespace {

// The signal that set the interrupt flag, 0 when nothing is pending. At namespace scope
// and constant-initialised, so the handler never depends on the order in which static
// objects are built (nor on building one inside the handler).
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The rest of the process-wide bridge state, which the handler never touches. Allocated
// once and never freed, so Events that live in other static objects can still unregister
// during exit.
struct Bridge {
    std::atomic<int> defers{0};
    std::atomic<int> blocked{0};

    std::mutex registry_mutex;  // taken before any Event's own mutex
    std::unordered_set<Event*> events;

    std::mutex sleep_mutex;
    std::condition_variable sleep_cv;

    std::once_flag installed;
};

Bridge& bridge() {
    static Bridge* instance = new Bridge;
    return *instance;
}

// Whether waits should end now: an interrupt is pending and no Defer guard holds it back.
bool interrupting() {
    return pending_signal.load() != 0 && bridge().defers.load() == 0;
}

// Written once before the handlers are installed; read by the handler. Constant-initialised
// like pending_signal.
std::atomic<int> handler_pipe{-1};

extern "C" void on_signal(int signo) {
    int saved = errno;
    pending_signal.store(signo);
    int fd = handler_pipe.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // full pipe: a wake is queued
    }
    errno = saved;
}

// Turns bytes from the signal handler into wake-ups; runs for the life of the process.
void watch(int fd) {
    char buf[64];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            wake_all_events();
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// Clamps a wait so that huge or negative durations neither overflow nor misbehave.
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<double> d) {
    using namespace std::chrono;
    constexpr duration<double> LONGEST = hours(24 * 365);
    if (!(d > duration<double>::zero()))
        d = duration<double>::zero();  // also NaN
    if (d > LONGEST)
        d = LONGEST;
    return steady_clock::now() + duration_cast<steady_clock::duration>(d);
}

// Counts a thread as blocked while it waits (for detail::blocked_waiters).
class Blocked {
  public:
    Blocked() { bridge().blocked.fetch_add(1); }
    ~Blocked() { bridge().blocked.fetch_sub(1); }
};

}  // namespace

// Wakes every Event wait and every sleep. Each mutex is taken before its notify, so a
// waiter that has checked the flag under its lock is already waiting when notified.
void wake_all_events() {
    Bridge& b = bridge();
    {
        std::lock_guard registry(b.registry_mutex);
        for (Event* event : b.events) {
            { std::lock_guard lock(event->mutex_); }
            event->cv_.notify_all();
        }
    }
    { std::lock_guard lock(b.sleep_mutex); }
    b.sleep_cv.notify_all();
}

Event::Event() {
    Bridge& b = bridge();
    std::lock_guard registry(b.registry_mutex);
    b.events.insert(this);
}

Event::~Event() {
    Bridge& b = bridge();
    std::lock_guard registry(b.registry_mutex);
    b.events.erase(this);
}

void Event::set() {
    // Notified under the lock: a waiter that sees the flag may destroy the Event as soon
    // as it can take the lock, so the notify must be finished by then.
    std::lock_guard lock(mutex_);
    flag_ = true;
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait_for(std::chrono::duration<double> timeout) {
    auto deadline = deadline_after(timeout);
    std::unique_lock lock(mutex_);
    Blocked blocked;
    cv_.wait_until(lock, deadline, [this] { return flag_ || interrupting(); });
    return flag_;
}

void Event::wait() {
    std::unique_lock lock(mutex_);
    Blocked blocked;
    cv_.wait(lock, [this] { return flag_ || interrupting(); });
}

// ---- ticker --------------------------------------------------------------------------

struct Ticker::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool woken = false;
    bool finished = false;
};

Ticker::~Ticker() {
    try {
        stop();
    } catch (...) {
    }
}

void Ticker::start(std::chrono::duration<double> period, std::function<void()> tick) {
    if (state_)
        return;
    state_ = std::make_shared<State>();
    detached::start("", [state = state_, period, tick = std::move(tick)] {
        try {
            std::unique_lock lock(state->mutex);
            while (!state->stop) {
                lock.unlock();
                tick();
                lock.lock();
                state->cv.wait_for(lock, period, [&] { return state->stop || state->woken; });
                state->woken = false;
            }
        } catch (...) {
        }
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->cv.notify_all();
    });
}

void Ticker::wake() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
}

void Ticker::stop() {
    if (!state_)
        return;
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->finished; });
}

namespace interrupt {

void install() {
    Bridge& b = bridge();
    std::call_once(b.installed, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw OsError(errno, "");
        // The handler must never block on a full pipe.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        handler_pipe.store(fds[1]);
        // The one thread not started through support/detached.h: it lives as long as the
        // process, in a read that never ends, so it has no tail to fear the exit under.
        std::thread([fd = fds[0]] {
            try {
                watch(fd);
            } catch (...) {
            }
        }).detach();

        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocking reads see EINTR
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // A closed terminal (SIGHUP) ends the program as SIGTERM does: clean-ups first.
        ::sigaction(SIGHUP, &action, nullptr);
    });
}

bool pending() {
    return pending_signal.load() != 0;
}

int signal_number() {
    return pending_signal.load();
}

bool terminating() {
    const int signo = pending_signal.load();
    return signo != 0 && signo != SIGINT;
}

bool terminal_hung_up() {
    // A terminal that has hung up answers every request but a few with EIO; anything else
    // (a file, a pipe, a closed descriptor) answers otherwise.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        termios mode{};
        if (::tcgetattr(fd, &mode) != 0 && errno == EIO)
            return true;
    }
    return false;
}

int ending_status(int status) {
    if (const int signo = pending_signal.load(); signo != 0 && signo != SIGINT)
        return 128 + signo;
    if (status == 1 && terminal_hung_up())
        return 128 + SIGHUP;
    return status;
}

void clear() {
    pending_signal.store(0);
}

void trigger(int signal) {
    pending_signal.store(signal == 0 ? SIGINT : signal);
    wake_all_events();
}

void raise_if_pending() {
    if (interrupting())
        throw Interrupted{};
}

bool sleep_for(std::chrono::duration<double> duration) {
    Bridge& b = bridge();
    auto deadline = deadline_after(duration);
    std::unique_lock lock(b.sleep_mutex);
    Blocked blocked;
    return !b.sleep_cv.wait_until(lock, deadline, [] { return interrupting(); });
}

Route::Route(int signo) : signo_(signo) {
    install();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    active_ = ::sigaction(signo_, &action, &previous_) == 0;
}

Route::~Route() {
    if (active_)
        ::sigaction(signo_, &previous_, nullptr);
}

Defer::Defer() {
    bridge().defers.fetch_add(1);
}

Defer::~Defer() {
    // The last guard lets a held-back interrupt through to the waits.
    if (bridge().defers.fetch_sub(1) == 1 && pending())
        wake_all_events();
}

namespace detail {
int blocked_waiters() {
    return bridge().blocked.load();
}
}  // namespace detail

}  // namespace interrupt
}  // namespace support
