/*
 * Turns tables, panels, rules and text into rows of StyledText at a given width, with no I/O.
 * render_table parses every cell once and measures each column's widest line and longest word. It
 * fits the columns into the width left after borders and padding: shrink narrows them, and share
 * hands out spare width or ratio width. It then emits the title, borders, header and body rows
 * through two local lambdas. render_panel renders its body at the inner width and frames it,
 * optionally to an exact height. The as_renderable overloads and group wrap these into
 * Renderables: closures that own their model and draw at whatever width they are later called
 * with.
 */
#include "term/render.h"

#include <algorithm>
#include <numeric>

#include "support/text.h"

namespace term {

const Box ROUNDED{"╭", "─", "┬", "╮", "│", "│", "│", "├", "─", "┼", "┤", "╰", "─", "┴", "╯"};
const Box SQUARE{"┌", "─", "┬", "┐", "│", "│", "│", "├", "─", "┼", "┤", "└", "─", "┴", "┘"};
// SIMPLE draws blanks where the other boxes draw frame lines and keeps a line only under the
// header. Its last two values turn has_top and has_bottom off, so render_table draws no top or
// bottom border for it.
const Box SIMPLE{" ", " ", " ", " ", " ", " ", " ",   " ",  "─",
                 "─", " ", " ", " ", " ", " ", false, false};

namespace {

// Concatenates `piece` n times. The pieces are strings because a box character may take several
// bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Rows of one cell's markup laid out in `width` columns.
Rows cell_rows(const StyledText& cell, std::size_t width, const Column& column) {
    Rows out;
    for (const StyledText& line : split_lines(cell)) {
        // Without wrapping, each source line becomes exactly one row. Crop cuts it; every other
        // overflow mode cuts it with an ellipsis, including a no_wrap column left at
        // Overflow::wrap.
        if (column.no_wrap || column.overflow != Overflow::wrap) {
            out.push_back(
                truncate(line, width,
                         column.overflow == Overflow::crop ? Overflow::crop : Overflow::ellipsis));
        } else {
            // A wrapped line may give several rows, so a cell can have more rows than lines;
            // render_table takes the tallest cell as the row height.
            for (StyledText& w : wrap(line, width))
                out.push_back(std::move(w));
        }
    }
    return out;
}

// The widest run of non-blanks in a cell, over its lines: the narrowest its column can be
// without cutting a word.
std::size_t longest_word(const StyledText& cell) {
    std::size_t longest = 0;
    for (const StyledText& line : split_lines(cell)) {
        const std::string text = line.plain();
        // Scans blank-separated runs: `start` skips blanks, `end` is the next blank or the text's
        // end, and `at` resumes there. Only ' ' separates words, so a tab counts as part of a
        // word. E.g. "ab  cde" gives runs of 2 and 3, so 3.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t start = text.find_first_not_of(' ', at);
            if (start == std::string::npos)
                break;
            const std::size_t end = std::min(text.find(' ', start), text.size());
            longest = std::max(longest, support::text::cluster_width(
                                            std::string_view(text).substr(start, end - start)));
            at = end;
        }
    }
    return longest;
}

// Narrows the columns until their sum fits `avail`, one column at a time, widest first:
// while some column is wider than its longest word (`words`), only those give way, so
// their cells wrap at blanks; once every column is down to its longest word, the widest
// columns give way again and their words are cut. No column goes below 1.
void shrink(std::vector<std::size_t>& widths, std::size_t avail, const std::vector<bool>& fixed,
            const std::vector<std::size_t>& words) {
    std::size_t total = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
    // The widest column that may still give way; widths.size() when none may.
    auto widest = [&](bool cut_words) {
        std::size_t best = widths.size();
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // The first pass keeps each column at its longest word (at least 1); the second pass
            // lets any column go down to 1.
            const std::size_t floor = cut_words ? 1 : std::max<std::size_t>(words[i], 1);
            if (!fixed[i] && widths[i] > floor &&
                (best == widths.size() || widths[i] > widths[best]))
                best = i;
        }
        return best;
    };
    // One column per step, so ties go to the lowest index and wide columns level out. E.g. widths
    // {10,4}, words {6,4}, avail 12 narrows column 0 twice, to {8,4}. If even 1 per column exceeds
    // avail, the loop stops over budget.
    while (total > avail) {
        std::size_t best = widest(false);
        if (best == widths.size())
            best = widest(true);
        if (best == widths.size())
            break;
        --widths[best];
        --total;
    }
}

// Splits `amount` by weights (remainder to the earlier entries).
std::vector<std::size_t> share(std::size_t amount, const std::vector<std::size_t>& weights) {
    std::size_t sum = std::accumulate(weights.begin(), weights.end(), std::size_t{0});
    std::vector<std::size_t> out(weights.size(), 0);
    if (sum == 0)
        return out;
    // Floor division first, then one extra to each positive weight in order until the amount is
    // spent. E.g. 10 over weights {1,1,1} gives 3,3,3, then 4,3,3.
    std::size_t given = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        out[i] = amount * weights[i] / sum;
        given += out[i];
    }
    for (std::size_t i = 0; given < amount && i < weights.size(); ++i)
        if (weights[i] > 0) {
            ++out[i];
            ++given;
        }
    return out;
}

}  // namespace

StyledText render_rule(std::size_t width, std::string_view title_markup, const Style& line_style) {
    StyledText out;
    // With no title, or fewer than 6 columns, the rule is just the line.
    if (title_markup.empty() || width < 6) {
        out.append(repeat("─", width), line_style);
        return out;
    }
    StyledText title = parse_markup(title_markup);
    // Only the title's first line is used, cut to width-4 so the two blanks and at least one dash
    // on each side still fit. E.g. width 20 with a 5-column title gives rest 13, 6 dashes left and
    // 7 right.
    title = truncate(split_lines(title).front(), width - 4, Overflow::ellipsis);
    std::size_t tw = title.width();
    std::size_t rest = width - tw - 2;
    std::size_t left = rest / 2;
    out.append(repeat("─", left), line_style);
    out.append(" ");
    out.append(title);
    out.append(" ");
    out.append(repeat("─", rest - left), line_style);
    return out;
}

Rows render_table(const Table& table, std::size_t width) {
    const std::size_t n = table.columns.size();
    if (n == 0)
        return {};
    // Without a box the table is a grid: no edges and no separator columns (sep_w 0).
    const Box* box = table.box ? &*table.box : nullptr;
    const bool edge = box && table.show_edge;
    const std::size_t sep_w = box ? 1 : 0;

    std::vector<std::size_t> lpad(n, table.padding), rpad(n, table.padding);
    if (!table.pad_edge) {
        lpad.front() = 0;
        rpad.back() = 0;
    }
    // Collapsing takes the previous cell's right padding off this cell's left padding, so with
    // padding 1 neighbours are one blank apart instead of two.
    if (table.collapse_padding)
        for (std::size_t i = 1; i < n; ++i)
            lpad[i] = lpad[i] > rpad[i - 1] ? lpad[i] - rpad[i - 1] : 0;
    // Chrome is every column spent outside cell text. With a box, edges, 3 columns and padding 1
    // it is 2 + 2 + 6 = 10, leaving width-10 for cells; a width below the chrome leaves 0.
    std::size_t chrome = (edge ? 2 : 0) + (n - 1) * sep_w;
    for (std::size_t i = 0; i < n; ++i)
        chrome += lpad[i] + rpad[i];
    std::size_t avail = width > chrome ? width - chrome : 0;

    // Parse every cell once.
    std::vector<StyledText> headers;
    for (const Column& c : table.columns)
        headers.push_back(parse_markup(c.header));
    std::vector<std::vector<StyledText>> cells;
    for (const auto& row : table.rows) {
        std::vector<StyledText> r;
        for (std::size_t i = 0; i < n; ++i)
            r.push_back(i < row.size() ? parse_markup(row[i]) : StyledText{});
        cells.push_back(std::move(r));
    }

    std::vector<std::size_t> natural(n, 0), words(n, 0);
    auto measure = [&](std::size_t i, const StyledText& t) {
        for (const StyledText& line : split_lines(t))
            natural[i] = std::max(natural[i], line.width());
        words[i] = std::max(words[i], longest_word(t));
    };
    // Headers count toward the widths only when they are shown.
    for (std::size_t i = 0; i < n; ++i) {
        if (table.show_header)
            measure(i, headers[i]);
        for (const auto& r : cells)
            measure(i, r[i]);
    }

    std::vector<std::size_t> widths = natural;
    std::vector<bool> is_ratio(n, false);
    bool any_ratio = false;
    for (std::size_t i = 0; i < n; ++i)
        if (table.columns[i].ratio > 0)
            is_ratio[i] = any_ratio = true;
    // Ratio columns ignore their natural width. They start at 0 and are marked fixed, so shrink
    // fits only the other columns; then they split whatever those leave by their ratios.
    if (any_ratio) {
        std::vector<bool> keep = is_ratio;  // ratio columns are sized afterwards
        for (std::size_t i = 0; i < n; ++i)
            if (is_ratio[i])
                widths[i] = 0;
        shrink(widths, avail, keep, words);
        std::size_t fixed_total = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
        std::size_t left = avail > fixed_total ? avail - fixed_total : 0;
        std::vector<std::size_t> weights(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (is_ratio[i])
                weights[i] = static_cast<std::size_t>(table.columns[i].ratio);
        std::vector<std::size_t> shares = share(left, weights);
        for (std::size_t i = 0; i < n; ++i)
            if (is_ratio[i])
                widths[i] = shares[i];
    } else {
        shrink(widths, avail, std::vector<bool>(n, false), words);
        std::size_t total = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
        // Spare width goes out in proportion to natural widths, so a wider column grows more.
        // UNBOUNDED is skipped, having no edge to fill to.
        if (table.expand && width != UNBOUNDED && total < avail) {
            std::vector<std::size_t> extra = share(avail - total, natural);
            for (std::size_t i = 0; i < n; ++i)
                widths[i] += extra[i];
        }
    }

    std::size_t table_width =
        chrome + std::accumulate(widths.begin(), widths.end(), std::size_t{0});
    Rows out;

    if (!table.title.empty()) {
        // A title wider than its table stands out over it rather than wrap, as long as the
        // screen has room for it.
        for (const StyledText& line : split_lines(parse_markup(table.title))) {
            // Room is at least the table's width and at most the screen's, but a title up to the
            // screen width stays on one line. E.g. a 30-column title over a 20-column table gets
            // 30 on an 80-column screen, and wraps at 25 on a 25-column screen.
            const std::size_t room = std::max({table_width, std::min(line.width(), width),
                                               std::size_t{1}});
            for (StyledText& w : wrap(line, room)) {
                w.stylize_base(table.title_style);
                // Each title row is centred over the table, or over itself when it is wider.
                out.push_back(fit(w, std::max(table_width, w.width()), Justify::center));
            }
        }
    }

    // Draws one horizontal border. Each column's run of `line` covers its padding and width, with
    // `cross` between columns and the corners only when edges are shown.
    auto border = [&](std::string_view l, std::string_view line, std::string_view cross,
                      std::string_view r) {
        StyledText t;
        std::string s;
        if (edge)
            s += l;
        for (std::size_t i = 0; i < n; ++i) {
            s += repeat(line, lpad[i] + widths[i] + rpad[i]);
            if (i + 1 < n)
                s += cross;
        }
        if (edge)
            s += r;
        t.append(s, table.border_style);
        return t;
    };
    // Lays out one table row: each cell is wrapped or cut to its column width. The row is as tall
    // as its tallest cell (at least one line), and shorter cells get blank lines below.
    auto content = [&](const std::vector<StyledText>& row, bool header) {
        std::vector<Rows> parts(n);
        std::size_t height = 1;
        for (std::size_t i = 0; i < n; ++i) {
            parts[i] = cell_rows(row[i], widths[i], table.columns[i]);
            height = std::max(height, parts[i].size());
        }
        for (std::size_t line = 0; line < height; ++line) {
            StyledText t;
            if (edge)
                t.append(box->left, table.border_style);
            for (std::size_t i = 0; i < n; ++i) {
                StyledText cell = line < parts[i].size() ? parts[i][line] : StyledText{};
                // Header cells take the header style and body cells their column's style, under
                // whatever style the markup gives.
                const Style& base = header ? table.header_style : table.columns[i].style;
                cell.stylize_base(base);
                t.append(std::string(lpad[i], ' '));
                t.append(fit(cell, widths[i], table.columns[i].justify, base));
                t.append(std::string(rpad[i], ' '));
                if (box && i + 1 < n)
                    t.append(box->vertical, table.border_style);
            }
            if (edge)
                t.append(box->right, table.border_style);
            out.push_back(std::move(t));
        }
    };

    // The top border needs edges and a box that has one. The line under the header is drawn for
    // any box, without the edge pieces when edges are off.
    if (edge && box->has_top)
        out.push_back(border(box->top_left, box->top, box->top_divider, box->top_right));
    if (table.show_header) {
        content(headers, true);
        if (box)
            out.push_back(border(box->head_left, box->head, box->head_cross, box->head_right));
    }
    for (const auto& r : cells)
        content(r, false);
    if (edge && box->has_bottom)
        out.push_back(
            border(box->bottom_left, box->bottom, box->bottom_divider, box->bottom_right));
    return out;
}

Rows render_panel(const Panel& panel, std::size_t width, std::optional<std::size_t> height) {
    if (width < 2)
        return Rows(height.value_or(0), StyledText(std::string(width, ' ')));
    const Box& box = panel.box;
    // pad_x is capped so the inner width cannot go negative: width 10 with pad_x 5 keeps 4 and
    // leaves inner 0.
    std::size_t pad_x = std::min(panel.pad_x, (width - 2) / 2);
    std::size_t inner = width - 2 - 2 * pad_x;
    Rows body = panel.body ? panel.body(inner) : Rows{};
    std::size_t pad_y = panel.pad_y;
    // With a height, two rows go to the borders and pad_y is capped to half the rest. The body is
    // then cut or padded with empty rows to fill what remains: height 10 with pad_y 1 leaves 6
    // body rows.
    if (height) {
        std::size_t room = *height > 2 ? *height - 2 : 0;
        pad_y = std::min(pad_y, room / 2);
        std::size_t content = room - 2 * pad_y;
        body.resize(content);
    }

    Rows out;
    StyledText top;
    top.append(box.top_left, panel.border_style);
    std::size_t line_w = width - 2;
    // The title needs line_w of at least 4 and is cut to line_w-2 to leave room for its two
    // blanks. The leftover dashes split as in render_rule, the odd one going right.
    if (!panel.title.empty() && line_w >= 4) {
        StyledText title = truncate(split_lines(parse_markup(panel.title)).front(), line_w - 2);
        std::size_t rest = line_w - title.width() - 2;
        std::size_t left = rest / 2;
        top.append(repeat(box.top, left), panel.border_style);
        top.append(" ");
        top.append(title);
        top.append(" ");
        top.append(repeat(box.top, rest - left), panel.border_style);
    } else {
        top.append(repeat(box.top, line_w), panel.border_style);
    }
    top.append(box.top_right, panel.border_style);
    out.push_back(std::move(top));

    auto add_row = [&](const StyledText& row) {
        StyledText t;
        t.append(box.left, panel.border_style);
        t.append(std::string(pad_x, ' '));
        t.append(fit(row, inner));
        t.append(std::string(pad_x, ' '));
        t.append(box.right, panel.border_style);
        out.push_back(std::move(t));
    };
    for (std::size_t i = 0; i < pad_y; ++i)
        add_row({});
    for (const StyledText& row : body)
        add_row(row);
    for (std::size_t i = 0; i < pad_y; ++i)
        add_row({});

    StyledText bottom;
    bottom.append(box.bottom_left, panel.border_style);
    bottom.append(repeat(box.bottom, line_w), panel.border_style);
    bottom.append(box.bottom_right, panel.border_style);
    out.push_back(std::move(bottom));
    // Too low for both borders: the rows from the top (the titled border first).
    if (height && out.size() > *height)
        out.resize(*height);
    return out;
}

Renderable as_renderable(Table table) {
    return [table = std::move(table)](std::size_t width) { return render_table(table, width); };
}

Renderable as_renderable(Panel panel) {
    return [panel = std::move(panel)](std::size_t width) { return render_panel(panel, width); };
}

Renderable as_renderable(StyledText text, bool no_wrap) {
    // Tabs are expanded once, when the renderable is made, not at every draw.
    return [text = expand_tabs(text), no_wrap](std::size_t width) {
        Rows out;
        for (const StyledText& line : split_lines(text)) {
            if (no_wrap) {
                out.push_back(truncate(line, width, Overflow::ellipsis));
            } else {
                for (StyledText& w : wrap(line, width))
                    out.push_back(std::move(w));
            }
        }
        return out;
    };
}

Renderable group(std::vector<Renderable> parts) {
    return [parts = std::move(parts)](std::size_t width) {
        Rows out;
        for (const Renderable& p : parts) {
            // Empty renderables are skipped, so a group may hold optional parts.
            if (!p)
                continue;
            Rows r = p(width);
            out.insert(out.end(), std::make_move_iterator(r.begin()),
                       std::make_move_iterator(r.end()));
        }
        return out;
    };
}

}  // namespace term
