// ctest-labels: threads
#include "support/files.h"

#include "support/errors.h"
#include "support/memory.h"
#include "support/sync.h"
#include "testing/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = support::files;
using support::OsError;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScopedUmask;
using testing_support::TempDir;
using testing_support::write_file;

// Names in a folder, so a test can see that no temporary file was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReadText, TellsMissingUnreadableAndNotUtf8Apart) {
    TempDir dir;
    write_file(dir / "good.txt", "caf\xc3\xa9\n");
    write_file(dir / "latin1.txt", "caf\xe9!");
    write_file(dir / "plain", "x");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(files::read_text(dir / "good.txt"), "caf\xc3\xa9\n");
    EXPECT_EQ(files::read_bytes(dir / "latin1.txt"), "caf\xe9!");

    struct Case {
        fs::path path;
        int code;  // 0: a UTF-8 error is expected; -1: refused as no regular file, unread
        bool missing;
    };
    const Case cases[] = {
        {dir / "nope.txt", ENOENT, true},
        {dir / "plain" / "below", ENOTDIR, true},
        {dir / "folder", -1, false},
        {dir / "fifo", -1, false},
        {dir / "latin1.txt", 0, false},
    };
    for (const Case& c : cases) {
        try {
            files::read_text(c.path);
            ADD_FAILURE() << "read " << c.path;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.path;
            EXPECT_EQ(e.is_missing(), c.missing) << c.path;
            EXPECT_EQ(e.path(), c.path);
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos);
        } catch (const files::NotRegularFile& e) {
            EXPECT_EQ(c.code, -1) << c.path;
        } catch (const support::Utf8Error& e) {
            EXPECT_EQ(c.code, 0) << c.path;
            EXPECT_STREQ(e.what(),
                         "'utf-8' codec can't decode byte 0xe9 in position 3: invalid "
                         "continuation byte");
        }
    }
    if (::geteuid() != 0) {  // permissions do not stop root
        write_file(dir / "secret", "x");
        fs::permissions(dir / "secret", fs::perms::none);
        try {
            files::read_text(dir / "secret");
            ADD_FAILURE();
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), EACCES);
        }
    }
}

// A regular file is read whole; anything else is refused before a read that could wait
// for a writer (a FIFO) or never end (a device).
TEST(ReadRegular, RefusesWhatIsNoRegularFileUnread) {
    TempDir dir;
    write_file(dir / "plain", "bytes");
    fs::create_symlink(dir / "plain", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(files::read_regular(dir / "plain"), "bytes");
    EXPECT_EQ(files::read_regular(dir / "link"), "bytes");
    for (const fs::path& path : {dir / "fifo", dir / "folder", fs::path("/dev/zero")}) {
        try {
            files::read_regular(path);
            ADD_FAILURE() << path;
        } catch (const files::NotRegularFile& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + " is not a regular file");
        }
    }
    try {
        files::read_regular(dir / "missing");
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_TRUE(e.is_missing());
    }
}

// Reads whole files of every size around the buffer's first room and the size from which
// the room is reserved as a large buffer, with bytes that a zero-filled or misplaced read
// would change.
TEST(ReadRegular, ReturnsEveryByteWhateverTheSize) {
    TempDir dir;
    const std::size_t large = support::memory::LARGE_BUFFER;
    const std::size_t sizes[] = {0, 1, 65535, 65536, large - 1, large, (std::size_t{9} << 20) + 3};
    for (const std::size_t size : sizes) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        write_file(dir / "file", bytes);
        const std::string read = files::read_regular(dir / "file");
        EXPECT_EQ(read.size(), size);
        EXPECT_TRUE(read == bytes) << "size " << size;
    }
}

// A FIFO that no writer opens keeps open() waiting; Ctrl-C must end that wait unless a
// critical clean-up holds the interrupt back, in which case the read goes on to the end.
TEST(ReadBytes, CtrlCEndsTheWaitForAFifoUnlessDeferred) {
    using namespace std::chrono_literals;
    support::interrupt::install();
    for (const bool deferred : {false, true}) {
        TempDir dir;
        const fs::path fifo = dir / "pipe";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::promise<std::string> outcome;
        std::future<std::string> result = outcome.get_future();
        std::thread reader([&] {
            std::optional<support::interrupt::Defer> defer;
            if (deferred)
                defer.emplace();
            try {
                outcome.set_value("read " + files::read_bytes(fifo));
            } catch (const support::Interrupted&) {
                outcome.set_value("interrupted");
            } catch (const std::exception& e) {
                outcome.set_value(e.what());
            }
        });
        // Ctrl-C at the reading thread until it gives up; a reader that never does is
        // released by a writer, so the test fails instead of hanging.
        const auto patience = deferred ? 300ms : 3s;
        const auto until = std::chrono::steady_clock::now() + patience;
        while (result.wait_for(20ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            ::pthread_kill(reader.native_handle(), SIGINT);
        if (result.wait_for(0s) != std::future_status::ready) {
            const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "data", 4), 4);
            ::close(writer);
        }
        reader.join();
        EXPECT_EQ(result.get(), deferred ? "read data" : "interrupted");
        support::interrupt::clear();
    }
}

TEST(WriteAtomic, GivesTheFinalModeWhateverTheUmask) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // mode of a file already there
        std::optional<mode_t> requested;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {"private with open umask", std::nullopt, 0600, 0000, 0600},
        {"requested wider than umask", std::nullopt, 0644, 0077, 0644},
        {"requested replaces existing", 0644, 0600, 0022, 0600},
        {"existing mode kept", 0640, std::nullopt, 0077, 0640},
        {"existing odd mode kept", 0604, std::nullopt, 0022, 0604},
        {"new file under umask 022", std::nullopt, std::nullopt, 0022, 0644},
        {"new file under umask 077", std::nullopt, std::nullopt, 0077, 0600},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path target = dir / "config.json";
        if (c.existing) {
            write_file(target, "old");
            ::chmod(target.c_str(), *c.existing);
        }
        {
            ScopedUmask mask(c.umask);
            files::write_atomic(target, "{}", {.mode = c.requested, .make_parents = {}});
        }
        EXPECT_EQ(read_file(target), "{}") << c.name;
        EXPECT_EQ(mode_of(target), c.expected) << c.name;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"}) << c.name;
    }
}

// Run as root on a user's file (a bind-mounted project, sudo), the replacement is still
// theirs: owner, group and mode, set-id bits included. A new file is the writer's own.
TEST(WriteAtomic, ReplacingKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    const uid_t uid = 12345;
    const gid_t gid = 23456;
    for (const mode_t mode : {0644u, 02775u}) {
        write_file(dir / "notebook.ipynb", "old");
        ASSERT_EQ(::chown((dir / "notebook.ipynb").c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod((dir / "notebook.ipynb").c_str(), mode), 0);
        files::write_atomic(dir / "notebook.ipynb", "new");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "notebook.ipynb").c_str(), &st), 0);
        EXPECT_EQ(read_file(dir / "notebook.ipynb"), "new");
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    files::write_atomic(dir / "fresh.json", "{}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.json", "notebook.ipynb"}));
}

// Root working in a user's folder (sudo, a container) leaves the user files they own: each
// way this module makes a file or folder gives it the owner and group of the folder it is
// made in, and in a folder of root's own nothing changes.
TEST(NewFiles, MadeByRootTakeTheOwnerOfTheirFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    struct Maker {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;  // returns what was made
    };
    const Maker makers[] = {
        {"write_atomic",
         [](const fs::path& folder) {
             files::write_atomic(folder / "runtime.json", "{}");
             return folder / "runtime.json";
         }},
        {"write_atomic with parents",
         [](const fs::path& folder) {
             files::write_atomic(folder / "a" / "b.json", "{}",
                                 {.mode = std::nullopt, .make_parents = 0755});
             return folder / "a";
         }},
        {"make_dirs",
         [](const fs::path& folder) {
             files::make_dirs(folder / "_notebook" / "deeper");
             return folder / "_notebook" / "deeper";
         }},
        {"create_temporary",
         [](const fs::path& folder) {
             const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             std::string name;
             const int fd = files::create_temporary(dir, "part", 0644, name, folder);
             ::close(fd);
             ::close(dir);
             return folder / name;
         }},
    };
    const uid_t uid = 12345;
    const gid_t gid = 23456;
    for (const Maker& maker : makers) {
        for (const bool users : {true, false}) {
            SCOPED_TRACE(std::string(maker.name) + (users ? " in a user's folder" : " in root's"));
            TempDir dir;
            const fs::path folder = dir / "project";
            fs::create_directories(folder);
            if (users) {
                ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
            }
            const fs::path made = maker.make(folder);
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, users ? uid : 0u);
            EXPECT_EQ(st.st_gid, users ? gid : 0u);
        }
    }
}

TEST(WriteAtomic, ReplacesTheFileBehindASymlinkAndKeepsTheLink) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "settings.json", "old");
    ::chmod((dir / "real" / "settings.json").c_str(), 0640);
    fs::create_symlink("real/settings.json", dir / "link1");
    fs::create_symlink(dir / "link1", dir / "link2");  // a chain, absolute at the end
    fs::create_symlink("real/fresh.json", dir / "dangling");

    files::write_atomic(dir / "link2", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link1"));
    EXPECT_TRUE(fs::is_symlink(dir / "link2"));
    EXPECT_EQ(read_file(dir / "real" / "settings.json"), "new");
    EXPECT_EQ(mode_of(dir / "real" / "settings.json"), 0640u);
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"settings.json"});

    files::write_atomic(dir / "dangling", "made");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_file(dir / "real" / "fresh.json"), "made");
}

TEST(WriteAtomic, FailureLeavesTargetUntouchedAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> setup;  // returns the path to write
        int code;
    };
    const Case cases[] = {
        {"target is a folder",
         [](const fs::path& d) {
             fs::create_directory(d / "target");
             write_file(d / "target" / "inside", "keep");
             return d / "target";
         },
         EISDIR},
        {"missing parent", [](const fs::path& d) { return d / "no" / "such" / "file"; }, ENOENT},
        {"parent is a file",
         [](const fs::path& d) {
             write_file(d / "plain", "keep");
             return d / "plain" / "file";
         },
         ENOTDIR},
        {"symlink loop",
         [](const fs::path& d) {
             fs::create_symlink("b", d / "a");
             fs::create_symlink("a", d / "b");
             return d / "a";
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path target = c.setup(dir.path());
        std::vector<std::string> before = names_in(dir.path());
        try {
            files::write_atomic(target, "data", {.mode = 0600, .make_parents = {}});
            ADD_FAILURE() << c.name;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
            EXPECT_EQ(e.path(), target) << c.name;
        }
        EXPECT_EQ(names_in(dir.path()), before) << c.name;
    }
    TempDir dir;
    fs::create_directory(dir / "target");
    write_file(dir / "target" / "inside", "keep");
    EXPECT_THROW(files::write_atomic(dir / "target", "x"), OsError);
    EXPECT_EQ(read_file(dir / "target" / "inside"), "keep");
}

TEST(WriteAtomic, FailedWriteKeepsOldContent) {
    // A file-size limit makes the write itself fail (as a full disk would), even for root.
    TempDir dir;
    fs::path target = dir / "index.json";
    write_file(target, "old content");
    int code = 0;
    try {
        testing_support::ScopedFileSizeLimit full(4096);
        files::write_atomic(target, std::string(100000, 'x'));
    } catch (const OsError& e) {
        code = e.code();
    }
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});
}

TEST(WriteAtomic, RelativePathsInTheCurrentFolder) {
    TempDir dir;
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    write_file(dir / "real.json", "old");
    fs::create_symlink("real.json", dir / "link.json");
    files::write_atomic("plain.json", "p");
    files::write_atomic("link.json", "l");
    fs::current_path(old_cwd);
    EXPECT_EQ(read_file(dir / "plain.json"), "p");
    EXPECT_EQ(read_file(dir / "real.json"), "l");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"link.json", "plain.json", "real.json"}));
}

TEST(WriteAtomic, CreatesMissingParentsWhenAsked) {
    TempDir dir;
    ScopedUmask mask(0);
    fs::path target = dir / "a" / "b" / "session.json";
    files::write_atomic(target, "s", {.mode = 0600, .make_parents = 0700});
    EXPECT_EQ(read_file(target), "s");
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
    // An existing folder is fine; a file in the way is an error.
    EXPECT_NO_THROW(files::make_dirs(dir / "a"));
    EXPECT_THROW(files::make_dirs(target / "x"), OsError);
}

// The copy from a file that should hold the data counts only when it does: whatever the
// source holds (the same bytes, others of the same size, fewer, more, nothing, a FIFO), the
// target ends with exactly the data, its mode as asked, and no temporary file beside it.
TEST(WriteAtomic, CopiedWriteEndsWithTheDataWhateverTheSourceHolds) {
    TempDir dir;
    const std::string data = "{\"cells\": []}\n" + std::string(3u << 20, 'x') + "end";
    std::string same_size = data;
    same_size[same_size.size() - 2] = 'N';
    const struct {
        const char* name;
        std::optional<std::string> source;  // nothing at the path when absent
    } cases[] = {
        {"same bytes", data},
        {"same size, one byte differs", same_size},
        {"shorter", data.substr(0, data.size() - 1)},
        {"longer", data + "!"},
        {"empty", ""},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path() / "out");
        if (c.source)
            write_file(dir / "source", *c.source);
        files::write_atomic_copied(dir / "out" / "target", data, dir / "source",
                                   {.mode = 0640, .make_parents = std::nullopt});
        EXPECT_EQ(read_file(dir / "out" / "target"), data);
        EXPECT_EQ(mode_of(dir / "out" / "target"), 0640u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    }
    // A FIFO as the source is never opened for a read that could wait.
    fs::remove(dir / "source");
    ASSERT_EQ(::mkfifo((dir / "source").c_str(), 0600), 0);
    files::write_atomic_copied(dir / "out" / "target", "fifo", dir / "source", {}, false);
    EXPECT_EQ(read_file(dir / "out" / "target"), "fifo");
}

TEST(HoldsExactly, ComparesWithoutReadingPastADifference) {
    TempDir dir;
    write_file(dir / "file", "abcdef");
    EXPECT_TRUE(files::holds_exactly(dir / "file", "abcdef"));
    for (const char* other : {"abcdeX", "abcde", "abcdefg", "", "Xbcdef"})
        EXPECT_FALSE(files::holds_exactly(dir / "file", other)) << other;
    write_file(dir / "empty", "");
    EXPECT_TRUE(files::holds_exactly(dir / "empty", ""));
    const std::string big(5u << 20, 'b');
    write_file(dir / "big", big);
    EXPECT_TRUE(files::holds_exactly(dir / "big", big));
    std::string changed = big;
    changed[(1u << 20) + 3] = 'c';  // past the first piece read
    EXPECT_FALSE(files::holds_exactly(dir / "big", changed));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(files::holds_exactly(dir / "fifo", ""), files::NotRegularFile);
    try {
        files::holds_exactly(dir / "missing", "");
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_TRUE(e.is_missing());
    }
}

TEST(ExpandUser, HomeAndOtherUsers) {
    ScopedEnv home("HOME", "/home/me/");
    struct passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    std::string root_home = root->pw_dir;
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"~", "/home/me"},
        {"~/", "/home/me/"},
        {"~/notes/x.ipynb", "/home/me/notes/x.ipynb"},
        {"~root/x", root_home + "/x"},
        {"~no-such-user-zz/x", "~no-such-user-zz/x"},
        {"a/~/b", "a/~/b"},
        {"/abs/path", "/abs/path"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(files::expand_user(c.in).string(), c.out) << c.in;

    ScopedEnv unset("HOME", std::nullopt);
    struct passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(files::expand_user("~/y").string(), std::string(me->pw_dir) + "/y");
}

TEST(Resolve, FollowsExistingLinksAndFoldsTheRest) {
    TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    fs::create_directories(base / "real" / "sub");
    fs::create_symlink("real", base / "link");
    fs::create_symlink(base / "real" / "sub", base / "abs");
    fs::create_symlink("../real", base / "real" / "up");
    fs::create_symlink("loop2", base / "loop1");
    fs::create_symlink("loop1", base / "loop2");
    fs::create_symlink("self", base / "self");

    struct Case {
        fs::path in;
        fs::path out;
    };
    const Case cases[] = {
        {base / "real" / "sub", base / "real" / "sub"},
        {base / "link" / "sub", base / "real" / "sub"},
        {base / "abs" / "file.txt", base / "real" / "sub" / "file.txt"},
        {base / "link" / ".." / "x", base / "x"},  // ".." after a link is taken in its target
        {base / "real" / "up" / "up" / "sub", base / "real" / "sub"},
        {base / "missing" / ".." / "real" / "." / "sub", base / "real" / "sub"},
        {base / "real" / "missing" / "tail", base / "real" / "missing" / "tail"},
        {base / "link" / "", base / "real"},
        {"/..", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(files::resolve(c.in), c.out) << c.in;

    fs::path old_cwd = fs::current_path();
    fs::current_path(base / "link");
    EXPECT_EQ(files::resolve("sub/../new.txt"), base / "real" / "new.txt");
    fs::current_path(old_cwd);

    for (const fs::path& loop : {base / "loop1" / "x", base / "self"}) {
        try {
            files::resolve(loop);
            ADD_FAILURE() << loop;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), ELOOP);
        }
    }
}

// A link in the target's place is never swapped for the file, whatever its bits say (a
// link's own mode is always 0777, as the source's may be too).
TEST(LinkAtomic, NeverReplacesALinkInTheTargetsPlace) {
    TempDir dir;
    write_file(dir / "source", "bytes");
    fs::permissions(dir / "source", fs::perms(0777));
    write_file(dir / "elsewhere", "other");
    fs::create_symlink(dir / "elsewhere", dir / "target");
    EXPECT_FALSE(files::link_atomic(dir / "target", dir / "source", "bytes"));
    EXPECT_TRUE(fs::is_symlink(dir / "target"));
    EXPECT_EQ(read_file(dir / "elsewhere"), "other");
}

// What a killed writer leaves, and what only looks like it: only a regular file named
// exactly as a temporary file of one of the names given, of a process that is gone, goes;
// a live process's file (this one's, init's) stays, as do the user's files that merely look
// alike, names not given, links (and what they point to), folders and anything below the
// folder. Every file here is taken as two hours old.
TEST(RemoveStaleTemporaries, RemovesOnlyOurFilesOfProcessesThatAreGone) {
    TempDir dir;
    const std::string gone = std::to_string(testing_support::gone_pid());
    const std::string live = std::to_string(::getpid());
    const std::string hex = "-0-0123456789abcdef";
    const std::string long_name(200, 'n');
    const std::vector<std::string> ours = {"run.ipynb", "kernel-metadata.json", "a.tmp-b", "notes",
                                           long_name};
    enum Kind { file, link, dangling_link, folder };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {".run.ipynb.tmp-" + gone + hex, file, true},
        {".kernel-metadata.json.tmp-" + gone + "-12-fedcba9876543210", file, true},
        {".a.tmp-b.tmp-" + gone + hex, file, true},
        {"." + long_name.substr(0, 180) + ".tmp-" + gone + hex, file, true},
        // The user's own files, whatever they look like.
        {".notes.tmp-2024-01-15", file, false},
        {".run.ipynb.tmp-2024-01-15", file, false},
        {".kernel-metadata.json.tmp-" + gone + "-12-987654321", file, false},
        {".settings.json.tmp-" + gone + hex, file, false},  // a name we do not write
        {"." + long_name + ".tmp-" + gone + hex, file, false},
        {".run.ipynb.tmp-" + live + hex, file, false},
        {".run.ipynb.tmp-1" + hex, file, false},
        {"run.ipynb.tmp-" + gone + hex, file, false},
        {"..tmp-" + gone + hex, file, false},
        {".run.ipynb.tmp-" + gone + "-0-", file, false},
        {".run.ipynb.tmp-" + gone + "-0-0123456789ABCDEF", file, false},
        {".run.ipynb.tmp-" + gone + hex + "0", file, false},
        {".run.ipynb.tmp-" + gone + "-0-0123456789abcde", file, false},
        {".run.ipynb.tmp-0" + gone + hex, file, false},
        {".run.ipynb.tmp-" + gone + "-00-0123456789abcdef", file, false},
        {".run.ipynb.tmp-" + gone + hex + "-1", file, false},
        {".run.ipynb.tmp-" + gone + hex + ".bak", file, false},
        {".run.ipynb.tmp-" + gone + "-x-0123456789abcdef", file, false},
        {".run.ipynb.tmp-99999999999" + hex, file, false},
        {".run.ipynb.tmp-" + gone, file, false},
        {".x.run.ipynb.tmp-" + gone + hex, file, false},
        {".run.ipynb.tmp-" + gone + "-3-0123456789abcdef", link, false},
        {".kernel-metadata.json.tmp-" + gone + hex, dangling_link, false},
        {".notes.tmp-" + gone + hex, folder, false},
        {"run.ipynb", file, false},
    };
    write_file(dir / "target", "the user's");
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        switch (c.kind) {
            case file:
                write_file(path, "copy");
                break;
            case link:
                fs::create_symlink(dir / "target", path);
                break;
            case dangling_link:
                fs::create_symlink(dir / "nowhere", path);
                break;
            case folder:
                fs::create_directory(path);
                break;
        }
    }
    fs::create_directory(dir / "below");
    write_file(dir / "below" / cases[0].name, "copy");

    const auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
    files::remove_stale_temporaries(dir.path(), ours, later);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
    EXPECT_EQ(read_file(dir / "target"), "the user's");
    EXPECT_TRUE(fs::exists(dir / "below" / cases[0].name));
    // A folder that is not there, or is no folder, is passed over.
    EXPECT_NO_THROW(files::remove_stale_temporaries(dir / "missing", ours, later));
    EXPECT_NO_THROW(files::remove_stale_temporaries(dir / "target", ours, later));
}

// A temporary file goes only when it was neither written nor changed for an hour: a writer
// whose process id means nothing here (another PID namespace, another host on a network
// file system) is still writing a young one.
TEST(RemoveStaleTemporaries, LeavesWhatWasTouchedWithinTheHour) {
    using namespace std::chrono;
    const std::string name = ".run.ipynb.tmp-" + std::to_string(testing_support::gone_pid()) +
                             "-0-0123456789abcdef";
    const auto now = system_clock::now();
    struct Case {
        const char* what;
        system_clock::time_point swept_at;
        std::optional<system_clock::time_point> written;  // the file's mtime, else now
        bool removed;
    };
    const Case cases[] = {
        {"just made", now, std::nullopt, false},
        {"made 59 minutes before", now + minutes(59), std::nullopt, false},
        // Setting the time back changes the file (its ctime) now.
        {"written long ago, changed now", now, now - hours(5), false},
        {"written within the hour", now + hours(2), now + minutes(90), false},
        {"untouched for an hour", now + hours(1) + minutes(1), std::nullopt, true},
        {"untouched for hours", now + hours(2), now - hours(5), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / name, "copy");
        if (c.written) {
            const auto since = c.written->time_since_epoch();
            const timespec at = {static_cast<time_t>(duration_cast<seconds>(since).count()), 0};
            const timespec times[2] = {at, at};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
        }
        files::remove_stale_temporaries(dir.path(), {"run.ipynb"}, c.swept_at);
        EXPECT_EQ(fs::exists(dir / name), !c.removed);
    }
}

// The atomic writes name their temporary files so that the sweep knows them, however long
// the file's name.
TEST(RemoveStaleTemporaries, KnowsTheNamesTheWritesGive) {
    TempDir dir;
    const std::string pid = std::to_string(::getpid());
    const std::string gone = std::to_string(testing_support::gone_pid());
    const std::vector<std::string> stems = {"run.ipynb", std::string(250, 'n') + ".ipynb"};
    for (const std::string& stem : stems) {
        const std::string name = files::unique_temporary_name(stem);
        const std::size_t at = name.find(".tmp-" + pid + "-");
        ASSERT_NE(at, std::string::npos) << name;
        write_file(dir / (name.substr(0, at) + ".tmp-" + gone + name.substr(at + 5 + pid.size())),
                   "copy");
    }
    files::remove_stale_temporaries(dir.path(), stems,
                                    std::chrono::system_clock::now() + std::chrono::hours(2));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Two files replaced as one change keep all that a single atomic write keeps: the final
// mode, a symlinked file replaced through its link, no temporary file left.
TEST(WriteAtomicPair, ReplacesBothAsWriteAtomicReplacesOne) {
    TempDir dir;
    ScopedUmask mask(022);
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "first.json", "old first");
    ::chmod((dir / "real" / "first.json").c_str(), 0640);
    fs::create_symlink("real/first.json", dir / "first.json");
    files::write_atomic_pair({dir / "first.json", "new first"},
                             {dir / "second.json", "new second", {.mode = 0600, .make_parents = {}}});
    EXPECT_TRUE(fs::is_symlink(dir / "first.json"));
    EXPECT_EQ(read_file(dir / "real" / "first.json"), "new first");
    EXPECT_EQ(mode_of(dir / "real" / "first.json"), 0640u);
    EXPECT_EQ(read_file(dir / "second.json"), "new second");
    EXPECT_EQ(mode_of(dir / "second.json"), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"first.json", "real", "second.json"}));
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"first.json"});
}

// A change of two files that fails leaves both as they were, whether the second file cannot
// be written (a full disk: nothing is renamed) or cannot be put in place once the first is
// (the first goes back, the very file it was, or is removed again when it was missing).
TEST(WriteAtomicPair, AFailureLeavesBothFilesAsTheyWere) {
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* name;
        bool first_existed;
        bool second_is_folder;  // its rename fails once the first file is in place
        int code;
    };
    const Case cases[] = {
        {"second cannot be put in place", true, true, EISDIR},
        {"second cannot be put in place, first was missing", false, true, EISDIR},
        {"disk full for the second", true, false, EFBIG},
        {"disk full for the second, first was missing", false, false, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.first_existed) {
            write_file(dir / "runtime.json", "old first");
            ::chmod((dir / "runtime.json").c_str(), 0604);
        }
        if (c.second_is_folder)
            fs::create_directory(dir / "second");
        else
            write_file(dir / "second", "old second");
        struct stat before {};
        ::stat((dir / "runtime.json").c_str(), &before);
        const std::vector<std::string> names = names_in(dir.path());
        int code = 0;
        try {
            std::optional<testing_support::ScopedFileSizeLimit> full;
            if (!c.second_is_folder)
                full.emplace(big.size() / 2);
            files::write_atomic_pair({dir / "runtime.json", "new first"}, {dir / "second", big});
            ADD_FAILURE() << "no failure";
        } catch (const OsError& e) {
            code = e.code();
            EXPECT_EQ(e.path(), dir / "second");
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(names_in(dir.path()), names);
        if (c.first_existed) {
            struct stat after {};
            ::stat((dir / "runtime.json").c_str(), &after);
            EXPECT_EQ(read_file(dir / "runtime.json"), "old first");
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(mode_of(dir / "runtime.json"), 0604u);
        }
        if (!c.second_is_folder) {
            EXPECT_EQ(read_file(dir / "second"), "old second");
        }
    }
}

}  // namespace
