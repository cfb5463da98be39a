// ctest-labels: threads
#include "tarrow/state/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/notices.h"
#include "tarrow/state/identity.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = tarrow::runtime;
using support::json::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

Json parse(const std::string& text) {
    return Json::parse(text);
}

// A project folder with helpers for its two files.
class RuntimeTest : public ::testing::Test {
  protected:
    // Every runtime:: call gets this folder and looks inside it for the two fixed file names
    // below. Each TEST_F builds a new fixture, so each test starts in its own empty folder.
    fs::path folder() const { return dir_.path(); }
    fs::path runtime_file() const { return dir_ / "runtime.json"; }
    fs::path metadata_file() const { return dir_ / "kernel-metadata.json"; }
    // These helpers overwrite the whole file, so a loop can reset either file to a new case's
    // exact bytes before each step.
    void write_metadata(const std::string& text) { write_file(metadata_file(), text); }
    void write_runtime(const std::string& text) { write_file(runtime_file(), text); }
    // Compares parsed values, so spacing and key layout do not matter. Tests that check exact
    // bytes use read_file instead.
    Json metadata() const { return parse(read_file(metadata_file())); }

    TempDir dir_;
};

// The exact bytes load writes when the metadata enables the GPU and not the TPU. The three presets
// appear in default, gpu, tpu order, with two-space indent and no trailing newline. "active" is
// taken from the metadata, here "gpu".
const char* const GPU_SEED = R"json({
  "active": "gpu",
  "runtimes": {
    "default": {
      "label": "CPU (default)",
      "enable_gpu": false,
      "enable_tpu": false,
      "machine_shape": null,
      "enable_internet": true
    },
    "gpu": {
      "label": "GPU (T4)",
      "enable_gpu": true,
      "enable_tpu": false,
      "machine_shape": null,
      "enable_internet": true
    },
    "tpu": {
      "label": "TPU VM v3-8",
      "enable_gpu": false,
      "enable_tpu": true,
      "machine_shape": null,
      "enable_internet": true
    }
  }
})json";

// The first load seeds runtime.json from kernel-metadata.json byte for byte and returns the same
// document it wrote.
TEST_F(RuntimeTest, LoadSeedsTheDocumentExactly) {
    write_metadata(R"({"id": "me/k", "enable_gpu": true, "enable_tpu": false})");
    const Json seed = runtime::load(folder());
    EXPECT_EQ(read_file(runtime_file()), GPU_SEED);
    EXPECT_EQ(seed, parse(GPU_SEED));
    // A second load reads the file and writes nothing.
    write_runtime(R"({"runtimes": {"mine": {}}, "x": 1})");
    // This document has no "active" key and has an extra "x", yet load returns it as it is. A
    // "runtimes" object is enough for a document to be used, while {"active": "gpu"} alone is
    // rejected in UnusableDocumentsReadAsAbsentAndAreNeverReplaced.
    EXPECT_EQ(runtime::load(folder()), parse(R"({"runtimes": {"mine": {}}, "x": 1})"));
    EXPECT_EQ(read_file(runtime_file()), R"({"runtimes": {"mine": {}}, "x": 1})");
}

// There is neither file here. peek reports no document, and defaults builds the seed in memory
// without writing it. With no metadata, no accelerator is inferred, so the active runtime is
// "default".
TEST_F(RuntimeTest, AnEmptyFolderReadsAsTheDefaultsWithoutWriting) {
    EXPECT_EQ(runtime::peek(folder()), std::nullopt);
    const Json defaults = runtime::defaults(folder());
    EXPECT_EQ(defaults["active"], "default");
    EXPECT_EQ(defaults["runtimes"].size(), 3u);
    EXPECT_FALSE(fs::exists(runtime_file()));
    // resolve_active returns a (name, config) pair. For the seed, the config is exactly the
    // built-in CPU preset, PRESETS[0].
    const auto [name, config] = runtime::resolve_active(defaults);
    EXPECT_EQ(name, "default");
    EXPECT_EQ(config, runtime::preset_config(runtime::PRESETS[0]));
    // Unlike defaults and peek, get_active writes the seed, as the next check shows.
    EXPECT_EQ(runtime::get_active(folder()).first, "default");
    EXPECT_TRUE(fs::exists(runtime_file()));
}

TEST_F(RuntimeTest, TheSeedsActiveRuntimeFollowsTheMetadata) {
    // The seed's active runtime comes from truthiness, not from the type of the value. TPU wins
    // over GPU. A non-empty string (even "false"), a non-empty array or object, and a non-zero
    // number count as on. 0, "", null and [] count as off. Malformed JSON, a top-level array and
    // an invalid UTF-8 byte all give "default" rather than an error.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"enable_tpu": true, "enable_gpu": true})", "tpu"},
        {R"({"enable_gpu": "false"})", "gpu"},
        {R"({"enable_gpu": 0, "enable_tpu": ""})", "default"},
        {R"({"enable_gpu": [0], "enable_tpu": {}})", "gpu"},
        {R"({"enable_gpu": 0.5})", "gpu"},
        {R"({"enable_gpu": null, "enable_tpu": []})", "default"},
        {R"({"enable_gpu": true)", "default"},
        {R"([{"enable_gpu": true}])", "default"},
        {"{\"enable_gpu\": true, \"title\": \"\xFF\"}", "default"},
    };
    for (const auto& [text, active] : cases) {
        write_metadata(text);
        EXPECT_EQ(runtime::defaults(folder())["active"], active) << text;
    }
    // machine_shape and enable_internet in the metadata are not copied into the seed. The gpu
    // entry stays the built-in preset even though the metadata asks for a P100 without internet.
    write_metadata(
        R"({"enable_gpu": true, "machine_shape": "GPU_P100_X1", "enable_internet": false})");
    const Json seeded = runtime::defaults(folder());
    EXPECT_EQ(seeded["runtimes"]["gpu"], runtime::preset_config(runtime::PRESETS[1]));
}

TEST_F(RuntimeTest, UnusableDocumentsReadAsAbsentAndAreNeverReplaced) {
    // A top-level array, a missing "runtimes", a "runtimes" array, truncated JSON and a document
    // with a leading UTF-8 byte order mark are all unusable.
    const std::vector<std::string> contents = {"[]", R"({"active": "gpu"})",
                                               R"({"runtimes": ["gpu"]})", "{\"runtimes\": {",
                                               "\xEF\xBB\xBF{\"runtimes\": {}}"};
    using Change = std::function<void()>;
    // The three operations that store runtime.json. Each must refuse an unusable file rather than
    // overwrite it with a new seed.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"set_active", [this] { runtime::set_active(folder(), "gpu"); }},
        {"add_or_update", [this] { runtime::add_or_update(folder(), "big", Json::object()); }},
        {"remove", [this] { runtime::remove(folder(), "gpu"); }},
    };
    // enable_tpu in the metadata shows that reads fall back to the seed inferred from the
    // metadata, so get_active reports "tpu".
    write_metadata(R"({"enable_tpu": true})");
    for (const std::string& content : contents) {
        write_runtime(content);
        EXPECT_EQ(runtime::peek(folder()), std::nullopt) << content;
        // load hands back the in-memory defaults for an unusable file. The byte check after each
        // change confirms that the file is still not replaced.
        EXPECT_EQ(runtime::load(folder()), runtime::defaults(folder())) << content;
        EXPECT_EQ(runtime::get_active(folder()).first, "tpu") << content;
        for (const auto& [name, change] : changes) {
            // Returning normally fails the case. A support::ValueError must name runtime.json's
            // path. Any other exception escapes and fails the test.
            try {
                change();
                ADD_FAILURE() << name << " replaced " << content;
            } catch (const support::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(runtime_file().string()), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(read_file(runtime_file()), content) << name;
        }
    }
    // None of the refusals touched kernel-metadata.json either.
    EXPECT_EQ(metadata(), parse(R"({"enable_tpu": true})"));
}

TEST_F(RuntimeTest, ResolveActiveFallsBackPastMissingAndEmptyEntries) {
    const Json mine = parse(R"({"label": "mine", "enable_gpu": true})");
    const Json cpu = runtime::preset_config(runtime::PRESETS[0]);
    struct Case {
        const char* name;
        Json document;
        std::string active;
        Json config;
    };
    // The fallback order, traced case by case. A string "active" naming a non-empty object entry
    // uses that entry. With no "active", the name becomes "default". An unknown name keeps its own
    // name but takes the "default" entry, or the CPU preset if there is none. An empty entry
    // counts as unset and falls back the same way. A non-string "active" becomes "default". A
    // non-object "runtimes" or document gives the CPU preset.
    const Case cases[] = {
        {"named entry", {{"active", "x"}, {"runtimes", {{"x", mine}}}}, "x", mine},
        {"no active key", {{"runtimes", {{"default", mine}}}}, "default", mine},
        {"unknown name takes default entry",
         {{"active", "y"}, {"runtimes", {{"default", mine}}}},
         "y",
         mine},
        {"unknown name without default", {{"active", "y"}, {"runtimes", Json::object()}}, "y", cpu},
        {"empty entry is off",
         {{"active", "x"}, {"runtimes", {{"x", Json::object()}, {"default", mine}}}},
         "x",
         mine},
        {"entry of the wrong type", {{"active", "x"}, {"runtimes", {{"x", "gpu"}}}}, "x", cpu},
        {"active of the wrong type",
         {{"active", 3}, {"runtimes", {{"default", mine}}}},
         "default",
         mine},
        {"runtimes of the wrong type", {{"active", "x"}, {"runtimes", 5}}, "x", cpu},
        {"not an object", Json::array(), "default", cpu},
    };
    for (const Case& c : cases) {
        // For example, {"active": "y", "runtimes": {"default": mine}} gives name "y" and config
        // mine.
        const auto [name, config] = runtime::resolve_active(c.document);
        EXPECT_EQ(name, c.active) << c.name;
        EXPECT_EQ(config, c.config) << c.name;
    }
}

TEST_F(RuntimeTest, SetActiveSavesAndAppliesTheRuntime) {
    write_metadata(R"({"id": "me/k", "title": "T", "enable_gpu": false, "enable_tpu": false})");
    // Returns the config it applied, here the TPU preset, PRESETS[2].
    const Json config = runtime::set_active(folder(), "tpu");
    EXPECT_EQ(config, runtime::preset_config(runtime::PRESETS[2]));
    EXPECT_EQ(runtime::peek(folder()).value()["active"], "tpu");
    // The metadata keeps its keys in their order and gets two-space indentation. enable_tpu is set
    // in place and enable_internet is appended. The preset's null machine_shape adds no key.
    EXPECT_EQ(read_file(metadata_file()),
              "{\n  \"id\": \"me/k\",\n  \"title\": \"T\",\n  \"enable_gpu\": false,\n"
              "  \"enable_tpu\": true,\n  \"enable_internet\": true\n}");
}

TEST_F(RuntimeTest, SetActiveOfAnUnknownNameNamesTheAvailableOnes) {
    // The message lists the entry names joined by ", ", after two spaces. With no entries, the
    // message ends in "Available: " with its trailing space.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"runtimes": {}})", "Runtime 'gpu' not found.  Available: "},
        {R"({"active": "a", "runtimes": {"a": {}, "b": {}}})",
         "Runtime 'gpu' not found.  Available: a, b"},
    };
    for (const auto& [content, message] : cases) {
        write_runtime(content);
        try {
            runtime::set_active(folder(), "gpu");
            ADD_FAILURE() << content;
        } catch (const support::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // A refused name leaves runtime.json's bytes as they were.
        EXPECT_EQ(read_file(runtime_file()), content);
    }
}

// A change writes the seed of a folder without runtime.json only with the change itself:
// one refused (an unknown name, a kernel-metadata.json that cannot take the runtime, a FIFO
// in its place) leaves no runtime.json behind and the metadata as it was.
TEST_F(RuntimeTest, ARefusedChangeLeavesNoSeedBehind) {
    struct Case {
        const char* name;
        std::string metadata;  // empty: a FIFO
        std::string runtime_name;
    };
    // "GPU" is refused because names are matched case-sensitively against the lowercase preset
    // names.
    const Case cases[] = {
        {"unknown name", R"({"enable_gpu": true})", "GPU"},
        {"metadata not valid JSON", "{not json", "gpu"},
        {"metadata not an object", "[1]", "tpu"},
        {"metadata a FIFO", "", "gpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first lets a FIFO made by an earlier case give way to a regular file.
        fs::remove(metadata_file());
        if (c.metadata.empty())
            testing_support::make_non_regular(metadata_file(), true);
        else
            write_metadata(c.metadata);
        EXPECT_THROW(runtime::set_active(folder(), c.runtime_name), support::ValueError);
        EXPECT_FALSE(fs::exists(runtime_file()));
        // A FIFO is not read back, since opening one for reading with no writer would block.
        if (!c.metadata.empty()) {
            EXPECT_EQ(read_file(metadata_file()), c.metadata);
        }
    }
    // Accepted, the change writes the seed with itself.
    fs::remove(metadata_file());
    write_metadata(R"({"enable_gpu": true})");
    // An accepted change computes the seed from the metadata ("gpu" active) and then applies
    // itself. The stored document is the GPU seed with "active" replaced by "tpu".
    runtime::set_active(folder(), "tpu");
    Json expected = parse(GPU_SEED);
    expected["active"] = "tpu";
    EXPECT_EQ(runtime::peek(folder()), expected);
}

// A FIFO or folder in place of runtime.json or kernel-metadata.json is refused unread by
// every operation that reads it, with an error naming it, and stays where it is; none of
// them takes it for a missing file (a seed, the inferred runtime).
TEST_F(RuntimeTest, SomethingOtherThanAFileInEitherPlaceIsRefused) {
    using Operation = std::function<void()>;
    // These six operations all read at least one of the two files.
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"peek", [this] { runtime::peek(folder()); }},
        {"defaults", [this] { runtime::defaults(folder()); }},
        {"load", [this] { runtime::load(folder()); }},
        {"set_active", [this] { runtime::set_active(folder(), "gpu"); }},
        {"add_or_update", [this] { runtime::add_or_update(folder(), "x", Json::object()); }},
        {"remove", [this] { runtime::remove(folder(), "gpu"); }},
    };
    // The three places cover a FIFO and a folder at runtime.json, and a FIFO at
    // kernel-metadata.json.
    const std::vector<std::pair<fs::path, bool>> places = {
        {runtime_file(), true}, {runtime_file(), false}, {metadata_file(), true}};
    for (const auto& [place, fifo] : places) {
        // Each place starts from readable metadata and no runtime.json, so only the one
        // non-regular entry can cause the refusal.
        fs::remove(runtime_file());
        fs::remove(metadata_file());
        write_metadata(R"({"enable_gpu": true})");
        fs::remove(place);
        testing_support::make_non_regular(place, fifo);
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(place.filename().string() + (fifo ? " FIFO: " : " folder: ") + name);
            // peek reads only runtime.json, defaults only the metadata.
            if (std::string(name) == (place == metadata_file() ? "peek" : "defaults"))
                continue;
            // The refusal text must be exactly the path followed by " is not a regular file".
            EXPECT_EQ(testing_support::refusal_of(operation),
                      place.string() + " is not a regular file");
            EXPECT_EQ(fs::is_fifo(place), fifo);
            EXPECT_EQ(fs::is_directory(place), !fifo);
            // When only the metadata is bad, a refusal must not leave a seeded runtime.json
            // behind.
            if (place != runtime_file()) {
                EXPECT_FALSE(fs::exists(runtime_file()));
            }
        }
    }
}

// A kernel-metadata.json that cannot take the runtime is found before anything is written:
// runtime.json keeps its old choice and the metadata its bytes.
TEST_F(RuntimeTest, SetActiveWithBrokenMetadataChangesNeitherFile) {
    write_metadata(R"({"enable_gpu": false})");
    // Seeds runtime.json with "default" active, so there is an old choice for set_active to keep.
    runtime::load(folder());
    const std::string runtime_before = read_file(runtime_file());
    struct Case {
        const char* metadata;
        bool parse_error;
    };
    // Unparsable metadata surfaces as support::JsonParseError. Metadata that parses but is not an
    // object (an array, a string) surfaces as support::ValueError.
    const Case cases[] = {{"{not json", true}, {"[1]", false}, {"\"text\"", false}};
    for (const auto& c : cases) {
        write_metadata(c.metadata);
        if (c.parse_error)
            EXPECT_THROW(runtime::set_active(folder(), "gpu"), support::JsonParseError);
        else
            EXPECT_THROW(runtime::set_active(folder(), "gpu"), support::ValueError);
        // The metadata is checked before runtime.json is stored, since the runtime bytes are
        // unchanged after each refusal.
        EXPECT_EQ(read_file(runtime_file()), runtime_before) << c.metadata;
        EXPECT_EQ(read_file(metadata_file()), c.metadata);
    }
}

// A change whose kernel-metadata.json cannot be written (a full disk; here a file-size limit
// that runtime.json stays under) leaves both files as they were, and no runtime.json where
// there was none: `runtime use` and the removal of the active runtime never leave the two
// files disagreeing.
TEST_F(RuntimeTest, AChangeThatCannotWriteTheMetadataLeavesBothFilesAsTheyWere) {
    // Larger than any runtime.json here, so the limit stops the metadata alone.
    const std::string title(8000, 't');
    struct Case {
        const char* name;
        bool gpu;    // the metadata enables the GPU, so the seed makes "gpu" active
        bool seeded;  // runtime.json exists before the change
        std::function<void(const fs::path&)> change;
    };
    // With gpu=false the seed makes "default" active, so "use gpu" must rewrite the metadata. With
    // gpu=true, "gpu" is active, so removing it must rewrite the metadata to the CPU preset.
    // Either way the metadata write is the one that fails.
    const Case cases[] = {
        {"use, runtime.json missing", false, false,
         [](const fs::path& f) { runtime::set_active(f, "gpu"); }},
        {"use", false, true, [](const fs::path& f) { runtime::set_active(f, "gpu"); }},
        {"remove the active runtime", true, true,
         [](const fs::path& f) { runtime::remove(f, "gpu"); }},
        {"remove the active runtime, runtime.json missing", true, false,
         [](const fs::path& f) { runtime::remove(f, "gpu"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in its own subfolder, so the state and the file count of one case cannot
        // leak into the next.
        const fs::path project = folder() / c.name;
        fs::create_directory(project);
        const std::string metadata_text = R"({"id": "me/k", "title": ")" + title +
                                          R"(", "enable_gpu": )" + (c.gpu ? "true" : "false") +
                                          "}";
        write_file(project / "kernel-metadata.json", metadata_text);
        if (c.seeded)
            runtime::load(project);
        // An empty string stands for no runtime.json at all. The exists check below covers that
        // case.
        const std::string runtime_before = c.seeded ? read_file(project / "runtime.json") : "";
        const std::size_t files_before = c.seeded ? 2 : 1;
        int code = 0;
        try {
            // The limit lasts only inside this try block, so the seeding load above and the reads
            // below run without it.
            testing_support::ScopedFileSizeLimit full(4096);
            c.change(project);
            ADD_FAILURE() << "no failure";
        } catch (const support::OsError& e) {
            // The errno carried by OsError. EFBIG is what a write past the file-size limit
            // reports.
            code = e.code();
        }
        EXPECT_EQ(code, EFBIG);
        EXPECT_EQ(read_file(project / "kernel-metadata.json"), metadata_text);
        if (c.seeded)
            EXPECT_EQ(read_file(project / "runtime.json"), runtime_before);
        else
            EXPECT_FALSE(fs::exists(project / "runtime.json"));
        // Counting the entries shows that no temporary or partial file was left in the project.
        EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(files_before));
    }
}

TEST_F(RuntimeTest, AddOrUpdateReplacesInPlaceAndLeavesTheMetadataAlone) {
    write_metadata(R"({"enable_gpu": false})");
    runtime::load(folder());
    // "note" is not a known key. add_or_update stores the whole object, so the key survives in the
    // document.
    const Json big = parse(R"({"label": "P100", "enable_gpu": true, "enable_tpu": false,
        "machine_shape": "GPU_P100_X1", "enable_internet": false, "note": "kept"})");
    runtime::add_or_update(folder(), "gpu", big);
    // An empty config is still stored as a new entry.
    runtime::add_or_update(folder(), "new", Json::object());
    const Json document = runtime::peek(folder()).value();
    std::vector<std::string> names;
    for (auto& [name, config] : document["runtimes"].items())
        names.push_back(name);
    // A replaced entry keeps its position and a new one is appended, so entries stay in insertion
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"default", "gpu", "tpu", "new"}));
    EXPECT_EQ(document["runtimes"]["gpu"], big);
    // The active runtime is "default", and the metadata's bytes are untouched by either update.
    EXPECT_EQ(read_file(metadata_file()), R"({"enable_gpu": false})");
}

TEST_F(RuntimeTest, RemovingTheActiveRuntimeAppliesTheBuiltInCpu) {
    // Seeding with enable_gpu true makes "gpu" the active runtime, so removing it must switch the
    // metadata back to a CPU setup.
    write_metadata(R"({"id": "me/k", "enable_gpu": true, "machine_shape": "GPU_P100_X1"})");
    runtime::load(folder());
    // The document's own "default" no longer matches the built-in one.
    runtime::add_or_update(folder(), "default", parse(R"({"enable_gpu": true})"));
    // remove returns true when it deleted an entry.
    EXPECT_TRUE(runtime::remove(folder(), "gpu"));
    // The metadata gets the built-in CPU preset, not the document's edited "default".
    // machine_shape is dropped, and enable_internet is added as true.
    EXPECT_EQ(metadata(), parse(R"({"id": "me/k", "enable_gpu": false, "enable_tpu": false,
        "enable_internet": true})"));
    const Json document = runtime::peek(folder()).value();
    EXPECT_EQ(document["active"], "default");
    EXPECT_FALSE(document["runtimes"].contains("gpu"));
    // The document itself now resolves to its own edited "default" entry, which still enables the
    // GPU.
    EXPECT_EQ(runtime::resolve_active(document).second, parse(R"({"enable_gpu": true})"));
}

TEST_F(RuntimeTest, RemoveRules) {
    // The inner catch checks the message and rethrows, so EXPECT_THROW still verifies the
    // exception type.
    EXPECT_THROW(
        {
            try {
                runtime::remove(folder(), "default");
            } catch (const support::ValueError& e) {
                EXPECT_STREQ(e.what(), "The 'default' runtime cannot be removed.");
                throw;
            }
        },
        support::ValueError);
    // A refused remove writes no seed.
    EXPECT_FALSE(fs::exists(runtime_file()));

    EXPECT_FALSE(runtime::remove(folder(), "nothing-here"));  // no error, still saved
    // The seed stored by remove equals defaults. No metadata exists here, so "default" is active.
    EXPECT_EQ(runtime::peek(folder()), runtime::defaults(folder()));

    // A metadata file that cannot be rewritten stops the removal before it is stored.
    runtime::set_active(folder(), "tpu");
    // An array cannot be rewritten. Since "tpu" is active, its removal would have to rewrite the
    // metadata, so it is refused.
    write_metadata("[]");
    EXPECT_THROW(runtime::remove(folder(), "tpu"), support::ValueError);
    // runtime.json still names "tpu" and keeps its entry, so the stored choice and the metadata
    // never disagree.
    EXPECT_EQ(runtime::peek(folder()).value()["active"], "tpu");
    EXPECT_TRUE(runtime::peek(folder()).value()["runtimes"].contains("tpu"));
}

TEST_F(RuntimeTest, ApplyToMetadataRewritesOnlyTheAcceleratorKeys) {
    write_metadata(
        "{\"id\": \"me/k\", \"title\": \"Caf\xC3\xA9\", \"machine_shape\": \"X\", "
        "\"enable_internet\": false, \"dataset_sources\": [\"a/b\"], \"kernel_sources\": []}");
    // An empty config means both accelerators are off, internet is on and there is no shape.
    // machine_shape is deleted and enable_internet is overwritten in place. enable_gpu and
    // enable_tpu are appended, and arrays are written one element per line, with "[]" for an empty
    // one.
    runtime::apply_to_metadata(folder(), Json::object());
    EXPECT_EQ(read_file(metadata_file()),
              "{\n"
              "  \"id\": \"me/k\",\n"
              "  \"title\": \"Caf\\u00e9\",\n"
              "  \"enable_internet\": true,\n"
              "  \"dataset_sources\": [\n    \"a/b\"\n  ],\n"
              "  \"kernel_sources\": [],\n"
              "  \"enable_gpu\": false,\n"
              "  \"enable_tpu\": false\n"
              "}");
    // Config values are copied as given, without converting them to booleans: 1 stays 1 and null
    // stays null.
    runtime::apply_to_metadata(
        folder(),
        parse(R"({"enable_gpu": 1, "enable_tpu": null, "machine_shape": "GPU_P100_X1"})"));
    const Json meta = metadata();
    EXPECT_EQ(meta["enable_gpu"], 1);
    EXPECT_EQ(meta["enable_tpu"], nullptr);
    // The last key is machine_shape, so a key not already present is appended at the end.
    EXPECT_EQ((--meta.end()).key(), "machine_shape");
    EXPECT_EQ(meta["machine_shape"], "GPU_P100_X1");
}

TEST_F(RuntimeTest, ApplyToMetadataFailuresLeaveTheFileUntouched) {
    try {
        // With no kernel-metadata.json, the call raises a "missing" OsError whose message names
        // the folder, and it creates no file.
        runtime::apply_to_metadata(folder(), Json::object());
        ADD_FAILURE();
    } catch (const support::OsError& e) {
        EXPECT_TRUE(e.is_missing());
        EXPECT_EQ(std::string(e.what()), "kernel-metadata.json not found in " + folder().string());
    }
    EXPECT_FALSE(fs::exists(metadata_file()));
    // Truncated JSON raises JsonParseError. A top-level array or number raises ValueError. The
    // file bytes stay unchanged either way.
    const std::pair<std::string, bool> cases[] = {
        {"{\"id\": ", true}, {"[1]", false}, {"7", false}};
    for (const auto& [content, parse_error] : cases) {
        write_metadata(content);
        if (parse_error) {
            EXPECT_THROW(runtime::apply_to_metadata(folder(), Json::object()),
                         support::JsonParseError);
        } else {
            EXPECT_THROW(runtime::apply_to_metadata(folder(), Json::object()), support::ValueError);
        }
        EXPECT_EQ(read_file(metadata_file()), content);
    }
}

// A change rewrites only what it changes, in both files: numbers it leaves alone keep the
// text they were read with (an integer beyond 64 bits, trailing zeros, exponents, -0).
TEST_F(RuntimeTest, ChangesKeepTheTextOfNumbersTheyDoNotSet) {
    // The literals cover trailing zeros, exponents in both letter cases and an integer too large
    // for 64 bits. Each must come back in the same text after any change.
    const std::string runtime_kept =
        R"({"active": "default", "note": 1.10, "runtimes": {"default": {"enable_gpu": 0.0e0},)"
        R"( "gpu": {"enable_gpu": 1E0, "budget": 123456789012345678901234567890},)"
        R"( "tpu": {"enable_tpu": true}}})";
    const std::string metadata_kept =
        R"({"id": "me/k", "version": 1e5, "seed": -0, "enable_gpu": 1.0e0, "ratio": 2.50})";
    using Change = std::function<void()>;
    // The changes cover both files. apply_to_metadata does not store runtime.json, and remove of
    // the inactive "tpu" leaves the active entry's 0.0e0 in place.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"set_active", [this] { runtime::set_active(folder(), "tpu"); }},
        {"add_or_update", [this] { runtime::add_or_update(folder(), "x", Json::object()); }},
        {"remove", [this] { runtime::remove(folder(), "tpu"); }},
        {"apply_to_metadata", [this] { runtime::apply_to_metadata(folder(), Json::object()); }},
    };
    // Both files are reset before each change, so every change starts from the same literal texts.
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        write_runtime(runtime_kept);
        write_metadata(metadata_kept);
        change();
        const std::string runtime_text = read_file(runtime_file());
        for (const char* kept : {"\"note\": 1.10,", "\"enable_gpu\": 0.0e0", "\"enable_gpu\": 1E0,",
                                 "\"budget\": 123456789012345678901234567890"})
            EXPECT_NE(runtime_text.find(kept), std::string::npos) << kept << "\n" << runtime_text;
        const std::string metadata_text = read_file(metadata_file());
        for (const char* kept : {"\"version\": 1e5,", "\"seed\": -0,", "\"ratio\": 2.50"})
            EXPECT_NE(metadata_text.find(kept), std::string::npos) << kept << "\n" << metadata_text;
    }
    // A value the change sets is written in the writer's form.
    EXPECT_NE(read_file(metadata_file()).find("\"enable_gpu\": false,"), std::string::npos);
}

// Hard links keep the old files' contents reachable under other names.
TEST_F(RuntimeTest, WritesReplaceFilesInsteadOfRewritingThemInPlace) {
    write_metadata(R"({"enable_gpu": false})");
    runtime::load(folder());
    const std::string runtime_before = read_file(runtime_file());
    fs::create_hard_link(runtime_file(), dir_ / "old-runtime");
    fs::create_hard_link(metadata_file(), dir_ / "old-metadata");
    // The old links still hold the old bytes, while the paths read the new content. A write
    // therefore puts a new file at the path instead of truncating and refilling the existing one.
    runtime::set_active(folder(), "gpu");
    EXPECT_EQ(read_file(dir_ / "old-runtime"), runtime_before);
    EXPECT_EQ(read_file(dir_ / "old-metadata"), R"({"enable_gpu": false})");
    EXPECT_EQ(metadata()["enable_gpu"], true);
}

// Changes of one project from several processes and threads at once, some through a link to
// the folder: every runtime added survives, the seeding never undoes one, and nothing but the
// two project files appears in the project.
TEST_F(RuntimeTest, ConcurrentChangesLoseNothingAndLeaveNoLockInTheProject) {
    write_metadata(R"({"enable_gpu": false})");
    TempDir elsewhere;
    const fs::path link = elsewhere / "project-link";
    // Odd-numbered processes reach the project through this symlink. Their changes must still be
    // serialised with those made through the real path.
    fs::create_directory_symlink(folder(), link);
    constexpr int PROCESSES = 8;
    constexpr int THREADS = 3;
    constexpr int ROUNDS = 4;
    // Names are unique per process, thread and round. For example, p=3, t=1, r=2 gives "r3-1-2".
    const auto name = [](int p, int t, int r) {
        return "r" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(r);
    };
    // The lambda runs in each of the PROCESSES processes, and the call returns how many of them
    // failed.
    const int failed = testing_support::in_processes(PROCESSES, [&](int p) {
        const fs::path where = p % 2 ? link : folder();
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop variable changes. The references to where, p
            // and name stay valid because the threads are joined before the lambda returns.
            threads.emplace_back([&, t] {
                for (int r = 0; r < ROUNDS; ++r) {
                    runtime::add_or_update(where, name(p, t, r), Json::object({{"label", "x"}}));
                    // runtime.json does not exist at first. These loads may race to seed it, and
                    // the seed must never overwrite an entry another writer has already added.
                    runtime::load(where);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    });
    EXPECT_EQ(failed, 0);
    const Json runtimes = runtime::peek(folder()).value()["runtimes"];
    // The three presets plus 8 × 3 × 4 = 96 added names give 99 entries.
    EXPECT_EQ(runtimes.size(), std::size_t{3 + PROCESSES * THREADS * ROUNDS});
    for (int p = 0; p < PROCESSES; ++p)
        for (int t = 0; t < THREADS; ++t)
            for (int r = 0; r < ROUNDS; ++r)
                EXPECT_TRUE(runtimes.contains(name(p, t, r))) << name(p, t, r);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // Only the two project files are present, so no lock or temporary file is left in the project
    // folder.
    EXPECT_EQ(files, (std::vector<std::string>{"kernel-metadata.json", "runtime.json"}));
}

// A configuration folder where no lock file can be made (a file stands where its lock folder
// belongs, which stops root too) does not stop a project's first run or a change: both files
// are written, and the missing lock is said once however many changes are made.
TEST_F(RuntimeTest, ChangesGoOnWhenNoLockFileCanBeMade) {
    testing_support::Sandbox sandbox;
    // A regular file is written where the folder holding the lock files would go.
    write_file(tarrow::identity::lock_file("any").parent_path(), "not a folder");
    std::vector<std::string> notices;
    // set_sink returns the previous sink, which is restored after the changes so later tests are
    // not reported into this local vector.
    const auto old_sink =
        support::notices::set_sink([&](const std::string& text) { notices.push_back(text); });
    // Clearing the record of delivered notices lets the missing lock be reported again in this
    // test. Clearing it again afterwards keeps this notice from silencing one in a later test.
    support::notices::forget_delivered();
    write_metadata(R"({"enable_gpu": false})");
    std::string failure;
    // Any exception is caught so the sink is restored before the assertions run. The failure text
    // is checked only afterwards.
    try {
        runtime::load(folder());
        runtime::set_active(folder(), "gpu");
        runtime::add_or_update(folder(), "big", Json::object({{"enable_gpu", true}}));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    support::notices::set_sink(old_sink);
    support::notices::forget_delivered();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(runtime::peek(folder()).value()["active"], "gpu");
    EXPECT_TRUE(runtime::peek(folder()).value()["runtimes"].contains("big"));
    EXPECT_EQ(metadata()["enable_gpu"], true);
    // Three changes, including seeding, produce a single notice about the missing lock.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Could not make the lock file " +
                              tarrow::identity::lock_file("any").parent_path().string()),
              std::string::npos)
        << notices[0];
}

TEST(RuntimeLabels, AccelLabel) {
    // TPU wins over GPU. GPU shows its machine_shape in parentheses unless the shape is empty or
    // null. A shape without the GPU is still "CPU". A non-empty string counts as on. A non-object
    // config is "CPU".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"enable_tpu": true, "enable_gpu": true})", "TPU"},
        {R"({"enable_gpu": true, "machine_shape": ""})", "GPU"},
        {R"({"enable_gpu": true, "machine_shape": null})", "GPU"},
        {R"({"enable_gpu": true, "machine_shape": "GPU_P100_X1"})", "GPU (GPU_P100_X1)"},
        {R"({"machine_shape": "GPU_P100_X1"})", "CPU"},
        {R"({"enable_gpu": "false"})", "GPU"},
        {R"({})", "CPU"},
        {R"("gpu")", "CPU"},
    };
    for (const auto& [config, label] : cases)
        EXPECT_EQ(runtime::accel_label(parse(config)), label) << config;
}

}  // namespace
