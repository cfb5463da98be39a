// How an invocation ends: the framework's own endings, thrown while it runs, and the
// Outcome value the runners return.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "cmd/io.h"

namespace cmd {

// ---------------------------------------------------------------------------------------
// Endings

enum class AbortCause {
    Explicit,    // Context::abort()
    Declined,    // a confirmation answered no
    EndOfInput,  // end of input at a prompt, or an end of input that reached the framework
    Interrupt,   // Ctrl-C (support::Interrupted) while the invocation ran
};

// Thrown to end an invocation; the runners turn them into an Outcome. None derives from
// std::exception, so guards that swallow ordinary errors let them pass.
class UsageError {
  public:
    explicit UsageError(std::string message, int exit_code = 2);
    const std::string& message() const { return message_; }
    int exit_code() const { return exit_code_; }
    // Filled by Context::fail(): the usage line(s) and the help hint of the failing command.
    std::string usage;
    std::string hint;

  private:
    std::string message_;
    int exit_code_;
};

// A group called without arguments: shows the help page (on stderr) and exits with 2.
class NoArgsIsHelp : public UsageError {
  public:
    explicit NoArgsIsHelp(std::string help_page) : UsageError(std::move(help_page)) {}
};

class Abort {
  public:
    explicit Abort(AbortCause cause = AbortCause::Explicit) : cause_(cause) {}
    AbortCause cause() const { return cause_; }

  private:
    AbortCause cause_;
};

// An exit request: ends the invocation with the code (after help, version, or Context::exit).
enum class ExitReason { Requested, Help, Version };
class ExitRequest {
  public:
    explicit ExitRequest(int code = 0, ExitReason reason = ExitReason::Requested)
        : code_(code), reason_(reason) {}
    int code() const { return code_; }
    ExitReason reason() const { return reason_; }

  private:
    int code_;
    ExitReason reason_;
};

// How an invocation ended, as a value.
enum class Ending {
    Returned,      // the command (or group callback) returned; status 0
    Exit,          // an exit request with a code
    HelpShown,     // a help page was written to stdout; status 0
    VersionShown,  // the version line was written to stdout; status 0
    UsageError,    // status 2 (or the error's code); shows usage, hint and "Error: …"
    NoArgsHelp,    // status 2; shows the help page on stderr
    Abort,         // status 1; the abort notice
};

struct Outcome {
    Ending ending = Ending::Returned;
    int exit_code = 0;
    AbortCause abort_cause = AbortCause::Explicit;  // for Ending::Abort
    std::string message;  // usage error: the message; no-args help: the help page
    std::string usage;    // usage error: "Usage: …" of the failing command
    std::string hint;     // usage error: "Try 'prog cmd -h' for help." (may be empty)

    // Writes what the framework prints for this ending on `err`: for a usage error the
    // usage line, the hint, a blank line and "Error: <message>"; for the no-arguments help
    // the help page; for an abort "Aborted!" (after a line break when Ctrl-C caused it);
    // nothing otherwise.
    void show(std::ostream& err) const;
    // The same on io's stderr, escape sequences dropped when it is not a terminal.
    void show(const Io& io) const;
};

}  // namespace cmd
