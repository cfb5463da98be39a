// Program start-up: what runs once per process before any command is parsed.
//
// Publishes the version, runs the one-time import of the predecessor's profile and clears
// the configuration folder of the temporary files that killed processes left there, each
// inside a guard that swallows every ordinary error, so start-up never fails on them; an
// interrupt (support::Interrupted) or a process exit still passes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::startup {

// Readies the process before anything else runs, before any file is opened: a standard
// descriptor that was closed is opened on /dev/null against the grain (stdin for reading,
// so a read meets its end; stdout and stderr for reading too, so a write fails with EBADF
// and ends the command as a write error instead of vanishing while it reports success),
// and SIGPIPE and SIGXFSZ are ignored, so a write to a closed pipe or past the file-size
// limit fails with EPIPE or EFBIG where the program can clean up and report it, instead of
// killing it with the user's notebook half-way. Safe to call more than once.
void prepare_process();

// Runs start-up once per process; later calls do nothing. Throws support::Interrupted
// when an interrupt is pending once it is done, so Ctrl-C during start-up ends the program.
void run();

// The published version ("0.9.4" once run() has been called; empty before).
std::string_view version();

namespace detail {
// Runs `body`, swallowing ordinary errors (std::exception) and letting the rest pass.
void guarded(const std::function<void()>& body);
// The files tarrow replaces atomically in the configuration folder: the settings, the
// indexes, the sign-in cache, the import's marker and the shell's history.
std::vector<std::string> config_file_names();
}  // namespace detail

}  // namespace tarrow::startup
