/*
 * Parses style definitions into Style values and renders a Style as one SGR escape sequence.
 * parse_style splits the definition with words, which keeps parenthesised colours whole, and maps
 * each word to an attribute flag or, through parse_color, to a basic, bright, indexed or RGB
 * Color. sgr writes attribute codes first and colours after them through add_color, which maps RGB
 * colours to the 256-colour palette with to_256 unless the depth is truecolor.
 */
#include "term/style.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace term {

namespace {

constexpr std::array<std::string_view, 8> BASIC_NAMES = {"black", "red",     "green", "yellow",
                                                         "blue",  "magenta", "cyan",  "white"};

// Splits at single spaces only, so tabs stay inside a word, and counts parenthesis depth: "white
// on rgb(1, 2, 3)" gives "white", "on" and "rgb(1, 2, 3)". Runs of blanks yield no empty words,
// and an unbalanced "(" keeps the rest of the input as one word.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::size_t j = i;
        // "rgb(1, 2, 3)" may hold blanks inside its parentheses.
        int depth = 0;
        while (j < s.size() && (s[j] != ' ' || depth > 0)) {
            if (s[j] == '(')
                ++depth;
            if (s[j] == ')')
                --depth;
            ++j;
        }
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Blanks around the number are trimmed so the parts of "rgb(1, 2, 3)" parse; the whole remainder
// must be the number, so "", "1x" or a value beyond int give nothing.
std::optional<int> parse_int(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    int value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::optional<Color> parse_color(std::string_view w) {
    for (std::size_t i = 0; i < BASIC_NAMES.size(); ++i) {
        if (w == BASIC_NAMES[i])
            return Color::basic(static_cast<int>(i));
        // A "bright_" prefix on a basic name selects indices 8 to 15: "bright_red" is index 1 + 8
        // = 9.
        if (w.size() == 7 + BASIC_NAMES[i].size() && w.starts_with("bright_") &&
            w.substr(7) == BASIC_NAMES[i])
            return Color::basic(static_cast<int>(i) + 8);
    }
    if (w.starts_with("color(") && w.ends_with(")")) {
        auto n = parse_int(w.substr(6, w.size() - 7));
        if (n && *n >= 0 && *n <= 255)
            return Color::indexed(*n);
        return std::nullopt;
    }
    if (w.size() == 7 && w[0] == '#') {
        unsigned value = 0;
        // The six hex digits are read as one number; each shift moves one byte to the bottom, and
        // the uint8_t cast drops the higher bits.
        auto [p, ec] = std::from_chars(w.data() + 1, w.data() + 7, value, 16);
        if (ec != std::errc() || p != w.data() + 7)
            return std::nullopt;
        return Color::rgb(static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
    }
    if (w.starts_with("rgb(") && w.ends_with(")")) {
        std::string_view inner = w.substr(4, w.size() - 5);
        std::array<int, 3> parts{};
        for (int k = 0; k < 3; ++k) {
            std::size_t comma = inner.find(',');
            // The first two parts must end at a comma and the third must not hold one, so
            // "rgb(1,2)" and "rgb(1,2,3,4)" both fail.
            if ((k < 2) != (comma != std::string_view::npos))
                return std::nullopt;
            auto n = parse_int(inner.substr(0, comma));
            if (!n || *n < 0 || *n > 255)
                return std::nullopt;
            parts[k] = *n;
            inner = k < 2 ? inner.substr(comma + 1) : std::string_view{};
        }
        return Color::rgb(static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                          static_cast<std::uint8_t>(parts[2]));
    }
    return std::nullopt;
}

// The nearest colour of the 6×6×6 cube or the grey ramp of the 256-colour palette.
int to_256(const Color& c) {
    // Each channel snaps to a cube level from 0 to 5: (200, 100, 50) gives levels 4, 1, 1, cube
    // index 16 + 144 + 6 + 1 = 167 at (215, 95, 95), squared distance 2275.
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int r = level(c.r), g = level(c.g), b = level(c.b);
    static constexpr int STEPS[] = {0, 95, 135, 175, 215, 255};
    int cube = 16 + 36 * r + 6 * g + b;
    auto dist = [&](int rr, int gg, int bb) {
        return (rr - c.r) * (rr - c.r) + (gg - c.g) * (gg - c.g) + (bb - c.b) * (bb - c.b);
    };
    int cube_dist = dist(STEPS[r], STEPS[g], STEPS[b]);
    int avg = (c.r + c.g + c.b) / 3;
    // The grey candidate comes from the channel average, clamped to the 24 ramp steps: for (200,
    // 100, 50) the average 116 gives step 10, grey 108 and distance 11892, so cube colour 167
    // wins. Ties also go to the cube.
    int grey_idx = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 8) / 10);
    int grey = 8 + 10 * grey_idx;
    if (dist(grey, grey, grey) < cube_dist)
        return 232 + grey_idx;
    return cube;
}

void add_color(std::string& out, const Color& c, bool background, ColorDepth depth) {
    auto sep = [&] {
        if (!out.empty())
            out += ';';
    };
    sep();
    switch (c.kind) {
        case Color::Kind::basic:
            // Basic indices 0 to 7 map to 30-37 or 40-47, and bright ones 8 to 15 to 90-97 or
            // 100-107; bright red (9) as foreground gives 91.
            if (c.index < 8)
                out += std::to_string((background ? 40 : 30) + c.index);
            else
                out += std::to_string((background ? 100 : 90) + c.index - 8);
            return;
        case Color::Kind::indexed:
            out += background ? "48;5;" : "38;5;";
            out += std::to_string(c.index);
            return;
        case Color::Kind::rgb:
            if (depth == ColorDepth::truecolor) {
                out += background ? "48;2;" : "38;2;";
                out += std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
            } else {
                out += background ? "48;5;" : "38;5;";
                out += std::to_string(to_256(c));
            }
            return;
    }
}

}  // namespace

Style Style::combined(const Style& over) const {
    Style s = *this;
    s.bold = bold || over.bold;
    s.dim = dim || over.dim;
    s.italic = italic || over.italic;
    s.underline = underline || over.underline;
    s.reverse = reverse || over.reverse;
    if (over.fg)
        s.fg = over.fg;
    if (over.bg)
        s.bg = over.bg;
    return s;
}

std::optional<Style> parse_style(std::string_view definition) {
    auto ws = words(definition);
    // A definition of only blanks has no words and is rejected instead of yielding an empty Style.
    if (ws.empty())
        return std::nullopt;
    Style s;
    // Words apply in order, so a later colour replaces an earlier foreground ("red green" is
    // green) and "default" clears only a foreground set before it. Shorthands such as "b" match
    // whole words only.
    for (std::size_t i = 0; i < ws.size(); ++i) {
        std::string_view w = ws[i];
        if (w == "bold" || w == "b") {
            s.bold = true;
        } else if (w == "dim" || w == "d") {
            s.dim = true;
        } else if (w == "italic" || w == "i") {
            s.italic = true;
        } else if (w == "underline" || w == "u") {
            s.underline = true;
        } else if (w == "reverse" || w == "r") {
            s.reverse = true;
        } else if (w == "on") {
            // "on" consumes the next word as a colour; a trailing "on" or "on bold" fails the
            // whole style.
            if (i + 1 >= ws.size())
                return std::nullopt;
            auto c = parse_color(ws[++i]);
            if (!c)
                return std::nullopt;
            s.bg = c;
        } else if (w == "default") {
            s.fg.reset();
        } else {
            auto c = parse_color(w);
            if (!c)
                return std::nullopt;
            s.fg = c;
        }
    }
    return s;
}

std::string sgr(const Style& style, ColorDepth depth) {
    if (depth == ColorDepth::none || style.empty())
        return {};
    std::string codes;
    auto add = [&](const char* code) {
        if (!codes.empty())
            codes += ';';
        codes += code;
    };
    // Codes keep a fixed order, attributes then foreground then background, so equal styles give
    // equal sequences; bold green gives "\x1b[1;32m".
    if (style.bold)
        add("1");
    if (style.dim)
        add("2");
    if (style.italic)
        add("3");
    if (style.underline)
        add("4");
    if (style.reverse)
        add("7");
    if (style.fg)
        add_color(codes, *style.fg, false, depth);
    if (style.bg)
        add_color(codes, *style.bg, true, depth);
    return "\x1b[" + codes + "m";
}

}  // namespace term
