#include "lineedit/keys.h"

#include <algorithm>

#include "support/text.h"

namespace lineedit {

namespace {

constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr char32_t REPLACEMENT = 0xFFFD;
// Larger than any number a key's sequence carries; a longer number stops growing here
// instead of overflowing into a number that means something.
constexpr int LARGEST_PARAMETER = 99999;

// Key of a C0 control byte (or DEL).
Key control_key(unsigned char byte) {
    switch (byte) {
        case '\r':
        case '\n':
            return Key::of(KeyCode::enter);
        case '\t':
            return Key::of(KeyCode::tab);
        case 0x7F:
        case 0x08:
            return Key::of(KeyCode::backspace);
        case 0x00:
            return Key::control(' ');
        case 0x1F:
            return Key::control('_');
        default:
            if (byte >= 1 && byte <= 26)
                return Key::control(static_cast<char>('a' + byte - 1));
            return Key::of(KeyCode::unknown);
    }
}

// The key named by the final byte of a CSI or SS3 sequence without a number.
Key letter_key(char final) {
    switch (final) {
        case 'A':
            return Key::of(KeyCode::up);
        case 'B':
            return Key::of(KeyCode::down);
        case 'C':
            return Key::of(KeyCode::right);
        case 'D':
            return Key::of(KeyCode::left);
        case 'H':
            return Key::of(KeyCode::home);
        case 'F':
            return Key::of(KeyCode::end);
        case 'Z':
            return Key::of(KeyCode::backtab);
        default:
            return Key::of(KeyCode::unknown);
    }
}

// The key of "CSI number ~".
Key tilde_key(int number) {
    switch (number) {
        case 1:
        case 7:
            return Key::of(KeyCode::home);
        case 4:
        case 8:
            return Key::of(KeyCode::end);
        case 3:
            return Key::of(KeyCode::delete_);
        case 5:
            return Key::of(KeyCode::page_up);
        case 6:
            return Key::of(KeyCode::page_down);
        default:
            return Key::of(KeyCode::unknown);
    }
}

// Applies xterm's modifier parameter (1 + shift 1 + alt 2 + ctrl 4).
void apply_modifier(Key& key, int modifier) {
    if (modifier < 2)
        return;
    int bits = modifier - 1;
    if (bits & 2)
        key.alt = true;
    if (bits & 4)
        key.ctrl = true;
}

// Length of the UTF-8 sequence a lead byte starts, or 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

}  // namespace

std::string key_name(const Key& key) {
    static const char* const names[] = {
        "",   "enter", "tab",  "backtab", "backspace", "delete",   "escape", "left",   "right",
        "up", "down",  "home", "end",     "pageup",    "pagedown", "paste",  "unknown"};
    std::string name;
    if (key.ctrl)
        name += "C-";
    if (key.alt)
        name += "M-";
    if (key.code == KeyCode::character)
        support::text::append_utf8(name, key.ch);
    else
        name += names[static_cast<int>(key.code)];
    return name;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<Key> out;
    while (!pending_.empty()) {
        std::size_t used = decode_one(out, false);
        if (used == 0)
            break;
        pending_.erase(0, used);
    }
    return out;
}

void KeyDecoder::take_into_paste(std::string_view bytes) {
    if (paste_full_)
        return;
    std::size_t room = MAX_PASTE_BYTES - paste_.size();
    if (bytes.size() > room) {
        bytes = bytes.substr(0, room);
        // Cut at a character's start, so the paste stays valid UTF-8.
        while (!bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80)
            bytes.remove_suffix(1);
        if (!bytes.empty() && static_cast<unsigned char>(bytes.back()) >= 0xC0)
            bytes.remove_suffix(1);
        paste_full_ = true;
    }
    paste_.append(bytes);
}

Key KeyDecoder::finish_paste() {
    in_paste_ = false;
    paste_full_ = false;
    Key key = Key::paste(std::move(paste_));
    paste_.clear();
    return key;
}

std::vector<Key> KeyDecoder::end_paste() {
    std::vector<Key> out;
    if (!in_paste_)
        return out;
    // What waits as a possible start of the end marker was pasted too.
    take_into_paste(pending_);
    pending_.clear();
    out.push_back(finish_paste());
    return out;
}

std::vector<Key> KeyDecoder::flush() {
    std::vector<Key> out;
    while (!pending_.empty() && !in_paste_) {
        std::size_t used = decode_one(out, true);
        pending_.erase(0, used);
    }
    return out;
}

std::size_t KeyDecoder::decode_one(std::vector<Key>& out, bool at_end) {
    const std::string& p = pending_;
    if (in_paste_) {
        std::size_t end = p.find(PASTE_END);
        if (end == std::string::npos) {
            // Keep a possible start of the end marker; take the rest into the paste.
            std::size_t keep = 0;
            for (std::size_t n = std::min(p.size(), PASTE_END.size() - 1); n > 0; --n) {
                if (PASTE_END.substr(0, n) == std::string_view(p).substr(p.size() - n)) {
                    keep = n;
                    break;
                }
            }
            take_into_paste(std::string_view(p).substr(0, p.size() - keep));
            return p.size() - keep;
        }
        take_into_paste(std::string_view(p).substr(0, end));
        out.push_back(finish_paste());
        return end + PASTE_END.size();
    }

    auto byte = static_cast<unsigned char>(p[0]);
    if (byte == 0x1B) {
        if (p.size() == 1) {
            if (!at_end)
                return 0;
            out.push_back(Key::of(KeyCode::escape));
            return 1;
        }
        char second = p[1];
        if (second == '[' || second == 'O') {
            // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final byte.
            std::size_t i = 2;
            while (i < p.size() && static_cast<unsigned char>(p[i]) >= 0x20 &&
                   static_cast<unsigned char>(p[i]) <= 0x3F)
                ++i;
            if (i == p.size()) {
                if (!at_end)
                    return 0;
                out.push_back(Key::of(KeyCode::unknown));
                return p.size();
            }
            char final = p[i];
            std::string_view params(p.data() + 2, i - 2);
            int numbers[2] = {0, 0};
            int count = 0;
            for (char c : params) {
                if (c == ';') {
                    if (++count > 1)
                        break;
                } else if (c >= '0' && c <= '9') {
                    numbers[count] = std::min(numbers[count] * 10 + (c - '0'), LARGEST_PARAMETER);
                }
            }
            Key key;
            if (second == '[' && final == '~') {
                if (numbers[0] == 200) {
                    in_paste_ = true;
                    paste_.clear();
                    return i + 1;
                }
                key = tilde_key(numbers[0]);
                apply_modifier(key, numbers[1]);
            } else {
                key = letter_key(final);
                apply_modifier(key, count > 0 ? numbers[1] : 0);
            }
            out.push_back(key);
            return i + 1;
        }
        if (second == 0x1B) {
            // Escape before a sequence is Alt with that key; otherwise the first of two
            // Escapes is the key itself.
            if (p.size() == 2 && !at_end)
                return 0;
            if (p.size() == 2 || (p[2] != '[' && p[2] != 'O')) {
                out.push_back(Key::of(KeyCode::escape));
                return 1;
            }
        }
        // Escape before a control key is the Escape key, and the control key follows it
        // (Escape then Ctrl-C, or Enter, typed quickly); before anything else, Alt.
        if (static_cast<unsigned char>(second) < 0x20 && second != 0x1B) {
            out.push_back(Key::of(KeyCode::escape));
            return 1;
        }
        // Escape as a prefix: the next key with Alt.
        std::vector<Key> inner;
        std::string saved = std::move(pending_);
        pending_ = saved.substr(1);
        std::size_t used = decode_one(inner, at_end);
        pending_ = std::move(saved);
        if (used == 0)
            return 0;
        for (Key& k : inner)
            out.push_back(Key::alt_of(std::move(k)));
        return used + 1;
    }
    if (byte < 0x20 || byte == 0x7F) {
        out.push_back(control_key(byte));
        return 1;
    }
    std::size_t length = utf8_length(byte);
    if (length == 0) {
        out.push_back(Key::character(REPLACEMENT));
        return 1;
    }
    if (p.size() < length) {
        // A cut sequence: wait for the rest unless a byte already shows it is broken.
        for (std::size_t i = 1; i < p.size(); ++i) {
            if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) {
                out.push_back(Key::character(REPLACEMENT));
                return i;
            }
        }
        if (!at_end)
            return 0;
        out.push_back(Key::character(REPLACEMENT));
        return p.size();
    }
    std::string_view bytes(p.data(), length);
    if (!support::text::is_valid_utf8(bytes)) {
        // One replacement for the lead byte and the continuation bytes after it, as for a
        // cut sequence above: the keys are the same wherever the input was cut.
        std::size_t used = 1;
        while (used < length && (static_cast<unsigned char>(p[used]) & 0xC0) == 0x80)
            ++used;
        out.push_back(Key::character(REPLACEMENT));
        return used;
    }
    out.push_back(Key::character(support::text::decode(bytes)[0]));
    return length;
}

}  // namespace lineedit
