// ctest-labels: threads
// The fake Kaggle service itself, driven with cpp-httplib's client: the behaviour the Kaggle
// client's wire tests and the end-to-end tests rely on.
#include "fake_kaggle/fake_kaggle.h"
#include "support/sync.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using fake_kaggle::Call;
using fake_kaggle::Json;
using namespace std::chrono_literals;

// Path prefixes for the two RPC services; each call appends a method name, as in KERNELS +
// "ListKernels".
constexpr const char* KERNELS = "/v1/kernels.KernelsApiService/";
constexpr const char* DATASETS = "/v1/datasets.DatasetApiService/";

// A client bound to one origin, with every wait bounded, generously: on a loaded machine a
// large answer can take seconds to be built and read.
std::unique_ptr<httplib::Client> client(const std::string& base) {
    auto c = std::make_unique<httplib::Client>(base);
    // Connecting gets 10 s, while reading and writing get 60 s each: answers such as the 3 MiB log
    // in OnlySmallAnswersAreCompressed must be built and read within these limits.
    c->set_connection_timeout(10s);
    c->set_read_timeout(60s);
    c->set_write_timeout(60s);
    return c;
}

// Each test gets a fresh Service and one client for its API origin, logged in with that service's
// own credentials. Requests made through post and post_json therefore pass the key check unless a
// test builds a client of its own.
class FakeServiceTest : public ::testing::Test {
  protected:
    FakeServiceTest() {
        // By the time the constructor body runs, service_ is fully constructed, so its base URL
        // and credentials are ready to use here.
        api_ = client(service_.base_url());
        auto creds = service_.credentials();
        api_->set_basic_auth(creds.username, creds.key);
    }

    // The JSON body is sent with dump(). The raw Result is returned so that callers can check
    // statuses other than 200, such as 302, 403 or 503.
    httplib::Result post(const std::string& path, const Json& body) {
        return api_->Post(path, body.dump(), "application/json");
    }

    // Fails the test, naming the path, when there is no answer or when the status is not 200, then
    // parses the body. When there is no answer, it returns an empty Json instead of dereferencing
    // a Result that has none.
    Json post_json(const std::string& path, const Json& body) {
        auto res = post(path, body);
        EXPECT_TRUE(res) << path;
        if (!res)
            return Json();
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        return Json::parse(res->body);
    }

    // Returns "<absent>" when the answer has no status key. This lets a test tell an omitted
    // status apart from any real value.
    std::string status_of(const std::string& owner, const std::string& slug) {
        auto answer = post_json(std::string(KERNELS) + "GetKernelSessionStatus",
                                {{"userName", owner}, {"kernelSlug", slug}});
        return answer.value("status", "<absent>");
    }

    // Declared before api_, so members are destroyed in reverse order: the client goes first and
    // the service it talks to goes last.
    fake_kaggle::Service service_;
    std::unique_ptr<httplib::Client> api_;
};

// Each case uses a fresh client, so no login carries over from the case before it. The five cases
// give one 200 and four 401 answers.
TEST_F(FakeServiceTest, OnlyTheAcceptedKeyPassesTheApiOrigin) {
    auto creds = service_.credentials();
    struct Case {
        const char* name;
        // nullopt means set_basic_auth is never called, so the request carries no Authorization
        // header at all.
        std::optional<std::pair<std::string, std::string>> login;
        int status;
    };
    const Case cases[] = {
        {"accepted pair", std::pair{creds.username, creds.key}, 200},
        {"wrong key", std::pair{creds.username, creds.key + "x"}, 401},
        {"wrong user", std::pair{std::string("someone"), creds.key}, 401},
        {"empty key", std::pair{creds.username, std::string()}, 401},
        {"no header", std::nullopt, 401},
    };
    for (const auto& c : cases) {
        auto cli = client(service_.base_url());
        if (c.login)
            cli->set_basic_auth(c.login->first, c.login->second);
        auto res = cli->Post(std::string(KERNELS) + "ListKernels", "{}", "application/json");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        // A refused request must carry exactly this JSON body, not only the 401 status.
        if (c.status == 401) {
            EXPECT_EQ(Json::parse(res->body),
                      Json::parse(R"({"code":401,"message":"Unauthorized"})"))
                << c.name;
        }
    }
    // Refused requests are recorded as well: five cases must give five recorded ListKernels calls.
    EXPECT_EQ(service_.requests(Call::ListKernels).size(), std::size(cases));
}

TEST_F(FakeServiceTest, StatusCallsWalkTheSequenceAndAPushStartsANewRun) {
    fake_kaggle::Kernel k;
    k.ref = "tester/walk";
    // Each status call takes the next entry. The empty entry yields an answer without a status
    // key, which status_of reports as "<absent>".
    k.statuses = {"QUEUED", "RUNNING", "", "ERROR"};
    k.failure_message = "boom";
    service_.add_kernel(k);

    EXPECT_EQ(status_of("tester", "walk"), "QUEUED");
    EXPECT_EQ(status_of("tester", "walk"), "RUNNING");
    EXPECT_EQ(status_of("tester", "walk"), "<absent>");  // an empty status is left out
    EXPECT_EQ(status_of("tester", "walk"), "ERROR");
    EXPECT_EQ(status_of("tester", "walk"), "ERROR");  // the last one stays
    // This is the sixth call, which sits on the last entry ERROR; that answer also carries
    // failureMessage.
    auto last = post_json(std::string(KERNELS) + "GetKernelSessionStatus",
                          {{"userName", "tester"}, {"kernelSlug", "walk"}});
    EXPECT_EQ(last.value("failureMessage", ""), "boom");

    // Pushing an existing kernel raises its version from 1 to 2 and starts the status sequence
    // over from QUEUED.
    auto pushed = post_json(std::string(KERNELS) + "SaveKernel",
                            {{"slug", "tester/walk"}, {"newTitle", "Walk"}, {"text", "{}"}});
    EXPECT_EQ(pushed.value("ref", ""), "tester/walk");
    EXPECT_EQ(pushed.value("versionNumber", 0), 2);
    EXPECT_EQ(status_of("tester", "walk"), "QUEUED");

    // Explicit moves, for tests that drive the run themselves.
    service_.set_status("tester/walk", "CANCEL_ACKNOWLEDGED");
    // Reads the state through the service's own accessor rather than through the HTTP API.
    EXPECT_EQ(service_.kernel_status("tester/walk"), "CANCEL_ACKNOWLEDGED");

    // A refused push answers 200 with `error` and leaves the kernel as it was.
    k.push_answer = {{"error", "Notebook too large"}};
    // Adding the same ref again replaces the kernel with k as configured, now with push_answer
    // set, so its version reads 1 again.
    service_.add_kernel(k);
    // Only the slug is sent; the answer comes from the scripted push_answer.
    auto refused = post_json(std::string(KERNELS) + "SaveKernel", {{"slug", "tester/walk"}});
    EXPECT_EQ(refused.value("error", ""), "Notebook too large");
    EXPECT_EQ(service_.kernel("tester/walk")->version, 1);

    // Someone else's private kernel, or a misspelt one, is refused with 403.
    fake_kaggle::Kernel other;
    // This kernel's owner is "someone", not the "tester" owner used by the other kernels in this
    // test.
    other.ref = "someone/secret";
    service_.add_kernel(other);
    // Each ref is split at its first '/': "someone/secret" becomes userName "someone" and
    // kernelSlug "secret".
    for (const char* slug : {"someone/secret", "tester/nope"}) {
        auto ref = std::string(slug);
        auto res = post(std::string(KERNELS) + "GetKernelSessionStatus",
                        {{"userName", ref.substr(0, ref.find('/'))},
                         {"kernelSlug", ref.substr(ref.find('/') + 1)}});
        ASSERT_TRUE(res);
        // Both a private kernel and a missing one get 403, so the answer does not reveal which of
        // the two it was.
        EXPECT_EQ(res->status, 403) << slug;
    }
}

// A whole live-log answer.
struct StreamRead {
    std::string body;
    std::string content_type;
    // Stays 0 when no response headers arrive.
    int status = 0;
    // Becomes false when the transfer is cut, whether by a Drop script, a stop() or a timeout.
    bool complete = false;  // the answer ended as the protocol allows (no transport error)
};

// `on_data` is called after every chunk (a test uses it to learn that the stream is live).
StreamRead read_stream(const fake_kaggle::Service& service, const std::string& ref,
                       const std::function<void()>& on_data = {}) {
    // Each read builds its own client, so it can run on another thread while the fixture's api_
    // remains in use.
    auto cli = client(service.base_url());
    auto creds = service.credentials();
    cli->set_basic_auth(creds.username, creds.key);
    StreamRead out;
    // The response handler records the status and Content-Type before any body arrives. The
    // content receiver then appends each chunk as it comes.
    auto res = cli->Get(
        "/v1/kernels/logs/stream/" + ref, httplib::Headers{{"Accept", "text/event-stream, */*"}},
        [&](const httplib::Response& r) {
            out.status = r.status;
            out.content_type = r.get_header_value("Content-Type");
            // Returning true from either handler lets the transfer continue; returning false would
            // cancel it.
            return true;
        },
        [&](const char* data, std::size_t n) {
            out.body.append(data, n);
            if (on_data)
                on_data();
            return true;
        });
    // The Result converts to false when the transfer did not end normally.
    out.complete = static_cast<bool>(res);
    return out;
}

// The fourth field of each log entry is the step at which that event exists. The two step-0 events
// are there from the start; "later" is step 1 and appears only once the run has advanced.
TEST_F(FakeServiceTest, LiveLogReplaysFromTheFirstEventAndEndsWithEndOfLog) {
    fake_kaggle::Kernel k;
    k.ref = "tester/live";
    k.statuses = {"RUNNING", "COMPLETE"};
    // With auto_advance off, the run moves only when the test calls advance_status below.
    k.auto_advance = false;
    k.log = {
        {"stdout", 1.0, "one\n", 0}, {"stderr", 2.0, "two\n", 0}, {"stdout", 3.0, "later\n", 1}};
    service_.add_kernel(k);
    // The exact wire form of each event: "data: ", compact JSON with the time written as 1.0, then
    // a blank line.
    const std::string first_two =
        "data: {\"stream_name\":\"stdout\",\"time\":1.0,\"data\":\"one\\n\"}\n\n"
        "data: {\"stream_name\":\"stderr\",\"time\":2.0,\"data\":\"two\\n\"}\n\n";

    // While the run is live: the events so far, then whatever comes, then END_OF_LOG.
    support::Event streaming;
    // The read runs on its own thread because the stream stays open until the run ends.
    auto live = std::async(std::launch::async, [&] {
        return read_stream(service_, "tester/live", [&] { streaming.set(); });
    });
    // Waits for the first chunk, so the append below happens while the stream is already live and
    // not before it connects.
    ASSERT_TRUE(streaming.wait_for(5s));
    // This event is added with step 0 while the run is still RUNNING. It must reach the open
    // stream after the two events that were replayed first.
    service_.append_log("tester/live", {"stdout", 2.5, "appended\n", 0});
    service_.advance_status("tester/live");  // COMPLETE: the step-1 event exists now too
    // Reaching COMPLETE ends the stream with END_OF_LOG, which lets the reader return.
    ASSERT_EQ(live.wait_for(10s), std::future_status::ready);
    auto got = live.get();
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.content_type, "text/event-stream");
    // Keep-alive comment lines may come in between; the events and their order may not vary.
    std::string events;
    // Splits the body into blocks that each end in "\n\n". Only blocks that begin with "data: "
    // are kept, so keep-alive comments cannot affect the comparison.
    for (std::size_t at = 0; at < got.body.size();) {
        auto end = got.body.find("\n\n", at);
        // If no "\n\n" remains, substr(at, npos) takes the rest of the body. Otherwise the length
        // end + 2 - at includes the terminator.
        auto line = got.body.substr(at, end == std::string::npos ? end : end + 2 - at);
        // rfind with a position of 0 can only match at the start, so this is a starts-with test.
        if (line.rfind("data: ", 0) == 0)
            events += line;
        at = end == std::string::npos ? got.body.size() : end + 2;
    }
    EXPECT_EQ(events,
              first_two +
                  "data: {\"stream_name\":\"stdout\",\"time\":2.5,\"data\":\"appended\\n\"}\n\n"
                  "data: {\"stream_name\":\"stdout\",\"time\":3.0,\"data\":\"later\\n\"}\n\n"
                  "data: END_OF_LOG\n\n");

    // After the end: the whole log as a JSON array, again from the first event.
    auto ended = read_stream(service_, "tester/live");
    // Once the run has ended, the same URL answers with plain JSON instead of an event stream.
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.content_type, "application/json");
    auto array = Json::parse(ended.body);
    // Four events: the three configured ones plus the appended one. END_OF_LOG is not one of them.
    ASSERT_EQ(array.size(), 4u);
    EXPECT_EQ(array[0]["data"], "one\n");
    EXPECT_EQ(array[3]["data"], "later\n");
}

TEST_F(FakeServiceTest, ScriptedStreamsDropStallOrAreMissing) {
    fake_kaggle::Kernel k;
    k.ref = "tester/flaky";
    // With a single RUNNING status, the run never ends, so only the stream script decides how each
    // read stops.
    k.statuses = {"RUNNING"};
    k.log = {{"stdout", 1.0, "one\n", 0}, {"stdout", 2.0, "two\n", 0}};
    service_.add_kernel(k);

    // Drop: the first event, then the connection is cut without END_OF_LOG.
    service_.set_stream_script("tester/flaky", {fake_kaggle::StreamMode::Drop, 1});
    // The Drop script with a count of 1 sends one event and then cuts the connection.
    auto dropped = read_stream(service_, "tester/flaky");
    EXPECT_FALSE(dropped.complete);
    EXPECT_NE(dropped.body.find("one"), std::string::npos);
    EXPECT_EQ(dropped.body.find("two"), std::string::npos);

    // Unavailable: 404 without a JSON error body.
    service_.set_stream_script("tester/flaky", {fake_kaggle::StreamMode::Unavailable});
    // The Unavailable script answers before any event is sent.
    auto missing = read_stream(service_, "tester/flaky");
    EXPECT_EQ(missing.status, 404);
    // With no callback and allow_exceptions set to false, nlohmann's parse returns a discarded
    // value instead of throwing, so a non-JSON body passes this check.
    EXPECT_TRUE(Json::parse(missing.body, nullptr, false).is_discarded());
}

// Uses its own service rather than the fixture, so that stop() can be called partway through the
// test and the service destroyed afterwards.
TEST(FakeServiceStop, StopEndsAStalledStreamPromptly) {
    auto service = std::make_unique<fake_kaggle::Service>();
    fake_kaggle::Kernel k;
    k.ref = "tester/stuck";
    k.statuses = {"RUNNING"};
    k.log = {{"stdout", 1.0, "only\n", 0}};
    service->add_kernel(k);
    // After its one event, the Stall script holds the connection open for 60 s.
    service->set_stream_script("tester/stuck", {fake_kaggle::StreamMode::Stall, 1, 60s});

    auto reader = std::async(std::launch::async, [&] {
        auto cli = client(service->base_url());
        auto creds = service->credentials();
        cli->set_basic_auth(creds.username, creds.key);
        cli->set_read_timeout(30s);  // longer than the test may take: stop() must end it
        std::string body;
        auto res =
            cli->Get("/v1/kernels/logs/stream/tester/stuck", [&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
        return std::pair{static_cast<bool>(res), body};
    });
    // Waits until the service has recorded the stream request, so that stop() below meets a live,
    // stalled stream.
    ASSERT_TRUE(service->wait_for_requests(Call::LogStream, 1, 5s));
    // No result within 300 ms shows that the stream really stalls.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);  // it really stalls
    auto started = std::chrono::steady_clock::now();
    service->stop();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    // Eight seconds is far below both the 60 s stall and the 30 s read timeout, so only stop() can
    // have ended the read in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    auto [complete, body] = reader.get();
    // Cut by stop(), the read is not complete, but the one event sent before the stall was
    // received.
    EXPECT_FALSE(complete);
    EXPECT_NE(body.find("only"), std::string::npos);
}

TEST_F(FakeServiceTest, DatasetDownloadRedirectsToACredentialFreeOrigin) {
    fake_kaggle::Dataset d;
    d.ref = "tester/tiny";
    d.files = {{"a.csv", "x,y\n1,2\n"}};
    // The entry name climbs out of the extraction directory, and the archive must carry it
    // unchanged.
    d.extra_archive_entries = {{"../escape.txt", "bad", false}};
    service_.add_dataset(d);

    auto res = post(std::string(DATASETS) + "DownloadDataset",
                    {{"ownerSlug", "tester"}, {"datasetSlug", "tiny"}});
    ASSERT_TRUE(res);
    // The answer is a redirect rather than the archive itself.
    ASSERT_EQ(res->status, 302);
    auto location = res->get_header_value("Location");
    // Location must begin with the download origin followed by "/", which keeps the path below it.
    ASSERT_EQ(location.rfind(service_.download_base_url() + "/", 0), 0u) << location;

    // Cutting off the base leaves the path with its leading "/".
    auto path = location.substr(service_.download_base_url().size());
    // A fresh client with no basic auth, so the download request carries no credentials.
    auto archive = client(service_.download_base_url())->Get(path);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 200);
    EXPECT_EQ(archive->get_header_value("Content-Type"), "application/zip");
    // The archive holds the hostile name byte for byte.
    EXPECT_NE(archive->body.find("../escape.txt"), std::string::npos);
    // The archive must equal make_zip over the dataset file followed by the extra entry, in that
    // order and with that timestamp argument.
    EXPECT_EQ(archive->body, fake_kaggle::make_zip(
                                 {{"a.csv", "x,y\n1,2\n", false}, {"../escape.txt", "bad", false}},
                                 1777622400));  // the dataset's default last update

    // The recorder tells the origins apart: the API call carried the key, the download none.
    auto api_calls = service_.requests(Call::DownloadDataset);
    ASSERT_EQ(api_calls.size(), 1u);
    EXPECT_FALSE(api_calls[0].download_origin);
    EXPECT_TRUE(api_calls[0].header("authorization").has_value());
    auto downloads = service_.requests(Call::DatasetArchive);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_TRUE(downloads[0].download_origin);
    EXPECT_FALSE(downloads[0].header("Authorization").has_value());
}

TEST_F(FakeServiceTest, BrokenUploadResumesFromWhatArrived) {
    const std::string bytes = "0123456789";
    // The upload start returns a createUrl on the download origin, plus a token that CreateDataset
    // uses later.
    auto started = post_json(std::string("/v1/blobs.BlobApiService/StartBlobUpload"),
                             {{"type", "DATASET"}, {"name", "digits.txt"}, {"contentLength", 10}});
    auto url = started.value("createUrl", "");
    ASSERT_EQ(url.rfind(service_.download_base_url(), 0), 0u);
    auto put_path = url.substr(service_.download_base_url().size());
    auto up = client(service_.download_base_url());

    // The next BlobPut keeps only its first four bytes and answers 503.
    fake_kaggle::Failure broken;
    broken.status = 503;
    broken.keep_bytes = 4;
    service_.fail_next(Call::BlobPut, broken);
    auto first = up->Put(put_path, bytes, "application/octet-stream");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503);

    auto query = up->Put(put_path, httplib::Headers{{"Content-Range", "bytes */10"}}, "",
                         "application/octet-stream");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 308);
    EXPECT_EQ(query->get_header_value("Range"), "bytes=0-3");

    // Resumes at byte 4 and sends "456789", the last six bytes. The answer 200 means all ten bytes
    // are now in.
    auto rest = up->Put(put_path, httplib::Headers{{"Content-Range", "bytes 4-9/10"}},
                        bytes.substr(4), "application/octet-stream");
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 200);

    // The file is referred to only by its upload token; its name comes from StartBlobUpload.
    auto created = post_json(std::string(DATASETS) + "CreateDataset",
                             {{"ownerSlug", "tester"},
                              {"slug", "digits"},
                              {"title", "Digits"},
                              {"files", {{{"token", started.value("token", "")}}}}});
    EXPECT_EQ(created.value("status", ""), "ok");
    auto made = service_.dataset("tester/digits");
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->files.size(), 1u);
    EXPECT_EQ(made->files[0].name, "digits.txt");
    EXPECT_EQ(made->files[0].content, bytes);

    // Every byte arrived and only the answer failed: the status query finds the upload done.
    auto again = post_json(std::string("/v1/blobs.BlobApiService/StartBlobUpload"),
                           {{"type", "DATASET"}, {"name", "all.txt"}, {"contentLength", 10}});
    auto again_path = again.value("createUrl", "").substr(service_.download_base_url().size());
    // Keeping all ten bytes means only the answer fails. The status query then reports the upload
    // as done with 200 instead of 308.
    broken.keep_bytes = 10;
    service_.fail_next(Call::BlobPut, broken);
    auto lost = up->Put(again_path, bytes, "application/octet-stream");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, 503);
    auto done = up->Put(again_path, httplib::Headers{{"Content-Range", "bytes */10"}}, "",
                        "application/octet-stream");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    // The second upload, the most recent one, is the entry at the back of the list.
    EXPECT_TRUE(service_.uploads().back().complete);
}

TEST_F(FakeServiceTest, OnlySmallAnswersAreCompressed) {
    fake_kaggle::Kernel k;
    k.ref = "tester/big";
    k.statuses = {"COMPLETE"};
    // One log entry of 3 << 20 = 3,145,728 bytes makes the output listing large.
    k.log = {{"stdout", 0, std::string(3 << 20, 'x'), 0}};
    service_.add_kernel(k);
    // With decompression off, Content-Encoding stays visible and each body arrives exactly as it
    // was sent.
    api_->set_decompress(false);
    httplib::Headers gzip = {{"Accept-Encoding", "gzip, br"}};
    auto call = [&](const char* method, const Json& body) {
        auto res = api_->Post(std::string(KERNELS) + method, gzip, body.dump(), "application/json");
        EXPECT_TRUE(res) << method;
        return res;
    };
    auto small = call("GetKernelSessionStatus", {{"userName", "tester"}, {"kernelSlug", "big"}});
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->has_header("Content-Encoding"));
    auto large = call("ListKernelSessionOutput", {{"userName", "tester"}, {"kernelSlug", "big"}});
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->has_header("Content-Encoding"));
    // The log field is a string that itself holds a JSON array, so it is parsed twice.
    EXPECT_EQ(Json::parse(Json::parse(large->body)["log"].get<std::string>())[0]["data"]
                  .get<std::string>()
                  .size(),
              std::size_t{3} << 20);
}

TEST_F(FakeServiceTest, ListsComeInPages) {
    // Twenty-three datasets give one full page of 20 followed by a page of 3.
    for (int i = 0; i < 23; ++i) {
        fake_kaggle::Dataset d;
        d.ref = "tester/set-" + std::to_string(i);
        d.files.push_back({"f" + std::to_string(i), "x"});
        service_.add_dataset(d);
    }
    struct Case {
        const char* path;
        Json request;
        const char* list;
        std::size_t size;
        const char* next;  // "" when the answer carries no nextPageToken
    };
    const Case cases[] = {
        {"ListDatasets", {{"group", "DATASET_SELECTION_GROUP_MY"}}, "datasets", 20, "2"},
        {"ListDatasets", {{"group", "DATASET_SELECTION_GROUP_MY"}, {"page", 2}}, "datasets", 3, ""},
        {"ListDatasets", {{"search", "SET-2"}}, "datasets", 4, ""},  // 2, 20, 21, 22
        {"ListDatasetFiles",
         {{"ownerSlug", "tester"}, {"datasetSlug", "set-1"}},
         "datasetFiles",
         1,
         ""},
    };
    for (const auto& c : cases) {
        auto answer = post_json(std::string(DATASETS) + c.path, c.request);
        // A missing list counts as empty, and a missing token compares equal to "".
        EXPECT_EQ(answer.value(c.list, Json::array()).size(), c.size) << c.request.dump();
        EXPECT_EQ(answer.value("nextPageToken", ""), c.next) << c.request.dump();
    }
}

TEST_F(FakeServiceTest, OutputFilesKeepTheirNamesAndCanBeCutShort) {
    fake_kaggle::Kernel k;
    k.ref = "tester/out";
    // The names climb out, are absolute or sit in a subdirectory, and all must come back
    // unchanged.
    k.outputs = {{"../up.txt", "0123456789"}, {"/abs.txt", "abs"}, {"dir/ok.txt", "ok"}};
    service_.add_kernel(k);

    auto first = post_json(std::string(KERNELS) + "ListKernelSessionOutput",
                           {{"userName", "tester"}, {"kernelSlug", "out"}, {"pageSize", 2}});
    ASSERT_EQ(first["files"].size(), 2u);
    EXPECT_EQ(first["files"][0]["fileName"], "../up.txt");  // names are the service's, untrusted
    EXPECT_EQ(first["files"][1]["fileName"], "/abs.txt");
    EXPECT_EQ(first.value("nextPageToken", ""), "2");
    auto second = post_json(
        std::string(KERNELS) + "ListKernelSessionOutput",
        {{"userName", "tester"}, {"kernelSlug", "out"}, {"pageSize", 2}, {"pageToken", "2"}});
    ASSERT_EQ(second["files"].size(), 1u);
    EXPECT_EQ(second["files"][0]["fileName"], "dir/ok.txt");
    EXPECT_FALSE(second.contains("nextPageToken"));

    std::string url = first["files"][0]["url"];
    ASSERT_EQ(url.rfind(service_.download_base_url() + "/", 0), 0u) << url;
    auto path = url.substr(service_.download_base_url().size());
    auto whole = client(service_.download_base_url())->Get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "0123456789");

    fake_kaggle::Failure cut;
    // The next OutputFile download sends only its first four bytes, "0123", then cuts the
    // connection, so the Result is false.
    cut.truncate_at = 4;
    service_.fail_next(Call::OutputFile, cut);
    std::string got;
    auto broken =
        client(service_.download_base_url())->Get(path, [&](const char* d, std::size_t n) {
            got.append(d, n);
            return true;
        });
    EXPECT_FALSE(broken);
    EXPECT_EQ(got, "0123");
}

TEST_F(FakeServiceTest, APushedNotebookYieldsItsExecutedFormAndProgressRows) {
    service_.load_scenario(Json::parse(R"({"kernels": [{"ref": "tester/nb",
        "outputs": [{"name": "result.csv", "content": "a\n"}],
        "executed_from_push": true, "progress_from_push": true}]})"));
    const Json kernel = {{"userName", "tester"}, {"kernelSlug", "nb"}};
    // Returns blob.source from GetKernel, which is "" until something has been pushed.
    auto source_now = [&] {
        return post_json(std::string(KERNELS) + "GetKernel", kernel)["blob"].value("source", "");
    };
    auto output_names = [&] {
        const Json listed = post_json(std::string(KERNELS) + "ListKernelSessionOutput", kernel);
        std::vector<std::string> names;
        for (const auto& f : listed.value("files", Json::array()))
            names.push_back(f["fileName"]);
        return names;
    };
    // Before any push there is nothing to derive from.
    EXPECT_EQ(source_now(), "");
    EXPECT_EQ(output_names(), std::vector<std::string>{"result.csv"});

    // Two code cells with a markdown cell between them. The second code cell's source is a list of
    // lines rather than a single string.
    const Json pushed = Json::parse(R"j({"cells": [
        {"cell_type": "code", "source": "import os", "outputs": [], "execution_count": null,
         "metadata": {}},
        {"cell_type": "markdown", "source": "# Notes", "metadata": {}},
        {"cell_type": "code", "source": ["x = 1\n", "print(x)"], "outputs": [],
         "execution_count": null, "metadata": {}}],
        "metadata": {}, "nbformat": 4, "nbformat_minor": 5})j");
    post_json(std::string(KERNELS) + "SaveKernel",
              {{"slug", "tester/nb"}, {"text", pushed.dump()}});

    const Json executed = Json::parse(source_now());
    ASSERT_EQ(executed["cells"].size(), 3u);
    // Code cells are numbered 1 and 2 in order, with the markdown cell skipped, and each gains
    // output text naming its number.
    EXPECT_EQ(executed["cells"][0]["execution_count"], 1);
    EXPECT_EQ(executed["cells"][0]["outputs"][0]["text"], Json::array({"cell 1 ran\n"}));
    EXPECT_EQ(executed["cells"][1], pushed["cells"][1]);  // markdown is left as pushed
    EXPECT_EQ(executed["cells"][2]["execution_count"], 2);
    EXPECT_EQ(executed["cells"][2]["source"], pushed["cells"][2]["source"]);

    // The progress file follows the configured outputs, so it is files[1] below.
    EXPECT_EQ(output_names(), (std::vector<std::string>{"result.csv", "_tarrow_progress.json"}));
    const std::string url =
        post_json(std::string(KERNELS) + "ListKernelSessionOutput", kernel)["files"][1]["url"];
    auto progress =
        client(service_.download_base_url())->Get(url.substr(service_.download_base_url().size()));
    ASSERT_TRUE(progress);
    // One line, as Python's json.dumps writes it: one row per code cell.
    EXPECT_EQ(progress->body,
              R"({"cells": [{"cell": 1, "elapsed": 0.8, "ts": "10:00:00", "status": "done"}, )"
              R"({"cell": 2, "elapsed": 1.6, "ts": "10:00:01", "status": "done"}]})");

    // A push of something that is no notebook: the text comes back as is, and no rows.
    post_json(std::string(KERNELS) + "SaveKernel", {{"slug", "tester/nb"}, {"text", "print(1)"}});
    // Text that is not a notebook comes back unchanged, and the progress file is no longer listed.
    EXPECT_EQ(source_now(), "print(1)");
    EXPECT_EQ(output_names(), std::vector<std::string>{"result.csv"});
}

TEST(FakeServiceScenario, TheDemoScenarioLoadsAndMistakesAreRefused) {
    fake_kaggle::Service service;
    // TARROW_SOURCE_DIR is a macro from the build that points at the source tree.
    std::ifstream in(std::string(TARROW_SOURCE_DIR) + "/tests/fake_kaggle/demo-scenario.json");
    ASSERT_TRUE(in);
    service.load_scenario(Json::parse(in));
    EXPECT_EQ(service.credentials().username, "demo");
    auto demo = service.kernel("demo/hello-notebook");
    ASSERT_TRUE(demo.has_value());
    EXPECT_EQ(demo->statuses.front(), "QUEUED");
    EXPECT_EQ(demo->statuses.back(), "COMPLETE");
    EXPECT_FALSE(demo->log.empty());
    EXPECT_FALSE(demo->outputs.empty());
    // The demo's executed notebook and progress rows come from what the demo pushes.
    EXPECT_TRUE(demo->executed_from_push);
    EXPECT_TRUE(demo->progress_from_push);
    EXPECT_TRUE(service.dataset("demo/iris-mini").has_value());

    // A misspelt key or a wrong type must not pass silently: the demo would quietly differ.
    const char* malformed[] = {
        R"({"kernel": []})",
        R"({"kernels": [{"ref": "a/b", "statuss": ["QUEUED"]}]})",
        R"({"kernels": [{"ref": "no-owner"}]})",
        R"({"kernels": [{"ref": "a/b", "log": [{"data": 3}]}]})",
        R"({"kernels": [{"ref": "a/b", "stream": {"mode": "sometimes"}}]})",
        R"({"datasets": [{"ref": "a/b", "files": [{"name": "x", "size": 1}]}]})",
        R"({"quota": []})",
    };
    // Each text is valid JSON but has a misspelt key, a wrong type, a ref without an owner or an
    // unknown mode. load_scenario must throw std::runtime_error for every one of them.
    for (const char* text : malformed) {
        EXPECT_THROW(service.load_scenario(Json::parse(text)), std::runtime_error) << text;
    }
}

}  // namespace
