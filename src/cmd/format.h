// Text layout of the command-line framework: the help formatter (usage lines, wrapped
// paragraphs, titled sections, two-column definition lists), paragraph wrapping with the
// no-rewrap marker, the one-line short help of a command, the quoted form of a name in
// messages, and the similarity ratio behind "did you mean" suggestions.
//
// Everything here is pure: text in, text out, widths in terminal columns (ANSI escape
// sequences count zero columns, wide characters two). Nothing here writes to a stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmd {

// The line that, alone in a paragraph's first line, keeps that paragraph's line breaks
// and indentation as written instead of re-wrapping it (a backspace character).
inline constexpr std::string_view NO_REWRAP_MARKER = "\b";

// Columns a help text takes: escape sequences are invisible, wide characters count two.
std::size_t visible_width(std::string_view text);

// Removes ANSI escape sequences (CSI and OSC) from text.
std::string strip_ansi(std::string_view text);

// The help-page width for a terminal of `columns` columns: max(min(columns, 80) - 2, 50).
int help_width_for_columns(int columns);

// Wraps text to `width` columns (the indents count towards the width). With
// `preserve_paragraphs`, blank lines separate paragraphs, each paragraph keeps the
// indentation of its first line, and a paragraph whose first line is NO_REWRAP_MARKER is
// printed line by line as written (the marker line itself dropped); the others are joined
// and re-wrapped. Long words are broken; a word may also break after a hyphen inside it.
std::string wrap_text(std::string_view text, int width, std::string_view initial_indent = "",
                      std::string_view subsequent_indent = "", bool preserve_paragraphs = false);

// The first sentence of a help text's first paragraph when it fits `max_length` columns,
// else as many words as fit followed by "...". A leading no-rewrap marker is skipped.
std::string make_default_short_help(std::string_view help, std::size_t max_length = 45);

// The quoted form of a text in messages ('name'): single quotes, or double quotes when
// the text holds a single quote and no double quote; backslash, the enclosing quote, tab,
// newline and carriage return escaped, other unprintable characters as \xNN, \uNNNN or
// \UNNNNNNNN. Printable non-ASCII characters stand unchanged.
std::string quote(std::string_view text);
// A word the user typed as a message shows it: unchanged when quote() would not change it
// and it holds no blank, else in quote()'s form, so no escape sequence or control
// character of the word reaches a terminal ("--bogus", but '--\x1b]0;x\x07').
std::string quote_if_needed(std::string_view word);

// Ratcliff-Obershelp similarity of two texts (code points compared exactly): 2*M / (|a|+|b|)
// where M is the total size of the matching blocks found by taking the longest common run
// (earliest in `a`, then earliest in `b`) and recursing on both sides. 1.0 for two empty texts.
double similarity_ratio(std::string_view a, std::string_view b);

// Up to `n` candidates whose similarity_ratio(candidate, word) is at least `cutoff`, best
// first; equal ratios are ordered by the candidate sorting last (code-point order) first.
std::vector<std::string> close_matches(std::string_view word,
                                       const std::vector<std::string>& candidates,
                                       std::size_t n = 3, double cutoff = 0.6);

// Builds help pages: an indentation level, a width, and a buffer of text.
class HelpFormatter {
  public:
    explicit HelpFormatter(int width);

    int width() const { return width_; }
    int current_indent() const { return indent_; }

    void write(std::string_view text);
    // "Usage: <prog> <args>" with the arguments wrapped under the program name.
    void write_usage(std::string_view prog, std::string_view args,
                     std::string_view prefix = "Usage: ");
    // "<heading>:" at the current indentation.
    void write_heading(std::string_view heading);
    // A blank line, unless nothing has been written yet.
    void write_paragraph();
    // Text wrapped to the width at the current indentation, paragraphs preserved.
    void write_text(std::string_view text);
    // Two columns: the first as wide as its widest cell (at most `col_max`), then
    // `col_spacing` blanks; the second wrapped to what is left. A first cell wider than
    // `col_max` puts its second cell on the next line.
    void write_dl(const std::vector<std::pair<std::string, std::string>>& rows, int col_max = 30,
                  int col_spacing = 2);

    void indent();
    void dedent();

    // Scope guards: indentation() indents by one step; section() writes a paragraph
    // break and a heading, then indents its content.
    class Indented {
      public:
        explicit Indented(HelpFormatter& f) : f_(&f) { f_->indent(); }
        ~Indented() {
            if (f_)
                f_->dedent();
        }
        Indented(Indented&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
        Indented(const Indented&) = delete;
        Indented& operator=(const Indented&) = delete;
        Indented& operator=(Indented&&) = delete;

      private:
        HelpFormatter* f_;
    };
    [[nodiscard]] Indented indentation() { return Indented(*this); }
    [[nodiscard]] Indented section(std::string_view heading);

    // Everything written so far.
    const std::string& value() const { return buffer_; }

  private:
    int width_;
    int indent_ = 0;
    std::string buffer_;
};

}  // namespace cmd
