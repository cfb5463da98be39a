// The dataset commands that look at Kaggle and at local downloads, run in-process against
// the in-memory client: search, list and files; pull with its destination, the re-download
// question and the refs it refuses; remove with and without --files and the folders it must
// never delete; and the folder sizes of the local listing.
// ctest-labels: threads
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/locks.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/testing/command_fixture.h"
#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace detail = tarrow::cli_admin::detail;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Removes everything below the open folder `dir` through descriptors, however deep it goes.
void remove_below(int dir) {
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            remove_below(sub);
            ::close(sub);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
    ::closedir(listing);
}

class DatasetCommands : public command_fixture::CommandTest {
  protected:
    fs::path datasets_dir() const { return sandbox.data_dir() / "datasets"; }
    fs::path index_file() const { return tarrow::paths::detail::dataset_index(); }
    Json index() const { return tarrow::paths::list_datasets(); }
    kaggle::DatasetInfo dataset(const std::string& ref, std::int64_t bytes = 1536) {
        kaggle::DatasetInfo d;
        d.ref = ref;
        d.title = "Title of " + ref;
        d.total_bytes = bytes;
        d.last_updated = "2026-05-01T08:00:00.000Z";
        return d;
    }
};

TEST_F(DatasetCommands, SearchListAndFilesPrintTablesOrWarnings) {
    client().datasets = {dataset("alice/titanic"), dataset("bob/titanic-extra", 0)};
    auto ran = run({"dataset", "search", "titanic", "--limit", "1"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    for (const char* part : {"Dataset Search: titanic", "1 result(s)",
                             "| alice/titanic | Title of alice/titanic | 1.5 KB | 2026-05-01 "
                             "08:00:00 |"}) {
        EXPECT_TRUE(has(ran.out, part)) << part << "\n" << ran.out;
    }
    EXPECT_FALSE(has(ran.out, "bob/titanic-extra"));
    EXPECT_TRUE(ran.out.ends_with("+\n\nDownload with:  tarrow dataset pull <owner/slug>\n"))
        << ran.out;

    ran = run({"dataset", "list"});
    EXPECT_TRUE(has(ran.out, "Your Kaggle Datasets")) << ran.out;
    EXPECT_TRUE(has(ran.out, "2 dataset(s)")) << ran.out;
    EXPECT_TRUE(has(ran.out, "| bob/titanic-extra | Title of bob/titanic-extra | 0.0 B  |"))
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with("+\n")) << ran.out;

    kaggle::DatasetFilesPage first;
    first.files = {{"train.csv", 2048, ""}, {"test.csv", 10, ""}};
    first.next_page_token = "p1";
    kaggle::DatasetFilesPage second;
    second.files = {{"sub/extra.csv", 5, ""}};
    client().file_pages = {first, second};
    ran = run({"dataset", "files", "alice/titanic"});
    EXPECT_EQ(ran.code, 0);
    for (const char* part : {"Files in  alice/titanic", "3 file(s)", "| train.csv     | 2.0 KB |",
                             "| sub/extra.csv | 5.0 B  |"}) {
        EXPECT_TRUE(has(ran.out, part)) << part << "\n" << ran.out;
    }

    client().datasets.clear();
    client().file_pages.clear();
    struct Empty {
        std::vector<std::string> argv;
        std::string warning;
    };
    for (const auto& c : std::vector<Empty>{
             {{"dataset", "search", "nothing"}, "⚠  No results found.\n"},
             {{"dataset", "list"}, "⚠  No datasets found on your account.\n"},
             {{"dataset", "files", "a/b"}, "⚠  No files found (or dataset does not exist).\n"}}) {
        ran = run(c.argv);
        EXPECT_EQ(ran.code, 0) << c.argv[1];
        EXPECT_TRUE(ran.out.ends_with(c.warning)) << ran.out;
        EXPECT_FALSE(has(ran.out, "Download with")) << ran.out;
    }
}

// A search asks for at most Kaggle's largest page; what is not a positive count is a usage
// error before anything is asked.
TEST_F(DatasetCommands, SearchLimitIsAPositiveCountOfAtMostAHundred) {
    for (int i = 0; i < 130; ++i)
        client().datasets.push_back(dataset("alice/d" + std::to_string(i)));
    auto ran = run({"dataset", "search", "d", "--limit", "500"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out, "100 result(s)")) << ran.out;
    EXPECT_EQ(client().count("list_datasets"), 5);
    for (const std::string limit : {"0", "-5", "99999999999999999999"}) {
        ran = run({"dataset", "search", "d", "--limit", limit});
        EXPECT_EQ(ran.code, 2) << limit;
        EXPECT_NE(ran.err.find("Invalid value for '--limit'"), std::string::npos) << ran.err;
    }
    EXPECT_EQ(client().count("list_datasets"), 5);
}

TEST_F(DatasetCommands, PullDownloadsIntoTheDatasetsFolderAndRecordsIt) {
    client().dataset_archive = {{"train.csv", "a,b\n"}, {"sub/x.csv", "1"}};
    auto ran = run({"dataset", "pull", "alice/titanic"});
    const fs::path dest = datasets_dir() / "alice" / "titanic";
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out, "Download Dataset  ←  alice/titanic")) << ran.out;
    EXPECT_TRUE(has(ran.out, "ℹ  Saving to:  " + dest.string() + "\n")) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("✓  2 file(s) saved to  " + dest.string() +
                                  "\n    sub/x.csv\n    train.csv\n"))
        << ran.out;
    EXPECT_EQ(index(), Json::parse(R"({"alice/titanic": {"path": ")" + dest.string() + "\"}}"));

    // A version suffix adds folders below the slug; the key is the ref as typed.
    ran = run({"dataset", "pull", "alice/titanic/versions/3"});
    const fs::path versioned = datasets_dir() / "alice" / "titanic" / "versions" / "3";
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(fs::exists(versioned / "train.csv"));
    EXPECT_EQ(index()["alice/titanic/versions/3"]["path"], versioned.string());
    EXPECT_EQ(index().size(), 2u);

    // Kept zipped: the archive is what is counted and listed.
    ran = run({"dataset", "pull", "bob/zipped", "--no-unzip"});
    const fs::path zipped = datasets_dir() / "bob" / "zipped";
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("1 file(s) saved to  " + zipped.string() + "\n    zipped.zip\n"))
        << ran.out;

    // Eleven files: ten are listed and the rest counted; refused members are named.
    client().dataset_archive.clear();
    for (int i = 0; i < 11; ++i)
        client().dataset_archive["f" + std::to_string(i) + ".csv"] = "x";
    client().dataset_refused = {{"../evil.sh", "a \"..\" part"}};
    ran = run({"dataset", "pull", "bob/many"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out,
                    "    f8.csv\n    … and 1 more\n⚠  Not written: ../evil.sh (a \"..\" "
                    "part)\n"))
        << ran.out;
    EXPECT_FALSE(has(ran.out, "    f9.csv"));
}

// The ref becomes folder names, so a text that is not a dataset ref never reaches a path or
// Kaggle; nor may the default folder leave the datasets folder through a link.
TEST_F(DatasetCommands, PullRefusesRefsThatAreNoDatasetRef) {
    for (const std::string ref :
         {"../../etc", "/etc/passwd", "alice/..", "alice/../../x", "alice", "a/b/c/d/e",
          "alice/slug/versions/x", "x/-y", ".hidden/y", "alice/ slug"}) {
        const auto ran = run({"dataset", "pull", ref});
        EXPECT_EQ(ran.code, 1) << ref;
        EXPECT_EQ(ran.err, "✗  '" + ref + "' is not a valid dataset reference.\n") << ref;
        EXPECT_TRUE(has(ran.out,
                        "Expected  owner/slug  (optionally  owner/slug/versions/N)\nFind "
                        "the ref with:  tarrow dataset search <query>\n"))
            << ran.out;
        EXPECT_FALSE(has(ran.out, "Saving to")) << ref;
    }
    EXPECT_EQ(client().count("download_dataset"), 0);
    EXPECT_FALSE(fs::exists(datasets_dir()));
    EXPECT_FALSE(fs::exists(index_file()));

    testing_support::TempDir elsewhere;
    fs::create_directories(datasets_dir());
    fs::create_directory_symlink(elsewhere.path(), datasets_dir() / "alice");
    const auto ran = run({"dataset", "pull", "alice/titanic"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(has(ran.err, "lies outside the datasets folder")) << ran.err;
    EXPECT_EQ(client().count("download_dataset"), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(index_file()));
}

TEST_F(DatasetCommands, PullAgainAsksUnlessGivenADestination) {
    client().dataset_archive = {{"a.csv", "1"}};
    const fs::path first = datasets_dir() / "alice" / "d";
    ASSERT_EQ(run({"dataset", "pull", "alice/d"}).code, 0);

    auto ran = run({"dataset", "pull", "alice/d"}, "n\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(ran.out.ends_with("ℹ  Saving to:  " + first.string() +
                                  "\n⚠  Already downloaded to  " + first.string() +
                                  "\nℹ  Skipped.\n"))
        << ran.out;
    EXPECT_EQ(ran.prompts, "  Re-download / update? [y/N]: ");
    EXPECT_EQ(client().count("download_dataset"), 1);

    ran = run({"dataset", "pull", "alice/d"}, "y\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(client().count("download_dataset"), 2);

    // --dest: no question, the record follows the new folder.
    testing_support::TempDir other;
    ran = run({"dataset", "pull", "alice/d", "--dest", (other / "here").string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.prompts, "");
    EXPECT_EQ(index()["alice/d"]["path"], (other / "here").string());

    // A recorded folder that is gone: downloaded again without a question.
    fs::remove_all(other / "here");
    ran = run({"dataset", "pull", "alice/d"});
    EXPECT_EQ(ran.prompts, "");
    EXPECT_EQ(index()["alice/d"]["path"], first.string());
    EXPECT_EQ(index().size(), 1u);
}

// The record is written once every member is in place: a pull whose extraction fails leaves
// no record, and a record from an earlier pull still names that pull's folder.
TEST_F(DatasetCommands, AFailedPullRecordsNothing) {
    client().dataset_archive = {{"a.csv", "1"}};
    testing_support::TempDir other;
    client().fail_next("download_dataset",
                       support::Error("Refusing the archive of dataset alice/d: it expands "
                                      "beyond the limit of 10 bytes"));
    auto ran = run({"dataset", "pull", "alice/d", "--dest", (other / "here").string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(has(ran.err, "expands beyond the limit")) << ran.err;
    EXPECT_FALSE(fs::exists(index_file()));

    ASSERT_EQ(run({"dataset", "pull", "alice/d"}).code, 0);
    const Json recorded = index();
    client().fail_next("download_dataset", support::Error("Cannot write the archive"));
    ran = run({"dataset", "pull", "alice/d", "--dest", (other / "here").string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(index(), recorded);
}

// Once the files are on disk, an index entry that cannot be written (the index held by
// another tarrow until the wait for it ends, a file that is not an index) undoes nothing: the
// files are said as saved, a warning names the index and what it lacks, the status is 0, and
// the index is left as it was.
TEST_F(DatasetCommands, APullTheIndexCannotRecordIsStillSaidAsDone) {
    client().dataset_archive = {{"train.csv", "a,b\n"}};
    const fs::path dest = datasets_dir() / "alice" / "titanic";
    const std::string done = "✓  1 file(s) saved to  " + dest.string() + "\n    train.csv\n";
    const std::string unrecorded = "⚠  Not recorded in  " + index_file().string() +
                                   ":  the download of  alice/titanic  to  " + dest.string() +
                                   "  (";
    struct Case {
        const char* name;
        std::optional<std::string> index;  // what datasets.json holds before
        bool held;                         // another tarrow holds the index
        std::string reason;
    };
    const Case cases[] = {
        {"held", std::nullopt, true,
         "its lock file " + tarrow::identity::lock_file("datasets.json").string() +
             " was still held elsewhere when the wait ended).\n"},
        {"not an index", "[\"a list\"]", false, "it does not hold a JSON object).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        fs::remove(index_file());
        if (c.index)
            write_file(index_file(), *c.index);
        command_runner::Ran ran;
        {
            std::optional<command_fixture::HeldStore> held;
            if (c.held)
                held.emplace("datasets.json");
            // The index's wait lasts a minute; a deadline ends it after a second.
            const support::LockDeadline soon(support::LockClock::now());
            ran = run({"dataset", "pull", "alice/titanic"});
        }
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(read_file(dest / "train.csv"), "a,b\n");
        EXPECT_TRUE(ran.out.ends_with(done + unrecorded + c.reason)) << ran.out;
        if (c.index)
            EXPECT_EQ(read_file(index_file()), *c.index);
        else
            EXPECT_FALSE(fs::exists(index_file()));
    }
}

// The index follows the files whatever becomes of the lines that say what was done (a
// reader that went away: `dataset pull REF | head -n 1`): a pull is recorded, so `dataset list
// --local` and `dataset remove` know its files, and a removal of the files drops the entry
// that would name a folder no longer there. The command still ends with its write error.
TEST_F(DatasetCommands, TheIndexFollowsTheFilesWhateverBecomesOfTheLines) {
    client().dataset_archive = {{"train.csv", "a,b\n"}, {"sub/x.csv", "1"}};
    const fs::path dest = datasets_dir() / "alice" / "titanic";
    for (const char* closes_at : {"file(s) saved to", "    train.csv"}) {
        SCOPED_TRACE(closes_at);
        fs::remove(index_file());
        const auto pulled =
            run({"dataset", "pull", "alice/titanic"}, "", {.out_closes_at = closes_at});
        EXPECT_EQ(pulled.code, 1);
        EXPECT_TRUE(has(pulled.err, "standard output: Broken pipe")) << pulled.err;
        EXPECT_EQ(read_file(dest / "train.csv"), "a,b\n");
        EXPECT_EQ(index(), Json::parse(R"({"alice/titanic": {"path": ")" + dest.string() + "\"}}"));
    }

    const auto removed =
        run({"dataset", "remove", "alice/titanic", "--files"}, "y\n", {.out_closes_at = "Deleted"});
    EXPECT_EQ(removed.code, 1);
    EXPECT_TRUE(has(removed.err, "standard output: Broken pipe")) << removed.err;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(index().contains("alice/titanic"));
}

TEST_F(DatasetCommands, RemoveForgetsAndOnRequestDeletes) {
    testing_support::TempDir place;
    const fs::path folder = place / "alice" / "d";
    write_file(folder / "a.csv", "1");
    tarrow::paths::record_dataset("alice/d", folder.string());

    auto ran = run({"dataset", "remove", "nobody/x"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "⚠  'nobody/x' not found in local index.\n");

    ran = run({"dataset", "remove", "alice/d", "--files"}, "n\n");
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.prompts, "Delete  " + folder.string() + "  from disk? [y/N]: ");
    EXPECT_TRUE(fs::exists(folder / "a.csv"));
    EXPECT_TRUE(index().contains("alice/d"));

    ran = run({"dataset", "remove", "alice/d", "--files"}, "y\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out,
              "✓  Deleted  " + folder.string() + "\n✓  Removed  alice/d  from local index.\n");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(place / "alice"));
    EXPECT_FALSE(index().contains("alice/d"));

    // Without --files the folder stays.
    write_file(folder / "a.csv", "1");
    tarrow::paths::record_dataset("alice/d", folder.string());
    ran = run({"dataset", "remove", "alice/d"});
    EXPECT_EQ(ran.out, "✓  Removed  alice/d  from local index.\n");
    EXPECT_TRUE(fs::exists(folder / "a.csv"));
}

// The index is a file the user can edit: a record naming a link, the home, configuration or
// data folder, or a folder above one of them is refused before any question, and nothing is
// deleted or forgotten. (Every run answers "no", so a failing guard still deletes nothing.)
TEST_F(DatasetCommands, RemoveNeverDeletesTopFoldersOrFollowsALink) {
    testing_support::TempDir place;
    write_file(place / "real" / "keep.csv", "1");
    fs::create_directory_symlink(place / "real", place / "link");
    write_file(sandbox.home() / "notes.txt", "mine");
    write_file(sandbox.config_dir() / "config.json", "{}");
    fs::create_directories(sandbox.data_dir() / "datasets");
    struct Case {
        fs::path path;
        std::string why;
    };
    const std::vector<Case> cases{
        {place / "link", "is a symbolic link"},
        {sandbox.home(), "your home folder"},
        {sandbox.home() / ".." / "home" / ".", "your home folder"},
        {sandbox.config_dir(), "the configuration folder"},
        {sandbox.data_dir(), "the data folder"},
        {sandbox.root(), "your home folder"},
    };
    for (const auto& c : cases) {
        tarrow::paths::record_dataset("x/y", c.path.string());
        const auto ran = run({"dataset", "remove", "x/y", "--files"}, "n\n");
        EXPECT_EQ(ran.code, 1) << c.path;
        EXPECT_TRUE(has(ran.err, "✗  Not deleting: ")) << ran.err;
        EXPECT_TRUE(has(ran.err, c.why)) << c.path << ": " << ran.err;
        EXPECT_EQ(ran.prompts, "") << c.path;
        EXPECT_TRUE(index().contains("x/y")) << c.path;
    }
    EXPECT_TRUE(fs::exists(place / "real" / "keep.csv"));
    EXPECT_TRUE(fs::is_symlink(place / "link"));
    EXPECT_TRUE(fs::exists(sandbox.home() / "notes.txt"));
    EXPECT_TRUE(fs::exists(sandbox.config_dir() / "config.json"));
    EXPECT_TRUE(fs::exists(sandbox.data_dir() / "datasets"));

    // The guard itself for the root and for a folder that holds nothing of the program's.
    ASSERT_TRUE(detail::deletion_refusal("/").has_value());
    EXPECT_TRUE(has(*detail::deletion_refusal("/"), "the root of the file system"));
    EXPECT_EQ(detail::deletion_refusal(place / "real"), std::nullopt);
    EXPECT_EQ(detail::deletion_refusal(sandbox.data_dir() / "datasets" / "a" / "b"), std::nullopt);
}

// A record's text can reach a link in ways the plain name does not show: a trailing "/" or
// "/." (the link's target is what the system opens), or a ".." after the link (the target's
// parent). The folder checked is the folder deleted, and a link is never followed.
TEST_F(DatasetCommands, RemoveDeletesTheFolderItCheckedAndNoLinkTarget) {
    testing_support::TempDir place;
    write_file(place / "real" / "keep.csv", "1");
    fs::create_directory_symlink(place / "real", place / "link");
    for (const std::string tail : {"/", "/."}) {
        tarrow::paths::record_dataset("x/y", (place / "link").string() + tail);
        const auto ran = run({"dataset", "remove", "x/y", "--files"}, "y\n");
        EXPECT_EQ(ran.code, 1) << tail;
        EXPECT_TRUE(has(ran.err, "is a symbolic link")) << tail << ": " << ran.err;
        EXPECT_TRUE(fs::exists(place / "real" / "keep.csv")) << tail;
        EXPECT_TRUE(index().contains("x/y")) << tail;
    }

    // The link leads into the home folder: "link/.." names the folder holding the link, never
    // the home folder above the link's target.
    write_file(sandbox.home() / "work" / "notes.txt", "mine");
    testing_support::TempDir other;
    write_file(other / "holder" / "a.csv", "1");
    fs::create_directory_symlink(sandbox.home() / "work", other / "holder" / "link");
    tarrow::paths::record_dataset("x/y", (other / "holder" / "link" / "..").string());
    const auto ran = run({"dataset", "remove", "x/y", "--files"}, "y\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(fs::exists(sandbox.home() / "work" / "notes.txt"));
    EXPECT_FALSE(fs::exists(other / "holder"));
    EXPECT_FALSE(index().contains("x/y"));
}

// The question quotes the folder from the index; on a terminal its escape sequences are
// shown, never obeyed.
TEST_F(DatasetCommands, RemoveQuestionShowsTheFolderSafely) {
    testing_support::TempDir place;
    const fs::path folder = place / "clear\x1b[2Jscreen";
    write_file(folder / "a.csv", "1");
    tarrow::paths::record_dataset("x/y", folder.string());

    auto capture = tarrow::ui::testing::reinit({});
    std::ostringstream terminal;
    std::ostringstream err;
    std::istringstream in("n\n");
    tarrow::dispatch::Options options;
    options.io.out = &terminal;
    options.io.err = &err;
    options.io.in = &in;
    options.io.out_is_terminal = true;
    const int code = tarrow::dispatch::dispatch({"dataset", "remove", "x/y", "--files"}, options);
    tarrow::ui::testing::reset();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(has(terminal.str(), "clear")) << terminal.str();
    EXPECT_FALSE(has(terminal.str(), "\x1b")) << terminal.str();
    EXPECT_TRUE(fs::exists(folder / "a.csv"));
}

TEST_F(DatasetCommands, LocalListShowsSizesAndMissingFolders) {
    auto ran = run({"dataset", "list", "--local"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(
        ran.out.ends_with("⚠  No datasets recorded locally.\nDownload one with:  tarrow "
                          "dataset pull <owner/slug>\n"))
        << ran.out;
    EXPECT_EQ(kaggle.sign_ins(), 0);

    testing_support::TempDir place;
    write_file(place / "full" / "a.bin", std::string(1024, 'x'));
    write_file(place / "full" / "sub" / ".hidden", std::string(512, 'x'));
    fs::create_directories(place / "empty");
    tarrow::paths::record_dataset("z/full", (place / "full").string());
    tarrow::paths::record_dataset("a/gone", (place / "gone").string());
    tarrow::paths::record_dataset("m/empty", (place / "empty").string());
    tarrow::paths::record_dataset("z/full", (place / "full").string());  // keeps its place
    ran = run({"dataset", "list", "--local"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(has(ran.out, "3 local dataset(s)")) << ran.out;
    const auto full = ran.out.find("| z/full  | " + (place / "full").string() + "  | 1.5 KB | ✓ ");
    const auto gone =
        ran.out.find("| a/gone  | " + (place / "gone").string() + "  | —      | ✗ missing |");
    const auto empty = ran.out.find("| m/empty | " + (place / "empty").string() + " | 0.0 B  | ✓ ");
    EXPECT_NE(full, std::string::npos) << ran.out;
    EXPECT_NE(gone, std::string::npos) << ran.out;
    EXPECT_NE(empty, std::string::npos) << ran.out;
    EXPECT_LT(full, gone);
    EXPECT_LT(gone, empty);
    EXPECT_EQ(kaggle.sign_ins(), 0);
}

// A pulled dataset may hold a member whose whole path is beyond the system's limit (made
// below a folder one step at a time): the listing still shows every dataset, sizes the
// others, and says which one it could not measure.
TEST_F(DatasetCommands, LocalListShowsADatasetItCannotMeasure) {
    testing_support::TempDir place;
    write_file(place / "fine" / "a.bin", std::string(1024, 'x'));
    fs::create_directories(place / "deep");
    const std::string part(200, 'd');
    int dir = ::open((place / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (std::size_t length = 0; length <= PATH_MAX; length += part.size() + 1) {
        ASSERT_EQ(::mkdirat(dir, part.c_str(), 0755), 0);
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    const int file = ::openat(dir, "member.csv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "1,2\n", 4), 4);
    ::close(file);
    ::close(dir);
    tarrow::paths::record_dataset("a/deep", (place / "deep").string());
    tarrow::paths::record_dataset("b/fine", (place / "fine").string());

    const auto ran = run({"dataset", "list", "--local"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out, "2 local dataset(s)")) << ran.out;
    EXPECT_TRUE(has(ran.out, "| a/deep | " + (place / "deep").string() + " | ?      | ✓ "))
        << ran.out;
    EXPECT_TRUE(has(ran.out, "| b/fine | " + (place / "fine").string() + " | 1.0 KB | ✓ "))
        << ran.out;
    EXPECT_TRUE(has(ran.out, "⚠  Size not measured for a/deep: File name too long\n")) << ran.out;
    // The deep tree is taken down by descriptors, as it was made.
    const int deep = ::open((place / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(deep, 0);
    remove_below(deep);
    ::close(deep);
}

TEST(DirSize, UnitsAndRounding) {
    const std::uintmax_t KB = 1024;
    const std::vector<std::pair<std::uintmax_t, std::string>> cases{
        {0, "0.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {KB, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {KB * KB * KB, "1.0 GB"},
        {2 * KB * KB * KB * KB, "2.0 TB"},
        {2048 * KB * KB * KB * KB, "2048.0 TB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(detail::size_text(bytes), text) << bytes;
}

TEST(DirSize, WalksRegularFilesAndFollowsOnlyFileLinks) {
    testing_support::TempDir root;
    write_file(root / "outside" / "big.bin", std::string(2048, 'x'));
    write_file(root / "outside" / "more.bin", std::string(4096, 'x'));
    fs::create_directories(root / "d");
    fs::create_symlink(root / "outside" / "big.bin", root / "d" / "to-file");
    EXPECT_EQ(detail::dir_size(root / "d"), "2.0 KB");

    fs::create_directories(root / "e");
    fs::create_directory_symlink(root / "outside", root / "e" / "to-folder");
    fs::create_symlink(root / "nowhere", root / "e" / "broken");
    EXPECT_EQ(detail::dir_size(root / "e"), "0.0 B");

    write_file(root / "f" / "a" / "b" / ".hidden", std::string(1536, 'x'));
    fs::create_directory_symlink(root / "f", root / "f-link");
    EXPECT_EQ(detail::dir_size(root / "f-link"), "1.5 KB");
    EXPECT_EQ(detail::dir_size(root / "outside" / "big.bin"), "0.0 B");
    EXPECT_EQ(detail::dir_size(root / "missing"), "0.0 B");
}

// The destination is the user's folder: a folder in it that may not be read (lost+found of a
// mounted disk) is passed over, by the listing of a finished pull and by the size listing.
TEST_F(DatasetCommands, FoldersThatMayNotBeReadArePassedOver) {
    testing_support::TempDir disk;
    const fs::path dest = disk / "mnt";
    write_file(dest / "lost+found" / "old.bin", "x");
    write_file(dest / "notes.txt", "mine");
    fs::permissions(dest / "lost+found", fs::perms::none);
    client().dataset_archive = {{"train.csv", "a,b\n"}};
    command_runner::Ran ran;
    {
        testing_support::ScopedPermissionChecks checks;
        ran = run({"dataset", "pull", "alice/d", "--dest", dest.string()});
        EXPECT_EQ(detail::dir_size(dest), "8.0 B");
    }
    fs::permissions(dest / "lost+found", fs::perms::owner_all);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("✓  2 file(s) saved to  " + dest.string() +
                                  "\n    notes.txt\n    train.csv\n"))
        << ran.out << ran.err;
    EXPECT_EQ(index()["alice/d"]["path"], dest.string());
}

TEST_F(DatasetCommands, JsonModeKeepsStdoutEmpty) {
    client().datasets = {dataset("alice/titanic")};
    client().dataset_archive = {{"a.csv", "1"}};
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{"--json", "dataset", "search", "titanic"},
                                               {"--json", "dataset", "list"},
                                               {"--json", "dataset", "list", "--local"},
                                               {"--json", "dataset", "files", "alice/titanic"},
                                               {"--json", "dataset", "pull", "alice/titanic"},
                                               {"--json", "dataset", "remove", "alice/titanic"}}) {
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0) << argv[2] << ran.err;
        EXPECT_EQ(ran.out, "") << argv[2];
        EXPECT_FALSE(ran.err.empty()) << argv[2];
    }
}

}  // namespace
