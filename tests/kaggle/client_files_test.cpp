// ctest-labels: threads
// Names from the service confined to a destination folder: the name check, writes that never
// follow a link out of the folder, and zip extraction.
#include "kaggle/internal.h"

#include "fake_kaggle/fake_kaggle.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using kaggle::detail::confine_name;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

void write_text(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Every path below root, relative, sorted (links listed, not followed).
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ConfineName, AcceptsRelativeNamesAndRefusesEscapes) {
    struct Case {
        std::string name;
        std::string relative;  // empty: refused
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a.txt", "a.txt", ""},
        {"sub/dir/x.csv", "sub/dir/x.csv", ""},
        {"./a//b", "a/b", ""},
        {"a\\b.txt", "a/b.txt", ""},
        {"..hidden", "..hidden", ""},
        {"a..b/c", "a..b/c", ""},
        {"../x", "", "'..' in the path"},
        {"a/../../b", "", "'..' in the path"},
        {"a/..", "", "'..' in the path"},
        {"a\\..\\..\\b", "", "'..' in the path"},
        {"/etc/passwd", "", "absolute path"},
        {"\\windows\\x", "", "absolute path"},
        {"//server/share/x", "", "UNC path"},
        {"\\\\server\\share\\x", "", "UNC path"},
        {"C:\\x", "", "drive prefix"},
        {"c:x", "", "drive prefix"},
        {"", "", "empty name"},
        {".", "", "no file name"},
        {"./", "", "no file name"},
        {std::string("a\0b", 3), "", "control character in the name"},
        {"a\nb", "", "control character in the name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = confine_name(c.name);
        EXPECT_EQ(got.relative.string(), c.relative);
        EXPECT_EQ(got.reason, c.reason);
    }
}

class ConfinedWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dest());
        fs::create_directories(outside());
    }
    fs::path dest() const { return dir_ / "dest"; }
    fs::path outside() const { return dir_ / "outside"; }
    TempDir dir_;
};

TEST_F(ConfinedWrite, CreatesFoldersAndWritesTheFile) {
    auto reason = kaggle::detail::write_confined(dest(), "a/b/c.txt",
                                                 [](int fd) { write_text(fd, "hello"); });
    EXPECT_EQ(reason, "");
    EXPECT_EQ(read_file(dest() / "a/b/c.txt"), "hello");
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a", "a/b", "a/b/c.txt"}));
}

// Only a file that replaces one is synced before its rename (and has its write-back started
// while it is written): the writer is told which it is, whatever stands at the name.
TEST_F(ConfinedWrite, TheWriterIsToldWhetherAFileIsReplaced) {
    write_file(dest() / "old.txt", "old");
    fs::create_symlink(outside() / "missing", dest() / "dangling");
    struct Case {
        const char* name;
        bool replaces;
    };
    const Case cases[] = {{"new.txt", false}, {"sub/new.txt", false},
                          {"old.txt", true},  {"dangling", true}};
    for (const Case& c : cases) {
        std::optional<bool> told;
        auto reason = kaggle::detail::write_confined(dest(), c.name, [&](int fd, bool replaces) {
            told = replaces;
            write_text(fd, "new");
        });
        EXPECT_EQ(reason, "") << c.name;
        EXPECT_EQ(told, std::optional<bool>(c.replaces)) << c.name;
        EXPECT_EQ(read_file(dest() / c.name), "new") << c.name;
    }
}

TEST_F(ConfinedWrite, NeverFollowsALinkOnTheWay) {
    fs::create_directory_symlink(outside(), dest() / "link");
    auto reason = kaggle::detail::write_confined(dest(), "link/x.txt",
                                                 [](int fd) { write_text(fd, "evil"); });
    EXPECT_NE(reason.find("symbolic link"), std::string::npos) << reason;
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(ConfinedWrite, ReplacesALinkAtTheFinalNameInsteadOfWritingThroughIt) {
    write_file(outside() / "target", "original");
    fs::create_symlink(outside() / "target", dest() / "f.txt");
    auto reason =
        kaggle::detail::write_confined(dest(), "f.txt", [](int fd) { write_text(fd, "new"); });
    EXPECT_EQ(reason, "");
    EXPECT_EQ(read_file(outside() / "target"), "original");
    EXPECT_FALSE(fs::is_symlink(dest() / "f.txt"));
    EXPECT_EQ(read_file(dest() / "f.txt"), "new");
}

TEST_F(ConfinedWrite, RefusesAFileInTheWayOrAFolderAtTheName) {
    write_file(dest() / "file", "x");
    fs::create_directory(dest() / "folder");
    auto through_file =
        kaggle::detail::write_confined(dest(), "file/x", [](int fd) { write_text(fd, "y"); });
    EXPECT_NE(through_file.find("is not a folder"), std::string::npos) << through_file;
    auto onto_folder =
        kaggle::detail::write_confined(dest(), "folder", [](int fd) { write_text(fd, "y"); });
    EXPECT_NE(onto_folder.find("is a folder"), std::string::npos) << onto_folder;
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"file", "folder"}));
}

TEST_F(ConfinedWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    write_file(dest() / "keep.txt", "old");
    EXPECT_THROW(kaggle::detail::write_confined(dest(), "keep.txt",
                                                [](int fd) {
                                                    write_text(fd, "half");
                                                    throw std::runtime_error("cut");
                                                }),
                 std::runtime_error);
    EXPECT_EQ(read_file(dest() / "keep.txt"), "old");
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"keep.txt"}));
}

// A batch keeps the folder of the last file open for the next: each file still lands in its
// own folder, whatever the order, and a folder met again after another is looked at afresh,
// so a link swapped in for it meanwhile is refused. Nothing is in place before the commit.
TEST_F(ConfinedWrite, ABatchPutsEachFileInItsOwnFolder) {
    kaggle::detail::ConfinedBatch batch(dest());
    struct Step {
        const char* name;
        const char* reason;  // part of the refusal, or "" when written
    };
    const Step steps[] = {
        {"a/one", ""},        {"a/two", ""}, {"b/three", ""}, {"four", ""},
        {"a/b/five", ""},     {"a/six", ""},  // back to a folder left for others
        {"b/seven", "symbolic link"},         // b was swapped for a link after three
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (std::string(step.name) == "b/seven") {
            fs::rename(dest() / "b", dir_ / "b-moved");
            fs::create_directory_symlink(outside(), dest() / "b");
        }
        const std::string reason =
            batch.write(step.name, [&](int fd, bool) { write_text(fd, step.name); });
        if (*step.reason)
            EXPECT_NE(reason.find(step.reason), std::string::npos) << reason;
        else
            EXPECT_EQ(reason, "");
    }
    EXPECT_EQ(batch.waiting(), 6u);
    EXPECT_FALSE(fs::exists(dest() / "a/one"));
    batch.commit();
    for (const char* name : {"a/one", "a/two", "four", "a/b/five", "a/six"})
        EXPECT_EQ(read_file(dest() / name), name) << name;
    EXPECT_EQ(read_file(dir_ / "b-moved/three"), "b/three");
    EXPECT_TRUE(fs::is_empty(outside()));
    fs::remove(dest() / "b");
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a", "a/b", "a/b/five", "a/one", "a/six",
                                                      "a/two", "four"}));
}

// Whatever the pieces a transfer hands over (small ones gathered, large ones written as they
// come, past the points where the write-back starts), the file holds them in order.
TEST_F(ConfinedWrite, AFileWriterKeepsEveryPieceInOrder) {
    const std::size_t block = kaggle::detail::TRANSFER_BUFFER_BYTES;
    const std::size_t range = kaggle::detail::WRITE_BACK_BYTES;
    struct Case {
        std::string label;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"small pieces", {1, 16384, 7, 16384}},
        {"one piece of a block", {block}},
        {"a large piece after a small one", {3, block * 2 + 5, 1}},
        {"small pieces filling blocks exactly", std::vector<std::size_t>(64, block / 32)},
        {"past two write-back ranges", {range - 1, 2, range + block, 16384, 9}},
    };
    for (bool write_back : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label + (write_back ? "" : ", no write-back"));
            std::string expected;
            std::string reason = kaggle::detail::write_confined(dest(), "out.bin", [&](int fd) {
                kaggle::detail::FileWriter writer(fd, dest() / "out.bin", write_back);
                for (std::size_t size : c.pieces) {
                    std::string piece(size, '\0');
                    for (std::size_t i = 0; i < size; ++i)
                        piece[i] = static_cast<char>('a' + (expected.size() + i) % 23);
                    expected += piece;
                    writer.write(piece);
                }
                writer.finish();
            });
            EXPECT_EQ(reason, "");
            EXPECT_TRUE(read_file(dest() / "out.bin") == expected);
            EXPECT_EQ(tree(dest()), std::vector<std::string>{"out.bin"});
        }
    }
}

class ZipExtraction : public ConfinedWrite {
  protected:
    fs::path archive(const std::vector<fake_kaggle::ZipEntry>& entries) {
        fs::path path = dir_ / "archive.zip";
        write_file(path, fake_kaggle::make_zip(entries));
        return path;
    }
};

TEST_F(ZipExtraction, WritesSafeMembersAndReportsTheRest) {
    auto path = archive({
        {"a.txt", "A", false},
        {"sub/b.txt", "B", false},
        {"empty/", "", false},
        {"../evil.txt", "E", false},
        {"/abs.txt", "E", false},
        {"x/../../evil2.txt", "E", false},
        {"C:\\evil3.txt", "E", false},
        {"link", (dir_ / "outside").string(), true},
        {"link2", "../outside", true},
    });
    auto result = kaggle::detail::extract_zip(path, dest(), 1 << 20);
    EXPECT_EQ(result.written, (std::vector<fs::path>{dest() / "a.txt", dest() / "sub/b.txt"}));
    std::vector<std::string> refused;
    for (const auto& r : result.refused)
        refused.push_back(r.name + ": " + r.reason);
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "../evil.txt: '..' in the path",
                           "/abs.txt: absolute path",
                           "x/../../evil2.txt: '..' in the path",
                           "C:\\evil3.txt: drive prefix",
                           "link: link entry",
                           "link2: link entry",
                       }));
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.txt"}));
    EXPECT_EQ(read_file(dest() / "sub/b.txt"), "B");
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
}

// A name the file system cannot hold is one refused member, not the end of the extraction.
TEST_F(ZipExtraction, ANameTooLongForTheFileSystemIsRefusedAlone) {
    const std::string long_name(300, 'n');
    auto path = archive({{"a.txt", "A", false},
                         {long_name + ".txt", "L", false},
                         {long_name + "/inside.txt", "L", false},
                         {"z/b.txt", "B", false}});
    auto result = kaggle::detail::extract_zip(path, dest(), 1 << 20);
    EXPECT_EQ(result.written, (std::vector<fs::path>{dest() / "a.txt", dest() / "z/b.txt"}));
    ASSERT_EQ(result.refused.size(), 2u);
    for (const auto& r : result.refused)
        EXPECT_EQ(r.reason, "name too long for the file system") << r.name;
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a.txt", "z", "z/b.txt"}));
}

TEST_F(ZipExtraction, DoesNotFollowALinkAlreadyInTheDestination) {
    fs::create_directory_symlink(outside(), dest() / "data");
    auto path = archive({{"data/x.csv", "1,2", false}});
    auto result = kaggle::detail::extract_zip(path, dest(), 1 << 20);
    EXPECT_TRUE(result.written.empty());
    ASSERT_EQ(result.refused.size(), 1u);
    EXPECT_EQ(result.refused[0].name, "data/x.csv");
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(ZipExtraction, StopsAtTheSizeCapWithoutLeavingThePartialMember) {
    auto path =
        archive({{"small.txt", "12345", false}, {"big.bin", std::string(4096, 'x'), false}});
    EXPECT_THROW(kaggle::detail::extract_zip(path, dest(), 1000), support::Error);
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"small.txt"}));
}

TEST_F(ZipExtraction, AMemberThatUnderstatesItsSizeStopsAtTheCapAsItStreams) {
    std::string zip = fake_kaggle::make_zip({{"big.bin", std::string(4096, 'x'), false}});
    // The headers claim 10 bytes (the uncompressed size in the local header and in the central
    // directory); only the bytes counted as they come out can show the member's true size.
    auto claim = [&](std::string_view signature, std::size_t offset) {
        std::size_t at = zip.find(signature);
        ASSERT_NE(at, std::string::npos);
        zip.replace(at + offset, 4, std::string("\x0a\0\0\0", 4));
    };
    claim("PK\x03\x04", 22);
    claim("PK\x01\x02", 24);
    write_file(dir_ / "archive.zip", zip);
    try {
        kaggle::detail::extract_zip(dir_ / "archive.zip", dest(), 1000);
        FAIL() << "no error";
    } catch (const support::Error& e) {
        EXPECT_NE(std::string(e.what()).find("expands beyond the limit of 1000 bytes"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(tree(dest()).empty());
}

// Members are written on several threads: every good one is whole, each refused one is refused
// alone, the report keeps the archive's order, a later member of the same name wins, and no
// temporary file is left.
TEST_F(ZipExtraction, MembersWrittenSideBySideAreWholeAndRefusedOnesAlone) {
    fs::create_directory_symlink(outside(), dest() / "linked");
    // Each of the first two pairs meets while its first, large member is still being written:
    // a member below it, and a second copy of it, both small and quick.
    const std::string large(std::size_t{4} << 20, 'L');
    std::vector<fake_kaggle::ZipEntry> entries = {{"first.bin", large, false},
                                                  {"first.bin/inside", "under a file", false},
                                                  {"twice.bin", large, false},
                                                  {"twice.bin", "the later copy", false}};
    std::map<std::string, std::string> expected = {{"first.bin", large},
                                                   {"twice.bin", "the later copy"}};
    std::vector<fs::path> written = {dest() / "first.bin", dest() / "twice.bin"};
    for (int i = 0; i < 12; ++i) {
        // Sizes from a few bytes to past one write block, so threads overlap.
        std::string content(static_cast<std::size_t>(1) << (i + 9), static_cast<char>('a' + i));
        content += std::to_string(i);
        std::string name = "part-" + std::to_string(i) + (i % 2 ? ".csv" : "/data.bin");
        entries.push_back({name, content, false});
        expected[name] = content;
        written.push_back(dest() / name);
        if (i == 3)
            entries.push_back({"linked/x.csv", "evil", false});
        if (i == 5)
            entries.push_back({std::string(300, 'n'), "too long", false});
        if (i == 7)
            entries.push_back({"part-1.csv/inside", "under a file", false});
    }
    entries.push_back({"part-0/data.bin", "the later copy", false});
    expected["part-0/data.bin"] = "the later copy";
    auto result = kaggle::detail::extract_zip(archive(entries), dest(), 1 << 24);

    std::vector<std::string> refused;
    for (const auto& r : result.refused)
        refused.push_back(r.name.substr(0, 20) + ": " + r.reason);
    EXPECT_EQ(refused,
              (std::vector<std::string>{
                  "first.bin/inside: '" + (dest() / "first.bin").string() + "' is not a folder",
                  "linked/x.csv: '" + (dest() / "linked").string() + "' is a symbolic link",
                  std::string(20, 'n') + ": name too long for the file system",
                  "part-1.csv/inside: '" + (dest() / "part-1.csv").string() + "' is not a folder",
              }));
    EXPECT_EQ(result.written, written);
    for (const auto& [name, content] : expected) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(read_file(dest() / name) == content);
    }
    for (const auto& name : tree(dest()))
        EXPECT_EQ(name.find("tarrow-part"), std::string::npos) << name;
    EXPECT_TRUE(fs::is_empty(outside()));
}

// One member failing while others are being written stops the extraction with that member's
// error; whatever is in the destination afterwards is whole, and no temporary file is left.
TEST_F(ZipExtraction, AMemberFailingBesideOthersLeavesOnlyWholeFilesAndNoTemporaries) {
    std::vector<fake_kaggle::ZipEntry> entries;
    for (int i = 0; i < 6; ++i)
        entries.push_back({"ok-" + std::to_string(i) + ".bin",
                           std::string(std::size_t{3} << 20, static_cast<char>('a' + i)), false});
    entries.push_back({"liar.bin", std::string(std::size_t{4} << 20, 'x'), false});
    std::string zip = fake_kaggle::make_zip(entries);
    // The last member's headers claim 10 bytes: only its bytes counted as they come out show
    // that it passes the limit.
    std::size_t local = zip.rfind(std::string("PK\x03\x04", 4));
    std::size_t central = zip.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    zip.replace(local + 22, 4, std::string("\x0a\0\0\0", 4));
    zip.replace(central + 24, 4, std::string("\x0a\0\0\0", 4));
    write_file(dir_ / "archive.zip", zip);
    const std::uint64_t limit = (std::uint64_t{18} << 20) + (std::uint64_t{1} << 20);
    try {
        kaggle::detail::extract_zip(dir_ / "archive.zip", dest(), limit);
        FAIL() << "no error";
    } catch (const support::Error& e) {
        EXPECT_NE(std::string(e.what()).find("expands beyond the limit"), std::string::npos)
            << e.what();
    }
    // Which member passes the limit depends on how the threads' bytes interleave: the liar
    // may come out whole before the others and an ordinary member be the one refused.
    for (const auto& name : tree(dest())) {
        SCOPED_TRACE(name);
        if (name == "liar.bin") {
            EXPECT_TRUE(read_file(dest() / name) == std::string(std::size_t{4} << 20, 'x'));
            continue;
        }
        ASSERT_EQ(name.substr(0, 3), "ok-");
        const char c = static_cast<char>('a' + (name[3] - '0'));
        EXPECT_TRUE(read_file(dest() / name) == std::string(std::size_t{3} << 20, c));
    }
}

TEST_F(ZipExtraction, TooManyMembersAreRefusedBeforeAnythingIsWritten) {
    auto path = archive({{"a", "", false}, {"b", "", false}, {"c/", "", false}});
    EXPECT_THROW(kaggle::detail::extract_zip(path, dest(), 1 << 20, 2), support::Error);
    EXPECT_TRUE(tree(dest()).empty());
    EXPECT_EQ(kaggle::detail::extract_zip(path, dest(), 1 << 20, 3).written.size(), 2u);
}

TEST_F(ZipExtraction, ADamagedArchiveIsAnError) {
    write_file(dir_ / "bad.zip", "PK\x03\x04 this is not a zip archive");
    EXPECT_THROW(kaggle::detail::extract_zip(dir_ / "bad.zip", dest(), 1 << 20), support::Error);
}

}  // namespace
