// The dataset and runtime commands of the built binary against the fake Kaggle service:
// search, list and files; pull and remove with their questions typed on a terminal; upload
// as a new dataset and as new versions; attach, detach, sources and uploads; the runtime
// group on a fresh project; and JSON mode keeping stdout empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using e2e::Turn;
using fake_kaggle::Call;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// True when part occurs anywhere in text. An empty part is therefore always found, so each
// expected fragment below must be non-empty to check anything.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets a fresh sandbox and fake service from this fixture. The binary talks only to that
// service through the environment built by env(), and its files live under the sandbox's folders.
class DatasetsEndToEnd : public ::testing::Test {
  protected:
    DatasetsEndToEnd() {
        // The service is given the same user and key that the kaggle.json written next holds, so
        // the two agree.
        service.set_credentials({"tester", KEY});
        write_file(sandbox.kaggle_dir() / "kaggle.json",
                   R"({"username": "tester", "key": ")" + KEY + "\"}");
        fake_kaggle::Dataset titanic;
        titanic.ref = "kaggle/titanic";
        titanic.title = "Titanic";
        // The 1536 bytes of train.csv plus the 4 of test.csv make 1540 bytes. The search row and
        // the local list show that as 1.5 KB.
        titanic.files = {{"train.csv", std::string(1536, 'x')}, {"test.csv", "a,b\n"}};
        // An archive entry whose path climbs out of the destination. The pull test expects it to
        // be reported as not written, and expects no escape.txt beside the download folder.
        titanic.extra_archive_entries = {{"../escape.txt", "out"}};
        service.add_dataset(titanic);
    }

    // Runs off a terminal, so the binary's questions cannot be answered here.
    Outcome tarrow(const std::vector<std::string>& args) { return run_tarrow(args, env()); }
    // On a pseudo-terminal, answering each question in turn.
    Outcome typed(const std::vector<std::string>& args, const std::vector<Turn>& turns) {
        return run_tarrow(args, env(), TARROW_BINARY, true, std::nullopt, turns);
    }
    // The endpoint points the binary at the fake service. NO_COLOR and a 200-column width keep the
    // table rows plain and unwrapped, so the exact row strings the tests match can appear.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"TARROW_KAGGLE_ENDPOINT", service.base_url()},
                {"NO_COLOR", "1"},
                {"COLUMNS", "200"},
                {"TARROW_NO_REPL", "1"}};
    }
    // The folder name shows up in messages such as "Attached  kaggle/titanic  to  proj".
    fs::path project() const { return sandbox.root() / "proj"; }
    // Runs `<group> <args> --dir <project>`.
    Outcome in_project(const std::string& group, std::vector<std::string> args) {
        // args is taken by value, so the group and the trailing --dir are added to a copy. For
        // example, in_project("dataset", {"sources"}) runs "dataset sources --dir <root>/proj".
        args.insert(args.begin(), group);
        args.insert(args.end(), {"--dir", project().string()});
        return tarrow(args);
    }
    // Where pulls land by default, as <owner>/<slug> beneath this folder.
    fs::path datasets_dir() const { return sandbox.data_dir() / "datasets"; }
    // The record of local datasets, a JSON object keyed by ref whose entries hold at least a
    // "path".
    fs::path index_file() const { return sandbox.config_dir() / "datasets.json"; }
    // The record of uploads. The tests compare it byte for byte to show that a refused upload
    // wrote nothing.
    fs::path uploads_file() const { return sandbox.config_dir() / "local_uploads.json"; }

    // static inline gives the fixture a single definition of the key without a separate
    // out-of-class one.
    static inline const std::string KEY = "f00dfeedc0ffee0123456789abcdef99";
    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
};

TEST_F(DatasetsEndToEnd, SearchListAndFilesAcrossPages) {
    fake_kaggle::Dataset mine;
    mine.ref = "tester/many-files";
    mine.title = "Many files";
    mine.is_private = true;
    // Twenty-five files, for which the files command below is expected to make two
    // ListDatasetFiles requests. This shows that the listing follows more than one page and still
    // counts every file.
    for (int i = 0; i < 25; ++i)
        mine.files.push_back({"part-" + std::to_string(i) + ".csv", "1234"});
    service.add_dataset(mine);

    // The search must find the fixture's titanic dataset, with its 1540 bytes shown as 1.5 KB.
    Outcome o = tarrow({"dataset", "search", "titanic"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* part : {"Dataset Search: titanic", "1 result(s)",
                             "│ kaggle/titanic │ Titanic │ 1.5 KB │ 2026-05-01 08:00:00 │",
                             "Download with:  tarrow dataset pull <owner/slug>"}) {
        EXPECT_TRUE(has(o.out, part)) << part << "\n" << o.out;
    }
    o = tarrow({"dataset", "search", "no-such-thing"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "⚠  No results found.\n")) << o.out;

    // dataset list shows only the account's own dataset: the private tester/many-files is listed
    // and the public kaggle/titanic is not.
    o = tarrow({"dataset", "list"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "1 dataset(s)")) << o.out;
    EXPECT_TRUE(has(o.out, "│ tester/many-files │ Many files │")) << o.out;
    EXPECT_FALSE(has(o.out, "kaggle/titanic")) << o.out;

    // Requests from the earlier commands are dropped, so the count below covers only the files
    // command.
    service.clear_requests();
    o = tarrow({"dataset", "files", "tester/many-files"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Files in  tester/many-files")) << o.out;
    EXPECT_TRUE(has(o.out, "25 file(s)")) << o.out;
    EXPECT_TRUE(has(o.out, "│ part-24.csv │ 4.0 B │")) << o.out;
    EXPECT_EQ(service.requests(Call::ListDatasetFiles).size(), 2u);

    // An unknown ref fails with status 1 and a fixed two-line message on stderr that names the ref
    // and how to find one.
    o = tarrow({"dataset", "files", "nobody/nothing"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "❌  Kaggle found no dataset  nobody/nothing, or it is not visible to your account.\n"
              "    Find the ref with:  tarrow dataset search <query>\n")
        << o.err;
}

TEST_F(DatasetsEndToEnd, PullListAndRemove) {
    // The default destination is the datasets folder, then the owner, then the slug.
    const fs::path dest = datasets_dir() / "kaggle" / "titanic";
    Outcome o = tarrow({"dataset", "pull", "kaggle/titanic"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Saving to:  " + dest.string())) << o.out;
    // The saved files are listed test.csv before train.csv, and the climbing entry is named rather
    // than written.
    EXPECT_TRUE(has(o.out, "✓  2 file(s) saved to  " + dest.string() +
                               "\n    test.csv\n    train.csv\n⚠  Not written: ../escape.txt"))
        << o.out;
    EXPECT_EQ(read_file(dest / "test.csv"), "a,b\n");
    // This is where "../escape.txt" would land if it were resolved against the destination folder.
    EXPECT_FALSE(fs::exists(datasets_dir() / "kaggle" / "escape.txt"));
    EXPECT_EQ(Json::parse(read_file(index_file()))["kaggle/titanic"]["path"], dest.string());

    // Asked again on a terminal: no downloads nothing, yes downloads anew.
    service.clear_requests();
    // Answering n leaves the download alone, so no DownloadDataset request reaches the service.
    // Answering y below makes exactly one.
    o = typed({"dataset", "pull", "kaggle/titanic"}, {{"Re-download / update? [y/N]: ", "n\n"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Already downloaded to  " + dest.string())) << o.out;
    EXPECT_TRUE(has(o.out, "Skipped.")) << o.out;
    EXPECT_TRUE(service.requests(Call::DownloadDataset).empty());
    o = typed({"dataset", "pull", "kaggle/titanic"}, {{"Re-download / update? [y/N]: ", "y\n"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(service.requests(Call::DownloadDataset).size(), 1u);

    const fs::path zipped = sandbox.root() / "zipped";
    // A versioned ref with --no-unzip keeps the archive whole, named after the slug, in the folder
    // given by --dest.
    o = tarrow(
        {"dataset", "pull", "kaggle/titanic/versions/1", "--no-unzip", "--dest", zipped.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "1 file(s) saved to  " + zipped.string() + "\n    titanic.zip\n"))
        << o.out;

    // A ref that climbs out with ../ is refused with status 1.
    o = tarrow({"dataset", "pull", "../../etc"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "'../../etc' is not a valid dataset reference.")) << o.err;

    // Two local entries: kaggle/titanic and kaggle/titanic/versions/1. The ref column is padded to
    // the longer ref, 25 characters plus one space, so "kaggle/titanic" (14) is followed by 12
    // spaces.
    o = tarrow({"dataset", "list", "--local"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "2 local dataset(s)")) << o.out;
    EXPECT_TRUE(has(o.out, "│ kaggle/titanic            │ " + dest.string() + " │ 1.5 KB  │ ✓ "))
        << o.out;

    // Without --files, only the record is dropped: the zip pulled to --dest stays on disk.
    o = tarrow({"dataset", "remove", "kaggle/titanic/versions/1"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(fs::exists(zipped / "titanic.zip"));
    // With --files and a yes, the download folder is deleted. The owner folder "kaggle" is kept,
    // and the index ends as an empty object.
    o = typed({"dataset", "remove", "kaggle/titanic", "--files"}, {{"from disk? [y/N]: ", "y\n"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Deleted  " + dest.string())) << o.out;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fs::exists(datasets_dir() / "kaggle"));
    EXPECT_EQ(Json::parse(read_file(index_file())), Json::object());
}

TEST_F(DatasetsEndToEnd, UploadAsNewDatasetThenAsVersions) {
    // The folder name My_Data becomes the slug my-data under the account's owner, as the next
    // checks show.
    const fs::path folder = sandbox.root() / "My_Data";
    write_file(folder / "a.csv", "1,2\n");
    write_file(folder / "dataset-metadata.json", R"({"title": "mine"})");

    Outcome o = tarrow({"dataset", "upload", folder.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Mode:        new dataset")) << o.out;
    EXPECT_TRUE(has(o.out, "✓  Uploaded →  tester/my-data\n")) << o.out;
    const auto created = service.dataset("tester/my-data");
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->is_private);
    // Uploading leaves the folder's own dataset-metadata.json exactly as it was.
    EXPECT_EQ(read_file(folder / "dataset-metadata.json"), R"({"title": "mine"})");

    // A folder already uploaded triggers a question on a terminal. Answering n keeps version 1 and
    // points to attach; answering y adds version 2.
    o = typed({"dataset", "upload", folder.string()},
              {{"Upload again as a new version? [y/N]: ", "n\n"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "Skipped.  Use  tarrow dataset attach tester/my-data")) << o.out;
    EXPECT_EQ(service.dataset("tester/my-data")->version, 1);
    o = typed({"dataset", "upload", folder.string()},
              {{"Upload again as a new version? [y/N]: ", "y\n"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Mode:        new version")) << o.out;
    EXPECT_EQ(service.dataset("tester/my-data")->version, 2);
    // --update goes straight to a new version without asking, giving version 3.
    o = tarrow({"dataset", "upload", folder.string(), "--update"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(service.dataset("tester/my-data")->version, 3);

    // Refused by Kaggle: status 1 with the reason, nothing recorded.
    const std::string index_before = read_file(uploads_file());
    const fs::path other = sandbox.root() / "other";
    write_file(other / "b.csv", "x");
    // From here on the fake service answers dataset creation with an error body.
    service.set_dataset_create_answer(
        Json::parse(R"({"status": "error", "error": "Quota exceeded"})"));
    o = tarrow({"dataset", "upload", other.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "❌  Kaggle rejected the upload.\n    Quota exceeded")) << o.err;
    EXPECT_FALSE(service.dataset("tester/other").has_value());
    EXPECT_EQ(read_file(uploads_file()), index_before);

    // Only the one accepted upload is recorded: the refused "other" folder is absent.
    o = tarrow({"dataset", "uploads"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "1 upload(s)")) << o.out;
    EXPECT_TRUE(has(o.out, "│ tester/my-data │ " + folder.string() + " │ ✓ ")) << o.out;
}

// A dataset Kaggle does not have: the commands name it, and a pull leaves no folder behind.
TEST_F(DatasetsEndToEnd, ADatasetThatDoesNotExistIsNamed) {
    // A pull of an unknown ref fails, and it must not leave an owner folder or create the index
    // file.
    Outcome o = tarrow({"dataset", "pull", "nobody/nothing"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err,
                    "❌  Kaggle found no dataset  nobody/nothing, or it is not visible to "
                    "your account.\n"))
        << o.err;
    EXPECT_FALSE(fs::exists(datasets_dir() / "nobody")) << "the pull left its folder behind";
    EXPECT_FALSE(fs::exists(index_file()));

    const fs::path folder = sandbox.root() / "never";
    write_file(folder / "a.csv", "1");
    // --update on a folder never uploaded fails with a message naming tester/never, and no uploads
    // record is created.
    o = tarrow({"dataset", "upload", folder.string(), "--update"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "❌  Kaggle found no dataset  tester/never  to add a new version to"))
        << o.err;
    EXPECT_FALSE(fs::exists(uploads_file()));
}

// Only the folder's own files are uploaded: every other entry is named, and a folder with
// nothing to upload is refused before anything is created on Kaggle.
TEST_F(DatasetsEndToEnd, UploadNamesWhatItLeavesOutAndRefusesAFolderWithNothingToSend) {
    // A folder holding only subfolders has nothing to send. The command is refused before any blob
    // upload starts, while each skipped folder is still named on stdout.
    const fs::path images = sandbox.root() / "images";
    write_file(images / "train" / "1.png", "p");
    write_file(images / "test" / "2.png", "p");
    Outcome o = tarrow({"dataset", "upload", images.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "Nothing to upload in  " + images.string())) << o.err;
    EXPECT_TRUE(has(o.out, "Not uploaded: test/ (a folder)\n")) << o.out;
    EXPECT_TRUE(has(o.out, "Not uploaded: train/ (a folder)\n")) << o.out;
    EXPECT_FALSE(has(o.out, "Uploaded →")) << o.out;
    EXPECT_FALSE(service.dataset("tester/images").has_value());
    EXPECT_TRUE(service.requests(Call::StartBlobUpload).empty());

    write_file(images / "labels.csv", "1");
    // mkfifo makes a named pipe, the "not a regular file" case. ASSERT stops the test if it cannot
    // be made, since the check below would then mean nothing.
    ASSERT_EQ(::mkfifo((images / "pipe").c_str(), 0600), 0);
    // A symbolic link to a folder is named as such rather than followed. labels.csv gives the
    // upload one regular file, so this run succeeds with status 0.
    fs::create_directory_symlink(images / "train", images / "train-link");
    o = tarrow({"dataset", "upload", images.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* line :
         {"Not uploaded: pipe (not a regular file)\n", "Not uploaded: test/ (a folder)\n",
          "Not uploaded: train-link/ (a link to a folder)\n", "✓  Uploaded →  tester/images\n"})
        EXPECT_TRUE(has(o.out, line)) << line << "\n" << o.out;
}

TEST_F(DatasetsEndToEnd, AttachDetachAndSources) {
    write_file(project() / "kernel-metadata.json", R"({"id": "tester/k", "dataset_sources": []})");
    // this-> reaches the fixture's member: the local name in_project is the lambda being defined
    // and cannot be used in its own initializer.
    auto in_project = [&](const std::vector<std::string>& args) {
        return this->in_project("dataset", args);
    };
    Outcome o = in_project({"attach", "kaggle/titanic"});
    EXPECT_EQ(o.status, 0) << o.err;
    // Inside the kernel, an attached dataset is found under /kaggle/input/<slug>/.
    EXPECT_TRUE(has(o.out,
                    "✓  Attached  kaggle/titanic  to  proj\nInside the kernel:  "
                    "/kaggle/input/titanic/\n"))
        << o.out;

    // A ref Kaggle does not know fails with status 1, and stdout suggests --no-verify to attach it
    // anyway.
    o = in_project({"attach", "kaggle/missing"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "not found on Kaggle, or not visible to your account.")) << o.err;
    EXPECT_TRUE(has(o.out, "Attach it anyway:   tarrow dataset attach kaggle/missing --no-verify"))
        << o.out;

    fake_kaggle::Failure outage;
    outage.status = 503;
    outage.message = "Service Unavailable";
    // GetDatasetStatus now answers 503. The attach must report that it could not check the ref,
    // and must not say "not found".
    service.fail_next(Call::GetDatasetStatus, outage, 5);
    o = in_project({"attach", "kaggle/titanic/versions/1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "Could not check  kaggle/titanic/versions/1  on Kaggle: ")) << o.err;
    EXPECT_FALSE(has(o.err + o.out, "not found")) << o.err << o.out;

    service.clear_requests();
    // --no-verify attaches without asking the service, so no status request is made.
    o = in_project({"attach", "tester/not-yet", "--no-verify"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(service.requests(Call::GetDatasetStatus).empty());

    // Sources are listed in the order they were attached, each with its mount path.
    o = in_project({"sources"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out,
                    "ℹ    kaggle/titanic  →  /kaggle/input/titanic/\nℹ    tester/not-yet  "
                    "→  /kaggle/input/not-yet/\n"))
        << o.out;

    o = in_project({"detach", "kaggle/titanic"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "✓  Detached  kaggle/titanic  from  proj")) << o.out;
    // Detaching removes only the named ref from dataset_sources in kernel-metadata.json.
    EXPECT_EQ(Json::parse(read_file(project() / "kernel-metadata.json"))["dataset_sources"],
              Json::parse(R"(["tester/not-yet"])"));
}

TEST_F(DatasetsEndToEnd, RuntimeCommandsOnAFreshProject) {
    // With no runtime.json, the project's enable_gpu flag alone makes gpu the active runtime in
    // list and show.
    write_file(project() / "kernel-metadata.json", R"({"id": "tester/k", "enable_gpu": true})");
    auto runtime = [&](const std::vector<std::string>& args) {
        return in_project("runtime", args);
    };
    Outcome o = runtime({"list"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "3 runtime(s)")) << o.out;
    EXPECT_TRUE(has(o.out, "│ gpu     │ GPU (T4)      │ GPU         │ ✓        │ ◀ active │"))
        << o.out;
    EXPECT_TRUE(has(o.out, "No runtime.json yet")) << o.out;
    o = runtime({"show"});
    EXPECT_TRUE(has(o.out, "Active runtime:  gpu  (GPU)")) << o.out;
    // Listing and showing read the project without writing runtime.json.
    EXPECT_FALSE(fs::exists(project() / "runtime.json"));

    // The added runtime's machine shape is written into kernel-metadata.json once it is used.
    EXPECT_EQ(runtime({"add", "p100", "--gpu", "--machine-shape", "GPU_P100_X1"}).status, 0);
    o = runtime({"use", "p100"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "Runtime set to  'p100'  (GPU (GPU_P100_X1))")) << o.out;
    EXPECT_EQ(Json::parse(read_file(project() / "kernel-metadata.json"))["machine_shape"],
              "GPU_P100_X1");
    o = runtime({"list"});
    EXPECT_TRUE(has(o.out, "│ p100    │ p100          │ GPU (GPU_P100_X1) │ ✓        │ ◀ active │"))
        << o.out;
    EXPECT_FALSE(has(o.out, "No runtime.json yet")) << o.out;

    // Removing the active runtime falls back to default on the CPU. Removing it again still exits
    // 0 but says nothing was removed.
    o = runtime({"remove", "p100"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(runtime({"show"}).out, "Active runtime:  default  (CPU)"));
    o = runtime({"remove", "p100"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "nothing was removed")) << o.out;
    // An unknown name fails and lists the three built-in runtimes.
    o = runtime({"use", "nosuch"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.err, "Runtime 'nosuch' not found.  Available: default, gpu, tpu")) << o.err;
}

TEST_F(DatasetsEndToEnd, JsonModePrintsNothingOnStdout) {
    write_file(project() / "kernel-metadata.json", R"({"id": "tester/k"})");
    const std::string dir = project().string();
    // The commands run in this order and each must exit 0: pull comes before remove, attach before
    // detach, and add before use and remove.
    const std::vector<std::vector<std::string>> lines{
        {"dataset", "search", "titanic"},
        {"dataset", "list"},
        {"dataset", "list", "--local"},
        {"dataset", "files", "kaggle/titanic"},
        {"dataset", "pull", "kaggle/titanic"},
        {"dataset", "remove", "kaggle/titanic"},
        {"dataset", "attach", "kaggle/titanic", "--dir", dir},
        {"dataset", "sources", "--dir", dir},
        {"dataset", "detach", "kaggle/titanic", "--dir", dir},
        {"dataset", "uploads"},
        {"runtime", "list", "--dir", dir},
        {"runtime", "show", "--dir", dir},
        {"runtime", "add", "x", "--dir", dir},
        {"runtime", "use", "x", "--dir", dir},
        {"runtime", "remove", "x", "--dir", dir},
    };
    // args is a copy, so inserting --json leaves lines unchanged. After the insert, args[1] and
    // args[2] are the group and its subcommand used in the messages.
    for (auto args : lines) {
        args.insert(args.begin(), "--json");
        const Outcome o = tarrow(args);
        EXPECT_EQ(o.status, 0) << args[1] << " " << args[2] << ": " << o.err;
        EXPECT_EQ(o.out, "") << args[1] << " " << args[2];
        // In JSON mode stdout stays empty while stderr must still carry output.
        EXPECT_FALSE(o.err.empty()) << args[1] << " " << args[2];
    }
}

}  // namespace
