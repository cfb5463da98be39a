// What Tab writes before it opens a menu.
#include <gtest/gtest.h>

#include "lineedit/buffer.h"
#include "lineedit/completion.h"

namespace lineedit {
namespace {

TEST(CommonCompletionTest, TextEveryItemAddsAfterItsSpan) {
    struct Case {
        std::string before;
        std::vector<CompletionItem> items;
        std::string common;
    };
    const Case cases[] = {
        {"dat", {{"dataset", -3, "", 0}, {"dataset pull", -3, "", 0}}, "aset"},
        {"a", {{"alpha", -1, "", 0}, {"apple", -1, "", 0}}, ""},
        {"run ", {{"cpu", 0, "", 0}, {"cpu-large", 0, "", 0}}, "cpu"},
        {"Dat", {{"dataset", -3, "", 0}}, ""},  // the item does not begin with the span
        {"/d", {{"dataset", -2, "", 0}}, ""},   // a palette entry replaces the slash
        {"é", {{"été", -1, "", 0}, {"étude", -1, "", 0}}, "t"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_utf8(common_completion(c.items, to_chars(c.before))), c.common) << c.before;
}

}  // namespace
}  // namespace lineedit
