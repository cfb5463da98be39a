// The key map: which command a key runs.
//
// Every key has a default command (default_command); a program adds its own bindings on
// top. A binding names a key, what to do (a named Command or a handler of its own) and
// optionally a condition. When a key arrives the bindings for it are tried newest
// first: the first whose condition holds (or that has none) is used, and it takes
// precedence over the default; when no binding's condition holds, the key keeps its
// default command. Conditions are evaluated on the editing thread at each key press,
// against the editor as it is at that moment, so bindings need no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lineedit/keys.h"

namespace lineedit {

class Editor;

// The editor's own commands.
enum class Command : std::uint8_t {
    none,                    // ignore the key
    self_insert,             // insert the typed character
    insert_paste,            // insert a paste, control characters made blanks
    accept_line,             // submit the line
    interrupt,               // Ctrl-C: discard the line
    end_of_input_or_delete,  // Ctrl-D: end input on an empty line, else delete forward
    suspend,                 // Ctrl-Z: suspend the program, redraw on resume
    clear_screen,            // Ctrl-L
    complete,                // Tab: open the menu, or move to the next item
    complete_previous,       // Shift-Tab
    cancel,                  // Escape: close the menu
    backward_char,
    forward_char,  // at the end of the line: accept the suggestion
    backward_word,
    forward_word,
    beginning_of_line,
    end_of_line,  // at the end of the line: accept the suggestion
    backward_delete_char,
    delete_char,
    backward_kill_word,        // Ctrl-W: back to the previous blank
    backward_kill_small_word,  // Alt-Backspace: back over one word of letters and digits
    kill_word,                 // Alt-D
    kill_line,                 // Ctrl-K: to the end of the line
    kill_line_before,          // Ctrl-U: to the start of the line
    previous,   // Up: the previous menu item, else the previous matching history line
    next,       // Down: the next menu item, else the next matching history line
    page_up,    // the menu a page up
    page_down,  // the menu a page down
    undo,
    digit_argument,  // Alt and a digit: the repeat count of the next key
};

// The command a key runs when no binding of the program claims it.
Command default_command(const Key& key);

// A key press as a binding's handler sees it.
struct KeyEvent {
    Key key;
    int repeat = 1;  // the numeric argument given with Alt and digits, 1 without one
};

using Condition = std::function<bool(const Editor&)>;
using Handler = std::function<void(Editor&, const KeyEvent&)>;

class KeyMap {
  public:
    // Binds a key to a handler of the program's, while `when` holds (always when empty).
    void bind(const Key& key, Handler handler, Condition when = {});
    // Binds a key to one of the editor's commands, while `when` holds.
    void bind(const Key& key, Command command, Condition when = {});

    // What a key runs now: the newest binding whose condition holds, else the default.
    struct Match {
        const Handler* handler = nullptr;  // set for a program's handler
        Command command = Command::none;   // otherwise
    };
    Match lookup(const Key& key, const Editor& editor) const;

  private:
    struct Binding {
        Key key;
        Handler handler;
        Command command = Command::none;
        Condition when;
    };
    std::vector<Binding> bindings_;
};

}  // namespace lineedit
