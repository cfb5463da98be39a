/*
 * Exercises the one-time import of the predecessor's profile into the configuration directory.
 * Each test lays out the predecessor's folders in a fresh sandbox, calls run_once, and reads its
 * Report (status, copied and skipped names, source, pinned) along with the files and the .migrated
 * marker left behind. The marker makes later calls return Already without touching anything. With
 * no predecessor nothing is written, so a later call searches again. Each file is copied on its
 * own, only if it parses as JSON and the destination lacks it. The storage folders are pinned into
 * the predecessor's data directory only when neither side has a settings file.
 */
#include "tarrow/state/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace migrate = tarrow::migrate;
using support::json::Json;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

// A sandbox whose predecessor profile lies where the predecessor wrote it on Linux.
class MigrateTest : public ::testing::Test {
  protected:
    // The predecessor's Linux locations under the sandbox home; the data folder is only named here
    // and is never created by the fixture.
    fs::path legacy_config() const { return box_.home() / ".config/fennick"; }
    fs::path legacy_data() const { return box_.home() / ".local/share/fennick"; }
    fs::path dest() const { return box_.config_dir(); }
    fs::path marker() const { return dest() / ".migrated"; }

    // Every file below a folder with its content, for "nothing else changed" checks.
    static std::map<std::string, std::string> snapshot(const fs::path& root) {
        std::map<std::string, std::string> files;
        // A missing root gives an empty map, so a folder not yet made compares equal to an empty
        // one; folders map to "<dir>", so an added empty folder still changes the snapshot.
        if (!fs::exists(root))
            return files;
        for (auto& entry : fs::recursive_directory_iterator(root))
            files[entry.path().lexically_relative(root).string()] =
                entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
        return files;
    }

    Sandbox box_;
};

// The marker counts by existence alone, whatever its kind: an empty file and a folder both stop
// the import, even with a predecessor present, and the destination stays as it was.
TEST_F(MigrateTest, AMarkerFileOrFolderMeansAlreadyImported) {
    write_file(legacy_config() / "config.json", "{}");
    for (bool as_folder : {false, true}) {
        // remove_all clears either kind left by the previous turn before the other kind is made.
        fs::remove_all(marker());
        if (as_folder)
            fs::create_directories(marker());
        else
            write_file(marker(), "");
        const auto before = snapshot(dest());
        const migrate::Report report = migrate::run_once();
        EXPECT_EQ(report.status, migrate::Status::Already);
        EXPECT_TRUE(report.copied.empty());
        EXPECT_TRUE(report.skipped.empty());
        EXPECT_EQ(report.source, std::nullopt);
        EXPECT_EQ(snapshot(dest()), before);
    }
}

// Removing the configuration directory first shows that a NoLegacy result creates nothing, not
// even the destination or a marker, so the next start searches again and then migrates the folder
// that turned up.
TEST_F(MigrateTest, WithoutAPredecessorNothingIsWrittenAndTheSearchRepeats) {
    fs::remove(dest());
    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.status, migrate::Status::NoLegacy);
    EXPECT_EQ(migrate::status_name(report.status), "no-legacy");
    EXPECT_FALSE(fs::exists(dest()));

    fs::create_directories(legacy_config());  // turns up later: imported at the next start
    EXPECT_EQ(migrate::run_once().status, migrate::Status::Migrated);
}

// With an empty predecessor folder nothing is copied, so a fresh settings file is written with the
// three storage paths under the predecessor's data folder and an empty projects object, two-space
// indented with no trailing newline.
TEST_F(MigrateTest, AnEmptyProfilePinsTheStorageFoldersIntoThePredecessorsDataDirectory) {
    fs::create_directories(legacy_config());
    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.status, migrate::Status::Migrated);
    EXPECT_TRUE(report.copied.empty());
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_EQ(report.pinned, true);
    EXPECT_EQ(report.source, legacy_config().string());
    // The data directory need not exist: the paths still point into it.
    EXPECT_FALSE(fs::exists(legacy_data()));
    const std::string data = legacy_data().string();
    EXPECT_EQ(read_file(dest() / "config.json"),
              "{\n"
              "  \"output_dir\": \"" +
                  data +
                  "/outputs\",\n"
                  "  \"datasets_dir\": \"" +
                  data +
                  "/datasets\",\n"
                  "  \"notebooks_dir\": \"" +
                  data +
                  "/notebooks\",\n"
                  "  \"projects\": {}\n"
                  "}");
    // The marker's keys come in this fixed order, with a float timestamp, the source folder, the
    // version, the copied list and the pinning flag; searching the raw text for the copied entry
    // also fixes its spacing, and the text has no trailing newline.
    const std::string text = read_file(marker());
    const Json marker_json = Json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : marker_json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"migrated_at", "from", "version", "copied",
                                              "pinned_dirs"}));
    EXPECT_TRUE(marker_json["migrated_at"].is_number_float());
    EXPECT_EQ(marker_json["from"], legacy_config().string());
    EXPECT_EQ(marker_json["version"], "0.9.4");
    EXPECT_NE(text.find("\"copied\": [],"), std::string::npos) << text;
    EXPECT_EQ(marker_json["pinned_dirs"], true);
    EXPECT_NE(text.back(), '\n');
}

// Which predecessor files are copied, which are skipped and why.
TEST_F(MigrateTest, EachFileIsCheckedAndCopiedOnItsOwn) {
    // A settings object, a bare number, a document cut off mid-value and a valid object: only the
    // cut-off one fails to parse, so it alone is reported by name with its error kind, and the
    // others are copied byte for byte.
    const std::map<std::string, std::string> legacy = {
        {"config.json", "{\n    \"output_dir\": \"/kept/as/written\"\n}\n"},
        {"session.json", "42"},
        {"datasets.json", "{\"a/b\": {\"path\": "},
        {"local_uploads.json", "{\"u\": 1}"},
    };
    for (const auto& [name, content] : legacy)
        write_file(legacy_config() / name, content);
    // Taken before the import to prove that it only reads the predecessor's folder.
    const auto legacy_before = snapshot(legacy_config());

    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.status, migrate::Status::Migrated);
    // The copied list follows a fixed order of the known files, not the alphabetical order of the
    // map they were written from.
    EXPECT_EQ(report.copied,
              (std::vector<std::string>{"config.json", "session.json", "local_uploads.json"}));
    EXPECT_EQ(report.skipped, std::vector<std::string>{"datasets.json: JSONDecodeError"});
    EXPECT_EQ(report.pinned, false);
    for (const std::string name : {"config.json", "session.json", "local_uploads.json"})
        EXPECT_EQ(read_file(dest() / name), legacy.at(name)) << name;
    EXPECT_FALSE(fs::exists(dest() / "datasets.json"));
    EXPECT_EQ(Json::parse(read_file(marker()))["copied"],
              Json::parse(R"(["config.json", "session.json", "local_uploads.json"])"));
    EXPECT_EQ(snapshot(legacy_config()), legacy_before);
}

// A folder under a file's name appears in neither list; bytes that are not UTF-8 and a leading
// byte-order mark are each skipped with their own error kind; with no settings file involved, the
// storage folders are still pinned.
TEST_F(MigrateTest, OtherUnusableSourcesAreSkippedOrIgnored) {
    fs::create_directories(legacy_config() / "session.json");  // not a regular file: ignored
    write_file(legacy_config() / "datasets.json", "{\"p\": \"\xFF\"}");
    write_file(legacy_config() / "local_uploads.json", "\xEF\xBB\xBF{}");
    const migrate::Report report = migrate::run_once();
    EXPECT_TRUE(report.copied.empty());
    EXPECT_EQ(report.skipped, (std::vector<std::string>{"datasets.json: UnicodeDecodeError",
                                                        "local_uploads.json: JSONDecodeError"}));
    EXPECT_EQ(report.pinned, true);
}

// Destination files win: each one already there is skipped as already present, even when it is not
// JSON, and an existing settings file blocks pinning just as a copied one would.
TEST_F(MigrateTest, ExistingFilesAreNeverOverwrittenAndPreventPinning) {
    fs::create_directories(legacy_config());
    write_file(legacy_config() / "session.json", R"({"username": "old"})");
    write_file(dest() / "config.json", "mine, not even JSON");
    write_file(dest() / "session.json", R"({"username": "new"})");
    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.skipped, (std::vector<std::string>{"config.json: already present",
                                                        "session.json: already present"}));
    EXPECT_EQ(report.pinned, false);
    EXPECT_EQ(read_file(dest() / "config.json"), "mine, not even JSON");
    EXPECT_EQ(read_file(dest() / "session.json"), R"({"username": "new"})");
}

// A settings file that fails to parse is skipped, yet it still stops the defaults from being
// pinned; the marker is written all the same, so the import is not retried on the next start.
TEST_F(MigrateTest, ACorruptPredecessorSettingsFilePreventsPinning) {
    write_file(legacy_config() / "config.json", "{oops");
    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.skipped, std::vector<std::string>{"config.json: JSONDecodeError"});
    EXPECT_EQ(report.pinned, false);
    EXPECT_FALSE(fs::exists(dest() / "config.json"));
    EXPECT_TRUE(fs::exists(marker()));
}

// With the process mask at zero, a copy that took the source's mode would be 0644; it comes out
// 0600 instead, so its mode comes from neither the source nor the mask, and the source keeps its
// own mode.
TEST_F(MigrateTest, TheSignInCacheCopyIsPrivateFromTheStart) {
    write_file(legacy_config() / "session.json", R"({"username": "me"})");
    fs::permissions(legacy_config() / "session.json", fs::perms(0644));
    // The old mask is put back straight after the call, so the following checks and tests run with
    // the usual mask.
    const mode_t old_mask = ::umask(0);
    migrate::run_once();
    ::umask(old_mask);
    EXPECT_EQ(fs::status(dest() / "session.json").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(legacy_config() / "session.json").permissions() & fs::perms::all,
              fs::perms(0644));
}

// After a first import the destination holds exactly the two copies and the marker, with no
// leftover temporary names; a predecessor file added later is ignored, because the marker turns
// the second call into Already.
TEST_F(MigrateTest, ASecondStartTouchesNothingAndNoTemporaryFileRemains) {
    write_file(legacy_config() / "config.json", "{}");
    write_file(legacy_config() / "datasets.json", "{}");
    ASSERT_EQ(migrate::run_once().status, migrate::Status::Migrated);
    const auto after_first = snapshot(dest());
    for (const auto& [name, content] : after_first)
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(after_first.size(), 3u);  // config.json, datasets.json, .migrated

    write_file(legacy_config() / "session.json", "{}");
    EXPECT_EQ(migrate::run_once().status, migrate::Status::Already);
    EXPECT_EQ(snapshot(dest()), after_first);
}

// Deleting the marker runs the import again, but the per-file rule still keeps the newer
// destination file, and a fresh marker is written.
TEST_F(MigrateTest, ARemovedMarkerImportsAgainWithoutOverwriting) {
    write_file(legacy_config() / "config.json", R"({"a": 1})");
    migrate::run_once();
    fs::remove(marker());
    write_file(dest() / "config.json", R"({"a": 2})");
    const migrate::Report report = migrate::run_once();
    EXPECT_EQ(report.skipped, std::vector<std::string>{"config.json: already present"});
    EXPECT_EQ(read_file(dest() / "config.json"), R"({"a": 2})");
    EXPECT_TRUE(fs::exists(marker()));
}

// The profile is found only when the config location is a folder; the second member of the pair is
// the data folder, whether or not it exists.
TEST_F(MigrateTest, FindLegacyProfileNeedsTheConfigurationDirectoryAsAFolder) {
    EXPECT_EQ(migrate::find_legacy_profile(), std::nullopt);
    write_file(legacy_config(), "a file, not a folder");
    EXPECT_EQ(migrate::find_legacy_profile(), std::nullopt);
    fs::remove(legacy_config());
    fs::create_directories(legacy_config());
    EXPECT_EQ(migrate::find_legacy_profile(), std::make_pair(legacy_config(), legacy_data()));
}

}  // namespace
