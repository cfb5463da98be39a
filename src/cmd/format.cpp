/*
 * Lays out help text: strings are decoded to code points, widths are counted in terminal display
 * columns with CSI and OSC escape sequences counting as zero, and text is wrapped greedily into
 * lines at break points chosen by split_chunks. wrap_text is the public entry: it can keep
 * blank-line paragraphs apart, indent each paragraph by its own leading whitespace, and pass
 * paragraphs that start with a "\b" line through unwrapped. The file also shortens help to a
 * one-line summary, quotes strings for messages, and scores string similarity for close_matches.
 * HelpFormatter collects a page in buffer_, and its current indent_ shapes the usage line,
 * headings, text and definition lists.
 */
#include "cmd/format.h"

#include <utf8proc.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "support/text.h"

namespace cmd {

namespace {

using U32 = std::u32string;

// Decoding always goes through replace_invalid first, so the decoder never sees the raw input
// bytes.
U32 to_u32(std::string_view s) {
    return support::text::decode(support::text::replace_invalid(s));
}
std::string to_utf8(std::u32string_view s) {
    return support::text::encode(s);
}

// Length of an escape sequence starting at s[i] (s[i] == ESC), or 0 when it is none.
std::size_t escape_length(const U32& s, std::size_t i) {
    // An ESC as the last character starts no sequence, so the caller counts it as an ordinary
    // character.
    if (i + 1 >= s.size())
        return 0;
    char32_t kind = s[i + 1];
    // Example: "\x1b[31m" at i=0 reads '3' and '1' as parameters, so j=4; 'm' is a final byte, so
    // the length is 5. A CSI with no final byte returns 0.
    if (kind == U'[') {  // CSI: parameters and intermediates, then a final byte
        std::size_t j = i + 2;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x3F)
            ++j;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F)
            ++j;
        if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E)
            return j + 1 - i;
        return 0;
    }
    // An OSC with no BEL or ESC-backslash before the end of the text returns 0, so the ESC and its
    // text are measured as ordinary characters.
    if (kind == U']') {  // OSC: up to BEL or ST
        for (std::size_t j = i + 2; j < s.size(); ++j) {
            if (s[j] == 0x07)
                return j + 1 - i;
            if (s[j] == 0x1B && j + 1 < s.size() && s[j + 1] == U'\\')
                return j + 2 - i;
        }
        return 0;
    }
    // Other ESC forms are not recognised, and the ESC keeps its own display width.
    return 0;
}

// Sums display_width over the code points and skips each escape sequence escape_length recognises,
// so colour codes never take room in a line.
std::size_t width_of(const U32& s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == 0x1B) {
            if (std::size_t n = escape_length(s, i)) {
                i += n;
                continue;
            }
        }
        w += support::text::display_width(s[i]);
        ++i;
    }
    return w;
}

bool is_ws(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r';
}

bool is_letter(char32_t c) {
    if (c == U'_')
        return true;
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
           cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
           cat == UTF8PROC_CATEGORY_LO;
}

// Tab stops fall every 8 columns, with columns counted per code point and reset by CR or LF.
// Example: "ab\tc" gives col 2, so n=6 and 'c' lands in column 8.
U32 expand_tabs(const U32& s) {
    U32 out;
    std::size_t col = 0;
    for (char32_t c : s) {
        if (c == U'\t') {
            std::size_t n = 8 - col % 8;
            out.append(n, U' ');
            col += n;
        } else {
            out += c;
            col = (c == U'\n' || c == U'\r') ? 0 : col + 1;
        }
    }
    return out;
}

bool is_word_char(char32_t c) {
    if (is_letter(c))
        return true;
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL ||
           cat == UTF8PROC_CATEGORY_NO;
}

// Splits into chunks the way lines may break: runs of whitespace; words; a word also ends
// after a hyphen that joins two parts made of letters ("kernel-" "metadata"), and a run of
// two or more dashes between words is a chunk of its own ("foo" "--" "bar").
std::vector<U32> split_chunks(const U32& s) {
    std::vector<U32> chunks;
    const std::size_t n = s.size();
    auto letter = [&](std::size_t k) { return k < n && is_letter(s[k]); };
    auto word = [&](std::size_t k) { return k < n && is_word_char(s[k]); };
    auto word_punct = [&](std::size_t k) {
        return k < n && (is_word_char(s[k]) ||
                         std::u32string_view(U"!\"'&.,?").find(s[k]) != std::u32string_view::npos);
    };
    // Two or more dashes starting at k, followed by a word character.
    auto dash_run_to_word = [&](std::size_t k) -> std::size_t {
        std::size_t m = k;
        while (m < n && s[m] == U'-')
            ++m;
        return (m - k >= 2 && word(m)) ? m : 0;
    };
    // Each pass takes one chunk [i, j). j starts at i+1, so each chunk holds at least one
    // character and the loop always advances.
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i + 1;
        if (is_ws(s[i])) {
            while (j < n && is_ws(s[j]))
                ++j;
        } else if (std::size_t end = i > 0 && word_punct(i - 1) ? dash_run_to_word(i) : 0) {
            j = end;
        } else {
            for (; j < n && !is_ws(s[j]); ++j) {
                if (s[j] == U'-') {
                    // Trace "kernel-metadata" at j=6: 'l' and 'e' come before the hyphen and 'm'
                    // and 'e' follow it, so the chunk ends after the hyphen as "kernel-". A single
                    // letter on either side ("x-ray") does not split.
                    bool before = (j >= 2 && letter(j - 1) && letter(j - 2)) ||
                                  (j >= 3 && letter(j - 1) && s[j - 2] == U'-' && letter(j - 3));
                    bool after =
                        letter(j + 1) &&
                        (letter(j + 2) || (j + 2 < n && s[j + 2] == U'-' && letter(j + 3)));
                    if (before && after) {
                        ++j;
                        break;
                    }
                    if (word_punct(j - 1) && dash_run_to_word(j))
                        break;
                }
            }
        }
        chunks.push_back(s.substr(i, j - i));
        i = j;
    }
    return chunks;
}

bool blank(const U32& s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return is_ws(c); });
}

// The longest prefix of `chunk` that fits `columns` (at least one character).
std::size_t fit_prefix(const U32& chunk, std::size_t columns) {
    // The first character is always taken, even if it is wider than columns. Example: chunk
    // "abcdef" with columns 4 gives 4, and a double-width character with columns 1 gives 1.
    std::size_t used = 0, k = 0;
    while (k < chunk.size()) {
        std::size_t w = support::text::display_width(chunk[k]);
        if (k > 0 && used + w > columns)
            break;
        used += w;
        ++k;
        if (used >= columns)
            break;
    }
    return std::max<std::size_t>(k, 1);
}

// Greedy line filler. The first output line starts with initial_indent and later lines with
// subsequent_indent, and width counts the indent.
struct Wrapper {
    std::size_t width;
    U32 initial_indent;
    U32 subsequent_indent;

    std::vector<U32> wrap(const U32& text) const {
        std::vector<U32> chunks = split_chunks(expand_tabs(text));
        // Reversed so that back() is the next chunk to place, and pop_back() consumes it cheaply.
        std::reverse(chunks.begin(), chunks.end());
        std::vector<U32> lines;
        while (!chunks.empty()) {
            std::vector<U32> cur;
            std::size_t cur_len = 0;
            const U32& indent = lines.empty() ? initial_indent : subsequent_indent;
            std::size_t indent_w = width_of(indent);
            std::size_t room = width > indent_w ? width - indent_w : 0;
            // Whitespace that would start a continuation line is dropped. The first line keeps its
            // leading whitespace.
            if (!lines.empty() && blank(chunks.back()))
                chunks.pop_back();
            while (!chunks.empty()) {
                std::size_t l = width_of(chunks.back());
                // Chunks are taken whole while they fit; the first one that does not fit ends the
                // line, unless it is wider than the whole room.
                if (cur_len + l <= room) {
                    cur.push_back(std::move(chunks.back()));
                    chunks.pop_back();
                    cur_len += l;
                } else {
                    break;
                }
            }
            if (!chunks.empty() && width_of(chunks.back()) > room) {
                // A word longer than a whole line: break it, after a hyphen when one fits.
                std::size_t space_left = room < 1 ? 1 : (room > cur_len ? room - cur_len : 0);
                U32& chunk = chunks.back();
                std::size_t end = fit_prefix(chunk, space_left);
                if (space_left == 0)
                    end = 0;
                if (end > 0 && end < chunk.size()) {
                    // Example: chunk "abc-defghij" with space_left 6: fit_prefix gives 6, the last
                    // hyphen before that is at 3, so end=4 and "abc-" stays on this line. A
                    // leading hyphen or a run of hyphens alone is not used as a break point.
                    std::size_t hyphen = chunk.rfind(U'-', end - 1);
                    if (hyphen != U32::npos && hyphen > 0 && hyphen < end &&
                        std::any_of(chunk.begin(), chunk.begin() + hyphen,
                                    [](char32_t c) { return c != U'-'; }))
                        end = hyphen + 1;
                }
                if (end > 0) {
                    cur.push_back(chunk.substr(0, end));
                    chunk.erase(0, end);
                    if (chunk.empty())
                        chunks.pop_back();
                }
            }
            // Trailing whitespace is removed, so no line ends in blanks.
            if (!cur.empty() && blank(cur.back()))
                cur.pop_back();
            if (!cur.empty()) {
                U32 line = indent;
                for (const U32& c : cur)
                    line += c;
                lines.push_back(std::move(line));
            } else if (!chunks.empty() && cur.empty() && room == 0) {
                // No room at all: emit one character per line rather than loop forever.
                U32 line = indent;
                line += chunks.back().substr(0, 1);
                chunks.back().erase(0, 1);
                if (chunks.back().empty())
                    chunks.pop_back();
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    // The wrapped lines joined by single line breaks, with no final break.
    U32 fill(const U32& text) const {
        U32 out;
        auto lines = wrap(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i)
                out += U'\n';
            out += lines[i];
        }
        return out;
    }

    // Adds the indents without rewrapping. It is used for "\b" paragraphs, whose line breaks must
    // stay as written.
    U32 indent_only(const std::vector<U32>& lines) const {
        U32 out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i)
                out += U'\n';
            out += (i == 0 ? initial_indent : subsequent_indent) + lines[i];
        }
        return out;
    }
};

// A trailing line break adds no empty last line, and a CR before each LF is dropped. Example:
// "a\r\n\nb\n" gives "a", "" and "b". Empty input gives no lines.
std::vector<U32> split_lines(const U32& s) {
    std::vector<U32> lines;
    if (s.empty())
        return lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == U'\n') {
            if (i == s.size() && start == s.size())
                break;
            U32 line = s.substr(start, i - start);
            if (!line.empty() && line.back() == U'\r')
                line.pop_back();
            lines.push_back(std::move(line));
            start = i + 1;
        }
    }
    return lines;
}

U32 lstrip(const U32& s) {
    std::size_t i = 0;
    while (i < s.size() && is_ws(s[i]))
        ++i;
    return s.substr(i);
}

U32 strip(const U32& s) {
    U32 t = lstrip(s);
    while (!t.empty() && is_ws(t.back()))
        t.pop_back();
    return t;
}

// A space is printable, and so is each ASCII character from 0x21 to 0x7E. C0 controls, DEL, and
// non-ASCII code points of the control, format, surrogate, private-use, unassigned, line or
// paragraph separator and space categories are not, so quote() escapes them.
bool is_printable(char32_t c) {
    if (c == U' ')
        return true;
    if (c < 0x20 || c == 0x7F)
        return false;
    if (c < 0x7F)
        return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::size_t visible_width(std::string_view text) {
    return width_of(to_u32(text));
}

std::string strip_ansi(std::string_view text) {
    // Without an ESC the text is returned unchanged, skipping the decode and re-encode.
    if (text.find('\x1b') == std::string_view::npos)
        return std::string(text);
    U32 s = to_u32(text), out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == 0x1B) {
            if (std::size_t n = escape_length(s, i)) {
                i += n;
                continue;
            }
        }
        out += s[i++];
    }
    return to_utf8(out);
}

// Examples: 120 columns gives 78, 60 gives 58, and anything below 52 gives 50.
int help_width_for_columns(int columns) {
    return std::max(std::min(columns, 80) - 2, 50);
}

std::string wrap_text(std::string_view text, int width, std::string_view initial_indent,
                      std::string_view subsequent_indent, bool preserve_paragraphs) {
    // A width below 1 is raised to 1, so wrapping always has at least one column.
    Wrapper wrapper{static_cast<std::size_t>(std::max(width, 1)), to_u32(initial_indent),
                    to_u32(subsequent_indent)};
    U32 body = expand_tabs(to_u32(text));
    if (!preserve_paragraphs)
        return to_utf8(wrapper.fill(body));

    struct Paragraph {
        std::size_t indent;
        bool raw;
        std::vector<U32> lines;
    };
    std::vector<Paragraph> paragraphs;
    std::vector<U32> buf;
    std::optional<std::size_t> indent;
    auto flush = [&] {
        if (buf.empty())
            return;
        // A paragraph whose first line is only "\b" is kept verbatim without that marker line; its
        // indent comes from the marker line.
        if (strip(buf[0]) == U"\b") {
            paragraphs.push_back(
                {indent.value_or(0), true, std::vector<U32>(buf.begin() + 1, buf.end())});
        } else {
            U32 joined;
            for (std::size_t i = 0; i < buf.size(); ++i) {
                if (i)
                    joined += U' ';
                joined += buf[i];
            }
            paragraphs.push_back({indent.value_or(0), false, {joined}});
        }
        buf.clear();
    };
    // Only a truly empty line ends a paragraph. A line of spaces stays inside it and, for a
    // wrapped paragraph, ends up as whitespace between words.
    for (U32 line : split_lines(body)) {
        if (line.empty()) {
            flush();
            indent.reset();
        } else {
            if (!indent) {
                // The indent is the display width of the first line's leading whitespace. Later
                // lines are joined as they stand, without being stripped.
                std::size_t orig = width_of(line);
                line = lstrip(line);
                indent = orig - width_of(line);
            }
            buf.push_back(std::move(line));
        }
    }
    flush();

    U32 out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const Paragraph& p = paragraphs[i];
        Wrapper w = wrapper;
        // The paragraph's indent is added on top of the caller's indents, on every line of that
        // paragraph.
        w.initial_indent += U32(p.indent, U' ');
        w.subsequent_indent += U32(p.indent, U' ');
        // Paragraphs are separated by exactly one blank line, however many blank lines the input
        // had.
        if (i)
            out += U"\n\n";
        out += p.raw ? w.indent_only(p.lines) : w.fill(p.lines[0]);
    }
    return to_utf8(out);
}

// Builds a one-line summary from the first paragraph: words are rejoined with single spaces, and a
// leading "\b" word is dropped.
std::string make_default_short_help(std::string_view help, std::size_t max_length) {
    std::size_t end = help.find("\n\n");
    if (end != std::string_view::npos)
        help = help.substr(0, end);
    std::vector<std::string> words = support::text::split_whitespace(help);
    if (!words.empty() && words[0] == "\b")
        words.erase(words.begin());
    if (words.empty())
        return "";
    auto join = [&](std::size_t count) {
        std::string out;
        for (std::size_t k = 0; k < count; ++k) {
            if (k)
                out += ' ';
            out += words[k];
        }
        return out;
    };
    std::size_t total = 0, i = 0;
    const std::size_t last = words.size() - 1;
    bool cut = false;
    for (; i < words.size(); ++i) {
        total += visible_width(words[i]) + (i > 0 ? 1 : 0);
        if (total > max_length) {
            cut = true;
            break;
        }
        // A word ending in '.' closes the summary there, provided it fit.
        if (words[i].back() == '.')
            return join(i + 1);
        // Filling max_length exactly with words still to come is treated as a cut, because "..."
        // must follow.
        if (total == max_length && i != last) {
            cut = true;
            break;
        }
    }
    if (!cut)
        return join(words.size());
    // After each subtraction, total is the width of join(i) plus the 3 dots. Trace with max 12 and
    // "Deploy the service now": the cut comes at "service" (18), so total is 21. Dropping
    // "service" gives 13, and dropping "the" gives 9, so the result is "Deploy...". If the first
    // word alone is too long, the result is "...".
    total += 3;  // the "..." that marks the cut
    while (i > 0) {
        total -= visible_width(words[i]) + (i > 0 ? 1 : 0);
        if (total <= max_length)
            break;
        --i;
    }
    return join(i) + "...";
}

std::string quote(std::string_view text) {
    U32 s = to_u32(text);
    bool has_single = s.find(U'\'') != U32::npos, has_double = s.find(U'"') != U32::npos;
    // Double quotes are used only when the text has a single quote and no double quote. Example:
    // it's gives "it's".
    char32_t q = (has_single && !has_double) ? U'"' : U'\'';
    std::string out(1, static_cast<char>(q));
    char hex[16];
    for (char32_t c : s) {
        if (c == q || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (is_printable(c)) {
            support::text::append_utf8(out, c);
        } else {
            if (c <= 0xFF)
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            else if (c <= 0xFFFF)
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(c));
            out += hex;
        }
    }
    out += static_cast<char>(q);
    return out;
}

std::string quote_if_needed(std::string_view word) {
    std::string quoted = quote(word);
    // The bare word is kept only when quoting added nothing but the two quote marks and the word
    // has no space. An empty word always gets quotes.
    const bool plain = !word.empty() && quoted.size() == word.size() + 2 &&
                       std::string_view(quoted).substr(1, word.size()) == word &&
                       word.find(' ') == std::string_view::npos;
    return plain ? std::string(word) : quoted;
}

namespace {

struct Match {
    std::size_t i, j, size;
};

// The longest common run of a[alo:ahi] and b[blo:bhi]: earliest in a, then earliest in b.
Match longest_match(const U32& a, const U32& b, std::size_t alo, std::size_t ahi, std::size_t blo,
                    std::size_t bhi) {
    Match best{alo, blo, 0};
    // Two rows of run lengths, shifted by one: cur[j+1] is the length of the common run ending at
    // a[i] and b[j].
    std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (std::size_t i = alo; i < ahi; ++i) {
        std::fill(cur.begin(), cur.end(), 0);
        for (std::size_t j = blo; j < bhi; ++j) {
            if (a[i] != b[j])
                continue;
            // Runs are not extended from before blo, and prev is all zeros on the first row, so no
            // run crosses the slice edges. Only a strictly longer run replaces best, so ties keep
            // the earliest.
            std::size_t k = (j > blo ? prev[j] : 0) + 1;  // prev[j] holds the run ending at j-1
            cur[j + 1] = k;
            if (k > best.size)
                best = {i + 1 - k, j + 1 - k, k};
        }
        std::swap(prev, cur);
    }
    return best;
}

}  // namespace

// Returns 2*matched/(total length), from 0 to 1. Two empty strings give 1.0. Example: "abcd" and
// "bcde" match "bcd", which gives 2*3/8 = 0.75.
double similarity_ratio(std::string_view a_text, std::string_view b_text) {
    U32 a = to_u32(a_text), b = to_u32(b_text);
    if (a.empty() && b.empty())
        return 1.0;
    std::size_t matched = 0;
    // An explicit stack of slices replaces recursion. Each matched block splits its slice into the
    // parts before it and the parts after it.
    std::vector<std::array<std::size_t, 4>> queue{{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
        auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        Match m = longest_match(a, b, alo, ahi, blo, bhi);
        if (m.size == 0)
            continue;
        matched += m.size;
        // A side slice is searched only when both strings have characters there.
        if (alo < m.i && blo < m.j)
            queue.push_back({alo, m.i, blo, m.j});
        if (m.i + m.size < ahi && m.j + m.size < bhi)
            queue.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size());
}

std::vector<std::string> close_matches(std::string_view word,
                                       const std::vector<std::string>& candidates, std::size_t n,
                                       double cutoff) {
    std::vector<std::pair<double, std::string>> scored;
    for (const std::string& c : candidates) {
        double r = similarity_ratio(c, word);
        if (r >= cutoff)
            scored.emplace_back(r, c);
    }
    // Higher ratio first. Equal ratios are ordered by candidate in descending string order, and
    // then only the first n are kept.
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first)
            return x.first > y.first;
        return x.second > y.second;
    });
    std::vector<std::string> out;
    for (std::size_t k = 0; k < scored.size() && k < n; ++k)
        out.push_back(scored[k].second);
    return out;
}

// ---------------------------------------------------------------------------------------

HelpFormatter::HelpFormatter(int width) : width_(width) {}

void HelpFormatter::write(std::string_view text) {
    buffer_ += text;
}

void HelpFormatter::indent() {
    indent_ += 2;
}
void HelpFormatter::dedent() {
    // Never below zero, so an extra dedent() does no harm.
    indent_ = std::max(indent_ - 2, 0);
}

void HelpFormatter::write_usage(std::string_view prog, std::string_view args,
                                std::string_view prefix) {
    // The prefix is right-aligned to the current indent when it is narrower than the indent.
    std::string usage_prefix = std::string(
        static_cast<std::size_t>(std::max(0, indent_ - static_cast<int>(visible_width(prefix)))),
        ' ');
    usage_prefix += prefix;
    usage_prefix += prog;
    usage_prefix += ' ';
    int text_width = width_ - indent_;
    int prefix_w = static_cast<int>(visible_width(usage_prefix));
    // Example: width 78, indent 0, "Usage: " and prog "tool" give a prefix of width 12; 66 >= 32,
    // so the arguments follow on the same line and wrap to column 12.
    if (text_width >= prefix_w + 20) {
        std::string indent(static_cast<std::size_t>(prefix_w), ' ');
        write(wrap_text(args, text_width, usage_prefix, indent));
    } else {
        // The program name leaves too little room: arguments go below it.
        write(usage_prefix);
        write("\n");
        std::string indent(static_cast<std::size_t>(
                               std::max(indent_, static_cast<int>(visible_width(prefix))) + 4),
                           ' ');
        write(wrap_text(args, text_width, indent, indent));
    }
    write("\n");
}

void HelpFormatter::write_heading(std::string_view heading) {
    write(std::string(static_cast<std::size_t>(indent_), ' '));
    write(heading);
    write(":\n");
}

void HelpFormatter::write_paragraph() {
    // Adds no blank line before the first output, so a page never starts with an empty line.
    if (!buffer_.empty())
        write("\n");
}

void HelpFormatter::write_text(std::string_view text) {
    std::string indent(static_cast<std::size_t>(indent_), ' ');
    write(wrap_text(text, width_, indent, indent, true));
    write("\n");
}

void HelpFormatter::write_dl(const std::vector<std::pair<std::string, std::string>>& rows,
                             int col_max, int col_spacing) {
    int widest = 0;
    for (const auto& row : rows)
        widest = std::max(widest, static_cast<int>(visible_width(row.first)));
    // Example: terms of widths 13 and 11, col_max 30 and spacing 2 give first_col 15, so the
    // 11-wide term is padded by 4 spaces.
    int first_col = std::min(widest, col_max) + col_spacing;
    std::string lead(static_cast<std::size_t>(indent_), ' ');
    for (const auto& [first, second] : rows) {
        write(lead);
        write(first);
        if (second.empty()) {
            write("\n");
            continue;
        }
        int first_w = static_cast<int>(visible_width(first));
        // A term wider than col_max puts its description on the next line, starting at first_col
        // plus the indent.
        if (first_w <= first_col - col_spacing) {
            write(std::string(static_cast<std::size_t>(first_col - first_w), ' '));
        } else {
            write("\n");
            write(std::string(static_cast<std::size_t>(first_col + indent_), ' '));
        }
        // At least 10 columns are kept for the description, however wide the first column is.
        int text_width = std::max(width_ - first_col - 2, 10);
        std::string wrapped = wrap_text(second, text_width, "", "", true);
        U32 all = to_u32(wrapped);
        std::vector<U32> lines = split_lines(all);
        if (lines.empty()) {
            write("\n");
            continue;
        }
        write(to_utf8(lines[0]));
        write("\n");
        for (std::size_t k = 1; k < lines.size(); ++k) {
            // Blank lines between description paragraphs stay empty, with no padding.
            if (!lines[k].empty())
                write(std::string(static_cast<std::size_t>(first_col + indent_), ' '));
            write(to_utf8(lines[k]));
            write("\n");
        }
    }
}

HelpFormatter::Indented HelpFormatter::section(std::string_view heading) {
    // The heading starts a new section after a blank line; it is written at the current indent
    // before the Indented is made.
    write_paragraph();
    write_heading(heading);
    return Indented(*this);
}

}  // namespace cmd
