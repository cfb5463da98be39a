/*
 * Holds the line as code points and sends every text change through edit, which records it in the
 * open undo step and bumps the version. Undo replays a step's edits backwards, putting the removed
 * text back over each inserted span, and skips steps that hold no edit. forget_oldest_undo trims
 * steps from the front to keep the step count and the removed-character total under their caps.
 * Grapheme and word motions only read the text and return positions; callers move the cursor with
 * them.
 */
#include "lineedit/buffer.h"

#include <algorithm>

#include <utf8proc.h>

#include "support/text.h"

namespace lineedit {

namespace {

// How far back a search for a cluster's start looks; a longer cluster (a pile of
// combining marks) is cut there, which costs only where the cursor stops inside it.
constexpr std::size_t LONGEST_CLUSTER = 128;

// The state must start at 0 and be carried through consecutive pairs in order, because rules such
// as regional-indicator pairing depend on earlier characters.
bool breaks_between(char32_t before, char32_t after, utf8proc_int32_t& state) {
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(before),
                                            static_cast<utf8proc_int32_t>(after), &state);
}

// In ASCII only letters and digits count, so punctuation ends a word; any code point from 0x80 up
// that is not a space counts as a word character.
bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !support::text::is_space(c);
}

}  // namespace

std::u32string to_chars(std::string_view utf8) {
    return support::text::decode(support::text::replace_invalid(utf8));
}

std::string to_utf8(std::u32string_view chars) {
    return support::text::encode(chars);
}

std::string Buffer::text() const {
    return to_utf8(chars_);
}

std::string Buffer::text_before_cursor() const {
    return to_utf8(std::u32string_view(chars_).substr(0, cursor_));
}

std::string Buffer::text_after_cursor() const {
    return to_utf8(std::u32string_view(chars_).substr(cursor_));
}

void Buffer::set_text(std::string_view utf8, std::size_t cursor) {
    set_chars(to_chars(utf8), cursor);
}

void Buffer::set_chars(std::u32string chars, std::size_t cursor) {
    // Only the part that differs is an edit: the common start and end stay.
    std::size_t start = 0;
    std::size_t common = std::min(chars.size(), chars_.size());
    // Example: old "hello", new "help!": start stops at 3 after "hel", and no tail matches ('o'
    // against '!'), so edit replaces 2 characters at 3 with "p!".
    while (start < common && chars[start] == chars_[start])
        ++start;
    std::size_t end = 0;
    // Bounding the tail by common - start keeps the two ends from overlapping: for "aa" to "aaa",
    // start is 2 and end stays 0, giving a one-character insertion at 2.
    while (end < common - start && chars[chars.size() - 1 - end] == chars_[chars_.size() - 1 - end])
        ++end;
    // Equal texts make no edit, no undo record and no version change; the cursor is still set.
    if (start < chars_.size() - end || start < chars.size() - end)
        edit(start, chars_.size() - end - start,
             std::u32string_view(chars).substr(start, chars.size() - end - start));
    cursor_ = std::min(cursor, chars_.size());
}

void Buffer::edit(std::size_t at, std::size_t count, std::u32string_view chars) {
    // With no step open, the change is applied but not recorded, so it cannot be undone.
    if (!undo_.empty()) {
        std::vector<Edit>& edits = undo_.back().edits;
        // Typing on at the end of the last insertion extends it.
        if (count == 0 && !edits.empty() && edits.back().removed.empty() &&
            edits.back().at + edits.back().inserted == at) {
            // The merged run is undone in one go; its removed text stays empty, so undo_chars_
            // does not change.
            edits.back().inserted += chars.size();
        } else {
            // The removed text is copied before replace overwrites it; only removed characters
            // count toward undo_chars_, since insertions are kept as a length.
            edits.push_back({at, chars_.substr(at, count), chars.size()});
            undo_chars_ += count;
            forget_oldest_undo();
        }
    }
    // Growing, the line takes room for as much again, so the key after a long paste
    // does not pay for copying the whole line.
    std::size_t size = chars_.size() - count + chars.size();
    if (size > chars_.capacity())
        chars_.reserve(2 * size);
    chars_.replace(at, count, chars);
    changed();
}

void Buffer::insert(std::u32string_view chars) {
    if (chars.empty())
        return;
    edit(cursor_, 0, chars);
    cursor_ += chars.size();
}

void Buffer::insert(std::string_view utf8) {
    insert(to_chars(utf8));
}

std::size_t Buffer::erase_before(std::size_t count) {
    count = std::min(count, cursor_);
    if (count == 0)
        return 0;
    edit(cursor_ - count, count, {});
    cursor_ -= count;
    return count;
}

std::size_t Buffer::erase_after(std::size_t count) {
    count = std::min(count, chars_.size() - cursor_);
    if (count == 0)
        return 0;
    edit(cursor_, count, {});
    return count;
}

void Buffer::replace(std::size_t from, std::size_t to, std::u32string_view chars) {
    to = std::min(to, chars_.size());
    from = std::min(from, to);
    // An identical replacement leaves the text and version alone, but the cursor still moves.
    if (std::u32string_view(chars_).substr(from, to - from) != chars)
        edit(from, to - from, chars);
    cursor_ = from + chars.size();
}

void Buffer::move_to(std::size_t position) {
    cursor_ = std::min(position, chars_.size());
}

std::size_t Buffer::next_grapheme(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
    if (p == chars_.size())
        return p;
    utf8proc_int32_t state = 0;
    // Starting one past p always makes progress; the loop stops at the first boundary or at the
    // end.
    for (++p; p < chars_.size() && !breaks_between(chars_[p - 1], chars_[p], state); ++p) {
    }
    return p;
}

std::size_t Buffer::previous_grapheme(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
    if (p == 0)
        return 0;
    // Walk forward from a point far enough back, with the state the rules need (flags
    // pair up regional indicators from the left), to the last boundary before p.
    std::size_t from = p > LONGEST_CLUSTER ? p - LONGEST_CLUSTER : 0;
    std::size_t last = from;
    utf8proc_int32_t state = 0;
    for (std::size_t i = from + 1; i < p; ++i) {
        if (breaks_between(chars_[i - 1], chars_[i], state))
            last = i;
    }
    // With no boundary in (from, p), from itself comes back: for p = 300 inside a longer cluster
    // the answer is 172, not the cluster's start.
    return last;
}

std::size_t Buffer::word_start_before(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
    // For "foo  bar" from 5, the first loop skips the two spaces to 3 and the second skips "foo"
    // to 0.
    while (p > 0 && !is_word_char(chars_[p - 1]))
        --p;
    while (p > 0 && is_word_char(chars_[p - 1]))
        --p;
    return p;
}

std::size_t Buffer::word_end_after(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
    while (p < chars_.size() && !is_word_char(chars_[p]))
        ++p;
    while (p < chars_.size() && is_word_char(chars_[p]))
        ++p;
    return p;
}

std::size_t Buffer::big_word_start_before(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
    while (p > 0 && support::text::is_space(chars_[p - 1]))
        --p;
    while (p > 0 && !support::text::is_space(chars_[p - 1]))
        --p;
    return p;
}

void Buffer::save_undo() {
    // Repeated calls with no change in between keep one empty step and only move its saved cursor.
    if (!undo_.empty() && undo_.back().edits.empty()) {
        undo_.back().cursor = cursor_;
        return;
    }
    undo_.push_back({{}, cursor_});
    forget_oldest_undo();
}

void Buffer::forget_oldest_undo() {
    // The oldest steps go first; the open step always stays.
    while (undo_.size() > 1 && (undo_.size() > MAX_UNDO_STEPS || undo_chars_ > MAX_UNDO_CHARS)) {
        for (const Edit& e : undo_.front().edits)
            undo_chars_ -= e.removed.size();
        undo_.pop_front();
    }
}

bool Buffer::undo() {
    while (!undo_.empty()) {
        Step step = std::move(undo_.back());
        undo_.pop_back();
        for (const Edit& e : step.edits)
            undo_chars_ -= e.removed.size();
        if (step.edits.empty())
            continue;
        // Undone in reverse because each edit was made on the text the previous one left; each
        // puts its removed text back over its inserted span.
        for (auto e = step.edits.rbegin(); e != step.edits.rend(); ++e)
            chars_.replace(e->at, e->inserted, e->removed);
        changed();
        cursor_ = std::min(step.cursor, chars_.size());
        return true;
    }
    return false;
}

}  // namespace lineedit
