#include "lineedit/render.h"

#include <algorithm>

#include "lineedit/buffer.h"
#include "support/text.h"

namespace lineedit {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
// Narrowest description column worth showing; narrower, the column is left out.
constexpr std::size_t MIN_DESCRIPTION = 8;

// A character as the terminal may safely show it: control characters in caret
// notation, C1 controls, line separators and bidirectional overrides as U+FFFD.
void append_safe(std::string& out, char32_t c, std::size_t& width) {
    if (c < 0x20 || c == 0x7F) {
        out.push_back('^');
        out.push_back(static_cast<char>(c ^ 0x40));
        width = 2;
        return;
    }
    if ((c >= 0x80 && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        c = REPLACEMENT;  // C1 controls, line and paragraph separators, bidi overrides
    support::text::append_utf8(out, c);
    width = support::text::display_width(c);
}

// Text made safe cell by cell as append_safe does (a tab shows as "^I", so the width
// measured is the width the terminal shows).
std::string safe_text(std::string_view text) {
    std::string out;
    for (char32_t c : to_chars(text)) {
        std::size_t w = 0;
        append_safe(out, c, w);
    }
    return out;
}

// Builds one row, merging adjacent fragments of one style.
class RowBuilder {
  public:
    void add(std::string_view text, std::size_t width, const Style& style) {
        if (!row_.fragments.empty() && row_.fragments.back().style == style)
            row_.fragments.back().text.append(text);
        else
            row_.fragments.push_back({std::string(text), style});
        row_.width += width;
    }
    // Adds safe text, cut where it would pass `limit` columns; returns false when cut.
    bool add_text(std::string_view text, const Style& style, std::size_t limit) {
        std::u32string chars = to_chars(text);
        std::string piece;
        for (char32_t c : chars) {
            std::string cell;
            std::size_t w = 0;
            append_safe(cell, c, w);
            if (row_.width + w > limit) {
                add(piece, 0, style);
                return false;
            }
            piece += cell;
            row_.width += w;
        }
        if (!piece.empty())
            add(piece, 0, style);
        return true;
    }
    void pad_to(std::size_t column, const Style& style = {}) {
        if (row_.width < column)
            add(std::string(column - row_.width, ' '), column - row_.width, style);
    }
    std::size_t width() const { return row_.width; }
    Row take() {
        Row row = std::move(row_);
        row_ = Row{};
        return row;
    }

  private:
    Row row_;
};

// Text made safe and fitted to exactly `width` columns (cut with "…", or padded).
std::string fitted(std::string_view text, std::size_t width) {
    std::string out = support::text::truncate_to_width(safe_text(text), width);
    std::size_t used = support::text::display_width(out);
    if (used < width)
        out.append(width - used, ' ');
    return out;
}

// The message split at its line breaks.
std::vector<std::vector<Fragment>> message_lines(const std::vector<Fragment>& message) {
    std::vector<std::vector<Fragment>> lines(1);
    for (const Fragment& f : message) {
        std::string_view text = f.text;
        for (;;) {
            std::size_t nl = text.find('\n');
            if (!text.substr(0, nl).empty())
                lines.back().push_back({std::string(text.substr(0, nl)), f.style});
            if (nl == std::string_view::npos)
                break;
            lines.emplace_back();
            text.remove_prefix(nl + 1);
        }
    }
    return lines;
}

void render_menu(const View& view, std::size_t width, std::size_t room, Frame& frame) {
    const CompletionState& menu = *view.menu;
    const std::vector<CompletionItem>& items = menu.items();
    std::size_t visible = std::min({items.size(), view.menu_rows, room});
    if (visible == 0 || width < 4)
        return;
    std::size_t first = 0;
    if (menu.selected() && *menu.selected() >= visible)
        first = *menu.selected() - visible + 1;
    bool scrolling = visible < items.size();

    // The columns fit the rows on screen: a menu of any length costs what it shows.
    std::size_t text_w = 0, desc_w = 0;
    for (std::size_t i = first; i < first + visible; ++i) {
        text_w = std::max(text_w, support::text::display_width(safe_text(items[i].text)));
        desc_w = std::max(desc_w, support::text::display_width(safe_text(items[i].description)));
    }
    // The last column stays free; the description gives way first, then the text.
    std::size_t room_w = width - 1 - (scrolling ? 1 : 0);
    text_w = std::max<std::size_t>(text_w, 1);
    if (desc_w > 0 && text_w + 2 + desc_w + 2 > room_w) {
        desc_w = room_w > text_w + 4 ? room_w - text_w - 4 : 0;
        if (desc_w < MIN_DESCRIPTION)
            desc_w = 0;
    }
    if (text_w + 2 > room_w)
        text_w = room_w - 2;

    std::size_t thumb_size = std::max<std::size_t>(1, visible * visible / items.size());
    std::size_t thumb_start =
        scrolling ? first * (visible - thumb_size) / (items.size() - visible) : 0;
    const Theme& theme = *view.theme;
    for (std::size_t i = 0; i < visible; ++i) {
        const CompletionItem& item = items[first + i];
        bool selected = menu.selected() == first + i;
        RowBuilder row;
        row.add(" " + fitted(item.text, text_w) + " ", text_w + 2,
                selected ? theme.menu_selected : theme.menu);
        if (desc_w > 0)
            row.add(" " + fitted(item.description, desc_w) + " ", desc_w + 2,
                    selected ? theme.menu_description_selected : theme.menu_description);
        if (scrolling) {
            bool thumb = i >= thumb_start && i < thumb_start + thumb_size;
            row.add(" ", 1, thumb ? theme.scrollbar_thumb : theme.scrollbar);
        }
        frame.rows.push_back(row.take());
    }
}

}  // namespace

int nearest_256(Rgb c) {
    // The 6x6x6 cube (levels 0, 95, 135, 175, 215, 255) or the 24-step grey ramp
    // (8, 18, ..., 238), whichever lies nearer.
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    auto value = [](int l) { return l == 0 ? 0 : 55 + 40 * l; };
    auto distance = [&](int r, int g, int b) {
        return (r - c.r) * (r - c.r) + (g - c.g) * (g - c.g) + (b - c.b) * (b - c.b);
    };
    int lr = level(c.r), lg = level(c.g), lb = level(c.b);
    int cube = 16 + 36 * lr + 6 * lg + lb;
    int cube_distance = distance(value(lr), value(lg), value(lb));
    int average = (c.r + c.g + c.b) / 3;
    int step = average < 8 ? 0 : std::min(23, (average - 8 + 5) / 10);
    int grey = 8 + 10 * step;
    return distance(grey, grey, grey) < cube_distance ? 232 + step : cube;
}

std::string sgr(const Style& style, ColorDepth depth) {
    std::string codes;
    auto code = [&](std::string_view c) {
        if (!codes.empty())
            codes.push_back(';');
        codes.append(c);
    };
    if (style.bold)
        code("1");
    if (style.dim)
        code("2");
    if (style.underline)
        code("4");
    if (style.reverse)
        code("7");
    auto color = [&](const std::optional<Rgb>& c, std::string_view layer) {
        if (!c || depth == ColorDepth::none)
            return;
        if (depth == ColorDepth::truecolor)
            code(std::string(layer) + ";2;" + std::to_string(c->r) + ";" + std::to_string(c->g) +
                 ";" + std::to_string(c->b));
        else
            code(std::string(layer) + ";5;" + std::to_string(nearest_256(*c)));
    };
    color(style.fg, "38");
    color(style.bg, "48");
    if (codes.empty())
        return {};
    return "\x1b[" + codes + "m";
}

Theme Theme::colored() {
    Theme t;
    t.suggestion.fg = Rgb{0x80, 0x80, 0x80};
    t.menu.bg = Rgb{0x30, 0x30, 0x30};
    t.menu.fg = Rgb{0xd0, 0xd0, 0xd0};
    t.menu_selected.bg = Rgb{0x1f, 0x6f, 0x8b};
    t.menu_selected.fg = Rgb{0xff, 0xff, 0xff};
    t.menu_selected.bold = true;
    t.menu_description = t.menu;
    t.menu_description.fg = Rgb{0x90, 0x90, 0x90};
    t.menu_description_selected = t.menu_selected;
    t.menu_description_selected.bold = false;
    t.scrollbar.bg = Rgb{0x30, 0x30, 0x30};
    t.scrollbar_thumb.bg = Rgb{0x60, 0x60, 0x60};
    return t;
}

Theme Theme::monochrome() {
    Theme t;
    t.suggestion.dim = true;
    t.menu_selected.reverse = true;
    t.menu_description.dim = true;
    t.menu_description_selected.reverse = true;
    t.scrollbar_thumb.reverse = true;
    return t;
}

std::string Frame::plain() const {
    std::string out;
    for (const Row& row : rows) {
        for (const Fragment& f : row.fragments)
            out += f.text;
        out += '\n';
    }
    return out;
}

std::string fresh_row(std::size_t width) {
    return std::string(std::max<std::size_t>(width, 1), ' ') + "\r\x1b[K";
}

Frame render(const View& view, std::size_t width, std::size_t height) {
    static const Theme default_theme = Theme::colored();
    View v = view;
    if (!v.theme)
        v.theme = &default_theme;
    width = std::max<std::size_t>(width, 2);
    height = std::max<std::size_t>(height, 1);
    Frame frame;
    frame.width = width;

    // A line longer than the screen can show is laid out from a point well before the
    // cursor (a multiple of the screen's cells, so the rows stay put while the cursor
    // moves within a stretch) to a screenful after it: per key, the work is what the
    // screen holds, whatever the line's length.
    std::size_t cursor = std::min(v.cursor, v.text.size());
    std::size_t cells = width * height;
    std::size_t from = cursor > cells ? (cursor - cells) / cells * cells : 0;
    std::size_t to = std::min(v.text.size(), cursor + cells);

    std::vector<std::vector<Fragment>> lines = message_lines(v.message);
    if (from > 0)
        lines = {{}};  // the message lies above the window
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        RowBuilder row;
        for (const Fragment& f : lines[i]) {
            if (!row.add_text(f.text, f.style, width))
                break;
        }
        frame.rows.push_back(row.take());
    }

    // The input: the message's last line, then the text, wrapped at the width.
    std::size_t first_input_row = frame.rows.size();
    RowBuilder row;
    auto put = [&](std::string_view cell, std::size_t w, const Style& style) {
        if (row.width() + w > width) {
            frame.rows.push_back(row.take());
        }
        row.add(cell, w, style);
    };
    for (const Fragment& f : lines.back()) {
        for (char32_t c : to_chars(f.text)) {
            std::string cell;
            std::size_t w = 0;
            append_safe(cell, c, w);
            put(cell, w, f.style);
        }
    }
    for (std::size_t i = from; i <= to; ++i) {
        std::string cell;
        std::size_t w = 0;
        if (i < to)
            append_safe(cell, v.text[i], w);
        if (i == cursor) {
            // The cursor stands before the character; a full row puts it on the next one.
            if (row.width() + std::max<std::size_t>(w, 1) > width)
                frame.rows.push_back(row.take());
            frame.cursor_row = frame.rows.size();
            frame.cursor_col = row.width();
        }
        if (i < to)
            put(cell, w, {});
    }
    if (!v.suggestion.empty() && cursor == v.text.size())
        row.add_text(v.suggestion, v.theme->suggestion, width);
    frame.rows.push_back(row.take());

    // The right prompt sits on the first input row when it fits with a blank to spare.
    std::size_t rprompt_w = 0;
    for (const Fragment& f : v.right_prompt)
        rprompt_w += support::text::display_width(safe_text(f.text));
    Row& first = frame.rows[first_input_row];
    if (rprompt_w > 0 && from == 0 && first.width + 1 + rprompt_w <= width - 1) {
        Row merged = first;
        std::size_t pad = width - 1 - rprompt_w - merged.width;
        merged.fragments.push_back({std::string(pad, ' '), {}});
        merged.width += pad;
        for (const Fragment& f : v.right_prompt) {
            std::string safe = safe_text(f.text);
            merged.width += support::text::display_width(safe);
            merged.fragments.push_back({safe, f.style});
        }
        first = std::move(merged);
    }

    // The menu takes the rows the screen has below the input, counting the input from the
    // cursor's row (what lies above it may scroll out of the window).
    std::size_t input_end = frame.rows.size();
    if (v.menu && !v.menu->items().empty()) {
        std::size_t from_cursor = frame.rows.size() - frame.cursor_row;
        std::size_t room = height > from_cursor ? height - from_cursor : 0;
        render_menu(v, width, room, frame);
    }
    // A prompt taller than the screen shows a window of the screen's height, so the
    // painter never moves past the screen: it ends at the cursor's row, or below the
    // menu when one is open, and shows as much above as fits.
    if (frame.rows.size() > height) {
        std::size_t below =
            frame.rows.size() > input_end ? frame.rows.size() - frame.cursor_row - 1 : 0;
        std::size_t end = frame.cursor_row + 1 + below;
        std::size_t first = std::min(frame.cursor_row, end > height ? end - height : 0);
        frame.rows.erase(frame.rows.begin(), frame.rows.begin() + static_cast<long>(first));
        frame.rows.resize(height);
        frame.cursor_row -= first;
    }
    return frame;
}

void Painter::write_row(std::string& out, const Row& row) const {
    for (const Fragment& f : row.fragments) {
        std::string start = sgr(f.style, depth_);
        if (start.empty()) {
            out += f.text;
        } else {
            out += start;
            out += f.text;
            out += "\x1b[0m";
        }
    }
}

std::string Painter::paint(const Frame& frame) {
    if (last_ == frame)
        return {};
    std::string out = "\x1b[?2026h";
    std::size_t old_rows = 0;
    if (last_) {
        if (last_->width != frame.width)
            last_.reset();  // a new width: every row is written anew
        else
            old_rows = last_->rows.size();
    }
    if (last_ && last_->cursor_row > 0)
        out += "\x1b[" + std::to_string(last_->cursor_row) + "A";
    out += '\r';
    for (std::size_t i = 0; i < frame.rows.size(); ++i) {
        if (i > 0)
            out += i < old_rows ? "\x1b[B" : "\r\n";
        if (i < old_rows && last_->rows[i] == frame.rows[i])
            continue;
        out += '\r';
        write_row(out, frame.rows[i]);
        if (frame.rows[i].width < frame.width)
            out += "\x1b[K";
    }
    std::size_t at = frame.rows.empty() ? 0 : frame.rows.size() - 1;
    if (old_rows > frame.rows.size()) {
        out += "\x1b[B\r\x1b[J";
        ++at;
    }
    if (at > frame.cursor_row)
        out += "\x1b[" + std::to_string(at - frame.cursor_row) + "A";
    out += '\r';
    if (frame.cursor_col > 0)
        out += "\x1b[" + std::to_string(frame.cursor_col) + "C";
    out += "\x1b[?2026l";
    last_ = frame;
    return out;
}

std::string Painter::erase(std::size_t width) {
    std::string out;
    std::size_t up = 0;
    if (last_) {
        // Rows the frame's rows above the cursor take at the width, and the cursor's own
        // place in its row.
        std::size_t w = width == 0 ? last_->width : width;
        for (std::size_t r = 0; r < last_->cursor_row && r < last_->rows.size(); ++r)
            up += std::max<std::size_t>(1, (last_->rows[r].width + w - 1) / w);
        up += last_->cursor_col / w;
    }
    if (up > 0)
        out += "\x1b[" + std::to_string(up) + "A";
    out += "\r\x1b[J";
    last_.reset();
    return out;
}

std::string Painter::leave() {
    std::string out;
    if (last_ && last_->rows.size() > last_->cursor_row + 1)
        out += "\x1b[" + std::to_string(last_->rows.size() - 1 - last_->cursor_row) + "B";
    out += "\r\n";
    last_.reset();
    return out;
}

}  // namespace lineedit
