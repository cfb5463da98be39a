// Styled text and the bracket markup that produces it.
//
// StyledText is a row of spans, each a piece of UTF-8 text with one Style. Markup is the
// text form of it that callers write: "[bold green]ok[/bold green]", where the closing tag
// may also be the short "[/]" and tags nest. A tag whose words are not a style prints as
// typed ("[tarrow] ready" stays as it is), so markup never fails. escape() marks data so
// that every square bracket in it prints as typed: in markup "\[" is a bracket and "\\" a
// backslash, and any other backslash is itself.
//
// Every layout decision here measures text with support::text::cluster_width (terminal
// columns of each grapheme cluster as a terminal draws it: wide characters and emoji
// sequences count 2, combining marks and joined characters 0), never with byte or code
// point counts, and after tabs were expanded. Turning styled text into bytes for a
// terminal (to_ansi) is the only output form; nothing here writes anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.h"

namespace term {

// A piece of text in one style.
struct Span {
    std::string text;
    Style style;
    friend bool operator==(const Span&, const Span&) = default;
};

// One row (or several, when it holds line breaks) of styled text.
struct StyledText {
    std::vector<Span> spans;

    StyledText() = default;
    explicit StyledText(std::string text, Style style = {});

    // Appends text in a style; adjacent spans of one style are merged.
    StyledText& append(std::string_view text, const Style& style = {});
    StyledText& append(const StyledText& other);
    // Lays `style` under every span (the spans' own attributes and colours win).
    StyledText& stylize_base(const Style& style);
    // Lays `style` over every span (its attributes and colours win).
    StyledText& stylize_over(const Style& style);

    std::string plain() const;
    std::size_t width() const;  // display columns (of the whole text, line breaks ignored)
    bool empty() const;
    friend bool operator==(const StyledText&, const StyledText&) = default;
};

// Escapes data for markup: after it, parse_markup shows `text` exactly as typed.
std::string escape(std::string_view text);

// Parses markup into styled text. Unknown tags and unmatched closing tags are kept as
// typed text; tabs are expanded (expand_tabs).
StyledText parse_markup(std::string_view markup, const Style& base = {});

// Tabs replaced by the blanks that reach the next tab stop (every 8 columns from the
// start of each line), so that a tab is measured as the columns it takes: left as "\t" it
// would count as none, and every border after it would shift.
StyledText expand_tabs(const StyledText& text);

// Splits at "\n" into rows.
std::vector<StyledText> split_lines(const StyledText& text);

// How a row that is too wide for its space is handled.
enum class Overflow { wrap, ellipsis, crop };

// Cuts a row to at most `width` columns; with Overflow::ellipsis the last column becomes
// "…" when anything was cut. A wide character that would straddle the edge is dropped.
StyledText truncate(const StyledText& row, std::size_t width,
                    Overflow overflow = Overflow::ellipsis);

// Wraps a row into rows of at most `width` columns, breaking at blanks; a word longer
// than `width` is broken inside. Always returns at least one row.
std::vector<StyledText> wrap(const StyledText& row, std::size_t width);

enum class Justify { left, center, right };

// Pads (with blanks in `fill`) or cuts a row to exactly `width` columns.
StyledText fit(const StyledText& row, std::size_t width, Justify justify = Justify::left,
               const Style& fill = {});

// The bytes a terminal needs to show the text: with colour, every styled stretch starts
// with its SGR sequence and ends with SGR_RESET; without colour, the bare text.
std::string to_ansi(const StyledText& text, ColorDepth depth);

}  // namespace term
