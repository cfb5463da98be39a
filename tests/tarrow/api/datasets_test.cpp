// ctest-labels: threads
// Dataset refs, mount folders, sizes; listings, file pages, download and upload against an
// in-memory client.
#include "tarrow/api/api.h"

#include <gtest/gtest.h>

namespace {

namespace api = tarrow::api;

struct RefCase {
    const char* text;
    std::optional<api::DatasetRef> expected;
};

// Three forms are accepted: owner/slug, owner/slug/N and owner/slug/versions/N, with surrounding
// spaces trimmed and the version kept as its digit text. Everything else is refused: a leading or
// trailing slash, a missing or extra part, a word such as "latest" in place of digits, a signed
// number, a name starting with "_", "." or "-", a space inside a part, or non-ASCII letters.
TEST(SplitDatasetRef, AcceptsTheThreeFormsAndRefusesTheRest) {
    const RefCase cases[] = {
        {"owner/data-set", api::DatasetRef{"owner", "data-set", std::nullopt}},
        {"owner/data-set/3", api::DatasetRef{"owner", "data-set", "3"}},
        {"owner/data-set/versions/3", api::DatasetRef{"owner", "data-set", "3"}},
        {"  owner/data-set  ", api::DatasetRef{"owner", "data-set", std::nullopt}},
        {"owner/my.data_set-2", api::DatasetRef{"owner", "my.data_set-2", std::nullopt}},
        {"owner/data-set/", std::nullopt},
        {"/owner/data-set", std::nullopt},
        {"owner", std::nullopt},
        {"", std::nullopt},
        {"owner/data-set/latest", std::nullopt},
        {"owner/data-set/v/3", std::nullopt},
        {"owner/data-set/versions", std::nullopt},
        {"owner/data-set/versions/", std::nullopt},
        {"_owner/data-set", std::nullopt},
        {"owner/.data-set", std::nullopt},
        {"owner/-data-set", std::nullopt},
        {"own er/data-set", std::nullopt},
        {"owner/dätä", std::nullopt},
        {"owner/data-set/1/2", std::nullopt},
        // version numbers are ASCII digits only: other Unicode digits never reach a request
        {"owner/data-set/\xd9\xa3", std::nullopt},      // ARABIC-INDIC DIGIT THREE
        {"owner/data-set/\xef\xbc\x93", std::nullopt},  // FULLWIDTH DIGIT THREE
        {"owner/data-set/versions/\xdb\xb3", std::nullopt},
        {"owner/data-set/-1", std::nullopt},
        {"owner/data-set/+1", std::nullopt},
    };
    // Printing the ref with each failure lets a single bad case name itself among the two dozen.
    for (const auto& c : cases) {
        EXPECT_EQ(api::split_dataset_ref(c.text), c.expected) << "ref: '" << c.text << "'";
    }
}

// A ref yields its slug part; any other text yields its last non-empty part. So "word//" gives
// "word" because trailing empty parts are skipped, and "" gives "".
TEST(DatasetMountSlug, SlugOfARefElseTheLastPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"owner/data-set/versions/3", "data-set"},
        {"owner/data-set", "data-set"},
        {"a/b/c/d/e", "e"},
        {"word//", "word"},
        {"", ""},
    };
    for (const auto& [ref, slug] : cases)
        EXPECT_EQ(api::dataset_mount_slug(ref), slug) << ref;
}

// The unit is chosen before rounding, so KB*KB-1 = 1048575 bytes is 1023.999 KB and prints as
// "1024.0 KB" rather than stepping up to MB. PB is the top unit: 2048 PB stays in PB.
TEST(FmtSize, OneDecimalInStepsOf1024) {
    const double KB = 1024.0;
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B"},
        {500, "500.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {KB * KB - 1, "1024.0 KB"},
        {KB * KB * KB * KB * KB, "1.0 PB"},
        {2048 * KB * KB * KB * KB * KB, "2048.0 PB"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(api::detail::fmt_size(n), text) << n;
}

// The upload test below expects this same text as the default version notes.
TEST(DefaultVersionNote, NamesTheProgram) {
    EXPECT_EQ(api::default_version_note(), "Updated via tarrow");
}

}  // namespace

// ---- operations against the in-memory client ----

#include "tarrow/state/session.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using fake_client::exit_message;
using fake_client::FakeClient;
using fake_client::refused;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Only the ref "o/d<i>" and the title "D<i>" are set. The size and update time stay at their
// defaults, which format as "0.0 B" and "—" in the row test.
kaggle::DatasetInfo dataset(int i) {
    kaggle::DatasetInfo d;
    d.ref = "o/d" + std::to_string(i);
    d.title = "D" + std::to_string(i);
    return d;
}

// Each test gets its own sandbox and in-memory service. Tests that need fresh call counts replace
// kaggle.client, and client() always reads the current one.
class Datasets : public ::testing::Test {
  protected:
    // The saved session makes "tester" the owner in every upload ref below, as in
    // "tester/my-data-set".
    void SetUp() override { tarrow::session::save("tester", 7); }
    FakeClient& client() { return *kaggle.client; }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
};

// The counts show the fake serving 20 datasets per page. Asking for 45 takes three pages
// (20+20+20), cut to 45 rows. Asking for 2000 stops at the 50-page bound, giving 50×20 = 1000
// rows. A short page of 7 ends the walk after one request, and a page size of 0 sends no request.
// A full page of exactly 20 still needs a second request, which comes back empty.
TEST_F(Datasets, ListingsWalkIntegerPagesWithinTheirBounds) {
    struct Case {
        const char* name;
        int available;  // datasets the service holds
        int page_size;
        int requests;
        int rows;
    };
    const Case cases[] = {
        {"one full page", 100, 20, 1, 20},
        {"three pages cut to 45", 100, 45, 3, 45},
        {"short first page", 7, 100, 1, 7},
        {"page size 0", 100, 0, 0, 0},
        {"at most 50 pages", 100000, 2000, 50, 1000},
        {"exactly one full page then empty", 20, 100, 2, 20},
    };
    for (const auto& c : cases) {
        // A fresh client and a cleared cache per case keep call counts and cached rows from
        // leaking between cases.
        kaggle.client = std::make_shared<FakeClient>();
        api::reset_api_cache();
        client().datasets.clear();
        for (int i = 0; i < c.available; ++i)
            client().datasets.push_back(dataset(i));
        const auto rows = api::search_datasets("q", c.page_size);
        EXPECT_EQ(client().count("list_datasets"), c.requests) << c.name;
        ASSERT_EQ(static_cast<int>(rows.size()), c.rows) << c.name;
        if (!rows.empty()) {
            // The last row being o/d<rows-1> shows the cut keeps the first rows in service order.
            EXPECT_EQ(rows.back().ref, "o/d" + std::to_string(c.rows - 1)) << c.name;
        }
    }
}

TEST_F(Datasets, SearchAndOwnListPassTheirFilterAndFormatRows) {
    std::vector<kaggle::ListDatasetsRequest> seen;
    // The handler records every request, so the test can check the filter each listing sent.
    client().list_datasets_handler = [&](const kaggle::ListDatasetsRequest& r) {
        seen.push_back(r);
        kaggle::DatasetInfo full = dataset(1);
        full.total_bytes = 1536;
        full.last_updated = "2026-05-01T08:00:00.123Z";
        return kaggle::DatasetPage{{full, dataset(2)}, ""};
    };
    const auto found = api::search_datasets("cats");
    ASSERT_EQ(found.size(), 2u);
    // 1536 bytes is 1.5 KB. The ISO timestamp loses its "T", its fraction and its "Z".
    EXPECT_EQ(found[0].to_json().dump(),
              R"({"ref":"o/d1","title":"D1","size":"1.5 KB","last_update":"2026-05-01 08:00:00"})");
    EXPECT_EQ(found[1].to_json().dump(),
              R"({"ref":"o/d2","title":"D2","size":"0.0 B","last_update":"—"})");
    // Listing one's own datasets sets mine and sends an empty search, as seen[1] shows.
    api::list_my_datasets();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].search, "cats");
    EXPECT_FALSE(seen[0].mine);
    EXPECT_TRUE(seen[1].mine);
    EXPECT_EQ(seen[1].search, "");
}

TEST_F(Datasets, FileListFollowsTokensWithinItsBound) {
    // Every file is 2048 bytes, which formats as "2.0 KB".
    auto page = [](std::vector<std::string> names, std::string token, std::string error = "") {
        kaggle::DatasetFilesPage p;
        for (auto& n : names)
            p.files.push_back({n, 2048, ""});
        p.next_page_token = std::move(token);
        p.error_message = std::move(error);
        return p;
    };
    struct Case {
        const char* name;
        std::vector<kaggle::DatasetFilesPage> pages;
        int requests;
        int entries;
    };
    const Case cases[] = {
        {"no files, no token", {page({}, "")}, 1, 0},
        {"files then no token", {page({"a", "b"}, "")}, 1, 2},
        {"token but no files", {page({}, "p1"), page({"x"}, "")}, 1, 0},
        {"two pages", {page({"a"}, "p1"), page({"b"}, "")}, 2, 2},
    };
    for (const auto& c : cases) {
        kaggle.client = std::make_shared<FakeClient>();
        api::reset_api_cache();
        client().file_pages = c.pages;
        const auto entries = api::dataset_files("o/d");
        EXPECT_EQ(client().count("list_dataset_files"), c.requests) << c.name;
        EXPECT_EQ(static_cast<int>(entries.size()), c.entries) << c.name;
    }
    // The first entry, "a" at 2048 bytes, formats as "2.0 KB".
    EXPECT_EQ(api::dataset_files("o/d").at(0).to_json().dump(), R"({"name":"a","size":"2.0 KB"})");

    // a service that never stops: 501 requests, then everything gathered
    kaggle.client = std::make_shared<FakeClient>();
    api::reset_api_cache();
    // A token that never runs out stops at 501 requests. What was gathered up to then is returned
    // rather than an error.
    client().file_pages_handler = [&](const std::string&) { return page({"f"}, "more"); };
    EXPECT_EQ(api::dataset_files("o/d").size(), 501u);
    EXPECT_EQ(client().count("list_dataset_files"), 501);
}

// An error on a later page ends with an exit message that names the ref exactly as given, version
// included.
TEST_F(Datasets, FileListErrorOnALaterPageEndsWithTheMessage) {
    kaggle::DatasetFilesPage first;
    first.files = {{"a", 1, ""}};
    first.next_page_token = "p1";
    kaggle::DatasetFilesPage second;
    second.error_message = "Dataset not found";
    client().file_pages = {first, second};
    EXPECT_EQ(exit_message([] { api::dataset_files("o/d/3"); }),
              "❌  Kaggle could not list files for o/d/3:\n    Dataset not found");
}

// The probe drops the version, so "o/data-set/versions/3" is asked as "o/data-set". Text that does
// not parse as a ref is passed on unchanged. A 404 answers false.
TEST_F(Datasets, ExistenceProbeAsksWithoutTheVersion) {
    EXPECT_TRUE(api::dataset_exists("o/data-set/versions/3"));
    EXPECT_TRUE(api::dataset_exists("not a ref"));
    client().fail_next("dataset_status", kaggle::ApiError(404, "Not found"));
    EXPECT_FALSE(api::dataset_exists("o/gone"));
    std::vector<std::string> probes;
    for (const auto& call : client().calls())
        probes.push_back(call.arg);
    EXPECT_EQ(probes, (std::vector<std::string>{"o/data-set", "not a ref", "o/gone"}));
}

// Only "not found" and "not visible" answer the question; every other failure of the probe
// is the caller's to report, never a "no".
TEST_F(Datasets, ExistenceProbeTellsFailuresApartFromNotFound) {
    // A 403 also answers false. A 500, a 429 and a transport failure propagate as their own
    // exceptions.
    client().fail_next("dataset_status", kaggle::ApiError(403, "Forbidden"));
    EXPECT_FALSE(api::dataset_exists("o/private"));
    client().fail_next("dataset_status", kaggle::ApiError(500, "Internal Server Error"));
    EXPECT_THROW(api::dataset_exists("o/d"), kaggle::ApiError);
    client().fail_next("dataset_status", kaggle::ApiError(429, "Too Many Requests"));
    EXPECT_THROW(api::dataset_exists("o/d"), kaggle::ApiError);
    client().fail_next("dataset_status", kaggle::TransportError("Connection refused"));
    EXPECT_THROW(api::dataset_exists("o/d"), kaggle::TransportError);
}

// With no session and a failed sign-in, the probe exits the process instead of answering false.
TEST_F(Datasets, ExistenceProbeDoesNotHideAFailedSignIn) {
    tarrow::session::clear();
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    EXPECT_THROW(api::dataset_exists("o/d"), support::ProcessExit);
}

// Files are listed in path order, compared part by part, so "sub/a.csv" comes before "sub-x.csv"
// even though "-" sorts before "/" byte by byte. The entry with a ".." part is reported as refused
// by name and never appears in files.
TEST_F(Datasets, DownloadListsEveryFileUnderTheFolderInPathOrder) {
    TempDir root;
    const fs::path dest = root / "a" / "b";
    client().dataset_archive = {{"z.csv", "1"}, {"sub/a.csv", "2"}, {"sub-x.csv", "3"}};
    client().dataset_refused = {{"../evil", "a \"..\" part"}};
    const auto got = api::download_dataset("o/d", dest);
    EXPECT_EQ(got.files,
              (std::vector<std::string>{(dest / "sub/a.csv").string(),
                                        (dest / "sub-x.csv").string(), (dest / "z.csv").string()}));
    ASSERT_EQ(got.refused.size(), 1u);
    EXPECT_EQ(got.refused[0].name, "../evil");

    TempDir kept;
    // With false as the third argument the archive is kept whole, named after the slug: "o/d"
    // gives d.zip.
    const auto archive = api::download_dataset("o/d", kept.path(), false);
    EXPECT_EQ(archive.files, (std::vector<std::string>{(kept / "d.zip").string()}));
}

// A pull that fetched nothing (a failed sign-in, a dataset Kaggle does not have) leaves none
// of the folders it created; one that was there before stays.
TEST_F(Datasets, ADownloadThatFetchedNothingLeavesNoFolderItCreated) {
    // The first pull creates x and y, then removes both when sign-in fails. The second pull finds
    // x already present, so x is kept and only y is removed.
    TempDir root;
    tarrow::session::clear();
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    EXPECT_THROW(api::download_dataset("o/d", root / "x" / "y"), support::ProcessExit);
    EXPECT_TRUE(fs::is_empty(root.path()));
    fs::create_directory(root / "x");
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    EXPECT_THROW(api::download_dataset("o/d", root / "x" / "y"), support::ProcessExit);
    EXPECT_TRUE(fs::is_directory(root / "x"));
    EXPECT_FALSE(fs::exists(root / "x" / "y"));
}

// Kaggle's "not found" names the ref (and the version) instead of an HTTP status.
TEST_F(Datasets, ADatasetKaggleDoesNotHaveIsNamed) {
    // On a 404 the ref and the version are named separately. The destination folder root/d is not
    // left behind.
    TempDir root;
    client().fail_next("download_dataset", kaggle::ApiError(404, "Not found"));
    EXPECT_EQ(
        fake_client::exit_message([&] { api::download_dataset("o/d/versions/7", root / "d"); }),
        "❌  Kaggle found no dataset  o/d  (version 7), or it is not visible to your "
        "account.\n    Find the ref with:  tarrow dataset search <query>");
    EXPECT_TRUE(fs::is_empty(root.path()));

    // A listing without a version names just the ref.
    client().fail_next("list_dataset_files", kaggle::ApiError(404, "Not found"));
    EXPECT_EQ(fake_client::exit_message([] { api::dataset_files("o/none"); }),
              "❌  Kaggle found no dataset  o/none, or it is not visible to your account.\n    "
              "Find the ref with:  tarrow dataset search <query>");

    // In update mode the owner comes from the session, giving "tester/none". The hint points the
    // user to a fresh upload.
    client().fail_next("create_dataset_version", kaggle::ApiError(404, "Not found"));
    EXPECT_EQ(fake_client::exit_message(
                  [&] { api::upload_local_dataset(root.path(), "none", std::nullopt, true); }),
              "❌  Kaggle found no dataset  tester/none  to add a new version to, or it is not "
              "visible to your account.\n    Upload it as a new dataset:  tarrow dataset upload  "
              "without  --update");

    // Other refusals keep their own error.
    client().fail_next("list_dataset_files", kaggle::ApiError(500, "Server error"));
    // Only 404 gets the named message. A 500 stays an ApiError.
    EXPECT_THROW(api::dataset_files("o/d"), kaggle::ApiError);
}

TEST_F(Datasets, UploadSendsTheMetadataInTheRequestAndNeverWritesTheFolder) {
    TempDir folder;
    write_file(folder / "data.csv", "1,2\n");
    const std::string user_metadata = "{\"title\": \"mine\"}\r\n";
    write_file(folder / "dataset-metadata.json", user_metadata);

    // The slug is lowercased, with spaces and underscores turned into hyphens: "My Data_Set"
    // becomes "my-data-set". With no title given, the title is the slug, and the dataset is
    // private under the "other" license.
    EXPECT_EQ(api::upload_local_dataset(folder.path(), "My Data_Set").ref, "tester/my-data-set");
    ASSERT_EQ(client().created().size(), 1u);
    const auto request = client().created()[0];
    EXPECT_EQ(request.folder, folder.path());
    EXPECT_EQ(request.owner_slug, "tester");
    EXPECT_EQ(request.slug, "my-data-set");
    EXPECT_EQ(request.title, "my-data-set");
    EXPECT_EQ(request.license_name, "other");
    EXPECT_TRUE(request.is_private);

    // An empty title counts as none and falls back to the slug. A non-empty title is sent as
    // given.
    EXPECT_EQ(api::upload_local_dataset(folder.path(), "x", std::string("")).ref, "tester/x");
    EXPECT_EQ(client().created().at(1).title, "x");
    EXPECT_EQ(api::upload_local_dataset(folder.path(), "x", std::string("Nice Title")).ref,
              "tester/x");
    EXPECT_EQ(client().created().at(2).title, "Nice Title");

    // Passing true as the fourth argument creates a version instead of a dataset, with the default
    // notes. Old versions are kept.
    EXPECT_EQ(api::upload_local_dataset(folder.path(), "My Data_Set", std::nullopt, true).ref,
              "tester/my-data-set");
    ASSERT_EQ(client().versions().size(), 1u);
    EXPECT_EQ(client().versions()[0].dataset_slug, "my-data-set");
    EXPECT_EQ(client().versions()[0].version_notes, "Updated via tarrow");
    EXPECT_FALSE(client().versions()[0].delete_old_versions);

    // The user's metadata file is unchanged byte for byte, CRLF included, and no other file
    // appears in the folder.
    EXPECT_EQ(read_file(folder / "dataset-metadata.json"), user_metadata);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path()))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data.csv", "dataset-metadata.json"}));
}

TEST_F(Datasets, UploadReportsTheLinksItLeftOut) {
    TempDir folder;
    write_file(folder / "data.csv", "1");
    // Files the client skipped come back as refused entries, each with its reason.
    client().upload_skipped = {{"innocent.csv", "a symbolic link out of the folder"}};
    const auto upload = api::upload_local_dataset(folder.path(), "d");
    ASSERT_EQ(upload.refused.size(), 1u);
    EXPECT_EQ(upload.refused[0].name, "innocent.csv");
    EXPECT_EQ(upload.refused[0].reason, "a symbolic link out of the folder");
}

TEST_F(Datasets, RefusedUploadIsAFailureWithTheReason) {
    TempDir folder;
    write_file(folder / "data.csv", "1");
    client().fail_next("create_dataset",
                       kaggle::CreateRefused("The slug is already in use\nPick another"));
    // Each line of the refusal reason is indented four spaces under the headline.
    EXPECT_EQ(exit_message([&] { api::upload_local_dataset(folder.path(), "d"); }),
              "❌  Kaggle rejected the upload.\n    The slug is already in use\n    Pick another");
    client().fail_next("create_dataset", kaggle::TransportError("connection reset"));
    // A transport error is not a refusal and propagates as itself. The metadata file is never
    // written in either case.
    EXPECT_THROW(api::upload_local_dataset(folder.path(), "d"), kaggle::TransportError);
    EXPECT_FALSE(fs::exists(folder / "dataset-metadata.json"));
}

// A failure on the way to the create answer (storage, the key, a rate limit) is no refusal of
// the dataset: it keeps its own status and text.
TEST_F(Datasets, UploadFailuresOtherThanARefusedCreateKeepTheirOwnError) {
    TempDir folder;
    write_file(folder / "data.csv", "1");
    // Each status must arrive as an ApiError carrying that status. A ProcessExit would mean it had
    // been turned into a refusal message.
    for (int status : {503, 401, 429}) {
        client().fail_next("create_dataset", kaggle::ApiError(status, "from the service"));
        try {
            api::upload_local_dataset(folder.path(), "d");
            ADD_FAILURE() << status << ": no error";
        } catch (const kaggle::ApiError& e) {
            EXPECT_EQ(e.status(), status);
        } catch (const support::ProcessExit& e) {
            ADD_FAILURE() << status << " became: " << e.message();
        }
    }
}

// Dataset operations and cancel take the client directly: a refusal is the answer.
TEST_F(Datasets, RefusalsAreNeverRetried) {
    TempDir folder;
    struct Op {
        const char* fake_op;
        std::function<void()> call;
    };
    const Op ops[] = {
        {"list_datasets", [] { api::search_datasets("q"); }},
        {"list_datasets", [] { api::list_my_datasets(); }},
        {"list_dataset_files", [] { api::dataset_files("o/d"); }},
        {"dataset_status", [] { api::dataset_exists("o/d"); }},
        {"download_dataset", [&] { api::download_dataset("o/d", folder.path()); }},
        {"create_dataset", [&] { api::upload_local_dataset(folder.path(), "d"); }},
        {"cancel_kernel", [] { api::cancel_kernel("o/k"); }},
    };
    for (const auto& op : ops) {
        kaggle.client = std::make_shared<FakeClient>();
        kaggle.client->has_cancel_by_ref = true;
        api::reset_api_cache();
        // Each case resets the cache, so the operation signs in once. A difference of exactly 1
        // shows the refusal did not trigger a second sign-in.
        const int sign_ins = kaggle.sign_ins();
        client().fail_next(op.fake_op, refused(401));
        try {
            op.call();
        } catch (...) {
        }
        // Exactly one call to the operation means the 401 refusal was not retried.
        EXPECT_EQ(client().count(op.fake_op), 1) << op.fake_op;
        EXPECT_EQ(kaggle.sign_ins() - sign_ins, 1) << op.fake_op;
    }
}

}  // namespace
