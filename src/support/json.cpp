#include "support/json.h"

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace support::json {

namespace {

// ---- reading ----------------------------------------------------------------------

// "line 3 column 7 (char 41)" for a byte offset, counting lines and columns in bytes.
std::string where(std::string_view text, std::size_t offset) {
    if (offset > text.size())
        offset = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1) +
           " (char " + std::to_string(offset) + ")";
}

[[noreturn]] void fail(std::string_view text, std::size_t offset, const std::string& reason) {
    throw JsonParseError(reason + ": " + where(text, offset));
}

// The reason part of a parser message, without anything that repeats the input.
// A syntax error reads "[json.exception.parse_error.101] parse error at line 1, column 4:
// syntax error while parsing value - invalid literal; last read: '<input>'": the text
// from "syntax error" up to "; last read" is fixed wording and is kept. Other messages
// (such as a number overflow) quote the input and are replaced by a fixed reason.
std::string reason_of(const nlohmann::json::exception& e) {
    std::string message = e.what();
    std::size_t start = message.find("syntax error");
    if (start == std::string::npos)
        return e.id == 406 ? "number out of range" : "invalid JSON";
    std::size_t end = message.find("; last read", start);
    return message.substr(start, end == std::string::npos ? end : end - start);
}

// The number tokens of a JSON text, one after another in document order: the order in which
// the parser reports numbers. Strings are skipped whole, so digits inside them never count.
class NumberTokens {
  public:
    explicit NumberTokens(std::string_view text) : text_(text) {}

    std::string_view next() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                skip_string();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const std::size_t start = pos_;
                while (pos_ < text_.size() && in_number(text_[pos_]))
                    ++pos_;
                return text_.substr(start, pos_ - start);
            } else {
                ++pos_;
            }
        }
        return {};
    }

  private:
    static bool in_number(char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    }
    void skip_string() {
        for (++pos_; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == '\\')
                ++pos_;
            else if (text_[pos_] == '"') {
                ++pos_;
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A number's value as NumberTexts compares it: its type and the bits of its integer or double.
std::uint64_t bits_of(const Json& number) {
    switch (number.type()) {
        case Json::value_t::number_integer:
            return static_cast<std::uint64_t>(number.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return number.get<std::uint64_t>();
        default:
            return std::bit_cast<std::uint64_t>(number.get<double>());
    }
}

// The text the writers give a number without a kept text.
std::string own_text(const Json& number) {
    switch (number.type()) {
        case Json::value_t::number_integer:
            return std::to_string(number.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(number.get<std::uint64_t>());
        default:
            return format_float(number.get<double>());
    }
}

// Builds the document from the parser's events in one pass. It refuses nesting deeper than
// MAX_DEPTH before anything recursive sees the document (the parser itself is iterative),
// records the first error with its position, and keeps the text of every number whose own
// text the writers would not give back, in the object or array that holds it. A duplicate
// key keeps its first place and takes the last value.
class Builder : public nlohmann::json_sax<Json> {
  public:
    explicit Builder(std::string_view text) : numbers_(text) {}

    Json root;
    bool too_deep = false;
    bool failed = false;
    std::size_t error_offset = 0;
    std::string error_reason;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return number(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return number(Json(value));
    }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t&) override { return false; }  // JSON text holds none
    bool start_object(std::size_t) override { return enter(Json::object()); }
    bool key(string_t& key) override {
        key_ = key;
        member_ = &(*stack_.back()->get_ptr<Json::object_t*>())[key];
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(Json::array()); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        failed = true;
        // The parser counts the bytes it has read, including the offending one.
        error_offset = position > 0 ? position - 1 : 0;
        error_reason = reason_of(e);
        return false;
    }

  private:
    // Stores a value where the document is at: the root, the next element of the open array,
    // or the member whose key came last.
    Json* place(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        if (Json::array_t* array = stack_.back()->get_ptr<Json::array_t*>()) {
            array->push_back(std::move(value));
            return &array->back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool number(Json value) {
        const std::string_view text = numbers_.next();
        if (!stack_.empty() && !text.empty() && text != own_text(value)) {
            if (Json::array_t* array = stack_.back()->get_ptr<Json::array_t*>())
                array->number_texts.keep(std::to_string(array->size()), text, value.type(),
                                         bits_of(value));
            else
                stack_.back()->get_ptr<Json::object_t*>()->number_texts.keep(
                    key_, text, value.type(), bits_of(value));
        }
        return put(std::move(value));
    }
    bool enter(Json container) {
        if (++depth_ > MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool leave() {
        --depth_;
        stack_.pop_back();
        return true;
    }

    NumberTokens numbers_;
    int depth_ = 0;
    // The open containers, innermost last. A pointer stays valid while its container is open:
    // nothing is added to a parent while one of its children is being filled.
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::string key_;
};

// Offset of the bracket that opens nesting level MAX_DEPTH + 1.
std::size_t deep_offset(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

Json parse_checked(std::string_view text) {
    std::size_t bad = text::invalid_utf8_offset(text);
    if (bad != std::string_view::npos)
        fail(text, bad, "Invalid UTF-8");
    // The parser below takes a NUL byte for the end of the input and would accept whatever
    // follows it unread; JSON has no place for one outside an escape.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        fail(text, nul, "Unexpected NUL byte");
    Builder builder(text);
    nlohmann::json_sax<Json>* sax = &builder;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), sax);
    } catch (const nlohmann::json::exception& e) {
        fail(text, 0, reason_of(e));
    }
    if (!ok) {
        if (builder.too_deep)
            fail(text, deep_offset(text),
                 "Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
        if (builder.failed)
            fail(text, builder.error_offset, builder.error_reason);
        fail(text, 0, "invalid JSON");
    }
    return std::move(builder.root);
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// ---- writing ----------------------------------------------------------------------

void append_hex4(std::string& out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
}

void append_quoted(std::string& out, std::string_view s) {
    // Text that is not valid UTF-8 cannot be written as JSON; each bad sequence is
    // written as U+FFFD instead.
    std::string repaired;
    if (!text::is_valid_utf8(s)) {
        repaired = text::replace_invalid(s);
        s = repaired;
    }
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        append_hex4(out, c);
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        text::Char ch = text::char_at(s, i);  // valid: repaired above
        char32_t code = ch.code_point;
        if (code >= 0x10000) {
            code -= 0x10000;
            append_hex4(out, 0xD800 + (code >> 10));
            append_hex4(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_hex4(out, code);
        }
        i += ch.bytes.size();
    }
    out.push_back('"');
}

void append_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += format_float(value.get<double>());
            break;
        case Json::value_t::string:
            append_quoted(out, value.get_ref<const std::string&>());
            break;
        default:  // null, and the binary and discarded kinds that JSON text cannot hold
            out += "null";
    }
}

// The number texts kept by a container, or nullptr when it keeps none.
const NumberTexts* kept_texts_of(const Json& container) {
    const NumberTexts& texts = container.is_object()
                                   ? container.get_ref<const Json::object_t&>().number_texts
                                   : container.get_ref<const Json::array_t&>().number_texts;
    return texts.empty() ? nullptr : &texts;
}

// Writes a value; `indent` < 0 selects the one-line form. With `kept_texts`, a number whose
// container kept the text it was read with, for the value it still has, is written as that text.
void append_value(std::string& out, const Json& value, int indent, int level, bool kept_texts) {
    bool is_object = value.is_object();
    if (!is_object && !value.is_array()) {
        append_scalar(out, value);
        return;
    }
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    const auto newline = [&](int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    const NumberTexts* texts = kept_texts ? kept_texts_of(value) : nullptr;
    out.push_back(is_object ? '{' : '[');
    std::size_t index = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++index) {
        if (index > 0)
            out += indent < 0 ? ", " : ",";
        if (indent >= 0)
            newline(level + 1);
        if (is_object) {
            append_quoted(out, it.key());
            out += ": ";
        }
        const std::string* text = nullptr;
        if (texts && it->is_number())
            text =
                texts->find(is_object ? it.key() : std::to_string(index), it->type(), bits_of(*it));
        if (text)
            out += *text;
        else
            append_value(out, *it, indent, level + 1, kept_texts);
    }
    if (indent >= 0)
        newline(level);
    out.push_back(is_object ? '}' : ']');
}

}  // namespace

Json parse_strict(std::string_view text) {
    if (text.substr(0, BOM.size()) == BOM)
        fail(text, 0, "Unexpected UTF-8 byte-order mark");
    return parse_checked(text);
}

Json parse_lenient(std::string_view text) {
    if (text.substr(0, BOM.size()) == BOM)
        text.remove_prefix(BOM.size());
    // One mark only: the parser itself would skip a second one.
    return parse_strict(text);
}

FileRead read_file(const std::filesystem::path& path) {
    FileRead result;
    std::string text;
    try {
        text = files::read_text(path);  // NotRegularFile (a FIFO, a folder) reaches the caller
    } catch (const OsError& e) {
        if (e.is_missing())
            return result;
        result.state = FileRead::State::Unusable;
        result.problem = std::string("it cannot be read (") + std::strerror(e.code()) + ")";
        return result;
    } catch (const Utf8Error&) {
        result.state = FileRead::State::Unusable;
        result.problem = "it is not UTF-8 text";
        return result;
    }
    try {
        result.value = parse_strict(text);
        result.state = FileRead::State::Ok;
    } catch (const JsonParseError&) {
        result.state = FileRead::State::Unusable;
        result.problem = "it is not valid JSON";
    }
    return result;
}

Json read_strict(const std::filesystem::path& path, std::string_view shown, bool lenient) {
    std::string text;
    try {
        text = files::read_text(path);  // refuses a FIFO unread
    } catch (const Utf8Error& e) {
        throw Utf8Error(std::string(shown) + " is not UTF-8 text: " + e.what());
    }
    try {
        return lenient ? parse_lenient(text) : parse_strict(text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(std::string(shown) + " is not valid JSON: " + e.what());
    }
}

std::string dump_file(const Json& value) {
    std::string out;
    append_value(out, value, 2, 0, /*kept_texts=*/true);
    return out;
}

std::string dump_line(const Json& value) {
    std::string out;
    append_value(out, value, -1, 0, /*kept_texts=*/false);
    return out;
}

NumberTexts::NumberTexts(const NumberTexts& other)
    : entries_(other.entries_ ? std::make_unique<Entries>(*other.entries_) : nullptr) {}

NumberTexts& NumberTexts::operator=(const NumberTexts& other) {
    if (this != &other)
        entries_ = other.entries_ ? std::make_unique<Entries>(*other.entries_) : nullptr;
    return *this;
}

void NumberTexts::keep(std::string_view where, std::string_view text, Type type,
                       std::uint64_t bits) {
    if (!entries_)
        entries_ = std::make_unique<Entries>();
    (*entries_)[std::string(where)] = Entry{std::string(text), type, bits};
}

const std::string* NumberTexts::find(std::string_view where, Type type, std::uint64_t bits) const {
    if (!entries_)
        return nullptr;
    auto it = entries_->find(std::string(where));
    if (it == entries_->end() || it->second.type != type || it->second.bits != bits)
        return nullptr;
    return &it->second.text;
}

std::string format_float(double value) {
    if (!std::isfinite(value))
        return "null";
    // The shortest digits that read back as the same double, in scientific form
    // ("-1.2345e+17"), re-laid out as Python's repr lays them out.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits.push_back(c);
    int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
    if (exponent >= -4 && exponent <= 15) {
        if (exponent >= 0) {
            std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out.push_back('.');
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        out.push_back('0');
    out += std::to_string(magnitude);
    return out;
}

std::string quote(std::string_view utf8) {
    std::string out;
    append_quoted(out, utf8);
    return out;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    if (value && value->is_string())
        return value->get<std::string>();
    return std::string(fallback);
}

bool bool_or(const Json& object, std::string_view key, bool fallback) {
    const Json* value = member(object, key);
    if (value && value->is_boolean())
        return value->get<bool>();
    return fallback;
}

}  // namespace support::json
