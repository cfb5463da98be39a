#include "support/text.h"

#include "support/errors.h"

#include <string>

namespace support::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One decoding step at `pos`. A valid sequence gives its code point and length; an
// invalid one gives ok = false and the length of its maximal invalid prefix (at least
// one byte), so that each such prefix becomes one U+FFFD as in Python's "replace".
struct Step {
    char32_t code_point;
    std::size_t length;
    bool ok;
};

Step decode_step(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {REPLACEMENT, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return {REPLACEMENT, i, false};
        unsigned char b = byte(pos + i);
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {REPLACEMENT, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

std::size_t invalid_utf8_offset(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Step step = decode_step(bytes, pos);
        if (!step.ok) return pos;
        pos += step.length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
    return invalid_utf8_offset(bytes) == std::string_view::npos;
}

void require_utf8(std::string_view bytes) {
    std::size_t pos = invalid_utf8_offset(bytes);
    if (pos == std::string_view::npos) return;
    static const char hex[] = "0123456789abcdef";
    unsigned char b = static_cast<unsigned char>(bytes[pos]);
    Step step = decode_step(bytes, pos);
    bool lead = b >= 0xC2 && b <= 0xF4;
    const char* reason = !lead                                  ? "invalid start byte"
                         : pos + step.length >= bytes.size() ? "unexpected end of data"
                                                                : "invalid continuation byte";
    throw Utf8Error(std::string("'utf-8' codec can't decode byte 0x") + hex[b >> 4] + hex[b & 15] +
                    " in position " + std::to_string(pos) + ": " + reason);
}

std::u32string decode(std::string_view utf8) {
    require_utf8(utf8);
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        Step step = decode_step(utf8, pos);
        out.push_back(step.code_point);
        pos += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::string replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Step step = decode_step(bytes, pos);
        if (step.ok)
            out.append(bytes.substr(pos, step.length));
        else
            append_utf8(out, REPLACEMENT);
        pos += step.length;
    }
    return out;
}

}  // namespace support::text
