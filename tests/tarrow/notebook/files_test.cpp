// Byte-exact notebook files: reads that keep every byte, atomic writes that keep the mode,
// follow links to the real file and leave nothing behind when they fail.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarrow/testing/notebook_fixture.h"
#include "support/errors.h"
#include "tarrow/notebook/notebook.h"
#include "testing/sandbox.h"

namespace tarrow::notebook {
namespace {

using notebook_testing::mode_of;
using notebook_testing::names_in;
using notebook_testing::stat_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Stored text comes back exactly, and writing it back changes no byte.
TEST(NotebookFilesTest, ReadAndWriteKeepEveryByte) {
    const std::string cases[] = {
        "{\r\n    \"cells\": []\r\n}\r\n",            // CR LF, 4-space indentation
        "{\n \"cells\": []\n}",                       // no final line end
        "\xEF\xBB\xBF{\"cells\": []}\n",              // byte-order mark
        "{\"a\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",  // non-ASCII, stored raw
        "{\r\"cells\": []\r}\r",                      // old Mac line ends
    };
    for (const std::string& bytes : cases) {
        TempDir dir;
        write_file(dir / "nb.ipynb", bytes);
        std::string text = detail::read_exact(dir / "nb.ipynb");
        EXPECT_EQ(text, bytes);
        detail::write_exact(dir / "nb.ipynb", text);
        EXPECT_EQ(read_file(dir / "nb.ipynb"), bytes);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"nb.ipynb"});
    }
}

TEST(NotebookFilesTest, ReadFailuresReachTheCaller) {
    TempDir dir;
    try {
        detail::read_exact(dir / "missing.ipynb");
        FAIL() << "no error";
    } catch (const support::OsError& e) {
        EXPECT_TRUE(e.is_missing());
    }
    write_file(dir / "latin1.ipynb", "{\"a\": \"caf\xE9\"}");
    EXPECT_THROW(detail::read_exact(dir / "latin1.ipynb"), support::Utf8Error);
}

TEST(NotebookFilesTest, NewFileIsOwnerOnlyAndExistingFileKeepsItsMode) {
    TempDir dir;
    detail::write_exact(dir / "new.ipynb", "{}");
    EXPECT_EQ(mode_of(dir / "new.ipynb"), 0600u);

    write_file(dir / "old.ipynb", "{}");
    ::chmod((dir / "old.ipynb").c_str(), 0640);
    detail::write_exact(dir / "old.ipynb", "{\"x\": 1}");
    EXPECT_EQ(read_file(dir / "old.ipynb"), "{\"x\": 1}");
    EXPECT_EQ(mode_of(dir / "old.ipynb"), 0640u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.ipynb", "old.ipynb"}));
}

// A symlink keeps pointing at the real file, whose content changes; the temporary file
// lives beside the real file, and neither folder keeps anything extra.
TEST(NotebookFilesTest, SymlinkedNotebookHasItsRealFileReplaced) {
    TempDir dir;
    write_file(dir / "real" / "nb.ipynb", "old");
    fs::create_directories(dir / "project");
    fs::create_symlink(dir / "real" / "nb.ipynb", dir / "project" / "nb.ipynb");

    detail::write_exact(dir / "project" / "nb.ipynb", "new");

    EXPECT_TRUE(fs::is_symlink(dir / "project" / "nb.ipynb"));
    EXPECT_EQ(read_file(dir / "real" / "nb.ipynb"), "new");
    EXPECT_EQ(names_in(dir / "real"), std::set<std::string>{"nb.ipynb"});
    EXPECT_EQ(names_in(dir / "project"), std::set<std::string>{"nb.ipynb"});
}

// A rename would cut the notebook off from its other names; its content is replaced instead.
TEST(NotebookFilesTest, HardLinkedNotebookKeepsItsLinks) {
    TempDir dir;
    write_file(dir / "a.ipynb", "old content");
    ::chmod((dir / "a.ipynb").c_str(), 0644);
    fs::create_hard_link(dir / "a.ipynb", dir / "b.ipynb");

    detail::write_exact(dir / "a.ipynb", "new");

    EXPECT_EQ(stat_of(dir / "a.ipynb").st_ino, stat_of(dir / "b.ipynb").st_ino);
    EXPECT_EQ(read_file(dir / "b.ipynb"), "new");
    EXPECT_EQ(mode_of(dir / "a.ipynb"), 0644u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.ipynb", "b.ipynb"}));
}

TEST(NotebookFilesTest, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "nb.ipynb" / "inside", "kept");  // a folder where the file should be
    EXPECT_THROW(detail::write_exact(dir / "nb.ipynb", "{}"), support::OsError);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"nb.ipynb"});
    EXPECT_EQ(read_file(dir / "nb.ipynb" / "inside"), "kept");
}

// A write that runs out of room half-way (the file-size limit stands in for a full disk):
// the old content stays, for a plain file and for a hard-linked one, and nothing is left
// beside it. Runs in a child so the limit binds nothing else.
TEST(NotebookFilesTest, WriteFailingHalfWayKeepsTheOldContent) {
    for (bool hard_linked : {false, true}) {
        TempDir dir;
        const std::string old_text(1000, 'o');
        write_file(dir / "nb.ipynb", old_text);
        std::set<std::string> before = {"nb.ipynb"};
        if (hard_linked) {
            fs::create_hard_link(dir / "nb.ipynb", dir / "other.ipynb");
            before.insert("other.ipynb");
        }
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            int code = 0;
            try {
                detail::write_exact(dir / "nb.ipynb", std::string(100000, 'n'));
                code = 1;
            } catch (const support::OsError&) {
            }
            if (read_file(dir / "nb.ipynb") != old_text)
                code = 2;
            if (names_in(dir.path()) != before)
                code = 3;
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "hard_linked=" << hard_linked << " (1: no error, 2: content, 3: stray file)";
    }
}

TEST(NotebookFilesTest, SourceAsOneString) {
    struct Case {
        const char* cell;
        const char* source;
    };
    const Case cases[] = {
        {R"j({"source": ["a = 1\n", "b = 2\n", "print(a)"]})j", "a = 1\nb = 2\nprint(a)"},
        {R"({"cell_type": "code"})", ""},
        {R"({"source": "x\r\ny"})", "x\r\ny"},
        {R"({"source": []})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::src_str(Json::parse(c.cell)), c.source) << c.cell;
    EXPECT_THROW(detail::src_str(Json::parse(R"({"source": 3})")), support::ValueError);
    EXPECT_THROW(detail::src_str(Json::parse(R"({"source": ["a", 1]})")), support::ValueError);
}

}  // namespace
}  // namespace tarrow::notebook
