// The test hook of the ui module: rebuilds its process-wide state (renderer, consoles,
// density, JSON mode) writing into memory, or onto a stream a test chooses, instead of
// the process's standard output and standard error. Only tests include this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarrow/ui/ui.h"

namespace tarrow::ui::testing {

// How to rebuild the module for a test. Colour variables (NO_COLOR, FORCE_COLOR) are
// taken from the environment, so set them (testing_support::ScopedEnv) before reinit.
struct Options {
    bool styled = false;                         // the styled renderer instead of the plain one
    std::optional<bool> compact = std::nullopt;  // absent: read TARROW_COMPACT as at load
    bool stdout_is_tty = false;
    bool stderr_is_tty = false;
    // The consoles' width; nullopt: none was given (no COLUMNS, no terminal size), so 80,
    // and a stream that is no terminal prints tables at their content's width.
    std::optional<std::size_t> width = 80;
    // A real stream for standard output instead of the capture (a failing one, /dev/full).
    std::FILE* out_stream = nullptr;
    // The same for standard error.
    std::FILE* err_stream = nullptr;
    // Standard output captured as a pipe whose reader goes away once it has read what came
    // before this text (`tarrow … | head`): the write that carries the text and every later
    // one raise support::WriteError ("Broken pipe"). Empty: it never goes away.
    std::string out_closes_at = {};
    // The same for standard error.
    std::string err_closes_at = {};
};

// What the module wrote while captured. Read the fields directly once nothing writes any
// more (a spinner has stopped); while a drawing thread runs, use wait_for().
struct Capture {
    std::string out;
    std::string err;
    std::string screen;  // both streams in the order written, as one terminal shows them
    int out_flushes = 0;
    std::mutex mutex;
    std::condition_variable cv;

    // Waits up to `timeout` until standard output holds `needle`; true when it does.
    bool wait_for(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

// Rebuilds the module's state as a fresh load would, writing into the returned capture
// instead of the real streams. JSON mode starts off.
std::shared_ptr<Capture> reinit(const Options& options);
// Back to a normal load on the real streams.
void reset();

}  // namespace tarrow::ui::testing
