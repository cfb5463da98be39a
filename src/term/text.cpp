/*
 * Builds styled text, reads bracket markup into it and lays rows out in terminal columns.
 * parse_markup keeps a stack of open tags and appends pending text in base overlaid with every
 * open tag, then expands tabs. truncate and wrap cut a row into Glyphs, one per grapheme cluster,
 * and rebuild rows through append, which merges neighbours of equal style; fit pads a cropped row,
 * and to_ansi emits each span between its SGR sequence and a reset.
 */
#include "term/text.h"

#include <algorithm>

#include "support/text.h"

namespace term {

namespace {

// One grapheme cluster of styled text with the columns a terminal gives it.
struct Glyph {
    // text and style point into the spans of the row the glyph came from, so a Glyph is usable
    // only while that row is alive and unchanged.
    std::string_view text;
    const Style* style;
    std::size_t width;
    // True only for a cluster that is exactly one space; other whitespace counts as word text when
    // wrapping and trimming.
    bool blank;
};

std::vector<Glyph> glyphs(const StyledText& row) {
    std::vector<Glyph> out;
    for (const Span& span : row.spans) {
        std::string_view s = span.text;
        for (std::size_t i = 0; i < s.size();) {
            const support::text::Cluster c = support::text::cluster_at(s, i);
            out.push_back({c.bytes, &span.style, c.width, c.bytes == " "});
            i += c.bytes.size();
        }
    }
    return out;
}

StyledText from_glyphs(std::vector<Glyph>::const_iterator first,
                       std::vector<Glyph>::const_iterator last) {
    StyledText t;
    for (auto it = first; it != last; ++it)
        t.append(it->text, *it->style);
    return t;
}

}  // namespace

StyledText::StyledText(std::string text, Style style) {
    if (!text.empty())
        spans.push_back({std::move(text), style});
}

StyledText& StyledText::append(std::string_view text, const Style& style) {
    if (text.empty())
        return *this;
    // Merging keeps text rebuilt piece by piece, as from_glyphs does, in as few spans as its
    // styles allow.
    if (!spans.empty() && spans.back().style == style)
        spans.back().text += text;
    else
        spans.push_back({std::string(text), style});
    return *this;
}

StyledText& StyledText::append(const StyledText& other) {
    for (const Span& s : other.spans)
        append(s.text, s.style);
    return *this;
}

StyledText& StyledText::stylize_base(const Style& style) {
    for (Span& s : spans)
        s.style = style.combined(s.style);
    return *this;
}

StyledText& StyledText::stylize_over(const Style& style) {
    for (Span& s : spans)
        s.style = s.style.combined(style);
    return *this;
}

std::string StyledText::plain() const {
    std::string out;
    for (const Span& s : spans)
        out += s.text;
    return out;
}

std::size_t StyledText::width() const {
    std::size_t w = 0;
    // Each span is measured on its own and the widths are summed.
    for (const Span& s : spans)
        w += support::text::cluster_width(s.text);
    return w;
}

bool StyledText::empty() const {
    return std::all_of(spans.begin(), spans.end(), [](const Span& s) { return s.text.empty(); });
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only "[" and "\" need a prefix, since a lone "]" is always text in markup: "a[b]"
        // becomes "a\[b]".
        if (c == '[' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

StyledText parse_markup(std::string_view markup, const Style& base) {
    struct Open {
        std::string name;
        Style style;
    };
    std::vector<Open> stack;
    // Recomputed at each flush by laying every open tag over base in the order opened, so an inner
    // tag's colours win over an outer one's.
    auto current = [&] {
        Style s = base;
        for (const Open& o : stack)
            s = s.combined(o.style);
        return s;
    };
    StyledText out;
    std::string pending;  // text in the current style not yet appended
    // Runs before every stack change, so text before a tag keeps the style that was in force when
    // it was read.
    auto flush = [&] {
        out.append(pending, current());
        pending.clear();
    };

    std::size_t i = 0;
    while (i < markup.size()) {
        char c = markup[i];
        if (c == '\\') {
            // "\[" and "\\" stand for their second character; any other backslash is text.
            if (i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
                pending += markup[i + 1];
                i += 2;
            } else {
                pending += c;
                ++i;
            }
            continue;
        }
        if (c != '[') {
            pending += c;
            ++i;
            continue;
        }
        std::size_t close = markup.find(']', i + 1);
        std::size_t next_open = markup.find('[', i + 1);
        // A "[" starts a tag only when a "]" follows before any other "["; in "[]" and "a [b [c]"
        // the first bracket is text and scanning goes on at the next character.
        if (close == std::string_view::npos ||
            (next_open != std::string_view::npos && next_open < close) || close == i + 1) {
            pending += c;
            ++i;
            continue;
        }
        std::string_view tag = markup.substr(i + 1, close - i - 1);
        std::string_view whole = markup.substr(i, close - i + 1);
        // "[/]" closes the innermost open tag; "[/name]" closes the most recent tag opened with
        // exactly that text, even when others were opened after it, and those stay open.
        if (tag.front() == '/') {
            std::string_view name = tag.substr(1);
            auto it = stack.end();
            if (name.empty()) {
                if (!stack.empty())
                    it = stack.end() - 1;
            } else {
                for (auto k = stack.rbegin(); k != stack.rend(); ++k)
                    if (k->name == name) {
                        it = std::prev(k.base());
                        break;
                    }
            }
            if (it == stack.end()) {
                pending += whole;
            } else {
                flush();
                stack.erase(it);
            }
        } else if (auto style = parse_style(tag)) {
            flush();
            // The tag text as written is the name a later closing tag must repeat, so "[bold
            // green]" is closed by "[/bold green]", not "[/bold]".
            stack.push_back({std::string(tag), *style});
        } else {
            pending += whole;
        }
        i = close + 1;
    }
    // Tags still open at the end just end with the text.
    flush();
    return expand_tabs(out);
}

StyledText expand_tabs(const StyledText& text) {
    StyledText out;
    std::size_t column = 0;
    // One column counter is shared by all spans, so a tab's stop also depends on text in earlier
    // spans.
    for (const Span& s : text.spans)
        out.append(support::text::expand_tabs(s.text, &column), s.style);
    return out;
}

std::vector<StyledText> split_lines(const StyledText& text) {
    // Starts with one empty row and every "\n" opens the next, so "a\n" gives two rows, the second
    // empty, and empty text gives one empty row.
    std::vector<StyledText> rows(1);
    for (const Span& s : text.spans) {
        std::size_t start = 0;
        while (true) {
            std::size_t nl = s.text.find('\n', start);
            rows.back().append(std::string_view(s.text).substr(start, nl - start), s.style);
            if (nl == std::string::npos)
                break;
            rows.emplace_back();
            start = nl + 1;
        }
    }
    return rows;
}

StyledText truncate(const StyledText& row, std::size_t width, Overflow overflow) {
    if (row.width() <= width)
        return row;
    std::vector<Glyph> gs = glyphs(row);
    // At width 0 there is no room for the ellipsis, so the row is cropped to nothing.
    bool ellipsis = overflow == Overflow::ellipsis && width > 0;
    std::size_t room = ellipsis ? width - 1 : width;
    std::size_t used = 0;
    auto it = gs.begin();
    // Glyphs are taken greedily; the first that does not fit ends the row, so narrow glyphs after
    // a dropped wide one go too. For "hello world" at width 7 with ellipsis, room is 6 and "hello
    // " is kept.
    while (it != gs.end() && used + it->width <= room) {
        used += it->width;
        ++it;
    }
    auto kept = it;
    if (ellipsis)  // "word …" reads worse than "word…"
        while (kept != gs.begin() && std::prev(kept)->blank)
            --kept;
    // In that example the trimmed "hello" plus the ellipsis gives "hello…", 6 columns.
    StyledText out = from_glyphs(gs.begin(), kept);
    if (ellipsis) {
        // The ellipsis takes the style of the first glyph that was cut.
        const Style& style = it != gs.end() ? *it->style : *gs.back().style;
        out.append("…", style);
    }
    return out;
}

std::vector<StyledText> wrap(const StyledText& row, std::size_t width) {
    // A width of 0 is treated as 1, so every row can hold a glyph and the loop always advances.
    width = std::max<std::size_t>(width, 1);
    std::vector<Glyph> gs = glyphs(row);
    std::vector<StyledText> lines;
    std::vector<Glyph> line;
    std::size_t line_w = 0;
    auto push_line = [&] {
        while (!line.empty() && line.back().blank)
            line.pop_back();
        lines.push_back(from_glyphs(line.begin(), line.end()));
        line.clear();
        line_w = 0;
    };
    std::size_t i = 0;
    bool at_start = true;
    while (i < gs.size()) {
        // Each step takes one run of blanks and the word after it; a blank is one space glyph, so
        // space_w is its column count.
        std::size_t sp = i;
        while (sp < gs.size() && gs[sp].blank)
            ++sp;
        std::size_t we = sp;
        while (we < gs.size() && !gs[we].blank)
            ++we;
        std::size_t space_w = sp - i;
        std::size_t word_w = 0;
        for (std::size_t k = sp; k < we; ++k)
            word_w += gs[k].width;
        if (line_w + space_w + word_w <= width) {
            line.insert(line.end(), gs.begin() + i, gs.begin() + we);
            line_w += space_w + word_w;
        } else {
            // No empty row comes first when the very first word already overflows.
            if (!line.empty() || !at_start)
                push_line();
            if (at_start && space_w > 0 && space_w + word_w <= width) {
                // Leading indentation of the text stays when the first word fits.
                line.insert(line.end(), gs.begin() + i, gs.begin() + we);
                line_w = space_w + word_w;
            } else {
                // The blanks before a word that forced a break are dropped, and a word wider than
                // width is split glyph by glyph; at width 4, "aa bb" gives "aa" then "bb".
                for (std::size_t k = sp; k < we; ++k) {
                    if (line_w + gs[k].width > width && !line.empty())
                        push_line();
                    line.push_back(gs[k]);
                    line_w += gs[k].width;
                }
            }
        }
        at_start = false;
        i = we;
    }
    if (!line.empty() || lines.empty())
        push_line();
    return lines;
}

StyledText fit(const StyledText& row, std::size_t width, Justify justify, const Style& fill) {
    StyledText body = truncate(row, width, Overflow::crop);
    std::size_t w = body.width();
    std::size_t extra = width > w ? width - w : 0;
    // Centring puts the odd column on the right: 5 spare columns give 2 on the left and 3 on the
    // right.
    std::size_t left = justify == Justify::left ? 0 : justify == Justify::right ? extra : extra / 2;
    StyledText out;
    out.append(std::string(left, ' '), fill);
    out.append(body);
    out.append(std::string(extra - left, ' '), fill);
    return out;
}

std::string to_ansi(const StyledText& text, ColorDepth depth) {
    std::string out;
    for (const Span& s : text.spans) {
        // Because each span is reset after its text, the next span starts from the default
        // rendition that sgr assumes.
        std::string code = sgr(s.style, depth);
        if (code.empty()) {
            out += s.text;
        } else {
            out += code;
            out += s.text;
            out += SGR_RESET;
        }
    }
    return out;
}

}  // namespace term
