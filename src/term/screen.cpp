/*
 * Builds fixed-size frames from renderables and layouts, turns them into terminal bytes, and keeps
 * the terminal in full-screen mode while a live display repaints. make_frame is the one step that
 * fixes a frame's shape. render_layout divides the screen among a Layout tree with split_sizes and
 * assembles each region through make_frame. frame_bytes compares a frame with the one on screen
 * and paints only changed rows. FullScreen switches the terminal modes and registers their undo
 * bytes with support::terminal_rescue; Live owns one and, through a shared State, lets a ticker
 * thread and refresh() paint the latest drawing one at a time.
 */
#include "term/screen.h"

#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <numeric>

#include "support/terminal_rescue.h"

namespace term {

Frame make_frame(const Rows& rows, std::size_t width, std::size_t height) {
    Frame f{width, height, {}};
    f.rows.reserve(height);
    for (std::size_t i = 0; i < height; ++i)
        f.rows.push_back(i < rows.size() ? fit(rows[i], width) : fit({}, width));
    return f;
}

Frame render_frame(const Renderable& renderable, std::size_t width, std::size_t height) {
    // An empty renderable gives a blank frame.
    return make_frame(renderable ? renderable(width) : Rows{}, width, height);
}

std::string to_plain(const Frame& frame) {
    std::string out;
    for (std::size_t i = 0; i < frame.rows.size(); ++i) {
        if (i)
            out += '\n';
        out += frame.rows[i].plain();
    }
    return out;
}

std::string frame_bytes(const Frame& frame, ColorDepth depth, const Frame* on_screen) {
    // Diffing is only valid against a frame of the same shape; otherwise every row is painted.
    bool same_size = on_screen && on_screen->width == frame.width &&
                     on_screen->height == frame.height &&
                     on_screen->rows.size() == frame.rows.size();
    std::string body;
    for (std::size_t i = 0; i < frame.rows.size(); ++i) {
        if (same_size && on_screen->rows[i] == frame.rows[i])
            continue;
        // The row is cleared before it is painted: should the terminal draw a character
        // narrower than it was measured, no cell of the frame before stays behind.
        body += "\x1b[" + std::to_string(i + 1) + ";1H" + std::string(ERASE_LINE);
        body += to_ansi(frame.rows[i], depth);
    }
    // When nothing differs there are no bytes at all, not even the synchronized-output markers.
    if (body.empty() && same_size)
        return {};
    return std::string(SYNC_BEGIN) + body + std::string(SYNC_END);
}

// ---- layout ----------------------------------------------------------------------

Layout Layout::leaf(std::string name, Renderable renderable, std::optional<std::size_t> size,
                    int ratio) {
    Layout l;
    l.name = std::move(name);
    l.size = size;
    l.ratio = ratio;
    // A leaf without a renderable keeps `draw` empty and renders blank. The renderable ignores the
    // height, which render_region enforces afterwards.
    if (renderable)
        l.draw = [r = std::move(renderable)](std::size_t w, std::size_t) { return r(w); };
    return l;
}

Layout Layout::panel(std::string name, Panel panel, std::optional<std::size_t> size, int ratio) {
    Layout l;
    l.name = std::move(name);
    l.size = size;
    l.ratio = ratio;
    // The panel gets the region's height, so its frame fills the region exactly.
    l.draw = [p = std::move(panel)](std::size_t w, std::size_t h) { return render_panel(p, w, h); };
    return l;
}

Layout Layout::column(std::string name, std::vector<Layout> children,
                      std::optional<std::size_t> size, int ratio) {
    Layout l;
    l.name = std::move(name);
    l.size = size;
    l.ratio = ratio;
    l.split = Split::column;
    l.children = std::move(children);
    return l;
}

Layout Layout::row(std::string name, std::vector<Layout> children, std::optional<std::size_t> size,
                   int ratio) {
    // Built as a column and then switched, so both splits share one construction.
    Layout l = column(std::move(name), std::move(children), size, ratio);
    l.split = Split::row;
    return l;
}

Layout* Layout::find(std::string_view wanted) {
    // Depth-first, the node before its children, so the first match in that order wins. The
    // pointer points into this tree and lasts only while its child vectors are unchanged.
    if (name == wanted)
        return this;
    for (Layout& c : children)
        if (Layout* f = c.find(wanted))
            return f;
    return nullptr;
}

std::vector<std::size_t> split_sizes(const std::vector<Layout>& children, std::size_t total) {
    std::vector<std::size_t> sizes(children.size(), 0);
    std::size_t left = total;
    // Fixed children are served in order, each capped by what is left, so when fixed sizes overrun
    // the total the later ones get less, or 0.
    for (std::size_t i = 0; i < children.size(); ++i)
        if (children[i].size) {
            sizes[i] = std::min(*children[i].size, left);
            left -= sizes[i];
        }
    std::size_t weight = 0;
    for (const Layout& c : children)
        if (!c.size)
            weight += static_cast<std::size_t>(std::max(c.ratio, 0));
    if (weight == 0)
        return sizes;
    std::size_t given = 0;
    for (std::size_t i = 0; i < children.size(); ++i)
        if (!children[i].size) {
            sizes[i] = left * static_cast<std::size_t>(std::max(children[i].ratio, 0)) / weight;
            given += sizes[i];
        }
    // The division remainder goes one cell at a time to earlier children with a positive ratio.
    // E.g. total 10 over {size 3, ratio 1, ratio 2} leaves 7, floors 2 and 4, then 3 and 4, giving
    // {3,3,4}.
    for (std::size_t i = 0; given < left && i < children.size(); ++i)
        if (!children[i].size && children[i].ratio > 0) {
            ++sizes[i];
            ++given;
        }
    return sizes;
}

namespace {

Rows render_region(const Layout& l, std::size_t width, std::size_t height) {
    // A split with no children is drawn as a leaf.
    if (l.split == Layout::Split::none || l.children.empty()) {
        Rows rows = l.draw ? l.draw(width, height) : Rows{};
        return make_frame(rows, width, height).rows;
    }
    if (l.split == Layout::Split::column) {
        Rows out;
        std::vector<std::size_t> sizes = split_sizes(l.children, height);
        for (std::size_t i = 0; i < l.children.size(); ++i) {
            Rows part = render_region(l.children[i], width, sizes[i]);
            out.insert(out.end(), part.begin(), part.end());
        }
        // Child heights sum to at most `height`; make_frame pads a short stack and keeps the
        // result at the region's exact size.
        return make_frame(out, width, height).rows;
    }
    Rows out(height);
    std::vector<std::size_t> sizes = split_sizes(l.children, width);
    for (std::size_t i = 0; i < l.children.size(); ++i) {
        // Each child part has exactly `height` rows of exactly sizes[i] columns, so appending row
        // by row keeps the columns aligned.
        Rows part = render_region(l.children[i], sizes[i], height);
        for (std::size_t r = 0; r < height; ++r)
            out[r].append(part[r]);
    }
    return make_frame(out, width, height).rows;
}

}  // namespace

Frame render_layout(const Layout& layout, std::size_t width, std::size_t height) {
    return Frame{width, height, render_region(layout, width, height)};
}

// ---- terminal guard ---------------------------------------------------------------

namespace {

namespace rescue = support::terminal_rescue;

// The modes a full-screen view puts on and the bytes that undo them, as literals: the
// last-resort restore writes them from a signal handler.
constexpr char SCREEN_ON[] = "\x1b[?1049h\x1b[?25l\x1b[?7l";
constexpr char SCREEN_OFF[] = "\x1b[?7h\x1b[?25h\x1b[?1049l";

// True when `whole` is exactly the parts concatenated in order, evaluated at compile time.
constexpr bool joined(std::string_view whole, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
        if (!whole.starts_with(part))
            return false;
        whole.remove_prefix(part.size());
    }
    return whole.empty();
}
// These keep the literal byte strings equal to the named sequences in the header, so changing one
// without the other fails to compile.
static_assert(joined(SCREEN_ON, {ENTER_ALT_SCREEN, HIDE_CURSOR, AUTOWRAP_OFF}));
static_assert(joined(SCREEN_OFF, {AUTOWRAP_ON, SHOW_CURSOR, LEAVE_ALT_SCREEN}));

}  // namespace

std::string restore_sequence() {
    return SCREEN_OFF;
}

FullScreen::FullScreen(Console& console) : console_(console) {
    rescue::arm_endings();
    rescue::arm_suspend();
    // The undo and redo bytes are registered before the modes are switched on, so the rescue
    // already holds them at the moment the terminal changes.
    rescue::written_on(rescue::Written::screen, console_.fd(), SCREEN_OFF, SCREEN_ON);
    console_.write_raw(SCREEN_ON);
}

FullScreen::~FullScreen() {
    // A destructor that threw would end the program, so errors here are dropped.
    try {
        restore();
    } catch (...) {
    }
}

void FullScreen::restore() {
    if (!active_)
        return;
    // Cleared first, so a later call, such as the destructor's after an explicit restore, does
    // nothing. The rescue registration is withdrawn before the undo bytes are written.
    active_ = false;
    rescue::written_off(rescue::Written::screen);
    console_.write_raw(restore_sequence());
}

// ---- live display -----------------------------------------------------------------

struct Live::State {
    // Guards `current` and `failed`. The State is held by shared_ptr, so Live and the ticker's
    // closure share it.
    std::mutex mutex;
    Drawing current;
    std::mutex draw_mutex;       // one painter at a time (the thread, refresh())
    std::optional<Frame> shown;  // what is on the screen now
    int resumes = 0;             // rescue::resumes() when `shown` was painted
    std::exception_ptr failed;   // the first drawing that could not be built; under `mutex`
};

namespace {

void draw_live(Console& console, Live::State& state) {
    // One painter from taking the renderable to painting it: otherwise a slow paint of an
    // older renderable could land after a newer one and stay on screen until the next tick.
    std::lock_guard draw(state.draw_mutex);
    Drawing drawing;
    {
        std::lock_guard lock(state.mutex);
        // The drawing is copied under the lock and run without it, so update() is not held up by a
        // slow draw.
        drawing = state.current;
    }
    auto [w, h] = console.size();
    Rows rows;
    // An empty drawing gives a blank frame.
    if (drawing) {
        try {
            rows = drawing(w, h);
        } catch (...) {
            // The drawing thread cannot report it; the owner hears of it at its next
            // update(), and the screen keeps its last frame until then.
            std::lock_guard lock(state.mutex);
            if (!state.failed)
                state.failed = std::current_exception();
            return;
        }
    }
    Frame f = make_frame(std::move(rows), w, h);
    if (state.resumes != rescue::resumes()) {
        // Back from a Ctrl-Z on a fresh alternate screen: nothing of `shown` is there.
        state.resumes = rescue::resumes();
        state.shown.reset();
    }
    std::string bytes =
        frame_bytes(f, console.capabilities().color, state.shown ? &*state.shown : nullptr);
    if (!bytes.empty())
        console.write_raw(bytes);
    // `shown` is updated even when no bytes were needed, since the frame then equals what is on
    // screen.
    state.shown = std::move(f);
}

}  // namespace

Drawing as_drawing(Renderable renderable) {
    if (!renderable)
        return {};
    // The height is ignored here; make_frame in draw_live cuts or pads the rows to it.
    return [r = std::move(renderable)](std::size_t width, std::size_t) { return r(width); };
}

Live::Live(Console& console, Renderable first, double per_second)
    : Live(console, as_drawing(std::move(first)), per_second) {}

Live::Live(Console& console, Drawing first, double per_second)
    : console_(console), state_(std::make_shared<State>()) {
    state_->current = std::move(first);
    // The screen modes are on before the ticker starts, so the first paint lands on the alternate
    // screen.
    screen_.emplace(console_);
    // A rate of 0 or below falls back to a 0.25 s period, the same as the default 4 per second.
    auto period = std::chrono::duration<double>(per_second > 0 ? 1.0 / per_second : 0.25);
    ticker_.start(period, [state = state_, console = &console_] { draw_live(*console, *state); });
}

Live::~Live() {
    try {
        stop();
    } catch (...) {
    }
}

void Live::update(Renderable renderable) {
    update(as_drawing(std::move(renderable)));
}

void Live::update(Drawing drawing) {
    {
        std::lock_guard lock(state_->mutex);
        // A failed earlier drawing is raised before the new one is stored, and it stays set, so
        // every later update() raises it too.
        if (state_->failed)
            std::rethrow_exception(state_->failed);
        state_->current = std::move(drawing);
    }
    // Wakes the ticker so the new drawing is painted without waiting out the period.
    ticker_.wake();
}

void Live::refresh() {
    // Paints on the caller's thread; draw_mutex keeps this paint from interleaving with the
    // ticker's.
    draw_live(console_, *state_);
    std::lock_guard lock(state_->mutex);
    if (state_->failed)
        std::rethrow_exception(state_->failed);
}

void Live::stop() {
    if (!screen_)
        return;
    // The ticker stops before the screen is restored, so no paint can land after the terminal
    // leaves full-screen mode. An empty screen_ marks a Live that is already stopped.
    ticker_.stop();
    screen_.reset();
}

}  // namespace term
