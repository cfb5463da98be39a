// Run logs: readable text of the one-shot log, the live stream's resume counts and stops,
// the progress poll.
#include "tarrow/api.h"

#include <gtest/gtest.h>

namespace {

namespace api = tarrow::api;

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
    for (const auto& [blob, text] : cases) EXPECT_EQ(api::detail::readable_log(blob), text) << blob;
}

}  // namespace
