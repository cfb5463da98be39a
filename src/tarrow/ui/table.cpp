// Tables: the styled forms (a term::Table on the styled console) and the two plain forms
// (framed for normal density, a dash-underlined listing for compact density).
#include <algorithm>

#include "support/text.h"
#include "tarrow/ui/ui.h"
#include "term/console.h"
#include "term/render.h"

namespace tarrow::ui {

namespace {

std::string dashes(std::size_t n) {
    return std::string(n, '-');
}

// The text followed by blanks up to `width` code points.
std::string pad(const std::string& text, std::size_t width) {
    std::size_t n = detail::code_points(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

// A cell (or a column name) as the plain renderer prints and measures it: made safe,
// and its tabs expanded, since a tab counted as one character would push every border
// after it out of line.
std::string cell_text(std::string_view text) {
    return support::text::expand_tabs(detail::clean(text));
}

// A row's cells as the plain renderer prints them, one per column.
std::vector<std::string> cell_texts(const Row& row) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (const Cell& c : row)
        out.push_back(cell_text(c.text));
    return out;
}

void print_framed(std::string_view title, const std::vector<std::string>& columns,
                  const std::vector<Row>& rows, const std::vector<std::size_t>& widths) {
    std::string rule = "+-";
    std::size_t n = widths.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            rule += "-+-";
        rule += dashes(widths[i]);
    }
    rule += "-+";
    auto row_line = [&](const std::vector<std::string>& cells) {
        std::string line = "| ";
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                line += " | ";
            line += pad(i < cells.size() ? cells[i] : std::string(), widths[i]);
        }
        return line + " |";
    };
    detail::write_human("\n");
    detail::write_human("  " + style("heading", detail::clean(title)) + "\n");
    detail::write_human(rule + "\n");
    detail::write_human(row_line(columns) + "\n");
    detail::write_human(rule + "\n");
    for (const Row& row : rows)
        detail::write_human(row_line(cell_texts(row)) + "\n");
    detail::write_human(rule + "\n");
}

void print_compact(const std::vector<std::string>& columns, const std::vector<Row>& rows,
                   const std::vector<std::size_t>& widths) {
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        std::size_t n = std::min(cells.size(), widths.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                out += "  ";
            out += pad(cells[i], widths[i]);
        }
        return support::text::rstrip(out);
    };
    std::string names = line(columns);
    if (detail::compact_header_is_bold(rows))
        names = style("heading", names);
    detail::write_human(names + "\n");
    std::string dash_line;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i)
            dash_line += "  ";
        dash_line += dashes(widths[i]);
    }
    detail::write_human(dash_line + "\n");
    for (const Row& row : rows)
        detail::write_human(line(cell_texts(row)) + "\n");
}

}  // namespace

namespace detail {

std::vector<std::size_t> column_widths(const std::vector<std::string>& columns,
                                       const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const std::string& name : columns)
        widths.push_back(code_points(name));
    for (const Row& row : rows) {
        // Cells past the last column have no width to widen; they are not printed.
        std::size_t n = std::min(row.size(), widths.size());
        for (std::size_t i = 0; i < n; ++i)
            widths[i] = std::max(widths[i], code_points(cell_text(row[i].text)));
    }
    return widths;
}

bool compact_header_is_bold(const std::vector<Row>& rows) {
    return rows.size() >= static_cast<std::size_t>(COMPACT_BOLD_HEADER_MIN_ROWS);
}

term::Table rich_table(std::string_view title, const std::vector<std::string>& columns,
                       const std::vector<Row>& rows) {
    bool compact = is_compact();
    term::Table t;
    if (compact) {
        t.box = term::SIMPLE;
        t.show_edge = false;
        t.pad_edge = false;
    } else {
        t.box = term::ROUNDED;
        if (!title.empty())
            t.title = literal(title);
    }
    t.show_header = true;
    t.header_style =
        *term::parse_style(!compact || compact_header_is_bold(rows) ? "bold cyan" : "cyan");
    t.border_style = term::Console::line_style();
    for (const std::string& name : columns) {
        term::Column c;
        c.header = literal(name);
        t.columns.push_back(std::move(c));
    }
    for (const Row& row : rows) {
        std::vector<std::string> cells;
        for (const Cell& cell : row)
            cells.push_back(literal(cell.text));
        t.rows.push_back(std::move(cells));
    }
    return t;
}

}  // namespace detail

void print_table(std::string_view title, const std::vector<std::string>& columns,
                 const std::vector<Row>& rows) {
    if (is_rich()) {
        console()->print(detail::rich_table(title, columns, rows));
        return;
    }
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const std::string& name : columns)
        names.push_back(cell_text(name));
    std::vector<std::size_t> widths = detail::column_widths(names, rows);
    if (is_compact())
        print_compact(names, rows, widths);
    else
        print_framed(title, names, rows, widths);
}

}  // namespace tarrow::ui
