// ctest-labels: threads
#include "tarrow/state/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/locks.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace paths = tarrow::paths;
using support::json::Json;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::ScopedCwd;
using testing_support::ScopedEnv;
using testing_support::write_file;

// The settings store in a sandbox; the dataset and upload indexes live in the same folder, as the
// later tests show.
fs::path config_file(const Sandbox& box) {
    return box.config_dir() / "config.json";
}

Json parse(const std::string& text) {
    return Json::parse(text);
}

// ---- reading ---------------------------------------------------------------------------

TEST(SettingsRead, WithoutAFileTheDefaultsFollowTheDataDirectoryAndNothingIsCreated) {
    // Removing the config folder first lets the final check prove that reading creates nothing.
    Sandbox box;
    fs::remove(box.config_dir());
    // Without a file, get_all gives the four defaults in a fixed order: the three storage folders
    // under the data directory and an empty projects object.
    const Json all = paths::get_all();
    std::vector<std::string> keys;
    for (auto& [key, value] : all.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"output_dir", "datasets_dir", "notebooks_dir",
                                              "projects"}));
    EXPECT_EQ(all["output_dir"], (box.data_dir() / "outputs").string());
    EXPECT_EQ(all["datasets_dir"], (box.data_dir() / "datasets").string());
    EXPECT_EQ(all["notebooks_dir"], (box.data_dir() / "notebooks").string());
    EXPECT_EQ(all["projects"], Json::object());
    EXPECT_FALSE(fs::exists(box.config_dir()));

    // The defaults are worked out on each read, so the data override moves them at once:
    // /elsewhere gives /elsewhere/outputs and /elsewhere/datasets.
    ScopedEnv data("TARROW_DATA_DIR", "/elsewhere");
    EXPECT_EQ(paths::get_all()["output_dir"], "/elsewhere/outputs");
    EXPECT_EQ(paths::effective_datasets_dir(), fs::path("/elsewhere/datasets"));
}

TEST(SettingsRead, MissingDefaultKeysAreAppendedAfterTheFilesOwn) {
    Sandbox box;
    // The file's own key stays first, and the four missing defaults are added after it, five keys
    // in all.
    write_file(config_file(box), R"({"quota": {"gpu": null}})");
    const Json all = paths::get_all();
    EXPECT_EQ(all.begin().key(), "quota");
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(all["notebooks_dir"], (box.data_dir() / "notebooks").string());
}

// Files a reader must take as the defaults, never as an error.
TEST(SettingsRead, UnusableOrWrongShapedFilesReadAsDefaults) {
    // Each content fails in its own way: empty, cut off inside a string, an array or a string in
    // place of an object, a leading byte-order mark, and a byte that is not UTF-8; all must read
    // exactly as the defaults.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", "{\"output_dir\": \"/x"},
        {"array", "[1, 2]"},
        {"string", "\"text\""},
        {"bom", "\xEF\xBB\xBF{\"output_dir\": \"/x\"}"},
        {"not utf-8", "{\"output_dir\": \"/\xFF\"}"},
    };
    for (const auto& [name, content] : cases) {
        Sandbox box;
        write_file(config_file(box), content);
        // get on a key that is neither stored nor a default gives an empty string rather than
        // throwing, and the effective folder falls back to the default; the last check shows that
        // reading leaves the bad file untouched.
        EXPECT_EQ(paths::get_all(), paths::detail::defaults()) << name;
        EXPECT_EQ(paths::get("quota"), "") << name;
        EXPECT_EQ(paths::effective_output_dir(), box.data_dir() / "outputs") << name;
        EXPECT_EQ(read_file(config_file(box)), content) << name;
    }
}

// Something other than a regular file in the place of a store's file (a FIFO, a folder) is
// no missing file: every operation that reads it refuses it unread with an error naming
// it, and leaves it where it is. remember() skips it silently; reset() moves it aside.
TEST(StoreFiles, SomethingOtherThanAFileIsRefusedUnread) {
    using Operation = std::function<void()>;
    // A store's file name paired with every operation that reads that file, writers included.
    struct Store {
        const char* file;
        std::vector<std::pair<const char*, Operation>> operations;
    };
    const std::vector<Store> stores = {
        {"config.json",
         {{"get_all", [] { paths::get_all(); }},
          {"get", [] { paths::get("quota"); }},
          {"kernel_output_dir", [] { paths::kernel_output_dir("o/s"); }},
          {"set_global", [] { paths::set_global("output_dir", "/x"); }},
          {"set_project", [] { paths::set_project("o/s", "output_dir", "/x"); }},
          {"unset_project", [] { paths::unset_project("o/s"); }}}},
        {"datasets.json",
         {{"list_datasets", [] { paths::list_datasets(); }},
          {"get_dataset_record", [] { paths::get_dataset_record("o/s"); }},
          {"record_dataset", [] { paths::record_dataset("o/s", "/x"); }},
          {"remove_dataset_record", [] { paths::remove_dataset_record("o/s"); }}}},
        {"local_uploads.json",
         {{"list_local_uploads", [] { paths::list_local_uploads(); }},
          {"get_local_upload", [] { paths::get_local_upload("o/s"); }},
          {"find_upload_by_path", [] { paths::find_upload_by_path("/x"); }},
          {"record_local_upload", [] { paths::record_local_upload("o/s", "/x", "s"); }},
          {"remove_local_upload", [] { paths::remove_local_upload("o/s"); }}}},
    };
    // Runs once with a FIFO and once with a folder at the file's path; opening a FIFO to read
    // blocks until a writer appears, so the refusal must come before any read.
    for (const bool fifo : {true, false}) {
        for (const Store& store : stores) {
            Sandbox box;
            const fs::path file = box.config_dir() / store.file;
            // A fresh sandbox for each store keeps the other stores' files absent, so only this
            // one file is odd.
            testing_support::make_non_regular(file, fifo);
            for (const auto& [name, operation] : store.operations) {
                SCOPED_TRACE(std::string(fifo ? "FIFO " : "folder ") + store.file + ": " + name);
                // Every operation, reader or writer, throws with the same message naming the path,
                // and afterwards the entry is still there and still of the same kind.
                EXPECT_EQ(testing_support::refusal_of(operation),
                          file.string() + " is not a regular file");
                EXPECT_EQ(fs::is_fifo(file), fifo);
            }
        }
        // Then only the settings store is checked, for the two operations that do not refuse.
        Sandbox box;
        const fs::path file = config_file(box);
        testing_support::make_non_regular(file, fifo);
        EXPECT_NO_THROW(paths::remember("quota", Json::object()));
        EXPECT_EQ(fs::is_fifo(file), fifo);
        // reset renames the odd entry by appending .invalid to its name, returns that path, and
        // writes the defaults at the old name.
        const fs::path aside = fs::path(file).concat(".invalid");
        EXPECT_EQ(paths::reset(), aside);
        EXPECT_EQ(fs::is_fifo(aside), fifo);
        EXPECT_EQ(parse(read_file(file)), paths::detail::defaults());
    }
}

// Members of the wrong type: a projects value that is not an object reads as an empty object,
// while get returns the number 5 stored as output_dir and the effective folder ignores it and uses
// the default.
TEST(SettingsRead, WrongShapedMembersReadAsAbsent) {
    Sandbox box;
    write_file(config_file(box), R"({"output_dir": 5, "projects": ["o/s"]})");
    EXPECT_EQ(paths::get_all()["projects"], Json::object());
    EXPECT_EQ(paths::get("output_dir", "o/s"), 5);
    EXPECT_EQ(paths::effective_output_dir("o/s"), box.data_dir() / "outputs");
    // kernel_output_dir adds one folder named after the ref, with its slash turned into an
    // underscore: o/s gives outputs/o_s.
    EXPECT_EQ(paths::kernel_output_dir("o/s"), box.data_dir() / "outputs" / "o_s");

    // A project entry that is not an object, or an override of the wrong type, is skipped, and the
    // default is used instead.
    write_file(config_file(box), R"({"projects": {"o/s": "nope", "p/q": {"output_dir": 1}}})");
    EXPECT_EQ(paths::get("output_dir", "o/s"), (box.data_dir() / "outputs").string());
    EXPECT_EQ(paths::effective_output_dir("p/q"), box.data_dir() / "outputs");
}

TEST(SettingsRead, KernelOverridesApplyOnlyToTheirOwnKeyAndRef) {
    Sandbox box;
    write_file(config_file(box), R"({
  "output_dir": "/out",
  "datasets_dir": "~/ds",
  "projects": {"owner/slug": {"datasets_dir": "/kernel-ds", "output_dir": "/kernel-out"},
               "other/one": {"datasets_dir": "/other-ds"}}
})");
    struct Case {
        const char* key;
        const char* ref;
        Json expected;
    };
    // An empty ref means no project; a project entry answers only for keys it holds, and any other
    // ref or key falls back to the global value; a key with neither a stored value nor a default
    // gives an empty string.
    const Case cases[] = {
        {"output_dir", "other/one", "/out"},
        {"output_dir", "owner/slug", "/kernel-out"},
        {"datasets_dir", "", "~/ds"},  // stored text, no expansion
        {"datasets_dir", "other/one", "/other-ds"},
        {"datasets_dir", "unknown/ref", "~/ds"},
        {"quota", "", ""},
        {"anything", "owner/slug", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paths::get(c.key, c.ref), c.expected) << c.key << " " << c.ref;
    // The stored ~/ds is expanded against the sandbox home only by effective_datasets_dir; a
    // project without a notebooks override gets the default folder.
    EXPECT_EQ(paths::effective_datasets_dir(), box.home() / "ds");
    EXPECT_EQ(paths::effective_notebooks_dir("owner/slug"), box.data_dir() / "notebooks");
}

TEST(KernelOutputDir, NamesOneFolderPerKernelUnderTheEffectiveOutputDirectory) {
    Sandbox box;
    write_file(config_file(box),
               R"({"output_dir": "/out", "projects": {"me/special": {"output_dir": "/mine"}}})");
    // With no ref the base itself is returned; owner/slug under /out gives /out/owner_slug, and a
    // project override moves only that project's base.
    EXPECT_EQ(paths::kernel_output_dir(), fs::path("/out"));
    EXPECT_EQ(paths::kernel_output_dir("owner/slug"), fs::path("/out/owner_slug"));
    EXPECT_EQ(paths::kernel_output_dir("me/special"), fs::path("/mine/me_special"));
    // ../escape is accepted because its slash becomes an underscore, leaving the one name
    // .._escape inside /out.
    EXPECT_EQ(paths::kernel_output_dir("../escape"), fs::path("/out/.._escape"));
}

TEST(KernelOutputDir, RefusesRefsThatAreNotOnePlainFolderName) {
    Sandbox box;
    write_file(config_file(box), R"({"output_dir": "/out"})");
    // Each ref is refused with ValueError: a single dot, two dots, backslash separators, a
    // drive-like colon, and an embedded NUL, which is kept only because the string is built with
    // an explicit length of 11.
    for (const std::string& ref : {std::string("."), std::string(".."), std::string("a\\..\\b"),
                                   std::string("c:evil"), std::string("owner/sl\0ug", 11)}) {
        EXPECT_THROW(paths::kernel_output_dir(ref), support::ValueError) << ref;
    }
}

// ---- changing ---------------------------------------------------------------------------

TEST(SettingsChange, PathValuesAreStoredAbsoluteAndResolved) {
    // A path that is set gets its ~ expanded, is made absolute and is resolved through symlinks
    // before it is stored: ~/link/ml/outputs becomes <root>/real/ml/outputs, even though outputs
    // does not exist yet.
    Sandbox box;
    fs::create_directories(box.root() / "real/ml");
    fs::create_symlink(box.root() / "real", box.home() / "link");
    paths::set_global("output_dir", "~/link/ml/outputs");
    EXPECT_EQ(paths::get("output_dir"), (box.root() / "real/ml/outputs").string());

    fs::create_directories(box.root() / "work");
    {
        // From <root>/work, ./data/../ds resolves to <root>/work/ds; the scoped working folder is
        // restored when the block ends.
        ScopedCwd cwd(box.root() / "work");
        paths::set_project("owner/slug", "datasets_dir", "./data/../ds");
    }
    EXPECT_EQ(paths::get("datasets_dir", "owner/slug"), (box.root() / "work/ds").string());
}

TEST(SettingsChange, WritesTheWholeDocumentInItsOrderWithEscapes) {
    Sandbox box;
    // The file's own keys keep their order and an unknown key survives; set_project adds its entry
    // under projects, and the missing defaults are appended at the end.
    write_file(config_file(box), R"({"zeta": [1, 2], "output_dir": "/old", "projects": {}})");
    paths::set_global("output_dir", "/caf\xC3\xA9");
    paths::set_project("o/s", "notebooks_dir", "/nb");
    const std::string data = box.data_dir().string();
    EXPECT_EQ(read_file(config_file(box)),
              "{\n"
              "  \"zeta\": [\n    1,\n    2\n  ],\n"
              "  \"output_dir\": \"/caf\\u00e9\",\n"
              "  \"projects\": {\n"
              "    \"o/s\": {\n"
              "      \"notebooks_dir\": \"/nb\"\n"
              "    }\n"
              "  },\n"
              "  \"datasets_dir\": \"" +
                  data +
                  "/datasets\",\n"
                  "  \"notebooks_dir\": \"" +
                  data +
                  "/notebooks\"\n"
                  "}");
    EXPECT_EQ(paths::get("output_dir"), "/caf\xC3\xA9");
}

TEST(SettingsChange, FirstChangeCreatesTheDirectoryAndPinsTheDefaults) {
    Sandbox box;
    ScopedEnv config("TARROW_CONFIG_DIR", (box.root() / "deep/er/config").string());
    // The first change creates the nested config folder and pins the defaults as they are at that
    // moment, so the later data override no longer moves output_dir away from the sandbox data
    // folder.
    paths::remember("quota", parse(R"({"gpu": {"used": 1.5, "total": 30}, "tpu": null})"));
    EXPECT_EQ(paths::get("quota"), parse(R"({"gpu": {"used": 1.5, "total": 30}, "tpu": null})"));
    ScopedEnv data("TARROW_DATA_DIR", "/moved");
    EXPECT_EQ(paths::get("output_dir"), (box.data_dir() / "outputs").string());
}

TEST(SettingsChange, UnsetProject) {
    Sandbox box;
    // Two projects, one of them with two keys; each case starts again from this exact text.
    const std::string original = R"({"projects": {"a/b": {"output_dir": "/o", "datasets_dir": "/d"},
  "c/d": {"output_dir": "/x"}}})";
    struct Case {
        const char* name;
        const char* ref;
        std::optional<std::string_view> key;
        Json expected_projects;  // null: the file must be untouched
    };
    const Case cases[] = {
        {"unknown ref", "z/z", "output_dir", nullptr},
        {"unknown ref, no key", "z/z", std::nullopt, nullptr},
        {"one key", "a/b", "output_dir",
         parse(R"({"a/b": {"datasets_dir": "/d"}, "c/d": {"output_dir": "/x"}})")},
        {"last key removes the entry", "c/d", "output_dir",
         parse(R"({"a/b": {"output_dir": "/o", "datasets_dir": "/d"}})")},
        {"no key removes the entry", "a/b", std::nullopt,
         parse(R"({"c/d": {"output_dir": "/x"}})")},
        {"key not in entry", "a/b", "notebooks_dir",
         parse(
             R"({"a/b": {"output_dir": "/o", "datasets_dir": "/d"}, "c/d": {"output_dir": "/x"}})")},
    };
    // An unknown ref leaves the file byte for byte as it was; removing a key the entry lacks keeps
    // the entry whole, and removing an entry's last key removes the entry.
    for (const Case& c : cases) {
        write_file(config_file(box), original);
        paths::unset_project(c.ref, c.key);
        if (c.expected_projects.is_null()) {
            EXPECT_EQ(read_file(config_file(box)), original) << c.name;
        } else {
            EXPECT_EQ(parse(read_file(config_file(box)))["projects"], c.expected_projects)
                << c.name;
        }
    }
}

// reset drops remembered keys and projects and keeps only the four defaults; with a readable file
// nothing is moved aside, and it returns nullopt.
TEST(SettingsChange, ResetKeepsOnlyTheFourDefaults) {
    Sandbox box;
    paths::remember("quota", parse(R"({"resets": ""})"));
    paths::set_project("o/s", "output_dir", "/o");
    EXPECT_EQ(paths::reset(), std::nullopt);
    EXPECT_EQ(parse(read_file(config_file(box))), paths::detail::defaults());
    EXPECT_FALSE(fs::exists(fs::path(config_file(box)).concat(".invalid")));
}

// The config folder would have to be created below a regular file, which fails: remember swallows
// the failure, a real change throws, and the blocking file stays empty.
TEST(SettingsChange, RememberSwallowsAFailureToCreateTheDirectory) {
    Sandbox box;
    write_file(box.root() / "blocker", "");
    ScopedEnv config("TARROW_CONFIG_DIR", (box.root() / "blocker/config").string());
    EXPECT_NO_THROW(paths::remember("quota", Json::object()));
    EXPECT_THROW(paths::set_global("output_dir", "/x"), std::exception);
    EXPECT_EQ(read_file(box.root() / "blocker"), "");
}

// Two symlinks that point at each other make resolving fail with OsError, and the failure comes
// before any write, so no settings file is created.
TEST(SettingsChange, AnUnresolvablePathWritesNothing) {
    Sandbox box;
    fs::create_symlink(box.root() / "loop-b", box.root() / "loop-a");
    fs::create_symlink(box.root() / "loop-a", box.root() / "loop-b");
    EXPECT_THROW(paths::set_global("output_dir", (box.root() / "loop-a/x").string()),
                 support::OsError);
    EXPECT_FALSE(fs::exists(config_file(box)));
}

// A change must never replace settings it cannot read; remember skips; reset moves them aside.
TEST(SettingsChange, RefusesToReplaceAFileItCannotRead) {
    // Each unreadable content is tried with each change; only ValueError is caught, so any other
    // exception fails the test, and the message must name the file.
    const std::vector<std::pair<const char*, std::string>> contents = {
        {"invalid json", "{\"output_dir\": \"/mine\",\n"},
        {"array", "[\"/mine\"]"},
        {"not utf-8", "{\"output_dir\": \"/m\xFF\"}"},
    };
    using Change = std::function<void()>;
    const std::vector<std::pair<const char*, Change>> changes = {
        {"set_global", [] { paths::set_global("output_dir", "/new"); }},
        {"set_project", [] { paths::set_project("o/s", "output_dir", "/new"); }},
        {"unset_project", [] { paths::unset_project("o/s"); }},
    };
    for (const auto& [what, content] : contents) {
        for (const auto& [name, change] : changes) {
            Sandbox box;
            write_file(config_file(box), content);
            try {
                change();
                ADD_FAILURE() << name << " replaced " << what;
            } catch (const support::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(config_file(box).string()), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(read_file(config_file(box)), content) << name << " / " << what;
        }
        // remember leaves the unreadable file alone without throwing; reset moves it to
        // config.json.invalid and writes the defaults in its place.
        Sandbox box;
        write_file(config_file(box), content);
        EXPECT_NO_THROW(paths::remember("quota", Json::object())) << what;
        EXPECT_EQ(read_file(config_file(box)), content) << what;
        const fs::path aside = fs::path(config_file(box)).concat(".invalid");
        EXPECT_EQ(paths::reset(), aside) << what;
        EXPECT_EQ(parse(read_file(config_file(box))), paths::detail::defaults()) << what;
        EXPECT_EQ(read_file(aside), content) << what;
        // A second unreadable file is kept beside the first, never over it.
        write_file(config_file(box), content + " ");
        // The second reset finds the .invalid name taken and uses .invalid-2, so both unreadable
        // files are kept.
        const fs::path second = fs::path(aside).concat("-2");
        EXPECT_EQ(paths::reset(), second) << what;
        EXPECT_EQ(read_file(aside), content) << what;
        EXPECT_EQ(read_file(second), content + " ") << what;
    }
}

// A change rewrites only what it changes: numbers it leaves alone keep the text they were
// read with (trailing zeros, exponents, -0, integers beyond 64 bits), in every store.
TEST(StoreFiles, ChangesKeepTheTextOfNumbersTheyDoNotSet) {
    // Numbers that a trip through a double or a 64-bit integer would change: a 30-digit integer, a
    // trailing zero, an exponent, negative zero, and a nested upper-case exponent.
    const std::string kept =
        R"("kept": [123456789012345678901234567890, 1.10, 1e5, -0, {"deep": 2.50E-3}])";
    const std::string entry = R"({"path": "/p", "size": 1.0e3})";
    using Change = std::function<void()>;
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        Change change;
    };
    // Each change touches other keys or entries, so the kept array must come back with its numbers
    // spelt as read.
    const Case cases[] = {
        {"set_global", "config.json", "{" + kept + "}",
         [] { paths::set_global("output_dir", "/new"); }},
        {"set_project", "config.json", "{" + kept + "}",
         [] { paths::set_project("o/s", "output_dir", "/new"); }},
        {"unset_project", "config.json", "{" + kept + R"(, "projects": {"o/s": {"x": 1}}})",
         [] { paths::unset_project("o/s"); }},
        {"remember", "config.json", "{" + kept + "}",
         [] { paths::remember("quota", Json::object()); }},
        {"record_dataset", "datasets.json", R"({"a/b": )" + entry + ", " + kept + "}",
         [] { paths::record_dataset("c/d", "/q"); }},
        {"remove_dataset_record", "datasets.json",
         R"({"a/b": )" + entry + R"(, "c/d": {"path": "/q"}, )" + kept + "}",
         [] { paths::remove_dataset_record("c/d"); }},
        {"record_local_upload", "local_uploads.json", R"({"a/b": )" + entry + ", " + kept + "}",
         [] { paths::record_local_upload("c/d", "/q", "d"); }},
        {"remove_local_upload", "local_uploads.json",
         R"({"a/b": )" + entry + R"(, "c/d": {"path": "/q"}, )" + kept + "}",
         [] { paths::remove_local_upload("c/d"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        write_file(box.config_dir() / c.file, c.content);
        c.change();
        const std::string text = read_file(box.config_dir() / c.file);
        // The searched texts include the indentation of the rewritten array, so they also fix the
        // layout in which each number comes back.
        for (const char* number : {"\n    123456789012345678901234567890,", "\n    1.10,",
                                   "\n    1e5,", "\n    -0,", "\"deep\": 2.50E-3\n"})
            EXPECT_NE(text.find(number), std::string::npos) << number << " in\n" << text;
        // In the two indexes, the untouched entry's size of 1.0e3 must keep its text as well.
        if (std::string(c.file) != "config.json") {
            EXPECT_NE(text.find("\"size\": 1.0e3"), std::string::npos) << text;
        }
    }
}

TEST(SettingsChange, SetProjectRefusesToReplaceWrongShapedOverrides) {
    // A projects value that is not an object, or a project entry that is not one, makes
    // set_project throw rather than replace it.
    for (const std::string& content : {std::string(R"({"projects": ["keep me"]})"),
                                       std::string(R"({"projects": {"o/s": "keep me"}})")}) {
        Sandbox box;
        write_file(config_file(box), content);
        EXPECT_THROW(paths::set_project("o/s", "output_dir", "/x"), support::ValueError);
        EXPECT_EQ(read_file(config_file(box)), content);
        // A change elsewhere in the document keeps the odd value as it was.
        paths::set_global("output_dir", "/y");
        EXPECT_EQ(parse(read_file(config_file(box)))["projects"], parse(content)["projects"]);
    }
}

TEST(SettingsChange, WritesReplaceTheFileInsteadOfRewritingItInPlace) {
    Sandbox box;
    write_file(config_file(box), R"({"output_dir": "/before"})");
    // A second name for the old file: an in-place rewrite would change what it shows.
    fs::create_hard_link(config_file(box), box.root() / "old-config");
    // The change puts a new file under the name; the hard link still shows the old text, which an
    // in-place rewrite would have changed.
    paths::set_global("output_dir", "/after");
    EXPECT_EQ(read_file(box.root() / "old-config"), R"({"output_dir": "/before"})");
    EXPECT_EQ(paths::get("output_dir"), "/after");
    // Only config.json and the locks folder remain, so the write leaves no temporary file behind.
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(box.config_dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "locks"}));
}

// A thread of remember calls races a loop of set_project on the same store; every key of each side
// must survive the other's writes.
TEST(SettingsChange, ConcurrentRememberAndChangesLoseNothing) {
    Sandbox box;
    constexpr int ROUNDS = 40;
    std::thread refresher([] {
        // remember() gives a held store only a moment by design; every turn counts here.
        const support::LockDeadline turns(support::LockClock::now() + std::chrono::minutes(1));
        for (int i = 0; i < ROUNDS; ++i)
            paths::remember("r" + std::to_string(i), i);
    });
    for (int i = 0; i < ROUNDS; ++i)
        paths::set_project("k/" + std::to_string(i), "output_dir", "/o");
    refresher.join();
    const Json all = paths::get_all();
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_TRUE(all.contains("r" + std::to_string(i))) << i;
        EXPECT_TRUE(all["projects"].contains("k/" + std::to_string(i))) << i;
    }
}

// Commands running at once in several processes (and the shell's refresher beside them)
// change the same stores: every change of every store must survive.
TEST(SettingsChange, ChangesFromManyProcessesAtOnceLoseNothing) {
    // 12 processes each make 6 rounds of changes to all three stores, so 72 projects, 72 datasets,
    // 72 uploads and 72 remembered keys are expected.
    Sandbox box;
    constexpr int PROCESSES = 12;
    constexpr int ROUNDS = 6;
    const int failed = testing_support::in_processes(PROCESSES, [](int p) {
        // remember() gives a held store only a moment by design; every turn counts here.
        const support::LockDeadline turns(support::LockClock::now() + std::chrono::minutes(1));
        for (int r = 0; r < ROUNDS; ++r) {
            const std::string name = std::to_string(p) + "-" + std::to_string(r);
            paths::set_project("k/" + name, "output_dir", "/o");
            paths::remember("q" + name, r);
            paths::record_dataset("d/" + name, "/d");
            paths::record_local_upload("u/" + name, "/u", name);
        }
    });
    // Zero failed processes is checked before the totals, which would otherwise hide a child that
    // stopped early.
    EXPECT_EQ(failed, 0);
    const Json all = paths::get_all();
    const Json datasets = paths::list_datasets();
    const Json uploads = paths::list_local_uploads();
    EXPECT_EQ(all["projects"].size(), std::size_t{PROCESSES * ROUNDS});
    EXPECT_EQ(datasets.size(), std::size_t{PROCESSES * ROUNDS});
    EXPECT_EQ(uploads.size(), std::size_t{PROCESSES * ROUNDS});
    for (int p = 0; p < PROCESSES; ++p) {
        for (int r = 0; r < ROUNDS; ++r) {
            const std::string name = std::to_string(p) + "-" + std::to_string(r);
            EXPECT_TRUE(all.contains("q" + name)) << name;
        }
    }
    // The locks live in the configuration folder, one file per store.
    std::vector<std::string> locks;
    for (auto& entry : fs::directory_iterator(box.config_dir() / "locks"))
        locks.push_back(entry.path().filename().string());
    std::sort(locks.begin(), locks.end());
    EXPECT_EQ(locks, (std::vector<std::string>{"config.json.lock", "datasets.json.lock",
                                               "local_uploads.json.lock"}));
}

// Threads of one process take turns as well, the two indexes included.
TEST(SettingsChange, ConcurrentIndexChangesLoseNothing) {
    // Eight threads of fifteen rounds each; the rounds with r % 3 == 0 (0, 3, 6, 9, 12, five of
    // fifteen) remove the dataset just recorded.
    Sandbox box;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string name = std::to_string(t) + "-" + std::to_string(r);
                paths::record_dataset("d/" + name, "/d");
                paths::record_local_upload("u/" + name, "/u", name);
                if (r % 3 == 0)
                    paths::remove_dataset_record("d/" + name);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 8 × (15 − 5) = 80 datasets remain, and all 8 × 15 = 120 uploads.
    EXPECT_EQ(paths::list_datasets().size(), std::size_t{THREADS * (ROUNDS - ROUNDS / 3)});
    EXPECT_EQ(paths::list_local_uploads().size(), std::size_t{THREADS * ROUNDS});
}

TEST(Locations, ListTheFilesInOrderWithoutTheUploadsIndex) {
    Sandbox box;
    fs::remove(box.config_dir());
    // Four locations and the platform in a fixed order, with no key for the uploads index; working
    // them out creates no folder.
    const Json locations = paths::config_locations();
    std::vector<std::string> keys;
    for (auto& [key, value] : locations.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"config_file", "dataset_index", "history_file",
                                              "default_data", "platform"}));
    EXPECT_EQ(locations["config_file"], config_file(box).string());
    EXPECT_EQ(locations["dataset_index"], (box.config_dir() / "datasets.json").string());
    EXPECT_EQ(locations["history_file"], (box.config_dir() / "history").string());
    EXPECT_EQ(locations["default_data"], box.data_dir().string());
    EXPECT_EQ(locations["platform"], "Linux");
    EXPECT_EQ(paths::history_file(), box.config_dir() / "history");
    EXPECT_FALSE(fs::exists(box.config_dir()));
}

// ---- indexes ----------------------------------------------------------------------------

TEST(DatasetIndex, WithoutAFileEverythingIsEmptyAndNothingIsCreated) {
    // With neither index file present, reads give empty results, removals report false, and
    // neither file is created.
    Sandbox box;
    EXPECT_EQ(paths::list_datasets(), Json::object());
    EXPECT_EQ(paths::get_dataset_record("o/s"), std::nullopt);
    EXPECT_FALSE(paths::remove_dataset_record("o/s"));
    EXPECT_EQ(paths::list_local_uploads(), Json::object());
    EXPECT_EQ(paths::find_upload_by_path(box.root().string()), std::nullopt);
    EXPECT_FALSE(paths::remove_local_upload("o/s"));
    EXPECT_FALSE(fs::exists(box.config_dir() / "datasets.json"));
    EXPECT_FALSE(fs::exists(box.config_dir() / "local_uploads.json"));
}

// A config override whose folder does not exist shows that recording creates it; the text is
// two-space indented with no trailing newline.
TEST(DatasetIndex, RecordsAreWrittenExactlyAndReplacedInPlace) {
    Sandbox box;
    ScopedEnv config("TARROW_CONFIG_DIR", (box.root() / "fresh/config").string());
    const fs::path file = box.root() / "fresh/config/datasets.json";
    paths::record_dataset("owner/slug", "/data/x");
    EXPECT_EQ(read_file(file), "{\n  \"owner/slug\": {\n    \"path\": \"/data/x\"\n  }\n}");
    // Recording owner/slug again after b/two was added replaces its path where it stands, so the
    // order of entries is unchanged.
    paths::record_dataset("b/two", "/d/\xC3\xA9t\xC3\xA9");
    paths::record_dataset("owner/slug", "/data/y");
    EXPECT_EQ(read_file(file),
              "{\n  \"owner/slug\": {\n    \"path\": \"/data/y\"\n  },\n"
              "  \"b/two\": {\n    \"path\": \"/d/\\u00e9t\\u00e9\"\n  }\n}");
    EXPECT_EQ(paths::get_dataset_record("b/two"), parse(R"({"path": "/d/\u00e9t\u00e9"})"));
    EXPECT_TRUE(paths::remove_dataset_record("owner/slug"));
    EXPECT_TRUE(paths::remove_dataset_record("b/two"));
    // Removing the last record leaves an empty object in the file rather than deleting the file.
    EXPECT_EQ(read_file(file), "{}");
}

TEST(DatasetIndex, UnusableAndWrongShapedIndexesReadAsEmpty) {
    // Not JSON, a leading byte-order mark, an array, and an object whose entry is a bare string
    // rather than a record: all read as empty in both indexes.
    const std::vector<std::string> contents = {"not json", "\xEF\xBB\xBF{}", "[{\"path\": \"/x\"}]",
                                               "{\"o/s\": \"/x\"}"};
    for (const std::string& content : contents) {
        Sandbox box;
        write_file(box.config_dir() / "datasets.json", content);
        write_file(box.config_dir() / "local_uploads.json", content);
        EXPECT_EQ(paths::list_datasets(), Json::object()) << content;
        EXPECT_EQ(paths::get_dataset_record("o/s"), std::nullopt) << content;
        EXPECT_EQ(paths::list_local_uploads(), Json::object()) << content;
        EXPECT_EQ(paths::find_upload_by_path("/x"), std::nullopt) << content;
    }
}

TEST(DatasetIndex, RecordingRefusesToReplaceAnIndexItCannotRead) {
    // A truncated object and an array: recording throws ValueError and leaves both files as they
    // were, while removal reports false instead of throwing.
    for (const std::string& content : {std::string("{\"o/s\": {\"path\": "), std::string("[]")}) {
        Sandbox box;
        const fs::path datasets = box.config_dir() / "datasets.json";
        const fs::path uploads = box.config_dir() / "local_uploads.json";
        write_file(datasets, content);
        write_file(uploads, content);
        EXPECT_THROW(paths::record_dataset("a/b", "/p"), support::ValueError);
        EXPECT_THROW(paths::record_local_upload("a/b", "/p", "b"), support::ValueError);
        EXPECT_FALSE(paths::remove_dataset_record("o/s"));
        EXPECT_EQ(read_file(datasets), content);
        EXPECT_EQ(read_file(uploads), content);
    }
}

// Two uploads of the same folder, and a third stored with a ~ path.
TEST(UploadsIndex, FindByPathNormalisesBothSides) {
    Sandbox box;
    const fs::path folder = box.root() / "project";
    fs::create_directories(folder);
    fs::create_symlink(folder, box.root() / "alias");
    paths::record_local_upload("me/first", folder.string(), "first");
    paths::record_local_upload("me/second", folder.string(), "second");
    paths::record_local_upload("me/home", "~/stuff", "home");

    // The working folder is the sandbox root, so the relative query "project" resolves to the
    // recorded folder.
    ScopedCwd cwd(box.root());
    struct Case {
        std::string query;
        std::optional<std::string> ref;
    };
    // A relative name, a symlink alias and a trailing /. all find the first upload recorded for
    // that folder; case is kept, so PROJECT misses; the ~ entry matches its expanded path; a
    // missing path finds nothing.
    const Case cases[] = {
        {"project", "me/first"},
        {(box.root() / "alias").string(), "me/first"},
        {folder.string() + "/.", "me/first"},
        {box.root().string() + "/PROJECT", std::nullopt},
        {(box.home() / "stuff").string(), "me/home"},
        {"nowhere", std::nullopt},
    };
    for (const Case& c : cases) {
        auto hit = paths::find_upload_by_path(c.query);
        EXPECT_EQ(hit ? std::optional<std::string>(hit->first) : std::nullopt, c.ref) << c.query;
    }
    auto hit = paths::find_upload_by_path("project");
    ASSERT_TRUE(hit);
    // A hit is the ref paired with its stored record, holding local_path as recorded and the slug.
    EXPECT_EQ(hit->second,
              parse(R"({"local_path": ")" + folder.string() + R"(", "slug": "first"})"));
}

// get and remove match the ref exactly, with no case folding or trimming.
TEST(UploadsIndex, GetDoesNotNormaliseAndRemovingTheLastEntryLeavesAnEmptyObject) {
    Sandbox box;
    paths::record_local_upload("Me/Data", "/p", "data");
    EXPECT_TRUE(paths::get_local_upload("Me/Data"));
    EXPECT_FALSE(paths::get_local_upload("me/data"));
    EXPECT_FALSE(paths::get_local_upload(" Me/Data"));
    EXPECT_FALSE(paths::remove_local_upload("me/data"));
    EXPECT_TRUE(paths::remove_local_upload("Me/Data"));
    EXPECT_EQ(read_file(box.config_dir() / "local_uploads.json"), "{}");
}

// An entry that is not an object is left out of the listing, while an object with a non-string
// local_path is still listed; a later record keeps the hidden entry in the file.
TEST(UploadsIndex, EntriesOfTheWrongShapeAreSkippedButKept) {
    Sandbox box;
    const fs::path file = box.config_dir() / "local_uploads.json";
    write_file(
        file,
        R"({"bad/one": 7, "bad/two": {"local_path": 3}, "ok/x": {"local_path": "/p", "slug": "x"}})");
    EXPECT_EQ(
        paths::list_local_uploads(),
        parse(R"({"bad/two": {"local_path": 3}, "ok/x": {"local_path": "/p", "slug": "x"}})"));
    EXPECT_EQ(paths::find_upload_by_path("/p")->first, "ok/x");
    EXPECT_FALSE(paths::get_local_upload("bad/one"));
    paths::record_local_upload("new/y", "/q", "y");
    EXPECT_EQ(parse(read_file(file))["bad/one"], 7);
}

}  // namespace
