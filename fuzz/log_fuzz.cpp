// The run log readers over any bytes.
//  - The live stream's event parser gives the same events whether the bytes arrive whole or
//    cut into pieces at any points (the first input byte picks the cuts), and nothing after
//    the end marker.
//  - A non-SSE log body: text that is not JSON comes back as its lines, which put together
//    give the body exactly; a JSON array gives one event per element; whatever is delivered
//    is the same whether collected or handed over one at a time.
//  - An answer with a large text member: the member taken out in place equals the member of
//    the ordinarily parsed answer, and the rest of the answer is the same.
//  - The same answer read as it arrives gives the same text and rest whether fed whole or in
//    pieces, and, when it reads as JSON, what the in-place reading gives (a member given twice
//    aside, which only the reading as it arrives refuses).
//  - A non-SSE log body read as it arrives gives the same events whether fed whole or in
//    pieces; when it does not fail they are the events of the whole body, and when it fails
//    the whole body was read as lines (an array broken after the events handed on).
//  - A one-shot log read as it arrives gives the same text whether fed whole or in pieces; when
//    it does not fail it is the readable text of the whole log, and when it fails the whole
//    log was a list of events broken after the text it handed on.
#include <string>
#include <vector>

#include "fuzz.h"
#include "kaggle/internal.h"
#include "support/errors.h"
#include "support/json.h"
#include "tarrow/api/api.h"

namespace {

using kaggle::LogEvent;
using kaggle::detail::SseParser;

// Every event of `bytes` fed in pieces (fuzz::in_pieces).
std::vector<LogEvent> sse_events(std::string_view bytes, std::uint8_t step, bool& threw) {
    SseParser parser;
    std::vector<LogEvent> events;
    threw = false;
    try {
        fuzz::in_pieces(bytes, step, [&](std::string_view piece) {
            for (auto& event : parser.feed(piece))
                events.push_back(std::move(event));
        });
        for (auto& event : parser.finish())
            events.push_back(std::move(event));
    } catch (const kaggle::TransportError&) {
        threw = true;  // a line over the length cap
    }
    return events;
}

void check_sse(std::string_view bytes, std::uint8_t step) {
    bool whole_threw = false;
    bool cut_threw = false;
    const auto whole = sse_events(bytes, 0, whole_threw);
    const auto cut = sse_events(bytes, step, cut_threw);
    if (!whole_threw && !cut_threw)
        FUZZ_CHECK(whole == cut);
    // Nothing is read past the end marker: events after it in the input never show.
    SseParser parser;
    parser.feed(std::string(bytes) + "\ndata: END_OF_LOG\n");
    FUZZ_CHECK(parser.ended());
    FUZZ_CHECK(parser.feed("data: {\"data\": \"late\"}\n").empty());
    FUZZ_CHECK(parser.finish().empty());
}

void check_body(std::string_view body) {
    std::vector<LogEvent> handed;
    bool threw = false;
    try {
        kaggle::detail::for_each_log_event(body, [&](const LogEvent& e) { handed.push_back(e); });
    } catch (const support::Error&) {
        threw = true;
        // A broken answer delivers nothing.
        FUZZ_CHECK(handed.empty());
    }
    if (threw)
        return;
    FUZZ_CHECK(kaggle::detail::parse_log_body(body) == handed);

    std::optional<support::json::Json> parsed;
    try {
        parsed = support::json::parse_lenient(body);
    } catch (const support::Error&) {
    }
    if (parsed && parsed->is_array()) {
        FUZZ_CHECK(handed.size() == parsed->size());
    } else if (!parsed || !parsed->is_object()) {
        std::string joined;
        for (const auto& event : handed) {
            FUZZ_CHECK(event.data.has_value());
            FUZZ_CHECK(!event.data->empty());
            joined += *event.data;
        }
        FUZZ_CHECK(joined == body);
    }
}

void check_text_member(std::string_view body) {
    std::string taken_from(body);
    std::string text = "untouched";
    const auto rest = kaggle::detail::take_text_member(taken_from, "log", text);
    const auto whole = kaggle::detail::parse_answer(body);
    FUZZ_CHECK(rest.has_value() == whole.has_value());
    if (!whole)
        return;
    const auto* member = support::json::member(*whole, "log");
    if (member && member->is_string()) {
        FUZZ_CHECK(text == member->get<std::string>());
        auto expected = *whole;
        expected["log"] = "";
        FUZZ_CHECK(*rest == expected);
    } else {
        FUZZ_CHECK(text == "untouched");
        FUZZ_CHECK(*rest == *whole);
    }
}

struct Arrived {
    std::string text;
    std::optional<support::json::Json> rest;
    bool failed = false;
};

Arrived answer_in_pieces(std::string_view body, std::uint8_t step) {
    Arrived out;
    kaggle::detail::TextMemberReader reader("log",
                                            [&](std::string_view piece) { out.text += piece; });
    fuzz::in_pieces(body, step, [&](std::string_view piece) { reader.feed(piece); });
    out.rest = reader.finish();
    return out;
}

void check_text_member_arriving(std::string_view body, std::uint8_t step) {
    const Arrived whole = answer_in_pieces(body, 0);
    const Arrived cut = answer_in_pieces(body, step);
    FUZZ_CHECK(whole.rest == cut.rest);
    if (!whole.rest)
        return;
    FUZZ_CHECK(whole.text == cut.text);
    std::string taken_from(body);
    std::string text;
    const auto in_place = kaggle::detail::take_text_member(taken_from, "log", text);
    FUZZ_CHECK(in_place.has_value());
    const auto* member = support::json::member(*in_place, "log");
    if (member && member->is_string() && member->get<std::string>().empty())
        FUZZ_CHECK(whole.text == text);
}

struct BodyArrived {
    std::vector<LogEvent> events;
    bool failed = false;
};

BodyArrived body_in_pieces(std::string_view body, std::uint8_t step) {
    BodyArrived out;
    kaggle::detail::LogBodyReader reader("fuzz/run",
                                         [&](const LogEvent& e) { out.events.push_back(e); });
    try {
        fuzz::in_pieces(body, step, [&](std::string_view piece) { reader.feed(piece); });
        reader.finish();
    } catch (const kaggle::TransportError&) {
        out.failed = true;
    }
    return out;
}

void check_body_arriving(std::string_view body, std::uint8_t step) {
    const BodyArrived whole = body_in_pieces(body, 0);
    const BodyArrived cut = body_in_pieces(body, step);
    FUZZ_CHECK(whole.failed == cut.failed);
    FUZZ_CHECK(whole.events == cut.events);
    if (!whole.failed)
        FUZZ_CHECK(whole.events == kaggle::detail::parse_log_body(body));
}

Arrived log_in_pieces(std::string_view blob, std::uint8_t step) {
    Arrived out;
    tarrow::api::detail::LogTextReader reader([&](std::string_view piece) { out.text += piece; });
    try {
        fuzz::in_pieces(blob, step, [&](std::string_view piece) { reader.feed(piece); });
        reader.finish();
    } catch (const support::Error&) {
        out.failed = true;
    }
    return out;
}

void check_log_arriving(std::string_view blob, std::uint8_t step) {
    const Arrived whole = log_in_pieces(blob, 0);
    const Arrived cut = log_in_pieces(blob, step);
    FUZZ_CHECK(whole.failed == cut.failed);
    FUZZ_CHECK(whole.text == cut.text);
    const std::string readable = tarrow::api::detail::readable_log(blob);
    if (!whole.failed) {
        FUZZ_CHECK(whole.text == readable);
    } else {
        FUZZ_CHECK(readable == blob);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Cursor cursor(data, size);
    const std::uint8_t step = cursor.byte();
    const std::string_view bytes = cursor.rest();
    check_sse(bytes, step);
    check_body(bytes);
    check_text_member(bytes);
    check_text_member_arriving(bytes, step);
    check_log_arriving(bytes, step);
    check_body_arriving(bytes, step);
    return 0;
}
