// Single keystrokes from a terminal for a full-screen view: the cbreak-mode guard and the
// key reader.
//
// Cbreak is the smallest change single-key reading needs: echo, line editing and flow
// control (Ctrl-S, Ctrl-Q) off, a read complete at one byte. Output processing and signal
// generation stay on, so lines still start at the left edge and Ctrl-C still reaches the
// program as SIGINT (through the interrupt bridge) instead of arriving as a byte. The guard
// restores the attributes it saved on every way out of its scope, and records them with
// support/terminal_rescue.h for the ways out that skip scopes and for Ctrl-Z.
//
// KeyReader reads one terminal on a thread of its own and queues what was typed, in typed
// order, as Keys: Up and Down decoded (in both cursor modes), a lone Esc told from an
// escape sequence by a short wait for the rest of it, every other sequence one Key of kind
// `other`. The thread only fills the queue; the owner drains it without waiting. End of
// input (a hang-up, a closed descriptor, a read error) ends the thread and is reported by
// ended(), never spun on. Closing wakes the thread at once and waits for it at most a
// second; the thread owns its share of the state, so a thread that has not ended by then
// is harmless.
//
// Nothing here knows what a key means to the program.
#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace term {

// Cbreak mode on a terminal for the life of the guard; on anything that is not a terminal
// (or a terminal that refuses) it changes nothing and active() is false.
class Cbreak {
  public:
    explicit Cbreak(int fd);
    ~Cbreak();
    Cbreak(const Cbreak&) = delete;
    Cbreak& operator=(const Cbreak&) = delete;

    bool active() const { return active_; }
    // Puts the saved attributes back now (once all output is written; unread input is
    // kept). Calling it again does nothing.
    void restore();

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One keystroke.
struct Key {
    enum class Kind {
        text,    // an ordinary key: `text` holds its character (U+FFFD per undecodable byte)
        up,      // the Up arrow
        down,    // the Down arrow
        escape,  // Esc pressed alone
        other,   // any other escape sequence (Left, Right, Home, function keys, Alt-x)
    };
    Kind kind = Kind::text;
    std::string text;
    friend bool operator==(const Key&, const Key&) = default;
};

// How long after an escape byte the rest of a sequence may come.
inline constexpr std::chrono::milliseconds ESCAPE_WAIT{50};

class KeyReader {
  public:
    // Puts `fd` into cbreak mode and starts the reading thread, named `thread_name` (at
    // most 15 bytes are kept). When `fd` is not a terminal nothing is read.
    KeyReader(int fd, std::string thread_name);
    ~KeyReader();  // close()
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    // The keys typed since the last call, oldest first; never waits.
    std::vector<Key> take();
    // True once the input has ended (end of file, hang-up, a failed read).
    bool ended() const;
    // Stops the thread (waiting at most one second) and restores the terminal mode.
    // Calling it again does nothing.
    void close();

    struct State;

  private:
    Cbreak cbreak_;
    std::shared_ptr<State> state_;
    bool open_ = false;
};

}  // namespace term
