/*
 * Types thousands of randomly chosen keys and byte sequences into the line editor at every pairing
 * of six narrow widths and three heights, with a two-line prompt, a right prompt, history and a
 * completer; nothing is asserted, so the test only catches crashes and aborts.
 */
#include <gtest/gtest.h>
#include <random>
#include "fixture.h"
namespace lineedit { namespace {
using namespace lineedit_testing;
TEST(Fuzz, RandomKeysAtOddWidths) {
    // A fixed seed makes a failing key sequence repeat on every run.
    std::mt19937 rng(7);
    const char* pieces[] = {"a", "\t", "\x1b[Z", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x7f", "\x1b[3~", "\x01", "\x05", "\x0b", "\x15", "\x17", "\x1b\x7f", "\x1b" "d", "\x1b" "5", "\x1f", "\x1b[5~", "\x1b[6~", "日", "e\xcc\x81", "\xff", "\x1b", " ", "\x1b[200~x\ty\r\n\x1b[201~", "\x03", "\r"};
    for (std::size_t width : {1u, 2u, 3u, 4u, 5u, 7u}) {
        for (std::size_t height : {1u, 2u, 3u}) {
            EditorScreen t(width, height);
            t.message = {{"top\n", {}}, {"> ", {}}};
            t.right_prompt = {{"rp", {}}};
            auto h = std::make_shared<History>();
            h->add("abc"); h->add("a\tb");
            t.editor.set_history(h);
            t.editor.set_completer([](std::string_view before) {
                std::vector<CompletionItem> items;
                // Text lengths before the cursor of 0, 3, 6 and so on get no completions, so empty
                // and filled lists both occur.
                if (before.size() % 3 == 0) return items;
                items.push_back({"日本語", -5, "desc\tx", 1});
                items.push_back({"ab", -1, "", 0});
                items.push_back({"", 0, "empty", 0});
                return items;
            });
            for (int i = 0; i < 3000; ++i) {
                std::string p = pieces[rng() % (sizeof pieces / sizeof *pieces)];
                auto outs = t.type(p);
                // Any outcome other than none has ended the line, so reset starts a fresh one
                // before typing goes on.
                for (auto o : outs) if (o != Outcome::none) t.editor.reset();
            }
        }
    }
}
}}
