// The terminal driver: the only part of the line editor that touches file descriptors.
//
// LineReader reads one line at a time from a terminal: it puts the terminal in raw mode
// for the length of read_line (a guard restores it on every way out, exceptions
// included; while it is raw, SIGHUP, SIGQUIT, a crash or abort(), exit() from any thread
// and std::terminate restore it and turn bracketed paste off before the process ends),
// turns bracketed paste on, reads keys with poll, hands them to its Editor,
// and paints the editor's state with the renderer after each batch of keys. Each prompt
// starts on a row of its own (output that did not end its line stays). It redraws on a
// resize (SIGWINCH, erasing the old frame as the terminal rewrapped it), on a wake-up
// from another thread, and every redraw interval, so a right prompt that reads changing
// data shows the change without a key. After a stop from outside, SIGCONT puts raw mode
// and bracketed paste back and draws the prompt anew. A lone Escape is settled 50 ms
// after it came, and a paste whose end never comes ends after 500 ms of quiet.
//
// Other threads print through print_above(): while a line is being read, whole lines
// are shown above the prompt (the prompt is erased, the lines written, the prompt drawn
// again, all by the editing thread), so they never tear the line being edited; a piece
// without a line break waits for its line break or for the end of read_line. Outside
// read_line they are written at once. print_above() and request_redraw() may be called
// from any thread; everything else belongs to the editing thread.
//
// The editor's completer runs in a CompletionWorker: keys stay live while it works, a key
// that changes the line drops its answer, Ctrl-C discards the line as usual.
//
// Ctrl-C arrives as a key in raw mode and discards the line; Ctrl-D on an empty line ends
// input; Ctrl-Z restores the terminal, stops the process, and redraws on resume. Signals
// sent from outside reach the interrupt bridge (support/sync.h), which the wait watches:
// a SIGINT discards the line as Ctrl-C does (and clears the bridge); a SIGTERM makes
// read_line move below the prompt, restore the terminal and throw support::Interrupted.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lineedit/completion_worker.h"
#include "lineedit/editor.h"
#include "lineedit/render.h"

namespace lineedit {

// Raw input mode on a terminal, restored when the guard ends.
class RawMode {
  public:
    // Throws support::OsError when `fd` is not a terminal.
    explicit RawMode(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // Puts back the saved mode now / enters raw mode again (around a suspend).
    void restore();
    void enter();

  private:
    int fd_;
    termios saved_{};
    bool raw_ = false;
};

struct WindowSize {
    std::size_t width = 80;
    std::size_t height = 24;
};

// The terminal's size; 80 x 24 when it cannot be had.
WindowSize window_size(int fd);

// What one prompt shows besides the line.
struct Prompt {
    std::vector<Fragment> message;  // may span several lines; its last line leads the input
    // Called at every redraw; empty, or throwing anything at all: no right prompt.
    std::function<std::vector<Fragment>()> right_prompt;
    // Redraw at least this often, keys or not; zero for never.
    std::chrono::milliseconds redraw_interval{0};
};

enum class ReadStatus : std::uint8_t {
    line,          // a line was accepted
    interrupted,   // Ctrl-C discarded the line
    end_of_input,  // Ctrl-D on an empty line, or the terminal closed
};

struct ReadResult {
    ReadStatus status = ReadStatus::end_of_input;
    std::string line;
};

struct TerminalOptions {
    int in_fd = 0;
    int out_fd = 1;
    ColorDepth depth = ColorDepth::truecolor;
    Theme theme = Theme::colored();  // ColorDepth::none uses Theme::monochrome() instead
};

class LineReader {
  public:
    explicit LineReader(TerminalOptions options = {});
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The editor that handles the keys: set its key map, completer and history here.
    Editor& editor() { return editor_; }

    // Reads one line. Throws support::OsError when the terminal cannot be read or
    // written, support::Interrupted when the interrupt bridge fired.
    ReadResult read_line(const Prompt& prompt);

    // Prints text above the prompt (any thread). Throws support::OsError when written at
    // once and the write fails.
    void print_above(std::string_view text);
    // print_above() as a function that stays valid after the reader is gone (it then
    // writes at once), for threads that outlive the prompt.
    std::function<void(std::string_view)> printer() const;
    // Asks the editing thread to redraw soon (any thread).
    void request_redraw();
    // request_redraw() as a function that stays valid after the reader is gone (it then
    // does nothing that shows), for threads that outlive the prompt.
    std::function<void()> redrawer() const;

  private:
    struct Shared;
    class Session;

    TerminalOptions options_;
    Editor editor_;
    KeyDecoder decoder_;
    std::deque<Key> typeahead_;  // keys that arrived after the last line ended
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<CompletionWorker> worker_;
};

namespace detail {
// Writes all of `data` to the terminal, waiting while it takes nothing; returns early,
// dropping the rest, when an interrupt is pending. OsError for any other failure.
void write_all(int fd, std::string_view data);
}  // namespace detail

}  // namespace lineedit
