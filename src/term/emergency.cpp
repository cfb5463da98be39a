#include "term/emergency.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace term::emergency {

namespace {

// The bytes that undo the screen modes (kept equal to restore_sequence() in screen.cpp),
// and the ones that put them on again (FullScreen's).
constexpr char RESTORE_BYTES[] = "\x1b[?7h\x1b[?25h\x1b[?1049l";
constexpr char ENTER_BYTES[] = "\x1b[?1049h\x1b[?25l\x1b[?7l";

std::atomic<int> screens{0};
std::atomic<int> screen_fd{1};

// The saved attributes are written before mode_fd is published, and mode_fd is withdrawn
// before they may change again, so a handler never reads a half-written copy.
termios saved_mode{};
termios applied_mode{};
std::atomic<int> mode_fd{-1};
std::atomic<int> resume_count{0};

std::terminate_handler previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_all(int fd, const char* bytes, std::size_t size) {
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

extern "C" void term_on_fatal_signal(int signo) {
    restore_now();
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

extern "C" void term_on_suspend(int signo) {
    const int saved_errno = errno;
    const int mode = mode_fd.load();
    const bool screen = screens.load() > 0;
    if (mode >= 0)
        ::tcsetattr(mode, TCSADRAIN, &saved_mode);
    if (screen)
        write_all(screen_fd.load(), RESTORE_BYTES, sizeof RESTORE_BYTES - 1);
    // Stop as the default action would; SIGTSTP is blocked inside its own handler, so it
    // is let through once the default action is back.
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::raise(signo);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Continued: everything back on, and the next frame painted whole.
    struct sigaction action {};
    action.sa_handler = term_on_suspend;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    ::sigprocmask(SIG_BLOCK, &only, nullptr);
    if (screen && screens.load() > 0)
        write_all(screen_fd.load(), ENTER_BYTES, sizeof ENTER_BYTES - 1);
    if (mode >= 0 && mode_fd.load() == mode)
        ::tcsetattr(mode, TCSADRAIN, &applied_mode);
    if (mode >= 0 || screen)
        resume_count.fetch_add(1);
    errno = saved_errno;
}

}  // namespace

void arm() {
    static std::once_flag armed;
    std::call_once(armed, [] {
        std::atexit(on_exit);
        previous_terminate = std::set_terminate(on_terminate);
        for (int signo : FATAL_SIGNALS) {
            struct sigaction current {};
            ::sigaction(signo, nullptr, &current);
            if (current.sa_handler != SIG_DFL)
                continue;  // someone else handles it; leave theirs alone
            struct sigaction action {};
            action.sa_handler = term_on_fatal_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            ::sigaction(signo, &action, nullptr);
        }
        struct sigaction current {};
        ::sigaction(SIGTSTP, nullptr, &current);
        if (current.sa_handler == SIG_DFL) {  // not when job control ignores it
            struct sigaction action {};
            action.sa_handler = term_on_suspend;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTSTP, &action, nullptr);
        }
    });
}

void screen_entered(int fd) {
    if (fd >= 0)
        screen_fd.store(fd);
    screens.fetch_add(1);
}

void screen_left() {
    screens.fetch_sub(1);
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

void restore_now() {
    // Take both records first, so a second way out (a signal during the exit handler)
    // finds nothing left to do.
    const int mode = mode_fd.exchange(-1);
    if (mode >= 0)
        ::tcsetattr(mode, TCSADRAIN, &saved_mode);
    if (screens.exchange(0) > 0)
        write_all(screen_fd.load(), RESTORE_BYTES, sizeof RESTORE_BYTES - 1);
}

int resumes() {
    return resume_count.load();
}

}  // namespace term::emergency
