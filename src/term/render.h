// Pure renderers for blocks of styled rows: rules, boxed tables, panels, groups.
//
// Each renderer takes a model and a width in terminal columns and returns rows
// (StyledText without line breaks), doing no I/O, so it can be compared with golden text.
// A Renderable is anything that renders at a width; tables, panels, single rows and
// groups of them are Renderables, so a panel can hold a grid or a stack of rows (the
// dashboard's frame is built this way).
//
// One box family: framed boxes draw with light lines and rounded (or square) corners;
// SIMPLE draws only a line under the header, for compact listings.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/text.h"

namespace term {

using Rows = std::vector<StyledText>;

// Something that draws itself at a given width.
using Renderable = std::function<Rows(std::size_t width)>;

// A horizontal line across `width` columns, with the title (markup) centred in it when
// given: "──── Title ────". The line is drawn in `line_style`.
StyledText render_rule(std::size_t width, std::string_view title_markup = {},
                       const Style& line_style = {});

// The characters of a box. Each text is one column wide.
struct Box {
    // top border: left corner, line, column divider, right corner
    std::string_view top_left, top, top_divider, top_right;
    // body rows: left edge, column separator, right edge
    std::string_view left, vertical, right;
    // line under the header: left, line, crossing, right
    std::string_view head_left, head, head_cross, head_right;
    // bottom border
    std::string_view bottom_left, bottom, bottom_divider, bottom_right;
    bool has_top = true;     // draws the top border
    bool has_bottom = true;  // draws the bottom border
};

extern const Box ROUNDED;  // the default framed box
extern const Box SQUARE;
extern const Box SIMPLE;  // a single line under the header, no frame

struct Column {
    Column() = default;
    explicit Column(std::string header_markup) : header(std::move(header_markup)) {}

    std::string header;  // markup
    Justify justify = Justify::left;
    int ratio = 0;                       // > 0: takes a share of the width the other columns leave
    bool no_wrap = false;                // true: one row per cell, cut to fit
    Overflow overflow = Overflow::wrap;  // for a cell wider than its column
    Style style;                         // laid under every cell of the column
};

// A table. With `box` absent it is a grid: no borders, no separators beyond padding.
struct Table {
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;  // cells as markup
    std::optional<Box> box = ROUNDED;
    std::string title;  // markup; shown centred above the table when not empty
    Style title_style = bold_style();
    bool show_header = true;
    Style header_style = bold_style();
    Style border_style;             // the frame's lines
    bool show_edge = true;          // draw the outer left and right edges (and top/bottom)
    bool pad_edge = true;           // blank padding at the table's far left and right
    std::size_t padding = 1;        // blanks on each side of a cell
    bool collapse_padding = false;  // neighbouring cells share their padding (a grid's gaps)
    bool expand = false;            // fill the whole width
};

// A width without limit: a table drawn at it gives every column its widest cell.
inline constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);

// Rows of the table drawn within `width` columns. Column widths follow the widest cell
// (by display width); when the table is too wide, columns give way widest first, at
// first only down to their longest word, so that cells wrap at blanks, and below it
// only when the words themselves do not fit; such cells wrap inside words (or are cut
// with "…" for no-wrap and ellipsis columns). An `expand` table fills a bounded width.
Rows render_table(const Table& table, std::size_t width);

// A box around a renderable, with an optional title set in the top border.
struct Panel {
    Panel() = default;
    explicit Panel(Renderable body_renderable, std::string title_markup = {})
        : body(std::move(body_renderable)), title(std::move(title_markup)) {}

    Renderable body;
    std::string title;  // markup
    Box box = ROUNDED;
    Style border_style;
    std::size_t pad_x = 1;  // blank columns inside the left and right border
    std::size_t pad_y = 0;  // blank rows inside the top and bottom border
};

// The panel drawn `width` columns wide; with `height` the panel is exactly that many rows
// (the body is cut or padded with blank rows; a height below 2 keeps the top rows of the frame).
Rows render_panel(const Panel& panel, std::size_t width, std::optional<std::size_t> height = {});

// Renderables for the pieces above and for plain rows.
Renderable as_renderable(Table table);
Renderable as_renderable(Panel panel);
// One row of text: wrapped to the width, or cut with "…" when no_wrap is set.
Renderable as_renderable(StyledText text, bool no_wrap = false);
// Renderables stacked top to bottom.
Renderable group(std::vector<Renderable> parts);

}  // namespace term
