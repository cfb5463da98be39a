// The history file: its mode from creation, one appended line per accepted line, shared
// by two shells, read back at start, and failures that cost the file but not the history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lineedit/history.h"
#include "support/errors.h"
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
    EXPECT_THROW(History::open(dir / "missing" / "history"), support::OsError);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_THROW(History::open(dir / "folder"), support::OsError);

    std::filesystem::create_directory(dir / "config");
    History history = History::open(dir / "config" / "history");
    std::filesystem::remove_all(dir / "config");
    EXPECT_FALSE(history.add("ls"));
    EXPECT_EQ(history.entries(), std::vector<std::string>{"ls"});
    EXPECT_EQ(history.suggest("l"), "s");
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
