// The folder repl/ is this module: the shell's state and texts (session.cpp), its
// builtins (builtins.cpp), the running of one typed line with the notes after it
// (line.cpp), the start-up header (header.cpp), the history file and the background quota
// refresher (background.cpp), and the prompt loop (loop.cpp).
//
// The interactive shell: bare `tarrow` on a terminal, or `tarrow repl`. It reads one line
// at a time with the line editor (src/lineedit) and the completion module's completer and
// palette bindings, answers eight builtin words itself and hands every other line to the
// in-process dispatcher, so a command runs as it would from the operating system's shell
// (with the shell's project as the default of `--dir`) but cannot end the shell.
//
// It owns the Session record (the project, the last exit code, the hints switch), the
// tokenizer, the builtins, the next-step hints and the leaked-stream note, the start-up
// header and the right prompt (both built from local files alone: the header and the
// prompt never wait on the network), the history file, and the one background thread
// "tarrow-quota" that keeps the cached quota current. It does not own the commands, the
// completion analysis, the line editor or the dashboard.
//
// Threads: everything runs on the thread that called run(), one line at a time, except
// the completer (the line editor's worker reads the project through Session::project(),
// which is locked) and the quota refresher (a detached thread that shares nothing with the
// shell but a stop event and a redraw request; it writes config.json only through the
// settings store's locked read-modify-write and never prints).
//
// Trust: a folder, a user name or a cached figure shown in the header is outside text and
// goes through ui::literal before it is styled; the message roles make every text safe for
// the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/cmd.h"
#include "tarrow/cli/cli.h"
#include "tarrow/state/identity.h"

namespace lineedit {
class History;
}

namespace tarrow::repl {

namespace fs = std::filesystem;

// ---- constants ----------------------------------------------------------------------------

// The environment variable that, set to a true value, keeps the shell from being offered.
inline constexpr std::string_view NO_REPL_ENV_VAR = "TARROW_NO_REPL";
// The file whose presence makes a folder a project ready to run.
using identity::PROJECT_MARKER;
// The name of the run pipeline's live log-stream thread.
inline constexpr std::string_view STREAM_THREAD_NAME = "tarrow-log-stream";
// The name of the background quota refresher.
inline constexpr std::string_view QUOTA_THREAD_NAME = "tarrow-quota";
// The pause between two quota refreshes.
inline constexpr std::chrono::seconds QUOTA_REFRESH_SECONDS{600};
// How often the prompt redraws itself without a key (the right prompt re-reads the quota).
inline constexpr std::chrono::seconds PROMPT_REDRAW_SECONDS{60};
// The right prompt's separator: two blanks, a middle dot, two blanks.
inline constexpr std::string_view SEPARATOR = "  \u00b7  ";

// ---- session ------------------------------------------------------------------------------

// What the shell remembers between lines. The project is read by the completer's worker
// while a prompt is open, so it sits behind a lock and is replaced whole.
class Session {
  public:
    explicit Session(std::optional<fs::path> project = std::nullopt);

    // The folder every `--dir` defaults to; none: commands run in the current directory.
    std::optional<fs::path> project() const;
    void set_project(std::optional<fs::path> project);
    // project() as a function that stays valid after the session is gone, for the
    // completer's worker.
    std::function<std::optional<fs::path>()> project_source() const;

    // The project folder's own name; the whole path for a folder whose last component is
    // empty (the root of a file system); the empty text without a project.
    std::string label() const;
    // "tarrow> ", or "tarrow(<label>)> " with a project.
    std::string prompt() const;
    // The label and "GPU <hours>h" (when a quota figure is cached), joined by SEPARATOR;
    // empty when neither is known. Reads config.json when it changed (prompt_gpu_hours),
    // never the network; a cached quota of another shape than the snapshot shows the label
    // alone.
    std::string rprompt() const;

    int last_exit = 0;  // the code of the last line that ran
    bool hints = true;  // whether the next-step hint is printed after a line

  private:
    struct Project {
        std::mutex mutex;
        std::optional<fs::path> folder;
    };
    std::shared_ptr<Project> project_;
};

// Thrown by the `exit` and `quit` builtins; caught by the loop only. Not an error.
struct Leave {};

// ---- terminal checks, next step, tokenizer, prompt box ------------------------------------

// Whether a prompt is possible here: TARROW_NO_REPL unset or false, TERM not "dumb", stdin
// and stdout terminals (stdout asked only when stdin is one). Read afresh at every call.
bool interactive_ok();

// The command that usually follows `command` after it ended with `code`; none when there
// is no obvious one. Exact, case-sensitive.
std::optional<std::string> next_step(std::string_view command, int code = 0);

// Splits a typed line into words: quotes group only at the start of a word or right after
// "=", and are removed; nothing escapes anything. An unclosed quote prints "Unbalanced
// quotes — No closing quotation." and gives no words. Never throws on any text.
std::vector<std::string> tokenize(std::string_view line);

// The terminal's width in columns; 80 when it cannot be had.
std::size_t width();
// "╭" + "─" × max(0, width − 3) + "╮", and the same with "╰" and "╯".
std::string box_top(std::size_t width);
std::string box_bottom(std::size_t width);

// ---- header -------------------------------------------------------------------------------

// The signed-in user name from the sign-in cache, or none.
std::optional<std::string> cached_username();
// GPU hours left according to the cached quota snapshot: max(0, total − used), or none
// without a GPU total. Throws support::ValueError for a cached quota of another shape.
std::optional<double> cached_gpu_hours();
// cached_gpu_hours() for the right prompt, which asks at every redraw: config.json is read
// and parsed again only when it changed (another file, size, modification or change time),
// so a large settings file costs a key one look at the file, not a parse. As fresh as the
// stored snapshot: every writer of config.json replaces it.
std::optional<double> prompt_gpu_hours();
// One decimal, then trailing zeros and a trailing point removed: 9.0 → "9", 8.5 → "8.5".
std::string hours(double value);

// The start-up header as lines of markup (ui::emit), and its words as plain text.
std::vector<std::string> header_markup(const Session& session);
std::vector<std::string> header_lines(const Session& session);
// Prints the header; any ordinary error while building it prints the plain banner instead.
void greet(const Session& session);

// ---- one line -----------------------------------------------------------------------------

// Runs one typed line: none when nothing ran (blank, unbalanced quotes), else its exit
// code. A builtin that fails with an ordinary error prints one error line and gives 1; an
// interrupt while it runs gives 130. Leave passes through.
std::optional<int> run_line(std::string_view line, Session& session,
                            const cmd::Group* group = nullptr);

// After a line that ran: at most one "next:" hint; returns the hint printed, or none.
std::optional<std::string> suggest_next(std::string_view line, int code, const Session& session);
// How many log streams of earlier watched runs are still attached.
int leaked_streamers();
// Prints the leaked-stream note when `alive` is not 0 and differs from `reported`;
// returns `alive`, the new count last reported.
int report_leaked_streamers(int reported, int alive);

// ---- the dashboard ------------------------------------------------------------------------

// How a bare `ui` opens the live dashboard on the shell's session: the dashboard itself
// unless a test put another opener in its place (an empty one puts the dashboard back).
using DashboardOpener = std::function<int(Session&)>;
DashboardOpener dashboard_opener();
void set_dashboard_opener(DashboardOpener opener);

// ---- history and quota refresher ----------------------------------------------------------

// The history file prepared for the prompt (created with mode 0600, never through a link);
// null when it cannot be used, after one note "History is disabled: <reason>".
std::shared_ptr<lineedit::History> open_history();

// The background quota refresher: a detached thread "tarrow-quota" that refreshes the
// cached quota at once and then after every `pause` (QUOTA_REFRESH_SECONDS in the shell),
// and calls `refreshed` after each refresh that stored a record. Started only when
// credentials exist. Ctrl-C leaves its schedule alone: only stopping (the shell's end)
// cuts a pause short. Stopping never waits: the thread notices at once and ends on its own.
class QuotaRefresher {
  public:
    explicit QuotaRefresher(std::function<void()> refreshed = {},
                            std::chrono::duration<double> pause = QUOTA_REFRESH_SECONDS);
    ~QuotaRefresher();  // stops
    QuotaRefresher(const QuotaRefresher&) = delete;
    QuotaRefresher& operator=(const QuotaRefresher&) = delete;

    // Starts the thread when credentials exist and none runs; returns at once.
    void ensure_running();
    void stop();
    bool running() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// How many of the shell's threads are still running in this process: the quota refresher
// (one may outlive its shell in a request it cannot leave) and the completer's lookups
// (one may be stuck on a file that never answers). The process ends without waiting for
// them, and without tearing down what they use (support/detached.h).
int background_threads();

// ---- the loop -----------------------------------------------------------------------------

// The shell: refuses a second one (1), builds the prompt (1 when the terminal cannot host
// it), prints the header, starts the refresher and reads lines until Ctrl-D, `exit` or
// `quit` (0, after "bye"). Compact rendering is on while it runs and restored on every way
// out. A SIGTERM at the prompt ends it with 143. `group` defaults to the program's root.
int run(std::shared_ptr<const cmd::Group> group = nullptr, Session* session = nullptr);

// Whether a shell's loop is open in this process.
bool running();

namespace detail {

// Whether an environment value counts as set: not absent, "", "off", "no", "0", "false"
// (any case, surrounding blanks ignored).
bool truthy(const std::optional<std::string>& value);
// The shell's splitter; nullopt when a quote is still open at the end.
std::optional<std::vector<std::string>> split(std::string_view line);
// One surrounding pair of matching quotes off a token.
std::string strip_quotes(std::string_view token);
// The first word of a line, one pair of quotes removed; "" for a blank line.
std::string command_word(std::string_view line);

// The builtin words and their handlers, in their order.
using Builtin = int (*)(Session&, const std::vector<std::string>&);
const std::vector<std::pair<std::string_view, Builtin>>& builtins();
Builtin find_builtin(std::string_view word);

// Help rows.
using HelpRow = std::pair<std::string_view, std::string_view>;
struct HelpGroup {
    std::string_view heading;
    std::vector<HelpRow> rows;
};
const std::vector<HelpGroup>& help_groups();
const std::vector<HelpRow>& typing_help();
// One muted line per row: indent, first column padded to the widest, three blanks, second.
void help_block(const std::vector<HelpRow>& rows, std::string_view indent = "    ");

// Moves the shell into the folder `init` created.
void adopt_new_project(Session& session, int code, const cli::HandBack& handback);

// Header pieces.
inline constexpr std::string_view TRACE_NODES = "\u25e6\u25aa";
inline constexpr std::size_t TRACE_MIN = 8;
bool room_for_art();
std::pair<std::string, std::string> side_panels(std::size_t row, std::size_t left_w,
                                                std::size_t right_w);
std::string style_trace(std::string_view text);
std::string style_next_step(std::string_view line);
std::string plain_banner();
std::vector<std::string> state_segments();
std::string next_step_line(const Session& session);

// The header at a given width (the public forms measure the terminal).
std::vector<std::string> header_markup(const Session& session, std::size_t width);

}  // namespace detail

}  // namespace tarrow::repl
