// Output modes, palette, message roles, badges, the banner and JSON mode.
#include "tarrow/ui/ui.h"

#include "tarrow/ui/testing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif

#include "lineedit/render.h"
#include "support/errors.h"
#include "support/text.h"
#include "tarrow/state/identity.h"
#include "term/console.h"
#include "term/text.h"

namespace tarrow::ui {

namespace internal {

// The module's process-wide state, built when the module loads (or by the test hook).
struct State {
    bool rich = false;
    term::Target out;  // standard output: the plain renderer's stream, and `console`'s
    term::Target err;  // outside JSON mode
    std::unique_ptr<term::Console> console;
    std::unique_ptr<term::Console> err_console;
    std::atomic<bool> compact{false};
    std::atomic<bool> json{false};
    std::atomic<bool> delivered{false};      // an envelope reached standard output
    std::atomic<bool> human_dropped{false};  // standard error failed after that
};

namespace {

std::mutex g_mutex;
std::shared_ptr<State> g_state;

bool env_compact() {
    const char* v = std::getenv(std::string(ENV_COMPACT).c_str());
    return v && *v;
}

// Where every line goes while a Redirect lives (the shell's prompt is open); empty: the
// streams themselves.
std::mutex g_redirect_mutex;
std::function<void(std::string_view)> g_redirect;

// The target with its writes sent to the redirect while one is set.
term::Target redirectable(term::Target target) {
    target.write = [inner = std::move(target.write)](std::string_view text) {
        std::function<void(std::string_view)> to;
        {
            std::lock_guard lock(g_redirect_mutex);
            to = g_redirect;
        }
        if (to)
            to(text);
        else
            inner(text);
    };
    return target;
}

// Standard error with its failures in JSON mode after a delivered envelope taken as the
// loss of the human copy: the rest of it is dropped and the command goes on. `st` owns the
// target.
term::Target droppable(term::Target target, State* st) {
    const auto guarded = [st](const std::function<void()>& write) {
        if (st->human_dropped)
            return;
        try {
            write();
        } catch (const support::WriteError&) {
            if (!st->json || !st->delivered)
                throw;
            st->human_dropped = true;
        }
    };
    target.write = [guarded, inner = std::move(target.write)](std::string_view text) {
        guarded([&] { inner(text); });
    };
    if (target.flush)
        target.flush = [guarded, inner = std::move(target.flush)] { guarded(inner); };
    return target;
}

#ifdef TARROW_STYLED
constexpr bool STYLED_BUILT = true;
#else
constexpr bool STYLED_BUILT = false;
#endif

}  // namespace

// Builds the state as loading the module does, in its order: streams, the Windows
// console mode, the renderer and its consoles, then the compact setting.
std::shared_ptr<State> build(bool rich, term::Target out, term::Target err,
                             std::optional<bool> compact) {
    detail::configure_streams();
    detail::enable_windows_vt();
    auto st = std::make_shared<State>();
    st->rich = rich;
    st->out = redirectable(std::move(out));
    st->err = redirectable(droppable(std::move(err), st.get()));
    if (rich) {
        st->console = std::make_unique<term::Console>(st->out);
        st->err_console = std::make_unique<term::Console>(st->err);
        // One screen when both streams reach the terminal: a line on standard error while
        // the spinner shows on standard output goes above the spinner's line.
        st->console->share_screen(*st->err_console);
    }
    st->compact = compact.value_or(env_compact());
    st->json = false;
    return st;
}

// Makes `st` the module's state.
void install(std::shared_ptr<State> st) {
    std::lock_guard lock(g_mutex);
    g_state = std::move(st);
}

std::shared_ptr<State> build_default() {
    return build(STYLED_BUILT, term::stream_target(1), term::stream_target(2), std::nullopt);
}

std::shared_ptr<State> state_ptr() {
    std::lock_guard lock(g_mutex);
    if (!g_state)
        g_state = build_default();
    return g_state;
}

State& state() {
    return *state_ptr();
}

const term::Target& human() {
    State& st = state();
    return st.json ? st.err : st.out;
}

}  // namespace internal

using internal::state;

// ---- loading, palette, density ---------------------------------------------------------

void load() {
    internal::state_ptr();
}

const PaletteEntry& palette_entry(std::string_view role) {
    for (const PaletteEntry& e : PALETTE)
        if (e.role == role)
            return e;
    return PALETTE.back();
}

bool is_rich() {
    return state().rich;
}
term::Console* console() {
    return state().console.get();
}
term::Console* err_console() {
    return state().err_console.get();
}

Redirect::Redirect(std::function<void(std::string_view)> printer) {
    std::lock_guard lock(internal::g_redirect_mutex);
    previous_ = std::move(internal::g_redirect);
    internal::g_redirect = std::move(printer);
}

Redirect::~Redirect() {
    std::lock_guard lock(internal::g_redirect_mutex);
    internal::g_redirect = std::move(previous_);
}

void set_compact(bool enabled) {
    state().compact = enabled;
}
bool is_compact() {
    return state().compact;
}

namespace detail {

void configure_streams() {
    // POSIX streams carry bytes and the program writes UTF-8, so every glyph reaches the
    // stream as written: there is no stream encoding to test or switch here.
}

void enable_windows_vt() {
#ifdef _WIN32
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        DWORD mode = 0;
        if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
            continue;
        SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);  // failure: no colour
    }
#endif
}

bool supports_color() {
    return term::color_wanted(state().out.caps.is_terminal);
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += support::text::char_at(text, pos).bytes.size();
    return count;
}

void write_human(std::string_view text, bool flush) {
    const term::Target& target = internal::human();
    target.write(text);
    if (flush && target.flush)
        target.flush();
}

void write_stdout(std::string_view text, bool flush) {
    auto st = internal::state_ptr();
    st->out.write(text);
    if (flush && st->out.flush)
        st->out.flush();
}

std::string clean(std::string_view text) {
    return support::text::sanitize_for_terminal(text, /*keep_newlines=*/true);
}

}  // namespace detail

void log_line(std::string_view text, bool flush) {
    auto st = internal::state_ptr();
    std::string line =
        st->out.caps.is_terminal
            ? support::text::sanitize_output_lines(text, /*keep_style=*/detail::supports_color())
            : std::string(text);
    line += '\n';
    detail::write_stdout(line, flush);
}

// ---- composition and message roles -----------------------------------------------------

std::string style(std::string_view role, std::string_view text) {
    const PaletteEntry& e = palette_entry(role);
    if (is_rich()) {
        if (e.style_name.empty())
            return std::string(text);
        std::string out;
        out.append("[").append(e.style_name).append("]");
        out.append(text);
        out.append("[/").append(e.style_name).append("]");
        return out;
    }
    if (e.sgr.empty() || !detail::supports_color())
        return std::string(text);
    std::string out(e.sgr);
    out.append(text).append(RESET);
    return out;
}

std::string literal(std::string_view text) {
    // Data is made safe for the terminal first (an escape sequence in a Kaggle title must
    // not reach the screen), then escaped for the styled renderer's markup.
    std::string safe = detail::clean(text);
    return is_rich() ? term::escape(safe) : safe;
}

void emit(std::string_view markup, bool err) {
    auto st = internal::state_ptr();
    if (st->json)
        err = true;
    if (st->rich) {
        (err ? st->err_console : st->console)->print(markup);
        return;
    }
    std::string line(markup);
    line += '\n';
    // Flushed line by line, as the styled consoles do, so a pipe reader sees each message
    // when it is said, in order with the log lines.
    const term::Target& target = err ? st->err : st->out;
    target.write(line);
    if (target.flush)
        target.flush();
}

namespace {

// A message that begins with line breaks gets that many empty lines first, so its glyph
// still stands beside its text.
std::string_view after_leading_breaks(std::string_view msg, bool err) {
    while (!msg.empty() && msg.front() == '\n') {
        emit("", err);
        msg.remove_prefix(1);
    }
    return msg;
}

}  // namespace

void ok(std::string_view msg) {
    msg = after_leading_breaks(msg, false);
    emit(style("success", "✓") + "  " + literal(msg));
}
void info(std::string_view msg) {
    msg = after_leading_breaks(msg, false);
    emit(style("info", "ℹ") + "  " + literal(msg));
}
void warn(std::string_view msg) {
    msg = after_leading_breaks(msg, false);
    emit(style("warning", "⚠") + "  " + literal(msg));
}
void error(std::string_view msg) {
    msg = after_leading_breaks(msg, true);
    emit(style("failure", "✗") + "  " + style("failure", literal(msg)), true);
}
void note(std::string_view msg) {
    emit(style("muted", literal(msg)), true);
}
void fresh_row() {
    auto st = internal::state_ptr();
    const term::Target& err = st->err;
    if (!err.caps.is_terminal || !err.write)
        return;
    std::size_t width = err.caps.width;
#ifndef _WIN32
    winsize ws{};
    if (err.fd >= 0 && ::ioctl(err.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        width = ws.ws_col;
#endif
    const std::string bytes = lineedit::fresh_row(width);
    if (st->rich && st->err_console) {
        st->err_console->write_raw(bytes);
        return;
    }
    err.write(bytes);
    if (err.flush)
        err.flush();
}

void dim(std::string_view msg) {
    msg = after_leading_breaks(msg, false);
    emit(style("muted", literal(msg)));
}

void HeldLines::say(const std::function<void()>& lines) {
    if (failure_)
        return;
    try {
        lines();
    } catch (const support::WriteError&) {
        failure_ = std::current_exception();
    }
}

void HeldLines::raise() const {
    if (failure_)
        std::rethrow_exception(failure_);
}

void header(std::string_view msg) {
    if (is_compact()) {
        emit(style("heading", literal(msg)));
        return;
    }
    if (is_rich()) {
        console()->rule("[bold]" + literal(msg) + "[/bold]");
        return;
    }
    // The title starts after two blanks; its tabs are expanded from there, so that the
    // rules are measured against what the terminal shows.
    std::size_t column = 2;
    std::string title = support::text::expand_tabs(detail::clean(msg), &column);
    std::size_t width = std::max<std::size_t>(60, detail::code_points(title) + 4);
    std::string rule;
    for (std::size_t i = 0; i < width; ++i)
        rule += "─";
    detail::write_human("\n" + rule + "\n");
    detail::write_human("  " + style("heading", title) + "\n");
    detail::write_human(rule + "\n");
}

// ---- run-state badges --------------------------------------------------------------

namespace {

struct Badge {
    std::string_view key, glyph, role, label;
};

constexpr std::array<Badge, 10> BADGES = {{
    {"complete", "✓", "success", "complete"},
    {"running", "●", "active", "running"},
    {"queued", "○", "pending", "queued"},
    {"new_script", "○", "pending", "new script"},
    {"error", "✗", "failure", "error"},
    {"timeout", "⏱", "failure", "timeout"},
    {"cancelling", "◐", "warning", "cancelling"},
    {"cancel_requested", "◐", "warning", "cancelling"},
    {"cancelled", "■", "stopped", "cancelled"},
    {"unknown", "?", "muted", "unknown"},
}};

std::string now_clock() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string clock_or(std::optional<std::string_view> timestamp) {
    if (timestamp && !timestamp->empty())
        return std::string(*timestamp);
    return now_clock();
}

}  // namespace

std::string status_badge(std::string_view status) {
    std::string key = support::text::to_lower(support::text::strip(status));
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), ' ', '_');
    for (const Badge& b : BADGES)
        if (b.key == key)
            return style(b.role, std::string(b.glyph) + " " + literal(b.label));
    return style("muted", "● " + literal(key.empty() ? "unknown" : key));
}

void status_line(std::string_view status) {
    emit("\n  Status:   " + status_badge(status));
}

void tick_line(std::string_view status, std::optional<double> waited,
               std::optional<std::string_view> timestamp) {
    std::string ts = clock_or(timestamp);
    std::string suffix;
    if (waited) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", *waited);  // ties go to the even neighbour
        suffix = std::string("  (waited ") + buf + "s)";
    }
    emit("  " + literal("[" + ts + "]") + "  " + status_badge(status) + literal(suffix));
}

void transition_line(std::string_view status, std::optional<std::string_view> timestamp) {
    std::string ts = clock_or(timestamp);
    emit("\n  " + literal("[" + ts + "]") + "  " + status_badge(status));
}

void tracker_line(std::string_view text) {
    emit(style("muted", literal("  " + std::string(text))));
}

// ---- wordmark banner ---------------------------------------------------------------

namespace {

std::vector<std::string> banner_rows() {
    std::vector<std::string> rows;
    std::string_view art = identity::BANNER_ART;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = art.find('\n', start);
        rows.emplace_back(art.substr(start, nl - start));
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return rows;
}

}  // namespace

int banner_width() {
    std::size_t widest = 0;
    for (const std::string& row : banner_rows())
        widest = std::max(widest, detail::code_points(row));
    return static_cast<int>(widest);
}

std::vector<std::string> banner_markup() {
    std::vector<std::string> rows = banner_rows();
    if (!is_rich())
        return rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string_view name = BANNER_RAMP_RICH[i % BANNER_RAMP_RICH.size()];
        rows[i] = "[" + std::string(name) + "]" + rows[i] + "[/" + std::string(name) + "]";
    }
    return rows;
}

std::string banner_art() {
    if (!detail::supports_color())
        return std::string(identity::BANNER_ART);
    std::vector<std::string> rows = banner_rows();
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i)
            out += '\n';
        out.append(BANNER_RAMP[i % BANNER_RAMP.size()]).append(rows[i]).append(RESET);
    }
    return out;
}

std::string banner() {
    std::string out = "\b\n";
    out += banner_art();
    out += "\n  ";
    if (detail::supports_color()) {
        out.append("\x1b[1;38;5;114m").append(identity::APP_NAME).append(RESET);
    } else {
        out.append(identity::APP_NAME);
    }
    out +=
        " — run Kaggle GPU/CPU notebooks from your terminal\n\nUse your own Kaggle account (free "
        "or paid) without the web UI friction.\nAll file storage stays on YOUR local machine.\n";
    return out;
}

// ---- JSON mode -----------------------------------------------------------------------

void set_json(bool enabled) {
    auto st = internal::state_ptr();
    st->json = enabled;
    if (st->rich)
        st->console->set_target(enabled ? st->err : st->out);
}

bool is_json() {
    return state().json;
}

void data(const support::json::Json& payload, std::optional<std::string_view> command, bool ok) {
    auto st = internal::state_ptr();
    if (!st->json)
        return;
    support::json::Json envelope = support::json::Json::object();
    envelope["tarrow"] = std::string(identity::VERSION);
    envelope["schema"] = JSON_SCHEMA;
    envelope["ok"] = ok;
    envelope["command"] =
        command ? support::json::Json(std::string(*command)) : support::json::Json();
    envelope["data"] = payload;
    std::string line = support::json::dump_line(envelope);
    line += '\n';
    st->out.write(line);
    if (st->out.flush)
        st->out.flush();
    st->delivered = true;
}

void start_command() {
    auto& st = state();
    st.delivered = false;
    st.human_dropped = false;
}

// ---- test hook -----------------------------------------------------------------------

namespace testing {

bool Capture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return out.find(needle) != std::string::npos; });
}

std::shared_ptr<Capture> reinit(const Options& options) {
    auto capture = std::make_shared<Capture>();
    // A stream's target: the capture's caps, writing to `real` when the test gives one.
    auto target = [&](bool is_terminal, std::FILE* real) {
        term::Target t;
        t.caps.is_terminal = is_terminal;
        t.caps.color = term::detect_color(is_terminal);
        t.caps.width = options.width.value_or(80);
        t.caps.width_guessed = !options.width && !is_terminal;
        t.caps.height = 25;
        if (real) {
            term::Target stream = term::stream_target(real);
            t.write = stream.write;
            t.flush = stream.flush;
        }
        return t;
    };
    // A captured stream whose reader goes away at `closes_at`: from the write carrying it on,
    // every write fails as one on a pipe without a reader does.
    const auto gone = [](std::string_view name, std::string closes_at) {
        return [name, closes_at,
                closed = std::make_shared<std::atomic<bool>>(false)](std::string_view b) {
            if (closes_at.empty())
                return;
            if (!closed->load() && b.find(closes_at) == std::string_view::npos)
                return;
            closed->store(true);
            throw support::WriteError("Cannot write to " + std::string(name) + ": Broken pipe");
        };
    };
    term::Target out = target(options.stdout_is_tty, options.out_stream);
    if (!options.out_stream) {
        out.write = [capture,
                     check = gone("standard output", options.out_closes_at)](std::string_view b) {
            check(b);
            std::lock_guard g(capture->mutex);
            capture->out.append(b);
            capture->screen.append(b);
            capture->cv.notify_all();
        };
        out.flush = [capture] {
            std::lock_guard g(capture->mutex);
            ++capture->out_flushes;
        };
    }
    term::Target err = target(options.stderr_is_tty, options.err_stream);
    if (!options.err_stream) {
        err.write = [capture,
                     check = gone("standard error", options.err_closes_at)](std::string_view b) {
            check(b);
            std::lock_guard g(capture->mutex);
            capture->err.append(b);
            capture->screen.append(b);
        };
        err.flush = [] {};
    }
    internal::install(
        internal::build(options.styled, std::move(out), std::move(err), options.compact));
    return capture;
}

void reset() {
    internal::install(internal::build_default());
}

}  // namespace testing

}  // namespace tarrow::ui
