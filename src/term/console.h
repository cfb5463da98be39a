// Consoles: styled output to one stream, and the transient status line.
//
// What a stream can show (is it a terminal, colours, width) is decided once, by
// detect_capabilities(), and handed to a Console as a value; nothing below this header
// asks the operating system again, except Console::size() for a terminal that may have
// been resized. A Console writes through a Target (a write function plus those
// capabilities), so tests point it at a string, and a program can re-point it (the
// product sends standard output's console to standard error in its JSON mode).
//
// The colour rule (color_wanted, the program's only one: the product's plain renderer
// asks it too): NO_COLOR set (any value) turns colour off; else FORCE_COLOR set to a
// non-empty value turns it on; else colour follows "is a terminal". A console whose
// stream is not a terminal writes bare text.
//
// A write that fails (a full disk, a closed pipe) raises support::WriteError to the
// caller; nothing is dropped silently.
//
// Every write of a Console takes its lock (one lock for the consoles that share a
// screen), so a status line redrawn by its own thread and lines printed by other threads
// never interleave inside a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/sync.h"
#include "term/render.h"

namespace term {

// What one output stream can show.
struct Capabilities {
    bool is_terminal = false;
    ColorDepth color = ColorDepth::none;
    std::size_t width = 80;   // columns
    std::size_t height = 25;  // rows
    // A file or a pipe without COLUMNS: 80 is only a guess, and a table takes the width
    // its content needs instead. (A terminal that cannot tell its size keeps 80.)
    bool width_guessed = false;
};

// The one colour rule of the program, for a stream that is (or is not) a terminal: read
// afresh from the environment at every call.
bool color_wanted(bool is_terminal);
// The colour rule with the depth COLORTERM asks for.
ColorDepth detect_color(bool is_terminal);

// Looks at file descriptor `fd` and the environment (NO_COLOR, FORCE_COLOR, COLORTERM,
// COLUMNS, LINES) once. Width: the terminal's columns, else COLUMNS, else 80 (guessed
// when the stream is no terminal).
Capabilities detect_capabilities(int fd);

// Where a console writes.
struct Target {
    std::function<void(std::string_view)> write;
    std::function<void()> flush;  // may be empty
    Capabilities caps;
    int fd = -1;  // the stream's descriptor when it is a real one (for size queries)
};

// A target on standard output (fd 1) or standard error (fd 2), or on any C stream, with
// detected capabilities. A write or flush that fails raises support::WriteError naming
// the stream and the system's reason.
Target stream_target(int fd);
Target stream_target(std::FILE* stream);

class Console {
  public:
    explicit Console(Target target);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Makes `other` write to the same screen as this console (standard output's console
    // and standard error's on one terminal): both take one lock, and while one of them
    // shows a transient line, the other's lines on a terminal clear it first and draw it
    // again after, instead of being glued to its end. Called before either is in use.
    void share_screen(Console& other);

    // Points the console at another stream.
    void set_target(Target target);
    Capabilities capabilities() const;
    int fd() const;  // the target's descriptor, or -1
    bool is_terminal() const;
    std::size_t width() const;
    // Current size: a terminal is asked again (it may have been resized).
    std::pair<std::size_t, std::size_t> size() const;

    // Prints one markup line (wrapped to the console width) and ends it.
    void print(std::string_view markup);
    // Prints rendered rows, each ended by a line break.
    void print_rows(const Rows& rows);
    void print(const Renderable& renderable);
    // Prints a table within the width; where the width is only guessed, at the width its
    // content needs, so that a file or a pipe gets every cell whole.
    void print(const Table& table);
    // A rule across the width with an optional centred title (markup).
    void rule(std::string_view title_markup = {});
    // Writes bytes as they are (escape sequences, "\r"), then flushes.
    void write_raw(std::string_view bytes);

    // The lock every write takes (shared with the consoles of the same screen); a caller
    // may hold it to keep several writes together.
    std::recursive_mutex& lock() const;

    // The style of rules and frame lines drawn by this console.
    static Style line_style();

    // While set, lines printed through the console (or a console sharing its screen) are
    // written above a transient line: the line is cleared, the rows written, and
    // `overlay()` (the transient line's bytes) drawn again. The status line sets it.
    void set_overlay(std::function<std::string()> overlay);

  private:
    struct Screen;
    void write_locked(std::string_view bytes, bool flush);
    std::shared_ptr<Screen> screen_;
    Target target_;
};

// The transient status line: a spinner frame, a description and the elapsed time,
// redrawn by a thread of its own every 0.1 s, and erased when it stops. Drawn only when
// the console is a terminal. update() may be called from any thread.
class StatusLine {
  public:
    StatusLine(Console& console, std::string description);
    ~StatusLine();  // stops
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    void start();
    void update(std::string description);
    // Stops the thread, waits for it, and erases the line. Calling it again does nothing.
    void stop();

    struct State;

  private:
    Console& console_;
    std::shared_ptr<State> state_;
    support::Ticker ticker_;
    bool started_ = false;
};

// The spinner frames of the status line.
inline constexpr std::string_view SPINNER_FRAMES[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};

// One status line: frame `tick` of the spinner, the description and the elapsed time
// ("0:00:07"), cut to `width` columns.
StyledText render_status(std::size_t tick, std::string_view description,
                         std::chrono::duration<double> elapsed, std::size_t width);

}  // namespace term
