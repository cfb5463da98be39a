// ctest-labels: threads
// The shell's completer and the "/" palette's key bindings, on a headless line editor fed
// the bytes a terminal sends, against the real command tree.
#include "tarrow/completion/prompt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lineedit/completion_worker.h"
#include "lineedit/fixture.h"
#include "tarrow/cli/cli.h"
#include "tarrow/completion/completion.h"
#include "tarrow/repl/repl.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using lineedit::CompletionItem;
using lineedit::Outcome;
using lineedit_testing::EditorScreen;
using lineedit_testing::marked;
using tarrow::completion::PALETTE_COMPLETION;
using Words = std::vector<std::string>;

constexpr std::string_view ENTER = "\r";
constexpr std::string_view TAB = "\t";
constexpr std::string_view BACKSPACE = "\x7f";
constexpr std::string_view DOWN = "\x1b[B";
constexpr std::string_view ESCAPE = "\x1b";

Words texts(const std::vector<CompletionItem>& items) {
    Words out;
    for (const CompletionItem& item : items)
        out.push_back(item.text);
    return out;
}

class Completer : public ::testing::Test {
  protected:
    std::vector<CompletionItem> at(std::string_view before_cursor) {
        return tarrow::completion::make_completer(tarrow::cli::shared_root(),
                                                  [this] { return project; })(before_cursor);
    }
    testing_support::Sandbox sandbox;
    std::optional<fs::path> project;
};

TEST_F(Completer, APaletteLineGivesMarkedEntriesOverTheWholeWord) {
    const std::vector<CompletionItem> all = at("/");
    ASSERT_FALSE(all.empty());
    for (const CompletionItem& item : all) {
        EXPECT_EQ(item.mark, PALETTE_COMPLETION) << item.text;
        EXPECT_EQ(item.start, -1) << item.text;
    }
    EXPECT_EQ(all.front().text, "init");
    const std::vector<CompletionItem> narrowed = at("/dat");
    const Words words = texts(narrowed);
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "dataset");
    EXPECT_NE(std::find(words.begin() + 1, words.end(), "dataset pull"), words.end());
    for (const CompletionItem& item : narrowed)
        EXPECT_EQ(item.start, -4);
}

TEST_F(Completer, LiteralsAndPathsNeverMix) {
    const std::vector<CompletionItem> use = at("runtime us");
    ASSERT_EQ(texts(use), Words{"use"});
    EXPECT_EQ(use[0].start, -2);
    EXPECT_EQ(use[0].mark, 0);

    // A slash outside the first word is a path, not the palette.
    testing_support::TempDir folder;
    fs::create_directories(folder / "notes");
    testing_support::write_file(folder / "nb.ipynb", "{}");
    const std::string dir = folder.path().string();
    const std::vector<CompletionItem> paths = at("execute " + dir + "/n");
    EXPECT_EQ(texts(paths), (Words{dir + "/nb.ipynb", dir + "/notes/"}));
    for (const CompletionItem& item : paths) {
        EXPECT_EQ(item.mark, 0);
        EXPECT_EQ(item.start, -static_cast<int>(dir.size() + 2));
    }
    // --dir takes folders only.
    EXPECT_EQ(texts(at("status --dir " + dir + "/n")), Words{dir + "/notes/"});
}

TEST_F(Completer, AnOpeningQuoteStaysInFront) {
    const std::vector<CompletionItem> items = at("runtime \"us");
    ASSERT_EQ(texts(items), Words{"use"});
    EXPECT_EQ(items[0].start, -2);
}

TEST_F(Completer, TheProjectIsAskedAtEveryRequest) {
    testing_support::TempDir a, b;
    testing_support::write_file(
        a / "runtime.json",
        R"({"active": "default", "runtimes": {"default": {}, "alpha-box": {}}})");
    testing_support::write_file(
        b / "runtime.json",
        R"({"active": "default", "runtimes": {"default": {}, "beta-box": {}}})");
    const lineedit::Completer complete =
        tarrow::completion::make_completer(tarrow::cli::shared_root(), [this] { return project; });
    project = a.path();
    Words names = texts(complete("runtime use "));
    EXPECT_NE(std::find(names.begin(), names.end(), "alpha-box"), names.end());
    project = b.path();
    names = texts(complete("runtime use "));
    EXPECT_NE(std::find(names.begin(), names.end(), "beta-box"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "alpha-box"), names.end());
    EXPECT_EQ(complete("runtime use ")[0].start, 0);
}

// A lookup stuck on a file system that does not answer (here: its project source, held
// until the test lets it go) may outlive every other hold on the command tree, the shell's
// and the program's: it shares the tree, and it counts among the shell's threads still
// running until it has let go of it.
TEST_F(Completer, AStuckLookupSharesTheTreeAndIsCountedUntilItEnds) {
    const fs::path folder = sandbox.root() / "stuck";
    fs::create_directories(folder);
    testing_support::write_file(folder / "runtime.json", R"({"active": "default", "runtimes": {"late-box": {}}})");
    std::shared_ptr<const cmd::Group> tree = tarrow::cli::detail::build_tree();
    const std::weak_ptr<const cmd::Group> watched = tree;

    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        bool woken = false;
    };
    const auto gate = std::make_shared<Gate>();
    const auto stuck_source = [gate, folder]() -> std::optional<fs::path> {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return folder;
    };
    const auto wait_for = [&](bool Gate::*flag) {
        std::unique_lock lock(gate->mutex);
        return gate->changed.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return (*gate).*flag; });
    };

    Words names;
    {
        lineedit::CompletionWorker worker([gate] {
            std::lock_guard lock(gate->mutex);
            gate->woken = true;
            gate->changed.notify_all();
        });
        worker.submit(tarrow::completion::make_completer(std::move(tree), stuck_source),
                      lineedit::CompletionRequest{1, "runtime use "});
        ASSERT_TRUE(wait_for(&Gate::entered));
        EXPECT_GE(tarrow::repl::background_threads(), 1);
        EXPECT_FALSE(watched.expired()) << "the lookup holds the tree";
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        }
        ASSERT_TRUE(wait_for(&Gate::woken));
        const std::optional<lineedit::CompletionWorker::Answer> answer = worker.take();
        ASSERT_TRUE(answer);
        names = texts(answer->items);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "late-box"), names.end());
    for (int i = 0; i < 2000 && tarrow::repl::background_threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tarrow::repl::background_threads(), 0);
    EXPECT_TRUE(watched.expired()) << "let go once the lookup ended";
}

// ---- palette key bindings -----------------------------------------------------------------

class Palette : public ::testing::Test {
  protected:
    Palette() {
        shell.editor.set_completer(tarrow::completion::make_completer(tarrow::cli::shared_root(), {}));
        shell.editor.set_key_map(tarrow::completion::make_palette_key_bindings());
    }
    const lineedit::CompletionState* menu() const { return shell.editor.completion(); }
    bool open_with_nothing_selected() const { return menu() && !menu()->selected(); }

    testing_support::Sandbox sandbox;
    EditorScreen shell{80, 24};
};

TEST_F(Palette, SlashOpensItOnlyWhereAPaletteLineBegins) {
    shell.type("/");
    EXPECT_EQ(marked(shell.editor), "/|");
    EXPECT_TRUE(open_with_nothing_selected());
    EXPECT_NE(shell.screen.text().find("init"), std::string::npos);

    shell.editor.reset();
    shell.type("execute /");
    EXPECT_EQ(marked(shell.editor), "execute /|");
    EXPECT_EQ(menu(), nullptr);
}

TEST_F(Palette, TypingNarrowsAndBackspaceWidens) {
    shell.type("/");
    const std::size_t everything = menu()->items().size();
    for (char c : std::string("dat")) {
        shell.type(std::string(1, c));
        ASSERT_TRUE(open_with_nothing_selected()) << c;
    }
    EXPECT_EQ(marked(shell.editor), "/dat|");
    EXPECT_EQ(menu()->items().front().text, "dataset");
    EXPECT_LT(menu()->items().size(), everything);
    shell.type(BACKSPACE);
    shell.type(BACKSPACE);
    shell.type(BACKSPACE);
    EXPECT_EQ(marked(shell.editor), "/|");
    EXPECT_EQ(menu()->items().size(), everything);
    shell.type(BACKSPACE);
    EXPECT_EQ(marked(shell.editor), "|");
    EXPECT_EQ(menu(), nullptr);
}

// Enter, by the state in which it arrives.
TEST_F(Palette, EnterTable) {
    struct Case {
        std::string keys;  // typed before Enter
        Outcome outcome;   // what Enter meant
        std::string line;  // the line left (marked) or the line submitted
    };
    const std::vector<Case> cases = {
        // nothing highlighted on a narrowed palette: the first entry, nothing runs
        {"/exe", Outcome::none, "execute|"},
        {"/dat", Outcome::none, "dataset|"},
        // a highlighted palette entry: it stays on the line, nothing runs
        {"/dat" + std::string(DOWN) + std::string(DOWN), Outcome::none, "dataset attach|"},
        // the menu closed with Escape: the line is submitted as typed
        {"/exe" + std::string(ESCAPE), Outcome::accepted, "/exe"},
        // a palette line that matches nothing: submitted as typed
        {"/zzz", Outcome::accepted, "/zzz"},
        // an ordinary completion highlighted with Tab: one Enter submits
        {"paths s" + std::string(TAB) + std::string(TAB), Outcome::accepted, "paths set"},
        // no menu, no palette line
        {"status", Outcome::accepted, "status"},
    };
    for (const Case& c : cases) {
        shell.editor.reset();
        shell.type(c.keys);
        const Outcome outcome = shell.last(ENTER);
        EXPECT_EQ(outcome, c.outcome) << c.keys;
        if (outcome == Outcome::accepted)
            EXPECT_EQ(shell.editor.accepted_line(), c.line) << c.keys;
        else
            EXPECT_EQ(marked(shell.editor), c.line) << c.keys;
        EXPECT_EQ(menu(), nullptr) << c.keys;
    }
}

// With the completer on the line editor's worker, an Enter that comes before the worker's
// first answer finds no entry and submits the line as typed; once the answer is there,
// Enter takes the first entry.
TEST_F(Palette, EnterBeforeTheWorkersAnswerSubmitsTheLine) {
    shell.editor.set_completion_in_background(true);
    shell.type("/exe");
    EXPECT_EQ(menu(), nullptr);
    EXPECT_EQ(shell.last(ENTER), Outcome::accepted);
    EXPECT_EQ(shell.editor.accepted_line(), "/exe");

    shell.editor.reset();
    shell.type("/exe");
    std::optional<lineedit::CompletionRequest> request = shell.editor.take_completion_request();
    ASSERT_TRUE(request);
    shell.editor.deliver_completion(request->id,
                                    shell.editor.completer()(request->text_before_cursor));
    EXPECT_TRUE(open_with_nothing_selected());
    EXPECT_EQ(shell.last(ENTER), Outcome::none);
    EXPECT_EQ(marked(shell.editor), "execute|");
}

TEST_F(Palette, AfterTheEntryTheLineRunsWithMoreWords) {
    shell.type("/exe");
    EXPECT_EQ(shell.last(ENTER), Outcome::none);
    shell.type(" --timeout 600");
    EXPECT_EQ(shell.last(ENTER), Outcome::accepted);
    EXPECT_EQ(shell.editor.accepted_line(), "execute --timeout 600");
}

TEST_F(Palette, EscapeClosesTheNextNarrowingKeyReopens) {
    shell.type("/da");
    shell.type(ESCAPE);
    EXPECT_EQ(menu(), nullptr);
    shell.type(".");
    EXPECT_EQ(marked(shell.editor), "/da.|");
    EXPECT_EQ(menu(), nullptr);
    shell.type(BACKSPACE);
    EXPECT_TRUE(open_with_nothing_selected());
}

TEST_F(Palette, RepeatCountsAndTextAfterTheCursor) {
    shell.type("/");
    shell.type(
        "\x1b"
        "3d");  // Alt-3, then d
    EXPECT_EQ(marked(shell.editor), "/ddd|");
    shell.type(
        "\x1b"
        "2\x7f");
    EXPECT_EQ(marked(shell.editor), "/d|");
    shell.editor.reset();
    shell.type(
        "\x1b"
        "3/");
    EXPECT_EQ(marked(shell.editor), "/|");

    // Only the text before the cursor counts: a slash typed in front of a line opens the
    // palette, and the entry replaces only that slash.
    shell.editor.reset();
    shell.type("--timeout 600");
    shell.type("\x01");  // Ctrl-A
    shell.type("/exe");
    EXPECT_TRUE(open_with_nothing_selected());
    EXPECT_EQ(shell.last(ENTER), Outcome::none);
    EXPECT_EQ(marked(shell.editor), "execute|--timeout 600");
}

// A pasted long line that begins with a slash is edited as any other line: its keys never
// ask for the palette (the menu would be empty, and asking read the whole line at every
// key). No palette entry comes near the length the bindings stop reading at.
TEST_F(Palette, ALongLineIsNoPaletteLine) {
    for (const tarrow::completion::Candidate& entry :
         tarrow::completion::detail::palette_entries(tarrow::cli::root()))
        ASSERT_LT(entry.text.size() + 1, tarrow::completion::PALETTE_LOOKAHEAD) << entry.text;
    int asked = 0;
    const lineedit::Completer real = shell.editor.completer();
    shell.editor.set_completer([&asked, real](std::string_view before_cursor) {
        ++asked;
        return real(before_cursor);
    });
    const std::string pasted = "/" + std::string(64 * 1024, 'x');
    shell.editor.set_text(pasted);
    shell.type("y");
    shell.type(BACKSPACE);
    shell.type(BACKSPACE);
    shell.type("-_");
    EXPECT_EQ(shell.editor.text(), pasted.substr(0, pasted.size() - 1) + "-_");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(menu(), nullptr);

    // At the lookahead's edge the line is still a palette line.
    shell.editor.set_text("/" + std::string(tarrow::completion::PALETTE_LOOKAHEAD - 2, 'x'));
    shell.type("y");
    EXPECT_EQ(asked, 1);
}

}  // namespace
