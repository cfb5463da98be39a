// The renderer: the screen the prompt wants, and the bytes that put it there.
//
// render() is pure: from a View (the message above the input, the right prompt, the
// line with its cursor, the suggestion, the open menu) and the terminal's size it
// computes a Frame, the rows of styled text the prompt occupies and where the cursor
// stands. The Painter turns the change from the frame last painted to the next one into
// terminal bytes, rewriting only the rows that changed, in one write.
//
// Layout, top to bottom:
//   message rows        every line of the message but the last, cut at the width
//   input rows          the message's last line, then the line, wrapped at the width;
//                       the suggestion after the cursor, cut at the row's end; the right
//                       prompt at the right end of the first input row when it fits with
//                       a blank to spare (else it is left out)
//   menu rows           one row per visible item: text column, description column, and
//                       a scrollbar column when not every item fits
// The last column is never written by the right prompt or the menu, so no terminal wraps.
// A frame is never taller than the screen: when the rows above do not fit, it is the window
// of the screen's height that holds the cursor's row and as much below it as fits.
//
// Every width here is measured with support::text::display_width, and every piece of
// text is made safe for the terminal cell by cell: control characters show in caret
// notation and can neither move the cursor nor change colours. Colours are 24-bit and
// fall back to the 256-colour palette; ColorDepth::none drops colours and keeps
// attributes. Which depth applies is decided by the caller and passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lineedit/completion.h"

namespace lineedit {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class ColorDepth : std::uint8_t { none, indexed256, truecolor };

struct Style {
    std::optional<Rgb> fg;
    std::optional<Rgb> bg;
    bool bold = false;
    bool dim = false;
    bool underline = false;
    bool reverse = false;

    bool empty() const { return !fg && !bg && !bold && !dim && !underline && !reverse; }
    friend bool operator==(const Style&, const Style&) = default;
};

// The SGR sequence selecting `style` from the default rendition; empty when it selects
// nothing at this depth.
std::string sgr(const Style& style, ColorDepth depth);
// The 256-colour palette entry nearest to a 24-bit colour.
int nearest_256(Rgb color);

// A piece of text in one style.
struct Fragment {
    std::string text;
    Style style;
    friend bool operator==(const Fragment&, const Fragment&) = default;
};

// The styles of the editor's own parts of the screen.
struct Theme {
    Style suggestion;
    Style menu;                       // a menu row's text
    Style menu_selected;              // the highlighted row's text
    Style menu_description;           // a row's description
    Style menu_description_selected;  // the highlighted row's description
    Style scrollbar;                  // the scrollbar's track
    Style scrollbar_thumb;            // the part of the scrollbar showing the visible rows

    // Colours that read on dark and light backgrounds alike.
    static Theme colored();
    // Attributes only, for a terminal without colour: grey becomes dim, the highlighted
    // row reverse video.
    static Theme monochrome();
};

// What the prompt shows.
struct View {
    std::vector<Fragment> message;       // may hold line breaks; its last line leads the input
    std::vector<Fragment> right_prompt;  // one line; empty for none
    std::u32string_view text;            // the line being edited
    std::size_t cursor = 0;              // in characters
    std::string_view suggestion;         // shown after the cursor
    const CompletionState* menu = nullptr;
    std::size_t menu_rows = 8;  // most menu rows shown at once
    const Theme* theme = nullptr;
};

// One row of the screen.
struct Row {
    std::vector<Fragment> fragments;  // adjacent fragments differ in style
    std::size_t width = 0;            // display columns
    friend bool operator==(const Row&, const Row&) = default;
};

// The wanted screen: rows from the prompt's first row down, and the cursor.
struct Frame {
    std::vector<Row> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 0;
    std::size_t width = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
    // The rows as plain text, one per line (for tests and logs).
    std::string plain() const;
};

// The bytes that leave the cursor at the start of a row of its own on a terminal of
// `width` columns: the row it is on when it stands at column 0, else the next one, so
// output that did not end its last line is not overwritten by the prompt. (A row's worth
// of blanks wraps only when the cursor was not at column 0; a carriage return then goes
// back to the start of whichever row it is on.)
std::string fresh_row(std::size_t width);

// Lays a view out for a terminal of `width` columns and `height` rows.
Frame render(const View& view, std::size_t width, std::size_t height);

// Turns frames into terminal bytes. It assumes the terminal shows what it last painted
// and that the cursor is where that frame put it; the first paint starts at the
// beginning of the cursor's row.
class Painter {
  public:
    explicit Painter(ColorDepth depth = ColorDepth::truecolor) : depth_(depth) {}

    // The bytes that change the screen from the last frame to `frame`; none when the
    // frame is the one on screen.
    std::string paint(const Frame& frame);
    // The bytes that remove the painted frame, leaving the cursor at the start of the
    // row where it began (lines printed there end up above the next paint). After a
    // resize, `width` is the new width: a terminal that rewraps its lines on narrowing
    // has spread each row of the frame over as many rows as it now takes, and all of them
    // are removed (on one that cuts its lines instead, the rows above the prompt that
    // this reaches are cleared too, which costs lines of old output, not a stale prompt).
    std::string erase(std::size_t width = 0);
    // The bytes that move the cursor to the start of the row below the painted frame,
    // which stays on screen as it is.
    std::string leave();
    // Forgets the painted frame: the screen no longer shows it (cleared, or reflowed by a
    // resize); the next paint draws anew from the cursor's row.
    void forget() { last_.reset(); }
    bool painted() const { return last_.has_value(); }

  private:
    void write_row(std::string& out, const Row& row) const;

    ColorDepth depth_;
    std::optional<Frame> last_;
};

}  // namespace lineedit
