// Runners: one command line in, an Outcome (or, standalone, an exit status) out.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "cmd/internal.h"
#include "support/errors.h"
#include "support/text.h"

namespace cmd {

// ---------------------------------------------------------------------------------------
// Io and width

Io Io::standard() {
    Io io;
    io.out = &std::cout;
    io.err = &std::cerr;
    io.in = nullptr;
    io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    io.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    io.in_is_terminal = ::isatty(STDIN_FILENO) == 1;
    return io;
}

std::ostream& Io::out_stream() const {
    return out ? *out : std::cout;
}
std::ostream& Io::err_stream() const {
    return err ? *err : std::cerr;
}

namespace {

void write_flushed(std::ostream& stream, std::string_view text) {
    stream << text;
    stream.flush();
}

}  // namespace

void Io::echo_out(std::string_view text) const {
    write_flushed(out_stream(), out_is_terminal ? std::string(text) : strip_ansi(text));
}

void Io::echo_err(std::string_view text) const {
    write_flushed(err_stream(), err_is_terminal ? std::string(text) : strip_ansi(text));
}

void Io::report_err(std::string_view text) const {
    write_flushed(err_stream(),
                  err_is_terminal ? support::text::sanitize_for_terminal(text) : strip_ansi(text));
}

int terminal_help_width() {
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
            return o.abort_cause == AbortCause::Interrupt ? "\nAborted!\n" : "Aborted!\n";
        default:
            return "";
    }
}

}  // namespace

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
    setup.width = options.width ? *options.width : terminal_help_width();
    setup.resilient_parsing = options.resilient_parsing;

    Outcome outcome;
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

int main_status(const Command& root, const std::vector<std::string>& args, RunOptions options) {
    const Io& io = options.io;
    int status = 0;
    try {
        Outcome outcome = run(root, args, options);
        outcome.show(io);
        status = outcome.exit_code;
    } catch (const support::ProcessExit& e) {
        if (e.has_message())
            io.report_err(e.message() + "\n");
        status = e.status();
    } catch (const std::exception& e) {
        io.report_err(support::error_kind(e) + ": " + e.what() + "\n");
        status = 1;
    } catch (...) {
        io.report_err("Error: unexpected failure\n");
        status = 1;
    }
    io.out_stream().flush();
    io.err_stream().flush();
    return status;
}

void run_standalone(const Command& root, const std::vector<std::string>& args, RunOptions options) {
    int status = main_status(root, args, std::move(options));
    std::exit(status);
}

}  // namespace cmd
