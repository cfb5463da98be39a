// The folder ui/ is everything the program shows: this module, its tables (table.cpp), its
// spinner (spinner.cpp) and its test hook (testing.h).
//
// Human output of every command, the shell and the dashboard, and the JSON envelope.
//
// Callers never choose colours, glyphs, streams or escape sequences: they call a message
// role (ok, info, warn, error, note, dim, header), print a table, a badge line or the
// banner, or compose a line with style() and literal() and hand it to emit(). Two
// renderers exist: the styled one (src/term consoles, markup lines), live when the
// program is built with it, and the plain one (hand-written SGR sequences). The choice,
// the two styled consoles and the compact density (TARROW_COMPACT) are fixed once, when
// the module is first used; PALETTE is the single source of colour for both renderers.
//
// JSON mode (set_json) keeps standard output for machine-readable envelopes (data()):
// every human line then goes to standard error.
//
// Outside text (titles, refs, file names, failure texts) is made safe before it reaches
// the terminal: every message role, badge label and table cell of human output passes
// through the terminal sanitiser; the JSON envelope is never altered.
//
// Process-wide state: the renderer, the consoles, the density, JSON mode and the two
// output streams (standard output and standard error). Tests replace all of it through
// the hook in tarrow/ui/testing.h.
//
// A line that cannot be written (a full disk, a closed pipe) raises support::WriteError
// to the caller, whatever the stream and the renderer, with one exception: in JSON mode,
// once an envelope has delivered the command's answer on standard output, standard error
// only carries a copy of what is said for a person: losing it no longer fails the command,
// whose exit status then agrees with the envelope its reader holds. The rest of that copy
// is dropped and the command goes on.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json.h"

namespace term {
class Console;
struct Table;
}  // namespace term

namespace tarrow::ui {

// ---- palette and state ---------------------------------------------------------------

// Ends an SGR colour.
inline constexpr std::string_view RESET = "\x1b[0m";

// One palette role: its styled-renderer style name and its SGR sequence.
struct PaletteEntry {
    std::string_view role;
    std::string_view style_name;
    std::string_view sgr;
};

// The single source of colour, in this order.
inline constexpr std::array<PaletteEntry, 10> PALETTE = {{
    {"success", "bold green", "\x1b[1;32m"},
    {"warning", "bold yellow", "\x1b[1;33m"},
    {"failure", "bold red", "\x1b[1;31m"},
    {"info", "cyan", "\x1b[36m"},
    {"heading", "bold", "\x1b[1m"},
    {"muted", "dim", "\x1b[2m"},
    {"active", "bold yellow", "\x1b[1;33m"},
    {"pending", "dim", "\x1b[2m"},
    {"stopped", "bold magenta", "\x1b[1;35m"},
    {"plain", "", ""},
}};

// The palette entry of a role; the "plain" entry for a role not in the table.
const PaletteEntry& palette_entry(std::string_view role);

// The environment variable that turns compact density on (read once, at load).
inline constexpr std::string_view ENV_COMPACT = "TARROW_COMPACT";
// A compact table emphasises its column names from this many rows on.
inline constexpr int COMPACT_BOLD_HEADER_MIN_ROWS = 3;
// The "schema" of the JSON envelope.
inline constexpr int JSON_SCHEMA = 1;

// Loads the module (stream preparation, renderer choice, consoles, compact setting) if it
// is not loaded yet. Every function below does this itself; start-up calls it early so
// the environment is read before any command runs.
void load();

// True when the styled renderer is live.
bool is_rich();
// The styled console on standard output (standard error in JSON mode), and the one on
// standard error; nullptr under the plain renderer. The dashboard draws on console().
term::Console* console();
term::Console* err_console();

// While alive, everything the module writes to either stream goes to `printer` instead (the
// shell's prompt hands in the line editor's print-above path, so a line printed by another
// thread lands above the line being edited). Guards nest; the newest wins.
class Redirect {
  public:
    explicit Redirect(std::function<void(std::string_view)> printer);
    ~Redirect();
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

  private:
    std::function<void(std::string_view)> previous_;
};

// Compact density: one-line headings, tables without title or frame (the shell's look).
void set_compact(bool enabled = true);
bool is_compact();

// ---- message roles and composition -----------------------------------------------------

// `text` wrapped in the palette role for the live renderer; never escapes `text`.
std::string style(std::string_view role, std::string_view text);
// `text` marked as data: markup-escaped under the styled renderer, unchanged otherwise.
std::string literal(std::string_view text);
// Writes one already-styled line: to standard output, or standard error with err (and
// always in JSON mode).
void emit(std::string_view markup, bool err = false);

// One message line each; `msg` is data, never markup.
void ok(std::string_view msg);     // "✓  msg", standard output
void info(std::string_view msg);   // "ℹ  msg", standard output
void warn(std::string_view msg);   // "⚠  msg", standard output
void error(std::string_view msg);  // "✗  msg" in red, standard error
void note(std::string_view msg);   // muted, standard error
void dim(std::string_view msg);    // muted, standard output
// Moves the cursor of standard error, when that is a terminal, to the start of a row of its
// own, so that the next message does not go on from a row left unfinished (the terminal's
// "^C" echo, a command's last line without its line break). Nothing elsewhere.
void fresh_row();
// A section heading: a ruled title, or one bold line in compact density.
void header(std::string_view msg);

// Lines said between pieces of work that must all be done whatever becomes of the lines: a
// change and its record (an index entry, an undo record), the files of a new project. A line
// that cannot be written (support::WriteError: a reader that went away, a full disk) is kept
// instead of raised, and later lines given to say() are skipped; raise() raises it once the
// work is done, so the command still ends with its write error, after its bookkeeping.
//
//     ui::HeldLines said;
//     said.say([&] { ui::ok("Uploaded →  " + ref); });
//     record_upload(ref);
//     said.raise();
class HeldLines {
  public:
    // Runs `lines` unless an earlier line failed; keeps the write error it raises.
    void say(const std::function<void()>& lines);
    // Raises the kept write error, if any.
    void raise() const;

  private:
    std::exception_ptr failure_;
};

// One line of a run's log (or an empty separator line) on standard output, in every mode,
// flushed at once unless `flush` is false (a whole log printed in one go): the text as
// received when standard output is not a terminal; on a terminal, made safe with its
// colours kept (when colour is on) and a line redrawn by carriage returns shown as the
// terminal leaves it.
void log_line(std::string_view text, bool flush = true);

// ---- run-state badges ------------------------------------------------------------------

// The styled badge (glyph and label in the state's colour) of a run state.
std::string status_badge(std::string_view status);
// "\n  Status:   <badge>": the status command's line.
void status_line(std::string_view status);
// One poll tick: "  [HH:MM:SS]  <badge>  (waited Ns)".
void tick_line(std::string_view status, std::optional<double> waited = std::nullopt,
               std::optional<std::string_view> timestamp = std::nullopt);
// A state change seen while logs stream: "\n  [HH:MM:SS]  <badge>".
void transition_line(std::string_view status,
                     std::optional<std::string_view> timestamp = std::nullopt);
// The tracker's announcement line, muted and indented by two blanks.
void tracker_line(std::string_view text);

// ---- spinner ---------------------------------------------------------------------------

// An activity indicator for the length of a scope: a line with an animated frame and
// the message (the styled form adds the elapsed time), removed when the scope ends,
// normally or by an exception. Silent in JSON mode. Construction starts it.
//
//     { ui::Spinner spinner("Fetching notebooks…"); auto list = api::list_kernels(); }
class Spinner {
  public:
    explicit Spinner(std::string message);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    // Replaces the message; safe while the drawing thread runs.
    void update(std::string msg);
    std::string message() const;
    // Stops and erases the line now (the destructor then does nothing).
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// ---- tables ----------------------------------------------------------------------------

// One table cell: text, or a number shown in decimal.
struct Cell {
    std::string text;
    Cell(std::string s) : text(std::move(s)) {}
    Cell(std::string_view s) : text(s) {}
    Cell(const char* s) : text(s) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    Cell(T value) : text(std::to_string(value)) {}
};
using Row = std::vector<Cell>;

// Prints a listing as a table in the live renderer and density, on the human stream.
void print_table(std::string_view title, const std::vector<std::string>& columns,
                 const std::vector<Row>& rows);

// ---- wordmark banner -------------------------------------------------------------------

// The banner's colour ramp, one 256-colour shade per wordmark row: SGR and markup forms.
inline constexpr std::array<std::string_view, 6> BANNER_RAMP = {"\x1b[38;5;31m",  "\x1b[38;5;37m",
                                                                "\x1b[38;5;43m",  "\x1b[38;5;79m",
                                                                "\x1b[38;5;114m", "\x1b[38;5;150m"};
inline constexpr std::array<std::string_view, 6> BANNER_RAMP_RICH = {
    "color(31)", "color(37)", "color(43)", "color(79)", "color(114)", "color(150)"};

// Columns the wordmark needs (52).
int banner_width();
// The wordmark as one markup line per row (bare rows under the plain renderer).
std::vector<std::string> banner_markup();
// The wordmark coloured with SGR sequences when colour is on, else bare.
std::string banner_art();
// The root command's help text: "\b" line, wordmark, name line and description.
std::string banner();

// ---- JSON mode -------------------------------------------------------------------------

// Turns JSON mode on (or off): human output moves to standard error.
void set_json(bool enabled = true);
bool is_json();
// In JSON mode writes one envelope line on standard output and flushes it:
// {"tarrow": VERSION, "schema": 1, "ok": ok, "command": command or null, "data": payload}.
// Does nothing outside JSON mode.
void data(const support::json::Json& payload,
          std::optional<std::string_view> command = std::nullopt, bool ok = true);
// Marks the start of a command run in process (the shell's lines): nothing of it has been
// delivered yet, so a failed standard error fails it again (see the module comment).
void start_command();

// ---- internals shared with tests --------------------------------------------------------

namespace detail {

// The plain renderer's colour rule: the program's one rule (term::color_wanted: NO_COLOR
// off, FORCE_COLOR on, else a terminal) applied to standard output, whatever the stream.
bool supports_color();
// Makes the output streams able to carry the program's glyphs (nothing to do on POSIX).
void configure_streams();
// Turns on escape-sequence processing on Windows consoles; nothing elsewhere.
void enable_windows_vt();
// Widest text of each column, names included, in code points.
std::vector<std::size_t> column_widths(const std::vector<std::string>& columns,
                                       const std::vector<Row>& rows);
bool compact_header_is_bold(const std::vector<Row>& rows);
// The styled table for the current density, unprinted.
term::Table rich_table(std::string_view title, const std::vector<std::string>& columns,
                       const std::vector<Row>& rows);
// Outside text made safe for the terminal (escape sequences and controls made visible).
std::string clean(std::string_view text);
// Code points of a UTF-8 text: what the plain renderer counts as columns.
std::size_t code_points(std::string_view text);
// Writes to the human stream (standard error in JSON mode, else standard output), flushing
// it when asked (a prompt that waits on the same line).
void write_human(std::string_view text, bool flush = false);
// Writes to standard output, flushing it when asked.
void write_stdout(std::string_view text, bool flush);

}  // namespace detail

}  // namespace tarrow::ui
