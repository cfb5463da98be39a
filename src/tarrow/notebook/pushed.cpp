// The pushed form of a notebook written straight from its text, in one pass over the bytes.
//
// Parsing a large notebook into a document and serialising it again costs a heap object per
// value and most of the time of a push's injection. This pass reads the text once, checks it
// as it goes and writes the serialiser's file form (support::json::dump_file) with the
// tracker cell put first into the top-level "cells" array, without a document. It gives up
// (nullopt) on anything it is not sure of: the caller then takes the document path, which
// either refuses the text with its usual error or gives the same bytes, so the two paths
// never differ in what they accept or write.
//
// Given up on: a byte-order mark; a top level that is not an object; a "cells" that is not
// an array; any JSON error (grammar, a raw control character in a string, a lone surrogate
// escape, invalid UTF-8); a key repeated within one object; nesting deeper than the
// parser allows; a number the parser rejects.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/json.h"
#include "support/memory.h"
#include "support/text.h"
#include "tarrow/notebook/notebook.h"

namespace tarrow::notebook::detail {

namespace json = support::json;

namespace {

// Thrown inside the pass when the text holds something it leaves to the document path.
struct Unsure {};

// Bytes of a string that the writer copies unchanged: printable ASCII but '"', '\' and DEL.
struct PlainTable {
    bool plain[256]{};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x7F; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable PLAIN;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The tracker cell as the file form writes it as the first element of the top-level "cells"
// array: a line break, four blanks and the cell, its own lines indented to match.
const std::string& tracker_element() {
    static const std::string element = [] {
        const std::string whole =
            json::dump_file(Json{{"cells", Json::array({tracker_cell()})}});
        const std::string_view head = "{\n  \"cells\": [";
        const std::string_view tail = "\n  ]\n}";
        return whole.substr(head.size(), whole.size() - head.size() - tail.size());
    }();
    return element;
}

class Pass {
  public:
    Pass(std::string_view text, const std::string& tracker) : in_(text), tracker_(tracker) {
        support::memory::reserve_large(out_, text.size() + text.size() / 4 + tracker.size() + 64);
        levels_.reserve(16);
    }

    TextInjection run() {
        skip_space();
        if (at_end() || in_[pos_] != '{')
            throw Unsure{};
        ++pos_;
        // The top level is never written as "{}": it receives "cells" when it has none.
        open(true, false);
        bool need_value = start_member();
        while (depth_ > 0) {
            if (need_value)
                need_value = value();
            if (!need_value)
                need_value = after_value();
        }
        skip_space();
        if (!at_end())
            throw Unsure{};
        return TextInjection{std::move(out_), first_cell_};
    }

  private:
    // One open object or array. Levels are kept when closed, so their key lists are reused.
    struct Level {
        bool object = false;
        bool first = true;
        bool cells = false;  // the top-level "cells" array
        std::vector<std::string> keys;
    };

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    const std::string& tracker_;
    std::vector<Level> levels_;
    std::size_t depth_ = 0;
    bool seen_cells_ = false;
    bool next_is_cells_ = false;  // the key just read is the top-level "cells"
    std::size_t first_cell_start_ = std::string_view::npos;
    std::string_view first_cell_;
    std::string decoded_;  // scratch for a key or string that has to be decoded

    bool at_end() const { return pos_ >= in_.size(); }

    void skip_space() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++pos_;
        }
    }

    void newline(std::size_t depth) {
        out_.push_back('\n');
        out_.append(2 * depth, ' ');
    }

    void open(bool object, bool cells) {
        // The parser counts every container, empty ones included.
        if (depth_ + 1 > static_cast<std::size_t>(json::MAX_DEPTH))
            throw Unsure{};
        if (levels_.size() == depth_)
            levels_.emplace_back();
        Level& level = levels_[depth_++];
        level.object = object;
        level.first = true;
        level.cells = cells;
        level.keys.clear();
        out_.push_back(object ? '{' : '[');
        if (cells) {
            out_ += tracker_;
            level.first = false;
        }
    }

    // Starts the next member or element of the innermost level: the separator, the line
    // break and, for an object, the key. Returns true when a value follows, false when the
    // top level turned out empty (it is then closed).
    bool start_member() {
        Level& level = levels_[depth_ - 1];
        skip_space();
        if (at_end())
            throw Unsure{};
        if (level.first && depth_ == 1 && in_[pos_] == '}') {
            ++pos_;
            close();
            return false;
        }
        if (!level.first)
            out_.push_back(',');
        level.first = false;
        newline(depth_);
        if (level.object) {
            if (in_[pos_] != '"')
                throw Unsure{};
            std::string key(string_token(true));
            skip_space();
            if (at_end() || in_[pos_] != ':')
                throw Unsure{};
            ++pos_;
            out_ += ": ";
            next_is_cells_ = depth_ == 1 && key == "cells";
            level.keys.push_back(std::move(key));
            skip_space();
        } else if (level.cells && first_cell_start_ == std::string_view::npos) {
            first_cell_start_ = pos_;
        }
        return true;
    }

    // After a value: the ends of the levels that end here, then the separator before the
    // next member. Returns true when a value is to be read next, false at the very end.
    bool after_value() {
        while (depth_ > 0) {
            const Level& level = levels_[depth_ - 1];
            if (level.cells && first_cell_.empty() && first_cell_start_ != std::string_view::npos)
                first_cell_ = in_.substr(first_cell_start_, pos_ - first_cell_start_);
            skip_space();
            if (at_end())
                throw Unsure{};
            const char c = in_[pos_++];
            if (c == ',')
                return start_member();
            if (c != (level.object ? '}' : ']'))
                throw Unsure{};
            close();
        }
        return false;
    }

    void close() {
        Level& level = levels_[depth_ - 1];
        if (level.object) {
            // A repeated key keeps its first place and its last value in the document; that
            // is left to the document path.
            if (level.keys.size() > 1) {
                std::sort(level.keys.begin(), level.keys.end());
                if (std::adjacent_find(level.keys.begin(), level.keys.end()) != level.keys.end())
                    throw Unsure{};
            }
            if (depth_ == 1 && !seen_cells_) {
                if (!level.first)
                    out_.push_back(',');
                out_ += "\n  \"cells\": [";
                out_ += tracker_;
                out_ += "\n  ]";
                level.first = false;
            }
        }
        if (!level.first)
            newline(depth_ - 1);
        out_.push_back(level.object ? '}' : ']');
        --depth_;
    }

    // One value at the current position. Returns true when it opened a container and
    // started its first member, so that a value follows at once.
    bool value() {
        if (at_end())
            throw Unsure{};
        const char c = in_[pos_];
        if (std::exchange(next_is_cells_, false)) {
            if (c != '[')
                throw Unsure{};
            seen_cells_ = true;
            ++pos_;
            open(false, true);
            skip_space();
            if (!at_end() && in_[pos_] == ']')
                return false;  // after_value closes it
            return start_member();
        }
        switch (c) {
            case '{':
            case '[': {
                const char closing = c == '{' ? '}' : ']';
                ++pos_;
                skip_space();
                if (!at_end() && in_[pos_] == closing) {
                    if (depth_ + 1 > static_cast<std::size_t>(json::MAX_DEPTH))
                        throw Unsure{};
                    ++pos_;
                    out_.push_back(c);
                    out_.push_back(closing);
                    return false;
                }
                open(c == '{', false);
                return start_member();
            }
            case '"':
                string_token(false);
                return false;
            case 't':
                literal("true");
                return false;
            case 'f':
                literal("false");
                return false;
            case 'n':
                literal("null");
                return false;
            default:
                number();
                return false;
        }
    }

    void literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word)
            throw Unsure{};
        pos_ += word.size();
        out_ += word;
    }

    // A number as the grammar has it, written as the file form writes the document's: as it
    // stands (the document keeps the text a number was read with), but for an element of the
    // top-level "cells", which the document path moves into a new list, in the serialiser's
    // form of the parser's value. A number the parser refuses is left to the document path.
    void number() {
        const std::size_t start = pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        if (pos_ < in_.size() && in_[pos_] == '-')
            ++pos_;
        if (at_end())
            throw Unsure{};
        if (in_[pos_] == '0')
            ++pos_;
        else if (digits() == 0)
            throw Unsure{};
        bool integer = true;
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            integer = false;
            if (digits() == 0)
                throw Unsure{};
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            integer = false;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-'))
                ++pos_;
            if (digits() == 0)
                throw Unsure{};
        }
        const std::string_view token = in_.substr(start, pos_ - start);
        if (integer && token.size() <= 18 && token != "-0") {
            out_ += token;
            return;
        }
        Json parsed;
        try {
            parsed = Json::parse(token);
        } catch (const Json::exception&) {
            throw Unsure{};
        }
        if (levels_[depth_ - 1].cells)
            out_ += json::dump_line(parsed);
        else
            out_ += token;
    }

    // Moves past the bytes of a string that are written as they stand, eight at a time
    // while none of them is '"', '\\', a control character, DEL or beyond ASCII.
    void skip_plain() {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const auto has_zero = [&](std::uint64_t w) { return (w - ones) & ~w & highs; };
        while (pos_ + 8 <= in_.size()) {
            std::uint64_t w;
            std::memcpy(&w, in_.data() + pos_, 8);
            const std::uint64_t quote = has_zero(w ^ (ones * '"'));
            const std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
            const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
            const std::uint64_t del_or_high = ((w + ones) | w) & highs;
            const std::uint64_t special = quote | backslash | control | del_or_high;
            if (special)
                break;
            pos_ += 8;
        }
        while (pos_ < in_.size() && PLAIN.plain[static_cast<unsigned char>(in_[pos_])])
            ++pos_;
    }

    static bool short_escape(char c) {
        return c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
    }

    // A string at the current position ('"'), written in the serialiser's form. A key's
    // decoded text is returned (it is compared with the others); for a value the result is
    // of no use.
    std::string_view string_token(bool key) {
        const std::size_t open = pos_++;
        // Printable ASCII and the writer's own short escapes are written as they stand.
        bool escaped = false;
        for (;;) {
            skip_plain();
            if (at_end())
                throw Unsure{};
            if (in_[pos_] == '\\' && pos_ + 1 < in_.size() && short_escape(in_[pos_ + 1])) {
                escaped = true;
                pos_ += 2;
                continue;
            }
            break;
        }
        if (in_[pos_] == '"' && !(key && escaped)) {
            ++pos_;
            out_ += in_.substr(open, pos_ - open);
            return in_.substr(open + 1, pos_ - open - 2);
        }
        // Anything else (other escapes, non-ASCII text, DEL, or a key with escapes): decode
        // the string and let the writer quote it.
        pos_ = open + 1;
        decoded_.clear();
        std::size_t raw_from = pos_;  // unescaped bytes not yet checked and added
        for (;;) {
            if (at_end())
                throw Unsure{};
            const unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c < 0x20)
                throw Unsure{};
            if (c != '"' && c != '\\') {
                ++pos_;
                continue;
            }
            flush_raw(raw_from);
            ++pos_;
            if (c == '"')
                break;
            if (at_end())
                throw Unsure{};
            const char e = in_[pos_++];
            // The one-letter escapes and what they stand for.
            constexpr std::string_view letters = "\"\\/bfnrt", meanings = "\"\\/\b\f\n\r\t";
            if (const std::size_t k = letters.find(e); k != std::string_view::npos) {
                decoded_.push_back(meanings[k]);
                raw_from = pos_;
                continue;
            }
            if (e != 'u')
                throw Unsure{};
            char32_t code = hex4();
            if (code >= 0xDC00 && code <= 0xDFFF)
                throw Unsure{};
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (in_.substr(pos_, 2) != "\\u")
                    throw Unsure{};
                pos_ += 2;
                const char32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF)
                    throw Unsure{};
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            support::text::append_utf8(decoded_, code);
            raw_from = pos_;
        }
        out_ += json::quote(decoded_);
        return decoded_;
    }

    // Adds the unescaped bytes from `from` up to the current position to the decoded text,
    // after checking that they are UTF-8 (the writer would repair bad bytes, not refuse them).
    void flush_raw(std::size_t from) {
        const std::string_view raw = in_.substr(from, pos_ - from);
        if (!support::text::is_valid_utf8(raw))
            throw Unsure{};
        decoded_ += raw;
    }

    char32_t hex4() {
        if (pos_ + 4 > in_.size())
            throw Unsure{};
        char32_t code = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(in_[pos_++]);
            if (v < 0)
                throw Unsure{};
            code = code * 16 + static_cast<char32_t>(v);
        }
        return code;
    }
};

}  // namespace

std::optional<TextInjection> inject_on_text(std::string_view text) {
    try {
        return Pass(text, tracker_element()).run();
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

}  // namespace tarrow::notebook::detail
