// A JSON array read as it arrives: the text of each element, and where the array breaks,
// the same wherever the input is cut.
#include "support/json_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one read of an input gives back, held together so each way of cutting the input is checked
// in a single assertion.
struct Split {
    std::vector<std::string> elements;
    // The offset that feed reported, turned from an offset within the fed piece into one within
    // the whole input; npos means no break was reported.
    std::size_t broken_at = std::string::npos;  // in the whole input
    bool closed = false;
    bool operator==(const Split&) const = default;
};

// Feeds the text in pieces of size bytes, and size 0 means all at once. Feeding stops after the
// first reported break, so later pieces are never seen. For example, "[1 2]" in pieces of 2 gives
// "[1" and " 2", with the break at offset 1 of the second piece, so the break is at 2 + 1 = 3.
Split split(std::string_view text, std::size_t size) {
    Split out;
    support::json::ArrayElements array;
    // The step is at least 1, so that size 0 with a non-empty text still moves forward.
    const std::size_t step = size == 0 ? std::max<std::size_t>(text.size(), 1) : size;
    for (std::size_t at = 0; at < text.size() && out.broken_at == std::string::npos; at += step) {
        const std::size_t stop = array.feed(
            text.substr(at, step), [&](std::string_view e) { out.elements.emplace_back(e); });
        if (stop != std::string_view::npos)
            out.broken_at = at + stop;
    }
    // closed is read after feeding ends, whether or not it broke off, so a broken or unfinished
    // array shows as not closed.
    out.closed = array.closed();
    return out;
}

// Each case runs at every piece size from 0 through the text's length. This puts a cut at each
// position, including inside strings, escapes and nested brackets.
TEST(ArrayElements, HandsOnEachElementWholeWhereverTheInputIsCut) {
    struct Case {
        std::string text;
        std::vector<std::string> elements;
        std::size_t broken_at;
        bool closed;
    };
    constexpr auto npos = std::string::npos;
    const std::vector<Case> cases = {
        {"[]", {}, npos, true},
        {" [ ] ", {}, 0, false},  // feeding starts at the bracket
        {"[ 1 , -2.5e3,true,null ]  \n", {"1", "-2.5e3", "true", "null"}, npos, true},
        {R"([{"a": "}]\"", "b": [1, {}]}, "x,]", [[]]])",
         {R"({"a": "}]\"", "b": [1, {}]})", R"("x,]")", "[[]]"}, npos, true},
        {R"([{"a": 1})", {R"({"a": 1})"}, npos, false},
        {"[1 2]", {"1"}, 3, false},
        {"[1,]", {"1"}, 3, false},
        {"[,1]", {}, 1, false},
        {"[}]", {}, 1, false},
        {"[1] x", {"1"}, 4, false},
        {"x", {}, 0, false},
    };
    for (const auto& c : cases) {
        const Split expected{c.elements, c.broken_at, c.closed};
        for (std::size_t size = 0; size <= c.text.size(); ++size)
            ASSERT_EQ(split(c.text, size), expected) << c.text << " in pieces of " << size;
    }
}

}  // namespace
