// The tracker cell's injection for a push and the restore afterwards: the pushed form, the
// byte-exact round trip, which first cells count as a tracker, a user's save during the
// push, links, and a run killed between injection and restore.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/errors.h"
#include "support/files.h"
#include "support/json.h"
#include "tarrow/api/api.h"
#include "tarrow/notebook/notebook.h"
#include "tarrow/state/identity.h"
#include "tarrow/testing/notebook_fixture.h"
#include "tarrow/ui/testing.h"
#include "tarrow/ui/ui.h"
#include "testing/sandbox.h"

namespace tarrow::notebook {
namespace {

using notebook_testing::names_in;
using notebook_testing::stat_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string TRACKER_CELL_TEXT =
    "{\n"
    "      \"cell_type\": \"code\",\n"
    "      \"execution_count\": null,\n"
    "      \"metadata\": {\n"
    "        \"tags\": [\n"
    "          \"tarrow-injected\"\n"
    "        ]\n"
    "      },\n"
    "      \"outputs\": [],\n"
    "      \"source\": " +
    support::json::quote(detail::tracker_source()) + "\n    }";

class NotebookTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = ui::testing::reinit({}); }
    ~NotebookTrackerTest() override { ui::testing::reset(); }

    fs::path nb() const { return dir_ / "nb.ipynb"; }
    fs::path record() const { return detail::undo_record_path(support::files::resolve(nb())); }

    TempDir dir_;
    std::shared_ptr<ui::testing::Capture> capture_;
};

// The pushed copy is the serialiser's form with the tracker on top; the restore brings back
// the stored bytes (line ends, indentation, mark, final line end, raw non-ASCII) and mode.
TEST_F(NotebookTrackerTest, InjectThenRestoreIsByteExact) {
    struct Case {
        std::string name;
        std::string stored;
        std::string pushed;  // the exact pushed text, when the case pins it
    };
    const Case cases[] = {
        {"crlf and 4-space indentation",
         "{\r\n    \"cells\": [\r\n        {\r\n            \"cell_type\": \"code\",\r\n"
         "            \"source\": [\"print(1)\\n\", \"x\"]\r\n        }\r\n    ],\r\n"
         "    \"nbformat\": 4\r\n}\r\n",
         "{\n  \"cells\": [\n    " + TRACKER_CELL_TEXT +
             ",\n    {\n      \"cell_type\": \"code\",\n      \"source\": [\n"
             "        \"print(1)\\n\",\n        \"x\"\n      ]\n    }\n  ],\n  \"nbformat\": 4\n}"},
        {"no final line end", "{\"metadata\": {}, \"cells\": [], \"nbformat\": 4}",
         "{\n  \"metadata\": {},\n  \"cells\": [\n    " + TRACKER_CELL_TEXT +
             "\n  ],\n  \"nbformat\": 4\n}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"cells\": [{\"cell_type\": \"markdown\"}]}\n", ""},
        {"non-ascii", "{\"cells\": [{\"source\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}]}\n",
         "{\n  \"cells\": [\n    " + TRACKER_CELL_TEXT +
             ",\n    {\n      \"source\": \"caf\\u00e9 \\ud83d\\ude00\"\n    }\n  ]\n}"},
        {"no cells key: they go last", "{\"nbformat\": 4, \"metadata\": {\"k\": 1.5}}\n",
         "{\n  \"nbformat\": 4,\n  \"metadata\": {\n    \"k\": 1.5\n  },\n  \"cells\": [\n    " +
             TRACKER_CELL_TEXT + "\n  ]\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(nb(), c.stored);
        ::chmod(nb().c_str(), 0640);

        std::optional<UndoRecord> undo = inject_tracker(nb());
        ASSERT_TRUE(undo);
        EXPECT_EQ(undo->original, c.stored);
        const std::string pushed = read_file(nb());
        EXPECT_EQ(undo->injected_sha256, api::sha256_hex(pushed));
        if (!c.pushed.empty()) {
            EXPECT_EQ(pushed, c.pushed);
        }
        const Json doc = Json::parse(pushed);
        EXPECT_EQ(doc["cells"][0]["source"], detail::tracker_source());
        EXPECT_EQ(pushed.find_first_of("\r\x80\xEF"), std::string::npos) << "ASCII, LF only";
        EXPECT_NE(pushed.back(), '\n');
        EXPECT_EQ(stat_of(nb()).st_mode & 07777, 0640u);

        EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
        EXPECT_EQ(read_file(nb()), c.stored);
        EXPECT_EQ(stat_of(nb()).st_mode & 07777, 0640u);
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"nb.ipynb"});
    }
    EXPECT_EQ(capture_->out + capture_->err, "");
}

// Only the first cell is looked at, and only an exact prefix of its joined source counts.
TEST_F(NotebookTrackerTest, WhichFirstCellsCountAsTheTracker) {
    const std::string marker(identity::TRACKER_MARKER);
    struct Case {
        std::string name;
        Json cells;
        bool is_tracker;
    };
    const Json plain = {{"cell_type", "code"}, {"source", "x = 1"}};
    const Case cases[] = {
        {"current marker", Json::array({{{"source", detail::tracker_source()}}, plain}), true},
        {"predecessor's marker",
         Json::array({{{"source", "# \u2500\u2500 fnk cell tracker (old)\nimport json"}}}), true},
        {"marker split over lines",
         Json::array({{{"source", Json::array({"# \u2500\u2500 tar", "row cell tracker\n"})}}}),
         true},
        {"markdown cell with the marker",
         Json::array({{{"cell_type", "markdown"}, {"source", marker + " notes"}}}), true},
        {"blank before the marker", Json::array({{{"source", " " + marker}}}), false},
        {"empty line before the marker", Json::array({{{"source", "\n" + marker}}}), false},
        {"tracker in second place", Json::array({plain, {{"source", marker}}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = support::json::dump_line(Json{{"cells", c.cells}});
        write_file(nb(), stored);
        std::optional<UndoRecord> undo = inject_tracker(nb());
        if (c.is_tracker) {
            EXPECT_FALSE(undo);
            EXPECT_EQ(read_file(nb()), stored);
            EXPECT_FALSE(fs::exists(record()));
            continue;
        }
        ASSERT_TRUE(undo);
        const Json cells = Json::parse(read_file(nb()))["cells"];
        ASSERT_EQ(cells.size(), c.cells.size() + 1);
        EXPECT_EQ(cells[0]["metadata"]["tags"][0], "tarrow-injected");
        EXPECT_EQ(Json(cells.begin() + 1, cells.end()), c.cells);
        restore_notebook(nb(), *undo);
    }
}

TEST_F(NotebookTrackerTest, UnusableNotebookIsAnErrorAndStaysUntouched) {
    const std::string cases[] = {"{\"cells\": [", "[1, 2]", "{\"cells\": {}}", "\xFF{}"};
    for (const std::string& stored : cases) {
        write_file(nb(), stored);
        EXPECT_THROW(inject_tracker(nb()), support::Error) << stored;
        EXPECT_EQ(read_file(nb()), stored);
        EXPECT_FALSE(fs::exists(record()));
    }
}

// What the restore finds decides what it does; it never overwrites the user's own save.
TEST_F(NotebookTrackerTest, RestoreDependsOnWhatTheFileHolds) {
    const std::string stored = "{\"cells\": []}\n";
    const fs::path kept = dir_ / "nb.ipynb.tarrow-orig";

    // Nothing to do: no write at all, so the same inode and modification time.
    write_file(nb(), stored);
    UndoRecord same{stored, api::sha256_hex("injected"), std::nullopt, ""};
    struct stat before = stat_of(nb());
    EXPECT_EQ(restore_notebook(nb(), same), RestoreOutcome::unchanged);
    EXPECT_EQ(restore_notebook(nb(), same), RestoreOutcome::unchanged);
    struct stat after = stat_of(nb());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    // Removed during the push: created again.
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    fs::remove(nb());
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
    EXPECT_EQ(read_file(nb()), stored);
    EXPECT_EQ(capture_->out, "");

    // Saved by the user during the push: kept, the original beside it, a warning.
    undo = inject_tracker(nb());
    write_file(nb(), "{\"cells\": [], \"mine\": 1}");
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::kept_users_file);
    EXPECT_EQ(read_file(nb()), "{\"cells\": [], \"mine\": 1}");
    EXPECT_EQ(read_file(kept), stored);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(capture_->out, "⚠  " + nb().string() +
                                 " was changed while the push ran, so your version is kept; the "
                                 "notebook as it was before the push is saved as " +
                                 kept.string() + ".\n");

    // A second time with another original: the first kept copy is not overwritten.
    const std::string second = read_file(nb());
    undo = inject_tracker(nb());
    write_file(nb(), "{}");
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::kept_users_file);
    EXPECT_EQ(read_file(kept), stored);
    EXPECT_EQ(read_file(dir_ / "nb.ipynb.tarrow-orig-2"), second);
}

// The notebook is settled and its record dropped before the restore says anything: a warning
// that cannot be printed (a reader that went away) leaves no record for the next run to
// settle again, which would keep the user's file a second time.
TEST_F(NotebookTrackerTest, RestoreIsDoneBeforeItsWarningIsPrinted) {
    const std::string stored = "{\"cells\": []}\n";
    write_file(nb(), stored);
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    write_file(nb(), "{\"cells\": [], \"mine\": 1}");
    capture_ = ui::testing::reinit({.out_closes_at = "was changed while the push ran"});
    EXPECT_THROW(restore_notebook(nb(), *undo), support::WriteError);
    EXPECT_EQ(read_file(nb()), "{\"cells\": [], \"mine\": 1}");
    EXPECT_EQ(read_file(dir_ / "nb.ipynb.tarrow-orig"), stored);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(recover_interrupted(nb()));
    EXPECT_FALSE(fs::exists(dir_ / "nb.ipynb.tarrow-orig-2"));
}

// The restore copies the saved original only when it still holds the user's bytes, and tells
// the pushed copy from a save of the same size by its bytes, not its size.
TEST_F(NotebookTrackerTest, RestoreTrustsNeitherTheSavedOriginalNorTheSize) {
    const std::string stored = "{\"cells\": [{\"source\": \"x = 1\"}]}\n";
    const fs::path saved = detail::undo_original_path(support::files::resolve(nb()));

    // The saved original altered behind the run's back (same size): the user's bytes still
    // come back.
    write_file(nb(), stored);
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    std::string altered = stored;
    altered[20] = 'y';
    write_file(saved, altered);
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
    EXPECT_EQ(read_file(nb()), stored);

    // A save of the same size as the pushed copy, one byte apart: the user's file is kept.
    undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    std::string save = read_file(nb());
    save[save.size() - 3] = save[save.size() - 3] == 'a' ? 'b' : 'a';
    write_file(nb(), save);
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::kept_users_file);
    EXPECT_EQ(read_file(nb()), save);
    EXPECT_EQ(read_file(dir_ / "nb.ipynb.tarrow-orig"), stored);
}

// A link that a project brought along under the kept original's name (dangling, or to a
// file elsewhere) is passed over: the original lands beside the notebook as a file of its
// own, and nothing outside the folder is written.
TEST_F(NotebookTrackerTest, KeptOriginalNeverGoesThroughALink) {
    const std::string stored = "{\"cells\": []}";
    TempDir outside;
    write_file(outside / "same.ipynb", stored);
    fs::create_symlink(outside / "planted", dir_ / "nb.ipynb.tarrow-orig");
    fs::create_symlink(outside / "same.ipynb", dir_ / "nb.ipynb.tarrow-orig-2");

    write_file(nb(), stored);
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    write_file(nb(), "{\"cells\": [], \"mine\": 1}");
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::kept_users_file);

    const fs::path kept = dir_ / "nb.ipynb.tarrow-orig-3";
    EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"same.ipynb"});
    EXPECT_FALSE(fs::is_symlink(kept));
    EXPECT_EQ(read_file(kept), stored);
    EXPECT_NE(capture_->out.find("saved as " + kept.string() + "."), std::string::npos)
        << capture_->out;
}

// A notebook with no other name is saved for the undo by a second name of its own file, and
// that very file goes back: nothing of it is copied. Changed in place behind the run's back,
// it is not trusted: the bytes read before the push are written instead.
TEST_F(NotebookTrackerTest, TheUsersOwnFileIsSavedAndPutBackWithoutACopy) {
    const std::string stored = "{\"cells\": [{\"source\": \"x = 1\"}]}\n";
    const fs::path saved = detail::undo_original_path(support::files::resolve(nb()));
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "saved original changed in place" : "left alone");
        write_file(nb(), stored);
        const ino_t own = stat_of(nb()).st_ino;
        std::optional<UndoRecord> undo = inject_tracker(nb());
        ASSERT_TRUE(undo);
        EXPECT_NE(stat_of(nb()).st_ino, own);
        EXPECT_EQ(stat_of(saved).st_ino, own);
        EXPECT_EQ(read_file(saved), stored);
        if (changed) {
            const int fd = ::open(saved.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "y", 1, 20), 1);
            ::close(fd);
        }
        EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
        EXPECT_EQ(read_file(nb()), stored);
        EXPECT_EQ(stat_of(nb()).st_ino == own, !changed);
        EXPECT_EQ(stat_of(nb()).st_nlink, 1u);
        EXPECT_FALSE(fs::exists(saved));
        EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"nb.ipynb"});
    }
}

// Injection and restore through a link change the real file and keep the link.
TEST_F(NotebookTrackerTest, LinkedNotebooksKeepTheirLinks) {
    const std::string stored = "{\"cells\": []}";
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symlink" : "hard link");
        TempDir other;
        write_file(other / "real.ipynb", stored);
        fs::remove(nb());
        if (symbolic)
            fs::create_symlink(other / "real.ipynb", nb());
        else
            fs::create_hard_link(other / "real.ipynb", nb());

        std::optional<UndoRecord> undo = inject_tracker(nb());
        ASSERT_TRUE(undo);
        EXPECT_EQ(api::sha256_hex(read_file(other / "real.ipynb")), undo->injected_sha256);
        EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
        EXPECT_EQ(read_file(other / "real.ipynb"), stored);
        EXPECT_EQ(fs::is_symlink(nb()), symbolic);
        EXPECT_EQ(stat_of(nb()).st_ino, stat_of(other / "real.ipynb").st_ino);
        EXPECT_EQ(names_in(other.path()), std::set<std::string>{"real.ipynb"});
    }
}

TEST_F(NotebookTrackerTest, UndoRecordIsPrivateAndLivesOnlyUntilTheRestore) {
    write_file(nb(), "{\"cells\": []}");
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    ASSERT_TRUE(fs::exists(record()));
    EXPECT_EQ(stat_of(record()).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(record().parent_path()).st_mode & 07777, 0700u);
    EXPECT_TRUE(record().string().starts_with(identity::config_dir().string()));
    restore_notebook(nb(), *undo);
    EXPECT_FALSE(fs::exists(record()));
}

// A run killed after the injection (the child) leaves the pushed copy and its undo record;
// the next injection on that notebook deals with it first.
TEST_F(NotebookTrackerTest, RunKilledBetweenInjectAndRestoreIsUndoneNextTime) {
    const std::string stored = "{\r\n    \"cells\": []\r\n}\r\n";
    const std::string users = "{\"cells\": [], \"edited\": true}";
    struct Case {
        std::string name;
        bool user_edits;
        std::string expected_file;  // after the next injection's restore
        std::string message;        // what the next injection says
        bool kept_beside;
    };
    const Case cases[] = {
        {"file still injected", false, stored,
         "ℹ  Put " + nb().string() +
             " back as it was before an interrupted run injected the tracker cell.\n",
         false},
        {"user changed it since", true, users,
         "⚠  " + nb().string() +
             " was changed after an interrupted run left the tracker cell in it, so your version "
             "is kept; the notebook as it was before that run is saved as " +
             nb().string() + ".tarrow-orig.\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(nb(), stored);
        fs::remove(dir_ / "nb.ipynb.tarrow-orig");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            bool injected = inject_tracker(nb()).has_value();
            char byte = injected ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(byte, 'y');
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        ASSERT_TRUE(fs::exists(record()));
        EXPECT_NE(read_file(nb()), stored);
        if (c.user_edits)
            write_file(nb(), users);

        capture_->out.clear();
        std::optional<UndoRecord> undo = inject_tracker(nb());
        EXPECT_EQ(capture_->out, c.message);
        ASSERT_TRUE(undo) << "the tracker is injected anew";
        EXPECT_EQ(undo->original, c.expected_file);
        EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
        EXPECT_EQ(read_file(nb()), c.expected_file);
        EXPECT_EQ(fs::exists(dir_ / "nb.ipynb.tarrow-orig"), c.kept_beside);
        if (c.kept_beside) {
            EXPECT_EQ(read_file(dir_ / "nb.ipynb.tarrow-orig"), stored);
        }
        EXPECT_FALSE(fs::exists(record()));
    }
}

// A restore that wrote the file but died before dropping the record: nothing left to do.
TEST_F(NotebookTrackerTest, LeftoverRecordOfAFinishedRestoreIsDroppedQuietly) {
    write_file(nb(), "{\"cells\": []}");
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    write_file(nb(), undo->original);
    EXPECT_TRUE(recover_interrupted(nb()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(recover_interrupted(nb()));
    EXPECT_EQ(read_file(nb()), undo->original);
    EXPECT_EQ(capture_->out, "");
}

// The record on disk costs about one notebook: the original bytes as they are, and a small
// record naming them, whatever the notebook holds (escapes, quotes, non-ASCII text).
TEST_F(NotebookTrackerTest, UndoRecordOnDiskIsAboutTheNotebooksOwnSize) {
    std::string stored = "{\"cells\": [";
    for (int i = 0; i < 2000; ++i)
        stored +=
            std::string(i ? ", " : "") +
            "{\"cell_type\": \"code\", \"source\": \"print(\\\"caf\xC3\xA9 \xE2\x9C\x93\\\")\\n\"}";
    stored += "]}";
    write_file(nb(), stored);
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    const fs::path folder = record().parent_path();
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        total += entry.file_size();
    EXPECT_LE(total, stored.size() + 1024) << "record and original together";
    EXPECT_EQ(read_file(detail::undo_original_path(support::files::resolve(nb()))), stored);
    // Nobody else reaches it: it is the notebook's own file (with its own mode), under a
    // second name in a folder that is the owner's alone.
    EXPECT_EQ(stat_of(folder).st_mode & 07777, 0700u);
    restore_notebook(nb(), *undo);
    EXPECT_TRUE(names_in(folder).empty());
}

// A configuration folder that cannot hold the record costs one warning, not the run: the
// notebook is injected and put back as usual.
TEST_F(NotebookTrackerTest, UnwritableRecordFolderWarnsOnceAndTheRestoreStillRuns) {
    write_file(dir_ / "not-a-folder", "x");
    testing_support::ScopedEnv config("TARROW_CONFIG_DIR",
                                      (dir_ / "not-a-folder" / "cfg").string());
    const std::string stored = "{\"cells\": []}";
    write_file(nb(), stored);
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    EXPECT_NE(read_file(nb()), stored);
    EXPECT_EQ(std::count(capture_->out.begin(), capture_->out.end(), '\n'), 1) << capture_->out;
    EXPECT_TRUE(capture_->out.starts_with("⚠  Could not save the undo record of " + nb().string()))
        << capture_->out;
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
    EXPECT_EQ(read_file(nb()), stored);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"nb.ipynb", "not-a-folder"}));
}

// A record in the earlier form (both texts inline), left by a run an earlier build started,
// still puts the user's notebook back.
TEST_F(NotebookTrackerTest, RecordOfAnEarlierBuildIsStillUndone) {
    const std::string stored = "{\r\n \"cells\": []\r\n}";
    const std::string injected = "{\n  \"cells\": [\"tracker\"]\n}";
    write_file(nb(), injected);
    fs::create_directories(record().parent_path());
    write_file(record(),
               support::json::dump_file(Json{{"notebook", support::files::resolve(nb()).string()},
                                             {"original", stored},
                                             {"injected", injected}}));
    EXPECT_TRUE(recover_interrupted(nb()));
    EXPECT_EQ(read_file(nb()), stored);
    EXPECT_FALSE(fs::exists(record()));
}

// Putting the original bytes back puts back their modification time too, after a push and
// after a killed run alike; a notebook the user changed keeps its own.
TEST_F(NotebookTrackerTest, RestoredBytesComeBackWithTheirModificationTime) {
    const std::string stored = "{\"cells\": []}";
    const timespec old_times[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    const auto reset = [&] {
        write_file(nb(), stored);
        ASSERT_EQ(::utimensat(AT_FDCWD, nb().c_str(), old_times, 0), 0);
    };
    const auto modified_at_old_time = [&] {
        const struct stat st = stat_of(nb());
        return st.st_mtim.tv_sec == old_times[1].tv_sec &&
               st.st_mtim.tv_nsec == old_times[1].tv_nsec;
    };

    reset();
    std::optional<UndoRecord> undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    EXPECT_FALSE(modified_at_old_time());
    EXPECT_EQ(restore_notebook(nb(), *undo), RestoreOutcome::restored);
    EXPECT_EQ(read_file(nb()), stored);
    EXPECT_TRUE(modified_at_old_time());

    // A killed run: only the saved record knows the time.
    reset();
    undo = inject_tracker(nb());
    ASSERT_TRUE(undo);
    EXPECT_TRUE(recover_interrupted(nb()));
    EXPECT_EQ(read_file(nb()), stored);
    EXPECT_TRUE(modified_at_old_time());
}

// A FIFO where the notebook should be is refused at once, before any read that could wait.
TEST_F(NotebookTrackerTest, NotebookThatIsNoRegularFileIsRefusedUnread) {
    ASSERT_EQ(::mkfifo(nb().c_str(), 0600), 0);
    EXPECT_THROW(inject_tracker(nb()), support::files::NotRegularFile);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(NotebookTrackerTest, RemoveTrackerDropsOnlyALeadingTrackerCell) {
    write_file(nb(), "{\"cells\": [{\"source\": \"x\"}]}");
    EXPECT_FALSE(remove_tracker(nb()));
    EXPECT_EQ(read_file(nb()), "{\"cells\": [{\"source\": \"x\"}]}");

    write_file(nb(),
               "{\"cells\": [{\"source\": \"# \u2500\u2500 fnk cell tracker\"}, "
               "{\"source\": \"caf\xC3\xA9\"}], \"nbformat\": 4}");
    EXPECT_TRUE(remove_tracker(nb()));
    EXPECT_EQ(read_file(nb()),
              "{\n  \"cells\": [\n    {\n      \"source\": \"caf\\u00e9\"\n    }\n  ],\n"
              "  \"nbformat\": 4\n}");
}

// The filled cell: 31 lines and a final line end, opening with the marker and closing with
// the end comment; every placeholder filled.
TEST(NotebookTrackerSourceTest, FilledCellHasItsShape) {
    const std::string& source = detail::tracker_source();
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 31);
    EXPECT_EQ(source.back(), '\n');
    EXPECT_TRUE(source.starts_with(std::string(identity::TRACKER_MARKER) +
                                   " (auto-injected \u2014 do not remove) \u2500\u2500\n"));
    EXPECT_TRUE(source.ends_with("\n# \u2500\u2500 end tarrow tracker \u2500\u2500\n"));
    EXPECT_EQ(source.find('$'), std::string::npos);
    EXPECT_NE(source.find("/kaggle/working/_tarrow_progress.json"), std::string::npos);
    const std::string_view tpl = detail::TRACKER_TEMPLATE;
    EXPECT_EQ(std::count(tpl.begin(), tpl.end(), '$'), 5);  // app appears twice
}

}  // namespace
}  // namespace tarrow::notebook
