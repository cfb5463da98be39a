// Full-screen drawing: frames, layouts, the terminal-mode guard and the live display.
//
// A Frame is a value: exactly width × height cells held as rows of styled spans, which
// tests turn into plain text. A Layout splits a screen into named regions (top to bottom
// or side by side, by fixed size or by ratio) and renders into a Frame. The bytes for a
// frame are built into one buffer, wrapped in synchronized-output markers, and written
// at once.
//
// FullScreen is the RAII guard of the terminal modes a full-screen view changes
// (alternate screen, hidden cursor, autowrap off): it restores them on every way out of
// its scope (return, exception, an interrupt raised as support::Interrupted) and, should
// the process end while a guard is alive (std::exit, std::terminate, a fatal signal) or
// stop on Ctrl-Z, through support/terminal_rescue.h. Signal handlers never draw:
// SIGINT/SIGTERM reach the loop through the interrupt bridge.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sync.h"
#include "term/console.h"
#include "term/render.h"

namespace term {

// Exactly width × height cells.
struct Frame {
    std::size_t width = 0;
    std::size_t height = 0;
    Rows rows;  // `height` rows, each exactly `width` columns
    friend bool operator==(const Frame&, const Frame&) = default;
};

// Cuts or pads rows into a width × height frame.
Frame make_frame(const Rows& rows, std::size_t width, std::size_t height);
Frame render_frame(const Renderable& renderable, std::size_t width, std::size_t height);

// The frame as text: rows joined by "\n", no styles.
std::string to_plain(const Frame& frame);

// The bytes that paint the frame from the top-left corner, in one synchronized update.
// Given the frame now on screen (of the same size), only the rows that differ are painted,
// each cleared first; an unchanged frame gives no bytes at all.
std::string frame_bytes(const Frame& frame, ColorDepth depth, const Frame* on_screen = nullptr);

// Terminal mode sequences.
inline constexpr std::string_view ENTER_ALT_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALT_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
inline constexpr std::string_view AUTOWRAP_OFF = "\x1b[?7l";
inline constexpr std::string_view AUTOWRAP_ON = "\x1b[?7h";
inline constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
inline constexpr std::string_view SYNC_END = "\x1b[?2026l";
inline constexpr std::string_view ERASE_LINE = "\x1b[2K";

// A region of a layout: either a leaf holding a renderable, or a split into children.
struct Layout {
    enum class Split { none, column, row };  // column: top to bottom; row: side by side
    std::string name;
    std::optional<std::size_t> size;  // fixed rows (column split) or columns (row split)
    int ratio = 1;                    // share of what the fixed children leave
    Split split = Split::none;
    std::vector<Layout> children;
    // For a leaf: draws the region's rows at its width and height; blank when empty.
    std::function<Rows(std::size_t width, std::size_t height)> draw;

    static Layout leaf(std::string name, Renderable renderable,
                       std::optional<std::size_t> size = {}, int ratio = 1);
    // A leaf holding a panel that fills the region's whole height.
    static Layout panel(std::string name, Panel panel, std::optional<std::size_t> size = {},
                        int ratio = 1);
    static Layout column(std::string name, std::vector<Layout> children,
                         std::optional<std::size_t> size = {}, int ratio = 1);
    static Layout row(std::string name, std::vector<Layout> children,
                      std::optional<std::size_t> size = {}, int ratio = 1);
    // The region of that name in this tree, or nullptr.
    Layout* find(std::string_view name);
};

// Sizes of children splitting `total` cells: fixed sizes first, the rest by ratio (the
// remainder going to the earlier children).
std::vector<std::size_t> split_sizes(const std::vector<Layout>& children, std::size_t total);

Frame render_layout(const Layout& layout, std::size_t width, std::size_t height);

// Something drawn to fill a width × height screen (a layout, a notice that fits).
using Drawing = std::function<Rows(std::size_t width, std::size_t height)>;
// A renderable as a drawing: drawn at the width, cut or padded to the height.
Drawing as_drawing(Renderable renderable);

// Enters the alternate screen, hides the cursor and turns autowrap off on the console;
// undoes it in reverse order when it ends.
class FullScreen {
  public:
    explicit FullScreen(Console& console);
    ~FullScreen();
    FullScreen(const FullScreen&) = delete;
    FullScreen& operator=(const FullScreen&) = delete;
    // Restores now (the destructor then does nothing).
    void restore();

  private:
    Console& console_;
    bool active_ = true;
};

// The bytes that undo what FullScreen did.
std::string restore_sequence();

// A full-screen display redrawn by its own thread `per_second` times a second with the
// latest drawing, at the terminal's size at that moment; update() hands it a new one
// (from any thread). Owns a FullScreen. A drawing that throws is never painted: the first
// such error is raised again by the next update() or refresh(), so the owner's own error
// handling sees it.
class Live {
  public:
    Live(Console& console, Renderable first, double per_second = 4.0);
    Live(Console& console, Drawing first, double per_second = 4.0);
    ~Live();
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    void update(Renderable renderable);
    void update(Drawing drawing);
    // Draws the current renderable now (also done by the thread).
    void refresh();
    Console& console() { return console_; }
    // Stops the thread and restores the terminal. Calling it again does nothing.
    void stop();

    struct State;

  private:
    Console& console_;
    std::shared_ptr<State> state_;
    std::optional<FullScreen> screen_;
    support::Ticker ticker_;
};

}  // namespace term
