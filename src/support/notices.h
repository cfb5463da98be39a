// Notices: warnings from code that goes on after a failure that need not stop it (a lock
// file that cannot be made, a sign-in that cannot be cached), for the program to show.
//
// The lower layers cannot print; they hand a notice to the one process-wide sink, which the
// program installs at start (its warning role). Each notice carries a key, and a key is
// delivered once per process: a command that takes a hundred locks says the lock is missing
// once. Without a sink a notice is dropped. Safe from any thread; the sink is called outside
// the module's lock, on the thread that raised the notice, and what it throws (a warning that
// cannot be written) passes to that thread's caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace support::notices {

using Sink = std::function<void(const std::string& text)>;

// Installs the sink (an empty one drops every notice) and returns the one it replaces.
Sink set_sink(Sink sink);

// Hands `text` to the sink unless a notice with this key was delivered already.
void warn_once(std::string_view key, const std::string& text);

// Forgets which keys were delivered (tests start from a fresh process's state).
void forget_delivered();

}  // namespace support::notices
