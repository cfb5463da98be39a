// The edited line: its text, the cursor, and the undo history of both.
//
// The text is held as Unicode code points, so every position here (the cursor, a count
// of characters to delete, a completion's start) counts characters, never bytes. The
// buffer knows nothing of keys, screens or completion; the editor decides which change
// a key makes, and when a change starts a new undo step. version() changes with every
// change of the text, so other state built on a given text (an open completion menu, a
// history search) can tell that the text moved under it.
//
// Undo keeps the edits of each step (where, what was removed, how much was inserted),
// not copies of the line, so a step on a long line costs what it changed; it keeps at
// most MAX_UNDO_STEPS steps and MAX_UNDO_CHARS removed characters, forgetting the oldest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace lineedit {

class Buffer {
  public:
    static constexpr std::size_t MAX_UNDO_STEPS = 200;
    static constexpr std::size_t MAX_UNDO_CHARS = std::size_t{1} << 20;

    // The text as UTF-8.
    std::string text() const;
    std::string text_before_cursor() const;
    std::string text_after_cursor() const;
    const std::u32string& chars() const { return chars_; }
    std::size_t cursor() const { return cursor_; }
    std::size_t size() const { return chars_.size(); }
    bool empty() const { return chars_.empty(); }
    // Changes whenever the text changes (not when only the cursor moves).
    std::uint64_t version() const { return version_; }

    // Replaces the whole text; the cursor goes to `cursor` (clamped), or to the end.
    void set_text(std::string_view utf8, std::size_t cursor = std::u32string::npos);
    void set_chars(std::u32string chars, std::size_t cursor);
    // Inserts at the cursor and moves the cursor after the insertion.
    void insert(std::u32string_view chars);
    void insert(std::string_view utf8);
    // Deletes up to `count` characters before / after the cursor; returns how many went.
    std::size_t erase_before(std::size_t count);
    std::size_t erase_after(std::size_t count);
    // Replaces the characters [from, to) and leaves the cursor after the new text.
    void replace(std::size_t from, std::size_t to, std::u32string_view chars);
    void move_to(std::size_t position);

    // The grapheme cluster boundaries around a position (what a reader sees as one
    // character: a letter with its combining marks, a flag, an emoji sequence): the next
    // one after it and the last one before it. Cursor motions and single-character
    // deletes move by these, so the cursor never stops inside a cluster.
    std::size_t next_grapheme(std::size_t position) const;
    std::size_t previous_grapheme(std::size_t position) const;

    // Word boundaries for word motions: a word is a run of letters and digits.
    std::size_t word_start_before(std::size_t position) const;
    std::size_t word_end_after(std::size_t position) const;
    // The start of the blank-separated word before the position (Ctrl-W).
    std::size_t big_word_start_before(std::size_t position) const;

    // Starts a new undo step at the present text and cursor (changes from here on are
    // undone together), unless the step begun last holds no change yet.
    void save_undo();
    // Takes back the changes of the last step that made any, and puts the cursor where it
    // was when that step began; false when there is none.
    bool undo();
    // Forgets the undo steps (a new line starts).
    void clear_undo() {
        undo_.clear();
        undo_chars_ = 0;
    }
    // The characters the undo steps hold (what their edits removed).
    std::size_t undo_chars() const { return undo_chars_; }

  private:
    void changed() { ++version_; }
    // Replaces [at, at + count) with `chars`, recording the edit in the open undo step.
    void edit(std::size_t at, std::size_t count, std::u32string_view chars);
    // Drops the oldest undo steps while there are too many or they hold too much.
    void forget_oldest_undo();

    struct Edit {
        std::size_t at = 0;
        std::u32string removed;
        std::size_t inserted = 0;
    };
    struct Step {
        std::vector<Edit> edits;
        std::size_t cursor = 0;  // where the cursor was when the step began
    };
    std::u32string chars_;
    std::size_t cursor_ = 0;
    std::uint64_t version_ = 0;
    std::deque<Step> undo_;  // the last one is open: changes are recorded in it
    std::size_t undo_chars_ = 0;
};

// UTF-8 <-> code points; invalid UTF-8 becomes U+FFFD.
std::u32string to_chars(std::string_view utf8);
std::string to_utf8(std::u32string_view chars);

}  // namespace lineedit
