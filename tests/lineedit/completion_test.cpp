// What Tab writes before it opens a menu, and the path completer over a small folder tree.
#include <gtest/gtest.h>

#include "lineedit/buffer.h"
#include "lineedit/completion.h"
#include "testing/sandbox.h"

namespace lineedit {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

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

TEST(PathCompletionTest, CompletesTheLastComponentFromItsFolder) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    std::filesystem::create_directories(home / "notebooks" / "inner");
    std::filesystem::create_directories(home / "notes");
    std::filesystem::create_directories(home / ".hidden");
    write_file(home / "notebook.ipynb", "{}");
    write_file(home / "notebooks" / "a.ipynb", "{}");

    auto texts = [](const std::vector<CompletionItem>& items) {
        std::string out;
        for (const CompletionItem& item : items)
            out += item.text + "(" + std::to_string(item.start) + ") ";
        return out;
    };
    struct Case {
        std::string partial;
        bool only_directories;
        std::string items;
    };
    const Case cases[] = {
        {"~/note", false, "~/notebook.ipynb(-6) ~/notebooks/(-6) ~/notes/(-6) "},
        {"~/note", true, "~/notebooks/(-6) ~/notes/(-6) "},
        {"~/notebooks/", false, "~/notebooks/a.ipynb(-12) ~/notebooks/inner/(-12) "},
        {"~/.h", true, "~/.hidden/(-4) "},
        {"~/", true, "~/notebooks/(-2) ~/notes/(-2) "},
        {"~/missing/x", false, ""},
        {home.path().string() + "/notes", false,
         home.path().string() + "/notes/(" +
             std::to_string(-static_cast<int>(home.path().string().size() + 6)) + ") "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(path_completions(c.partial, c.only_directories)), c.items) << c.partial;
}

}  // namespace
}  // namespace lineedit
