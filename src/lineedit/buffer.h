// The edited line: its text, the cursor, and the undo history of both.
//
// The text is held as Unicode code points, so every position here (the cursor, a count
// of characters to delete, a completion's start) counts characters, never bytes. The
// buffer knows nothing of keys, screens or completion; the editor decides which change
// a key makes, and when a change starts a new undo step. version() changes with every
// change of the text, so other state built on a given text (an open completion menu, a
// history search) can tell that the text moved under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lineedit {

class Buffer {
  public:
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

    // Word boundaries for word motions: a word is a run of letters and digits.
    std::size_t word_start_before(std::size_t position) const;
    std::size_t word_end_after(std::size_t position) const;
    // The start of the blank-separated word before the position (Ctrl-W).
    std::size_t big_word_start_before(std::size_t position) const;

    // Records the present text and cursor as an undo step, unless it equals the last one.
    void save_undo();
    // Goes back to the last recorded step that differs from the present text; false when
    // there is none.
    bool undo();
    // Forgets the undo steps (a new line starts).
    void clear_undo() { undo_.clear(); }

  private:
    void changed() { ++version_; }

    struct Step {
        std::u32string chars;
        std::size_t cursor;
    };
    std::u32string chars_;
    std::size_t cursor_ = 0;
    std::uint64_t version_ = 0;
    std::vector<Step> undo_;
};

// UTF-8 <-> code points; invalid UTF-8 becomes U+FFFD.
std::u32string to_chars(std::string_view utf8);
std::string to_utf8(std::u32string_view chars);

}  // namespace lineedit
