/*
 * Maps each key press to what the editor runs. default_command gives every key a built-in command
 * and sends Ctrl letters to control_command. KeyMap::bind appends the program's bindings.
 * KeyMap::lookup scans those bindings newest first and uses the first whose key equals the press
 * and whose condition is empty or holds; when none does, it falls back to default_command.
 */
#include "lineedit/keymap.h"

namespace lineedit {

namespace {

// Only lowercase letters and '_' are named here, so Ctrl with 'A' or any other character gives
// Command::none.
Command control_command(char32_t letter) {
    switch (letter) {
        case 'a':
            return Command::beginning_of_line;
        case 'b':
            return Command::backward_char;
        case 'c':
            return Command::interrupt;
        case 'd':
            return Command::end_of_input_or_delete;
        case 'e':
            return Command::end_of_line;
        case 'f':
            return Command::forward_char;
        case 'k':
            return Command::kill_line;
        case 'l':
            return Command::clear_screen;
        case 'n':
            return Command::next;
        case 'p':
            return Command::previous;
        case 'u':
            return Command::kill_line_before;
        case 'w':
            return Command::backward_kill_word;
        case 'z':
            return Command::suspend;
        case '_':
            return Command::undo;
        default:
            return Command::none;
    }
}

}  // namespace

Command default_command(const Key& key) {
    switch (key.code) {
        case KeyCode::character:
            // A key with both Ctrl and Alt set has no default command, whatever the character.
            if (key.ctrl)
                return key.alt ? Command::none : control_command(key.ch);
            if (key.alt) {
                // Alt with any of '0' to '9' gives digit_argument; only b, f and d have other Alt
                // defaults.
                if (key.ch >= '0' && key.ch <= '9')
                    return Command::digit_argument;
                switch (key.ch) {
                    case 'b':
                        return Command::backward_word;
                    case 'f':
                        return Command::forward_word;
                    case 'd':
                        return Command::kill_word;
                    default:
                        return Command::none;
                }
            }
            // A character below 0x20 that arrives without the Ctrl flag is ignored rather than
            // inserted.
            return key.ch >= 0x20 ? Command::self_insert : Command::none;
        case KeyCode::enter:
            return key.alt ? Command::none : Command::accept_line;
        case KeyCode::tab:
            return Command::complete;
        case KeyCode::backtab:
            return Command::complete_previous;
        case KeyCode::backspace:
            return key.alt ? Command::backward_kill_small_word : Command::backward_delete_char;
        case KeyCode::delete_:
            return Command::delete_char;
        case KeyCode::escape:
            return Command::cancel;
        case KeyCode::left:
            return key.ctrl || key.alt ? Command::backward_word : Command::backward_char;
        case KeyCode::right:
            return key.ctrl || key.alt ? Command::forward_word : Command::forward_char;
        case KeyCode::up:
            return Command::previous;
        case KeyCode::down:
            return Command::next;
        case KeyCode::home:
            return Command::beginning_of_line;
        case KeyCode::end:
            return Command::end_of_line;
        case KeyCode::page_up:
            return Command::page_up;
        case KeyCode::page_down:
            return Command::page_down;
        case KeyCode::paste:
            return Command::insert_paste;
        case KeyCode::unknown:
            return Command::none;
    }
    // Reached only when key.code holds a value that the switch does not name.
    return Command::none;
}

// A handler binding stores Command::none, so binding an empty handler makes lookup ignore the key
// instead of running its default.
void KeyMap::bind(const Key& key, Handler handler, Condition when) {
    bindings_.push_back({key, std::move(handler), Command::none, std::move(when)});
}

void KeyMap::bind(const Key& key, Command command, Condition when) {
    bindings_.push_back({key, {}, command, std::move(when)});
}

// The returned handler points into bindings_, so it stays valid only until the next bind appends
// to the vector.
KeyMap::Match KeyMap::lookup(const Key& key, const Editor& editor) const {
    // A binding whose condition fails is skipped, and older bindings for the same key are still
    // tried.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (!(it->key == key) || (it->when && !it->when(editor)))
            continue;
        if (it->handler)
            return {&it->handler, Command::none};
        return {nullptr, it->command};
    }
    return {nullptr, default_command(key)};
}

}  // namespace lineedit
