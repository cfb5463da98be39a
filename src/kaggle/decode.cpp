// Reading service answers: RPC answers and the errors they stand for, log events (the live stream's
// server-sent events and the whole-log answers), durations, 64-bit integers and Retry-After values.
#include "kaggle/internal.h"

#include "support/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace kaggle::detail {

namespace {

// The longest line the live stream may send; a longer one means the answer is not a log.
constexpr std::size_t MAX_SSE_LINE = std::size_t{16} << 20;

// Drops leading spaces and tabs only; a carriage return is left in place, so this is applied after
// the line has lost its CRLF ending.
std::string_view strip_blanks_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Also drops '\r', so an end marker sent as "END_OF_LOG \r" still matches.
std::string_view strip_blanks_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Any exception from the lenient parser becomes nullopt, so a payload that is not JSON falls back
// to a plain text event instead of aborting the stream.
std::optional<Json> try_parse(std::string_view text) {
    try {
        return support::json::parse_lenient(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only data is set; stream_name and time keep their defaults.
LogEvent text_event(std::string text) {
    LogEvent event;
    event.data = std::move(text);
    return event;
}

}  // namespace

// A non-object yields only data: a JSON string as its text, null as an empty event, anything else
// as its JSON text. In an object, each field is taken only when it has the expected type; a
// non-string "data" is kept as its JSON text, e.g. {"data":5} gives "5".
LogEvent event_from_json(const Json& object) {
    LogEvent event;
    if (!object.is_object()) {
        if (object.is_string())
            event.data = object.get<std::string>();
        else if (!object.is_null())
            event.data = object.dump();
        return event;
    }
    if (auto it = object.find("data"); it != object.end() && !it->is_null())
        event.data = it->is_string() ? it->get<std::string>() : it->dump();
    if (auto it = object.find("stream_name"); it != object.end() && it->is_string())
        event.stream_name = it->get<std::string>();
    if (auto it = object.find("time"); it != object.end() && it->is_number())
        event.time = it->get<double>();
    return event;
}

std::vector<LogEvent> SseParser::feed(std::string_view chunk) {
    std::vector<LogEvent> out;
    if (ended_)
        return out;
    // Only the new bytes can hold the next line break.
    std::size_t search = pending_.size();
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        // Before the first break is found, the search starts at the old end of pending_. Example:
        // pending_ "abc" plus chunk "d\nef" finds '\n' at 4, emits "abcd", and keeps "ef".
        std::size_t end = pending_.find('\n', std::max(start, search));
        if (end == std::string::npos)
            break;
        line(std::string_view(pending_).substr(start, end - start), out);
        start = end + 1;
        // Once the end marker is seen, the rest of the chunk is ignored and pending_ is emptied
        // below.
        if (ended_)
            break;
    }
    pending_.erase(0, start);
    if (ended_)
        pending_.clear();
    // Only the unterminated tail remains at this point, so one line may grow across many chunks
    // until it passes 16 MiB, and then the stream fails with a TransportError.
    if (pending_.size() > MAX_SSE_LINE)
        throw TransportError("The live log stream sent a line longer than " +
                             std::to_string(MAX_SSE_LINE) + " bytes");
    return out;
}

// A final line without a trailing newline is still parsed here, so the last event is not lost when
// the stream closes. Nothing is emitted after the end marker.
std::vector<LogEvent> SseParser::finish() {
    std::vector<LogEvent> out;
    if (!ended_ && !pending_.empty())
        line(pending_, out);
    pending_.clear();
    return out;
}

void SseParser::line(std::string_view text, std::vector<LogEvent>& out) {
    if (ended_)
        return;
    // Handles CRLF line endings.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    // Only lines starting with the case-sensitive "data:" carry events; blank lines, comments and
    // other fields are ignored.
    if (text.substr(0, 5) != "data:")
        return;
    std::string_view payload = strip_blanks_left(text.substr(5));
    if (strip_blanks_right(payload) == "END_OF_LOG") {
        ended_ = true;
        return;
    }
    if (payload.empty())
        return;
    // Only a JSON object becomes a structured event. "data: 42" parses as a number and is kept as
    // the text "42". The raw payload keeps any trailing blanks.
    auto parsed = try_parse(payload);
    if (parsed && parsed->is_object())
        out.push_back(event_from_json(*parsed));
    else
        out.push_back(text_event(std::string(payload)));
}

// A number is taken as seconds. A string may end in 's' or 'S' ("1.5s" gives 1.5). Any other
// string, e.g. "3m", or any other type gives 0.
double parse_duration(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return 0;
    std::string text = value.get<std::string>();
    if (!text.empty() && (text.back() == 's' || text.back() == 'S'))
        text.pop_back();
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return seconds;
}

// An unsigned value above INT64_MAX gives the fallback, and a float is truncated toward zero. A
// string may carry one leading '+' ("+12" gives 12). An empty, partly numeric or out-of-range
// string gives the fallback.
std::int64_t parse_int64(const Json& value, std::int64_t fallback) {
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(u);
    }
    if (value.is_number_float())
        return static_cast<std::int64_t>(value.get<double>());
    if (!value.is_string())
        return fallback;
    const std::string& text = value.get_ref<const std::string&>();
    std::int64_t result = 0;
    const char* begin = text.data();
    if (!text.empty() && text.front() == '+')
        ++begin;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), result);
    if (ec != std::errc() || end != text.data() + text.size() || begin == end)
        return fallback;
    return result;
}

// Accepts either delay seconds or an HTTP date read by curl_getdate. A negative count or an
// unreadable date gives nullopt. A date already past gives 0. A date 30 seconds after now gives
// 30s.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    value = strip_blanks_right(strip_blanks_left(value));
    if (value.empty())
        return std::nullopt;
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size())
        return seconds < 0 ? std::nullopt : std::optional(std::chrono::seconds(seconds));
    // curl_getdate needs a NUL-terminated string, which a string_view does not guarantee.
    std::string text(value);
    time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    auto delta = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::from_time_t(when) - now);
    return delta.count() < 0 ? std::chrono::seconds(0) : delta;
}

// ---- RPC answers ----

std::string text_of(const Json& object, const char* key) {
    // A missing or null member gives an empty string. A non-string is returned as JSON text, e.g.
    // 7 gives "7".
    const Json* value = support::json::member(object, key);
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

// Only a JSON true or the string "true" in any letter case counts; 1 or "yes" give false.
bool bool_of(const Json& object, const char* key) {
    const Json* value = support::json::member(object, key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string())
        return support::text::to_lower(value->get<std::string>()) == "true";
    return false;
}

// A missing member gives 0; otherwise parse_int64 applies with its default fallback.
std::int64_t int_of(const Json& object, const char* key) {
    const Json* value = support::json::member(object, key);
    return value ? parse_int64(*value) : 0;
}

// Objects holding "ref" contribute that member's text. Nulls are skipped and other non-strings are
// kept as JSON text.
std::vector<std::string> texts_of(const Json& object, const char* key) {
    std::vector<std::string> items;
    const Json* value = support::json::member(object, key);
    if (!value || !value->is_array())
        return items;
    for (const Json& item : *value)
        if (item.is_string())
            items.push_back(item.get<std::string>());
        else if (item.is_object() && item.contains("ref"))
            items.push_back(text_of(item, "ref"));
        else if (!item.is_null())
            items.push_back(item.dump());
    return items;
}

const Json& array_of(const Json& object, const char* key) {
    // A static empty array keeps the returned reference valid when the member is missing or not an
    // array.
    static const Json empty = Json::array();
    const Json* value = support::json::member(object, key);
    return value && value->is_array() ? *value : empty;
}

namespace {

// Statuses not listed give an empty phrase.
std::string reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace

// An empty or unparsable body gives nullopt, which the callers treat as "no JSON answer".
std::optional<Json> parse_answer(std::string_view body) {
    if (body.empty())
        return std::nullopt;
    try {
        return support::json::parse_lenient(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A "code" in the body counts only in 400–999. For example, "404" as a string gives 404, while 5
// or 1200 leave the HTTP status in charge.
std::optional<int> error_code(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object())
        return std::nullopt;
    const Json* code = support::json::member(*answer, "code");
    if (!code)
        return std::nullopt;
    std::int64_t value = parse_int64(*code, 0);
    if (value >= 400 && value < 1000)
        return static_cast<int>(value);
    return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after_of(const http::Response& response) {
    auto value = response.header("Retry-After");
    if (!value)
        return std::nullopt;
    return parse_retry_after(*value, std::chrono::system_clock::now());
}

// The message comes from the first of these that applies: the answer's "message"; the stripped
// body, if it is one line of at most 200 bytes of valid UTF-8 not starting with '<' (which screens
// out HTML pages); or the reason phrase. Retry-After is read only for status 429.
ApiError error_from(const http::Response& response, const std::optional<Json>& answer) {
    int status = static_cast<int>(response.status);
    if (auto code = error_code(answer))
        status = *code;
    std::string message;
    if (answer && answer->is_object())
        message = text_of(*answer, "message");
    if (message.empty()) {
        std::string body = support::text::strip(response.body);
        bool plain = !body.empty() && body.size() <= 200 && body.find('\n') == std::string::npos &&
                     body.front() != '<' && support::text::is_valid_utf8(body);
        message = plain ? body : reason_phrase(status);
    }
    return ApiError(status, message, status == 429 ? retry_after_of(response) : std::nullopt);
}

// Parses the body itself, then passes the message through http::redact with the request URL,
// keeping the status and retry delay.
ApiError transfer_error_from(const http::Response& response, const std::string& url) {
    ApiError error = error_from(response, parse_answer(response.body));
    return ApiError(error.status(), http::redact(error.message(), url, nullptr),
                    error.retry_after());
}

}  // namespace kaggle::detail
