// Text styles and their SGR escape sequences.
//
// A Style is a set of attributes (bold, dim, italic, underline, reverse) plus an optional
// foreground and background colour. Colours are one of the 8 basic terminal colours (and
// their bright variants), an index into the 256-colour palette, or a 24-bit RGB value.
// Styles are parsed from the words used in markup tags ("bold green", "dim",
// "white on red", "color(31)", "#ff8800", "rgb(1,2,3)") and turned into the SGR sequence
// that selects them. This module knows nothing of terminals or streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace term {

// One terminal colour.
struct Color {
    enum class Kind : std::uint8_t { basic, indexed, rgb };
    Kind kind = Kind::basic;
    // basic: 0-7 (black, red, green, yellow, blue, magenta, cyan, white), 8-15 bright;
    // indexed: 0-255.
    int index = 0;
    std::uint8_t r = 0, g = 0, b = 0;

    static Color basic(int index) { return Color{Kind::basic, index}; }
    static Color indexed(int index) { return Color{Kind::indexed, index}; }
    static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return Color{Kind::rgb, 0, r, g, b};
    }
    friend bool operator==(const Color&, const Color&) = default;
};

// How many colours the terminal shows; 24-bit colours are mapped down to the 256-colour
// cube when the terminal does not take them.
enum class ColorDepth : std::uint8_t { none, indexed256, truecolor };

// A set of text attributes and colours. The empty Style leaves text as it is.
struct Style {
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    std::optional<Color> fg;
    std::optional<Color> bg;

    bool empty() const { return !bold && !dim && !italic && !underline && !reverse && !fg && !bg; }
    // `over` laid on top of this style: attributes add up, its colours win.
    Style combined(const Style& over) const;
    friend bool operator==(const Style&, const Style&) = default;
};

// The bold style (used as a default in several models).
inline Style bold_style() {
    Style s;
    s.bold = true;
    return s;
}

// Parses a style definition: words separated by blanks, each an attribute, a colour, or
// "on" followed by a background colour; "not bold" style negations are not supported.
// Returns nothing when any word is unknown.
std::optional<Style> parse_style(std::string_view definition);

// The SGR sequence that switches from the default rendition to `style` ("\x1b[1;32m"), or
// the empty text for the empty style or ColorDepth::none.
std::string sgr(const Style& style, ColorDepth depth = ColorDepth::truecolor);

// The sequence that ends every styled stretch.
inline constexpr std::string_view SGR_RESET = "\x1b[0m";

}  // namespace term
