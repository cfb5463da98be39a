// The dataset commands that tie datasets to projects and local folders, run in-process
// against the in-memory client: upload (new, again, --update, refused), attach with its two
// checks, detach, sources and the uploads listing.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/locks.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/paths.h"
#include "tarrow/testing/command_fixture.h"
#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// True when part occurs anywhere in text; an empty part always matches, since find of an empty
// string returns 0.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What a terminal shows of a capture: a spinner's line, redrawn and cleared with carriage
// returns, leaves nothing.
std::string shown(const std::string& text) {
    // Builds the result one line at a time, keeping only what follows each line's last carriage
    // return, because text after a \r overwrites the line on a terminal. Example: "⠋ 1\r⠙ 2\r\nok"
    // gives an empty first line (a spinner that cleared itself), then "\n", then "ok", so the
    // result is "\nok".
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // On the last piece end is npos, and substr with npos as the length takes the rest of
        // text.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (const auto cr = line.rfind('\r'); cr != std::string::npos)
            line.erase(0, cr + 1);
        out += line;
        // A newline is added only between pieces, so a capture that ends in "\n" keeps it (its
        // last piece is empty) and one that does not gets none.
        if (end == std::string::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

// Every file below a folder with its content, links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator does not descend through links to folders by default, so a link is recorded as
    // its target, never as the content behind it; folders themselves get no entry, only files and
    // links.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // The link test must come first: is_regular_file follows links, so the "outside" link to
        // /etc/hostname would otherwise be read as a file and its content stored.
        if (entry.is_symlink())
            out[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            out[name] = read_file(entry.path());
    }
    return out;
}

class UploadCommands : public command_fixture::CommandTest {
  protected:
    UploadCommands() {
        write_file(data() / "train.csv", "a,b\n1,2\n");
        write_file(project() / "kernel-metadata.json",
                   R"({"id": "tester/k", "dataset_sources": []})");
    }

    // The space, underscore and capitals in the folder name show how a slug is derived: "Train_CSV
    // Final" is lowered and its separators become dashes, giving train-csv-final.
    fs::path data() const { return sandbox.root() / "Train_CSV Final"; }
    // The index maps a full ref such as tester/train-csv-final to the folder's absolute path and
    // the slug; tests compare it as parsed JSON, so key order and spacing do not matter.
    fs::path uploads_file() const { return tarrow::paths::detail::local_uploads_index(); }
    // Read from disk on each call, so it shows what the last command wrote.
    Json sources() const {
        return Json::parse(read_file(project() / "kernel-metadata.json"))["dataset_sources"];
    }
    // Runs `dataset <args> --dir <project>`; `out` as a terminal shows it.
    command_runner::Ran in_project(std::vector<std::string> args) {
        // Every project command in these tests is aimed at the fixture's project through --dir,
        // appended after the caller's own arguments.
        args.insert(args.begin(), "dataset");
        args.insert(args.end(), {"--dir", project().string()});
        auto ran = run(args);
        // Only standard output is passed through shown; err keeps its raw bytes.
        ran.out = shown(ran.out);
        return ran;
    }
};

TEST_F(UploadCommands, FirstUploadCreatesAPrivateDatasetAndRecordsTheFolder) {
    // No --name, so the slug comes from the folder name; --title only sets the dataset's title.
    auto ran = run({"dataset", "upload", data().string(), "--title", "Training data"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out, "Upload Dataset  →  Kaggle (private)")) << ran.out;
    EXPECT_TRUE(has(ran.out, "ℹ  Local path:  " + data().string() +
                                 "\nℹ  Slug:        train-csv-final\nℹ  Mode:        new "
                                 "dataset\n\n"))
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with(
        "✓  Uploaded →  tester/train-csv-final\nInside your kernel:  "
        "/kaggle/input/train-csv-final/\nℹ  Attach to a kernel with:  tarrow dataset attach "
        "tester/train-csv-final --dir <folder>\n"))
        << ran.out;
    // Exactly one create call, carrying the --title text, and private without any flag asking for
    // it.
    ASSERT_EQ(client().created().size(), 1u);
    EXPECT_EQ(client().created()[0].title, "Training data");
    EXPECT_TRUE(client().created()[0].is_private);
    EXPECT_EQ(Json::parse(read_file(uploads_file())),
              Json::parse(R"({"tester/train-csv-final": {"local_path": ")" + data().string() +
                          R"(", "slug": "train-csv-final"}})"));

    // The listing reads the index back; the ✓ column marks a recorded folder that still exists.
    ran = run({"dataset", "uploads"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(has(ran.out, "1 upload(s)")) << ran.out;
    EXPECT_TRUE(has(ran.out, "| tester/train-csv-final | " + data().string() + " | ✓ ")) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("Re-upload with:  tarrow dataset upload <path> --update\n"));

    // With the folder gone the same entry shows "✗ missing", so the listing checks each folder
    // when it runs, not when the upload was recorded.
    fs::remove_all(data());
    ran = run({"dataset", "uploads"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(has(ran.out, " | ✗ missing |")) << ran.out;
}

TEST_F(UploadCommands, TheSameFolderAgainAsksForANewVersion) {
    ASSERT_EQ(run({"dataset", "upload", data().string(), "--name", "first"}).code, 0);
    // The second upload goes through a link to the same folder and is still recognised as the
    // recorded one, so matching follows the link rather than comparing path strings.
    fs::create_directory_symlink(data(), sandbox.root() / "link");
    const std::string through_link = (sandbox.root() / "link").string();

    // The second argument to run is standard input; "n\n" answers the question, and the question
    // itself is captured in prompts, apart from out.
    auto ran = run({"dataset", "upload", through_link}, "n\n");
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out,
              "⚠  This folder was already uploaded as  tester/first\nℹ  Skipped.  Use  "
              "tarrow dataset attach tester/first  to attach it to a kernel.\n");
    EXPECT_EQ(ran.prompts, "  Upload again as a new version? [y/N]: ");
    // Answering no sends nothing to the service.
    EXPECT_TRUE(client().versions().empty());

    // Yes: a new version under the recorded slug, whatever --name says.
    ran = run({"dataset", "upload", through_link, "--name", "other"}, "y\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(ran.out, "Slug:        first\nℹ  Mode:        new version\n")) << ran.out;
    ASSERT_EQ(client().versions().size(), 1u);
    EXPECT_EQ(client().versions()[0].dataset_slug, "first");

    // --update: no question, the slug from --name.
    ran = run({"dataset", "upload", data().string(), "--update", "--name", "My_Data Set"});
    EXPECT_EQ(ran.prompts, "");
    EXPECT_TRUE(has(ran.out, "Slug:        my-data-set\nℹ  Mode:        new version\n")) << ran.out;
    ASSERT_EQ(client().versions().size(), 2u);
    EXPECT_EQ(client().versions()[1].dataset_slug, "my-data-set");
    // Neither the "y" answer nor --update creates a second dataset; both add versions.
    EXPECT_TRUE(client().created().size() == 1u);
}

// A refused upload ends with the service's reason and status 1, records nothing, and the
// folder (a metadata file of the user's own included) stays exactly as it was.
TEST_F(UploadCommands, ARefusedUploadRecordsNothingAndLeavesTheFolder) {
    // A metadata file of the user's own sits in the folder; the snapshot comparison shows the
    // upload neither overwrites nor removes it.
    write_file(data() / "dataset-metadata.json", R"({"title": "mine"})");
    // An absolute link leading out of the folder; snapshot records it as "-> /etc/hostname".
    fs::create_symlink("/etc/hostname", data() / "outside");
    const auto before = snapshot(data());
    // fail_next makes the next create_dataset call throw this error; the service's text must reach
    // standard error under the "rejected" line.
    client().fail_next("create_dataset",
                       kaggle::CreateRefused("The dataset tester/train-csv-final already exists"));
    const auto ran = run({"dataset", "upload", data().string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_TRUE(has(ran.err,
                    "❌  Kaggle rejected the upload.\n    The dataset "
                    "tester/train-csv-final already exists"))
        << ran.err;
    EXPECT_FALSE(has(ran.out, "Uploaded")) << ran.out;
    // Not even an empty index is left behind.
    EXPECT_FALSE(fs::exists(uploads_file()));
    EXPECT_EQ(snapshot(data()), before);

    // Links that lead out of the folder are left out and named.
    client().upload_skipped = {{"outside", "a link out of the folder"}};
    const auto ok = run({"dataset", "upload", data().string()});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(has(ok.out, "⚠  Not uploaded: outside (a link out of the folder)\n✓  Uploaded →  "))
        << ok.out;
    EXPECT_EQ(snapshot(data()), before);
}

// Once Kaggle holds the dataset, an index entry that cannot be written (the index held by
// another tarrow until the wait for it ends, a file that is not an index) undoes nothing: the
// upload is said as done, a warning names the index and what it lacks, the status is 0 (a
// retry would only find the dataset there), and the index is left as it was.
TEST_F(UploadCommands, AnUploadTheIndexCannotRecordIsStillSaidAsDone) {
    // The three lines a successful upload prints; the warning must follow them, so the upload is
    // reported before the index is written.
    const std::string done =
        "✓  Uploaded →  tester/train-csv-final\nInside your kernel:  "
        "/kaggle/input/train-csv-final/\nℹ  Attach to a kernel with:  tarrow dataset attach "
        "tester/train-csv-final --dir <folder>\n";
    const std::string unrecorded = "⚠  Not recorded in  " + uploads_file().string() +
                                   ":  the upload of  " + data().string() +
                                   "  as  tester/train-csv-final  (";
    // One case per way the index write can fail: the index's prior content (absent or not),
    // whether its lock is held, and the reason that ends the warning.
    struct Case {
        const char* name;
        std::optional<std::string> index;  // what local_uploads.json holds before
        bool held;                         // another tarrow holds the index
        std::string reason;
    };
    // The "held" reason names the lock file that identity derives for the index.
    const std::string lock_file = tarrow::identity::lock_file("local_uploads.json").string();
    const Case cases[] = {
        {"held", std::nullopt, true,
         "its lock file " + lock_file + " was still held elsewhere when the wait ended).\n"},
        {"not an index", "{ half an index", false, "it is not valid JSON).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own index content, not the previous case's.
        fs::remove(uploads_file());
        if (c.index)
            write_file(uploads_file(), *c.index);
        // Counting from here shows each case adds exactly one created dataset.
        const std::size_t before = client().created().size();
        // ran lives outside the block so its result survives the block's end, which releases the
        // held lock and the deadline before the checks run.
        command_runner::Ran ran;
        {
            std::optional<command_fixture::HeldStore> held;
            if (c.held)
                held.emplace("local_uploads.json");
            // The index's wait lasts a minute; a deadline ends it after a second.
            const support::LockDeadline soon(support::LockClock::now());
            ran = run({"dataset", "upload", data().string()});
        }
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(client().created().size(), before + 1);
        EXPECT_TRUE(ran.out.ends_with(done + unrecorded + c.reason)) << ran.out;
        // The index is left exactly as it was: invalid content keeps its bytes and an absent index
        // stays absent.
        if (c.index)
            EXPECT_EQ(read_file(uploads_file()), *c.index);
        else
            EXPECT_FALSE(fs::exists(uploads_file()));
    }
}

// The index entry is written whatever becomes of the lines that say the upload is done (a
// reader that went away: `dataset upload DIR | head`; in JSON mode, where those lines go to
// standard error, a closed standard error): the command ends with its write error, and the
// next upload of the folder knows it, instead of making yet another new dataset.
TEST_F(UploadCommands, AnUploadIsRecordedWhateverBecomesOfItsLines) {
    // closes_at is the text at which the fake stream reports a closed reader; json decides whether
    // that stream is standard error or standard output.
    struct Case {
        const char* closes_at;
        bool json;
    };
    const Case cases[] = {
        {"Uploaded →", false}, {"Attach to a kernel with", false}, {"Uploaded →", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.closes_at) + (c.json ? ", JSON mode" : ""));
        // Each case starts with no index, so its first upload creates a dataset.
        fs::remove(uploads_file());
        // Each case uploads twice: first creating the dataset, then with --update adding a
        // version; both must be recorded although the output broke.
        for (const bool update : {false, true}) {
            std::vector<std::string> args{"dataset", "upload", data().string()};
            // --json is a global option, so it goes before "dataset".
            if (c.json)
                args.insert(args.begin(), "--json");
            if (update)
                args.push_back("--update");
            tarrow::ui::testing::Options output;
            (c.json ? output.err_closes_at : output.out_closes_at) = c.closes_at;
            const auto ran = run(args, "", output);
            // The write error makes the status 1 even though the upload itself succeeded.
            EXPECT_EQ(ran.code, 1) << ran.out;
            EXPECT_TRUE(has(
                ran.err, c.json ? "standard error: Broken pipe" : "standard output: Broken pipe"))
                << ran.err;
            EXPECT_EQ(Json::parse(read_file(uploads_file())),
                      Json::parse(R"({"tester/train-csv-final": {"local_path": ")" +
                                  data().string() + R"(", "slug": "train-csv-final"}})"));
        }
        // A third upload without --update is asked whether to upload again (answered no), showing
        // the entry written during the broken runs was found.
        const auto again = run({"dataset", "upload", data().string()}, "n\n");
        EXPECT_EQ(again.code, 0);
        EXPECT_TRUE(has(again.out, "This folder was already uploaded as  tester/train-csv-final"))
            << again.out;
    }
    // Three cases, each adding one created dataset and one version; the third uploads answered no
    // and added nothing.
    EXPECT_EQ(client().created().size(), 3u);
    EXPECT_EQ(client().versions().size(), 3u);
}

TEST_F(UploadCommands, AttachChecksTheRefThenKaggle) {
    // The ref is stored as given; the mount path drops owner and version, so
    // alice/titanic/versions/3 mounts at /kaggle/input/titanic/.
    auto ran = in_project({"attach", "alice/titanic/versions/3"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "✓  Attached  alice/titanic/versions/3  to  proj\nInside the kernel:  "
              "/kaggle/input/titanic/\nℹ  All attached datasets: alice/titanic/versions/3\n");
    // The short owner/slug/N form with capitals and a dot is accepted and kept verbatim.
    ran = in_project({"attach", "Bob/Data.set/2"});
    EXPECT_EQ(ran.code, 0);
    // Attaching the same ref again adds no duplicate entry, yet it is still checked against the
    // service.
    ran = in_project({"attach", "Bob/Data.set/2"});
    EXPECT_TRUE(
        ran.out.ends_with("ℹ  All attached datasets: alice/titanic/versions/3, Bob/Data.set/2\n"))
        << ran.out;
    EXPECT_EQ(sources(), Json::parse(R"(["alice/titanic/versions/3", "Bob/Data.set/2"])"));
    // Collects what each existence check was asked about: owner/slug with any version part
    // removed, one check per attach, repeats included.
    std::vector<std::string> probes;
    for (const auto& call : client().calls())
        if (call.op == "dataset_status")
            probes.push_back(call.arg);
    EXPECT_EQ(probes, (std::vector<std::string>{"alice/titanic", "Bob/Data.set", "Bob/Data.set"}));

    // --no-verify asks nothing of Kaggle.
    ran = in_project({"attach", "carol/soon", "--no-verify"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(
        ran.out.starts_with("Skipping the Kaggle existence check (--no-verify).\n✓  "
                            "Attached  carol/soon  to  proj\n"))
        << ran.out;
    // Still three checks: --no-verify made none.
    EXPECT_EQ(client().count("dataset_status"), 3);
    // All four attaches used the one sign-in.
    EXPECT_EQ(kaggle.sign_ins(), 1);
}

TEST_F(UploadCommands, AttachRefusals) {
    const std::string invalid_hint =
        "ℹ  Expected  owner/slug  (optionally  owner/slug/versions/N)\nFind the ref with:  tarrow "
        "dataset search <query>\n";
    // Each ref here must be refused by its shape alone, with the expected-form hint on standard
    // output.
    for (const std::string ref :
         {"alice", "a/b/c/d/e", "a/b/v/3", "a/b/versions/x", "a/_b", ".a/b", "a/b c", "a/../etc"}) {
        // --no-verify, so any refusal comes from the syntax check and no check is made against the
        // service.
        const auto ran = in_project({"attach", ref, "--no-verify"});
        EXPECT_EQ(ran.code, 1) << ref;
        EXPECT_EQ(ran.err, "✗  '" + ref + "' is not a valid dataset reference.\n");
        EXPECT_EQ(ran.out, invalid_hint) << ref;
    }

    // A 404 from the check is reported as not found, with hints on standard output that include
    // the --no-verify way out.
    client().fail_next("dataset_status", kaggle::ApiError(404, "Not found"));
    auto ran = in_project({"attach", "alice/nope"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err,
              "✗  Dataset  alice/nope  not found on Kaggle, or not visible to your account.\n");
    EXPECT_EQ(ran.out,
              "ℹ  Search for it:      tarrow dataset search <query>\nℹ  Upload it first:    tarrow "
              "dataset upload <path>\nAttach it anyway:   tarrow dataset attach alice/nope "
              "--no-verify\n");

    // A probe that got no usable answer says so, without the not-found hints.
    struct Failure {
        // name labels the case, script arranges the failure, said is text the error must carry.
        std::string name;
        std::function<void()> script;
        std::string said;
    };
    const std::vector<Failure> failures{
        {"server error",
         [&] {
             client().fail_next("dataset_status", kaggle::ApiError(503, "Service Unavailable"));
         },
         "Service Unavailable"},
        {"no answer",
         [&] {
             client().fail_next("dataset_status", kaggle::TransportError("Connection refused"));
         },
         "Connection refused"},
    };
    // Any failed check other than a 404 is reported as "Could not check", carrying the service's
    // own text, with no hints and nothing about not found.
    for (const auto& f : failures) {
        f.script();
        ran = in_project({"attach", "alice/there"});
        EXPECT_EQ(ran.code, 1) << f.name;
        EXPECT_TRUE(ran.err.starts_with("✗  Could not check  alice/there  on Kaggle: ")) << ran.err;
        EXPECT_TRUE(has(ran.err, f.said)) << ran.err;
        EXPECT_FALSE(has(ran.err + ran.out, "not found")) << f.name;
        EXPECT_EQ(ran.out, "") << f.name;
    }
    // None of the refused attaches, of any kind, wrote a source.
    EXPECT_EQ(sources(), Json::array());

    // The project gate comes before the syntax check.
    ran = run({"dataset", "attach", "not a ref", "--dir", sandbox.root().string()});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "✗  No kernel-metadata.json in " + sandbox.root().string() + "\n");
}

TEST_F(UploadCommands, DetachSourcesAndTheirNotes) {
    // The fixture's project lists no sources.
    auto ran = in_project({"sources"});
    EXPECT_EQ(ran.out,
              "ℹ  No datasets attached.  Use  'tarrow dataset attach <ref>'  to add one.\n");
    // A --dir that does not exist gives the same empty note and status 0; detach without a project
    // fails instead.
    ran = run({"dataset", "sources", "--dir", (sandbox.root() / "no-such").string()});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out,
              "ℹ  No datasets attached.  Use  'tarrow dataset attach <ref>'  to add one.\n");

    // Uploading with --name mine records tester/mine in the index, so sources can show which
    // folder it came from.
    ASSERT_EQ(run({"dataset", "upload", data().string(), "--name", "mine"}).code, 0);
    ASSERT_EQ(in_project({"attach", "tester/mine", "--no-verify"}).code, 0);
    ASSERT_EQ(in_project({"attach", "tester/mine/versions/2", "--no-verify"}).code, 0);
    ran = in_project({"sources"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(has(ran.out, "Attached Datasets  —  proj")) << ran.out;
    // Only tester/mine gets "← folder", since only that ref matches an index key exactly; the
    // versioned ref gets its mount path alone.
    EXPECT_TRUE(ran.out.ends_with("ℹ    tester/mine  →  /kaggle/input/mine/  ← " + data().string() +
                                  "\nℹ    tester/mine/versions/2  →  /kaggle/input/mine/\n"))
        << ran.out;

    const std::string before = read_file(project() / "kernel-metadata.json");
    // Detach matches whole refs: a prefix of an attached ref counts as not attached, and the file
    // stays byte-for-byte the same.
    ran = in_project({"detach", "tester/mine/versions"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "⚠  tester/mine/versions  was not attached to  proj\n");
    EXPECT_EQ(read_file(project() / "kernel-metadata.json"), before);
    // Detaching tester/mine leaves tester/mine/versions/2, each ref being its own entry.
    ran = in_project({"detach", "tester/mine"});
    EXPECT_EQ(ran.out, "✓  Detached  tester/mine  from  proj\n");
    EXPECT_EQ(sources(), Json::parse(R"(["tester/mine/versions/2"])"));

    // With no kernel-metadata.json in the folder, detach fails with status 1.
    ran = run({"dataset", "detach", "a/b", "--dir", sandbox.root().string()});
    EXPECT_EQ(ran.code, 1);
}

// A kernel-metadata.json that is not valid JSON is named by every command that reads it.
TEST_F(UploadCommands, BrokenProjectMetadataIsNamed) {
    // JSON cut off after its first member.
    const std::string broken = "{\"id\": \"tester/k\",";
    write_file(project() / "kernel-metadata.json", broken);
    const std::string named =
        "kernel-metadata.json in " + project().string() + " is not valid JSON: ";
    // runtime use reads the same file, so it must name the same broken file as the dataset
    // commands.
    const std::vector<std::vector<std::string>> commands = {
        {"dataset", "attach", "alice/d", "--no-verify"},
        {"dataset", "detach", "alice/d"},
        {"dataset", "sources"},
        {"runtime", "use", "gpu"},
    };
    // argv is a copy, so appending --dir does not change the commands list.
    for (auto argv : commands) {
        argv.insert(argv.end(), {"--dir", project().string()});
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 1) << argv[1];
        EXPECT_NE(ran.err.find(named), std::string::npos) << argv[1] << ": " << ran.err;
    }
    // No command rewrote the broken file while failing on it.
    EXPECT_EQ(read_file(project() / "kernel-metadata.json"), broken);
}

TEST_F(UploadCommands, JsonModeWritesNoRecord) {
    // In JSON mode the upload's human-readable lines leave standard output; only the separator
    // line reaches it.
    auto ran = run({"--json", "dataset", "upload", data().string()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "\n");  // the summary's separator line only
    // Each project command in JSON mode exits 0 with empty standard output and its text on
    // standard error.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"attach", "tester/train-csv-final"},
                                               {"sources"},
                                               {"detach", "tester/train-csv-final"}}) {
        std::vector<std::string> argv{"--json", "dataset"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--dir", project().string()});
        ran = run(argv);
        EXPECT_EQ(ran.code, 0) << args[0] << ran.err;
        EXPECT_EQ(ran.out, "") << args[0];
        EXPECT_FALSE(ran.err.empty()) << args[0];
    }
    // The listing's text also moves to standard error, and it counts the upload made above.
    ran = run({"--json", "dataset", "uploads"});
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(has(ran.err, "1 upload(s)")) << ran.err;
}

}  // namespace
