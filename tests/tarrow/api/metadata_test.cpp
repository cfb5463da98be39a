// kernel-metadata.json: creation, merge, dataset sources, the one text form, atomic writes,
// changes from many processes at once.
#include "tarrow/api/api.h"

#include "support/json.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace {

namespace api = tarrow::api;
namespace fs = std::filesystem;
using support::json::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Tests the kernel-metadata.json helpers. init writes a fixed thirteen-key text form. Update and
// the dataset-source calls read the file, change only what they are given and write it back, and
// list reads the sources again. Each test works in its own TempDir and seeds the file through init
// or as raw text, then calls the api. It checks the exact bytes with read_file, or the parsed
// values with read_json, which parses the whole file. Later tests check that a rewrite makes a new
// inode, keeps the mode and the spelling of numbers, and that many processes editing at once lose
// no change.
Json read_json(const fs::path& path) {
    return Json::parse(read_file(path));
}

TEST(InitKernelMetadata, WritesThirteenKeysInOrderInTheTextForm) {
    TempDir dir;
    // init returns the path of the file it wrote, here the fixed file name inside the given
    // folder.
    const fs::path path = api::init_kernel_metadata(dir.path(), "notebook.ipynb", "u");
    EXPECT_EQ(path, dir / "kernel-metadata.json");
    // Compared byte for byte: keys in this order, two-space indent, empty arrays as [], and no
    // newline after the closing brace. Owner "u" with "notebook.ipynb" gives id "u/notebook" and
    // title "notebook".
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"id\": \"u/notebook\",\n"
              "  \"title\": \"notebook\",\n"
              "  \"code_file\": \"notebook.ipynb\",\n"
              "  \"language\": \"python\",\n"
              "  \"kernel_type\": \"notebook\",\n"
              "  \"is_private\": true,\n"
              "  \"enable_gpu\": false,\n"
              "  \"enable_tpu\": false,\n"
              "  \"enable_internet\": true,\n"
              "  \"dataset_sources\": [],\n"
              "  \"competition_sources\": [],\n"
              "  \"kernel_sources\": [],\n"
              "  \"model_sources\": []\n"
              "}");
}

TEST(InitKernelMetadata, DerivesIdAndTitleFromTheNotebookName) {
    struct Case {
        const char* notebook;
        const char* id;
        const char* title;
    };
    // Each row traces a naming rule. The folder part is dropped and only a final .ipynb is cut for
    // the title, so "a.b.ipynb" gives "a.b" and "plan." stays "plan.". A name that is just
    // ".ipynb" is kept whole. The id slug lowercases and turns spaces and underscores into hyphens
    // ("Train Model_v2" gives "train-model-v2") but keeps dots and lowercased non-ASCII letters.
    const Case cases[] = {
        {"work/Train Model_v2.ipynb", "u/train-model-v2", "Train Model_v2"},
        {"a.b.ipynb", "u/a.b", "a.b"},
        {".ipynb", "u/.ipynb", ".ipynb"},
        {"plan.", "u/plan.", "plan."},
        {"Ünïcode Book.ipynb", "u/ünïcode-book", "Ünïcode Book"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The trailing flags are passed opposite to init's defaults, so the checks below show they
        // reach enable_gpu and enable_internet.
        api::init_kernel_metadata(dir.path(), c.notebook, "u", true, false);
        const Json data = read_json(dir / "kernel-metadata.json");
        EXPECT_EQ(data["id"], c.id) << c.notebook;
        EXPECT_EQ(data["title"], c.title) << c.notebook;
        // code_file keeps the notebook argument exactly as given, folder part included.
        EXPECT_EQ(data["code_file"], c.notebook);
        EXPECT_EQ(data["enable_gpu"], true);
        EXPECT_EQ(data["enable_internet"], false);
    }
}

TEST(InitKernelMetadata, NonAsciiIsEscapedAndReadsBack) {
    TempDir dir;
    api::init_kernel_metadata(dir.path(), "Ünï.ipynb", "u");
    const std::string text = read_file(dir / "kernel-metadata.json");
    EXPECT_NE(text.find("\\u00dcn\\u00ef"), std::string::npos);
    for (unsigned char c : text)
        EXPECT_LT(c, 0x80);
    EXPECT_EQ(read_json(dir / "kernel-metadata.json")["title"], "Ünï");
}

// Holds keys init never writes (machine_shape, custom) and a nested object on one line, and lacks
// most of init's keys, so an update must keep what it does not know.
const char* const EDITED =
    "{\n"
    "  \"id\": \"u/nb\",\n"
    "  \"title\": \"My edited title\",\n"
    "  \"machine_shape\": \"NvidiaTeslaT4\",\n"
    "  \"enable_gpu\": true,\n"
    "  \"dataset_sources\": [\n"
    "    \"a/b\"\n"
    "  ],\n"
    "  \"custom\": {\"x\": 1}\n"
    "}";

TEST(UpdateKernelMetadata, SetsOnlyGivenKeysKeepingOrderAndUnknownKeys) {
    TempDir dir;
    write_file(dir / "kernel-metadata.json", EDITED);
    // Only gpu is given, so only enable_gpu changes, in place. The whole file is still rewritten
    // in the text form, so the one-line custom object comes back spread over lines.
    api::update_kernel_metadata(dir.path(), {.gpu = false});
    EXPECT_EQ(read_file(dir / "kernel-metadata.json"),
              "{\n"
              "  \"id\": \"u/nb\",\n"
              "  \"title\": \"My edited title\",\n"
              "  \"machine_shape\": \"NvidiaTeslaT4\",\n"
              "  \"enable_gpu\": false,\n"
              "  \"dataset_sources\": [\n"
              "    \"a/b\"\n"
              "  ],\n"
              "  \"custom\": {\n"
              "    \"x\": 1\n"
              "  }\n"
              "}");

    // Keys the file lacks are appended after the existing ones, code_file then enable_internet,
    // while existing keys keep their position.
    api::update_kernel_metadata(dir.path(), {.code_file = "x.ipynb", .internet = true});
    const Json data = read_json(dir / "kernel-metadata.json");
    std::vector<std::string> keys;
    // Reading the keys by iteration yields them in file order, which is what the vector comparison
    // checks.
    for (auto it = data.begin(); it != data.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "machine_shape", "enable_gpu",
                                              "dataset_sources", "custom", "code_file",
                                              "enable_internet"}));
}

TEST(UpdateKernelMetadata, MissingFileFailsWithTheNotFoundMessage) {
    TempDir dir;
    try {
        api::update_kernel_metadata(dir.path(), {.gpu = true});
        // Reaching here means update returned without complaint on a folder with no file.
        FAIL() << "expected an error";
    } catch (const support::OsError& e) {
        EXPECT_TRUE(e.is_missing());
        EXPECT_EQ(std::string(e.what()),
                  "kernel-metadata.json not found in " + dir.path().string());
    }
    // The failed update must not leave an empty or new file behind.
    EXPECT_FALSE(fs::exists(dir / "kernel-metadata.json"));
}

TEST(UpdateKernelMetadata, InvalidJsonIsReportedAndTheFileLeftUntouched) {
    TempDir dir;
    write_file(dir / "kernel-metadata.json", "{not json");
    // The parse fails before any write, so the broken text survives byte for byte.
    EXPECT_THROW(api::update_kernel_metadata(dir.path(), {.gpu = true}), support::JsonParseError);
    EXPECT_EQ(read_file(dir / "kernel-metadata.json"), "{not json");
}

TEST(DatasetSources, AddRemoveAndListFollowTheFile) {
    TempDir dir;
    api::init_kernel_metadata(dir.path(), "nb.ipynb", "u");
    api::add_dataset_to_kernel(dir.path(), "a/b");
    api::add_dataset_to_kernel(dir.path(), "c/d/3");
    api::add_dataset_to_kernel(dir.path(), "a/b");  // no duplicate
    // Listing keeps insertion order, and the repeated add of a/b left a single copy.
    EXPECT_EQ(api::list_kernel_datasets(dir.path()), (std::vector<std::string>{"a/b", "c/d/3"}));

    // remove answers true when it dropped an entry.
    EXPECT_TRUE(api::remove_dataset_from_kernel(dir.path(), "a/b"));
    EXPECT_EQ(api::list_kernel_datasets(dir.path()), (std::vector<std::string>{"c/d/3"}));
}

TEST(DatasetSources, AddCreatesTheKeyLastWhenMissing) {
    TempDir dir;
    write_file(dir / "kernel-metadata.json", R"({"id": "u/nb", "title": "t"})");
    // With no dataset_sources key, add appends it after id and title and writes the compact
    // original back in the text form.
    api::add_dataset_to_kernel(dir.path(), "a/b");
    EXPECT_EQ(read_file(dir / "kernel-metadata.json"),
              "{\n  \"id\": \"u/nb\",\n  \"title\": \"t\",\n  \"dataset_sources\": [\n    "
              "\"a/b\"\n  ]\n}");
}

TEST(DatasetSources, RemovingAnAbsentRefWritesNothing) {
    TempDir dir;
    const std::string original = R"({"dataset_sources": ["a/b"],   "odd": 1})";
    write_file(dir / "kernel-metadata.json", original);
    // Matching is on the whole string, so "a/b/1" matches nothing. remove answers false and does
    // not rewrite, which the unchanged odd spacing shows.
    EXPECT_FALSE(api::remove_dataset_from_kernel(dir.path(), "a/b/1"));
    EXPECT_EQ(read_file(dir / "kernel-metadata.json"), original);
}

TEST(DatasetSources, RemovingADuplicateDropsOneCopy) {
    TempDir dir;
    write_file(dir / "kernel-metadata.json", R"({"dataset_sources": ["a/b", "x/y", "a/b"]})");
    // Only the first a/b goes, leaving x/y and then the later a/b in that order.
    EXPECT_TRUE(api::remove_dataset_from_kernel(dir.path(), "a/b"));
    EXPECT_EQ(api::list_kernel_datasets(dir.path()), (std::vector<std::string>{"x/y", "a/b"}));
}

TEST(DatasetSources, ListingWithoutAFileIsEmptyAndAddingWithoutOneFails) {
    TempDir dir;
    // Listing a folder without the file gives an empty list rather than an error, while add throws
    // OsError and creates nothing.
    EXPECT_TRUE(api::list_kernel_datasets(dir.path()).empty());
    EXPECT_THROW(api::add_dataset_to_kernel(dir.path(), "a/b"), support::OsError);
    EXPECT_FALSE(fs::exists(dir / "kernel-metadata.json"));
}

// The rewrite replaces the file through a new inode (a crash mid-write cannot leave half a
// file) and keeps the mode the user gave it.
// Every edit rewrites only what it changes: numbers it leaves alone, in keys it does not
// know, keep the text they were read with (an integer beyond 64 bits is not turned into a
// float, 1.10 keeps its zero, 1e5 its exponent, -0 its sign).
TEST(KernelMetadataWrites, EditsKeepTheTextOfNumbersTheyDoNotSet) {
    const std::string kept = R"("extra": {"big": 123456789012345678901234567890, )"
                             R"("list": [1.10, 1e5, -0]})";
    using Edit = std::function<void(const fs::path&)>;
    // The three edits take different paths (adding a source, removing o/old, setting enable_gpu),
    // and each must leave the extra block's numbers as read.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"add", [](const fs::path& d) { api::add_dataset_to_kernel(d, "o/new"); }},
        {"remove", [](const fs::path& d) { api::remove_dataset_from_kernel(d, "o/old"); }},
        {"update", [](const fs::path& d) { api::update_kernel_metadata(d, {.gpu = true}); }},
    };
    for (const auto& [name, edit] : edits) {
        // Names the edit in failure messages, since all three runs share the same assertions.
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir / "kernel-metadata.json",
                   R"({"id": "u/k", "dataset_sources": ["o/old"], )" + kept + "}");
        edit(dir.path());
        const std::string text = read_file(dir / "kernel-metadata.json");
        // The searched text is the extra block re-indented one level deep: only layout changes,
        // each number keeps its literal spelling.
        EXPECT_NE(text.find("  \"extra\": {\n    \"big\": 123456789012345678901234567890,\n"
                            "    \"list\": [\n      1.10,\n      1e5,\n      -0\n    ]\n  }"),
                  std::string::npos)
            << text;
    }
}

TEST(KernelMetadataWrites, ReplaceAtomicallyKeepingTheMode) {
    TempDir dir;
    const fs::path path = dir / "kernel-metadata.json";
    write_file(path, R"({"id": "u/nb"})");
    ::chmod(path.c_str(), 0640);
    struct stat before {};
    ::stat(path.c_str(), &before);
    api::update_kernel_metadata(dir.path(), {.title = "T"});
    struct stat after {};
    ::stat(path.c_str(), &after);
    // A different inode number shows the file was replaced rather than written in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    // Afterwards the folder must hold only the metadata file, with nothing left over from the
    // write.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "kernel-metadata.json") << "stray temporary file";
    }
}

}  // namespace

// Many processes change one project's file at once, as parallel `dataset attach`,
// `runtime use` and `init` do, some through a link to the folder: every change is kept.
TEST(KernelMetadataWrites, ConcurrentChangesFromManyProcessesLoseNone) {
    TempDir dir;
    TempDir elsewhere;
    // Odd-numbered processes reach the project through this symlink, so changes made through both
    // folder paths must land in the same file.
    const fs::path link = elsewhere / "project-link";
    fs::create_directory_symlink(dir.path(), link);
    api::init_kernel_metadata(dir.path(), "nb.ipynb", "u");
    // Processes 0 to 19 each attach one distinct dataset. Processes 20 to 25 alternate: odd ones
    // set the gpu runtime through the link, and even ones retitle the kernel.
    constexpr int ATTACHES = 20;
    constexpr int OTHERS = 6;  // runtime changes and merges among the attaches
    const auto ref = [](int p) { return "owner/data-" + std::to_string(p); };
    // in_processes runs the lambda once per index, 26 times, and returns how many runs failed.
    const int failed = testing_support::in_processes(ATTACHES + OTHERS, [&](int p) {
        const fs::path where = p % 2 ? link : dir.path();
        if (p < ATTACHES)
            api::add_dataset_to_kernel(where, ref(p));
        else if (p % 2)
            tarrow::runtime::set_active(where, "gpu");
        else
            api::update_kernel_metadata(where, {.title = "Title " + std::to_string(p)});
    });
    EXPECT_EQ(failed, 0);
    const std::vector<std::string> kept = api::list_kernel_datasets(dir.path());
    // Exactly 20 sources, each one present: a read-modify-write that overlapped another would have
    // dropped some.
    EXPECT_EQ(kept.size(), std::size_t{ATTACHES});
    for (int p = 0; p < ATTACHES; ++p)
        EXPECT_NE(std::find(kept.begin(), kept.end(), ref(p)), kept.end()) << ref(p);
    const Json metadata = read_json(dir / "kernel-metadata.json");
    // enable_gpu true shows a runtime change survived the attaches, and a title other than "nb"
    // shows a retitle did.
    EXPECT_EQ(metadata["enable_gpu"], true);
    EXPECT_NE(metadata["title"], "nb");
}
