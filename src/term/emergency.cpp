#include "term/emergency.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace term::emergency {

namespace {

// The bytes that undo the screen modes (kept equal to restore_sequence() in screen.cpp).
constexpr char RESTORE_BYTES[] = "\x1b[?7h\x1b[?25h\x1b[?1049l";

std::atomic<int> screens{0};
std::atomic<int> screen_fd{1};

// The saved attributes are written before mode_fd is published, and mode_fd is withdrawn
// before they may change again, so a handler never reads a half-written copy.
termios saved_mode{};
std::atomic<int> mode_fd{-1};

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

extern "C" void on_fatal_signal(int signo) {
    restore_now();
    ::signal(signo, SIG_DFL);
    ::raise(signo);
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
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            ::sigaction(signo, &action, nullptr);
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

void mode_changed(int fd, const termios& saved) {
    mode_fd.store(-1);
    saved_mode = saved;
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

}  // namespace term::emergency
