// Reading the answers that may be large (a run's whole log, tens of megabytes). Read as they
// arrive, they are never held: the log text of an output listing is decoded chunk by chunk
// (TextMemberReader) and a finished run's whole-log answer handed on event by event
// (LogBodyReader). Read from a held answer, they are not held a second time: the log events
// are read one at a time, and the log text is decoded where it arrived.
#include "kaggle/internal.h"

#include "support/text.h"

#include <cstring>

namespace kaggle::detail {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Builds the elements of a top-level JSON array one at a time, each handed to `on_element` and
// dropped before the next is read; strings are moved out of the parser's buffer, not copied.
// Without `on_element` it builds nothing and only checks the nesting depth, so a first pass can
// prove a document well-formed before anything of it is delivered.
class ElementReader {
  public:
    using Handler = std::function<void(const Json&)>;
    // `depth`: the nesting the text starts at (1 for an element of an array read apart).
    explicit ElementReader(const Handler* on_element, int depth = 0)
        : on_element_(on_element), depth_(depth) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool b) { return value(Json(b)); }
    bool number_integer(Json::number_integer_t n) { return value(Json(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return value(Json(n)); }
    bool number_float(Json::number_float_t n, const std::string&) { return value(Json(n)); }
    bool string(std::string& s) { return value(Json(std::move(s))); }
    bool binary(Json::binary_t&) { return false; }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Depth 1 is the top-level array itself; its elements are built from depth 2 down.
    bool value(Json v) {
        if (!on_element_ || depth_ == 0)
            return true;
        if (depth_ == 1) {
            (*on_element_)(v);
            return true;
        }
        place(std::move(v));
        return true;
    }

    bool open(Json container) {
        if (++depth_ > support::json::MAX_DEPTH)
            return false;
        if (!on_element_ || depth_ == 1)
            return true;
        stack_.push_back(depth_ == 2 ? &(element_ = std::move(container))
                                     : place(std::move(container)));
        return true;
    }

    bool close() {
        --depth_;
        if (!on_element_ || depth_ == 0)
            return true;
        stack_.pop_back();
        if (depth_ == 1) {
            (*on_element_)(element_);
            element_ = Json();
        }
        return true;
    }

    Json* place(Json v) {
        Json& parent = *stack_.back();
        if (parent.is_object())
            return &(parent[key_] = std::move(v));
        parent.push_back(std::move(v));
        return &parent.back();
    }

    const Handler* on_element_;
    int depth_ = 0;
    std::vector<Json*> stack_;
    Json element_;
    std::string key_;
};

// Whether the text is one well-formed JSON array (nesting within the limit). The parser takes
// a NUL byte for the end of the input, so text holding one is never JSON here: what follows
// the NUL would be dropped unread.
bool is_json_array(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return false;
    ElementReader check(nullptr);
    return Json::sax_parse(text.begin(), text.end(), &check);
}

// The end of the JSON string whose opening quote is at `open` (the index of its closing quote),
// or npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return i;
}

// Where the text value of the top-level member `name` lies: the indexes of its quotes. Only
// the members of a top-level object are looked at (after a byte-order mark, which the parser
// skips too); nothing when there is no such text member. A member given twice counts as the
// parser counts it: its last value.
std::optional<std::pair<std::size_t, std::size_t>> member_text_span(std::string_view text,
                                                                    std::string_view name) {
    std::size_t i = skip_blanks(text, text.starts_with(BOM) ? BOM.size() : 0);
    if (i >= text.size() || text[i] != '{')
        return std::nullopt;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    int depth = 0;
    bool key_next = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = string_end(text, i);
            if (end == std::string_view::npos)
                return std::nullopt;
            if (depth == 1 && key_next) {
                key_next = false;
                std::string_view key = text.substr(i + 1, end - i - 1);
                std::size_t colon = skip_blanks(text, end + 1);
                if (colon < text.size() && text[colon] == ':' && key == name) {
                    std::size_t open = skip_blanks(text, colon + 1);
                    found.reset();
                    if (open < text.size() && text[open] == '"') {
                        std::size_t close = string_end(text, open);
                        if (close == std::string_view::npos)
                            return std::nullopt;
                        found = std::pair{open, close};
                        i = close;
                        continue;
                    }
                }
            }
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            key_next = depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            key_next = true;
        }
    }
    return found;
}

// What the JSON escape of one letter ("n" in "\\n") stands for; 0 for "u" (four digits follow)
// and for a letter that is no escape.
char short_escape(char letter) {
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

std::size_t put_utf8(char* out, unsigned cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes the JSON string text buffer[begin, end) (between its quotes) to the front of the
// buffer. Every escape is at least as long as what it stands for, so the write position never
// passes the read position. The decoded length, or nothing for an invalid string (a control
// character, an unknown escape, a lone surrogate).
std::optional<std::size_t> unescape_to_front(std::string& buffer, std::size_t begin,
                                             std::size_t end) {
    char* out = buffer.data();
    std::string_view in(buffer);
    std::size_t w = 0;
    for (std::size_t r = begin; r < end;) {
        char c = in[r];
        if (static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
        if (c != '\\') {
            // A run of plain bytes moves at once.
            std::size_t stop = r;
            while (stop < end && in[stop] != '\\' && static_cast<unsigned char>(in[stop]) >= 0x20)
                ++stop;
            std::memmove(out + w, in.data() + r, stop - r);
            w += stop - r;
            r = stop;
            continue;
        }
        if (r + 1 >= end)
            return std::nullopt;
        char e = in[r + 1];
        r += 2;
        if (const char plain = short_escape(e)) {
            out[w++] = plain;
            continue;
        }
        if (e != 'u')
            return std::nullopt;
        auto unit = support::text::hex4(in.substr(0, end), r);
        if (!unit)
            return std::nullopt;
        r += 4;
        unsigned cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (r + 6 > end || in[r] != '\\' || in[r + 1] != 'u')
                return std::nullopt;
            auto low = support::text::hex4(in.substr(0, end), r + 2);
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return std::nullopt;
            r += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        w += put_utf8(out + w, cp);
    }
    return w;
}

}  // namespace

void for_each_log_event(std::string_view body, const std::function<void(const LogEvent&)>& handle) {
    std::string_view text = body;
    if (text.substr(0, BOM.size()) == BOM)
        text.remove_prefix(BOM.size());
    std::size_t first = skip_blanks(text, 0);
    bool utf8 = support::text::is_valid_utf8(text);
    if (utf8 && first < text.size() && text[first] == '[' && is_json_array(text)) {
        ElementReader::Handler each = [&](const Json& element) {
            handle(event_from_json(element));
        };
        ElementReader reader(&each);
        Json::sax_parse(text.begin(), text.end(), &reader);
        return;
    }
    if (utf8 && first < text.size() && text[first] == '{') {
        if (auto parsed = parse_answer(text); parsed && parsed->is_object()) {
            handle(event_from_json(*parsed));
            return;
        }
    }
    // Not a JSON log: one event per line, each keeping its line break.
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? body.size() : end + 1;
        LogEvent event;
        event.data = std::string(body.substr(start, stop - start));
        handle(event);
        start = stop;
    }
}

LogBodyReader::LogBodyReader(std::string what, std::function<void(const LogEvent&)> handle)
    : what_(std::move(what)), handle_(std::move(handle)) {}

void LogBodyReader::feed(std::string_view chunk) {
    if (mode_ == Mode::Lines) {
        lines(chunk);
        return;
    }
    // Until the first event is handed on, the answer is kept: it may still turn out to be
    // lines of text, which are read from its start.
    if (mode_ == Mode::Object || events_ == 0)
        held_.append(chunk);
    if (mode_ == Mode::Start) {
        std::string_view text = held_;
        if (BOM.starts_with(text.substr(0, BOM.size())) && text.size() < BOM.size())
            return;  // maybe a byte-order mark, not yet whole
        if (text.starts_with(BOM))
            text.remove_prefix(BOM.size());
        const std::size_t first = skip_blanks(text, 0);
        if (first == text.size())
            return;
        if (text[first] == '{') {
            mode_ = Mode::Object;
            return;
        }
        if (text[first] != '[') {
            to_lines();
            return;
        }
        mode_ = Mode::Array;
        // The whole answer so far, from its bracket (a copy: the first event empties held_).
        const std::string from_bracket(text.substr(first));
        array_feed(from_bracket);
        return;
    }
    if (mode_ == Mode::Array)
        array_feed(chunk);
}

void LogBodyReader::array_feed(std::string_view chunk) {
    const std::size_t stop = array_.feed(chunk, [&](std::string_view text) { element(text); });
    if (stop != std::string_view::npos)
        broken_ = true;
    if (!broken_)
        return;
    if (events_ > 0)
        throw TransportError("The whole log of " + what_ +
                             " stops being a list of log events after event " +
                             std::to_string(events_));
    to_lines();
}

// One whole element of the array: one event.
void LogBodyReader::element(std::string_view text) {
    if (broken_)
        return;
    ElementReader check(nullptr, 1);
    if (text.find('\0') != std::string_view::npos || !support::text::is_valid_utf8(text) ||
        !Json::sax_parse(text.begin(), text.end(), &check)) {
        broken_ = true;
        return;
    }
    if (events_++ == 0) {
        held_.clear();
        held_.shrink_to_fit();
    }
    handle_(event_from_json(Json::parse(text)));
}

// Not a JSON log: one event per line, each keeping its line break, from the answer's start.
void LogBodyReader::to_lines() {
    mode_ = Mode::Lines;
    std::string start = std::move(held_);
    held_.clear();
    lines(start);
}

void LogBodyReader::lines(std::string_view chunk) {
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
        LogEvent event;
        event.data = held_.append(chunk.substr(start, end + 1 - start));
        held_.clear();
        handle_(event);
    }
    held_.append(chunk.substr(start));
}

void LogBodyReader::finish() {
    switch (mode_) {
        case Mode::Start:
            to_lines();  // blanks only, or nothing
            break;
        case Mode::Object:
            // A single object is one event; anything else its lines.
            for_each_log_event(held_, handle_);
            return;
        case Mode::Array:
            if (array_.closed())
                return;
            broken_ = true;
            array_feed("");
            break;
        case Mode::Lines:
            break;
    }
    if (!held_.empty()) {
        LogEvent event;
        event.data = std::move(held_);
        held_.clear();
        handle_(event);
    }
}

std::vector<LogEvent> parse_log_body(std::string_view body) {
    std::vector<LogEvent> events;
    for_each_log_event(body, [&](const LogEvent& event) { events.push_back(event); });
    return events;
}

std::optional<Json> take_text_member(std::string& body, std::string_view name, std::string& text) {
    if (!support::text::is_valid_utf8(body))
        return std::nullopt;
    auto span = member_text_span(body, name);
    if (!span)
        return parse_answer(body);
    // The rest of the answer, with the member's value emptied, is small: it is parsed as usual.
    std::string rest;
    rest.reserve(body.size() - (span->second - span->first) + 2);
    rest.append(body, 0, span->first + 1);
    rest.append(body, span->second, std::string::npos);
    std::optional<Json> answer = parse_answer(rest);
    if (!answer)
        return std::nullopt;
    auto length = unescape_to_front(body, span->first + 1, span->second);
    if (!length)
        return std::nullopt;
    body.resize(*length);
    text = std::move(body);
    body.clear();
    return answer;
}

TextMemberReader::TextMemberReader(std::string_view name,
                                   std::function<void(std::string_view)> on_text)
    : name_(name), on_text_(std::move(on_text)) {}

// The answer's bytes must be UTF-8 as a whole; a character may be cut by a chunk's end.
bool TextMemberReader::utf8(std::string_view chunk) {
    for (char ch : chunk) {
        const auto b = static_cast<unsigned char>(ch);
        if (utf8_due_ > 0) {
            if (b < utf8_low_ || b > utf8_high_)
                return false;
            utf8_low_ = 0x80;
            utf8_high_ = 0xBF;
            --utf8_due_;
        } else if (b >= 0x80) {
            if (b >= 0xC2 && b <= 0xDF) {
                utf8_due_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                utf8_due_ = 2;
                if (b == 0xE0)
                    utf8_low_ = 0xA0;
                if (b == 0xED)
                    utf8_high_ = 0x9F;  // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                utf8_due_ = 3;
                if (b == 0xF0)
                    utf8_low_ = 0x90;
                if (b == 0xF4)
                    utf8_high_ = 0x8F;
            } else {
                return false;
            }
        }
    }
    return true;
}

void TextMemberReader::feed(std::string_view chunk) {
    if (broken_)
        return;
    if (!utf8(chunk)) {
        broken_ = true;
        return;
    }
    piece_.clear();
    std::size_t i = 0;
    while (i < chunk.size() && !broken_) {
        if (in_member_) {
            member_bytes(chunk, i);
            continue;
        }
        if (seen_start_ && !object_) {
            // Not an object: it has no members, and the parser judges it at the end.
            rest_.append(chunk.substr(i));
            break;
        }
        const char c = chunk[i++];
        rest_.push_back(c);
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"') {
                in_string_ = false;
                if (reading_key_) {
                    reading_key_ = false;
                    after_ = After::Key;
                }
                continue;
            }
            if (reading_key_ && key_.size() <= name_.size())
                key_.push_back(c);
            continue;
        }
        if (!seen_start_) {
            // Blanks and a byte-order mark come before the answer.
            if (is_blank(c) || BOM.find(c) != std::string_view::npos)
                continue;
            seen_start_ = true;
            object_ = c == '{';
        }
        if (after_ == After::Key) {
            if (is_blank(c))
                continue;
            after_ = c == ':' && key_ == name_ ? After::Colon : After::Nothing;
            if (c == ':')
                continue;
        } else if (after_ == After::Colon) {
            if (is_blank(c))
                continue;
            after_ = After::Nothing;
            if (c == '"') {
                // A second member of that name would replace a text already handed on.
                if (taken_) {
                    broken_ = true;
                    break;
                }
                taken_ = true;
                in_member_ = true;
                continue;
            }
        }
        if (c == '"') {
            in_string_ = true;
            if (depth_ == 1 && key_next_) {
                key_next_ = false;
                reading_key_ = true;
                key_.clear();
            }
        } else if (c == '{' || c == '[') {
            ++depth_;
            key_next_ = depth_ == 1;
        } else if (c == '}' || c == ']') {
            --depth_;
        } else if (c == ',' && depth_ == 1) {
            key_next_ = true;
        }
    }
    if (!piece_.empty() && !broken_)
        on_text_(piece_);
}

// The member's text from chunk[i]: plain runs copied, escapes decoded (one cut by the chunk's
// end is kept for the next), the closing quote ending the member.
void TextMemberReader::member_bytes(std::string_view chunk, std::size_t& i) {
    while (i < chunk.size()) {
        if (!escape_.empty()) {
            escape_.push_back(chunk[i++]);
            if (!escape_done() && broken_)
                return;
            continue;
        }
        std::size_t stop = i;
        while (stop < chunk.size() && chunk[stop] != '"' && chunk[stop] != '\\' &&
               static_cast<unsigned char>(chunk[stop]) >= 0x20)
            ++stop;
        piece_.append(chunk.substr(i, stop - i));
        i = stop;
        if (i == chunk.size())
            return;
        const char c = chunk[i++];
        if (c == '"') {
            in_member_ = false;
            rest_.push_back('"');
            return;
        }
        if (c != '\\') {
            broken_ = true;  // a control character inside a JSON string
            return;
        }
        escape_ = "\\";
    }
}

// Decodes the escape in escape_ once it is whole (true); false while more bytes are due or
// when it is invalid (broken_ set): an unknown escape, a lone surrogate.
bool TextMemberReader::escape_done() {
    if (escape_.size() < 2)
        return false;
    if (const char plain = short_escape(escape_[1])) {
        piece_.push_back(plain);
        escape_.clear();
        return true;
    }
    if (escape_[1] != 'u') {
        broken_ = true;
        return false;
    }
    if (escape_.size() < 6)
        return false;
    const auto unit = support::text::hex4(escape_, 2);
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
        broken_ = true;
        return false;
    }
    unsigned cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (escape_.size() < 12)
            return false;
        const auto low = escape_[6] == '\\' && escape_[7] == 'u'
                             ? support::text::hex4(escape_, 8)
                             : std::nullopt;
        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
            broken_ = true;
            return false;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    support::text::append_utf8(piece_, static_cast<char32_t>(cp));
    escape_.clear();
    return true;
}

std::optional<Json> TextMemberReader::finish() {
    if (broken_ || in_member_ || utf8_due_ > 0)
        return std::nullopt;
    std::optional<Json> answer = parse_answer(rest_);
    if (!answer)
        return std::nullopt;
    if (answer->is_object()) {
        if (auto it = answer->find(name_); it != answer->end() && it->is_string()) {
            // The member under a key the scan did not take for it (written with escapes):
            // handed on from the parsed answer; after a text already handed on, a second one.
            auto& text = it->get_ref<std::string&>();
            if (taken_ && !text.empty())
                return std::nullopt;
            if (!text.empty())
                on_text_(text);
            text.clear();
        } else if (taken_) {
            return std::nullopt;  // the text handed on was replaced by a later member
        }
    }
    return answer;
}

}  // namespace kaggle::detail
