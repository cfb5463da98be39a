/*
 * Implements the line editor. handle() looks each key up in the key map and runs either a handler
 * or run_command(); afterwards it closes a menu, or drops an awaited answer, whose buffer version
 * or cursor no longer matches. Completion goes through ask_completer(), which either calls the
 * completer at once or records a request for a worker. Both paths end in open_menu(), which
 * snapshots the line so that go_to_completion() can restore it before writing another item. The
 * menu, the awaited answer, the history walk and the cached suggestion each remember the buffer
 * version they belong to, and each counts as stale once that version differs.
 */
#include "lineedit/editor.h"

#include <algorithm>
#include <exception>

namespace lineedit {

namespace {

// The largest repeat count Alt and digits can give; more is a typing accident.
constexpr int MAX_ARGUMENT = 9999;

// Commands after which typing goes on in the same undo step.
bool continues_typing(Command previous, Command command) {
    // Only consecutive plain insertions share an undo step. Any other command, or a handler
    // (recorded as none), starts a new step in handle().
    return command == Command::self_insert && previous == Command::self_insert;
}

// A paste as one line: line breaks, tabs and other control characters become blanks,
// and the line breaks that end it are dropped.
std::u32string pasted_line(std::string_view text) {
    std::u32string chars = to_chars(text);
    // Trailing breaks are dropped first, so "ls\r\n" gives "ls" and not "ls" followed by a blank.
    while (!chars.empty() && (chars.back() == '\n' || chars.back() == '\r'))
        chars.pop_back();
    std::u32string out;
    out.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        // The CR is skipped and the LF becomes the blank, so "a\r\nb" gives "a b" with one blank,
        // not two.
        if (c == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n')
            continue;  // CR LF is one line break
        // C0 controls, DEL and the C1 range 0x80 to 0x9F all become blanks.
        out.push_back(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ? U' ' : c);
    }
    return out;
}

}  // namespace

Editor::Editor() = default;

// Undo is cleared after the text is emptied, so the next prompt cannot undo back into the previous
// line. Resetting history_version_ makes the next Up start a fresh walk.
void Editor::reset() {
    buffer_.set_text("");
    buffer_.clear_undo();
    menu_.reset();
    drop_awaited();
    accepted_.clear();
    argument_.reset();
    last_command_ = Command::none;
    history_version_.reset();
}

void Editor::set_text(std::string_view text, std::size_t cursor) {
    // The snapshot is taken before the text is replaced, so undo brings back the text that was
    // there before.
    buffer_.save_undo();
    buffer_.set_text(text, cursor);
    menu_.reset();
}

const CompletionState* Editor::completion() const {
    // A menu whose version is behind the buffer counts as closed, even before handle() resets it.
    if (menu_ && menu_->version_ == buffer_.version())
        return &*menu_;
    return nullptr;
}

const std::string& Editor::suggestion() const {
    static const std::string none;
    // A line at least as long as every entry (counted in characters, which are never more
    // than its bytes) cannot be the start of a longer one.
    if (!history_ || buffer_.empty() || buffer_.cursor() != buffer_.size() || completion() ||
        buffer_.size() >= history_->longest())
        return none;
    // The cached answer is recomputed only when the text changed or the number of history entries
    // changed; otherwise repeated redraws reuse it.
    if (suggestion_version_ != buffer_.version() ||
        suggestion_entries_ != history_->entries().size()) {
        suggestion_ = history_->suggest(buffer_.text());
        suggestion_version_ = buffer_.version();
        suggestion_entries_ = history_->entries().size();
    }
    return suggestion_;
}

View Editor::view(bool final) const {
    View v;
    v.text = buffer_.chars();
    v.cursor = buffer_.cursor();
    // A final view leaves out the suggestion and the menu, so the finished line is drawn alone;
    // menu_rows is passed either way.
    if (!final) {
        v.suggestion = suggestion();
        v.menu = completion();
    }
    v.menu_rows = menu_rows_;
    return v;
}

void Editor::insert_text(std::string_view text) {
    buffer_.insert(text);
}

void Editor::delete_before_cursor(std::size_t count) {
    buffer_.erase_before(count);
}

void Editor::start_completion(bool select_first) {
    ask_completer(select_first, false);
}

void Editor::ask_completer(bool select_first, bool tab) {
    // Any earlier menu and any awaited answer are dropped first, so a new request never mixes with
    // an older one. Without a completer nothing opens.
    menu_.reset();
    drop_awaited();
    if (!completer_)
        return;
    if (background_) {
        // Each request gets a fresh id. deliver_completion() accepts an answer only while that id,
        // the buffer version and the cursor all still match.
        std::uint64_t id = next_request_++;
        request_ = CompletionRequest{id, buffer_.text_before_cursor()};
        awaited_ = Awaited{id, buffer_.version(), buffer_.cursor(), select_first, tab};
        return;
    }
    std::vector<CompletionItem> items;
    try {
        items = completer_(buffer_.text_before_cursor());
    } catch (...) {
        // A failing completer offers nothing; an interrupt stays pending on the bridge,
        // where the driver sees it.
        items.clear();
    }
    open_menu(std::move(items), select_first, tab);
}

std::optional<CompletionRequest> Editor::take_completion_request() {
    // Taking empties the slot, so each request reaches the worker at most once. awaited_ stays set
    // until the answer arrives or a change drops it.
    std::optional<CompletionRequest> request = std::move(request_);
    request_.reset();
    return request;
}

void Editor::deliver_completion(std::uint64_t id, std::vector<CompletionItem> items) {
    if (!awaited_ || awaited_->id != id || awaited_->version != buffer_.version() ||
        awaited_->cursor != buffer_.cursor())
        return;
    // The awaited record is cleared before the menu opens, so completion_pending() is false once
    // an answer arrives, even an answer with no items.
    Awaited awaited = *awaited_;
    awaited_.reset();
    open_menu(std::move(items), awaited.select_first, awaited.tab);
}

void Editor::drop_awaited() {
    awaited_.reset();
    request_.reset();
}

void Editor::open_menu(std::vector<CompletionItem> items, bool select_first, bool tab) {
    // Without items no menu opens, and the line stays as typed.
    if (items.empty())
        return;
    CompletionState state;
    state.items_ = std::move(items);
    // The snapshot of line, cursor and version lets go_to_completion() put the typed text back
    // before each item is written.
    state.original_ = buffer_.chars();
    state.original_cursor_ = buffer_.cursor();
    state.version_ = buffer_.version();
    menu_ = std::move(state);
    if (select_first)
        go_to_completion(0);
    if (!tab)
        return;
    // Tab writes what every item agrees on; a single item is written whole.
    std::vector<CompletionItem>& all = menu_->items_;
    // A single item is written and the menu closed at once, so Tab then acts like plain insertion.
    if (all.size() == 1) {
        go_to_completion(0);
        menu_.reset();
        return;
    }
    std::u32string before = buffer_.chars().substr(0, buffer_.cursor());
    std::u32string common = common_completion(all, before);
    if (common.empty())
        return;
    // Inserting the shared text moves the cursor forward, so each item's start moves back by the
    // same length. For example, an item at -2 becomes -4 after "ab" is inserted, and it still
    // covers the same span.
    buffer_.insert(common);
    for (CompletionItem& item : all)
        item.start -= static_cast<int>(common.size());
    // The snapshot is retaken, so that moving to nothing shows the line with the common part kept.
    menu_->original_ = buffer_.chars();
    menu_->original_cursor_ = buffer_.cursor();
    menu_->version_ = buffer_.version();
}

void Editor::go_to_completion(std::optional<std::size_t> index) {
    if (!completion())
        return;
    CompletionState& menu = *menu_;
    // An index past the end is treated as none, which restores the typed line.
    if (index && *index >= menu.items_.size())
        index.reset();
    buffer_.set_chars(menu.original_, menu.original_cursor_);
    if (index) {
        const CompletionItem& item = menu.items_[*index];
        std::size_t back = static_cast<std::size_t>(-std::min(item.start, 0));
        std::size_t cursor = menu.original_cursor_;
        // The span is clamped at the line's start: start -5 with the cursor at 3 replaces
        // characters 0 to 3.
        buffer_.replace(cursor - std::min(back, cursor), cursor, to_chars(item.text));
    }
    menu.selected_ = index;
    // The menu adopts the version that its own write produced, so handle() does not take that
    // write for an edit and close the menu.
    menu.version_ = buffer_.version();
}

void Editor::drop_completion() {
    menu_.reset();
    drop_awaited();
}

void Editor::move_in_menu(long step, bool wrap) {
    const CompletionState* menu = completion();
    if (!menu)
        return;
    // With wrapping, "nothing highlighted" is a stop between the last and the first item.
    long count = static_cast<long>(menu->items().size());
    long at = menu->selected() ? static_cast<long>(*menu->selected()) : -1;
    long to;
    if (wrap) {
        // With 3 items, positions -1 to 2 shift to 0 to 3 and wrap modulo 4. From item 2, a step
        // of 1 gives (2+1+1)%4 = 0, minus 1 = -1, so nothing is highlighted. From nothing, a step
        // of -1 gives -1, plus 4 = 3, minus 1 = 2, the last item.
        to = (at + 1 + step) % (count + 1);
        if (to < 0)
            to += count + 1;
        to -= 1;
    } else {
        // Without wrapping, the move stops at the first or last item. From nothing, a page down of
        // 8 lands on item 7, or on the last item if there are fewer.
        to = std::clamp(at + step, 0L, count - 1);
    }
    go_to_completion(to < 0 ? std::nullopt : std::optional<std::size_t>(to));
}

bool Editor::accept_suggestion() {
    // Returns false when nothing is offered, so Right or End at the line's end then changes
    // nothing.
    std::string rest = suggestion();
    if (rest.empty())
        return false;
    buffer_.insert(rest);
    return true;
}

void Editor::history_step(bool backward) {
    if (!history_)
        return;
    const std::vector<std::string>& entries = history_->entries();
    // A version other than the one the walk last wrote means a new walk. It starts past the newest
    // entry and remembers the text before the cursor as the prefix and the whole line as the
    // draft.
    if (history_version_ != buffer_.version()) {
        history_index_ = entries.size();
        history_prefix_ = buffer_.text_before_cursor();
        history_draft_ = buffer_.chars();
    }
    std::string current = buffer_.text();
    std::optional<std::size_t> found =
        backward ? history_->search_backward(history_index_, history_prefix_, current)
                 : history_->search_forward(history_index_, history_prefix_, current);
    if (found) {
        history_index_ = *found;
        buffer_.set_text(entries[*found]);
    } else if (!backward && history_index_ < entries.size()) {
        history_index_ = entries.size();
        buffer_.set_chars(history_draft_, history_draft_.size());
    } else {
        return;
    }
    // Recording the version the walk wrote lets the next Up or Down continue from this entry.
    history_version_ = buffer_.version();
}

Outcome Editor::handle(const Key& key) {
    KeyMap::Match match = keys_.lookup(key, *this);
    KeyEvent event{key, argument_.value_or(1)};
    Command command = match.handler ? Command::none : match.command;
    if (command == Command::digit_argument) {
        // Digits build the count in decimal, capped at MAX_ARGUMENT: Alt-1 then Alt-2 gives 12.
        // The return comes before undo is saved, so the count waits for the next key.
        argument_ =
            std::min(argument_.value_or(0) * 10 + static_cast<int>(key.ch - '0'), MAX_ARGUMENT);
        return Outcome::none;
    }
    argument_.reset();

    // Undo saves no snapshot of its own, and plain typing after plain typing joins the previous
    // step.
    if (command != Command::undo && !continues_typing(last_command_, command))
        buffer_.save_undo();
    // A handler's key is recorded as none, so typing after it starts a fresh undo step.
    last_command_ = match.handler ? Command::none : command;

    Outcome outcome = Outcome::none;
    if (match.handler)
        (*match.handler)(*this, event);
    else
        outcome = run_command(command, event);
    // Any change of the text that did not come from the menu itself closes it; an answer
    // awaited for another line, or another cursor, is no longer wanted.
    if (menu_ && menu_->version_ != buffer_.version())
        menu_.reset();
    if (awaited_ &&
        (awaited_->version != buffer_.version() || awaited_->cursor != buffer_.cursor()))
        drop_awaited();
    return outcome;
}

std::size_t Editor::graphemes_back(std::size_t from, std::size_t count) const {
    for (std::size_t i = 0; i < count && from > 0; ++i)
        from = buffer_.previous_grapheme(from);
    return from;
}

std::size_t Editor::graphemes_on(std::size_t from, std::size_t count) const {
    for (std::size_t i = 0; i < count && from < buffer_.size(); ++i)
        from = buffer_.next_grapheme(from);
    return from;
}

Outcome Editor::run(Command command, int repeat) {
    KeyEvent event{Key::of(KeyCode::unknown), repeat};
    return run_command(command, event);
}

Outcome Editor::run_command(Command command, const KeyEvent& event) {
    // A repeat count of zero or less acts as one.
    std::size_t repeat = static_cast<std::size_t>(std::max(event.repeat, 1));
    std::size_t cursor = buffer_.cursor();
    switch (command) {
        case Command::none:
        case Command::digit_argument:
            break;
        case Command::self_insert:
            buffer_.insert(std::u32string(repeat, event.key.ch));
            break;
        case Command::insert_paste:
            buffer_.insert(pasted_line(event.key.text));
            break;
        case Command::accept_line:
            menu_.reset();
            drop_awaited();
            accepted_ = buffer_.text();
            if (history_)
                history_->add(accepted_);
            history_version_.reset();
            return Outcome::accepted;
        case Command::interrupt:
            menu_.reset();
            drop_awaited();
            history_version_.reset();
            return Outcome::interrupted;
        case Command::end_of_input_or_delete:
            if (buffer_.empty())
                return Outcome::end_of_input;
            // On a non-empty line this deletes forward by grapheme clusters, exactly like
            // delete_char.
            buffer_.erase_after(graphemes_on(cursor, repeat) - cursor);
            break;
        case Command::suspend:
            return Outcome::suspend;
        case Command::clear_screen:
            return Outcome::clear_screen;
        case Command::complete:
            // Tab moves through an open menu. With no menu, it asks only when no answer is
            // awaited, so pressing Tab again while a worker runs sends no second request.
            if (completion())
                move_in_menu(1, true);
            else if (!awaited_)
                ask_completer(false, true);
            break;
        case Command::complete_previous:
            if (completion())
                move_in_menu(-1, true);
            break;
        case Command::cancel:
            menu_.reset();
            drop_awaited();
            break;
        case Command::backward_char:
            buffer_.move_to(graphemes_back(cursor, repeat));
            break;
        case Command::forward_char:
            // At the end of the line, forward accepts the suggestion instead of moving.
            if (cursor == buffer_.size())
                accept_suggestion();
            else
                buffer_.move_to(graphemes_on(cursor, repeat));
            break;
        case Command::backward_word:
            for (std::size_t i = 0; i < repeat; ++i)
                buffer_.move_to(buffer_.word_start_before(buffer_.cursor()));
            break;
        case Command::forward_word:
            for (std::size_t i = 0; i < repeat; ++i)
                buffer_.move_to(buffer_.word_end_after(buffer_.cursor()));
            break;
        case Command::beginning_of_line:
            buffer_.move_to(0);
            break;
        case Command::end_of_line:
            if (cursor == buffer_.size())
                accept_suggestion();
            else
                buffer_.move_to(buffer_.size());
            break;
        case Command::backward_delete_char:
            // Positions come from grapheme boundaries, so a cluster of several code points is
            // erased in one step.
            buffer_.erase_before(cursor - graphemes_back(cursor, repeat));
            break;
        case Command::delete_char:
            buffer_.erase_after(graphemes_on(cursor, repeat) - cursor);
            break;
        case Command::backward_kill_word: {
            // Goes back to the start of a big word once per repeat, then erases everything between
            // that point and the cursor.
            std::size_t from = cursor;
            for (std::size_t i = 0; i < repeat; ++i)
                from = buffer_.big_word_start_before(from);
            buffer_.erase_before(cursor - from);
            break;
        }
        case Command::backward_kill_small_word: {
            std::size_t from = cursor;
            for (std::size_t i = 0; i < repeat; ++i)
                from = buffer_.word_start_before(from);
            buffer_.erase_before(cursor - from);
            break;
        }
        case Command::kill_word: {
            std::size_t to = cursor;
            for (std::size_t i = 0; i < repeat; ++i)
                to = buffer_.word_end_after(to);
            buffer_.erase_after(to - cursor);
            break;
        }
        case Command::kill_line:
            buffer_.erase_after(buffer_.size() - cursor);
            break;
        case Command::kill_line_before:
            buffer_.erase_before(cursor);
            break;
        // Up and Down move through an open menu, and otherwise walk the history.
        case Command::previous:
            if (completion())
                move_in_menu(-1, true);
            else
                history_step(true);
            break;
        case Command::next:
            if (completion())
                move_in_menu(1, true);
            else
                history_step(false);
            break;
        case Command::page_up:
            // Page keys move by the number of menu rows shown; without a menu, move_in_menu() does
            // nothing.
            move_in_menu(-static_cast<long>(menu_rows_), false);
            break;
        case Command::page_down:
            move_in_menu(static_cast<long>(menu_rows_), false);
            break;
        case Command::undo:
            // The menu closes first, since the restored text no longer matches the menu's
            // snapshot.
            menu_.reset();
            buffer_.undo();
            break;
    }
    return Outcome::none;
}

}  // namespace lineedit
