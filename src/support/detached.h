// Detached threads, and how a process that has started one ends.
//
// A detached thread is never waited for, and it goes on after its last statement: its
// closure is destroyed, its thread-local objects and the libraries' per-thread state (the
// C library's heap caches, the TLS library's thread state) are freed, and only then is it
// gone. No count the thread keeps of itself can cover that tail, since it can only be
// lowered before it. A process that runs its exit handlers and static destructors while
// such a tail runs tears the libraries down under the thread (the TLS library's at-exit
// clean-up against the thread's own, a heap the C library then finds corrupt) and dies of
// a signal after it has said goodbye. So every detached thread of the program is started here, which
// marks the process for good, and the program ends through end_process(): a marked process
// does what its exit handlers did that matters (the terminal given back, the streams
// flushed, a failed flush of standard output turned into a failure status) and ends at
// once with _Exit, running none of them. A process that never started one ends with exit,
// as usual.
//
// Process-wide by nature: the mark is never cleared. The interrupt bridge's watcher
// (support/sync.h) is the one thread started elsewhere: it lives as long as the process,
// blocked in a read that never ends, and its state is never freed.
#pragma once

#include <functional>
#include <string_view>

namespace support::detached {

// Starts `body` on a detached thread named `name` (cut to the 15 bytes a thread name
// holds; no name when empty) and marks the process. Throws std::system_error when no
// thread can be had. Whatever `body` throws ends the process (std::terminate): bodies
// catch everything themselves.
void start(std::string_view name, std::function<void()> body);

// Ends the process with `status`: the terminal modes still recorded are given back
// (support/terminal_rescue.h) and every output stream is flushed; when standard output
// refuses what it still held, an error line goes to standard error and a status of 0
// becomes 1. The atomic writes of other threads are let finish for a moment, and undone
// when they cannot (support::files::finish_writes_for_exit). Then, once a detached thread
// was started, _Exit; else exit.
[[noreturn]] void end_process(int status);

}  // namespace support::detached
