// Runners: one command line in, an Outcome (or, standalone, an exit status) out.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "cmd/internal.h"
#include "support/detached.h"
#include "support/errors.h"
#include "support/text.h"

namespace cmd {

// ---------------------------------------------------------------------------------------
// Io and width

Io Io::standard() {
    // Prompts read file descriptor 0 directly because `in` is null. Each terminal flag is checked
    // once, when the Io is built. A later redirection of a standard stream does not change these
    // flags.
    Io io;
    io.out = &std::cout;
    io.err = &std::cerr;
    io.in = nullptr;
    io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    io.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    io.in_is_terminal = ::isatty(STDIN_FILENO) == 1;
    return io;
}

// A null `out` or `err` falls back to the process's own stream. The echo and check methods can
// therefore run on an Io whose stream pointers were never set.
std::ostream& Io::out_stream() const {
    return out ? *out : std::cout;
}
std::ostream& Io::err_stream() const {
    return err ? *err : std::cerr;
}

namespace {

// The C stream under one of the process's standard streams, or nullptr for any other.
std::FILE* c_stream_of(const std::ostream& stream) {
    // Only the address of the stream is compared. Any other ostream, even one writing to the same
    // descriptor, gets nullptr and no C-level check.
    if (&stream == &std::cout)
        return stdout;
    if (&stream == &std::cerr)
        return stderr;
    return nullptr;
}

// Flushes a stream; false when it, or the C stream under it, has failed to write.
bool flush_and_check(std::ostream& stream) {
    // With the default stdio synchronisation, std::cout and std::cerr write through the C streams,
    // so an error can surface only in fflush or ferror. `ok` comes last in the `&&`, so fflush
    // still runs when the C++ stream has already failed.
    stream.flush();
    bool ok = stream.good();
    if (std::FILE* c = c_stream_of(stream))
        ok = std::fflush(c) == 0 && std::ferror(c) == 0 && ok;
    return ok;
}

[[noreturn]] void throw_write_error(std::string_view name, int code) {
    // A zero code adds no reason. For example, a failure that set no errno gives just "could not
    // write to standard output".
    std::string message = "could not write to " + std::string(name);
    if (code != 0)
        message += ": " + std::string(std::strerror(code));
    throw support::WriteError(message);
}

void write_flushed(std::ostream& stream, std::string_view name, std::string_view text) {
    // errno is cleared first so that a value left over from an earlier call is not blamed for this
    // write.
    errno = 0;
    stream << text;
    if (!flush_and_check(stream))
        throw_write_error(name, errno);
}

constexpr std::string_view STDOUT_NAME = "standard output";
constexpr std::string_view STDERR_NAME = "standard error";

}  // namespace

void Io::echo_out(std::string_view text) const {
    // On a non-terminal, ANSI escapes are stripped, so redirected output carries no colour codes.
    // On a terminal the text goes out unchanged.
    write_flushed(out_stream(), STDOUT_NAME,
                  out_is_terminal ? std::string(text) : strip_ansi(text));
}

void Io::echo_err(std::string_view text) const {
    write_flushed(err_stream(), STDERR_NAME,
                  err_is_terminal ? std::string(text) : strip_ansi(text));
}

void Io::report_err(std::string_view text) const {
    // Unlike echo_err, on a terminal the text goes through sanitize_for_terminal. run_and_report
    // uses this for messages built from exception text.
    write_flushed(err_stream(), STDERR_NAME,
                  err_is_terminal ? support::text::sanitize_for_terminal(text) : strip_ansi(text));
}

void Io::check_written() const {
    // Output written without echo_* may still sit in a buffer, so this flush is where its failure
    // shows up. Standard output is checked first, so when both streams fail, its error is the one
    // thrown.
    errno = 0;
    if (!flush_and_check(out_stream()))
        throw_write_error(STDOUT_NAME, errno);
    errno = 0;
    if (!flush_and_check(err_stream()))
        throw_write_error(STDERR_NAME, errno);
}

void Io::report_write_failure(const std::exception& error) const noexcept {
    // The line is tried on standard error first, then on standard output, and the loop stops at
    // the first stream that takes it. Error flags are cleared before each attempt, so the earlier
    // failure does not block it. Standard output is skipped entirely when prompt_to_err is set.
    try {
        const std::string line =
            "Error: " + support::text::sanitize_for_terminal(error.what()) + "\n";
        for (std::ostream* stream : {&err_stream(), &out_stream()}) {
            if (stream != &err_stream() && prompt_to_err)
                break;  // stdout holds machine-readable output only
            stream->clear();
            if (std::FILE* c = c_stream_of(*stream))
                std::clearerr(c);
            *stream << line;
            if (flush_and_check(*stream))
                break;
        }
        // Both streams are left with their error flags cleared, whichever attempt succeeded.
        for (std::ostream* stream : {&out_stream(), &err_stream()}) {
            stream->clear();
            if (std::FILE* c = c_stream_of(*stream))
                std::clearerr(c);
        }
    } catch (...) {
        // Nothing is left to report on.
    }
}

int terminal_help_width() {
    // The width comes from the first source that gives one: COLUMNS, if it parses to 1..99999;
    // then the window size of standard output; then 80. For example, COLUMNS=abc with stdout piped
    // to a file fails both checks and gives 80.
    int columns = 0;
    if (const char* env = std::getenv("COLUMNS")) {
        if (auto n = detail::parse_integer(env); n && *n > 0 && *n < 100000)
            columns = static_cast<int>(*n);
    }
    if (columns == 0) {
        struct winsize ws {};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            columns = ws.ws_col;
    }
    if (columns == 0)
        columns = 80;
    return help_width_for_columns(columns);
}

// ---------------------------------------------------------------------------------------
// Outcome

namespace {

std::string rendering(const Outcome& o) {
    // For a usage error with usage "Usage: x", hint "Try x --help" and message "bad", the result
    // is "Usage: x\nTry x --help\n\nError: bad\n". The hint appears only when a usage line exists.
    // Endings not listed render as "".
    switch (o.ending) {
        case Ending::UsageError: {
            std::string s;
            if (!o.usage.empty()) {
                s += o.usage + "\n";
                if (!o.hint.empty())
                    s += o.hint + "\n";
                s += "\n";
            }
            return s + "Error: " + o.message + "\n";
        }
        case Ending::NoArgsHelp:
            return o.message + "\n";
        case Ending::Abort:
            // An interrupt gets a leading newline, so "Aborted!" does not share the line the
            // interrupted input left.
            return o.abort_cause == AbortCause::Interrupt ? "\nAborted!\n" : "Aborted!\n";
        default:
            return "";
    }
}

}  // namespace

// This overload writes the rendering raw, with no ANSI stripping and no write check. The Io
// overload goes through echo_err, which does both.
void Outcome::show(std::ostream& err) const {
    err << rendering(*this);
    err.flush();
}

void Outcome::show(const Io& io) const {
    io.echo_err(rendering(*this));
}

// ---------------------------------------------------------------------------------------
// Runners

Outcome run(const Command& root, const std::vector<std::string>& args, const RunOptions& options) {
    Context::Setup setup;
    setup.default_map = options.default_map;
    setup.obj = options.obj;
    setup.io = options.io;
    // An explicit width in the options wins; otherwise the terminal is queried on every run.
    setup.width = options.width ? *options.width : terminal_help_width();
    setup.resilient_parsing = options.resilient_parsing;

    Outcome outcome;
    // Catch clauses match in order, first match wins. Exceptions not listed here, such as
    // WriteError and ProcessExit, leave run() and reach its caller.
    try {
        Context ctx(root, options.prog_name, setup);
        root.parse_args(ctx, args);
        root.invoke(ctx);
        outcome.ending = Ending::Returned;
        outcome.exit_code = 0;
    } catch (const NoArgsIsHelp& e) {
        outcome.ending = Ending::NoArgsHelp;
        outcome.exit_code = e.exit_code();
        outcome.message = e.message();
    } catch (const UsageError& e) {
        outcome.ending = Ending::UsageError;
        outcome.exit_code = e.exit_code();
        outcome.message = e.message();
        outcome.usage = e.usage;
        outcome.hint = e.hint;
    } catch (const Abort& e) {
        outcome.ending = Ending::Abort;
        outcome.exit_code = 1;
        outcome.abort_cause = e.cause();
    } catch (const support::Interrupted&) {
        outcome.ending = Ending::Abort;
        outcome.exit_code = 1;
        outcome.abort_cause = AbortCause::Interrupt;
    } catch (const ExitRequest& e) {
        // The exit code is taken from the request whatever its reason.
        outcome.exit_code = e.code();
        switch (e.reason()) {
            case ExitReason::Help:
                outcome.ending = Ending::HelpShown;
                break;
            case ExitReason::Version:
                outcome.ending = Ending::VersionShown;
                break;
            case ExitReason::Requested:
                outcome.ending = Ending::Exit;
                break;
        }
    }
    return outcome;
}

namespace {

// Runs the invocation and prints what its ending needs; a failed write passes up.
int run_and_report(const Command& root, const std::vector<std::string>& args,
                   const RunOptions& options) {
    const Io& io = options.io;
    // A WriteError is rethrown untouched so that main_status can report it. Any other failure is
    // reported here and turned into a status: the ProcessExit status, or 1.
    try {
        Outcome outcome = run(root, args, options);
        outcome.show(io);
        return outcome.exit_code;
    } catch (const support::WriteError&) {
        throw;
    } catch (const support::ProcessExit& e) {
        if (e.has_message())
            io.report_err(e.message() + "\n");
        return e.status();
    } catch (const std::exception& e) {
        io.report_err(support::error_kind(e) + ": " + e.what() + "\n");
        return 1;
    } catch (...) {
        io.report_err("Error: unexpected failure\n");
        return 1;
    }
}

}  // namespace

int main_status(const Command& root, const std::vector<std::string>& args, RunOptions options) {
    const Io& io = options.io;
    try {
        const int status = run_and_report(root, args, options);
        // Runs only after the outcome is shown. A failure in buffered output written during the
        // run becomes a WriteError here and still yields status 1.
        io.check_written();
        return status;
    } catch (const support::WriteError& e) {
        // The Io is copied because `io` is a const reference. out_holds_data is consulted only
        // once a write has failed; when it says yes, the report is kept off standard output.
        Io report = io;
        report.prompt_to_err =
            io.prompt_to_err || (options.out_holds_data && options.out_holds_data());
        report.report_write_failure(e);
        return 1;
    }
}

void run_standalone(const Command& root, const std::vector<std::string>& args, RunOptions options) {
    // The process ends with the status from main_status; run_standalone does not return to its
    // caller.
    support::detached::end_process(main_status(root, args, std::move(options)));
}

}  // namespace cmd
