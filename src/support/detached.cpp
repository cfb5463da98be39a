#include "support/detached.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/terminal_rescue.h"

namespace support::detached {

namespace {

// Raised before the first thread starts, never lowered.
std::atomic<bool> started{false};

constexpr std::size_t THREAD_NAME_BYTES = 15;

// How long the end waits for an atomic write in flight on another thread (the quota
// refresher rewriting config.json, a sign-in saving session.json): such a write takes
// milliseconds, so only one stuck in the file system is ever undone.
constexpr std::chrono::milliseconds WRITES_GRACE{1500};

}  // namespace

void start(std::string_view name, std::function<void()> body) {
    started.store(true);
    std::thread([name = std::string(name.substr(0, THREAD_NAME_BYTES)),
                 body = std::move(body)] {
        if (!name.empty())
            ::pthread_setname_np(::pthread_self(), name.c_str());
        body();
    }).detach();
}

void end_process(int status) {
    // What the exit handlers would do first: a full-screen view or raw mode still
    // recorded is turned off before the last text lands on the main screen.
    terminal_rescue::restore_now();
    std::cerr.flush();
    std::clog.flush();
    errno = 0;
    std::cout.flush();
    const bool out_written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0 &&
                             std::cout.good();
    const int error = errno;
    std::fflush(nullptr);
    if (!out_written) {
        std::string line = "Error: could not write to standard output";
        if (error != 0)
            line += std::string(": ") + std::strerror(error);
        line += "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        if (status == 0)
            status = 1;
    }
    // No write of another thread is cut off half-way, and none starts now: the temporary
    // file of a write between its data and its rename would stay behind forever.
    files::finish_writes_for_exit(WRITES_GRACE);
    if (started.load())
        std::_Exit(status);
    std::exit(status);
}

}  // namespace support::detached
