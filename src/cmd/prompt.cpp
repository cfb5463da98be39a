// Prompts and confirmations, with input from an injected stream or from the terminal.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <ostream>

#include "cmd/internal.h"
#include "support/errors.h"
#include "support/sync.h"
#include "support/text.h"

namespace cmd {

namespace detail {

namespace {

// Turns terminal echo off for its lifetime (restored on every exit path).
class EchoOff {
  public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

// Reads one line from file descriptor 0, a byte at a time so nothing past the line is
// consumed, and checks for Ctrl-C between short waits.
std::string read_stdin_line() {
    std::string line;
    for (;;) {
        if (support::interrupt::pending())
            throw Abort(AbortCause::Interrupt);
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw Abort(AbortCause::EndOfInput);
        }
        if (ready == 0)
            continue;
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw Abort(AbortCause::EndOfInput);
        }
        if (n == 0) {
            if (line.empty())
                throw Abort(AbortCause::EndOfInput);
            return line;
        }
        if (c == '\n')
            return line;
        line += c;
    }
}

}  // namespace

std::string read_line(const Io& io) {
    std::string line;
    if (io.in) {
        if (!std::getline(*io.in, line)) {
            if (line.empty())
                throw Abort(AbortCause::EndOfInput);
        }
    } else {
        line = read_stdin_line();
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace detail

namespace {

// Writes the framework's prompt text on stdout, or on stderr when asked or when the
// program keeps stdout for machine-readable output; a refused write ends the prompt.
void say(const Io& io, bool to_err, std::string_view text) {
    if (to_err || io.prompt_to_err)
        io.echo_err(text);
    else
        io.echo_out(text);
}

}  // namespace

Value prompt(const Io& io, std::string_view text, const PromptOptions& options) {
    const bool to_err = options.to_err;
    std::string question(text);
    if (options.default_value && options.show_default)
        question += " [" + *options.default_value + "]";
    question += ": ";
    for (;;) {
        // Echo goes off before the question is shown: turning it off drops what was typed
        // before (the terminal showed it), so a key typed once the question is visible
        // must find it off already.
        std::optional<detail::EchoOff> quiet;
        if (options.hide_input && !io.in && io.in_is_terminal)
            quiet.emplace();
        say(io, to_err, question);
        std::string answer;
        try {
            answer = detail::read_line(io);
        } catch (const Abort&) {
            if (options.hide_input)
                say(io, to_err, "\n");
            throw;
        }
        if (options.hide_input && !io.in)
            say(io, to_err, "\n");  // the Enter the terminal did not echo
        if (answer.empty()) {
            if (!options.default_value)
                continue;
            answer = *options.default_value;
        }
        try {
            return detail::convert(options.type, Value(answer));
        } catch (const detail::ConversionError& e) {
            say(io, to_err, "Error: " + e.message + "\n");
        }
    }
}

bool confirm(const Io& io, std::string_view text, bool default_answer, bool abort_on_no,
             bool to_err) {
    std::string question = std::string(text) + (default_answer ? " [Y/n]: " : " [y/N]: ");
    for (;;) {
        say(io, to_err, question);
        std::string answer =
            support::text::to_lower(support::text::strip(detail::read_line(io)));
        bool yes;
        if (answer == "y" || answer == "yes") {
            yes = true;
        } else if (answer == "n" || answer == "no") {
            yes = false;
        } else if (answer.empty()) {
            yes = default_answer;
        } else {
            say(io, to_err, "Error: invalid input\n");
            continue;
        }
        if (!yes && abort_on_no)
            throw Abort(AbortCause::Declined);
        return yes;
    }
}

}  // namespace cmd
