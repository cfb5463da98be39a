// ctest-labels: threads
// The history file: its mode from creation, one appended line per accepted line, shared
// by two shells, read back at start, and failures that cost the file but not the history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lineedit/history.h"
#include "support/errors.h"
#include "support/notices.h"
#include "testing/sandbox.h"

namespace lineedit {
namespace {

using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::write_file;

TEST(HistoryFileTest, CreatedPrivateAndAppendedOneLinePerEntry) {
    TempDir dir;
    ScopedUmask open_umask(0);
    std::filesystem::path path = dir / "history";
    History history = History::open(path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(history.entries().empty());

    EXPECT_TRUE(history.add("ls -l"));
    EXPECT_TRUE(history.add("echo one\ntwo"));
    EXPECT_TRUE(history.add("echo one two"));  // equal to the newest entry: not repeated
    EXPECT_TRUE(history.add(""));
    EXPECT_EQ(read_file(path), "ls -l\necho one two\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(HistoryFileTest, ExistingFileIsNarrowedAndReadBack) {
    TempDir dir;
    std::filesystem::path path = dir / "history";
    write_file(path, "git status\n\nmake\xff\r\nls\n");
    ::chmod(path.c_str(), 0644);
    History history = History::open(path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(history.entries(),
              (std::vector<std::string>{"git status", "make\xEF\xBF\xBD", "ls"}));
}

TEST(HistoryFileTest, TwoShellsShareTheFile) {
    TempDir dir;
    std::filesystem::path path = dir / "history";
    History first = History::open(path);
    History second = History::open(path);
    first.add("one");
    second.add("two");
    first.add("three");
    EXPECT_EQ(History::open(path).entries(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(HistoryFileTest, UnusableFileFailsAtOpenAndLaterFailuresKeepTheEntry) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    EXPECT_THROW(History::open(dir / "folder"), support::OsError);

    std::filesystem::create_directory(dir / "config");
    History history = History::open(dir / "config" / "history");
    std::filesystem::remove_all(dir / "config");
    EXPECT_FALSE(history.add("ls"));
    EXPECT_EQ(history.entries(), std::vector<std::string>{"ls"});
    EXPECT_EQ(history.suggest("l"), "s");
}

// A shell that hangs holding the file's lock: the start says what it waits for once the wait
// lasts and soon goes on without the file; an append gives up in silence (it waits inside
// the line editor) and keeps its entry in memory.
TEST(HistoryFileTest, AFileLockedByAHungShellIsSoonGivenUp) {
    TempDir dir;
    const std::filesystem::path path = dir / "history";
    History history = History::open(path);
    const int hung = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hung, 0);
    ASSERT_EQ(::flock(hung, LOCK_EX), 0);
    auto said = std::make_shared<std::vector<std::string>>();
    struct SinkBack {
        support::notices::Sink previous;
        ~SinkBack() { support::notices::set_wait_sink(previous); }
    } sink_back{support::notices::set_wait_sink(
        [said](const std::string& text) { said->push_back(text); })};

    const auto start = std::chrono::steady_clock::now();
    try {
        History::open(path);
        ADD_FAILURE() << "opened while another shell holds the lock";
    } catch (const support::OsError& e) {
        EXPECT_EQ(e.code(), EWOULDBLOCK);
        EXPECT_NE(std::string(e.what()).find("Held by another shell"), std::string::npos);
    }
    // Two seconds at most, where it waited ten; a loaded machine adds little to that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ASSERT_EQ(said->size(), 1u);
    EXPECT_EQ((*said)[0].rfind("Waiting for the history file " + path.string() +
                                   ": another shell holds its lock; waiting up to ",
                               0),
              0u)
        << (*said)[0];
    EXPECT_TRUE((*said)[0].ends_with(" s more (Ctrl-C stops).")) << (*said)[0];

    EXPECT_FALSE(history.add("ls"));
    EXPECT_EQ(said->size(), 1u);
    EXPECT_EQ(history.entries(), std::vector<std::string>{"ls"});
    EXPECT_EQ(read_file(path), "");

    ::close(hung);
    EXPECT_TRUE(history.add("pwd"));
    EXPECT_EQ(read_file(path), "pwd\n");
}

TEST(HistoryFileTest, EntriesWithAnyLineSeparatorButALineBreakComeBackWhole) {
    TempDir dir;
    std::filesystem::path path = dir / "history";
    const std::vector<std::string> lines = {
        "echo a\u2028b",
        "echo a\u2029b",
        "echo a\vb",
        "echo a\fb",
        "echo a\x1c\x1d\x1e"
        "b",
        "echo a\u0085b",
        "echo a\rb",
    };
    {
        History history = History::open(path);
        for (const std::string& line : lines)
            EXPECT_TRUE(history.add(line));
    }
    std::vector<std::string> expected = lines;
    expected.back() = "echo a b";  // a carriage return would end the line in some readers
    EXPECT_EQ(History::open(path).entries(), expected);
}

TEST(HistoryFileTest, MissingFolderIsCreatedAndNoPlainFileIsNamedForWhatItIs) {
    TempDir dir;
    ScopedUmask open_umask(0);
    History history = History::open(dir / "config" / "tarrow" / "history");
    EXPECT_EQ(mode_of(dir / "config" / "tarrow"), 0700u);
    EXPECT_TRUE(history.add("ls"));
    EXPECT_EQ(read_file(dir / "config" / "tarrow" / "history"), "ls\n");

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        const char* says;
    };
    for (const Case& c : {Case{"fifo", "a FIFO"}, Case{"folder", "a folder"}}) {
        try {
            History::open(dir / c.name);
            ADD_FAILURE() << c.name << " was opened";
        } catch (const support::OsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(HistoryFileTest, FileIsTrimmedToTheNewestEntriesWhenItGrowsPastTheBound) {
    TempDir dir;
    std::filesystem::path path = dir / "history";
    const std::size_t bound = History::MAX_ENTRIES;
    std::string content;
    for (std::size_t i = 0; i < bound + bound / 10 + 1; ++i)
        content += "line " + std::to_string(i) + "\n";
    write_file(path, content);
    History history = History::open(path);
    ASSERT_EQ(history.entries().size(), bound);
    EXPECT_EQ(history.entries().front(), "line " + std::to_string(bound / 10 + 1));
    EXPECT_EQ(History::open(path).entries(), history.entries()) << "the file was rewritten";
    EXPECT_EQ(mode_of(path), 0600u);

    // Lines added past the mark trim it again; below it the file only grows.
    for (std::size_t i = 0; i < bound / 10; ++i)
        history.add("more " + std::to_string(i));
    EXPECT_EQ(History::open(path).entries().size(), bound + bound / 10);
    history.add("one more");
    EXPECT_EQ(History::open(path).entries().size(), bound);
    EXPECT_EQ(history.entries().size(), bound);
    EXPECT_EQ(history.entries().back(), "one more");
    EXPECT_EQ(history.entries().front(), "line " + std::to_string(2 * (bound / 10 + 1)));
    EXPECT_EQ(history.suggest("one"), " more");
}

// Two shells on one file, both appending past the trim mark, each trimming it in turn:
// what stays is the newest part of everything either appended, with no line of one shell
// erased by the other's trim. Each line records when its add began and ended on one
// counter both shells share; a kept line whose add ended before a lost line's add began
// means the lost line was newer and was erased.
TEST(HistoryFileTest, TwoShellsTrimmingTheSameFileLoseNoLine) {
    TempDir dir;
    const std::filesystem::path path = dir / "history";
    const std::size_t mark = History::MAX_ENTRIES + History::MAX_ENTRIES / 10;
    constexpr int ADDED = 6000;
    std::string content;
    for (std::size_t i = 0; i < mark; ++i)
        content += "old " + std::to_string(i) + "\n";
    write_file(path, content);

    struct Span {
        long begun = -1, ended = -1;  // the old lines come before everything
    };
    std::map<std::string, Span> spans;
    for (std::size_t i = 0; i < mark; ++i)
        spans["old " + std::to_string(i)] = {};
    std::vector<std::vector<Span>> shells(2, std::vector<Span>(ADDED));
    std::atomic<long> clock{0};
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&, s] {
            History history = History::open(path);
            for (int i = 0; i < ADDED; ++i) {
                shells[s][i].begun = clock++;
                if (!history.add("shell " + std::to_string(s) + " line " + std::to_string(i)))
                    ++failed;
                shells[s][i].ended = clock++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(failed.load(), 0);
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < ADDED; ++i)
            spans["shell " + std::to_string(s) + " line " + std::to_string(i)] = shells[s][i];

    const std::vector<std::string> kept = History::open(path).entries();
    EXPECT_GE(kept.size(), History::MAX_ENTRIES);
    EXPECT_LE(kept.size(), mark);
    long oldest_kept_end = std::numeric_limits<long>::max();
    for (const std::string& line : kept) {
        auto it = spans.find(line);
        ASSERT_NE(it, spans.end()) << "kept twice or never added: " << line;
        oldest_kept_end = std::min(oldest_kept_end, it->second.ended);
        spans.erase(it);
    }
    for (const auto& [line, span] : spans)
        ASSERT_LT(span.begun, oldest_kept_end) << line << " was lost, though added after a kept line";
}

TEST(HistoryFileTest, LinkInPlaceOfTheFileIsRefusedAndItsTargetLeftAlone) {
    TempDir dir;
    std::filesystem::path target = dir / "elsewhere";
    write_file(target, "not a history\n");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, dir / "history");
    EXPECT_THROW(History::open(dir / "history"), support::OsError);
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(read_file(target), "not a history\n");

    // A link put there after the file was opened is not written through either.
    std::filesystem::path path = dir / "history2";
    History history = History::open(path);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    EXPECT_FALSE(history.add("ls"));
    EXPECT_EQ(read_file(target), "not a history\n");
}

// The index that keeps searches cheap must answer as a plain scan would: the newest
// occurrence of each line only, before or after the position, never the current line,
// whether the prefix matches a few lines (answered from the index) or many (scanned).
TEST(HistorySearchTest, AnswersAsAPlainScanDoes) {
    History history;
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i) {
        std::string line =
            i % 7 == 0 ? "zz " + std::to_string(i % 5) : "kernel " + std::to_string((i * 37) % 400);
        history.add(line);
        if (entries.empty() || entries.back() != line)
            entries.push_back(line);
    }
    ASSERT_EQ(history.entries(), entries);
    auto newest = [&](std::size_t i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (entries[j] == entries[i])
                return false;
        return true;
    };
    auto backward = [&](std::size_t before, const std::string& prefix, const std::string& current) {
        for (std::size_t i = std::min(before, entries.size()); i-- > 0;)
            if (newest(i) && entries[i].starts_with(prefix) && entries[i] != current)
                return std::optional<std::size_t>(i);
        return std::optional<std::size_t>();
    };
    auto forward = [&](std::size_t after, const std::string& prefix, const std::string& current) {
        for (std::size_t i = after + 1; i < entries.size(); ++i)
            if (newest(i) && entries[i].starts_with(prefix) && entries[i] != current)
                return std::optional<std::size_t>(i);
        return std::optional<std::size_t>();
    };
    for (const std::string prefix : {"", "k", "kernel 1", "kernel 39", "zz", "zz 3", "nothing"}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{5}, entries.size() / 2,
                               entries.size() - 3, entries.size()}) {
            std::string current = at < entries.size() ? entries[at] : "";
            EXPECT_EQ(history.search_backward(at, prefix, current), backward(at, prefix, current))
                << prefix << " before " << at;
            EXPECT_EQ(history.search_forward(at, prefix, current), forward(at, prefix, current))
                << prefix << " after " << at;
        }
        std::string rest;
        for (std::size_t i = entries.size(); i-- > 0;)
            if (entries[i].size() > prefix.size() && entries[i].starts_with(prefix) &&
                !prefix.empty()) {
                rest = entries[i].substr(prefix.size());
                break;
            }
        EXPECT_EQ(history.suggest(prefix), rest) << prefix;
    }
}

TEST(HistorySuggestTest, RestOfTheNewestLongerMatch) {
    History history;
    for (const char* line : {"git status", "git commit -m x", "git", "make"})
        history.add(line);
    struct Case {
        std::string typed, rest;
    };
    const Case cases[] = {
        {"git", " commit -m x"},
        {"git s", "tatus"},
        {"m", "ake"},
        {"make", ""},
        {"", ""},
        {"x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(history.suggest(c.typed), c.rest) << c.typed;
}

}  // namespace
}  // namespace lineedit
