/*
 * Checks the JSON support layer end to end: number and string formatting, the indented file form
 * and the one-line form of a dump, strict and lenient parsing with positioned error messages,
 * number text kept from parsing into the file form, lenient member readers, classified file reads,
 * and the error kinds. Parsed values flow back through both dump forms, so the reader and the
 * writer are checked against each other. File tests work in a temporary directory made for each
 * test.
 */
#include "support/json.h"

#include "support/errors.h"
#include "support/files.h"

#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>

namespace {

using support::JsonParseError;
using support::json::Json;
namespace json = support::json;

// Values come out as the shortest digits that read back the same, with ".0" added to integral
// values. The exponent form is used from 1e16 up and below 1e-4, with at least two exponent
// digits: 1e15 stays positional, 1e16 becomes "1e+16", and 0.0001 stays positional while 1e-05
// does not. Values that are not finite become null.
TEST(JsonFormatFloat, MatchesShortestReprLayout) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
}

TEST(JsonQuote, EscapesLikeAsciiOnlyWriter) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // beyond the BMP: surrogate pair
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},  // U+10FFFF
        {"a\xff!", R"("a\ufffd!")"},                // invalid byte
        {"\xe2\x82", R"("\ufffd")"},                // cut sequence
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::quote(c.in), c.out) << c.out;
}

TEST(JsonDump, GoldenTextForBothForms) {
    struct Case {
        Json value;
        const char* file;
        const char* line;
    };
    // Covers every value kind, the largest uint64, and empty containers at depth. Members are
    // inserted out of alphabetical order, so the expected text shows that insertion order is kept.
    Json nested = Json::object();
    nested["name"] = "k\xc3\xa9rnel";
    nested["id"] = 12;
    nested["neg"] = -7;
    nested["big"] = std::uint64_t{18446744073709551615ULL};
    nested["ratio"] = 2.0;
    nested["on"] = true;
    nested["off"] = false;
    nested["none"] = nullptr;
    nested["list"] = Json::array({1, "two", Json::array(), Json::object()});
    nested["inner"] = Json::object({{"deep", Json::array({Json::object({{"x", 0.5}})})}});
    nested["empty_obj"] = Json::object();

    // The file form indents by two spaces with one element per line, while empty containers stay
    // "{}" and "[]". The line form separates with ", " and ": ".
    const Case cases[] = {
        {Json::object(), "{}", "{}"},
        {Json::array(), "[]", "[]"},
        {Json("s"), R"("s")", R"("s")"},
        {Json(nullptr), "null", "null"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
        {Json::array({1, 2}), "[\n  1,\n  2\n]", "[1, 2]"},
        {nested,
         "{\n"
         "  \"name\": \"k\\u00e9rnel\",\n"
         "  \"id\": 12,\n"
         "  \"neg\": -7,\n"
         "  \"big\": 18446744073709551615,\n"
         "  \"ratio\": 2.0,\n"
         "  \"on\": true,\n"
         "  \"off\": false,\n"
         "  \"none\": null,\n"
         "  \"list\": [\n"
         "    1,\n"
         "    \"two\",\n"
         "    [],\n"
         "    {}\n"
         "  ],\n"
         "  \"inner\": {\n"
         "    \"deep\": [\n"
         "      {\n"
         "        \"x\": 0.5\n"
         "      }\n"
         "    ]\n"
         "  },\n"
         "  \"empty_obj\": {}\n"
         "}",
         "{\"name\": \"k\\u00e9rnel\", \"id\": 12, \"neg\": -7, \"big\": 18446744073709551615, "
         "\"ratio\": 2.0, \"on\": true, \"off\": false, \"none\": null, "
         "\"list\": [1, \"two\", [], {}], \"inner\": {\"deep\": [{\"x\": 0.5}]}, "
         "\"empty_obj\": {}}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::dump_file(c.value), c.file);
        EXPECT_EQ(json::dump_line(c.value), c.line);
    }
}

// A float written as 1.0 stays a float, the escaped surrogate pair decodes to four UTF-8 bytes,
// and the dump repeats the text byte for byte, including key b before key a.
TEST(JsonParse, ReadsBackWhatTheWriterWrote) {
    const char* text =
        "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    -2,\n    \"\\ud83d\\ude00\"\n  ],\n"
        "  \"c\": 1.2345678901234568e+17\n}";
    Json value = json::parse_strict(text);
    EXPECT_TRUE(value["a"][0].is_number_float());
    EXPECT_EQ(value["a"][2].get<std::string>(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(json::dump_file(value), text);
}

// A number whose text the writer would not give back (trailing zeros, an exponent, -0, an
// integer beyond 64 bits, a value below the smallest double) is written back as read, in an
// object or an array at any depth, while it keeps the value read; readers see the value
// alone, and the one-line form (the envelopes) writes the writer's own text.
TEST(JsonNumbers, TheFileFormKeepsTheTextANumberWasReadWith) {
    struct Case {
        const char* text;
        const char* line;  // dump_line of the document {"n": <text>}
    };
    const Case cases[] = {
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"-123456789012345678901234567890", "-1.2345678901234568e+29"},
        {"1.10", "1.1"},
        {"1e5", "100000.0"},
        {"1E+05", "100000.0"},
        {"-0", "0"},
        {"0.0e0", "0.0"},
        {"1e-400", "0.0"},
        {"123456789012345678.0", "1.2345678901234568e+17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string t = c.text;
        // The number appears as a member, as a string with the same characters, as an array
        // element and inside a nested array. This checks the kept text at several depths, and
        // checks that it never leaks into the string.
        const std::string file = "{\n  \"n\": " + t +
                                 ",\n  \"deep\": {\n    \"list\": [\n      \"" + t + "\",\n      " +
                                 t + ",\n      [\n        " + t + "\n      ]\n    ]\n  }\n}";
        const Json value = json::parse_strict(file);
        EXPECT_EQ(json::dump_file(value), file);
        // A new object built from the value writes the writer's text. For example, "1e5" gives
        // "100000.0", "-0" gives integer "0", and "1e-400" underflows to "0.0".
        EXPECT_EQ(json::dump_line(Json{{"n", value["n"]}}), std::string("{\"n\": ") + c.line + "}");
        // The values are the numbers read: equal to the same document in the writer's form,
        // and as on or off as those numbers are.
        EXPECT_EQ(value, json::parse_strict(json::dump_line(value)));
        EXPECT_TRUE(value["n"].is_number());
        EXPECT_EQ(value["n"].get<double>(), std::strtod(c.text, nullptr));
    }
}

// What a change does to kept texts: a value set anew is written in the writer's form, one set
// to the number it already held keeps its text, and copies keep the texts of their members.
TEST(JsonNumbers, AChangedValueIsWrittenInTheWritersForm) {
    // The kept texts here are 1.10, -0, 1e5, 2e5 and 1.50.
    Json doc = json::parse_strict(R"({"a": 1.10, "b": -0, "c": [1e5, 2e5], "d": {"e": 1.50}})");
    // A new value drops the kept text and is written as "2.5".
    doc["a"] = 2.5;
    // Zero equals the -0 that was read, so the expected output still shows "-0".
    doc["b"] = 0;
    // Only this element changes: 2e5 becomes 300000.0, while 1e5 beside it keeps its text.
    doc["c"][1] = 3e5;
    // The copy keeps "1.50" after the original member is erased and the copy put back.
    Json copy = doc["d"];
    doc.erase("d");
    doc["d"] = copy;
    doc["e"] = copy["e"];  // a bare number carries no text of its own
    // The file form reads back to the same values as the document itself.
    EXPECT_EQ(json::dump_line(json::parse_strict(json::dump_file(doc))), json::dump_line(doc));
    EXPECT_EQ(json::dump_file(doc),
              "{\n  \"a\": 2.5,\n  \"b\": -0,\n  \"c\": [\n    1e5,\n    300000.0\n  ],\n"
              "  \"d\": {\n    \"e\": 1.50\n  },\n  \"e\": 1.5\n}");
}

TEST(JsonParse, DuplicateKeyKeepsFirstPlaceAndLastValue) {
    // Key a stays in first place but takes the value 3.
    Json value = json::parse_strict(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(json::dump_line(value), R"({"a": 3, "b": 2})");
}

TEST(JsonParse, StrictErrorsGivePositionAndReason) {
    struct Case {
        std::string text;
        const char* message_start;  // reason and position
    };
    // deep_ok sits exactly at the limit, and too_deep goes one level past it. The error lands on
    // char 512, the first bracket beyond the limit.
    std::string deep_ok = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
    std::string too_deep(json::MAX_DEPTH + 1, '[');
    too_deep += std::string(json::MAX_DEPTH + 1, ']');
    // A million unclosed brackets fail at the same position as too_deep, so the depth is checked
    // while reading.
    std::string very_deep(1000000, '[');  // must be refused before any recursion
    const Case cases[] = {
        {"\xef\xbb\xbf{}", "Unexpected UTF-8 byte-order mark: line 1 column 1 (char 0)"},
        {"{\"a\": \"\xff\"}", "Invalid UTF-8: line 1 column 8 (char 7)"},
        {"{\"a\":\n \"\xed\xa0\x80\"}", "Invalid UTF-8: line 2 column 3 (char 8)"},  // surrogate
        {"{\"a\": \"\xc0\xaf\"}", "Invalid UTF-8: line 1 column 8 (char 7)"},        // overlong
        {too_deep, "Nesting deeper than 512 levels: line 1 column 513 (char 512)"},
        {very_deep, "Nesting deeper than 512 levels: line 1 column 513 (char 512)"},
        {"", "syntax error while parsing value - unexpected end of input"},
        {"{\"a\": 1,}", "syntax error while parsing object key"},
        {"[1 2]", "syntax error while parsing array"},
        {"{} x", "syntax error while parsing value"},
        {"[1e400]", "number out of range: line 1 column 6 (char 5)"},
        {"NaN", "syntax error while parsing value - invalid literal: line 1 column 1 (char 0)"},
        {"[tru]", "syntax error while parsing value - invalid literal: line 1 column 5 (char 4)"},
        // The parser would take a NUL for the end and ignore whatever follows it.
        {std::string("{}\0{\"more\": 1", 13), "Unexpected NUL byte: line 1 column 3 (char 2)"},
        {std::string("[1,\0 2]", 7), "Unexpected NUL byte: line 1 column 4 (char 3)"},
        {std::string("\0", 1), "Unexpected NUL byte: line 1 column 1 (char 0)"},
    };
    for (const Case& c : cases) {
        try {
            json::parse_strict(c.text);
            ADD_FAILURE() << "no error for " << c.message_start;
        } catch (const JsonParseError& e) {
            // rfind at 0 tests only for a prefix, so text after the expected reason and position
            // is allowed.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u)
                << e.what() << " / expected " << c.message_start;
        }
    }
    EXPECT_NO_THROW(json::parse_strict(deep_ok));
}

TEST(JsonParse, ErrorsNeverQuoteTheDocument) {
    // A distinctive token that each malformed document below puts at or near the error point.
    const std::string secret = "c2YnhaU9BKiiqU9wDsO3TCW4NFrz";
    const std::string documents[] = {
        "{\"key\": " + secret + "}",
        "{\"key\": \"" + secret + "}",
        "{\"key\": \"" + secret + "\" " + secret + "}",
        "{\"key\": \"" + secret + "\n\"}",
        secret,
        "{\"" + secret + "\": tru}",
        "{\"key\": \"\\u" + secret.substr(0, 3) + "\"}",
    };
    for (const std::string& doc : documents) {
        // Both the strict and the lenient parser are held to the same rule.
        for (auto parse : {json::parse_strict, json::parse_lenient}) {
            try {
                parse(doc);
                ADD_FAILURE() << "no error";
            } catch (const JsonParseError& e) {
                std::string message = e.what();
                // No part of the token may appear in the message, but a position must.
                EXPECT_EQ(message.find(secret.substr(0, 6)), std::string::npos) << message;
                EXPECT_NE(message.find("line 1 column"), std::string::npos) << message;
            }
        }
    }
}

TEST(JsonParse, LenientSkipsByteOrderMarkOnly) {
    // Exactly one leading byte-order mark is skipped. A mark with nothing after it, a second mark,
    // a NUL and invalid UTF-8 are still refused.
    EXPECT_EQ(json::dump_line(json::parse_lenient("\xef\xbb\xbf{\"a\": [1]}")), R"({"a": [1]})");
    EXPECT_THROW(json::parse_lenient("\xef\xbb\xbf"), JsonParseError);
    EXPECT_THROW(json::parse_lenient("\xef\xbb\xbf\xef\xbb\xbf{}"), JsonParseError);
    EXPECT_THROW(json::parse_lenient(std::string("{}\0x", 4)), JsonParseError);
    EXPECT_THROW(json::parse_lenient("[\"\xff\"]"), JsonParseError);
}

TEST(JsonReaders, NeverThrowOnUnexpectedShapes) {
    Json doc = json::parse_strict(R"({"s": "x", "b": true, "n": 1, "o": {}})");
    // Each reader returns its fallback when the key is absent, the member has another type, or the
    // document is not an object. member signals absence with a null pointer.
    EXPECT_EQ(json::string_or(doc, "s"), "x");
    EXPECT_EQ(json::string_or(doc, "n", "fb"), "fb");
    EXPECT_EQ(json::string_or(doc, "missing", "fb"), "fb");
    EXPECT_EQ(json::string_or(Json::array({1}), "s", "fb"), "fb");
    EXPECT_TRUE(json::bool_or(doc, "b", false));
    EXPECT_FALSE(json::bool_or(doc, "s", false));
    EXPECT_TRUE(json::bool_or(Json(3), "b", true));
    EXPECT_NE(json::member(doc, "o"), nullptr);
    EXPECT_EQ(json::member(doc, "zz"), nullptr);
    EXPECT_EQ(json::member(Json("str"), "o"), nullptr);
}

TEST(JsonReadFile, TellsMissingUnusableAndParsedApart) {
    testing_support::TempDir dir;
    // The fixtures are: valid JSON, a truncated object, an empty file, a file with a byte-order
    // mark, a Latin-1 byte, and a regular file later used as if it were a directory.
    testing_support::write_file(dir / "ok.json", "[1, {\"a\": null}]");
    testing_support::write_file(dir / "cut.json", "{\"key\": \"value\"");
    testing_support::write_file(dir / "empty.json", "");
    testing_support::write_file(dir / "bom.json", "\xef\xbb\xbf{}");
    testing_support::write_file(dir / "latin1.json", "{\"a\": \"caf\xe9\"}");
    testing_support::write_file(dir / "plain", "x");
    std::filesystem::create_directory(dir / "folder");

    using State = json::FileRead::State;
    struct Case {
        std::string name;
        State state;
        const char* problem;
    };
    // A path through a regular file counts as missing. The byte-order mark and the empty file are
    // unusable as invalid JSON, and the Latin-1 byte gets its own problem text.
    const Case cases[] = {
        {"ok.json", State::Ok, ""},
        {"absent.json", State::Missing, ""},
        {"plain/below.json", State::Missing, ""},
        {"cut.json", State::Unusable, "it is not valid JSON"},
        {"empty.json", State::Unusable, "it is not valid JSON"},
        {"bom.json", State::Unusable, "it is not valid JSON"},
        {"latin1.json", State::Unusable, "it is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        json::FileRead read = json::read_file(dir / c.name);
        EXPECT_EQ(read.state, c.state) << c.name;
        EXPECT_EQ(read.problem, c.problem) << c.name;
        EXPECT_EQ(read.ok(), c.state == State::Ok) << c.name;
        EXPECT_EQ(read.missing(), c.state == State::Missing) << c.name;
    }
    EXPECT_EQ(json::dump_line(json::read_file(dir / "ok.json").value), R"([1, {"a": null}])");
    // A folder is no missing file: refused with the error that names it.
    EXPECT_THROW(json::read_file(dir / "folder"), support::files::NotRegularFile);
}

// A FIFO in place of one of the program's files is refused unread by both readers, with an
// error naming it: opening it to read would wait for a writer, and taking it for a missing
// file would let a command go on without it. A reader that waits anyway is released by a
// writer after a generous bound, so the test fails instead of hanging.
TEST(JsonReadFile, AFifoIsRefusedUnread) {
    using namespace std::chrono_literals;
    testing_support::TempDir dir;
    const std::filesystem::path fifo = dir / "config.json";
    // The FIFO takes the name of a config file, readable and writable by the owner only.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both readers turn their outcome into text, so one expected message covers both. Returning
    // instead of throwing yields a different string.
    const std::function<std::string()> readers[] = {
        [&] {
            try {
                return "read: " + json::read_file(fifo).problem;
            } catch (const support::files::NotRegularFile& e) {
                return std::string(e.what());
            }
        },
        [&] {
            try {
                json::read_strict(fifo, "config.json");
                return std::string("read");
            } catch (const support::files::NotRegularFile& e) {
                return std::string(e.what());
            }
        },
    };
    for (int i = 0; i < 2; ++i) {
        std::future<std::string> said = std::async(std::launch::async, readers[i]);
        // A read that blocks in open on the FIFO is released by opening the write end.
        if (said.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the read waited for a writer";
            // Opening for writing lets the blocked reader's open complete, and closing at once
            // gives it end of input, so said.get() returns instead of hanging.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ::close(writer);
        }
        EXPECT_EQ(said.get(), fifo.string() + " is not a regular file");
    }
    // The refusal leaves the FIFO in place.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(ErrorKinds, OrdinaryErrorsAndRequestsAreSeparate) {
    support::OsError missing(2, "/x/config.json");
    // An error number plus a path gives the system text and the quoted path, and number 2 counts
    // as missing.
    EXPECT_STREQ(missing.what(), "[Errno 2] No such file or directory: '/x/config.json'");
    EXPECT_TRUE(missing.is_missing());
    EXPECT_FALSE(support::OsError(13, "/x").is_missing());
    // An explicit message replaces both the system text and the path.
    EXPECT_STREQ(support::OsError(2, "", "kernel-metadata.json not found in /p").what(),
                 "[Errno 2] kernel-metadata.json not found in /p");
    EXPECT_EQ(support::error_kind(missing), "OSError");
    EXPECT_EQ(support::error_kind(JsonParseError("x")), "JSONDecodeError");
    EXPECT_EQ(support::error_kind(support::ValueError("x")), "ValueError");
    EXPECT_EQ(support::error_kind(std::runtime_error("x")), "Error");

    // A JSON parse error is caught as a value error; ProcessExit and Interrupted pass
    // through guards that swallow ordinary errors.
    EXPECT_THROW(throw JsonParseError("x"), support::ValueError);
    // This returns true only for exceptions derived from std::exception. The two requests below
    // must escape it.
    auto swallow = [](auto thrower) {
        try {
            thrower();
        } catch (const std::exception&) {
            return true;
        }
        return false;
    };
    EXPECT_THROW(swallow([] { throw support::ProcessExit(3); }), support::ProcessExit);
    EXPECT_THROW(swallow([] { throw support::Interrupted(); }), support::Interrupted);
    // The status defaults to 0 and keeps a given number, while a message gives status 1.
    EXPECT_EQ(support::ProcessExit().status(), 0);
    EXPECT_EQ(support::ProcessExit(4).status(), 4);
    EXPECT_EQ(support::ProcessExit(std::string("bye")).status(), 1);
}

}  // namespace
