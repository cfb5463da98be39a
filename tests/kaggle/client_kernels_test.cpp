// The client's kernel and account calls against the fake Kaggle service: what goes over the
// wire, how answers are read, and how failures are reported.
// ctest-labels: threads
#include "client_fixture.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace {

using namespace client_testing;
using fake_kaggle::Call;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class KernelCalls : public ClientTest {};

TEST_F(KernelCalls, ListKernelsSendsTheGroupAndReadsEveryField) {
    auto one = kernel("tester/one");
    one.title = "One";
    one.enable_gpu = true;
    one.machine_shape = "NvidiaTeslaT4";
    one.version = 3;
    one.last_run_time = "2026-06-01T10:00:00.123Z";
    service.add_kernel(one);
    service.add_kernel(kernel("tester/two"));
    auto shared = kernel("other/shared");
    shared.is_private = false;
    service.add_kernel(shared);

    // Empty filters mean the caller's own kernels, so only the two "tester/" kernels come back, in
    // the order they were added; author and slug are split out of the ref.
    kaggle::KernelPage mine = client->list_kernels({});
    ASSERT_EQ(mine.kernels.size(), 2u);
    const kaggle::KernelInfo& k = mine.kernels[0];
    EXPECT_EQ(k.ref, "tester/one");
    EXPECT_EQ(k.title, "One");
    EXPECT_EQ(k.author, "tester");
    EXPECT_EQ(k.slug, "one");
    EXPECT_EQ(k.last_run_time, "2026-06-01T10:00:00.123Z");
    EXPECT_EQ(k.language, "python");
    EXPECT_EQ(k.kernel_type, "notebook");
    EXPECT_TRUE(k.is_private);
    EXPECT_TRUE(k.enable_gpu);
    EXPECT_FALSE(k.enable_tpu);
    EXPECT_EQ(k.current_version_number, 3);
    EXPECT_EQ(k.machine_shape, "NvidiaTeslaT4");
    EXPECT_EQ(mine.kernels[1].ref, "tester/two");

    auto request = only(Call::ListKernels);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/kernels.KernelsApiService/ListKernels");
    // With no filters the client still sends page 1, a page size of 20 and "all" for each of the
    // three filters.
    EXPECT_EQ(request.json(), Json::parse(R"({"page": 1, "pageSize": 20, "group": "PROFILE",
        "language": "all", "kernelType": "all", "outputType": "all"})"));
    EXPECT_EQ(request.header("Authorization"), basic());
    EXPECT_EQ(request.header("User-Agent"), "client-test/1.0");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");

    service.clear_requests();
    // Turning off mine switches the group to EVERYONE and adds the search text; the page size
    // given replaces the 20.
    auto everyone = client->list_kernels({.mine = false, .search = "shared", .page_size = 5});
    ASSERT_EQ(everyone.kernels.size(), 1u);
    EXPECT_EQ(everyone.kernels[0].ref, "other/shared");
    EXPECT_EQ(only(Call::ListKernels).json(), Json::parse(R"({"page": 1, "pageSize": 5,
        "group": "EVERYONE", "search": "shared", "language": "all", "kernelType": "all",
        "outputType": "all"})"));
}

TEST_F(KernelCalls, SaveKernelSendsTheProjectAndReadsTheAnswer) {
    kaggle::SaveKernelRequest request;
    request.slug = "tester/new-one";
    request.new_title = "New One";
    request.text = "print(1)";
    request.language = "python";
    request.kernel_type = "script";
    request.is_private = false;
    request.enable_internet = false;
    request.dataset_data_sources = {"tester/data"};
    request.machine_shape = "Tpu1VmV38";
    kaggle::PushAnswer answer = client->save_kernel(request);
    EXPECT_EQ(answer.ref, "tester/new-one");
    EXPECT_EQ(answer.url, "https://www.kaggle.com/code/tester/new-one");
    EXPECT_EQ(answer.version_number, 1);
    EXPECT_EQ(answer.error, "");
    // The id is assigned by the service, so the test only checks that one came back.
    EXPECT_NE(answer.kernel_id, 0);
    // The four switches travel even when false; empty lists and texts stay out.
    EXPECT_EQ(only(Call::SaveKernel).json(), Json::parse(R"j({"slug": "tester/new-one",
        "newTitle": "New One", "text": "print(1)", "language": "python", "kernelType": "script",
        "isPrivate": false, "enableGpu": false, "enableTpu": false, "enableInternet": false,
        "datasetDataSources": ["tester/data"], "machineShape": "Tpu1VmV38"})j"));
    // A second push of the same slug makes version 2.
    EXPECT_EQ(client->save_kernel(request).version_number, 2);
}

TEST_F(KernelCalls, ARefusedPushIsAnAnswerNotAnError) {
    auto k = kernel("tester/one");
    // A scripted refusal: the push answer names an error and the invalid sources and tags.
    k.push_answer = {{"error", "Invalid slug"},
                     {"invalidDatasetSources", {"a/b"}},
                     {"invalidTags", {"bad tag"}}};
    service.add_kernel(k);
    kaggle::SaveKernelRequest request;
    request.slug = "tester/one";
    request.text = "x";
    kaggle::PushAnswer answer = client->save_kernel(request);
    EXPECT_EQ(answer.error, "Invalid slug");
    EXPECT_EQ(answer.invalid_dataset_sources, std::vector<std::string>{"a/b"});
    EXPECT_EQ(answer.invalid_tags, std::vector<std::string>{"bad tag"});
    // The refusal arrives as fields of the answer, with no version and no exception.
    EXPECT_FALSE(answer.version_number.has_value());
}

TEST_F(KernelCalls, PushOfAProjectFolderSendsWhatKagglesClientSends) {
    TempDir project;
    // The file is written with a CRLF ending; the text sent has LF, so build_save_request turns
    // CRLF into LF.
    write_file(project / "run.py", "print('hi')\r\n");
    const Json metadata = Json::parse(R"({"id": "tester/proj", "id_no": 42, "title": "Proj 1",
        "code_file": "run.py", "language": "python", "kernel_type": "script", "enable_gpu": true,
        "docker_image_pinning_type": "original"})");
    auto answer = client->save_kernel(kaggle::build_save_request(project.path(), metadata));
    EXPECT_EQ(answer.ref, "tester/proj");
    Json sent = only(Call::SaveKernel).json();
    // The numeric id_no is sent as "id", while the string id becomes the slug.
    EXPECT_EQ(sent["id"], 42);
    EXPECT_EQ(sent["slug"], "tester/proj");
    EXPECT_EQ(sent["text"], "print('hi')\n");
    EXPECT_EQ(sent["enableGpu"], true);
    // The metadata says nothing of privacy or internet access, yet both are sent as true.
    EXPECT_EQ(sent["isPrivate"], true);
    EXPECT_EQ(sent["enableInternet"], true);
    EXPECT_EQ(sent["dockerImagePinningType"], "original");
}

TEST_F(KernelCalls, CallsOneAfterAnotherShareOneConnectionWhateverTheirThread) {
    service.add_kernel(kernel("tester/one", {"RUNNING"}));
    // Counts the distinct client ports of the recorded status calls and clears the record; a
    // single port means every call reused one connection.
    auto ports = [&] {
        std::set<int> seen;
        for (const auto& r : service.requests(Call::GetKernelSessionStatus))
            seen.insert(r.remote_port);
        service.clear_requests();
        return seen.size();
    };
    for (int i = 0; i < 20; ++i)
        client->kernel_status("tester/one");
    // The worker runs only after the 20 calls above have finished and is joined before counting,
    // so the calls are sequential even though they come from two threads.
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i)
            client->kernel_status("tester/one");
    });
    worker.join();
    EXPECT_EQ(ports(), 1u);

    // A call made while a transfer of the same thread is under way gets a handle of its own.
    auto finished = kernel("tester/done", {"COMPLETE"});
    finished.log = {{"stdout", 0, "x\n", 0}};
    service.add_kernel(finished);
    std::string seen;
    // The third callback issues a status call the first time it runs, while the log transfer is
    // still under way on this thread.
    client->stream_kernel_log(
        "tester/done", [](const kaggle::LogEvent&) {},
        [&] {
            if (seen.empty())
                seen = client->kernel_status("tester/one").status;
            return false;
        });
    EXPECT_EQ(seen, "RUNNING");
}

TEST_F(KernelCalls, StatusFollowsTheRunAndAMissingStateIsQueued) {
    auto k = kernel("tester/one", {"QUEUED", "RUNNING", "ERROR"});
    k.failure_message = "boom";
    service.add_kernel(k);
    std::vector<std::string> seen;
    // Each call advances the run by one scripted status.
    for (int i = 0; i < 3; ++i)
        seen.push_back(client->kernel_status("tester/one").status);
    EXPECT_EQ(seen, (std::vector<std::string>{"QUEUED", "RUNNING", "ERROR"}));
    EXPECT_EQ(client->kernel_status("tester/one").failure_message, "boom");
    // The ref is split into userName and kernelSlug on the wire.
    EXPECT_EQ(service.requests(Call::GetKernelSessionStatus).front().json(),
              Json::parse(R"({"userName": "tester", "kernelSlug": "one"})"));

    // An empty scripted status is read by the client as QUEUED.
    service.add_kernel(kernel("tester/silent", {""}));
    auto silent = client->kernel_status("tester/silent");
    EXPECT_EQ(silent.status, "QUEUED");
    EXPECT_EQ(silent.failure_message, "");
    EXPECT_FALSE(silent.session_id.has_value());
}

// "{}" is the protocol's zero value, a queued run; an answer of another kind says nothing of
// the run and is an error, never a queued run.
// An answer that is not a JSON object says nothing of what was asked: it must never be read
// as one that left every field out (a run still queued, a push accepted, an empty output
// list, no quota, a stop that went through). "{}" is the protocol's zero value.
TEST_F(KernelCalls, AnAnswerThatIsNoObjectIsAnError) {
    service.add_kernel(kernel("tester/one", {"RUNNING"}));
    kaggle::SaveKernelRequest push;
    push.slug = "tester/one";
    push.text = "{}";
    struct Case {
        Call call;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {Call::GetKernelSessionStatus, [&] { client->kernel_status("tester/one"); }},
        {Call::SaveKernel, [&] { client->save_kernel(push); }},
        {Call::ListKernelSessionOutput, [&] { client->list_kernel_output("tester/one", ""); }},
        {Call::GetKernel, [&] { client->get_kernel("tester/one"); }},
        {Call::GetAcceleratorQuotaStatistics, [&] { client->accelerator_quota(); }},
        {Call::CancelKernelSession, [&] { client->cancel_kernel_session(7); }},
        {Call::ListDatasetFiles, [&] { client->list_dataset_files("tester/data", ""); }},
        {Call::GetDatasetStatus, [&] { client->dataset_status("tester/data"); }},
    };
    for (const Case& c : cases) {
        // Each body is valid JSON but not an object, including an array whose one element looks
        // like a real answer.
        for (const std::string body :
             {"[]", "\"x\"", "42", "null", "true", "[{\"status\": \"RUNNING\"}]"}) {
            SCOPED_TRACE(std::string(fake_kaggle::call_name(c.call)) + " answering " + body);
            // A 200 with a raw body, used up by the next call of that kind only.
            service.fail_next(c.call, failure(200, "", body));
            try {
                c.ask();
                // ADD_FAILURE rather than FAIL keeps both loops running, so every call and body
                // pair is checked.
                ADD_FAILURE() << "read as an answer";
            } catch (const kaggle::TransportError& e) {
                // The error has to name the call and say the answer was not a JSON object.
                EXPECT_NE(std::string(e.what()).find(std::string(fake_kaggle::call_name(c.call)) +
                                                     " answered with something that is not a "
                                                     "JSON object"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
    // "{}" is read as a queued run; the next, unscripted call gets the service's real RUNNING,
    // which shows the scripted answer was used once.
    service.fail_next(Call::GetKernelSessionStatus, failure(200, "", "{}"));
    EXPECT_EQ(client->kernel_status("tester/one").status, "QUEUED");
    EXPECT_EQ(client->kernel_status("tester/one").status, "RUNNING");
}

TEST_F(KernelCalls, MalformedRefsAreRefusedBeforeAnyRequest) {
    // Wrong segment counts, empty parts, a space, a leading dot or dash and a percent escape are
    // each refused.
    for (const std::string ref : {"a/b/c", "/slug", "owner/", "", "a//b", "slug", "own er/slug",
                                  "owner/.slug", "-owner/slug", "owner/sl%2Fug"}) {
        SCOPED_TRACE(ref);
        EXPECT_THROW(client->kernel_status(ref), support::ValueError);
    }
    // No request reaches the service for any of the refused refs.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(KernelCalls, ServiceRefusalsAreApiErrorsWithTheirStatus) {
    service.add_kernel(kernel("tester/one"));
    service.add_kernel(kernel("other/private"));
    struct Case {
        const char* name;
        std::optional<fake_kaggle::Failure> scripted;  // the answer of the next status call
        std::string ref;
        int status;
        std::string message;
    };
    // Same user, wrong key, against the same service.
    auto wrong_key = make_client(fake_kaggle::Credentials{"tester", "wrong-key-123"});
    const std::vector<Case> cases = {
        {"private kernel of someone else", std::nullopt, "other/private", 403, "Permission denied"},
        {"scripted server error", failure(500, "Internal Server Error"), "tester/one", 500,
         "Internal Server Error"},
        {"JSON error body on a 200",
         failure(200, "", R"({"code": 403, "message": "Forbidden by policy"})"), "tester/one", 403,
         "Forbidden by policy"},
        {"plain text error body", failure(502, "", "upstream broke"), "tester/one", 502,
         "upstream broke"},
        {"HTML error page", failure(404, "", "<html><body>Not here</body></html>"), "tester/one",
         404, "Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with no script relies on the service's own permission check for someone else's
        // private kernel.
        if (c.scripted)
            service.fail_next(Call::GetKernelSessionStatus, *c.scripted);
        try {
            client->kernel_status(c.ref);
            FAIL() << "no error";
        } catch (const kaggle::ApiError& e) {
            // A JSON error body on a 200 sets the status from its code, while an HTML page gives
            // way to the reason phrase of its status, "Not Found", and plain text is kept as the
            // message.
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    try {
        wrong_key->kernel_status("tester/one");
        FAIL() << "a wrong key was accepted";
    } catch (const kaggle::ApiError& e) {
        EXPECT_EQ(e.status(), 401);
        // The key must not appear in the error text.
        EXPECT_EQ(std::string(e.what()).find("wrong-key-123"), std::string::npos);
    }
}

TEST_F(KernelCalls, AShortRetryAfterIsWaitedOutALongOneIsReported) {
    service.add_kernel(kernel("tester/one"));
    fake_kaggle::Failure busy;
    busy.status = 429;
    busy.message = "Too Many Requests";
    busy.headers = {{"Retry-After", "1"}};
    service.fail_next(Call::GetKernelSessionStatus, busy);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->kernel_status("tester/one").status, "QUEUED");
    // The call waited out the one-second Retry-After, with some slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // Two requests: the refused one and the retry.
    EXPECT_EQ(service.requests(Call::GetKernelSessionStatus).size(), 2u);

    service.clear_requests();
    // A two-minute wait is not waited out; it comes back to the caller with the value carried on
    // the error.
    busy.headers = {{"Retry-After", "120"}};
    service.fail_next(Call::GetKernelSessionStatus, busy);
    try {
        client->kernel_status("tester/one");
        FAIL() << "no error";
    } catch (const kaggle::ApiError& e) {
        EXPECT_EQ(e.status(), 429);
        EXPECT_EQ(e.retry_after(), std::chrono::seconds(120));
    }
    // No retry was sent for the long wait.
    EXPECT_EQ(service.requests(Call::GetKernelSessionStatus).size(), 1u);
}

TEST_F(KernelCalls, NoAnswerIsATransportErrorThatNeverShowsTheKey) {
    service.add_kernel(kernel("tester/one"));
    // The answer is held back 10 s, longer than the 1 s limit of the client below.
    service.delay_next(Call::GetKernelSessionStatus, 10s);
    kaggle::Options short_timeout;
    short_timeout.rpc_timeout = 1s;
    // 1 s differs from the default, so make_client keeps it instead of putting in 20 s.
    auto impatient = make_client(short_timeout);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(impatient->kernel_status("tester/one"), kaggle::TransportError);
    // The call gave up well before the answer was due.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Nothing listens on the port a stopped service had.
    fake_kaggle::Service gone;
    std::string url = gone.base_url();
    // Once stopped, its port has no listener, so connecting fails.
    gone.stop();
    kaggle::Options elsewhere;
    elsewhere.endpoint = url;
    auto nowhere = make_client(elsewhere);
    try {
        nowhere->kernel_status("tester/one");
        FAIL() << "no error";
    } catch (const kaggle::TransportError& e) {
        std::string text = e.what();
        // The transport error names the call that failed.
        EXPECT_NE(text.find("GetKernelSessionStatus"), std::string::npos) << text;
        EXPECT_EQ(text.find(service.credentials().key), std::string::npos) << text;
    }
}

// Under a caller's deadline a call gets the time left, never less than the floor, and tells
// a cut at the deadline from the client's own limit; the guard holds on its thread only.
TEST_F(KernelCalls, ACallDeadlineCutsTheCallAtTheTimeLeft) {
    service.add_kernel(kernel("tester/one", {"RUNNING"}));
    // Delays are queued for later status calls; the first call meets the 15 s one.
    service.delay_next(Call::GetKernelSessionStatus, 15s);
    service.delay_next(Call::GetKernelSessionStatus, 1s, 2);  // shorter than the floor
    {
        // CallDeadline acts as a scoped guard, and leaving the block removes it; here the deadline
        // is already past, so the call runs only for the floor and is cut as DeadlineReached, not
        // as a timeout of the client.
        const kaggle::CallDeadline bound(std::chrono::steady_clock::now());  // already due
        EXPECT_THROW(client->kernel_status("tester/one"), kaggle::DeadlineReached);
    }
    // Without the guard the client's own limit (20 s here) holds and the answer comes.
    EXPECT_EQ(client->kernel_status("tester/one").status, "RUNNING");
    // The floor: a call made at the deadline still has time to be answered.
    {
        const kaggle::CallDeadline bound(std::chrono::steady_clock::now() - 1h);
        // A deadline an hour gone still gets the floor, which is long enough for the one-second
        // delay.
        EXPECT_EQ(client->kernel_status("tester/one").status, "RUNNING");
    }
}

TEST_F(KernelCalls, CancelByRefIsUnavailableCancelBySessionIsSent) {
    auto k = kernel("tester/one", {"RUNNING"});
    k.session_id = 77;
    service.add_kernel(k);
    // Cancelling by ref is refused on the client side, with no request sent.
    EXPECT_THROW(client->cancel_kernel("tester/one"), kaggle::Unavailable);
    EXPECT_TRUE(service.requests().empty());

    client->cancel_kernel_session(77);
    EXPECT_EQ(only(Call::CancelKernelSession).json(), Json::parse(R"({"kernelSessionId": 77})"));
    // The service records the cancel against the kernel that owns session 77.
    EXPECT_EQ(service.kernel_status("tester/one"), "CANCEL_ACKNOWLEDGED");
    try {
        client->cancel_kernel_session(5);
        FAIL() << "no error";
    } catch (const kaggle::ApiError& e) {
        // An unknown session id comes back as an ApiError with the service's message.
        EXPECT_EQ(e.message(), "Kernel session 5 not found");
    }
}

TEST_F(KernelCalls, PullKernelWritesTheNotebookAndItsMetadata) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.notebook_source = R"({"cells": [], "nbformat": 4})";
    k.enable_gpu = true;
    k.machine_shape = "NvidiaTeslaT4";
    k.docker_image = "gcr.io/kaggle-gpu-images/python:v155";
    service.add_kernel(k);
    TempDir dest;
    // The "nb" folder does not exist beforehand; the notebook is named after the slug with
    // ".ipynb", and true asks for the metadata file as well.
    fs::path path = client->pull_kernel("tester/one", dest / "nb", true).notebook.value();
    EXPECT_EQ(path, dest / "nb" / "one.ipynb");
    EXPECT_EQ(read_file(path), k.notebook_source);
    Json meta = Json::parse(read_file(dest / "nb" / "kernel-metadata.json"));
    EXPECT_EQ(meta["id"], "tester/one");
    EXPECT_EQ(meta["code_file"], "one.ipynb");
    EXPECT_EQ(meta["enable_gpu"], true);
    // so that a later push keeps the machine and the image
    EXPECT_EQ(meta["machine_shape"], "NvidiaTeslaT4");
    EXPECT_EQ(meta["docker_image"], "gcr.io/kaggle-gpu-images/python:v155");
    EXPECT_EQ(only(Call::GetKernel).json(),
              Json::parse(R"({"userName": "tester", "kernelSlug": "one"})"));

    TempDir bare;
    // With false only the notebook is written.
    client->pull_kernel("tester/one", bare.path(), false);
    EXPECT_FALSE(fs::exists(bare / "kernel-metadata.json"));
    EXPECT_TRUE(fs::exists(bare / "one.ipynb"));
}

TEST_F(KernelCalls, PulledMetadataLeavesOutAnImageAndMachineTheKernelLacks) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.notebook_source = R"({"cells": []})";
    service.add_kernel(k);
    TempDir dest;
    ASSERT_TRUE(client->pull_kernel("tester/one", dest.path(), true).notebook.has_value());
    Json meta = Json::parse(read_file(dest / "kernel-metadata.json"));
    // A kernel without a machine or image gets no such key at all, rather than an empty value.
    EXPECT_FALSE(meta.contains("machine_shape")) << meta.dump();
    EXPECT_FALSE(meta.contains("docker_image")) << meta.dump();
}

// A kernel whose GetKernel answer carries no source has no notebook to write: nothing lands
// in the folder, not even an empty file or the metadata.
TEST_F(KernelCalls, PullWithoutASourceWritesNothing) {
    auto k = kernel("tester/one", {"RUNNING"});
    service.add_kernel(k);  // never pushed, no executed notebook
    TempDir dest;
    // No notebook path comes back and the folder stays empty.
    EXPECT_EQ(client->pull_kernel("tester/one", dest.path(), true).notebook, std::nullopt);
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

TEST_F(KernelCalls, WholeLogComesFromTheOutputListing) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.log = {{"stdout", 0.5, "hello\n", 0}, {"stderr", 1.0, "warn\n", 0}};
    service.add_kernel(k);
    // The log is returned as JSON text: an array of entries with their data and stream_name.
    Json log = Json::parse(client->kernel_log("tester/one"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["data"], "hello\n");
    EXPECT_EQ(log[1]["stream_name"], "stderr");
    // Asked as Kaggle's own client asks: the kernel alone, no page size.
    EXPECT_EQ(only(Call::ListKernelSessionOutput).json(),
              Json::parse(R"({"userName": "tester", "kernelSlug": "one"})"));
}

// The log read as the answer arrives is the same text, and every failure the same error with
// the same text, as the log read from the held answer.
TEST_F(KernelCalls, TheLogReadAsItArrivesIsTheWholeLogAndFailsAlike) {
    auto k = kernel("tester/one", {"COMPLETE"});
    for (int i = 0; i < 3000; ++i)
        k.log.push_back({"stdout", i * 0.5, "line " + std::to_string(i) + " \"q\" \xc3\xa9\n", 0});
    service.add_kernel(k);
    std::string pieces;
    std::size_t count = 0;
    client->read_kernel_log("tester/one", [&](std::string_view piece) {
        pieces += piece;
        ++count;
    });
    // The pieces joined together equal the whole log read from the held answer.
    EXPECT_EQ(pieces, client->kernel_log("tester/one"));
    EXPECT_GT(count, 1u);  // handed on as it came, not at the end

    // A server error, a JSON error on a 200, truncated JSON, a log string with an invalid escape,
    // and plain text on a 200.
    const std::pair<const char*, fake_kaggle::Failure> failures[] = {
        {"a server error", failure(500, "Internal Server Error")},
        {"a JSON error body on a 200", failure(200, "", R"({"code": 403, "message": "Forbidden"})")},
        {"an answer that is not JSON", failure(200, "", R"({"log": "abc", )")},
        {"a log text that is not JSON text", failure(200, "", R"({"log": "a\qb"})")},
        {"plain text on a 200", failure(200, "", "upstream broke")},
    };
    // Reduces a failure to its kind, status and text so that the two reading paths can be compared
    // as strings; any other exception propagates out of the test.
    const auto error_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const kaggle::ApiError& e) {
            return "ApiError " + std::to_string(e.status()) + ": " + e.what();
        } catch (const kaggle::TransportError& e) {
            return std::string("TransportError: ") + e.what();
        }
        return "no error";
    };
    for (const auto& [name, scripted] : failures) {
        SCOPED_TRACE(name);
        // The script is set twice because each call uses one up.
        service.fail_next(Call::ListKernelSessionOutput, scripted);
        const std::string held = error_of([&] { client->kernel_log("tester/one"); });
        service.fail_next(Call::ListKernelSessionOutput, scripted);
        const std::string streamed = error_of(
            [&] { client->read_kernel_log("tester/one", [](std::string_view) {}); });
        EXPECT_NE(held, "no error");
        EXPECT_EQ(streamed, held);
    }
}

TEST_F(KernelCalls, QuotaDurationsAreSeconds) {
    // Durations arrive as strings of seconds with an "s" suffix.
    service.set_quota(Json::parse(R"({"quotaRefreshTime": "2026-06-08T00:00:00Z",
        "gpuQuota": {"timeUsed": "151.500s", "timeReserved": "0s",
                     "totalTimeAllowed": "108000s", "minimumTimeAllowed": "3600s",
                     "isPayToScaleEnabled": true, "hasEverRun": true}})"));
    kaggle::AcceleratorQuota quota = client->accelerator_quota();
    ASSERT_TRUE(quota.gpu_quota.has_value());
    // "151.500s" gives exactly 151.5, so a plain equality is used.
    EXPECT_EQ(quota.gpu_quota->time_used, 151.5);
    EXPECT_EQ(quota.gpu_quota->total_time_allowed, 108000);
    EXPECT_DOUBLE_EQ(quota.gpu_quota->minimum_time_allowed, 3600);
    EXPECT_TRUE(quota.gpu_quota->is_pay_to_scale_enabled);
    EXPECT_TRUE(quota.gpu_quota->has_ever_run);
    EXPECT_FALSE(quota.tpu_quota.has_value());
    EXPECT_EQ(quota.quota_refresh_time, "2026-06-08T00:00:00Z");
    // The quota call sends an empty JSON object.
    EXPECT_EQ(only(Call::GetAcceleratorQuotaStatistics).body, "{}");
}

TEST_F(KernelCalls, QuotaValuesNotSentStayAbsent) {
    // An account that never ran anything gets no time used; null counts as not sent.
    service.set_quota(Json::parse(R"({"gpuQuota": {"totalTimeAllowed": "0s"},
        "tpuQuota": {"timeUsed": null, "hasEverRun": false}})"));
    kaggle::AcceleratorQuota quota = client->accelerator_quota();
    ASSERT_TRUE(quota.gpu_quota && quota.tpu_quota);
    EXPECT_EQ(quota.gpu_quota->time_used, std::nullopt);
    EXPECT_EQ(quota.gpu_quota->total_time_allowed, 0.0);
    EXPECT_EQ(quota.tpu_quota->time_used, std::nullopt);
    EXPECT_EQ(quota.tpu_quota->total_time_allowed, std::nullopt);
    // A missing refresh time reads as an empty string.
    EXPECT_EQ(quota.quota_refresh_time, "");
}

TEST_F(KernelCalls, OneClientServesManyThreadsAtOnce) {
    service.add_kernel(kernel("tester/one", {"RUNNING"}));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Eight threads run five calls each, all at once on the one client, so 40 answers are
    // expected.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (client->kernel_status("tester/one").status == "RUNNING")
                    ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
