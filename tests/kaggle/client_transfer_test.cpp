// ctest-labels: threads
// Run outputs, dataset calls, downloads and uploads against the fake Kaggle service: files land
// only inside the destination, credentials never leave the API host, the user's folder is left
// as it was.
#include "client_fixture.h"

#include "kaggle/internal.h"

#include "support/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace client_testing;
using fake_kaggle::Call;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Lists every entry under root, folders included, as sorted paths relative to root, for example
// {"out", "out/one.log"}. The default iterator does not descend into linked folders. An empty
// result is how the tests state that nothing, not even a temporary file, was left.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Formats each refusal as "name: reason" so that whole lists compare in one expectation.
std::vector<std::string> refusals(const std::vector<kaggle::Refusal>& refused) {
    std::vector<std::string> out;
    for (const auto& r : refused)
        out.push_back(r.name + ": " + r.reason);
    return out;
}

// Fixture for downloads, dataset calls and uploads. dir_ is a temporary folder that serves as each
// test's destination or upload source.
class Transfers : public ClientTest {
  protected:
    // Every request to the download origin went without credentials, every API request with.
    void expect_credentials_only_to_the_api() {
        // A request marked download_origin must carry no Authorization header at all. Every other
        // request must carry exactly the test's basic credentials.
        for (const auto& r : service.requests()) {
            SCOPED_TRACE(r.method + " " + r.path);
            if (r.download_origin)
                EXPECT_FALSE(r.header("Authorization").has_value());
            else
                EXPECT_EQ(r.header("Authorization"), basic());
        }
    }

    // A run of 25 output files: two pages of the list.
    fake_kaggle::Kernel two_pages_of_outputs() {
        // Names run from f100 to f124 with three digits each, so sorted order matches the
        // service's order. With 20 to a page, f100 to f119 make the first page and f120 to f124
        // the second.
        auto k = kernel("tester/one", {"COMPLETE"});
        for (int i = 0; i < 25; ++i) {
            const std::string n = std::to_string(100 + i);
            k.outputs.push_back({"f" + n + ".txt", "file " + n});
        }
        return k;
    }

    TempDir dir_;
};

// ---- run outputs ----

TEST_F(Transfers, OutputsAndTheLogLandInsideTheDestinationHostileNamesAreRefused) {
    // The PNG content is built with an explicit length of 6 so its embedded NUL byte stays in the
    // string. Three names are refused by their path alone: a leading '..', an absolute path, and a
    // '..' that climbs out after a folder.
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"result.csv", "a,b\n1,2\n"},
                 {"plots/fig.png", std::string("\x89PNG\0\1", 6)},
                 {"../escape.txt", "x"},
                 {"/abs.txt", "x"},
                 {"a/../../b.txt", "x"}};
    k.log = {{"stdout", 0, "done\n", 0}};
    service.add_kernel(k);
    fs::path dest = dir_ / "out";
    kaggle::DownloadResult result = client->download_kernel_output("tester/one", dest);
    // Outputs are written in the service's order, with the log last, named after the kernel's
    // slug.
    EXPECT_EQ(result.written, (std::vector<fs::path>{dest / "result.csv", dest / "plots/fig.png",
                                                     dest / "one.log"}));
    EXPECT_EQ(result.log, dest / "one.log");
    EXPECT_EQ(refusals(result.refused), (std::vector<std::string>{
                                            "../escape.txt: '..' in the path",
                                            "/abs.txt: absolute path",
                                            "a/../../b.txt: '..' in the path",
                                        }));
    EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"out", "out/one.log", "out/plots",
                                                           "out/plots/fig.png", "out/result.csv"}));
    EXPECT_EQ(read_file(dest / "plots/fig.png"), k.outputs[1].content);
    // The log file is a JSON array of the run's events.
    EXPECT_EQ(Json::parse(read_file(dest / "one.log"))[0]["data"], "done\n");
    // Only the two accepted outputs are requested; a refused name is never fetched.
    EXPECT_EQ(service.requests(Call::OutputFile).size(), 2u);
    expect_credentials_only_to_the_api();
}

// The notebook may write a file named like the log: it is kept as written, and the log goes
// beside it under a name no output has.
TEST_F(Transfers, AnOutputNamedLikeTheLogIsNeverOverwritten) {
    // Both one.log and one.run.log are taken by outputs, so the log's name moves on to
    // one.run-2.log, and neither output is touched.
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"one.log", "mine"}, {"one.run.log", "mine too"}};
    k.log = {{"stdout", 0, "done\n", 0}};
    service.add_kernel(k);
    fs::path dest = dir_ / "out";
    auto result = client->download_kernel_output("tester/one", dest);
    EXPECT_EQ(result.written, (std::vector<fs::path>{dest / "one.log", dest / "one.run.log",
                                                     dest / "one.run-2.log"}));
    EXPECT_EQ(result.log, dest / "one.run-2.log");
    EXPECT_EQ(read_file(dest / "one.log"), "mine");
    EXPECT_EQ(read_file(dest / "one.run.log"), "mine too");
    EXPECT_EQ(Json::parse(read_file(dest / "one.run-2.log"))[0]["data"], "done\n");
}

// The write(2) calls this process has made so far (Linux's per-process I/O accounting).
long long write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

// A download is written in large blocks, not in libcurl's 16 KiB pieces (a gigabyte would
// be 65 thousand writes).
TEST_F(Transfers, DownloadsAreWrittenInLargeBlocks) {
    // Skipped where the kernel provides no per-process I/O accounting.
    if (write_calls() < 0)
        GTEST_SKIP() << "no /proc/self/io";
    // 8 MiB: 8 << 20 = 8,388,608 bytes of one repeated character.
    constexpr std::size_t SIZE = std::size_t{8} << 20;
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"big.bin", std::string(SIZE, 'x')}};
    service.add_kernel(k);
    const long long before = write_calls();
    client->download_kernel_output("tester/one", dir_ / "out");
    // Counts the writes of the whole process between the two readings, the download and everything
    // else it did.
    const long long writes = write_calls() - before;
    EXPECT_EQ(fs::file_size(dir_ / "out" / "big.bin"), SIZE);
    // 512 pieces of 16 KiB; in blocks of 512 KiB, 16 (and a few for everything else).
    EXPECT_LT(writes, 100) << writes;
}

// 25 outputs with 20 to a page take two list requests: the first without pageToken, the second
// with pageToken "20". The written count is the 25 outputs plus the log.
TEST_F(Transfers, OutputPagesAreFollowedToTheEnd) {
    auto k = kernel("tester/one", {"COMPLETE"});
    for (int i = 0; i < 25; ++i)
        k.outputs.push_back({"f" + std::to_string(i) + ".txt", "x"});
    service.add_kernel(k);
    auto result = client->download_kernel_output("tester/one", dir_.path());
    EXPECT_EQ(result.written.size(), 26u);  // and the log, "[]" for a run that printed nothing
    auto pages = service.requests(Call::ListKernelSessionOutput);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_FALSE(pages[0].json().contains("pageToken"));
    EXPECT_EQ(pages[1].json()["pageToken"], "20");
}

// The next page of the list is asked for while the files of the page before it download, with
// the request Kaggle's own client sends for it: a list of many pages waits for the service
// once, not once a page. Here the page's first file is held back, and the next page must be
// asked for meanwhile.
TEST_F(Transfers, TheNextPageIsAskedForWhileThePageBeforeItDownloads) {
    // The first file request is held for 30 s. The helper thread waits until both that request and
    // the second list request have reached the service, then interrupts. The second list request
    // can only be there if it was sent while the first page's file was still downloading.
    service.add_kernel(two_pages_of_outputs());
    service.delay_next(Call::OutputFile, 30s);
    bool asked = false;
    std::thread ctrl_c([&] {
        asked = service.wait_for_requests(Call::OutputFile, 1, 10s) &&
                service.wait_for_requests(Call::ListKernelSessionOutput, 2, 10s);
        support::interrupt::trigger();  // ends the held download
    });
    // asked is written by the helper and read only after join, which orders the write before the
    // read.
    EXPECT_THROW(client->download_kernel_output("tester/one", dir_.path()), support::Interrupted);
    ctrl_c.join();
    support::interrupt::clear();
    EXPECT_TRUE(asked);
    EXPECT_EQ(service.requests(Call::OutputFile).size(), 1u);
    const auto pages = service.requests(Call::ListKernelSessionOutput);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].json(), Json::parse(R"({"userName": "tester", "kernelSlug": "one",
                                               "pageSize": 20, "pageToken": "20"})"));
    // The held file never completed, so nothing of it is left in the folder.
    EXPECT_TRUE(tree(dir_.path()).empty());
}

// While the next page is asked for beside the downloads, each host keeps its one connection:
// the list's requests share one, the files' requests another.
TEST_F(Transfers, APagedDownloadKeepsOneConnectionPerHost) {
    // 25 + 40 = 65 outputs make pages of 20, 20, 20 and 5, hence four list requests. Each kind of
    // call must come from a single client port.
    auto k = two_pages_of_outputs();
    for (int i = 0; i < 40; ++i)
        k.outputs.push_back({"g" + std::to_string(i) + ".txt", "x"});
    service.add_kernel(k);
    client->download_kernel_output("tester/one", dir_.path());
    for (const Call call : {Call::ListKernelSessionOutput, Call::OutputFile}) {
        SCOPED_TRACE(fake_kaggle::call_name(call));
        std::set<int> ports;
        for (const auto& r : service.requests(call))
            ports.insert(r.remote_port);
        EXPECT_EQ(ports.size(), 1u);
    }
    EXPECT_EQ(service.requests(Call::ListKernelSessionOutput).size(), 4u);
}

// A page of the list that fails ends the download where it ended when pages were asked for one
// after another: the files of the page before it are in place and whole, the error is the
// page's own (a refused key stays an ApiError 401, for the caller's sign-in retry).
TEST_F(Transfers, AFailedLaterPageEndsTheDownloadAfterThePageBeforeIt) {
    // The failure carries page_token "20", so it hits the second list request and the first page
    // is served as usual.
    const auto k = two_pages_of_outputs();
    service.add_kernel(k);
    std::vector<std::string> first_page;
    for (std::size_t i = 0; i < 20; ++i)
        first_page.push_back(k.outputs[i].name);
    // Runs once with a refused key (401) and once with a server error (500). Both must surface as
    // ApiError with that status and message.
    for (const auto& [status, message] :
         std::vector<std::pair<int, std::string>>{{401, "Unauthorized"}, {500, "listing down"}}) {
        SCOPED_TRACE(status);
        auto fail = failure(status, message);
        fail.page_token = "20";
        service.fail_next(Call::ListKernelSessionOutput, fail);
        // A fresh destination per status, so the second pass is not judged by files the first one
        // wrote.
        const fs::path dest = dir_ / std::to_string(status);
        try {
            client->download_kernel_output("tester/one", dest);
            FAIL() << "no error";
        } catch (const kaggle::ApiError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.message(), message);
        }
        // The folder holds exactly f100 to f119, each complete (f119 is the last of them), and no
        // log, because the download ended with the error before writing it.
        EXPECT_EQ(tree(dest), first_page);
        EXPECT_EQ(read_file(dest / "f119.txt"), "file 119");
    }
}

// With a bound of two pages, 40 outputs fill both pages exactly and download whole: 40 files and
// the log, 41. A 41st output needs a third page, which must become a TransportError naming the
// kernel and the bound, and f40 is not written.
TEST_F(Transfers, AnOutputListingPastThePageBoundIsAnErrorThatSaysSo) {
    kaggle::Options options;
    options.max_output_pages = 2;
    auto bounded = make_client(options);
    auto k = kernel("tester/one", {"COMPLETE"});
    for (int i = 0; i < 40; ++i)
        k.outputs.push_back({"f" + std::to_string(i) + ".txt", "x"});
    service.add_kernel(k);
    EXPECT_EQ(bounded->download_kernel_output("tester/one", dir_ / "two").written.size(), 41u);

    k.outputs.push_back({"f40.txt", "x"});
    // Registering the kernel again with the extra output changes what the service lists for
    // tester/one.
    service.add_kernel(k);
    try {
        bounded->download_kernel_output("tester/one", dir_ / "three");
        FAIL() << "no error";
    } catch (const kaggle::TransportError& e) {
        EXPECT_STREQ(e.what(),
                     "Kaggle's list of the output files of tester/one goes on past 2 "
                     "pages; the files after them were not downloaded");
    }
    EXPECT_FALSE(fs::exists(dir_ / "three/f40.txt"));
}

// out/plots is a link to a folder outside the destination. Writing plots/fig.png would go through
// the link, so that output is refused. The other output and the log are written, and the outside
// folder stays empty.
TEST_F(Transfers, ALinkInTheDestinationIsNotFollowedOut) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"plots/fig.png", "png"}, {"ok.txt", "ok"}};
    service.add_kernel(k);
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "out");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "out/plots");
    auto result = client->download_kernel_output("tester/one", dir_ / "out");
    EXPECT_EQ(result.written, (std::vector<fs::path>{dir_ / "out/ok.txt", dir_ / "out/one.log"}));
    ASSERT_EQ(result.refused.size(), 1u);
    EXPECT_EQ(result.refused[0].name, "plots/fig.png");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// Two outputs of which one stands in the other's way ("a" and "a/b"): the later one is refused
// and named, whichever comes first, and every other output is pulled.
TEST_F(Transfers, AnOutputInTheWayOfAnotherIsRefusedAndTheRestArePulled) {
    // The names are in the service's order. refused is the one that must lose, and reason is its
    // expected text, which contains the full destination path of "a".
    struct Case {
        std::vector<std::string> names;  // in the service's order
        std::string refused;
        std::string reason;
    };
    const fs::path dest = dir_ / "out";
    // In the first case "a" is written as a file, so "a/b" finds a file where a folder is needed.
    // In the second case "a/b/c" makes "a" a folder, so the file "a" is refused; after.txt is
    // pulled in both.
    const std::vector<Case> cases{
        {{"a", "a/b", "after.txt"}, "a/b", "'" + (dest / "a").string() + "' is not a folder"},
        {{"a/b/c", "a", "after.txt"}, "a", "'" + (dest / "a").string() + "' is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // Each case starts without dest, so the first case's file "a" does not meet the second
        // case.
        fs::remove_all(dest);
        auto k = kernel("tester/one", {"COMPLETE"});
        for (const auto& name : c.names)
            k.outputs.push_back({name, "from " + name});
        service.add_kernel(k);
        const auto result = client->download_kernel_output("tester/one", dest);
        EXPECT_EQ(refusals(result.refused), std::vector<std::string>{c.refused + ": " + c.reason});
        for (const auto& name : c.names) {
            if (name != c.refused) {
                EXPECT_EQ(read_file(dest / name), "from " + name) << name;
            }
        }
    }
}

// The output is cut after 1000 of its 100000 bytes. The TransportError names the download base URL
// but not the URL's signature, and no partial file remains.
TEST_F(Transfers, AFailedDownloadLeavesNoHalfFile) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"big.bin", std::string(100000, 'z')}};
    service.add_kernel(k);
    fake_kaggle::Failure cut;
    cut.truncate_at = 1000;
    service.fail_next(Call::OutputFile, cut);
    try {
        client->download_kernel_output("tester/one", dir_.path());
        FAIL() << "no error";
    } catch (const kaggle::TransportError& e) {
        std::string text = e.what();
        EXPECT_NE(text.find(service.download_base_url()), std::string::npos) << text;
        EXPECT_EQ(text.find("Signature"), std::string::npos) << text;
    }
    EXPECT_TRUE(tree(dir_.path()).empty());

    // Refusals from the storage side become ApiError with the body as the message. A body quoting
    // the signed URL is cut at its query, leaving "Expired: ", and "f00d" appears nowhere in
    // what().
    struct Case {
        fake_kaggle::Failure failure;
        std::string message;
    };
    const std::vector<Case> cases = {
        {failure(500, "storage down"), "storage down"},
        // A storage service that quotes the signed URL back: the signature stays out.
        {failure(403, "", "Expired: ?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Signature=f00d"),
         "Expired: "},
    };
    for (const auto& c : cases) {
        service.fail_next(Call::OutputFile, c.failure);
        try {
            client->download_kernel_output("tester/one", dir_.path());
            FAIL() << "no error";
        } catch (const kaggle::ApiError& e) {
            EXPECT_EQ(e.status(), c.failure.status);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(std::string(e.what()).find("f00d"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(tree(dir_.path()).empty());
    }
}

// Outputs are put in place a batch at a time. Whatever the batches, a pull that fails part-way
// leaves every output fetched before the failure in place and whole, and no temporary file.
TEST_F(Transfers, AFailurePartWayKeepsEveryOutputFetchedBeforeIt) {
    // 150 outputs named part-1000 to part-1149 (sorted order equals service order), then gone.csv,
    // whose URL points at a file the service lacks, then after.csv. The pull throws at gone.csv.
    // The folder must hold exactly the 150 earlier outputs, whole, with no log and nothing of the
    // two outputs after them.
    auto k = kernel("tester/one", {"COMPLETE"});
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) {
        std::string name = "part-" + std::to_string(1000 + i) + ".csv";
        k.outputs.push_back({name, "row " + std::to_string(i) + "\n"});
        expected.push_back(name);
    }
    k.outputs.push_back({"gone.csv", "", service.download_base_url() + "/no-such-file"});
    k.outputs.push_back({"after.csv", "never fetched"});
    service.add_kernel(k);
    EXPECT_ANY_THROW(client->download_kernel_output("tester/one", dir_.path()));
    EXPECT_EQ(tree(dir_.path()), expected);
    EXPECT_EQ(read_file(dir_ / "part-1149.csv"), "row 149\n");

    // Without a failure every output is in place, the log last.
    k.outputs.resize(150);
    // resize(150) dropped gone.csv and after.csv. The new ref and separate folder mean this pull
    // meets nothing of the failed one.
    k.ref = "tester/two";
    service.add_kernel(k);
    auto result = client->download_kernel_output("tester/two", dir_ / "all");
    // The 150 outputs, plus one when a log was written.
    EXPECT_EQ(result.written.size(), 150u + (result.log ? 1 : 0));
    EXPECT_EQ(read_file(dir_ / "all" / "part-1000.csv"), "row 0\n");
    EXPECT_EQ(read_file(dir_ / "all" / "part-1149.csv"), "row 149\n");
}

// Cut after several write-back ranges were started (and part of the file is on the disk): the
// user's file of that name keeps its old content and nothing else is left.
TEST_F(Transfers, ADownloadCutLateLeavesTheOldFileAndNoTemporary) {
    // Three write-back ranges of content, cut 12345 bytes before the end. The user's big.bin must
    // keep its old text and be the only entry in the folder.
    const std::size_t size = std::size_t{3} * kaggle::detail::WRITE_BACK_BYTES;
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"big.bin", std::string(size, 'n')}};
    service.add_kernel(k);
    write_file(dir_ / "big.bin", "the older output");
    fake_kaggle::Failure cut;
    cut.truncate_at = size - 12345;
    service.fail_next(Call::OutputFile, cut);
    EXPECT_THROW(client->download_kernel_output("tester/one", dir_.path()), kaggle::TransportError);
    EXPECT_EQ(read_file(dir_ / "big.bin"), "the older output");
    EXPECT_EQ(tree(dir_.path()), std::vector<std::string>{"big.bin"});

    // A second pull with no failure replaces the old file with the full content.
    client->download_kernel_output("tester/one", dir_.path());
    EXPECT_EQ(fs::file_size(dir_ / "big.bin"), size);
    // EXPECT_TRUE on the comparison reports a mismatch without printing both large strings, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(read_file(dir_ / "big.bin") == std::string(size, 'n'));
}

// Two stalls: a download that sends 1000 bytes and then waits 30 s before its cut, and a list
// answer held for 30 s. In each, a helper thread interrupts once the stalled request reaches the
// service. The pull must throw Interrupted within 5 s and leave the folder empty.
TEST_F(Transfers, CtrlCAbortsAStalledCallOrDownloadPromptly) {
    auto k = kernel("tester/one", {"COMPLETE"});
    k.outputs = {{"big.bin", std::string(100000, 'z')}};
    service.add_kernel(k);
    struct Case {
        const char* name;
        Call stalled;
        std::function<void()> script;
    };
    const std::vector<Case> cases = {
        {"a stalled download", Call::OutputFile,
         [&] {
             fake_kaggle::Failure stall;
             stall.truncate_at = 1000;
             stall.stall_before_cut = 30s;
             service.fail_next(Call::OutputFile, stall);
         }},
        {"an answer that never comes", Call::ListKernelSessionOutput,
         [&] { service.delay_next(Call::ListKernelSessionOutput, 30s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the request log so wait_for_requests counts only this case's requests.
        service.clear_requests();
        c.script();
        std::thread ctrl_c([&] {
            if (service.wait_for_requests(c.stalled, 1, 10s))
                support::interrupt::trigger();
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client->download_kernel_output("tester/one", dir_.path()),
                     support::Interrupted);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ctrl_c.join();
        // Resets the interrupt once the helper has joined.
        support::interrupt::clear();
        EXPECT_LT(elapsed, 5s);
        EXPECT_TRUE(tree(dir_.path()).empty());
    }
}

// Ctrl-C while the next page of the list is awaited (the files of the page before it are down)
// ends the download at once; what is in place is whole, and no temporary file is left.
TEST_F(Transfers, CtrlCEndsTheWaitForTheNextPage) {
    // The two delays apply to successive list requests: the first page answers at once and the
    // second is held for 30 s. The interrupt comes once the second request arrives.
    const auto k = two_pages_of_outputs();
    service.add_kernel(k);
    service.delay_next(Call::ListKernelSessionOutput, 0ms);
    service.delay_next(Call::ListKernelSessionOutput, 30s);
    std::thread ctrl_c([&] {
        if (service.wait_for_requests(Call::ListKernelSessionOutput, 2, 10s))
            support::interrupt::trigger();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->download_kernel_output("tester/one", dir_.path()), support::Interrupted);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ctrl_c.join();
    support::interrupt::clear();
    EXPECT_LT(elapsed, 5s);
    std::map<std::string, std::string> first_page;
    for (std::size_t i = 0; i < 20; ++i)
        first_page[k.outputs[i].name] = k.outputs[i].content;
    // Not every first-page file has to be present, but each name present must be a first-page
    // output with its full content.
    for (const auto& name : tree(dir_.path())) {
        ASSERT_TRUE(first_page.count(name)) << name;
        EXPECT_EQ(read_file(dir_ / name), first_page[name]) << name;
    }
}

// ---- dataset calls ----

fake_kaggle::Dataset dataset(const std::string& ref, bool is_private = false) {
    // One file, train.csv, of 8 bytes, which is the total_bytes the listing test expects.
    fake_kaggle::Dataset d;
    d.ref = ref;
    d.title = "Title of " + ref;
    d.is_private = is_private;
    d.files = {{"train.csv", "1,2\n3,4\n", "2026-05-01T08:00:00.000Z"}};
    return d;
}

// mine sends the MY selection group with the default page 1 and lists only the user's dataset. The
// second request sends search and page but no group.
TEST_F(Transfers, ListDatasetsSendsTheGroupAndReadsSizesSentAsText) {
    auto mine = dataset("tester/mine", true);
    mine.version = 4;
    service.add_dataset(mine);
    service.add_dataset(dataset("other/public"));
    kaggle::ListDatasetsRequest request;
    request.mine = true;
    auto page = client->list_datasets(request);
    ASSERT_EQ(page.datasets.size(), 1u);
    const kaggle::DatasetInfo& d = page.datasets[0];
    EXPECT_EQ(d.ref, "tester/mine");
    EXPECT_EQ(d.title, "Title of tester/mine");
    EXPECT_EQ(d.total_bytes, 8);
    EXPECT_EQ(d.last_updated, "2026-05-01T08:00:00.000Z");
    EXPECT_EQ(d.owner_ref, "tester");
    EXPECT_TRUE(d.is_private);
    EXPECT_EQ(d.current_version_number, 4);
    EXPECT_EQ(only(Call::ListDatasets).json(),
              Json::parse(R"({"group": "DATASET_SELECTION_GROUP_MY", "page": 1})"));

    service.clear_requests();
    request.mine = false;
    request.search = "public";
    request.page = 2;
    auto found = client->list_datasets(request);
    EXPECT_TRUE(found.datasets.empty());
    EXPECT_EQ(only(Call::ListDatasets).json(), Json::parse(R"({"search": "public", "page": 2})"));
}

// "tester/data/versions/1" and "tester/data/2" both name a version, sent as datasetVersionNumber 1
// and 2. 25 files make a page of 20 with next token "20" and a last page of 5 with an empty token.
TEST_F(Transfers, DatasetFilesArePagedAndVersioned) {
    auto d = dataset("tester/data");
    d.version = 2;
    d.files.clear();
    for (int i = 0; i < 25; ++i)
        d.files.push_back({"f" + std::to_string(i), "xyz", "2026-01-01"});
    service.add_dataset(d);
    auto first = client->list_dataset_files("tester/data/versions/1", "");
    EXPECT_EQ(first.files.size(), 20u);
    EXPECT_EQ(first.files[0].name, "f0");
    EXPECT_EQ(first.files[0].total_bytes, 3);
    EXPECT_EQ(first.files[0].creation_date, "2026-01-01");
    EXPECT_EQ(first.next_page_token, "20");
    auto second = client->list_dataset_files("tester/data/2", first.next_page_token);
    EXPECT_EQ(second.files.size(), 5u);
    EXPECT_EQ(second.next_page_token, "");
    auto requests = service.requests(Call::ListDatasetFiles);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json(), Json::parse(R"({"ownerSlug": "tester", "datasetSlug": "data",
        "datasetVersionNumber": 1, "pageSize": 20})"));
    EXPECT_EQ(requests[1].json(), Json::parse(R"({"ownerSlug": "tester", "datasetSlug": "data",
        "datasetVersionNumber": 2, "pageSize": 20, "pageToken": "20"})"));
}

// A well-formed ref gets READY, and an unknown one gets ApiError 404. Each malformed ref must
// throw ValueError from both dataset_status and download_dataset. The empty request log afterwards
// shows none of them reached the service.
TEST_F(Transfers, DatasetStatusAndMalformedRefs) {
    service.add_dataset(dataset("tester/data"));
    EXPECT_EQ(client->dataset_status("tester/data"), "READY");
    EXPECT_EQ(only(Call::GetDatasetStatus).json(),
              Json::parse(R"({"ownerSlug": "tester", "datasetSlug": "data"})"));
    try {
        client->dataset_status("tester/missing");
        FAIL() << "no error";
    } catch (const kaggle::ApiError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    service.clear_requests();
    for (const std::string ref : {"a/b/c/d", "a/b/latest", "a/b/versions/x", "/b", "a/", "a/b/",
                                  "data", "a/b/1234567890123456789", "a/.b", "a b/c"}) {
        SCOPED_TRACE(ref);
        EXPECT_THROW(client->dataset_status(ref), support::ValueError);
        EXPECT_THROW(client->download_dataset(ref, dir_ / "never", true), support::ValueError);
    }
    EXPECT_TRUE(service.requests().empty());
}

// ---- dataset download ----

TEST_F(Transfers, DownloadFollowsTheRedirectWithoutCredentialsAndExtractsSafely) {
    // The archive carries two extra entries: a '..' path and a link pointing at a folder outside.
    // Both are refused with reasons, the real files land under dest, and nothing goes outside.
    auto d = dataset("tester/data");
    d.files.push_back({"sub/test.csv", "5,6\n", "2026-05-01T08:00:00.000Z"});
    d.extra_archive_entries = {{"../evil.txt", "E", false},
                               {"link", (dir_ / "outside").string(), true}};
    service.add_dataset(d);
    fs::create_directories(dir_ / "outside");
    // dest sits three levels below dir_, so a '..' entry would land at dir_/ds/tester/evil.txt,
    // the path checked below.
    fs::path dest = dir_ / "ds" / "tester" / "data";
    auto result = client->download_dataset("tester/data", dest, true);
    EXPECT_EQ(result.written, (std::vector<fs::path>{dest / "train.csv", dest / "sub/test.csv"}));
    EXPECT_EQ(refusals(result.refused), (std::vector<std::string>{
                                            "../evil.txt: '..' in the path",
                                            "link: link entry",
                                        }));
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"sub", "sub/test.csv", "train.csv"}));
    EXPECT_EQ(read_file(dest / "sub/test.csv"), "5,6\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_FALSE(fs::exists(dir_ / "ds" / "tester" / "evil.txt"));

    EXPECT_EQ(only(Call::DownloadDataset).json(),
              Json::parse(R"({"ownerSlug": "tester", "datasetSlug": "data"})"));
    auto archive = only(Call::DatasetArchive);
    EXPECT_TRUE(archive.download_origin);
    EXPECT_FALSE(archive.query.empty());  // the signed URL was used as given
    expect_credentials_only_to_the_api();
}

// While it is extracted the archive has no name in the folder: a member named as a temporary
// archive once was is written like any other, a second pull of the same dataset into the
// same folder at the same time meets nothing of the first, and nothing is left behind.
TEST_F(Transfers, TheArchiveBeingExtractedSharesNoNameWithAnything) {
    // Four threads pull the same dataset into the same folder at once, and one archive member
    // carries this process's id in its name. Each pull must succeed, and the folder must hold
    // exactly the three members, with its own content in each.
    auto d = dataset("tester/data");
    d.extra_archive_entries = {{".data.zip.tarrow-download", "mine", false},
                               {".tarrow-part-" + std::to_string(::getpid()) + "-0", "too", false}};
    service.add_dataset(d);
    const fs::path dest = dir_ / "ds";
    std::vector<std::thread> pulls;
    // One slot per thread, so no two threads write the same string. An empty slot means that pull
    // threw nothing.
    std::vector<std::string> failures(4);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        pulls.emplace_back([&, i] {
            try {
                client->download_dataset("tester/data", dest, true);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& pull : pulls)
        pull.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(tree(dest), (std::vector<std::string>{
                              ".data.zip.tarrow-download",
                              ".tarrow-part-" + std::to_string(::getpid()) + "-0", "train.csv"}));
    EXPECT_EQ(read_file(dest / ".data.zip.tarrow-download"), "mine");
}

// An answer that is no zip archive is named by the dataset it was for, not by a file the
// user never saw.
TEST_F(Transfers, AnArchiveThatIsNoZipNamesTheDataset) {
    // A 200 answer whose body is plain text. The error must name the dataset and leave nothing in
    // the folder.
    service.add_dataset(dataset("tester/data"));
    fake_kaggle::Failure not_zip;
    not_zip.status = 200;
    not_zip.raw_body = "this is no zip archive";
    service.fail_next(Call::DatasetArchive, not_zip);
    try {
        client->download_dataset("tester/data", dir_.path(), true);
        FAIL() << "no error";
    } catch (const support::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the archive of dataset tester/data: Not a zip archive");
    }
    EXPECT_TRUE(tree(dir_.path()).empty());
}

// With extraction off, the archive is kept as data.zip, and its first two bytes are the zip
// signature "PK". The version in the ref, 2, is sent even though the dataset's current version is
// 3.
TEST_F(Transfers, DownloadCanKeepTheArchiveAndTakesAVersion) {
    auto d = dataset("tester/data");
    d.version = 3;
    service.add_dataset(d);
    auto result = client->download_dataset("tester/data/versions/2", dir_.path(), false);
    EXPECT_EQ(result.written, std::vector<fs::path>{dir_ / "data.zip"});
    EXPECT_EQ(read_file(dir_ / "data.zip").substr(0, 2), "PK");
    EXPECT_EQ(tree(dir_.path()), std::vector<std::string>{"data.zip"});
    EXPECT_EQ(only(Call::DownloadDataset).json()["datasetVersionNumber"], 2);
}

// The archive's 5000-byte member is over max_extract_bytes of 1000, so the pull fails and leaves
// the folder empty.
TEST_F(Transfers, AnArchiveOverTheCapIsRefusedAndRemoved) {
    auto d = dataset("tester/data");
    d.files = {{"big.bin", std::string(5000, 'b'), "2026-01-01"}};
    service.add_dataset(d);
    kaggle::Options options;
    options.max_extract_bytes = 1000;
    auto capped = make_client(options);
    EXPECT_THROW(capped->download_dataset("tester/data", dir_.path(), true), support::Error);
    EXPECT_TRUE(tree(dir_.path()).empty());
}

// ---- uploads ----

struct Snapshot {
    // Maps each relative path to its content ("<dir>" for anything not a regular file) and its
    // modification time. The defaulted == compares both, so a file rewritten with the same content
    // but a new time still counts as changed.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = fs::relative(it->path(), root).string();
        s.files[name] = {it->is_regular_file() ? read_file(it->path()) : "<dir>",
                         fs::last_write_time(it->path())};
    }
    return s;
}

// The source folder gets two top-level data files (a.csv of 8 bytes, b.txt of 3000), both metadata
// files and a nested file. before_ is taken after they are written so tests can compare the folder
// against it.
class Uploads : public Transfers {
  protected:
    void SetUp() override {
        write_file(dir_ / "a.csv", "x,y\n1,2\n");
        write_file(dir_ / "b.txt", std::string(3000, 'b'));
        write_file(dir_ / "dataset-metadata.json", R"({"title": "theirs"})");
        write_file(dir_ / "kernel-metadata.json", "{}");
        write_file(dir_ / "nested" / "skip.txt", "not top level");
        before_ = snapshot(dir_.path());
    }

    // A new dataset of the test user from the fixture's folder.
    kaggle::NewDataset new_dataset(const std::string& slug, const std::string& title) const {
        kaggle::NewDataset request;
        request.folder = dir_.path();
        request.owner_slug = "tester";
        request.slug = slug;
        request.title = title;
        return request;
    }

    // Names of the uploads the service has received, in the order received.
    std::vector<std::string> uploaded_names() const {
        std::vector<std::string> names;
        for (const auto& u : service.uploads())
            names.push_back(u.name);
        return names;
    }

    Snapshot before_;
};

// Only a.csv and b.txt are uploaded; the metadata files and the nested file stay behind. The start
// request for a.csv carries its length of 8 and its modification time, and the create request
// lists the upload tokens in upload order.
TEST_F(Uploads, NewDatasetUploadsTopLevelFilesAndSendsTheMetadataInTheRequest) {
    kaggle::NewDataset request = new_dataset("new-data", "New Data");
    auto answer = client->create_dataset(request);
    EXPECT_EQ(answer.ref, "tester/new-data");
    EXPECT_EQ(answer.status, "ok");

    EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"a.csv", "b.txt"}));
    for (const auto& u : service.uploads())
        EXPECT_TRUE(u.complete) << u.name;
    auto starts = service.requests(Call::StartBlobUpload);
    ASSERT_EQ(starts.size(), 2u);
    Json start = starts[0].json();
    EXPECT_EQ(start["type"], "DATASET");
    EXPECT_EQ(start["name"], "a.csv");
    EXPECT_EQ(start["contentLength"], 8);
    // The file_clock time is converted to system_clock, then to whole seconds since the epoch,
    // truncated by duration_cast.
    EXPECT_EQ(
        start["lastModifiedEpochSeconds"],
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(dir_ / "a.csv")).time_since_epoch())
            .count());
    auto uploads = service.uploads();
    Json expected = {{"ownerSlug", "tester"},
                     {"slug", "new-data"},
                     {"title", "New Data"},
                     {"licenseName", "other"},
                     {"isPrivate", true},
                     {"files", {{{"token", uploads[0].token}}, {{"token", uploads[1].token}}}}};
    EXPECT_EQ(only(Call::CreateDataset).json(), expected);
    auto created = service.dataset("tester/new-data");
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->files.size(), 2u);
    // files[1] is b.txt, all 3000 bytes.
    EXPECT_EQ(created->files[1].content, std::string(3000, 'b'));

    // The source folder is unchanged, modification times included.
    EXPECT_EQ(snapshot(dir_.path()), before_);
    expect_credentials_only_to_the_api();
}

// A link in the folder is never followed out of it: its target is neither read nor sent, and
// the link is reported. A link to a file inside the folder sends that file under its name.
// Every other entry left out is reported too: nothing is dropped without a word.
TEST_F(Uploads, LinksAreNeverFollowedOutOfTheFolderAndEverythingLeftOutIsNamed) {
    // same.csv is a relative link to a.csv and is uploaded under its own name with a.csv's bytes.
    // sneaky.csv goes down into nested and then climbs above the folder, so it counts as leaving
    // it. Every skipped entry comes back in answer.skipped, sorted by name, with its reason.
    TempDir outside;
    write_file(outside / "secret", "private key");
    fs::create_symlink(outside / "secret", dir_ / "innocent.csv");
    fs::create_directory_symlink(outside.path(), dir_ / "elsewhere");
    fs::create_symlink("a.csv", dir_ / "same.csv");
    fs::create_symlink("nested/../../" + outside.path().filename().string() + "/secret",
                       dir_ / "sneaky.csv");
    fs::create_symlink("gone", dir_ / "dangling");
    fs::create_directory_symlink("nested", dir_ / "nested-link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

    auto answer = client->create_dataset(new_dataset("links", "Links"));
    EXPECT_EQ(uploaded_names(), (std::vector<std::string>{"a.csv", "b.txt", "same.csv"}));
    for (const auto& u : service.uploads())
        EXPECT_NE(u.bytes, "private key") << u.name;
    // The third upload is same.csv.
    EXPECT_EQ(service.uploads()[2].bytes, "x,y\n1,2\n");
    EXPECT_EQ(
        refusals(answer.skipped),
        (std::vector<std::string>{
            "dangling: a broken symbolic link", "dataset-metadata.json: a Kaggle metadata file",
            "elsewhere: a symbolic link out of the folder", "fifo: not a regular file",
            "innocent.csv: a symbolic link out of the folder",
            "kernel-metadata.json: a Kaggle metadata file", "nested/: a folder",
            "nested-link/: a link to a folder", "sneaky.csv: a symbolic link out of the folder"}));
}

// For a new version, the notes and file tokens are nested inside "body" beside the owner and
// dataset slugs, and the dataset's version becomes 2.
TEST_F(Uploads, NewVersionNestsItsBody) {
    service.add_dataset(dataset("tester/data"));
    kaggle::NewDatasetVersion request;
    request.folder = dir_.path();
    request.owner_slug = "tester";
    request.dataset_slug = "data";
    request.version_notes = "Updated via tarrow";
    auto answer = client->create_dataset_version(request);
    EXPECT_EQ(answer.ref, "tester/data");
    auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    Json expected = {{"ownerSlug", "tester"},
                     {"datasetSlug", "data"},
                     {"body",
                      {{"versionNotes", "Updated via tarrow"},
                       {"files", {{{"token", uploads[0].token}}, {{"token", uploads[1].token}}}}}}};
    EXPECT_EQ(only(Call::CreateDatasetVersion).json(), expected);
    EXPECT_EQ(service.dataset("tester/data")->version, 2);
    EXPECT_EQ(snapshot(dir_.path()), before_);
}

// is_private false is left out of the create request while licenseName "other" is still sent, and
// the dataset is created public. In the version body deleteOldVersions true is sent and the empty
// notes are left out.
TEST_F(Uploads, CreateRequestsSendOnlyMembersThatDifferFromTheirDefault) {
    kaggle::NewDataset public_set = new_dataset("public-data", "Public");
    public_set.is_private = false;
    client->create_dataset(public_set);
    Json sent = only(Call::CreateDataset).json();
    EXPECT_FALSE(sent.contains("isPrivate")) << sent.dump();
    EXPECT_EQ(sent.value("licenseName", ""), "other");
    EXPECT_FALSE(service.dataset("tester/public-data")->is_private);

    kaggle::NewDatasetVersion version;
    version.folder = dir_.path();
    version.owner_slug = "tester";
    version.dataset_slug = "public-data";
    version.delete_old_versions = true;
    client->create_dataset_version(version);
    Json inner = only(Call::CreateDatasetVersion).json()["body"];
    EXPECT_EQ(inner["deleteOldVersions"], true) << inner.dump();
    EXPECT_FALSE(inner.contains("versionNotes")) << inner.dump();
}

// Three refused answers: an error status with its error text, a status with no error (the message
// quotes the status), and "OK" with an error, where the error text wins. Each case uses its own
// slug, and "Ok" without an error is then accepted.
TEST_F(Uploads, ACreateAnswerThatIsNotOkIsAnError) {
    struct Case {
        Json answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"status", "error"}, {"error", "The slug is taken"}}, "The slug is taken"},
        {{{"status", "pending"}}, "Kaggle answered with status 'pending'"},
        {{{"status", "OK"}, {"error", "Quota exceeded"}}, "Quota exceeded"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        service.set_dataset_create_answer(c.answer);
        kaggle::NewDataset request = new_dataset("refused-" + std::to_string(n++), "Refused");
        try {
            client->create_dataset(request);
            FAIL() << "accepted";
        } catch (const kaggle::CreateRefused& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    service.set_dataset_create_answer({{"status", "Ok"}});
    kaggle::NewDataset request = new_dataset("fine", "Fine");
    EXPECT_EQ(client->create_dataset(request).ref, "tester/fine");
    EXPECT_EQ(snapshot(dir_.path()), before_);
}

TEST_F(Uploads, AnInterruptedPutResumesWhereTheServiceStopped) {
    // a.csv (8 bytes) goes first; its PUT breaks after `kept` bytes arrived.
    struct Case {
        std::size_t kept;
        std::vector<std::string> ranges;  // Content-Range of every PUT ("-": none)
    };
    const std::vector<Case> cases = {
        {4, {"-", "bytes */8", "bytes 4-7/8", "-"}},
        {0, {"-", "bytes */8", "-", "-"}},
        // Every byte arrived, only the answer was lost: the status query finishes it.
        {8, {"-", "bytes */8", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kept " + std::to_string(c.kept));
        service.clear_requests();
        fake_kaggle::Failure broken = failure(503, "Service Unavailable");
        broken.keep_bytes = c.kept;
        service.fail_next(Call::BlobPut, broken);
        kaggle::NewDataset request = new_dataset("resumed-" + std::to_string(c.kept), "Resumed");
        client->create_dataset(request);
        auto uploads = service.uploads();
        ASSERT_GE(uploads.size(), 2u);
        // The uploads list grows across cases. This case's a.csv is second to last, with b.txt
        // after it.
        const auto& first = uploads[uploads.size() - 2];
        EXPECT_TRUE(first.complete);
        EXPECT_EQ(first.bytes, "x,y\n1,2\n");
        std::vector<std::string> ranges;
        for (const auto& r : service.requests(Call::BlobPut))
            ranges.push_back(r.header("Content-Range").value_or("-"));
        EXPECT_EQ(ranges, c.ranges);
        // The created dataset's first file holds a.csv's full content, however the PUT was split.
        EXPECT_EQ(service.dataset("tester/" + request.slug)->files[0].content, "x,y\n1,2\n");
    }
}

// An empty file still gets exactly one PUT, with no Content-Range, and its start request leaves
// contentLength out.
TEST_F(Uploads, AnEmptyFileIsUploadedWithOneEmptyPut) {
    TempDir folder;
    write_file(folder / "empty.csv", "");
    kaggle::NewDataset request = new_dataset("empty", "Empty");
    request.folder = folder.path();
    EXPECT_EQ(client->create_dataset(request).ref, "tester/empty");
    auto puts = service.requests(Call::BlobPut);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Range"), std::nullopt);
    EXPECT_FALSE(only(Call::StartBlobUpload).json().contains("contentLength"));
    ASSERT_TRUE(service.dataset("tester/empty").has_value());
    EXPECT_EQ(service.dataset("tester/empty")->files.at(0).content, "");
}

// Ten PUT failures are queued, more than the client will try. With upload_retries 2 it makes 3
// PUTs, one plus two retries, then fails with the 503 as ApiError. CreateRefused is caught first
// so that a failed upload reported as a refused create is told apart. No create request is sent,
// and the folder is unchanged.
TEST_F(Uploads, AnUploadThatKeepsFailingCreatesNothing) {
    service.fail_next(Call::BlobPut, failure(503, "Service Unavailable"), 10);
    kaggle::Options options;
    options.upload_retries = 2;
    auto impatient = make_client(options);
    kaggle::NewDataset request = new_dataset("never", "Never");
    try {
        impatient->create_dataset(request);
        FAIL() << "no error";
    } catch (const kaggle::CreateRefused&) {
        FAIL() << "a failed upload reads as a refused create";
    } catch (const kaggle::ApiError& e) {
        EXPECT_EQ(e.status(), 503);
    }
    EXPECT_EQ(service.requests(Call::BlobPut).size(), 3u);
    EXPECT_TRUE(service.requests(Call::CreateDataset).empty());
    EXPECT_EQ(snapshot(dir_.path()), before_);
}

}  // namespace
