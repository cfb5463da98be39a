// ctest-labels: threads
// Run logs: readable text of the one-shot log, the live stream's resume counts and stops,
// the progress poll.
#include "tarrow/api/api.h"

#include "kaggle/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace api = tarrow::api;

// An array of objects is turned into the joined text of its "data" fields; null, false, 0 and an
// empty string add nothing while 7 adds "7"; an array that yields no text, or that is not all
// objects, comes back exactly as given.
TEST(ReadableLog, JoinsTheDataOfEventArraysAndPassesAnythingElseThrough) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  plain text\n", "  plain text\n"},
        {"[not json", "[not json"},
        {"[1, 2]", "[1, 2]"},
        {R"([{"stream_name": "stdout"}])", R"([{"stream_name": "stdout"}])"},
        {"[]", "[]"},
        {R"([{"stream_name": "stdout", "time": 0.5, "data": "line one\n"}, {"time": 1}, {"data": "word"}])",
         "line one\nword"},
        {R"(  [{"data": "a"}, {"data": null}, {"data": ""}, {"data": false}, {"data": 0}, {"data": 7}])",
         "a7"},
        {R"([{"data": "\u00e9t\u00e9\n"}])", "\xc3\xa9t\xc3\xa9\n"},
    };
    for (const auto& [blob, text] : cases)
        EXPECT_EQ(api::detail::readable_log(blob), text) << blob;
}

// The log is handed on event by event as it is decoded, never as one joined text; anything
// that is not an array of events comes whole.
TEST(ReadableLog, HandsOnOnePiecePerEventWithText) {
    // One piece per event with text: a repeated "data" key gives its last value, and data that is
    // not a string is handed on as its JSON text, spacing included; if the blob fails JSON parsing
    // anywhere, the whole blob is handed on once.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"([{"data": "a\n"}, {"time": 1}, {"data": [1, {"k": [2]}]}, {"data": "b", "data": "c"}])",
         {"a\n", R"([1, {"k": [2]}])", "c"}},
        {R"([{"data": {"nested": {"deep": [true, null]}}, "stream_name": "stdout"}])",
         {R"({"nested": {"deep": [true, null]}})"}},
        {R"([{"data": "ok"}, 3])", {R"([{"data": "ok"}, 3])"}},
        {R"([{"data": "ok"}, {"data": "cut)", {R"([{"data": "ok"}, {"data": "cut)"}},
        {"[{\"data\": \"bad \xff\"}]", {"[{\"data\": \"bad \xff\"}]"}},
        {"", {}},
        // Escapes are decoded as a JSON parser decodes them, keys included.
        {R"([{"d\u0061ta": "\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"}])",
         {"\xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t"}},
        {R"( [ {"time": -0.5e+2, "data": "x", "n": [1, {"a": null}]} ] )", {"x"}},
        // What a JSON parser refuses is no array of events: the answer comes whole.
        {R"([{"data": "\ud83d"}])", {R"([{"data": "\ud83d"}])"}},
        {R"([{"data": "\x"}])", {R"([{"data": "\x"}])"}},
        {"[{\"data\": \"tab\there\"}]", {"[{\"data\": \"tab\there\"}]"}},
        {R"([{"data": "a", "time": 01}])", {R"([{"data": "a", "time": 01}])"}},
        {R"([{"data": "a", "time": 1e999}])", {R"([{"data": "a", "time": 1e999}])"}},
        {R"([{"data": "a"}] x)", {R"([{"data": "a"}] x)"}},
        {R"([{"data": "a"},])", {R"([{"data": "a"},])"}},
        {R"([{"data": "a" "b"}])", {R"([{"data": "a" "b"}])"}},
    };
    for (const auto& [blob, pieces] : cases) {
        std::vector<std::string> got;
        api::detail::for_each_log_text(blob, [&](std::string_view p) { got.emplace_back(p); });
        EXPECT_EQ(got, pieces) << blob;
    }
}

// What read_in_pieces observed: the text handed on, whether feed or finish threw, and the most the
// reader held after any single piece.
struct Streamed {
    std::string text;
    bool failed = false;
    std::size_t most_held = 0;
};

// The log fed to a LogTextReader in pieces of `size` bytes (0: whole).
Streamed read_in_pieces(std::string_view blob, std::size_t size) {
    // Text handed on before an exception is kept, so a failed read still shows how far it got.
    Streamed out;
    api::detail::LogTextReader reader([&](std::string_view piece) { out.text += piece; });
    // A size of 0 means one piece holding the whole blob; the max keeps the step above zero.
    const std::size_t step = size == 0 ? std::max<std::size_t>(blob.size(), 1) : size;
    try {
        for (std::size_t at = 0; at < blob.size(); at += step) {
            reader.feed(blob.substr(at, step));
            // held() is read after every piece, so most_held is the reader's peak between pieces.
            out.most_held = std::max(out.most_held, reader.held());
        }
        // finish() is where a log that ends too early is detected, as with the array that never
        // closes below.
        reader.finish();
    } catch (const std::exception&) {
        out.failed = true;
    }
    return out;
}

// A log read as it arrives gives what the whole log gives, wherever it is cut; a log that
// stops being a list of events after an event was handed on cannot be shown as it came any
// more, and is an error after what was handed on.
TEST(ReadableLog, ReadAsItArrivesTheSameWhereverTheLogIsCut) {
    // Each blob is fed in pieces of every size from 1 to its whole length, and must give exactly
    // what readable_log gives for the whole, without failing; this includes blobs that prove not
    // to be events only before any text was handed on.
    const std::string_view same[] = {
        "",
        "  plain text\n",
        " \n",
        "[not json",
        "[1, 2]",
        R"([{"stream_name": "stdout"}])",
        "[]",
        " [ ] ",
        R"([{"stream_name": "stdout", "time": 0.5, "data": "line one\n"}, {"time": 1}, {"data": "word"}])",
        R"(  [{"data": "a"}, {"data": null}, {"data": ""}, {"data": false}, {"data": 0}, {"data": 7}])",
        R"([{"data": "\u00e9t\u00e9\n"}])",
        R"([{"data": "a\n"}, {"time": 1}, {"data": [1, {"k": [2]}]}, {"data": "b", "data": "c"}])",
        R"([{"data": {"nested": {"deep": [true, null]}}, "stream_name": "stdout"}])",
        "[{\"data\": \"bad \xff\"}]",
        R"([{"d\u0061ta": "\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t"}])",
        R"( [ {"time": -0.5e+2, "data": "x}]", "n": [1, {"a": null}]} ] )",
        R"([{"data": "\ud83d"}])",
        R"([{"data": "a", "time": 01}])",
        R"([{"time": 1}, 3])",
        R"([{"time": 1}, {"time": 2)",
        R"([,{"data": "a"}])",
        R"([{"data": "a" "b"}])",
    };
    for (const std::string_view blob : same) {
        const std::string whole = api::detail::readable_log(blob);
        for (std::size_t size = 0; size <= blob.size(); ++size) {
            const Streamed got = read_in_pieces(blob, size);
            ASSERT_FALSE(got.failed) << blob << " in pieces of " << size;
            ASSERT_EQ(got.text, whole) << blob << " in pieces of " << size;
        }
    }
    // Each blob hands on some text and then stops being a valid array of events; at any piece size
    // it must fail, with exactly the text handed on before the break.
    const std::pair<std::string_view, std::string> broken_after_an_event[] = {
        {R"([{"data": "ok"}, 3])", "ok"},
        {R"([{"data": "ok"}, {"data": "cut)", "ok"},
        {R"([{"data": "a"}] x)", "a"},
        {R"([{"data": "a"},])", "a"},
        {R"([{"data": "a"}, {"data": "b"})", "ab"},
        {R"([{"data": "a"}, {"data": "b\x"}])", "a"},
    };
    for (const auto& [blob, handed] : broken_after_an_event) {
        for (std::size_t size = 0; size <= blob.size(); ++size) {
            const Streamed got = read_in_pieces(blob, size);
            ASSERT_TRUE(got.failed) << blob << " in pieces of " << size;
            ASSERT_EQ(got.text, handed) << blob << " in pieces of " << size;
        }
    }
}

// A long log goes through holding no more than its largest event (and the piece at hand).
TEST(ReadableLog, ALongLogIsHeldOneEventAtATime) {
    // 20000 events whose lengths vary with i % 50, each serialised on its own, so the largest
    // single event is known exactly.
    std::string blob = "[";
    std::string text;
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string data = "line " + std::to_string(i) + std::string(i % 50, 'x') + "\n";
        const std::string event =
            kaggle::Json{{"stream_name", "stdout"}, {"time", i * 0.5}, {"data", data}}.dump();
        blob += (i ? ", " : "") + event;
        text += data;
        largest = std::max(largest, event.size());
    }
    blob += "]";
    // The blob is over 2000 times the largest event, so a reader that kept the whole log would
    // break the bound checked below.
    ASSERT_GT(blob.size(), 20 * largest * 100);
    const Streamed got = read_in_pieces(blob, 4096);
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.text, text);
    // Held text never exceeds the largest single event, even though pieces of 4096 bytes cut
    // across event boundaries.
    EXPECT_LE(got.most_held, largest);
}

}  // namespace

// ---- the live stream and the one-shot log against the in-memory client ----

#include "tarrow/testing/fake_client.h"
#include "tarrow/state/session.h"
#include "testing/sandbox.h"

namespace {

using fake_client::FakeClient;
using fake_client::refused;

// An event on stdout whose data may be absent (nullopt) as well as empty.
kaggle::LogEvent text_event(std::optional<std::string> data) {
    return {std::move(data), "stdout", 0};
}

// Each test starts with a saved session and a fake client whose event list events() replaces.
class LiveLog : public ::testing::Test {
  protected:
    void SetUp() override { tarrow::session::save("tester", 7); }
    // Clears the previous list first, so each case streams only its own events.
    void events(std::vector<std::optional<std::string>> texts) {
        kaggle.client->events.clear();
        for (auto& t : texts)
            kaggle.client->events.push_back(text_event(std::move(t)));
    }
    // Streams once, collecting what on_line received.
    int attach(int seen, std::vector<std::string>& got, std::function<bool()> stop = {},
               int* reached = nullptr) {
        // stream_logs returns a count of events that includes those skipped as already seen;
        // reached, when given, receives the count even if the pass ends in an exception.
        return api::stream_logs(
            "me/run", [&](const std::string& line) { got.push_back(line); }, seen, stop, reached);
    }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
};

TEST_F(LiveLog, HandsOnNewEventsUnchangedAndReturnsTheResumePoint) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> stream;
        int seen;
        std::vector<std::string> delivered;
        int count;
    };
    // The count returned is never below seen: a replay of 2 events with 3 seen returns 3, and an
    // empty stream returns the seen 4; an event with no data still counts but is not handed on,
    // while an empty text is.
    const Case cases[] = {
        {"first attachment",
         {"line one\n", "word", "line two\n"},
         0,
         {"line one\n", "word", "line two\n"},
         3},
        {"re-attach skips the replay", {"a", "b", "c", "d\n", "e"}, 3, {"d\n", "e"}, 5},
        {"replay shorter than seen", {"a", "b"}, 3, {}, 3},
        {"empty stream (queued run)", {}, 4, {}, 4},
        {"no data counts, empty text is handed on", {std::nullopt, "", "x"}, 0, {"", "x"}, 3},
    };
    for (const auto& c : cases) {
        events(c.stream);
        std::vector<std::string> got;
        EXPECT_EQ(attach(c.seen, got), c.count) << c.name;
        EXPECT_EQ(got, c.delivered) << c.name;
    }
}

TEST_F(LiveLog, StopTakesEffectAtTheNextEvent) {
    events({"0", "1", "2", "3", "4", "5"});
    std::vector<std::string> got;
    // The stop check comes before each event, so a stop that is always true hands on nothing and
    // returns the seen count, 2.
    EXPECT_EQ(attach(2, got, [] { return true; }), 2);
    EXPECT_TRUE(got.empty());

    int asked = 0;
    // asked is 4 only on the fifth check, so events "0" to "3" are handed on and the count
    // returned is 4.
    EXPECT_EQ(attach(0, got, [&] { return asked++ == 4; }), 4);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
    got.clear();
    // Resuming from the count just returned hands on only what is left and returns the full 6.
    EXPECT_EQ(attach(4, got), 6);
    EXPECT_EQ(got, (std::vector<std::string>{"4", "5"}));
}

TEST_F(LiveLog, ARefusalMidStreamIsRetriedWithoutRepeatingLines) {
    events({"a", "b", "c", "d"});
    // A refusal in the middle of the stream is answered by opening the stream again (two stream
    // requests), with the events already handed on skipped in the replay.
    kaggle.client->fail_next("stream_event1", refused(401));
    std::vector<std::string> got;
    EXPECT_EQ(attach(0, got), 4);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 2);
}

// A pass that ends with an error still tells the caller how far it got, so re-attaching
// does not print lines twice.
TEST_F(LiveLog, AFailedPassReportsTheCountReached) {
    // Events "a" and "b" are handed on before the transport error, so reached is 2 even though the
    // call throws.
    events({"a", "b", "c", "d"});
    kaggle.client->fail_next("stream_event1", kaggle::TransportError("connection reset"));
    std::vector<std::string> got;
    int reached = -1;
    EXPECT_THROW(attach(0, got, {}, &reached), kaggle::TransportError);
    EXPECT_EQ(reached, 2);
    // Re-attaching from the reached count hands on only "c" and "d", so no line appears twice.
    EXPECT_EQ(attach(reached, got), 4);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// Unavailable is not treated like a refusal: it comes out after a single stream request, with
// nothing handed on.
TEST_F(LiveLog, UnavailableStreamPassesThroughUntried) {
    events({"a"});
    kaggle.client->fail_next("stream_kernel_log", kaggle::Unavailable("no live log"));
    std::vector<std::string> got;
    EXPECT_THROW(attach(0, got), kaggle::Unavailable);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(kaggle.client->count("stream_kernel_log"), 1);
}

TEST_F(LiveLog, ACallbackFailureEndsTheCall) {
    // An exception thrown by the line callback leaves stream_logs unchanged in type.
    events({"a", "b"});
    EXPECT_THROW(api::stream_logs(
                     "me/run", [](const std::string&) { throw std::runtime_error("full disk"); }),
                 std::runtime_error);
}

// The one-shot log is a single list_kernel_output request whose blob is turned into readable text,
// as readable_log does.
TEST_F(LiveLog, FetchLogsGivesTheReadableText) {
    kaggle.client->log_blob =
        R"([{"stream_name": "stdout", "time": 1.0, "data": "hello\n"}, {"data": "done"}])";
    EXPECT_EQ(api::fetch_logs("me/run"), "hello\ndone");
    EXPECT_EQ(kaggle.client->count("list_kernel_output"), 1);
}

}  // namespace
