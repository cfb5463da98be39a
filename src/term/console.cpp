/*
 * Writes styled text to one stream through a Target whose write and flush functions raise
 * support::WriteError on failure, using capabilities detected once from the descriptor and the
 * environment. Consoles that share a Screen take one recursive lock and coordinate one transient
 * overlay line: print_rows clears it, writes the rows, then draws it again. StatusLine installs
 * such an overlay and starts a ticker that redraws the line every 100 ms through write_raw and
 * advances the spinner tick. Its State lives in a shared_ptr, so the ticker's lambda keeps it
 * alive, while the overlay holds only a weak_ptr and draws nothing once the State is gone.
 */
#include "term/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/errors.h"
#include "support/sync.h"

namespace term {

namespace {

// The value must be a whole positive decimal number: "120" gives 120, while "120x", "0" or "-5"
// give nullopt, so the caller falls back to its default.
std::optional<std::size_t> env_size(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n <= 0)
        return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::optional<std::pair<std::size_t, std::size_t>> tty_size(int fd) {
    struct winsize ws {};
    // Zero columns counts as an unknown size.
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return std::nullopt;
    // A zero row count becomes 25, so a 120-by-0 report yields {120, 25}.
    return std::pair<std::size_t, std::size_t>{ws.ws_col, ws.ws_row ? ws.ws_row : 25};
}

// A carriage return, then erase the entire line, so the next bytes start at column 0 of a blank
// line.
constexpr std::string_view CLEAR_LINE = "\r\x1b[2K";

// Raises the failure of the last write to `stream`. The stream's error flag is cleared
// first: the failure is reported by the exception, and a later write (the next line of
// the shell) gets its own chance instead of failing on this one's account.
[[noreturn]] void throw_write_error(std::FILE* stream) {
    // errno is read before clearerr, to_string or string building can overwrite it.
    int code = errno;
    std::clearerr(stream);
    std::string name = stream == stdout   ? "standard output"
                       : stream == stderr ? "standard error"
                                          : "output stream " + std::to_string(::fileno(stream));
    throw support::WriteError("Cannot write to " + name + ": " +
                              (code ? std::strerror(code) : "write failed"));
}

}  // namespace

bool color_wanted(bool is_terminal) {
    // Checked first, and any value counts, even an empty one, so NO_COLOR always wins over
    // FORCE_COLOR.
    if (std::getenv("NO_COLOR"))
        return false;
    if (const char* force = std::getenv("FORCE_COLOR"); force && *force)
        return true;
    return is_terminal;
}

ColorDepth detect_color(bool is_terminal) {
    if (!color_wanted(is_terminal))
        return ColorDepth::none;
    const char* ct = std::getenv("COLORTERM");
    std::string_view v = ct ? ct : "";
    // An unset or unrecognised COLORTERM still gets 256 colours once colour is wanted.
    return (v == "truecolor" || v == "24bit") ? ColorDepth::truecolor : ColorDepth::indexed256;
}

Capabilities detect_capabilities(int fd) {
    Capabilities caps;
    caps.is_terminal = ::isatty(fd) == 1;
    auto size = caps.is_terminal ? tty_size(fd) : std::nullopt;
    // The terminal's own size wins; COLUMNS is read only when the stream is no terminal or the
    // ioctl failed.
    const auto columns = size ? std::optional(size->first) : env_size("COLUMNS");
    caps.width = columns.value_or(80);
    // A pipe without COLUMNS gets width 80 with width_guessed true; a terminal whose ioctl fails
    // also gets 80, but not flagged as guessed.
    caps.width_guessed = !columns && !caps.is_terminal;
    caps.height = size ? size->second : env_size("LINES").value_or(25);
    caps.color = detect_color(caps.is_terminal);
    return caps;
}

Target stream_target(int fd) {
    // Any descriptor other than 2 maps to standard output.
    return stream_target(fd == 2 ? stderr : stdout);
}

Target stream_target(std::FILE* stream) {
    int fd = ::fileno(stream);
    Target t;
    t.write = [stream](std::string_view bytes) {
        // Empty writes are skipped, and a short fwrite counts as a failure.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
            throw_write_error(stream);
    };
    t.flush = [stream] {
        if (std::fflush(stream) != 0)
            throw_write_error(stream);
    };
    t.caps = detect_capabilities(fd);
    t.fd = fd;
    return t;
}

// What the consoles on one screen share: the lock of every write, and the transient line
// with the console that draws it.
struct Console::Screen {
    std::recursive_mutex mutex;
    Console* overlay_console = nullptr;
    std::function<std::string()> overlay;
};

// Each console starts with a Screen of its own until share_screen replaces it.
Console::Console(Target target) : screen_(std::make_shared<Screen>()), target_(std::move(target)) {}

Console::~Console() = default;

void Console::share_screen(Console& other) {
    // The other console's previous Screen, along with any overlay set on it, is dropped.
    other.screen_ = screen_;
}

std::recursive_mutex& Console::lock() const {
    return screen_->mutex;
}

void Console::set_target(Target target) {
    std::lock_guard lock(this->lock());
    target_ = std::move(target);
}

Capabilities Console::capabilities() const {
    std::lock_guard lock(this->lock());
    return target_.caps;
}

int Console::fd() const {
    std::lock_guard lock(this->lock());
    return target_.fd;
}

bool Console::is_terminal() const {
    return capabilities().is_terminal;
}

std::size_t Console::width() const {
    return capabilities().width;
}

std::pair<std::size_t, std::size_t> Console::size() const {
    std::lock_guard lock(this->lock());
    // If the size query fails, the cached width and height are returned.
    if (target_.caps.is_terminal)
        if (auto s = tty_size(target_.fd))
            return *s;
    return {target_.caps.width, target_.caps.height};
}

Style Console::line_style() {
    Style s;
    s.dim = true;
    return s;
}

void Console::write_locked(std::string_view bytes, bool flush) {
    if (target_.write)
        target_.write(bytes);
    if (flush && target_.flush)
        target_.flush();
}

void Console::print_rows(const Rows& rows) {
    std::lock_guard lock(this->lock());
    std::string bytes;
    for (const StyledText& row : rows) {
        bytes += to_ansi(row, target_.caps.color);
        bytes += '\n';
    }
    // A console left recorded after its overlay function was cleared is ignored.
    Console* drawer = screen_->overlay ? screen_->overlay_console : nullptr;
    if (drawer == this) {
        // One write carries the cleared line, the rows and the redrawn overlay, so a single flush
        // shows them together.
        write_locked(std::string(CLEAR_LINE) + bytes + screen_->overlay(), true);
    } else if (drawer && target_.caps.is_terminal) {
        // The transient line belongs to the other stream of the same screen: left there,
        // it would have these rows glued to its end.
        drawer->write_locked(CLEAR_LINE, true);
        write_locked(bytes, true);
        drawer->write_locked(screen_->overlay(), true);
    } else {
        // Each print reaches its stream at once: a long command's lines must not wait in a
        // buffer while a pipe reader (or a terminal sharing stderr) waits for them.
        write_locked(bytes, true);
    }
}

void Console::print(std::string_view markup) {
    // A snapshot taken before locking; print_rows then takes the lock itself, which the recursive
    // mutex allows from the same thread.
    Capabilities caps = capabilities();
    Rows rows;
    for (const StyledText& line : split_lines(parse_markup(markup))) {
        // A terminal gets lines wrapped at word boundaries; a file or a pipe gets each
        // line whole, so captured output keeps its lines.
        if (caps.is_terminal) {
            for (StyledText& w : wrap(line, caps.width))
                rows.push_back(std::move(w));
        } else {
            rows.push_back(line);
        }
    }
    print_rows(rows);
}

void Console::print(const Renderable& renderable) {
    print_rows(renderable(width()));
}

void Console::print(const Table& table) {
    const Capabilities caps = capabilities();
    // UNBOUNDED lets a guessed width grow to whatever the table's content needs.
    print_rows(render_table(table, caps.width_guessed ? UNBOUNDED : caps.width));
}

void Console::rule(std::string_view title_markup) {
    print_rows({render_rule(width(), title_markup, line_style())});
}

void Console::write_raw(std::string_view bytes) {
    std::lock_guard lock(this->lock());
    write_locked(bytes, true);
}

void Console::set_overlay(std::function<std::string()> overlay) {
    std::lock_guard lock(this->lock());
    // Recording this console only for a non-empty function is what print_rows uses to decide who
    // draws the line.
    screen_->overlay_console = overlay ? this : nullptr;
    screen_->overlay = std::move(overlay);
}

// ---- status line -------------------------------------------------------------------

struct StatusLine::State {
    std::mutex mutex;
    std::string description;
    std::size_t tick = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

namespace {

// Fields are copied under the state mutex and rendered outside it, so update() from another thread
// waits only for the copy.
std::string status_bytes(StatusLine::State& state, ColorDepth depth, std::size_t width) {
    std::string desc;
    std::size_t tick;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(state.mutex);
        desc = state.description;
        tick = state.tick;
        started = state.started;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    // One column short of the width, so the terminal never wraps the line.
    StyledText row = render_status(tick, desc, elapsed, width > 1 ? width - 1 : width);
    return std::string(CLEAR_LINE) + to_ansi(row, depth);
}

}  // namespace

StatusLine::StatusLine(Console& console, std::string description)
    : console_(console), state_(std::make_shared<State>()) {
    state_->description = std::move(description);
}

// stop() writes through the console and may throw WriteError; a destructor must not let that
// escape.
StatusLine::~StatusLine() {
    try {
        stop();
    } catch (...) {
    }
}

void StatusLine::start() {
    // Without a terminal nothing is started, and stop() then returns at once because started_
    // stays false.
    if (started_ || !console_.is_terminal())
        return;
    started_ = true;
    // The overlay keeps only a weak reference, so once the StatusLine is destroyed it draws an
    // empty string.
    std::weak_ptr<State> weak = state_;
    Console* console = &console_;
    console_.set_overlay([weak, console] {
        auto s = weak.lock();
        if (!s)
            return std::string();
        Capabilities caps = console->capabilities();
        return status_bytes(*s, caps.color, caps.width);
    });
    // Each tick draws the current frame first, then advances the counter under the state mutex, so
    // the first draw shows frame 0.
    ticker_.start(std::chrono::milliseconds(100), [state = state_, console] {
        Capabilities caps = console->capabilities();
        console->write_raw(status_bytes(*state, caps.color, caps.width));
        std::lock_guard lock(state->mutex);
        ++state->tick;
    });
}

void StatusLine::update(std::string description) {
    std::lock_guard lock(state_->mutex);
    state_->description = std::move(description);
}

void StatusLine::stop() {
    if (!started_)
        return;
    started_ = false;
    // The ticker is stopped first, so no redraw can land after the clearing below; removing the
    // overlay then keeps later prints from drawing the line again.
    ticker_.stop();
    console_.set_overlay({});
    console_.write_raw(CLEAR_LINE);
}

StyledText render_status(std::size_t tick, std::string_view description,
                         std::chrono::duration<double> elapsed, std::size_t width) {
    Style frame_style;
    frame_style.fg = Color::basic(6);
    Style elapsed_style;
    elapsed_style.dim = true;
    // Fractions are dropped, and a negative duration is clamped to zero.
    auto secs = static_cast<long long>(elapsed.count());
    if (secs < 0)
        secs = 0;
    char clock[32];
    // For example, 3725 s gives 3725/3600 = 1, 3725/60%60 = 2 and 3725%60 = 5, so "1:02:05".
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60,
                  secs % 60);
    StyledText row;
    // The tick cycles through the ten frames: tick 23 shows frame 3.
    row.append(SPINNER_FRAMES[tick % 10], frame_style);
    row.append(" ");
    row.append(description);
    row.append(" ");
    row.append(clock, elapsed_style);
    // Tabs are expanded before cutting, so truncation counts the columns they actually take.
    return truncate(expand_tabs(row), width, Overflow::ellipsis);
}

}  // namespace term
