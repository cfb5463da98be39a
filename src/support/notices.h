// Notices: warnings from code that goes on after a failure that need not stop it (a lock
// file that cannot be made, a sign-in that cannot be cached), and word of a wait that lasts
// (a store lock another process holds), for the program to show.
//
// The lower layers cannot print; they hand a notice to one of two process-wide sinks, which
// the program installs at start: warnings to the warning sink, waits to the wait sink (a
// line on the diagnostic stream). Each warning carries a key, and a key is delivered once
// per process: a command that takes a hundred locks says the lock is missing once. A wait
// is said each time it lasts, except on a thread that holds a QuietWaits guard. Without a
// sink a notice is dropped. Safe from any thread; a sink is called outside the module's
// lock, on the thread that raised the notice, and what it throws (a line that cannot be
// written) passes to that thread's caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace support::notices {

using Sink = std::function<void(const std::string& text)>;

// Installs the warning sink (an empty one drops every warning) and returns the one it
// replaces.
Sink set_sink(Sink sink);
// Installs the wait sink (an empty one drops every word of a wait) and returns the one it
// replaces.
Sink set_wait_sink(Sink sink);

// Hands `text` to the sink unless a notice with this key was delivered already.
void warn_once(std::string_view key, const std::string& text);

// Hands `text`, word of a wait that lasts, to the wait sink, unless the calling thread is
// quiet.
void waiting(const std::string& text);

// While one lives, word of a wait raised on the calling thread is dropped: a background
// thread (the shell's quota refresher) must not print over the user's typing. Nests.
class QuietWaits {
  public:
    QuietWaits();
    ~QuietWaits();
    QuietWaits(const QuietWaits&) = delete;
    QuietWaits& operator=(const QuietWaits&) = delete;
};

// Forgets which keys were delivered (tests start from a fresh process's state).
void forget_delivered();

}  // namespace support::notices
