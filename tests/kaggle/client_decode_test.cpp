// Reading service answers: the live log's server-sent events, whole-log answers, durations,
// 64-bit integers and Retry-After values; and how URLs appear in messages.
#include "kaggle/http.h"
#include "kaggle/internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using kaggle::Json;
using kaggle::LogEvent;
using kaggle::detail::SseParser;

// Builds an expected event with an empty stream name and a time of 0 unless given, which is what
// the parsers produce when the payload lacks those fields.
LogEvent ev(std::optional<std::string> data, std::string stream = "", double time = 0) {
    return LogEvent{std::move(data), std::move(stream), time};
}

// Renders events as one comparable string so a failed EXPECT_EQ shows every field: data goes
// through Json's dump, so null data prints as null while empty text prints as "", and
// std::to_string gives six decimals, e.g. time 1.5 prints as 1.500000.
std::string show(const std::vector<LogEvent>& events) {
    std::string out;
    for (const auto& e : events)
        out += "[" + (e.data ? Json(*e.data).dump() : std::string("null")) + " " + e.stream_name +
               " " + std::to_string(e.time) + "]";
    return out;
}

// One parser run: chunks are fed in order, expected lists every event from feed and finish
// together, and ended is what the parser reports afterwards.
struct SseCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<LogEvent> expected;
    bool ended;
};

// Each case cuts the stream at awkward places (inside the field name, before a carriage return,
// inside END_OF_LOG) to show that events do not depend on chunk boundaries.
TEST(SseParser, TurnsChunksIntoEvents) {
    const std::vector<SseCase> cases = {
        {"one event per data line, chunks split anywhere",
         {"da", "ta: {\"stream_name\":\"stdout\",\"time\":1.5,\"data\":\"a\\n\"}\n", "\nd",
          "ata: {\"data\":\"b\"}\r\n\r\n"},
         {ev("a\n", "stdout", 1.5), ev("b")},
         false},
        {"payload that is not JSON is the event's text",
         {"data: hello world\n"},
         {ev("hello world")},
         false},
        {"leading blanks of the payload are stripped, with or without a space after the colon",
         {"data:    {\"data\":\"x\"}\n", "data:{\"data\":\"y\"}\n", "data:\t plain\n"},
         {ev("x"), ev("y"), ev("plain")},
         false},
        {"blank, comment and other field lines are skipped",
         {": keep-alive\n\nevent: log\nid: 3\nretry: 10\ndata: {\"data\":\"z\"}\n"},
         {ev("z")},
         false},
        {"END_OF_LOG ends the stream and later lines are ignored",
         {"data: {\"data\":\"a\"}\ndata: END_OF_LOG\ndata: {\"data\":\"late\"}\n"},
         {ev("a")},
         true},
        {"END_OF_LOG split across chunks, with a carriage return",
         {"data: END_OF", "_LOG\r", "\n"},
         {},
         true},
        {"a JSON value that is not an object is text",
         {"data: 42\n", "data: [1, 2]\n"},
         {ev("42"), ev("[1, 2]")},
         false},
        {"an event without data, or with null data, still counts",
         {"data: {\"stream_name\":\"stderr\",\"time\":2}\n", "data: {\"data\":null}\n"},
         {ev(std::nullopt, "stderr", 2), ev(std::nullopt)},
         false},
        {"an empty text is an event, a number is given as text",
         {"data: {\"data\":\"\"}\ndata: {\"data\":7}\n"},
         {ev(""), ev("7")},
         false},
        {"the last line is delivered when the stream closes without a line break",
         {"data: {\"data\":\"a\"}\ndata: {\"data\":\"tail\"}"},
         {ev("a"), ev("tail")},
         false},
        {"an empty data line is no event", {"data:\ndata:   \n"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parser per case, so no partial line or ended flag carries over from the previous
        // case.
        SseParser parser;
        std::vector<LogEvent> got;
        // Events from every feed are kept in arrival order; finish is then needed to flush a last
        // line that never got its line break, as in the "tail" case.
        for (const auto& chunk : c.chunks)
            for (auto& e : parser.feed(chunk))
                got.push_back(e);
        for (auto& e : parser.finish())
            got.push_back(e);
        EXPECT_EQ(show(got), show(c.expected));
        // Only a data line reading END_OF_LOG sets ended; a stream that just stops, even after a
        // complete line, leaves it false.
        EXPECT_EQ(parser.ended(), c.ended);
    }
}

// Feeds 20 chunks of 1 << 20 = 1,048,576 bytes with no line break, so the unfinished line grows to
// about 20 MiB; the parser must throw TransportError at some point rather than keep buffering.
TEST(SseParser, RefusesAnEndlessLine) {
    SseParser parser;
    std::string chunk(1 << 20, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i)
                parser.feed(chunk);
        },
        kaggle::TransportError);
}

// parse_log_body takes a whole answer at once: a JSON array or object gives events, and anything
// that is not complete, valid JSON of those shapes falls back to one event per line of text.
TEST(LogBody, ReadsWholeLogAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<LogEvent> expected;
    };
    const std::vector<Case> cases = {
        {"JSON array of events",
         R"([{"stream_name":"stdout","time":0.5,"data":"one\n"},{"data":"two"}])",
         {ev("one\n", "stdout", 0.5), ev("two")}},
        {"a single object is one event", R"({"data":"only"})", {ev("only")}},
        {"an empty array has no events", "[]", {}},
        {"text that is not JSON is one event per line, line breaks kept",
         "first\nsecond\r\nlast",
         {ev("first\n"), ev("second\r\n"), ev("last")}},
        {"a JSON array that is cut short is text", "[{\"data\":\"a\"}", {ev("[{\"data\":\"a\"}")}},
        {"an empty body has no events", "", {}},
        {"an array followed by a NUL byte and more is text, nothing dropped",
         std::string("[]\0tail\n", 8), {ev(std::string("[]\0tail\n", 8))}},
        {"elements of every kind, nested values in their JSON form",
         R"([{"data":{"a":[1,{"b":null}]},"time":2},"plain",null,7,{"data":null}])",
         {ev(R"({"a":[1,{"b":null}]})", "", 2), ev("plain"), ev(std::nullopt), ev("7"),
          ev(std::nullopt)}},
        {"an array nested too deeply is text",
         "[" + std::string(600, '[') + std::string(601, ']'),
         {ev("[" + std::string(600, '[') + std::string(601, ']'))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared through show, so data, stream name and time must all match, and null data
        // differs from empty text.
        EXPECT_EQ(show(kaggle::detail::parse_log_body(c.body)), show(c.expected));
    }
}

// take_text_member pulls the named top-level text member out of body, decodes it into the out
// parameter, and returns the rest of the answer parsed with that member set to "". It returns
// nullopt whenever the whole answer would not parse.
TEST(LogAnswer, TheLogIsDecodedInPlaceAndTheRestParsedAsUsual) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> log;   // nullopt: untouched
        std::optional<std::string> rest;  // the answer without the log; nullopt: not JSON
    };
    const std::vector<Case> cases = {
        {"every escape",
         R"({"files":[{"fileName":"a"}],"log":"q\"b\\s\/n\nt\tr\rf\fb\bé\u00e9\ud83d\ude00\u20ac","nextPageToken":"t"})",
         "q\"b\\s/n\nt\tr\rf\fb\b\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac",
         R"({"files":[{"fileName":"a"}],"log":"","nextPageToken":"t"})"},
        {"blanks around the member", " { \"log\" : \"x\" } ", "x", R"({"log":""})"},
        {"a nested log or a log in a text is not the answer's log",
         R"({"files":[{"log":"inner"}],"note":"\"log\":\"no\"","log":"outer"})", "outer",
         R"({"files":[{"log":"inner"}],"note":"\"log\":\"no\"","log":""})"},
        {"no log member", R"({"files":[]})", std::nullopt, R"({"files":[]})"},
        // As the parser reads the answer: a byte-order mark skipped, a repeated member's last
        // value.
        {"after a byte-order mark", "\xEF\xBB\xBF{\"log\":\"x\",\"n\":1}", "x",
         R"({"log":"","n":1})"},
        {"a member given twice", R"({"log":"first","n":1,"log":"last"})", "last",
         R"({"log":"","n":1})"},
        {"a member given again as no text", R"({"log":"first","log":[1]})", std::nullopt,
         R"({"log":[1]})"},
        {"a log that is not text stays in the answer", R"({"log":[1]})", std::nullopt,
         R"({"log":[1]})"},
        {"an unknown escape", R"({"log":"a\qb"})", std::nullopt, std::nullopt},
        {"a lone surrogate", R"({"log":"\udc00"})", std::nullopt, std::nullopt},
        {"a raw line break", "{\"log\":\"a\nb\"}", std::nullopt, std::nullopt},
        {"the rest broken", R"({"log":"a",})", std::nullopt, std::nullopt},
        {"invalid UTF-8", "{\"log\":\"\xff\"}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        // The sentinel shows whether take_text_member wrote the log at all; cases with nullopt for
        // log expect it unchanged.
        std::string log = "untouched";
        std::optional<Json> rest = kaggle::detail::take_text_member(body, "log", log);
        EXPECT_EQ(rest, c.rest ? std::optional(Json::parse(*c.rest)) : std::nullopt);
        // The log is checked only when the answer parsed, since the cases give no expected log for
        // a refused answer.
        if (c.rest) {
            EXPECT_EQ(log, c.log.value_or("untouched"));
        }
    }
}

// A duration arrives as text ending in s or as a plain number of seconds; anything else, including
// trailing bytes as in "1.5sx", null or empty text, yields 0.
TEST(Decode, Durations) {
    struct Case {
        Json value;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"151.500s", 151.5}, {"0s", 0},  {"151s", 151}, {"3600s", 3600}, {"-1.5s", -1.5},
        {12.25, 12.25},      {"abc", 0}, {nullptr, 0},  {"", 0},         {"1.5sx", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_DOUBLE_EQ(kaggle::detail::parse_duration(c.value), c.seconds);
    }
}

// parse_int64 accepts a JSON integer, a JSON number or decimal text, and returns the given
// fallback (-1 here) for anything else. 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so these cases show that text and integers are not read through a double. 1.9 truncates to 1.
TEST(Decode, Int64AsNumberOrText) {
    struct Case {
        Json value;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {5, 5},
        {"5", 5},
        {"-3", -3},
        {"9007199254740993", 9007199254740993LL},
        {Json(9007199254740993LL), 9007199254740993LL},
        {1.9, 1},
        {"x", -1},
        {"12x", -1},
        {"", -1},
        {nullptr, -1},
        {Json::array(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(kaggle::detail::parse_int64(c.value, -1), c.expected);
    }
}

TEST(Decode, RetryAfter) {
    using namespace std::chrono;
    // Wed, 21 Oct 2015 07:28:00 GMT
    const system_clock::time_point date = system_clock::from_time_t(1445412480);
    struct Case {
        const char* value;
        system_clock::time_point now;
        std::optional<seconds> expected;
    };
    // Whole seconds may have blanks around them. A date is measured from now: now 10 s before it
    // gives 10 s, and a date already past gives 0 rather than a negative wait. Negative, wordy or
    // empty values give nullopt.
    const std::vector<Case> cases = {
        {"3", date, seconds(3)},
        {" 120 ", date, seconds(120)},
        {"Wed, 21 Oct 2015 07:28:00 GMT", date - seconds(10), seconds(10)},
        {"Wed, 21 Oct 2015 07:28:00 GMT", date + seconds(10), seconds(0)},
        {"-1", date, std::nullopt},
        {"soon", date, std::nullopt},
        {"", date, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // now is passed in rather than read from the clock, so the date cases give fixed results.
        EXPECT_EQ(kaggle::detail::parse_retry_after(c.value, c.now), c.expected);
    }
}

// describe keeps the method, scheme, host, port and path but drops user info, the query and the
// fragment; redact removes those same parts wherever the URL appears in libcurl's text and masks
// the credential key as ***.
TEST(Messages, NeverQuoteASignatureUserInfoOrTheKey) {
    const kaggle::Credentials credentials{"tester", "0123456789abcdef"};
    struct Case {
        std::string url;
        std::string libcurl_text;
        std::string described;
        std::string redacted;
    };
    // In the third case only "?sig=1" is cut, leaving two spaces. In the last case the @ sits in
    // the path, not before the host, so nothing is removed.
    const std::vector<Case> cases = {
        {"https://storage.example.com/b/o?X-Goog-Signature=f00d", "Failed to connect",
         "GET https://storage.example.com/b/o", "Failed to connect"},
        {"https://u:pw@host.example/p?sig=1#frag",
         "Issue with https://u:pw@host.example/p?sig=1#frag: refused", "GET https://host.example/p",
         "Issue with https://host.example/p: refused"},
        {"https://host.example/p?sig=1", "bad query ?sig=1 given", "GET https://host.example/p",
         "bad query  given"},
        {"http://127.0.0.1:9/v1/x", "auth 0123456789abcdef refused", "GET http://127.0.0.1:9/v1/x",
         "auth *** refused"},
        {"https://host.example/a@b/c", "Not found", "GET https://host.example/a@b/c", "Not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(kaggle::http::describe("GET", c.url), c.described);
        // Credentials are passed by pointer so that redact can mask the key inside text that does
        // not contain the URL.
        EXPECT_EQ(kaggle::http::redact(c.libcurl_text, c.url, &credentials), c.redacted);
    }
}

}  // namespace

namespace {

// The outcome of one streamed read: text gathers every piece the callback received, rest is what
// finish returned, and most_held is the largest held() seen after any feed.
struct Read {
    std::string text;
    std::optional<Json> rest;
    std::size_t most_held = 0;
};

// The answer fed to a TextMemberReader in pieces of `size` bytes (0: whole).
Read read_in_pieces(std::string_view body, std::size_t size) {
    Read read;
    kaggle::detail::TextMemberReader reader("log",
                                            [&](std::string_view piece) { read.text += piece; });
    // Size 0 means one feed of the whole body; the max with 1 keeps the step above zero so the
    // loop always advances, and an empty body gets no feed at all, only finish.
    const std::size_t step = size == 0 ? std::max<std::size_t>(body.size(), 1) : size;
    for (std::size_t at = 0; at < body.size(); at += step) {
        reader.feed(body.substr(at, step));
        // held is sampled after each feed, so most_held measures what the reader buffers between
        // pieces.
        read.most_held = std::max(read.most_held, reader.held());
    }
    read.rest = reader.finish();
    return read;
}

// An answer read as it arrives gives the same log text and the same rest of the answer
// wherever the chunks are cut: inside an escape, a surrogate pair, a multi-byte character,
// a key, the byte-order mark.
TEST(LogAnswer, ReadAsItArrivesTheSameWhereverTheAnswerIsCut) {
    struct Case {
        const char* name;
        std::string body;
        std::string log;
        std::optional<std::string> rest;  // nullopt: not JSON
    };
    // Unlike take_text_member, the streamed reader hands text on as it decodes, so a repeated
    // member makes the answer fail with the first value already delivered, and a broken rest or a
    // cut inside the log still leaves the text read so far.
    const std::vector<Case> cases = {
        {"every escape",
         R"({"files":[{"fileName":"a"}],"log":"q\"b\\s\/n\nt\tr\rf\fb\bé\u00e9\ud83d\ude00\u20ac","nextPageToken":"t"})",
         "q\"b\\s/n\nt\tr\rf\fb\b\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac",
         R"({"files":[{"fileName":"a"}],"log":"","nextPageToken":"t"})"},
        {"blanks and a byte-order mark", "\xEF\xBB\xBF { \"log\" : \"x\" , \"n\" : 1 } ", "x",
         R"({"log":"","n":1})"},
        {"a nested log or a log in a text is not the answer's log",
         R"({"files":[{"log":"inner"}],"note":"\"log\":\"no\"","log":"outer"})", "outer",
         R"({"files":[{"log":"inner"}],"note":"\"log\":\"no\"","log":""})"},
        {"no log member", R"({"files":[]})", "", R"({"files":[]})"},
        {"a key written with escapes", R"({"l\u006fg":"x\n"})", "x\n", R"({"log":""})"},
        {"a log that is not text stays in the answer", R"({"log":[1]})", "", R"({"log":[1]})"},
        {"a JSON error on a 2xx", R"({"code":403,"message":"no"})", "",
         R"({"code":403,"message":"no"})"},
        {"not an object", R"(["log","x"])", "", R"(["log","x"])"},
        {"a member given twice", R"({"log":"first","log":"last"})", "first", std::nullopt},
        {"an unknown escape", R"({"log":"a\qb"})", "", std::nullopt},
        {"a lone surrogate", R"({"log":"\udc00"})", "", std::nullopt},
        {"a high surrogate without its pair", R"({"log":"\ud83dx"})", "", std::nullopt},
        {"a raw line break", "{\"log\":\"a\nb\"}", "", std::nullopt},
        {"the rest broken", R"({"log":"a",})", "a", std::nullopt},
        {"cut inside the log", R"({"log":"abc)", "abc", std::nullopt},
        {"invalid UTF-8", "{\"log\":\"\xff\"}", "", std::nullopt},
        {"a character cut at the end", "{\"log\":\"\xc3", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The single-feed read is the reference that every cut read must match.
        const Read whole = read_in_pieces(c.body, 0);
        EXPECT_EQ(whole.rest, c.rest ? std::optional(Json::parse(*c.rest)) : std::nullopt);
        if (c.rest) {
            EXPECT_EQ(whole.text, c.log);
        }
        // Every piece size from 1 byte up to the whole body is tried; ASSERT stops at the first
        // size that differs, so one fault does not flood the output with failures for every other
        // size.
        for (std::size_t size = 1; size <= c.body.size(); ++size) {
            const Read cut = read_in_pieces(c.body, size);
            ASSERT_EQ(cut.rest, whole.rest) << "pieces of " << size;
            if (c.rest) {
                ASSERT_EQ(cut.text, whole.text) << "pieces of " << size;
            }
        }
    }
}

// A long log goes through while the reader holds only the small rest of the answer.
TEST(LogAnswer, ALongLogIsNeverHeldWhole) {
    // Each line carries a quote, a backslash and a two-byte é, so the dumped answer is full of
    // escapes; 20000 lines push the body past 500000 bytes.
    std::string log_text;
    for (int i = 0; i < 20000; ++i)
        log_text += "line " + std::to_string(i) + " \"quoted\" \\ \xc3\xa9\n";
    const std::string body =
        Json{{"files", Json::array()}, {"log", log_text}, {"nextPageToken", ""}}.dump();
    ASSERT_GT(body.size(), 500000u);
    const Read read = read_in_pieces(body, 4096);
    EXPECT_EQ(read.text, log_text);
    EXPECT_EQ(read.rest, Json::parse(R"({"files":[],"log":"","nextPageToken":""})"));
    // Fewer than 100 bytes held while the log alone is over half a megabyte means the reader keeps
    // only the JSON around the log, never the log text itself.
    EXPECT_LT(read.most_held, 100u);
}

}  // namespace

namespace {

// Events as text, their data bytes as they are (a line of an answer need not be UTF-8).
std::string show_bytes(const std::vector<LogEvent>& events) {
    // The data goes in quotes as raw bytes, not through Json, so answers whose lines are not valid
    // UTF-8 compare byte for byte.
    std::string out;
    for (const auto& e : events)
        out += "[" + (e.data ? "'" + *e.data + "'" : std::string("null")) + " " + e.stream_name +
               " " + std::to_string(e.time) + "]";
    return out;
}

// The outcome of one streamed whole-log read: the events handed to the callback, whether a
// TransportError ended the read, and the largest held() seen after any feed.
struct BodyRead {
    std::vector<LogEvent> events;
    bool failed = false;
    std::size_t most_held = 0;
};

// A whole-log answer fed to a LogBodyReader in pieces of `size` bytes (0: whole).
BodyRead read_body_in_pieces(std::string_view body, std::size_t size) {
    BodyRead read;
    // The label is what the error message must name; the catch below checks for it.
    kaggle::detail::LogBodyReader reader("me/run",
                                         [&](const LogEvent& e) { read.events.push_back(e); });
    const std::size_t step = size == 0 ? std::max<std::size_t>(body.size(), 1) : size;
    // Events handed on before a TransportError stay in read.events, so the second half of the test
    // can check what came out before the failure.
    try {
        for (std::size_t at = 0; at < body.size(); at += step) {
            reader.feed(body.substr(at, step));
            read.most_held = std::max(read.most_held, reader.held());
        }
        reader.finish();
    } catch (const kaggle::TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("me/run"), std::string::npos) << e.what();
        read.failed = true;
    }
    return read;
}

// A whole-log answer read as it arrives gives the events of the whole answer wherever it is
// cut; an array that breaks after events were handed on is an error after them.
TEST(LogBody, ReadAsItArrivesTheSameWhereverTheAnswerIsCut) {
    // Bodies that must never fail when streamed and must give exactly parse_log_body's events.
    // Broken arrays such as "[,1]" or one cut short before any event completes fall back to text
    // just as in parse_log_body.
    const std::string same[] = {
        R"([{"stream_name":"stdout","time":0.5,"data":"one\n"},{"data":"two"}])",
        R"({"data":"only"})",
        "\xEF\xBB\xBF {\"data\":\"after a mark\"}",
        "[]",
        " [ ] \n",
        "first\nsecond\r\nlast",
        "\xEF\xBB\xBFtext after a mark\n",
        "\xEF\xBB\xBF",
        "",
        "  \n",
        std::string("[]\0tail\n", 8),
        R"([{"data":{"a":[1,{"b":null}]},"time":2},"plain",null,7,-0.5e3,true,{"data":null}])",
        "[" + std::string(600, '[') + std::string(601, ']'),
        "[{\"data\":\"bad \xff\"}, 1]\n",
        "[,1]",
        "[{\"data\":\"a\"",
    };
    for (const std::string& body : same) {
        const std::string expected = show_bytes(kaggle::detail::parse_log_body(body));
        // Sizes start at 0, the whole body in one feed, and run up to the body's length.
        for (std::size_t size = 0; size <= body.size(); ++size) {
            const BodyRead read = read_body_in_pieces(body, size);
            ASSERT_FALSE(read.failed) << body << " in pieces of " << size;
            ASSERT_EQ(show_bytes(read.events), expected) << body << " in pieces of " << size;
        }
    }
    // Each of these arrays breaks only after a complete element, so the events before the break
    // have already gone to the callback; the streamed read must keep them and then fail instead of
    // turning the body into text. Compare "[{\"data\":\"a\"" above, which breaks before any
    // element is complete.
    const std::pair<std::string, std::vector<LogEvent>> broken_after_events[] = {
        {R"([{"data":"a"})", {ev("a")}},
        {R"([{"data":"a"},{"data":"b"}] x)", {ev("a"), ev("b")}},
        {R"([{"data":"a"},])", {ev("a")}},
        {R"([{"data":"a"},{"data":"\q"}])", {ev("a")}},
    };
    for (const auto& [body, handed] : broken_after_events) {
        for (std::size_t size = 0; size <= body.size(); ++size) {
            const BodyRead read = read_body_in_pieces(body, size);
            ASSERT_TRUE(read.failed) << body << " in pieces of " << size;
            ASSERT_EQ(show_bytes(read.events), show_bytes(handed)) << body << " in pieces of " << size;
        }
    }
}

// A long whole-log answer, array or lines, goes through holding one event at a time.
TEST(LogBody, ALongAnswerIsHeldOneEventAtATime) {
    // The same 20000 events built twice, as one JSON array and as plain lines; largest records the
    // longest single event in its JSON form.
    std::string array = "[";
    std::string lines;
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        // The repeated x count of i % 50 varies event lengths, so events straddle the 4096-byte
        // feeds at changing offsets.
        const std::string data = "line " + std::to_string(i) + std::string(i % 50, 'x') + "\n";
        const std::string event =
            Json{{"stream_name", "stdout"}, {"time", i * 0.5}, {"data", data}}.dump();
        array += (i ? "," : "") + event;
        lines += data;
        largest = std::max(largest, event.size());
    }
    array += "]";
    for (const std::string& body : {array, lines}) {
        const BodyRead read = read_body_in_pieces(body, 4096);
        EXPECT_FALSE(read.failed);
        EXPECT_EQ(read.events.size(), 20000u);
        // most_held never exceeds the longest single event, so the reader holds at most one
        // event's bytes, never the array or the text as a whole.
        EXPECT_LE(read.most_held, largest);
    }
}

}  // namespace
