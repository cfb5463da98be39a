#include "support/terminal_rescue.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <span>

namespace support::terminal_rescue {

namespace {

// The saved attributes are written before mode_fd is published, and mode_fd is withdrawn
// before they may change again, so a handler never reads a half-written copy.
termios saved_mode{};
termios applied_mode{};
std::atomic<int> mode_fd{-1};

// What one kind of written modes needs for its undo; the bytes are published before the
// count that makes a handler read them.
struct WrittenRecord {
    std::atomic<int> count{0};
    std::atomic<int> fd{1};
    std::atomic<const char*> off{nullptr};
    std::atomic<const char*> on{nullptr};
};

constexpr std::size_t KINDS = 2;
WrittenRecord written[KINDS];

std::atomic<int> resume_count{0};

std::terminate_handler previous_terminate = nullptr;

constexpr int CRASHES[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int ENDINGS[] = {SIGHUP, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS,
                           SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};
// The other signals whose default action ends the process. Nobody asked for them, so they
// are taken only while they still have that default: a handler of the program's own (a
// profiler's SIGPROF, a timer's SIGALRM) means the process goes on.
constexpr int QUIET_ENDINGS[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
#ifdef SIGPWR
                                 SIGPWR,
#endif
#ifdef SIGSTKFLT
                                 SIGSTKFLT,
#endif
                                 SIGIO};

// What each signal did before ours: the handler hands the signal on to it.
struct sigaction previous[NSIG];
// Set while a signal is being handed on: should the handler before ours hand it straight
// back (a restorer that chains to what it found and put itself back above ours does), the
// default action ends the process. Cleared when ours is put in place again.
std::atomic<bool> handing_on[NSIG];

std::mutex install_mutex;

void write_all(int fd, const char* bytes) {
    if (bytes == nullptr)
        return;
    std::size_t size = 0;
    while (bytes[size] != '\0')
        ++size;
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0)
            return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_exit() {
    restore_now();
}

[[noreturn]] void on_terminate() {
    restore_now();
    if (previous_terminate)
        previous_terminate();
    std::abort();
}

extern "C" void rescue_on_ending_signal(int signo) {
    const int saved_errno = errno;
    restore_now();
    if (handing_on[signo].exchange(true)) {
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        errno = saved_errno;
        return;
    }
    // Raised again, the signal reaches what was there before (a sanitizer's report, the
    // interrupt bridge, the default action) when this handler returns; a fault happens
    // again when its instruction runs again.
    ::sigaction(signo, &previous[signo], nullptr);
    ::raise(signo);
    errno = saved_errno;
}

extern "C" void rescue_on_suspend(int signo) {
    const int saved_errno = errno;
    const int mode = mode_fd.load();
    bool was_on[KINDS] = {};
    bool any = mode >= 0;
    if (mode >= 0)
        ::tcsetattr(mode, TCSADRAIN, &saved_mode);
    for (std::size_t k = 0; k < KINDS; ++k) {
        was_on[k] = written[k].count.load() > 0;
        if (was_on[k])
            write_all(written[k].fd.load(), written[k].off.load());
        any = any || was_on[k];
    }
    // Stop as the default action would; SIGTSTP is blocked inside its own handler, so it
    // is let through once the default action is back.
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::raise(signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Continued: everything still recorded back on, and the next frame painted whole.
    struct sigaction action {};
    action.sa_handler = rescue_on_suspend;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    ::sigprocmask(SIG_BLOCK, &only, nullptr);
    for (std::size_t k = 0; k < KINDS; ++k) {
        if (was_on[k] && written[k].count.load() > 0)
            write_all(written[k].fd.load(), written[k].on.load());
    }
    if (mode >= 0 && mode_fd.load() == mode)
        ::tcsetattr(mode, TCSADRAIN, &applied_mode);
    if (any)
        resume_count.fetch_add(1);
    errno = saved_errno;
}

// Which dispositions install() replaces.
enum class Take : std::uint8_t {
    any_but_ignored,  // whatever is there, unless the signal is ignored
    only_default,     // SIG_DFL only
};

// Puts our handler on `signo` unless it has ours now or `take` leaves what it has.
void install_one(int signo, Take take) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0)
        return;
    const bool plain = !(current.sa_flags & SA_SIGINFO);
    if (plain &&
        (current.sa_handler == rescue_on_ending_signal || current.sa_handler == SIG_IGN))
        return;
    if (take == Take::only_default && !(plain && current.sa_handler == SIG_DFL))
        return;
    previous[signo] = current;
    handing_on[signo].store(false);
    struct sigaction action {};
    action.sa_handler = rescue_on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(signo, &action, nullptr);
}

// Puts our handler on each of `signals` that has neither ours nor SIG_IGN now.
void install(std::span<const int> signals) {
    std::lock_guard lock(install_mutex);
    for (const int signo : signals)
        install_one(signo, Take::any_but_ignored);
}

// Puts our handler on each quiet ending, and each real-time signal (the C library keeps
// the lowest few for itself; their sigaction fails), that still has its default action.
void install_quiet_endings() {
    std::lock_guard lock(install_mutex);
    for (const int signo : QUIET_ENDINGS)
        install_one(signo, Take::only_default);
#ifdef SIGRTMIN
    for (int signo = SIGRTMIN; signo <= SIGRTMAX && signo < NSIG; ++signo)
        install_one(signo, Take::only_default);
#endif
}

WrittenRecord& record(Written kind) {
    return written[static_cast<std::size_t>(kind)];
}

}  // namespace

void arm() {
    static std::once_flag armed;
    std::call_once(armed, [] {
        std::atexit(on_exit);
        previous_terminate = std::set_terminate(on_terminate);
        install(CRASHES);
    });
}

void arm_endings() {
    arm();
    install(ENDINGS);
    install_quiet_endings();
}

void arm_suspend() {
    static std::once_flag armed;
    std::call_once(armed, [] {
        struct sigaction current {};
        ::sigaction(SIGTSTP, nullptr, &current);
        if (current.sa_handler != SIG_DFL)
            return;  // job control ignores it, or someone else stops the process
        struct sigaction action {};
        action.sa_handler = rescue_on_suspend;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTSTP, &action, nullptr);
    });
}

void mode_changed(int fd, const termios& saved, const termios& applied) {
    mode_fd.store(-1);
    saved_mode = saved;
    applied_mode = applied;
    mode_fd.store(fd);
}

void mode_restored() {
    mode_fd.store(-1);
}

void written_on(Written kind, int fd, const char* off, const char* on) {
    WrittenRecord& r = record(kind);
    if (fd >= 0)
        r.fd.store(fd);
    r.off.store(off);
    r.on.store(on);
    r.count.fetch_add(1);
}

void written_off(Written kind) {
    std::atomic<int>& count = record(kind).count;
    int now = count.load();
    while (now > 0 && !count.compare_exchange_weak(now, now - 1)) {
    }
}

void restore_now() {
    // Each record is taken before it is undone, so a second way out (a signal during the
    // exit handler) finds nothing left to do.
    for (WrittenRecord& r : written) {
        if (r.count.exchange(0) > 0)
            write_all(r.fd.load(), r.off.load());
    }
    const int mode = mode_fd.exchange(-1);
    if (mode >= 0)
        ::tcsetattr(mode, TCSANOW, &saved_mode);
}

int resumes() {
    return resume_count.load();
}

}  // namespace support::terminal_rescue
