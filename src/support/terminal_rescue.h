// The last-resort restore of a terminal this process has changed.
//
// Guards (the line editor's raw mode and bracketed paste, a full-screen view's screen
// modes and cbreak input) restore the terminal when their scope ends. This module covers
// the ways out that skip every scope: std::exit from any thread, std::terminate (an
// uncaught exception, a throw from a noexcept function) and the signals that end the
// process. While a guard is alive it records here what it changed and what undoes it: the
// input mode of a terminal (the attributes saved before and the ones applied, one at a
// time) and the escape sequences that turn written modes off again (a full-screen view's
// screen modes, bracketed paste), each counted, since guards may nest. The handlers undo
// what is recorded, then let the process end as it would have: the previous terminate
// handler runs, and a signal is handed on to the handler it had before (a sanitizer's
// report, another library's clean-up) or to its default action. Should that handler hand
// the signal straight back, the default action ends the process.
//
// Which signals are covered depends on who arms what:
//   arm()          exit, terminate and the crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
//                  SIGABRT); once per process.
//   arm_endings()  arm(), and SIGHUP, SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU and SIGXFSZ, the
//                  other signals that end a terminal program; each call puts the handlers
//                  back where something replaced them since. Also every other signal whose
//                  default action ends the process (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
//                  SIGPROF, SIGPWR, SIGIO, SIGSTKFLT, the real-time signals), but only
//                  while it still has that default: a handler of its own keeps the process
//                  going, and then the terminal must stay as it is.
//   arm_suspend()  Ctrl-Z (SIGTSTP): the terminal is given back the same way, the process
//                  stops as the default action would, and when it is continued the
//                  recorded modes go on again and a resume is counted (resumes()), so a
//                  display paints its next frame whole. Once, and only where SIGTSTP has
//                  its default action (a shell without job control ignores it).
// SIGINT and SIGTERM are never taken: they reach the program through the interrupt
// bridge (support/sync.h), and so does SIGHUP wherever a view routes it there.
// A signal the program ignores stays ignored.
//
// The handlers use only atomics, write(2) and tcsetattr(3), on values prepared in
// advance, so they are safe in a signal handler. Process-wide by nature; it knows nothing
// of what the modes are for.
#pragma once

#include <termios.h>

#include <cstdint>

namespace support::terminal_rescue {

// Installs the exit, terminate and crash handlers; later calls do nothing.
void arm();
// arm(), and the handlers of the other ending signals, put in place again wherever
// something replaced them since the last call.
void arm_endings();
// Installs the Ctrl-Z stop and continue handler; later calls do nothing.
void arm_suspend();

// The terminal `fd` had the attributes `saved` before its input mode was changed to
// `applied`. One at a time: a new record replaces the last.
void mode_changed(int fd, const termios& saved, const termios& applied);
// The input mode is back as saved.
void mode_restored();

// The kinds of modes turned on by writing to a terminal, each recorded apart.
enum class Written : std::uint8_t {
    screen,  // a full-screen view's screen modes (alternate screen, cursor, autowrap)
    paste,   // bracketed paste
};

// `fd` has the `kind` modes on: `off` turns them off and `on` puts them on again after a
// Ctrl-Z stop (nullptr when the owner does that itself). Both are kept as pointers and
// written long after the call, so they must be string literals. Counted: each call is
// undone by one written_off().
void written_on(Written kind, int fd, const char* off, const char* on);
// One guard turned its `kind` modes off again; more calls than written_on() do nothing.
void written_off(Written kind);

// Undoes everything recorded now and forgets it: what the handlers do. Safe in a signal
// handler.
void restore_now();

// How many times the process was continued after a Ctrl-Z while something was recorded.
int resumes();

}  // namespace support::terminal_rescue
