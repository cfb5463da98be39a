// ctest-labels: threads
// The adapter over the real Kaggle client and the fake Kaggle service, for what only the
// wire shows: the sign-in's verification call, credentials kept off download hosts and out
// of messages, hostile names refused, Ctrl-C ending a stalled stream.
#include "tarrow/api/api.h"

#include "tarrow/testing/fake_client.h"
#include "fake_kaggle/fake_kaggle.h"
#include "support/sync.h"
#include "support/text.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/session.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace api = tarrow::api;
namespace fs = std::filesystem;
using fake_client::exit_message;
using fake_kaggle::Call;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Drives the api layer against a fake Kaggle service and checks what only the recorded requests,
// written files and messages show. The Wire fixture points TARROW_KAGGLE_ENDPOINT, KAGGLE_USERNAME
// and KAGGLE_KEY at the service through ScopedEnv members for the test's lifetime. It installs the
// real client by passing an empty factory and resets the api cache on teardown, so each test signs
// in afresh. Tests seed kernels or datasets on the service, call one api function, then inspect
// the service's request log, the destination folder or the exit message.
class Wire : public ::testing::Test {
  protected:
    Wire()
        : endpoint_("TARROW_KAGGLE_ENDPOINT", service.base_url()),
          user_("KAGGLE_USERNAME", service.credentials().username),
          key_("KAGGLE_KEY", service.credentials().key) {
        api::testing::set_client_factory({});  // the real client
    }
    ~Wire() override { api::reset_api_cache(); }

    void add_kernel(const std::string& ref, std::vector<std::string> statuses) {
        fake_kaggle::Kernel k;
        k.ref = ref;
        k.title = ref;
        k.statuses = std::move(statuses);
        // With auto_advance off, the service is not told to move the kernel through its statuses
        // on its own.
        k.auto_advance = false;
        service.add_kernel(k);
    }

    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;

  private:
    // Declared after service, so service is already built when the constructor reads its base_url
    // and credentials for these variables.
    ScopedEnv endpoint_;
    ScopedEnv user_;
    ScopedEnv key_;
};

TEST_F(Wire, FullSignInVerifiesTheKeyWithOneListingCall) {
    EXPECT_EQ(api::whoami().username, service.credentials().username);
    const auto probes = service.requests(Call::ListKernels);
    // The sign-in is verified by exactly one ListKernels call, for the PROFILE group with pageSize
    // 1 and a User-Agent of "tarrow/" plus the VERSION constant.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].json()["group"], "PROFILE");
    EXPECT_EQ(probes[0].header("User-Agent"), "tarrow/" + std::string(tarrow::identity::VERSION));
    EXPECT_EQ(probes[0].json()["pageSize"], 1);
    EXPECT_TRUE(tarrow::session::is_valid());
}

TEST_F(Wire, AWrongKeyIsASignInFailureThatNamesNoSecret) {
    const std::string wrong_key = "wrong-key-0123456789";
    // This inner ScopedEnv replaces the fixture's key for this test only.
    ScopedEnv key("KAGGLE_KEY", wrong_key);
    const std::string message = exit_message([] { api::whoami(); });
    EXPECT_EQ(message.rfind("❌  Kaggle auth failed: HTTP 401", 0), 0u) << message;
    EXPECT_EQ(message.find(wrong_key), std::string::npos);
    EXPECT_FALSE(tarrow::session::is_valid());
}

// A kaggle.json that is not valid JSON gets a message that never quotes the file.
TEST_F(Wire, ABrokenCredentialsFileIsNeverQuoted) {
    // With both variables unset, the client falls back to kaggle.json in the sandbox's kaggle
    // folder.
    ScopedEnv user("KAGGLE_USERNAME", std::nullopt);
    ScopedEnv key("KAGGLE_KEY", std::nullopt);
    // The trailing ",," makes the text invalid JSON, and the username and key are marker strings
    // the checks then look for in the message.
    write_file(sandbox.kaggle_dir() / "kaggle.json",
               "{\"username\": \"tester\", \"key\": \"SECRET-PART-42\"\n,,");
    const std::string message = exit_message([] { api::get_api(); });
    EXPECT_EQ(message.rfind("❌  Kaggle auth failed: ", 0), 0u) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("tester"), std::string::npos) << message;
}

TEST_F(Wire, OutputsComeWithoutCredentialsAndHostileNamesStayOut) {
    fake_kaggle::Kernel k;
    k.ref = "tester/run";
    k.title = "run";
    k.statuses = {"COMPLETE"};
    // Three names would land outside dest: one climbs with "..", one is absolute, and one climbs
    // twice after a single descent.
    k.outputs = {{"ok.txt", "fine"},
                 {"sub/deep.txt", "deep"},
                 {"../escape.txt", "x"},
                 {"/abs.txt", "x"},
                 {"a/../../b.txt", "x"}};
    k.log = {{"stdout", 0, "h\xc3\xa9llo\n", 0}};
    service.add_kernel(k);

    TempDir root;
    const fs::path dest = root / "out";
    const auto pulled = api::pull_output("tester/run", dest);
    EXPECT_EQ(pulled.files,
              (std::vector<std::string>{fs::canonical(dest / "ok.txt").string(),
                                        fs::canonical(dest / "sub/deep.txt").string()}));
    std::vector<std::string> refused;
    for (const auto& r : pulled.refused)
        refused.push_back(r.name);
    std::sort(refused.begin(), refused.end());
    // Sorted before comparing, since the order of refusals is not what this test checks.
    EXPECT_EQ(refused, (std::vector<std::string>{"../escape.txt", "/abs.txt", "a/../../b.txt"}));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    // the run's log lands beside the outputs as its UTF-8 bytes and is never listed
    EXPECT_TRUE(support::text::is_valid_utf8(testing_support::read_file(dest / "run.log")));

    const auto downloads = service.requests(Call::OutputFile);
    EXPECT_FALSE(downloads.empty());
    // Every file download must go to the download origin and carry no Authorization header.
    for (const auto& r : downloads) {
        EXPECT_TRUE(r.download_origin);
        EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
    }
}

// Removes a tree whose paths are longer than one system call takes, a few levels at a time:
// each subfolder is moved up beside `top` before its parent goes.
void remove_deep(const fs::path& top) {
    fs::path at = top;
    for (int n = 0;; ++n) {
        fs::path child;
        for (const auto& entry : fs::directory_iterator(at))
            if (entry.is_directory())
                child = entry.path();
        if (child.empty())
            break;
        // Each subfolder is moved up beside top under a numbered name, which makes its remaining
        // path short again before the level above it is removed.
        const fs::path moved = top.parent_path() / ("moved-" + std::to_string(n));
        fs::rename(child, moved);
        fs::remove_all(at);
        at = moved;
    }
    fs::remove_all(at);
}

// An output whose whole path is longer than the system takes in one piece is written below the
// folder and listed like any other.
TEST_F(Wire, AnOutputPastThePathLimitIsListed) {
    // Twenty levels of 240 characters plus a slash, then leaf.txt, make a relative path of 4828
    // characters.
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += std::string(240, 'd') + "/";
    deep += "leaf.txt";
    fake_kaggle::Kernel k;
    k.ref = "tester/run";
    k.title = "run";
    k.statuses = {"COMPLETE"};
    k.outputs = {{deep, "deep"}, {"ok.txt", "fine"}};
    service.add_kernel(k);

    TempDir root;
    const fs::path dest = root / "out";
    const auto pulled = api::pull_output("tester/run", dest);
    const std::string real = fs::canonical(dest).string();
    // Listed paths are the canonical dest joined with the output name, and the deep one sorts
    // before ok.txt.
    EXPECT_EQ(pulled.files, (std::vector<std::string>{real + "/" + deep, real + "/ok.txt"}));
    EXPECT_TRUE(pulled.refused.empty());
    // The deep tree is removed here, level by level, before root is cleaned up.
    remove_deep(dest / std::string(240, 'd'));
}

// A key refused on a later page of the list is retried with a fresh sign-in, as a refusal of
// the first page is: the pull starts over and brings every file home.
TEST_F(Wire, ARefusalOfALaterPageIsRetriedWithAFreshSignIn) {
    fake_kaggle::Kernel k;
    k.ref = "tester/run";
    k.title = "run";
    k.statuses = {"COMPLETE"};
    for (int i = 0; i < 25; ++i)
        k.outputs.push_back({"f" + std::to_string(100 + i) + ".txt", "x"});
    service.add_kernel(k);
    fake_kaggle::Failure refused;
    refused.status = 401;
    refused.message = "Unauthorized";
    refused.page_token = "20";
    // The refusal hits the page with token "20". Four list calls follow: the first page, the
    // refused one, then both pages again after the fresh sign-in.
    service.fail_next(Call::ListKernelSessionOutput, refused);

    TempDir root;
    const auto pulled = api::pull_output("tester/run", root / "out");
    EXPECT_EQ(pulled.files.size(), 25u);
    EXPECT_EQ(service.requests(Call::ListKernelSessionOutput).size(), 4u);
}

TEST_F(Wire, CtrlCEndsAStalledStreamAndTheCountSurvives) {
    add_kernel("tester/live", {"RUNNING"});
    service.append_log("tester/live", {"stdout", 0, "one\n", 0});
    service.append_log("tester/live", {"stdout", 0, "two\n", 0});
    fake_kaggle::StreamScript script;
    script.mode = fake_kaggle::StreamMode::Stall;
    script.after_events = 1;
    // One event is sent, then the stream stalls, and the service would end the stall only after 20
    // s.
    script.stall_limit = 20000ms;
    service.set_stream_script("tester/live", script);

    support::Event first;
    // Ctrl-C is raised only once the first line arrives, and the thread gives up after 10 s so
    // that join cannot hang.
    std::thread ctrl_c([&] {
        if (first.wait_for(10s))
            support::interrupt::trigger();
    });
    int reached = -1;
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(api::stream_logs(
                     "tester/live",
                     [&](const std::string& line) {
                         lines.push_back(line);
                         first.set();
                     },
                     0, {}, &reached),
                 support::Interrupted);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ctrl_c.join();
    // Clears the interrupt so that it cannot fire in a later test.
    support::interrupt::clear();
    // Well short of the service's own end of the stall (20 s), however loaded the machine.
    EXPECT_LT(elapsed, 15s);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n"}));
    EXPECT_EQ(reached, 1);
}

TEST_F(Wire, DatasetArchivesAreExtractedConfinedAndFetchedWithoutCredentials) {
    fake_kaggle::Dataset d;
    d.ref = "tester/data";
    d.title = "Data";
    d.files = {{"a.csv", "1,2\n"}, {"sub/b.csv", "3\n"}};
    // Beyond the dataset's files, the archive holds an entry climbing out with ".." and an entry
    // flagged true that points at an absolute path. Both must be refused, not extracted.
    d.extra_archive_entries = {{"../evil.txt", "x"}, {"link", "/etc/passwd", true}};
    service.add_dataset(d);

    TempDir root;
    const fs::path dest = root / "data";
    const auto got = api::download_dataset("tester/data", dest);
    EXPECT_EQ(got.files,
              (std::vector<std::string>{(dest / "a.csv").string(), (dest / "sub/b.csv").string()}));
    EXPECT_EQ(got.refused.size(), 2u);
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    for (const auto& r : service.requests(Call::DatasetArchive)) {
        EXPECT_FALSE(r.header("Authorization").has_value());
    }
}

TEST_F(Wire, UploadLeavesTheFolderAsItWasAndARefusalFails) {
    TempDir folder;
    write_file(folder / "data.csv", "1,2\n");
    // The slug comes from the owner and the title: "My Data" becomes "my-data". Uploading must not
    // leave a dataset-metadata.json in the folder.
    EXPECT_EQ(api::upload_local_dataset(folder.path(), "My Data").ref, "tester/my-data");
    EXPECT_FALSE(fs::exists(folder / "dataset-metadata.json"));

    // The service now answers the create call with an error, which must end the run with its text
    // quoted in the exit message.
    service.set_dataset_create_answer({{"status", "error"}, {"error", "Slug already taken"}});
    const std::string message =
        exit_message([&] { api::upload_local_dataset(folder.path(), "again"); });
    EXPECT_EQ(message.rfind("❌  Kaggle rejected the upload.\n    ", 0), 0u) << message;
    EXPECT_NE(message.find("Slug already taken"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(folder / "dataset-metadata.json"));
}

}  // namespace
