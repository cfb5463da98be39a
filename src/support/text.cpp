/*
 * Handles UTF-8 text: it validates it with Python-style codec errors, decodes and encodes code
 * points, and replaces invalid bytes. It also strips and splits on Unicode whitespace and line
 * breaks, maps case and measures display width through utf8proc, and prepares text and program
 * output for a terminal. Every walker goes through decode_step, so all of them agree on where a
 * code point ends and treat each maximal invalid prefix as one unit, shown as one U+FFFD or passed
 * through unchanged. LineSplitter is the incremental form of split_lines: feed() keeps the
 * unfinished tail and a scan offset between calls, and finish() emits what is left.
 */
#include "support/text.h"

#include "support/errors.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace support::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One decoding step at `pos`. A valid sequence gives its code point and length; an
// invalid one gives ok = false and the length of its maximal invalid prefix (at least
// one byte), so that each such prefix becomes one U+FFFD as in Python's "replace".
struct Step {
    // U+FFFD whenever ok is false.
    char32_t code_point;
    // Always at least 1 and never past the end of the text, so a walker that adds it to pos always
    // moves forward and stops exactly at size().
    std::size_t length;
    bool ok;
};

// Requires pos < s.size(). Lone continuation bytes, C0, C1 and F5 to FF fail at once with length
// 1. For example, "\xE0\x80" fails with length 1 because E0 narrows the second byte to A0..BF, and
// "\xE2\x82" at the end of the text fails with length 2.
Step decode_step(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    // Only the second byte gets the narrowed range; the third and fourth are always 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // no overlong forms
        if (b0 == 0xF4)
            hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {REPLACEMENT, 1, false};
    }
    // Each continuation adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    for (std::size_t i = 1; i <= need; ++i) {
        // A truncated sequence takes every byte up to the end. A bad byte is left out of the
        // length, so it starts the next step.
        if (pos + i >= s.size())
            return {REPLACEMENT, i, false};
        unsigned char b = byte(pos + i);
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b < min || b > max)
            return {REPLACEMENT, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

// Returns the byte offset where the first invalid sequence starts, or npos for valid or empty
// input.
std::size_t invalid_utf8_offset(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII eight bytes at a time: most text (and every notebook's structure) is ASCII.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy avoids an unaligned load, and byte order does not matter because the mask
            // tests all eight bytes alike.
            std::memcpy(&word, bytes.data() + pos, 8);
            if (word & 0x8080808080808080ull)
                break;
            pos += 8;
        }
        if (pos == bytes.size())
            break;
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Step step = decode_step(bytes, pos);
        if (!step.ok)
            return pos;
        pos += step.length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
    return invalid_utf8_offset(bytes) == std::string_view::npos;
}

// Throws with the byte, its position and a reason worded as Python's codec does. For "ab\xE2\x82",
// pos is 2 and 2 + 2 reaches the end, so the message is "...byte 0xe2 in position 2: unexpected
// end of data".
void require_utf8(std::string_view bytes) {
    std::size_t pos = invalid_utf8_offset(bytes);
    if (pos == std::string_view::npos)
        return;
    static const char hex[] = "0123456789abcdef";
    unsigned char b = static_cast<unsigned char>(bytes[pos]);
    Step step = decode_step(bytes, pos);
    // Any byte outside C2..F4 cannot start a sequence, so it is reported as an invalid start byte.
    bool lead = b >= 0xC2 && b <= 0xF4;
    const char* reason = !lead                               ? "invalid start byte"
                         : pos + step.length >= bytes.size() ? "unexpected end of data"
                                                             : "invalid continuation byte";
    throw Utf8Error(std::string("'utf-8' codec can't decode byte 0x") + hex[b >> 4] + hex[b & 15] +
                    " in position " + std::to_string(pos) + ": " + reason);
}

// Throws Utf8Error on invalid input, so every step after the check is ok. The byte count is an
// upper bound on the number of code points.
std::u32string decode(std::string_view utf8) {
    require_utf8(utf8);
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        Step step = decode_step(utf8, pos);
        out.push_back(step.code_point);
        pos += step.length;
    }
    return out;
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so the output is always valid UTF-8.
// For example, 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points)
        append_utf8(out, c);
    return out;
}

std::string replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Step step = decode_step(bytes, pos);
        if (step.ok)
            out.append(bytes.substr(pos, step.length));
        else
            append_utf8(out, REPLACEMENT);
        pos += step.length;
    }
    return out;
}

namespace {

// Walks UTF-8 text one code point at a time; an invalid sequence comes out as one
// U+FFFD with ok = false.
template <typename Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
    for (std::size_t pos = 0; pos < s.size();) {
        Step step = decode_step(s, pos);
        fn(step, s.substr(pos, step.length));
        pos += step.length;
    }
}

// Length in bytes of the leading whitespace of s.
std::size_t leading_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        Step step = decode_step(s, pos);
        if (!step.ok || !is_space(step.code_point))
            break;
        pos += step.length;
    }
    return pos;
}

// Length in bytes of s without its trailing whitespace.
std::size_t end_of_content(std::string_view s) {
    // Moves to the end of each step that is not whitespace, so text made only of whitespace gives
    // 0.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        Step step = decode_step(s, pos);
        pos += step.length;
        if (!step.ok || !is_space(step.code_point))
            end = pos;
    }
    return end;
}

// These are the same breaks as Python's str.splitlines uses.
bool is_line_break(char32_t c) {
    switch (c) {
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// utf8proc maps each code point to exactly one code point. Invalid bytes are copied raw rather
// than replaced.
template <typename Map>
std::string map_case(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for_each_code_point(s, [&](const Step& step, std::string_view bytes) {
        if (step.ok)
            append_utf8(out,
                        static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(step.code_point))));
        else
            out.append(bytes);
    });
    return out;
}

}  // namespace

// No-break space (A0) counts as whitespace; zero-width space (200B) does not.
bool is_space(char32_t c) {
    if (c <= 0x7F)
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string strip(std::string_view s) {
    // The end is cut first, so leading_space scans only what remains; input made only of
    // whitespace gives an empty string.
    s = s.substr(0, end_of_content(s));
    return std::string(s.substr(leading_space(s)));
}

std::string lstrip(std::string_view s) {
    return std::string(s.substr(leading_space(s)));
}

std::string rstrip(std::string_view s) {
    return std::string(s.substr(0, end_of_content(s)));
}

// Invalid bytes belong to words. Runs of whitespace give no empty words, and empty input gives no
// words.
std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for_each_code_point(s, [&](const Step& step, std::string_view bytes) {
        if (step.ok && is_space(step.code_point)) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word.append(bytes);
            in_word = true;
        }
    });
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

// "a\r\nb" gives "a" and "b", since the CR takes the LF with it. A final break adds no empty line,
// and "a\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view s, bool keep_ends) {
    std::vector<std::string> lines;
    std::size_t start = 0, pos = 0;
    while (pos < s.size()) {
        Step step = decode_step(s, pos);
        std::size_t next = pos + step.length;
        if (!step.ok || !is_line_break(step.code_point)) {
            pos = next;
            continue;
        }
        if (step.code_point == '\r' && next < s.size() && s[next] == '\n')
            ++next;  // CR LF
        lines.emplace_back(s.substr(start, (keep_ends ? next : pos) - start));
        start = pos = next;
    }
    if (start < s.size())
        lines.emplace_back(s.substr(start));
    return lines;
}

// Reads exactly four hex digits of either case, so "00e9" gives 233. The check on at comes first
// so that size() - at cannot wrap.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < 4)
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// pending_ holds the bytes after the last emitted line, and scanned_ is how far into them the scan
// has already gone, so each piece is scanned once. Each line is passed without its break as a view
// into pending_, which is erased afterwards; a callback that keeps a line must copy it.
void LineSplitter::feed(std::string_view piece) {
    pending_.append(piece);
    std::size_t start = 0;
    std::size_t pos = scanned_;
    while (pos < pending_.size()) {
        const Step step = decode_step(pending_, pos);
        std::size_t next = pos + step.length;
        // An invalid step that reaches the end may be a character split between pieces, so it
        // waits for more bytes.
        if (!step.ok && next >= pending_.size())
            break;  // perhaps a character the next piece completes
        if (!step.ok || !is_line_break(step.code_point)) {
            pos = next;
            continue;
        }
        if (step.code_point == '\r') {
            // Holding back a final CR keeps a CR LF split across pieces as one line end.
            // feed("a\r") emits nothing, and feed("\nb") then emits "a".
            if (next == pending_.size())
                break;  // a line feed may follow in the next piece
            if (pending_[next] == '\n')
                ++next;  // CR LF
        }
        on_line_(std::string_view(pending_).substr(start, pos - start));
        start = pos = next;
    }
    pending_.erase(0, start);
    // Stays relative to the kept tail: after the second feed above, pending_ is "b" and scanned_
    // is 1.
    scanned_ = pos - start;
}

// A final lone CR ends the last line and is not part of it, so "\r" alone emits one empty line,
// and an empty buffer emits nothing. The splitter is reset, so it can take new input afterwards.
void LineSplitter::finish() {
    std::string_view rest = pending_;
    if (!rest.empty() && rest.back() == '\r')
        rest.remove_suffix(1);  // a line end after all
    if (!rest.empty() || pending_.size() > rest.size())
        on_line_(rest);
    pending_.clear();
    scanned_ = 0;
}

std::string to_lower(std::string_view s) {
    return map_case(s, utf8proc_tolower);
}

std::string to_upper(std::string_view s) {
    return map_case(s, utf8proc_toupper);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

std::size_t display_width(char32_t c) {
    if (c > 0x10FFFF)
        return 1;  // shown as U+FFFD
    // Values at or below 0 count as 0. Values past U+10FFFF count as 1, the width of the U+FFFD
    // they are shown as.
    int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return width > 0 ? static_cast<std::size_t>(width) : 0;
}

// Counts each code point on its own; cluster_width accounts for emoji and flags that join.
std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        Char c = char_at(utf8, pos);
        width += display_width(c);
        pos += c.bytes.size();
    }
    return width;
}

Char char_at(std::string_view utf8, std::size_t pos) {
    Step step = decode_step(utf8, pos);
    return {utf8.substr(pos, step.length), step.code_point, step.ok};
}

std::size_t display_width(const Char& c) {
    return c.valid ? display_width(c.code_point) : 1;
}

namespace {

bool regional_indicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

}  // namespace

Cluster cluster_at(std::string_view utf8, std::size_t pos) {
    const Char first = char_at(utf8, pos);
    std::size_t end = pos + first.bytes.size();
    if (!first.valid)
        return {first.bytes, 1};
    std::size_t width = display_width(first);
    utf8proc_int32_t state = 0;
    char32_t previous = first.code_point;
    while (end < utf8.size()) {
        // Two ASCII characters always break (but CR LF): the common case, decided at once.
        const auto byte = static_cast<unsigned char>(utf8[end]);
        if (byte < 0x80 && previous < 0x80 && !(previous == '\r' && byte == '\n'))
            break;
        const Char next = char_at(utf8, end);
        // An invalid sequence is never joined to a cluster; it starts its own.
        if (!next.valid || utf8proc_grapheme_break_stateful(
                               static_cast<utf8proc_int32_t>(previous),
                               static_cast<utf8proc_int32_t>(next.code_point), &state))
            break;
        if (next.code_point == 0xFE0F || regional_indicator(next.code_point))
            width = std::max<std::size_t>(width, 2);  // emoji presentation, a flag
        previous = next.code_point;
        end += next.bytes.size();
    }
    return {utf8.substr(pos, end - pos), width};
}

std::size_t cluster_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Cluster c = cluster_at(utf8, pos);
        width += c.width;
        pos += c.bytes.size();
    }
    return width;
}

// col is read from and written back to *column, so the pieces of one line can be expanded in turn.
// A tab fills to the next multiple of TAB_SIZE, so a tab already at a stop gives a full TAB_SIZE
// blanks, and CR or LF sets the column back to 0.
std::string expand_tabs(std::string_view utf8, std::size_t* column) {
    std::size_t col = column ? *column : 0;
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        Char c = char_at(utf8, pos);
        pos += c.bytes.size();
        if (c.valid && c.code_point == '\t') {
            std::size_t blanks = TAB_SIZE - col % TAB_SIZE;
            out.append(blanks, ' ');
            col += blanks;
            continue;
        }
        out.append(c.bytes);
        col =
            c.valid && (c.code_point == '\n' || c.code_point == '\r') ? 0 : col + display_width(c);
    }
    if (column)
        *column = col;
    return out;
}

// "abcdefgh" in 6 columns with "..." leaves room for 3, giving "abc...". A wide character that
// does not fit is left out whole, so the result may fall short of columns. An ellipsis wider than
// columns is itself cut, with no ellipsis added.
std::string truncate_to_width(std::string_view utf8, std::size_t columns,
                              std::string_view ellipsis) {
    if (display_width(utf8) <= columns)
        return std::string(utf8);
    const std::size_t ellipsis_width = display_width(ellipsis);
    if (ellipsis_width > columns)
        return truncate_to_width(ellipsis, columns, "");
    const std::size_t room = columns - ellipsis_width;
    std::size_t used = 0, end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Char c = char_at(utf8, pos);
        const std::size_t width = display_width(c);
        if (used + width > room)
            break;
        used += width;
        pos += c.bytes.size();
        end = pos;  // zero-width marks stay with the character they follow
    }
    std::string out(utf8.substr(0, end));
    out.append(ellipsis);
    return out;
}

// Control characters other than tab, and LF when it is kept, are written in caret notation, so no
// escape sequence reaches the terminal. Without keep_newlines, LF becomes ^J; a CR not followed by
// LF becomes ^M. C1 controls and bidi embedding, override and isolate characters become U+FFFD.
std::string sanitize_for_terminal(std::string_view text, bool keep_newlines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        Step step = decode_step(text, pos);
        std::string_view bytes = text.substr(pos, step.length);
        pos += step.length;
        char32_t c = step.code_point;
        if (!step.ok) {
            append_utf8(out, REPLACEMENT);
        } else if (c == '\t' || (c == '\n' && keep_newlines)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\r' && keep_newlines && pos < text.size() && text[pos] == '\n') {
            // CR LF line ends print as plain line ends
        } else if (c < 0x20 || c == 0x7F) {
            out.push_back('^');
            out.push_back(static_cast<char>(c ^ 0x40));  // ESC -> ^[, BEL -> ^G, DEL -> ^?
        } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069)) {
            append_utf8(out, REPLACEMENT);
        } else {
            out.append(bytes);
        }
    }
    return out;
}

namespace {

// The length of the SGR sequence at the start of `text` ("\x1b[1;32m"), or 0 when none starts
// there. Longer ones than any terminal needs are not taken for one.
std::size_t sgr_length(std::string_view text) {
    constexpr std::size_t LONGEST = 64;
    if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[')
        return 0;
    for (std::size_t i = 2; i < text.size() && i < LONGEST; ++i) {
        const char c = text[i];
        if (c == 'm')
            return i + 1;
        if (!(c >= '0' && c <= '9') && c != ';' && c != ':')
            return 0;
    }
    return 0;
}

// What stays on the screen of one line redrawn by carriage returns.
std::string_view after_redraws(std::string_view line) {
    for (std::size_t i = line.size(); i-- > 0;) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] != '\r') {
            line.remove_prefix(i + 1);
            break;
        }
    }
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

}  // namespace

// Each line separated by '\n' is first reduced to what its CR redraws leave. Its SGR sequences are
// kept or dropped, depending on keep_style, and the text between them goes through
// sanitize_for_terminal without newlines. If any style was copied, a final reset keeps it from
// carrying past the output. The loop runs at least once, so empty text gives an empty result.
std::string sanitize_output_lines(std::string_view text, bool keep_style) {
    std::string out;
    out.reserve(text.size());
    bool styled = false;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = after_redraws(text.substr(start, end - start));
        std::size_t plain = 0;  // where the text not yet written begins
        for (std::size_t pos = line.find('\x1b'); pos != std::string_view::npos;
             pos = line.find('\x1b', pos + 1)) {
            const std::size_t n = sgr_length(line.substr(pos));
            // An ESC that starts no SGR sequence stays in the plain text, where sanitizing turns
            // it into ^[.
            if (n == 0)
                continue;
            out += sanitize_for_terminal(line.substr(plain, pos - plain), false);
            if (keep_style) {
                out.append(line.substr(pos, n));
                styled = true;
            }
            plain = pos + n;
            // The next find starts at pos + 1, that is, right after this sequence.
            pos += n - 1;
        }
        out += sanitize_for_terminal(line.substr(plain), false);
        if (end == text.size())
            break;
        out.push_back('\n');
        start = end + 1;
    }
    if (styled)
        out += "\x1b[0m";
    return out;
}

}  // namespace support::text
