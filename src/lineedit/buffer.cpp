#include "lineedit/buffer.h"

#include <algorithm>

#include "support/text.h"

namespace lineedit {

namespace {

// Enough steps to walk back through any ordinary line, few enough to stay small.
constexpr std::size_t MAX_UNDO_STEPS = 200;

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
    if (chars != chars_) {
        chars_ = std::move(chars);
        changed();
    }
    cursor_ = std::min(cursor, chars_.size());
}

void Buffer::insert(std::u32string_view chars) {
    if (chars.empty())
        return;
    chars_.insert(cursor_, chars);
    cursor_ += chars.size();
    changed();
}

void Buffer::insert(std::string_view utf8) {
    insert(to_chars(utf8));
}

std::size_t Buffer::erase_before(std::size_t count) {
    count = std::min(count, cursor_);
    if (count == 0)
        return 0;
    chars_.erase(cursor_ - count, count);
    cursor_ -= count;
    changed();
    return count;
}

std::size_t Buffer::erase_after(std::size_t count) {
    count = std::min(count, chars_.size() - cursor_);
    if (count == 0)
        return 0;
    chars_.erase(cursor_, count);
    changed();
    return count;
}

void Buffer::replace(std::size_t from, std::size_t to, std::u32string_view chars) {
    to = std::min(to, chars_.size());
    from = std::min(from, to);
    if (std::u32string_view(chars_).substr(from, to - from) != chars) {
        chars_.replace(from, to - from, chars);
        changed();
    }
    cursor_ = from + chars.size();
}

void Buffer::move_to(std::size_t position) {
    cursor_ = std::min(position, chars_.size());
}

std::size_t Buffer::word_start_before(std::size_t position) const {
    std::size_t p = std::min(position, chars_.size());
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
    if (!undo_.empty() && undo_.back().chars == chars_)
        return;
    if (undo_.size() == MAX_UNDO_STEPS)
        undo_.erase(undo_.begin());
    undo_.push_back({chars_, cursor_});
}

bool Buffer::undo() {
    while (!undo_.empty()) {
        Step step = std::move(undo_.back());
        undo_.pop_back();
        if (step.chars != chars_) {
            set_chars(std::move(step.chars), step.cursor);
            return true;
        }
    }
    return false;
}

}  // namespace lineedit
