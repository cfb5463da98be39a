// Reading service answers: log events (the live stream's server-sent events and the whole-log
// answers), durations, 64-bit integers and Retry-After values.
#include "kaggle/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace kaggle::detail {

namespace {

// The longest line the live stream may send; a longer one means the answer is not a log.
constexpr std::size_t MAX_SSE_LINE = std::size_t{16} << 20;

std::string_view strip_blanks_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

std::string_view strip_blanks_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<Json> try_parse(std::string_view text) {
    try {
        return support::json::parse_lenient(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

LogEvent text_event(std::string text) {
    LogEvent event;
    event.data = std::move(text);
    return event;
}

}  // namespace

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
        std::size_t end = pending_.find('\n', std::max(start, search));
        if (end == std::string::npos)
            break;
        line(std::string_view(pending_).substr(start, end - start), out);
        start = end + 1;
        if (ended_)
            break;
    }
    pending_.erase(0, start);
    if (ended_)
        pending_.clear();
    if (pending_.size() > MAX_SSE_LINE)
        throw TransportError("The live log stream sent a line longer than " +
                             std::to_string(MAX_SSE_LINE) + " bytes");
    return out;
}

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
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.substr(0, 5) != "data:")
        return;
    std::string_view payload = strip_blanks_left(text.substr(5));
    if (strip_blanks_right(payload) == "END_OF_LOG") {
        ended_ = true;
        return;
    }
    if (payload.empty())
        return;
    auto parsed = try_parse(payload);
    if (parsed && parsed->is_object())
        out.push_back(event_from_json(*parsed));
    else
        out.push_back(text_event(std::string(payload)));
}

std::vector<LogEvent> parse_log_body(std::string_view body) {
    std::vector<LogEvent> events;
    auto parsed = try_parse(body);
    if (parsed && parsed->is_array()) {
        for (const Json& item : *parsed)
            events.push_back(event_from_json(item));
        return events;
    }
    if (parsed && parsed->is_object()) {
        events.push_back(event_from_json(*parsed));
        return events;
    }
    // Not a JSON log: one event per line, each keeping its line break.
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? body.size() : end + 1;
        events.push_back(text_event(std::string(body.substr(start, stop - start))));
        start = stop;
    }
    return events;
}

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

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    value = strip_blanks_right(strip_blanks_left(value));
    if (value.empty())
        return std::nullopt;
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size())
        return seconds < 0 ? std::nullopt : std::optional(std::chrono::seconds(seconds));
    std::string text(value);
    time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    auto delta = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::from_time_t(when) - now);
    return delta.count() < 0 ? std::chrono::seconds(0) : delta;
}

}  // namespace kaggle::detail
