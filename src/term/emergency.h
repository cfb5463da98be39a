// The last-resort restore of a terminal that a full-screen view has changed.
//
// The guards (FullScreen for the screen modes, Cbreak for the input mode) restore the
// terminal when their scope ends. This module covers the ways out that skip every scope:
// std::exit, std::terminate (an uncaught exception, a throw from a noexcept function) and
// the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). While a guard is alive it
// records here what it changed; the handlers, armed once per process, write the bytes that
// undo the screen modes and put the saved terminal attributes back, then let the process
// end as it would have (the previous terminate handler runs, the signal is raised again
// with its default action). The handlers only use write(2) and tcsetattr(3), both safe in
// a signal handler, on values prepared in advance.
//
// Ctrl-Z (SIGTSTP) is a way out for a while: the handler gives the terminal back the same
// way, stops the process as the default action would, and when the process is continued
// puts the recorded modes on again and counts a resume, so that a display paints its next
// frame whole (resumes()).
//
// Process-wide by nature; it knows nothing of what is drawn.
#pragma once

#include <termios.h>

namespace term::emergency {

// Installs the exit, terminate and fatal-signal handlers; later calls do nothing.
void arm();

// The screen modes of a full-screen view are changed on `fd` (counted: views may nest).
void screen_entered(int fd);
// One view gave its screen modes back.
void screen_left();

// The terminal `fd` was `saved` before its input mode was changed to `applied` (one at a
// time).
void mode_changed(int fd, const termios& saved, const termios& applied);
// The input mode is back as saved.
void mode_restored();

// Undoes what is recorded now: what the handlers do. Safe in a signal handler.
void restore_now();

// How many times the process was continued after a Ctrl-Z while a mode was recorded.
int resumes();

}  // namespace term::emergency
