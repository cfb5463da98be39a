// The streams an invocation uses, and the help width of the terminal.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <exception>
#include <iosfwd>
#include <string_view>

namespace cmd {

// ---------------------------------------------------------------------------------------
// Input and output

// The streams an invocation uses, decided once by the caller.
struct Io {
    std::ostream* out = nullptr;   // nullptr: std::cout
    std::ostream* err = nullptr;   // nullptr: std::cerr
    std::istream* in = nullptr;    // nullptr: the process's stdin (file descriptor 0)
    bool out_is_terminal = false;  // escape sequences are dropped from text written to a
    bool err_is_terminal = false;  // stream that is not a terminal
    bool in_is_terminal = false;   // hidden input turns echo off only on a terminal
    // Prompts and confirmations are written on stderr: the program keeps stdout for
    // machine-readable output (a JSON mode), so the report of a failed write never falls
    // back to it either.
    bool prompt_to_err = false;

    // The process's streams, with their terminal flags taken now.
    static Io standard();
    std::ostream& out_stream() const;
    std::ostream& err_stream() const;

    // Writes the framework's own text (help, usage errors, notices) and flushes: escape
    // sequences are dropped when the stream is not a terminal.
    void echo_out(std::string_view text) const;
    void echo_err(std::string_view text) const;
    // Writes text that may quote the service or a file (an exit message, an error's text) to
    // stderr: a terminal gets its control characters made visible, any other stream gets it
    // without escape sequences.
    void report_err(std::string_view text) const;
    // The writers above throw support::WriteError when the stream refuses the text.

    // Flushes both streams; throws support::WriteError when a write or flush failed on
    // either since its error state was last cleared. For the process's own streams the C
    // streams under them are flushed and checked too, so output written through stdio
    // (the program's output sinks) is covered.
    void check_written() const;
    // Writes "Error: <what>" and a line break for a failed write on stderr, or on stdout
    // when stderr refuses it too (unless stdout is kept for machine-readable output), then
    // clears both streams' error states so a caller that goes on (the shell's next line)
    // starts afresh. Never throws.
    void report_write_failure(const std::exception& error) const noexcept;
};

// The help-page width for the current terminal: COLUMNS when set to a positive number,
// else the width of the terminal on stdout, else 80 columns; see help_width_for_columns.
int terminal_help_width();

}  // namespace cmd
