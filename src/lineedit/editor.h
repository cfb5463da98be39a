// The editor: one line being edited, and what each key does to it.
//
// The editor owns the buffer, the open completion menu, the walk through the history and
// the suggestion from it. Keys come in one at a time (handle); each is looked up in the
// key map and runs either one of the editor's commands or a handler of the program's,
// which acts through the operations below (insert text, delete before the cursor, open
// the menu with nothing highlighted, go to item n, drop the menu). handle() answers what
// the key means for the caller: nothing yet, a line was accepted, the line was discarded
// (Ctrl-C), input ended (Ctrl-D on an empty line), or a request the terminal driver
// carries out (suspend, clear the screen).
//
// The editor knows nothing of terminals: the driver reads keys and draws the editor's
// state with the renderer. Its only I/O is the history's: an accepted line is recorded
// there, which appends it to the history file when there is one. It lives on one thread: the
// editing thread calls handle() and the key bindings' conditions and handlers.
//
// The completer runs on the editing thread unless completion in the background is on (the
// terminal driver turns it on): then asking for completion records a CompletionRequest,
// which the driver takes and runs in a worker, and the answer comes back through
// deliver_completion(). Until it does the line stays editable; an answer for a line that
// changed meanwhile (or whose cursor moved), or after Escape, Ctrl-C or Enter, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lineedit/buffer.h"
#include "lineedit/completion.h"
#include "lineedit/history.h"
#include "lineedit/keymap.h"
#include "lineedit/keys.h"
#include "lineedit/render.h"

namespace lineedit {

// What a key meant for the caller.
enum class Outcome : std::uint8_t {
    none,          // keep editing
    accepted,      // the line was submitted: accepted_line()
    interrupted,   // Ctrl-C: the line was discarded
    end_of_input,  // Ctrl-D on an empty line
    suspend,       // Ctrl-Z: the driver suspends the program and redraws on resume
    clear_screen,  // Ctrl-L: the driver clears the screen and redraws
};

// A completion asked for and not answered yet: the text before the cursor to complete.
struct CompletionRequest {
    std::uint64_t id = 0;
    std::string text_before_cursor;
};

class Editor {
  public:
    Editor();

    void set_key_map(KeyMap keys) { keys_ = std::move(keys); }
    void set_completer(Completer completer) { completer_ = std::move(completer); }
    const Completer& completer() const { return completer_; }
    // Whether the completer runs elsewhere: requests are taken with
    // take_completion_request() and answered with deliver_completion().
    void set_completion_in_background(bool on) { background_ = on; }
    // The history to search, suggest from and record accepted lines in; null for none.
    void set_history(std::shared_ptr<History> history) { history_ = std::move(history); }
    const std::shared_ptr<History>& history() const { return history_; }
    // How many menu rows are shown at most (Page Up and Page Down move by this much).
    void set_menu_rows(std::size_t rows) { menu_rows_ = rows == 0 ? 1 : rows; }
    std::size_t menu_rows() const { return menu_rows_; }

    // Handles one key.
    Outcome handle(const Key& key);
    // The line submitted by the last accepted Enter.
    const std::string& accepted_line() const { return accepted_; }
    // Starts a fresh empty line (the next prompt).
    void reset();

    // The line.
    const Buffer& buffer() const { return buffer_; }
    std::string text() const { return buffer_.text(); }
    std::string text_before_cursor() const { return buffer_.text_before_cursor(); }
    std::size_t cursor() const { return buffer_.cursor(); }
    // Replaces the line (for a program that pre-fills it); the menu is dropped.
    void set_text(std::string_view text, std::size_t cursor = std::u32string::npos);

    // The grey text offered after the cursor: the rest of the newest history line that
    // begins with the line, while the cursor is at its end and no menu is open.
    const std::string& suggestion() const;

    // The open completion menu, or null when none is open.
    const CompletionState* completion() const;

    // The line, cursor, suggestion and menu as the renderer takes them (the caller adds
    // the message, right prompt and theme). A final view, drawn when the line is done,
    // shows the line alone. Valid until the editor changes.
    View view(bool final = false) const;

    // Operations for key handlers.
    void insert_text(std::string_view text);
    void delete_before_cursor(std::size_t count);
    // Asks the completer and opens the menu with nothing highlighted (or the first item
    // highlighted and written onto the line); no menu when there are no items.
    void start_completion(bool select_first = false);
    // Highlights item `index` and writes it over its span; none puts back the typed line.
    void go_to_completion(std::optional<std::size_t> index);
    // Closes the menu and leaves the text as it is; an answer still awaited is dropped.
    void drop_completion();

    // The request made since the last call, for the worker; none when there is none.
    std::optional<CompletionRequest> take_completion_request();
    // Whether an answer is awaited for the line as it is.
    bool completion_pending() const { return awaited_.has_value(); }
    // The worker's answer to request `id`: opens the menu as start_completion() would
    // have, unless the request is no longer the awaited one.
    void deliver_completion(std::uint64_t id, std::vector<CompletionItem> items);
    // Runs one of the editor's own commands.
    Outcome run(Command command, int repeat = 1);

  private:
    Outcome run_command(Command command, const KeyEvent& event);
    void move_in_menu(long step, bool wrap);
    bool accept_suggestion();
    void history_step(bool backward);
    // The position `count` grapheme clusters before / after `from`.
    std::size_t graphemes_back(std::size_t from, std::size_t count) const;
    std::size_t graphemes_on(std::size_t from, std::size_t count) const;
    void ask_completer(bool select_first, bool tab);
    void drop_awaited();
    void open_menu(std::vector<CompletionItem> items, bool select_first, bool tab);

    Buffer buffer_;
    KeyMap keys_;
    Completer completer_;
    std::shared_ptr<History> history_;
    std::size_t menu_rows_ = 8;

    std::optional<CompletionState> menu_;
    // Completion in the background: the request not yet taken, and the answer awaited.
    struct Awaited {
        std::uint64_t id = 0;
        std::uint64_t version = 0;
        std::size_t cursor = 0;
        bool select_first = false;
        bool tab = false;  // Tab asked: write the common part, a single item whole
    };
    bool background_ = false;
    std::uint64_t next_request_ = 1;
    std::optional<CompletionRequest> request_;
    std::optional<Awaited> awaited_;
    std::string accepted_;
    std::optional<int> argument_;  // the repeat count being typed with Alt and digits
    Command last_command_ = Command::none;

    // The walk through the history: which entry is shown (entries().size() for the line
    // as typed), the prefix searched for, the typed line, and the buffer version the
    // walk wrote last (any other version means the user edited, and a new walk starts).
    std::size_t history_index_ = 0;
    std::string history_prefix_;
    std::u32string history_draft_;
    std::optional<std::uint64_t> history_version_;

    // The suggestion, computed once per text.
    mutable std::string suggestion_;
    mutable std::optional<std::uint64_t> suggestion_version_;
    mutable std::size_t suggestion_entries_ = 0;
};

}  // namespace lineedit
