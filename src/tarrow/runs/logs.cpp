// The `logs` command: a run's log on standard output, whole, as its tail, or followed live
// until the run ends, with an optional copy in a file and JSON line objects in JSON mode.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <string>

#include "cmd/cmd.h"
#include "kaggle/client.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/runs/cli_runs.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli_runs {

namespace {

// Pauses of the follow, in seconds, indexed by a counter (past the end: the last entry).
constexpr int FOLLOW_BACKOFF[] = {2, 5, 10};
// Failed attaches in a row after which the follow gives up.
constexpr int FOLLOW_MAX_FAILURES = 5;

void pause_for(int index) {
    const int seconds = FOLLOW_BACKOFF[std::min(index, 2)];
    support::interrupt::sleep_for(detail::scaled(seconds));
    support::interrupt::raise_if_pending();
}

// The copy of the log the user asked for with --output: opened before anything is
// printed, closed (with its note) however the command ends.
class LogCopy {
  public:
    // Opens the file, created or emptied; false with the system's text in `error` when
    // that is refused.
    bool open(const fs::path& path, std::string& error) {
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            error = std::strerror(errno);
            return false;
        }
        path_ = path;
        return true;
    }
    bool is_open() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }

    void write_line(std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw support::WriteError("cannot write " + path_.string() + ": " +
                                          std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Closes the file; a failed close (data not stored) is a write error.
    void close() {
        if (fd_ < 0)
            return;
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throw support::WriteError("cannot write " + path_.string() + ": " +
                                      std::strerror(errno));
    }

    ~LogCopy() {
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    int fd_ = -1;
    fs::path path_;
};

// The text of one event as printed: its trailing line feeds dropped (a CR before them stays).
std::string without_final_line_feeds(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    return text.substr(0, end);
}

// The run's whole log, each line written as soon as it is decoded.
void write_lines(const std::string& kernel_ref,
                 const std::function<void(const std::string&)>& write) {
    support::text::LineSplitter lines([&](std::string_view line) { write(std::string(line)); });
    api::read_logs(kernel_ref, [&](std::string_view piece) { lines.feed(piece); });
    lines.finish();
}

// Follows the run's live log until the run ends: re-attaches after every clean end of the
// stream that finds the run still going, and after failed attaches until it gives up; a
// client without a live log gets one whole fetch instead.
void follow_logs(const std::string& kernel_ref,
                 const std::function<void(const std::string&)>& write) {
    int seen = 0;
    int failures = 0;
    int idle = 0;
    for (;;) {
        // A failure of our own output is the command's, not the stream's: it must end the
        // follow rather than count as a lost stream.
        std::exception_ptr output_failure;
        auto on_line = [&](const std::string& text) {
            try {
                write(without_final_line_feeds(text));
            } catch (...) {
                output_failure = std::current_exception();
                throw;
            }
        };
        int reached = seen;
        try {
            seen = api::stream_logs(kernel_ref, on_line, seen, {}, &reached);
        } catch (const kaggle::Unavailable&) {
            ui::note("Live log streaming is not supported by this kaggle SDK version.");
            ui::note(
                "Falling back to a one-shot fetch — upgrade with: pip install --upgrade kaggle");
            write_lines(kernel_ref, write);
            return;
        } catch (const support::ProcessExit&) {
            throw;
        } catch (const std::exception& e) {
            if (output_failure)
                std::rethrow_exception(output_failure);
            // What the broken attach already printed stays printed: resume after it.
            seen = reached;
            if (++failures >= FOLLOW_MAX_FAILURES) {
                ui::note("Log stream lost after " + std::to_string(FOLLOW_MAX_FAILURES) +
                         " retries: " + e.what());
                return;
            }
            pause_for(failures - 1);
            continue;
        }
        failures = 0;
        std::string state;
        try {
            state = api::kernel_status(kernel_ref).status;
        } catch (const support::ProcessExit&) {
            throw;
        } catch (const std::exception&) {
            state = "unknown";
        }
        if (api::is_terminal(state))
            return;
        pause_for(idle++);
    }
}

}  // namespace
}  // namespace tarrow::cli_runs

namespace tarrow::cli {

using cli_runs::Json;
namespace fs = std::filesystem;

void logs(cmd::Context& ctx) {
    const auto kernel_ref = ctx.opt_text("kernel_ref");
    const std::string folder = ctx.text("folder");
    const bool follow = ctx.flag("follow");
    const auto tail = ctx.opt_integer("tail");
    const auto output_file = ctx.opt_text("output_file");

    if (follow && tail)
        ctx.fail(
            "--tail cannot be combined with --follow: the end of a live log has not "
            "happened yet.");
    if (tail && *tail <= 0)
        ctx.fail("--tail must be a positive number of lines.");

    const std::string ref = cli_runs::resolve_ref(kernel_ref, folder);

    cli_runs::LogCopy copy;
    if (output_file && !output_file->empty()) {
        std::string error;
        if (!copy.open(support::files::expand_user(*output_file), error)) {
            ui::error("Cannot write to " + *output_file + ": " + error);
            throw support::ProcessExit(EXIT_FAILED);
        }
    }

    if (ui::is_json())
        ui::data(Json{{"ref", ref}, {"stream", "ndjson"}, {"follow", follow}}, "logs");

    // A followed log is flushed line by line as it comes; a whole one in large writes.
    auto write = [&](const std::string& line) {
        if (ui::is_json())
            ui::log_line("{\"line\": " + support::json::quote(line) + "}", follow);
        else
            ui::log_line(line, follow);
        if (copy.is_open())
            copy.write_line(line);
    };

    // The copy is closed and named whatever ends the command, Ctrl-C included.
    auto finish = [&] {
        if (!copy.is_open())
            return;
        copy.close();
        ui::note("Log written to  " + copy.path().lexically_normal().string());
    };
    try {
        if (follow) {
            cli_runs::follow_logs(ref, write);
        } else {
            // Each line is printed as soon as it is decoded; --tail keeps only its last lines.
            std::size_t count = 0;
            std::deque<std::string> last;
            const auto keep = static_cast<std::size_t>(tail.value_or(0));
            support::text::LineSplitter lines([&](std::string_view line) {
                ++count;
                if (!tail) {
                    write(std::string(line));
                    return;
                }
                last.emplace_back(line);
                if (last.size() > keep)
                    last.pop_front();
            });
            // A failure of our own output is the command's; one of the service is said as such.
            bool writing = false;
            try {
                api::read_logs(ref, [&](std::string_view piece) {
                    writing = true;
                    lines.feed(piece);
                    writing = false;
                });
                writing = true;
                lines.finish();
            } catch (const support::ProcessExit&) {
                throw;
            } catch (const std::exception& e) {
                if (writing)
                    throw;
                ui::error("Could not fetch logs for " + ref + ": " + e.what());
                throw support::ProcessExit(EXIT_FAILED);
            }
            for (const std::string& line : last)
                write(line);
            if (count == 0)
                ui::note("No logs available yet for " + ref + ".");
        }
    } catch (...) {
        support::interrupt::Defer defer;  // the note is printed even while Ctrl-C ends us
        finish();
        throw;
    }
    finish();
}

}  // namespace tarrow::cli
