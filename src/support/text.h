// Unicode text helpers over UTF-8 std::string: validation and decoding, the whitespace
// set used for strip and split (the characters for which Python's str.isspace holds),
// line splitting at the same boundaries as Python's str.splitlines, lower-casing,
// walking characters, display width in terminal columns, tab expansion, and a sanitiser
// that makes outside text safe to print on a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::text {

bool is_valid_utf8(std::string_view bytes);
// Byte offset of the first invalid UTF-8 sequence, or std::string_view::npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

// Throws support::Utf8Error, naming the first bad byte and its offset, unless the bytes
// are valid UTF-8.
void require_utf8(std::string_view bytes);

// Decodes UTF-8; throws support::Utf8Error on invalid input.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// Bytes decoded leniently: each invalid sequence becomes U+FFFD.
std::string replace_invalid(std::string_view bytes);

// The value of the four hexadecimal digits at `at` (a JSON "\\u" escape's), or nothing when
// there are fewer than four or one is no hexadecimal digit.
std::optional<unsigned> hex4(std::string_view text, std::size_t at);

bool is_space(char32_t c);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Splits on runs of whitespace, dropping empty pieces (Python's str.split()).
std::vector<std::string> split_whitespace(std::string_view s);
// Splits at \n, \r\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029 (Python's str.splitlines).
std::vector<std::string> split_lines(std::string_view s, bool keep_ends = false);

// split_lines for a text that arrives in pieces: each line is handed to `on_line` (without
// its end) as soon as its end has arrived, so only the unfinished line is held. finish()
// hands on that last line when it is not empty. The lines are split_lines' lines of the
// pieces joined.
class LineSplitter {
  public:
    explicit LineSplitter(std::function<void(std::string_view)> on_line)
        : on_line_(std::move(on_line)) {}
    void feed(std::string_view piece);
    void finish();

  private:
    std::function<void(std::string_view)> on_line_;
    std::string pending_;
    std::size_t scanned_ = 0;  // pending_ before this holds no line end
};

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Columns the text takes in a terminal: wide characters count 2, combining marks and
// zero-width characters 0, other printable characters 1. Each invalid UTF-8 sequence
// counts 1 (a terminal shows it as one U+FFFD, as sanitize_for_terminal writes it).
std::size_t display_width(std::string_view utf8);
std::size_t display_width(char32_t c);

// One character of UTF-8 text: its bytes and its code point. An invalid sequence (its
// longest invalid prefix, at least one byte) is one character shown as U+FFFD.
struct Char {
    std::string_view bytes;
    char32_t code_point;
    bool valid;
};
// The character that starts at byte `pos` (< utf8.size()): the one UTF-8 walker.
Char char_at(std::string_view utf8, std::size_t pos);
// Columns of one character, as display_width counts it.
std::size_t display_width(const Char& c);

// One grapheme cluster of UTF-8 text, as a terminal draws it: a character with the marks,
// joiners, selectors and modifiers that join it, and the columns it takes. A variation
// selector 16 draws the character as a wide emoji; an emoji sequence joined by zero-width
// joiners, a flag of two regional indicators, a keycap: one glyph of two columns.
struct Cluster {
    std::string_view bytes;
    std::size_t width;
};
// The cluster that starts at byte `pos` (< utf8.size()).
Cluster cluster_at(std::string_view utf8, std::size_t pos);
// Columns the text takes, counted by grapheme cluster (the styled renderer's measure).
std::size_t cluster_width(std::string_view utf8);

// Cuts text to at most `columns` display columns, appending `ellipsis` when it was cut
// (the styled renderer cuts its styled rows with term::truncate).
std::string truncate_to_width(std::string_view utf8, std::size_t columns,
                              std::string_view ellipsis = "…");

// Tab stops every this many columns.
inline constexpr std::size_t TAB_SIZE = 8;

// Replaces each tab with the blanks that reach the next tab stop, so that what is measured
// is what a terminal shows. `column`, when given, is where the text starts (a text
// continuing a line) and is left where it ends; a line break goes back to column 0.
std::string expand_tabs(std::string_view utf8, std::size_t* column = nullptr);

// Makes outside text safe for a terminal, so that it can neither move the cursor, change
// colours or the window title, nor reorder what is printed after it:
//  - C0 control characters and DEL become caret notation: ESC -> "^[" (so an escape
//    sequence is shown as harmless text such as "^[[31m"), BEL -> "^G", CR -> "^M",
//    DEL -> "^?";
//  - tab stays; a line feed stays when keep_newlines (else "^J"), and a CR right before
//    it is then dropped so CR LF line ends print as line ends;
//  - C1 control characters (U+0080-U+009F) and the bidirectional embeddings, overrides
//    and isolates (U+202A-U+202E, U+2066-U+2069) become U+FFFD;
//  - each invalid UTF-8 sequence becomes U+FFFD.
std::string sanitize_for_terminal(std::string_view text, bool keep_newlines = true);

// A program's output lines (a run's log) as a terminal would show them, made safe the same way,
// except for two things a terminal shows harmlessly:
//  - SGR sequences (colour and style: ESC "[" digits, ";" and ":", then "m") pass with
//    keep_style, and are dropped without it; a text that set any ends with a reset, so no
//    style outlives it;
//  - on each line (the text between line feeds), carriage returns that redraw it leave only
//    what stays on the screen: the text after the last carriage return that has text after
//    it. Carriage returns at the end of a line are dropped.
// Every other control character or escape sequence is neutralised as sanitize_for_terminal
// does it.
std::string sanitize_output_lines(std::string_view text, bool keep_style = true);

}  // namespace support::text
