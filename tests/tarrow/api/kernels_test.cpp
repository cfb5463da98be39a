// ctest-labels: threads
// Kernel operations against the in-memory client: listing, push checks and rejection texts,
// status, the poll loop on a fake clock, the cancel probe chain, and which operations are
// retried once after a refusal.
#include "tarrow/api/api.h"

#include "tarrow/testing/fake_client.h"
#include "support/sync.h"
#include "tarrow/state/session.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace api = tarrow::api;
namespace fs = std::filesystem;
using fake_client::Call;
using fake_client::exit_message;
using fake_client::FakeClient;
using fake_client::refused;
using support::json::Json;
using testing_support::TempDir;
using testing_support::write_file;

class Kernels : public ::testing::Test {
  protected:
    // Saving a session for "tester" here means a later session::clear() turns a sign-in into a
    // full sign-in, which CancelWithAFailedSignInIsFailed relies on.
    void SetUp() override { tarrow::session::save("tester", 7); }  // sign-ins take the fast path
    // Passing empty functions clears any clock installed with FakeClock::install, so a fake clock
    // does not carry over into the next test.
    void TearDown() override { api::testing::set_clock({}, {}); }

    // Always reads kaggle.client at call time, so tests that swap in a fresh FakeClient reach the
    // new one through this accessor.
    FakeClient& client() { return *kaggle.client; }

    // A project folder holding kernel-metadata.json and its notebook.
    fs::path project(const std::string& metadata = R"({"id": "tester/nb", "title": "My nb",
        "code_file": "nb.ipynb", "language": "python", "kernel_type": "notebook"})") {
        // Every call writes into the same folder, so a later call replaces the metadata of an
        // earlier one; the notebook is rewritten each time with minimal nbformat 4 content.
        write_file(folder.path() / "kernel-metadata.json", metadata);
        write_file(folder.path() / "nb.ipynb", R"({"cells": [], "metadata": {}, "nbformat": 4})");
        return folder.path();
    }

    testing_support::Sandbox sandbox;
    // Several tests replace kaggle.client with a fresh FakeClient and call api::reset_api_cache as
    // a pair, so call counts and queued failures start from nothing for each case.
    fake_client::FakeKaggle kaggle;
    TempDir folder;
};

// Builds a status with an empty failure text; the optional session id drives the cancel chain,
// where a missing id and an id of 0 both count as no session.
kaggle::SessionStatus state(const char* status,
                            std::optional<std::int64_t> session = std::nullopt) {
    return kaggle::SessionStatus{status, "", session};
}

// Trailing slashes are dropped before the last part is taken: "owner//" gives "owner", not an
// empty slug, and an empty ref gives an empty slug.
TEST(KernelSlug, PartAfterTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"owner/slug", "slug"}, {"owner/slug/", "slug"}, {"slug", "slug"}, {"", ""},
        {"owner//", "owner"},
    };
    for (const auto& [ref, slug] : cases)
        EXPECT_EQ(api::kernel_slug(ref), slug) << ref;
}

// A field left unset on a KernelInfo comes out as JSON null in the summary, not as an empty
// string, as the sparse row shows.
TEST_F(Kernels, ListingMapsRowsToSummaries) {
    kaggle::KernelInfo full;
    full.ref = "a/one";
    full.title = "One";
    full.language = "python";
    full.kernel_type = "notebook";
    full.last_run_time = "2026-06-01T10:00:00.000Z";
    kaggle::KernelInfo sparse;
    sparse.ref = "a/two";
    sparse.title = "Two";
    client().kernels = {full, sparse};

    // The arguments are mine, search text and page size, in that order, as read back from the
    // recorded request below.
    const auto rows = api::list_kernels(false, "q", 50);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(
        rows[0].to_json().dump(),
        R"({"ref":"a/one","title":"One","language":"python","type":"notebook","last_run":"2026-06-01T10:00:00.000Z"})");
    EXPECT_EQ(rows[1].to_json().dump(),
              R"({"ref":"a/two","title":"Two","language":null,"type":null,"last_run":null})");
    const auto request = client().last_list();
    EXPECT_FALSE(request.mine);
    EXPECT_EQ(request.search, "q");
    EXPECT_EQ(request.page_size, 50);

    client().kernels.clear();
    // With the defaults and no rows, the listing is empty rather than an error.
    EXPECT_TRUE(api::list_kernels().empty());
}

// The service's answer wins for ref, version and url, while the request still goes out under the
// metadata id; with an empty answer the ref falls back to that id and version and url stay absent.
TEST_F(Kernels, PushReturnsTheServicesAnswerElseTheMetadataId) {
    const fs::path dir = project();
    client().push_answer.ref = "tester/nb-renamed";
    client().push_answer.version_number = 4;
    client().push_answer.url = "https://www.kaggle.com/code/tester/nb-renamed";
    EXPECT_EQ(
        api::push_kernel(dir).to_json(),
        Json::parse(R"({"ref": "tester/nb-renamed", "folder": ")" + dir.string() +
                    R"(", "version": 4, "url": "https://www.kaggle.com/code/tester/nb-renamed"})"));
    EXPECT_EQ(client().last_push().slug, "tester/nb");

    // A default PushAnswer has an empty ref, no version and no url, which is what selects the
    // fallback to the metadata id.
    client().push_answer = {};
    const auto bare = api::push_kernel(dir);
    EXPECT_EQ(bare.ref, "tester/nb");
    EXPECT_FALSE(bare.version.has_value());
    EXPECT_FALSE(bare.url.has_value());
}

// The rejection text is the trimmed service error, then the invalid sources in a fixed order
// (dataset, notebook, competition, model, tag), then the closing line; a whitespace-only error
// leaves an empty indented line, and inner newlines are kept.
TEST_F(Kernels, RejectedPushCarriesEveryReasonInOrder) {
    struct Case {
        std::string error;
        std::function<void(kaggle::PushAnswer&)> refuse;
        std::string expected;
    };
    const Case cases[] = {
        {"Invalid slug", [](auto& a) { a.invalid_dataset_sources = {"a/b"}; },
         "❌  Kaggle rejected the push.\n    Invalid slug\n    invalid dataset: a/b\n"
         "    Nothing was started; fix the above and push again."},
        {"",
         [](auto& a) {
             // These are set in the reverse of their output order, which shows that the message
             // order does not depend on the order of the fields.
             a.invalid_tags = {"t1"};
             a.invalid_model_sources = {"m/1"};
             a.invalid_competition_sources = {"c"};
             a.invalid_kernel_sources = {"k/1", "k/2"};
             a.invalid_dataset_sources = {"d/1"};
         },
         "❌  Kaggle rejected the push.\n    invalid dataset: d/1\n    invalid notebook: k/1\n"
         "    invalid notebook: k/2\n    invalid competition: c\n    invalid model: m/1\n"
         "    invalid tag: t1\n    Nothing was started; fix the above and push again."},
        {"   ", [](auto&) {},
         "❌  Kaggle rejected the push.\n    \n    Nothing was started; fix the above and push "
         "again."},
        {"  Quota exceeded.\nTry next week.  ", [](auto&) {},
         "❌  Kaggle rejected the push.\n    Quota exceeded.\nTry next week.\n"
         "    Nothing was started; fix the above and push again."},
    };
    const fs::path dir = project();
    for (const auto& c : cases) {
        // Resetting before each case keeps invalid lists from one case from leaking into the next
        // message.
        client().push_answer = {};
        client().push_answer.error = c.error;
        c.refuse(client().push_answer);
        EXPECT_EQ(exit_message([&] { api::push_kernel(dir); }), c.expected) << c.error;
    }
}

// Everything the push needs is read and checked before the upload, so a broken project
// never starts a run that then has to be pushed (and paid for) again.
TEST_F(Kernels, PushChecksTheProjectBeforeAnythingIsSent) {
    // Each broken metadata file must raise ValueError, and the fake must record no save_kernel
    // call for any of them.
    const std::pair<const char*, std::string> broken[] = {
        {"not json", "{"},
        {"not an object", "[1]"},
        {"no id", R"({"code_file": "nb.ipynb", "kernel_type": "notebook"})"},
        {"id not a kernel ref", R"({"id": "tester/nb/x", "code_file": "nb.ipynb"})"},
        {"no code file", R"({"id": "tester/nb"})"},
        {"empty code file", R"({"id": "tester/nb", "code_file": ""})"},
        {"missing notebook", R"({"id": "tester/nb", "code_file": "gone.ipynb"})"},
    };
    for (const auto& [what, metadata] : broken) {
        // project() overwrites kernel-metadata.json, so each case replaces the previous broken
        // file in the same folder.
        const fs::path dir = project(metadata);
        // A value the user must fix (the unreadable JSON and the bad ref are kinds of it).
        EXPECT_THROW(api::push_kernel(dir), support::ValueError) << what;
        EXPECT_EQ(client().count("save_kernel"), 0) << what;
    }
    // With no metadata file at all, the failure is an OsError rather than a ValueError, and still
    // nothing is sent.
    fs::remove(folder / "kernel-metadata.json");
    EXPECT_THROW(api::push_kernel(folder.path()), support::OsError);
    EXPECT_EQ(client().count("save_kernel"), 0);
}

// A project Kaggle's own client would refuse is refused before anything is sent, with the
// reason: among them a notebook without a kernel type, which used to go up as a script.
TEST_F(Kernels, PushRefusesWhatKagglesClientRefusesBeforeSending) {
    // Each case lacks exactly one thing a push needs (kernel type, language, a ref without a
    // version, a title of five or more characters); the reason is checked as a prefix of the error
    // text.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id": "tester/nb", "code_file": "nb.ipynb", "language": "python"})",
         "A valid kernel type must be specified in the metadata"},
        {R"({"id": "tester/nb", "code_file": "nb.ipynb", "kernel_type": "notebook"})",
         "A valid language must be specified in the metadata"},
        {R"({"id": "tester/nb/3", "code_file": "nb.ipynb", "language": "python",
             "kernel_type": "notebook"})",
         "Kernel metadata 'id' (slug) cannot contain a version"},
        {R"({"id": "tester/nb", "title": "nb", "code_file": "nb.ipynb", "language": "python",
             "kernel_type": "notebook"})",
         "Title must be at least five characters"},
    };
    for (const auto& [metadata, reason] : cases) {
        const fs::path dir = project(metadata);
        try {
            api::push_kernel(dir);
            ADD_FAILURE() << metadata << ": pushed";
        } catch (const support::ValueError& e) {
            // rfind with position 0 can only match at the start, so this is a prefix test: the
            // message may go on after the reason.
            EXPECT_EQ(std::string(e.what()).rfind(reason, 0), 0u) << e.what();
        }
        EXPECT_EQ(client().count("save_kernel"), 0) << metadata;
    }
}

// The push reads the project as Kaggle's client does: the kernel's number, the image pinning
// and R Markdown notebooks reach the request.
TEST_F(Kernels, PushSendsTheProjectAsKagglesClientDoes) {
    // id_no 77 becomes the request's id, and the language "rmarkdown" is sent as "r" while the
    // kernel type stays "notebook".
    const fs::path dir = project(R"({"id": "tester/nb", "id_no": 77, "code_file": "nb.ipynb",
        "language": "rmarkdown", "kernel_type": "notebook", "docker_image_pinning_type": "latest",
        "machine_shape": "NvidiaTeslaT4"})");
    api::push_kernel(dir);
    const auto sent = client().last_push();
    EXPECT_EQ(sent.id, 77);
    EXPECT_EQ(sent.language, "r");
    EXPECT_EQ(sent.kernel_type, "notebook");
    EXPECT_EQ(sent.docker_image_pinning_type, "latest");
    EXPECT_EQ(sent.machine_shape, "NvidiaTeslaT4");
}

// code_file must resolve inside the project folder: absolute paths, ".." escapes, a linked file, a
// path through a linked directory and "." are refused, while names that normalise to a file inside
// are pushed.
TEST_F(Kernels, CodeFileMustStayInsideTheProjectFolder) {
    TempDir elsewhere;
    write_file(elsewhere / "secret.ipynb", "{}");
    const fs::path dir = project();
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "nb.ipynb", R"({"cells": []})");
    // Two links are set up: one to a file outside the folder and one to a whole directory outside
    // it.
    fs::create_symlink(elsewhere / "secret.ipynb", dir / "link.ipynb");
    fs::create_symlink(elsewhere.path(), dir / "outdir");

    const std::string outside = "❌  The notebook file lies outside the project folder: ";
    // The notebook itself a link: the message says so, and where it leads.
    const std::string linked =
        "❌  The notebook file link.ipynb is a link to a file outside "
        "the project folder: " +
        (elsewhere / "secret.ipynb").string() + "\n";
    // Only a notebook that is itself a link gets the message naming the link's target; reaching
    // outside through the linked directory "outdir" gets the generic message.
    const std::pair<std::string, std::string> refused_names[] = {
        {(elsewhere / "secret.ipynb").string(), outside},
        {"../" + elsewhere.path().filename().string() + "/secret.ipynb", outside},
        {"sub/../../x.ipynb", outside},
        {"link.ipynb", linked},
        {"outdir/secret.ipynb", outside},
        {".", outside},
    };
    // Each name is written into fresh metadata; the exit message is matched by its start, and
    // nothing may be sent.
    for (const auto& [name, start] : refused_names) {
        write_file(dir / "kernel-metadata.json", Json{{"id", "tester/nb"},
                                                      {"code_file", name},
                                                      {"language", "python"},
                                                      {"kernel_type", "notebook"}}
                                                     .dump());
        const std::string message = exit_message([&] { api::push_kernel(dir); });
        EXPECT_EQ(message.rfind(start, 0), 0u) << name << " -> " << message;
        EXPECT_EQ(client().count("save_kernel"), 0) << name;
    }
    // These stay inside the folder once normalised ("sub/../nb.ipynb" is "nb.ipynb"), so each push
    // succeeds under the metadata id.
    for (const char* name : {"sub/nb.ipynb", "sub/../nb.ipynb", "./nb.ipynb"}) {
        write_file(dir / "kernel-metadata.json", Json{{"id", "tester/nb"},
                                                      {"code_file", name},
                                                      {"language", "python"},
                                                      {"kernel_type", "notebook"}}
                                                     .dump());
        EXPECT_EQ(api::push_kernel(dir).ref, "tester/nb") << name;
    }
}

// Every operation that takes a ref refuses a malformed one locally: four throw InvalidRefError,
// while cancel reports failed and the progress poll gives nothing instead of throwing.
TEST_F(Kernels, KernelRefsAreCheckedBeforeAnyRequest) {
    // Among them are too many or too few parts, empty parts, a space, dot segments, a leading dot,
    // non-ASCII bytes, an encoded slash, a query and a trailing newline.
    const char* bad[] = {"a/b/c", "a",    "/b",         "a/",     "a/b c",   "a/..",
                         "../b",  "a/.b", "\xc3\xbc/b", "a/b%2f", "a/b?x=1", "a/b\n"};
    TempDir dest;
    for (const char* ref : bad) {
        EXPECT_THROW(api::kernel_status(ref), api::InvalidRefError) << ref;
        EXPECT_THROW(api::pull_output(ref, dest.path()), api::InvalidRefError) << ref;
        EXPECT_THROW(api::stream_logs(ref, [](const std::string&) {}), api::InvalidRefError) << ref;
        EXPECT_THROW(api::fetch_logs(ref), api::InvalidRefError) << ref;
        EXPECT_EQ(api::cancel_kernel(ref), api::CancelOutcome::failed) << ref;
        EXPECT_FALSE(api::try_poll_progress(ref, dest.path()).has_value()) << ref;
    }
    // Checked after the loop: none of the 72 calls (12 refs by 6 operations) reached the client.
    EXPECT_TRUE(client().calls().empty());
    // Upper case, digits, hyphen, dot and underscore are all accepted in both parts.
    EXPECT_NO_THROW(api::kernel_status("Owner-1/my.slug_2"));
}

// The service's CANCEL_ACKNOWLEDGED is reported as "cancelled", the failure text is passed on
// unchanged, and an absent run time shows as null.
TEST_F(Kernels, StatusIsNormalisedWithItsFailure) {
    client().statuses = {kaggle::SessionStatus{"CANCEL_ACKNOWLEDGED", "stopped by user", {}}};
    EXPECT_EQ(api::kernel_status("a/b").to_json().dump(),
              R"({"status":"cancelled","failure":"stopped by user","run_time":null})");
}

// A fake clock: each reading moves a millisecond on, a sleep moves it by its length.
struct FakeClock {
    // Starts at 1000 seconds; each reading adds 0.001 before returning, so no two readings are
    // equal and some time always passes between them.
    double t = 1000.0;
    // Every sleep length in call order, compared with each case's expected sleeps.
    std::vector<double> sleeps;
    void install() {
        // Both functions capture this, so the FakeClock must outlive every poll that uses it;
        // TearDown removes them at the end of the test.
        api::testing::set_clock([this] { return t += 0.001; },
                                [this](double s) {
                                    sleeps.push_back(s);
                                    t += s;
                                });
    }
};

// The poll sleeps the interval or the time left, whichever is shorter: with interval 15 and
// timeout 2 it requests once, sleeps 2.0, requests again and then times out, so two requests and
// one sleep.
TEST_F(Kernels, PollStopsAtATerminalStateOrTheDeadline) {
    struct Case {
        const char* name;
        std::vector<kaggle::SessionStatus> statuses;
        api::Seconds interval;
        api::Seconds timeout;
        std::string final_status;
        std::string final_failure;
        int requests;
        std::vector<double> sleeps;
    };
    // A timeout of 0 still makes one request; the failure text keeps the timeout as given, "2s"
    // for 2 but "3600.0s" for 3600.0; a terminal state found in the request after the last sleep
    // wins over the timeout; an interval of 0 still sleeps (for 0) between requests.
    const Case cases[] = {
        {"already complete", {state("COMPLETE")}, 10, 3600, "complete", "", 1, {}},
        {"timeout 0", {state("RUNNING")}, 10, 0, "timeout", "Timed out after 0s", 1, {}},
        {"short deadline", {state("RUNNING")}, 15, 2, "timeout", "Timed out after 2s", 2, {2.0}},
        {"fractional deadline",
         {state("QUEUED")},
         15,
         2.5,
         "timeout",
         "Timed out after 2.5s",
         2,
         {2.5}},
        {"whole float deadline",
         {state("QUEUED")},
         5000,
         3600.0,
         "timeout",
         "Timed out after 3600.0s",
         2,
         {3600}},
        {"ended in the last sleep",
         {state("RUNNING"), state("ERROR")},
         15,
         2,
         "error",
         "",
         2,
         {2.0}},
        {"interval 0",
         {state("QUEUED"), state("RUNNING"), state("RUNNING"), state("COMPLETE")},
         0,
         60,
         "complete",
         "",
         4,
         {0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A fresh client and cache for each case, so the request count starts at zero and the
        // statuses are only this case's.
        kaggle.client = std::make_shared<FakeClient>();
        api::reset_api_cache();
        client().statuses = c.statuses;
        FakeClock clock;
        clock.install();
        std::vector<api::RunStatus> seen;
        const auto result = api::poll_until_done(
            "a/b", c.interval, c.timeout, [&](const api::RunStatus& s) { seen.push_back(s); });
        EXPECT_EQ(result.status, c.final_status) << c.name;
        EXPECT_EQ(result.failure, c.final_failure) << c.name;
        EXPECT_EQ(client().count("kernel_status"), c.requests) << c.name;
        EXPECT_EQ(static_cast<int>(seen.size()), c.requests) << c.name;
        // Sleeps are compared within 0.01 because each clock reading moves time on by a
        // millisecond, leaving slightly less than the full deadline to sleep.
        ASSERT_EQ(clock.sleeps.size(), c.sleeps.size()) << c.name;
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            EXPECT_NEAR(clock.sleeps[i], c.sleeps[i], 0.01) << c.name;
        }
        ASSERT_TRUE(result.elapsed.has_value()) << c.name;
        ASSERT_TRUE(seen.back().elapsed.has_value()) << c.name;
        // A timeout record is made after the last status was seen, so its elapsed time is later,
        // and its JSON has four fields, against the three of a plain status record.
        if (c.final_status == "timeout") {
            EXPECT_GT(*result.elapsed, *seen.back().elapsed) << c.name;
            EXPECT_EQ(result.to_json().size(), 4u);
        }
    }
}

// A status request cut at the deadline ends the poll with the timeout record of the last
// record obtained (or of none); any other failure of the request still propagates.
TEST_F(Kernels, APollCutAtTheDeadlineEndsWithTheTimeoutRecord) {
    // The first request is cut at the deadline, so no record was obtained, and the result is still
    // the timeout record with the deadline in its failure text.
    client().statuses = {state("RUNNING")};
    client().fail_next("kernel_status", kaggle::DeadlineReached("no answer before the deadline"));
    FakeClock clock;
    clock.install();
    api::RunStatus result = api::poll_until_done("a/b", 1, 5);
    EXPECT_EQ(result.status, "timeout");
    EXPECT_EQ(result.failure, "Timed out after 5s");
    EXPECT_EQ(client().count("kernel_status"), 1);

    kaggle.client = std::make_shared<FakeClient>();
    api::reset_api_cache();
    client().statuses = {state("RUNNING")};
    // This hook runs before each status request and arms the cut for the second one, after one
    // RUNNING record was received; the poll still ends as a timeout, with no third request.
    client().before["kernel_status"] = [this] {
        if (client().count("kernel_status") == 2)
            client().fail_next("kernel_status", kaggle::DeadlineReached("cut"));
    };
    result = api::poll_until_done("a/b", 1, 5);
    EXPECT_EQ(result.status, "timeout");
    EXPECT_EQ(client().count("kernel_status"), 2);

    // Without the hook, a transport failure is not turned into a timeout: it comes out of the
    // poll.
    client().before.clear();
    client().fail_next("kernel_status", kaggle::TransportError("connection refused"));
    EXPECT_THROW(api::poll_until_done("a/b", 1, 5), kaggle::TransportError);
}

TEST_F(Kernels, NegativeIntervalIsRefused) {
    // The interval is checked before anything is sent.
    EXPECT_THROW(api::poll_until_done("a/b", -1.0, 10), support::ValueError);
    EXPECT_EQ(client().count("kernel_status"), 0);
}

// No fake clock here: a helper thread waits for the first status request and then triggers the
// interrupt, so the 60 second sleep must end early with Interrupted, well under 10 seconds of real
// time.
TEST_F(Kernels, CtrlCEndsAPollAtOnce) {
    support::Event polled;
    client().before["kernel_status"] = [&] { polled.set(); };
    std::thread ctrl_c([&] {
        // The 5 second bound keeps the helper thread from waiting for ever if no status request is
        // made.
        if (polled.wait_for(std::chrono::seconds(5)))
            support::interrupt::trigger();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(api::poll_until_done("a/b", 60, 600), support::Interrupted);
    ctrl_c.join();
    // Cleared after the join so that the interrupt does not reach later tests.
    support::interrupt::clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Each case lists the operations recorded on a fresh client: cancel_kernel comes first, and the
// status request and the session cancel follow only when cancel by ref is not offered.
TEST_F(Kernels, CancelProbesEachWayInTurn) {
    struct Case {
        const char* name;
        std::function<void(FakeClient&)> setup;
        api::CancelOutcome outcome;
        std::vector<std::string> ops;
    };
    // A failure of cancel by ref, including a refusal, gives failed with no retry and no fallback;
    // no session id, an id of 0 or a failed status request give unsupported; an error answer to
    // the session cancel gives failed, and Unavailable gives unsupported.
    const Case cases[] = {
        {"cancel by ref offered",
         [](FakeClient& c) { c.has_cancel_by_ref = true; },
         api::CancelOutcome::cancelled,
         {"cancel_kernel"}},
        {"cancel by ref fails",
         [](FakeClient& c) {
             c.has_cancel_by_ref = true;
             c.fail_next("cancel_kernel", kaggle::ApiError(500, "boom"));
         },
         api::CancelOutcome::failed,
         {"cancel_kernel"}},
        {"refused cancel is not retried",
         [](FakeClient& c) {
             c.has_cancel_by_ref = true;
             c.fail_next("cancel_kernel", refused(401));
         },
         api::CancelOutcome::failed,
         {"cancel_kernel"}},
        {"no session id",
         [](FakeClient& c) { c.statuses = {state("RUNNING")}; },
         api::CancelOutcome::unsupported,
         {"cancel_kernel", "kernel_status"}},
        {"session id 0",
         [](FakeClient& c) { c.statuses = {state("RUNNING", 0)}; },
         api::CancelOutcome::unsupported,
         {"cancel_kernel", "kernel_status"}},
        {"status fails",
         [](FakeClient& c) { c.fail_next("kernel_status", kaggle::TransportError("reset")); },
         api::CancelOutcome::unsupported,
         {"cancel_kernel", "kernel_status"}},
        {"session id found",
         [](FakeClient& c) { c.statuses = {state("RUNNING", 42)}; },
         api::CancelOutcome::cancelled,
         {"cancel_kernel", "kernel_status", "cancel_kernel_session"}},
        // the service's cancel answer carried an error message: never "cancelled"
        {"cancel answer with an error",
         [](FakeClient& c) {
             c.statuses = {state("RUNNING", 42)};
             c.fail_next("cancel_kernel_session",
                         kaggle::ApiError(200, "Kernel session is not running"));
         },
         api::CancelOutcome::failed,
         {"cancel_kernel", "kernel_status", "cancel_kernel_session"}},
        {"session cancel not offered",
         [](FakeClient& c) {
             c.statuses = {state("RUNNING", 42)};
             c.fail_next("cancel_kernel_session", kaggle::Unavailable("no"));
         },
         api::CancelOutcome::unsupported,
         {"cancel_kernel", "kernel_status", "cancel_kernel_session"}},
    };
    for (const auto& c : cases) {
        kaggle.client = std::make_shared<FakeClient>();
        api::reset_api_cache();
        c.setup(client());
        EXPECT_EQ(api::cancel_kernel("a/b"), c.outcome) << c.name;
        std::vector<std::string> ops;
        // The recorded ops, reduced to their names, show both the order and that nothing beyond
        // the expected chain was sent.
        for (const auto& call : client().calls())
            ops.push_back(call.op);
        EXPECT_EQ(ops, c.ops) << c.name;
    }
    EXPECT_EQ(api::to_string(api::CancelOutcome::unsupported), "unsupported");
}

TEST_F(Kernels, CancelWithAFailedSignInIsFailed) {
    // Clearing the saved session means the sign-in cannot take the shortcut and reaches the
    // failure set up on the next line.
    tarrow::session::clear();
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The failed sign-in becomes the outcome failed, with nothing written to stdout or stderr.
    EXPECT_EQ(api::cancel_kernel("a/b"), api::CancelOutcome::failed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The kernel operations survive one refusal with a forced fresh sign-in; a second refusal
// is the answer.
TEST_F(Kernels, KernelOperationsRetryOnceAfterARefusal) {
    // For each operation and for both 401 and 403, one refusal is absorbed: the operation is sent
    // twice and sign-ins go up by two, the usual one plus one forced.
    const fs::path dir = project();
    TempDir dest;
    struct Op {
        const char* name;
        const char* fake_op;
        std::function<void()> call;
    };
    const Op ops[] = {
        {"list_kernels", "list_kernels", [] { api::list_kernels(); }},
        {"push_kernel", "save_kernel", [&] { api::push_kernel(dir); }},
        {"kernel_status", "kernel_status", [] { api::kernel_status("a/b"); }},
        {"poll_until_done", "kernel_status", [] { api::poll_until_done("a/b", 0, 0); }},
        {"pull_output", "download_kernel_output", [&] { api::pull_output("a/b", dest.path()); }},
        {"pull_notebook", "get_kernel", [&] { api::pull_notebook("a/b", dest.path()); }},
        {"fetch_logs", "list_kernel_output", [] { api::fetch_logs("a/b"); }},
        {"stream_logs", "stream_kernel_log",
         [] { api::stream_logs("a/b", [](const std::string&) {}); }},
    };
    for (const auto& op : ops) {
        for (int status : {401, 403}) {
            kaggle.client = std::make_shared<FakeClient>();
            api::reset_api_cache();
            const int sign_ins = kaggle.sign_ins();
            // Only the next request of this operation is refused; the retry after the forced
            // sign-in goes through.
            client().fail_next(op.fake_op, refused(status));
            EXPECT_NO_THROW(op.call()) << op.name << " " << status;
            // For the listing the recorded count is one higher than for the other operations, so
            // one is taken off before comparing with the two attempts.
            EXPECT_EQ(client().count(op.fake_op) - (std::string(op.fake_op) == "list_kernels"), 2)
                << op.name;
            EXPECT_EQ(kaggle.sign_ins() - sign_ins, 2) << op.name << ": one forced sign-in";
        }

        // twice refused: the second refusal comes out after exactly two attempts (for the
        // listing the forced sign-in's own probe would take the second refusal)
        if (std::string(op.fake_op) == "list_kernels")
            continue;
        kaggle.client = std::make_shared<FakeClient>();
        api::reset_api_cache();
        const int sign_ins = kaggle.sign_ins();
        // The third argument queues two refusals in a row; the ApiError with status 401 must come
        // out after exactly two attempts and two sign-ins.
        client().fail_next(op.fake_op, refused(401), 2);
        try {
            op.call();
            ADD_FAILURE() << op.name << " did not fail";
        } catch (const kaggle::ApiError& e) {
            EXPECT_EQ(e.status(), 401) << op.name;
        }
        EXPECT_EQ(client().count(op.fake_op), 2) << op.name;
        EXPECT_EQ(kaggle.sign_ins() - sign_ins, 2) << op.name;
    }
}

TEST_F(Kernels, OtherFailuresAreNotRetried) {
    // A 404 whose message mentions 401 is neither retried nor met with a fresh sign-in: the retry
    // goes by the status code, not by the text.
    client().fail_next("kernel_status", kaggle::ApiError(404, "Not found: 401 mentioned"));
    EXPECT_THROW(api::kernel_status("a/b"), kaggle::ApiError);
    EXPECT_EQ(client().count("kernel_status"), 1);
    EXPECT_EQ(kaggle.sign_ins(), 1);
}

// The progress poll gives its cells array when there is one, an empty array for an object without
// cells, and nothing when the file is missing or is not a JSON object.
TEST_F(Kernels, ProgressPollGivesNothingOnAnyOrdinaryFailure) {
    TempDir temp;
    struct Case {
        const char* name;
        std::optional<std::string> progress;  // file content, none: no file
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"cells", R"({"cells": [{"cell": 1, "status": "done"}]})",
         Json::parse(R"([{"cell": 1, "status": "done"}])")},
        {"no cells", R"({"other": 1})", Json::array()},
        {"not json", "{", std::nullopt},
        {"not an object", "[1, 2]", std::nullopt},
    };
    for (const auto& c : cases) {
        client().output_files.clear();
        // Removed before each case so that a file downloaded in an earlier case cannot be read
        // again.
        fs::remove(temp / "_tarrow_progress.json");
        if (c.progress)
            client().output_files["_tarrow_progress.json"] = *c.progress;
        EXPECT_EQ(api::try_poll_progress("a/b", temp.path()), c.expected) << c.name;
    }
    // A transport failure of the download also gives nothing instead of throwing.
    client().fail_next("download_kernel_output", kaggle::TransportError("reset"));
    EXPECT_FALSE(api::try_poll_progress("a/b", temp.path()).has_value());
    // a refused download is retried once like the other kernel operations
    client().output_files["_tarrow_progress.json"] = R"({"cells": []})";
    client().fail_next("download_kernel_output", refused(401));
    EXPECT_EQ(api::try_poll_progress("a/b", temp.path()), Json::array());
}

}  // namespace
