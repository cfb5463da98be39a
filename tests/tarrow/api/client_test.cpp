// ctest-labels: threads
// The signed-in client: cache and fingerprint, fast and full sign-in with the sign-in
// cache, the one retry after a refusal, concurrency, and the credentials file.
#include "tarrow/api/api.h"

#include "tarrow/testing/fake_client.h"
#include "support/files.h"
#include "support/json.h"
#include "support/notices.h"
#include "support/sync.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/command_fixture.h"
#include "testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace api = tarrow::api;
namespace fs = std::filesystem;
using fake_client::Call;
using fake_client::exit_message;
using fake_client::FakeClient;
using fake_client::refused;
using support::json::Json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

class ApiClient : public command_fixture::CommandTest {
  protected:
    // The credentials file in the sandbox's kaggle folder, and the sign-in cache, parsed afresh on
    // each session_record call.
    fs::path cred_file() const { return sandbox.kaggle_dir() / "kaggle.json"; }
    fs::path session_file() const { return tarrow::session::session_file(); }
    Json session_record() const { return Json::parse(read_file(session_file())); }
};

TEST_F(ApiClient, RepeatedCallsSignInOnceAndShareTheClient) {
    // The client is cached: both calls return the same pointer after one sign-in.
    auto first = api::get_api();
    auto second = api::get_api();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(kaggle.sign_ins(), 1);
}

TEST_F(ApiClient, FullSignInVerifiesTheKeyWithOneCheapCallAndRecordsTheUser) {
    api::get_api();
    // A full sign-in makes exactly one call, a list of the user's own kernels with page size 1, as
    // the cheapest check that the key is accepted.
    EXPECT_EQ(kaggle.client->calls(), (std::vector<Call>{{"list_kernels", ""}}));
    const auto probe = kaggle.client->last_list();
    EXPECT_TRUE(probe.mine);
    EXPECT_EQ(probe.page_size, 1);
    // The record names the accepted user and keeps a lifetime of 7 days unless one was set.
    const Json record = session_record();
    EXPECT_EQ(record["username"], "tester");
    EXPECT_EQ(record["ttl_days"], 7);
}

TEST_F(ApiClient, FullSignInKeepsTheLifetimeTheUserChose) {
    // A lifetime set beforehand survives the full sign-in rather than being reset to 7.
    tarrow::session::set_ttl(14);
    api::get_api();
    EXPECT_EQ(session_record()["ttl_days"], 14);
    EXPECT_EQ(session_record()["username"], "tester");
}

TEST_F(ApiClient, FastPathSendsNothingAndLeavesTheSignInCacheAsItWas) {
    // A saved record for the same user allows the fast path: a client is still built (one sign-in
    // counted), but no call is made and the record is not rewritten.
    tarrow::session::save("tester", 7);
    const std::string before = read_file(session_file());
    api::get_api();
    EXPECT_EQ(kaggle.sign_ins(), 1);
    EXPECT_TRUE(kaggle.client->calls().empty());
    EXPECT_EQ(read_file(session_file()), before);
}

TEST_F(ApiClient, FailedFastPathClearsTheCacheAndFallsBackToTheFullSignIn) {
    // The record names another user and the first sign-in is made to fail; the command clears the
    // cache, signs in fully (a second sign-in, one probe) and records the real user.
    tarrow::session::save("someone-else", 7);
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    api::get_api();
    EXPECT_EQ(kaggle.sign_ins(), 2);
    EXPECT_EQ(kaggle.client->count("list_kernels"), 1);
    EXPECT_EQ(session_record()["username"], "tester");
}

TEST_F(ApiClient, ForcedSignInSkipsTheFastPathRenewsTheCacheAndReplacesTheClient) {
    const double now = static_cast<double>(std::time(nullptr));
    // The record is made an hour earlier, so it is still within its 7 days when the forced call
    // comes.
    tarrow::session::detail::set_clock_for_testing(now - 3600);
    tarrow::session::save("tester", 7);
    auto old_client = api::get_api();
    auto replacement = std::make_shared<FakeClient>();
    // Later sign-ins hand out the replacement, so pointer comparison shows which client is cached.
    kaggle.client = replacement;

    tarrow::session::detail::set_clock_for_testing(now);
    auto forced = api::get_api(true);
    // Back to the real clock so later code is not affected.
    tarrow::session::detail::set_clock_for_testing(std::nullopt);
    EXPECT_EQ(forced.get(), replacement.get());
    EXPECT_EQ(replacement->count("list_kernels"), 1);  // full sign-in, despite a valid cache
    // verified_at equals the clock set for the forced call, so the record was written again.
    EXPECT_EQ(session_record()["verified_at"].get<double>(), now);  // renewed, not kept
    EXPECT_EQ(api::get_api().get(), replacement.get());
    EXPECT_EQ(kaggle.sign_ins(), 2);
}

TEST_F(ApiClient, ChangedCredentialsMakeTheNextCallSignInAgain) {
    write_file(cred_file(), R"({"username": "tester", "key": "k"})");
    // Each change alters one input of the credentials fingerprint: file modification time, file
    // size, either variable, or the configuration folder.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"kaggle.json touched",
         [&] {
             // Only the modification time moves, by five seconds; the content is unchanged.
             fs::last_write_time(cred_file(),
                                 fs::last_write_time(cred_file()) + std::chrono::seconds(5));
         }},
        {"kaggle.json resized",
         [&] { write_file(cred_file(), R"({"username": "tester", "key": "kk"})"); }},
        {"KAGGLE_KEY", [] { ::setenv("KAGGLE_KEY", "other", 1); }},
        {"KAGGLE_USERNAME", [] { ::setenv("KAGGLE_USERNAME", "other", 1); }},
        {"KAGGLE_CONFIG_DIR", [&] { ::setenv("KAGGLE_CONFIG_DIR", sandbox.root().c_str(), 1); }},
    };
    // With both variables cleared and the folder pointed at the sandbox, the starting fingerprint
    // rests on the file alone.
    ScopedEnv key("KAGGLE_KEY", std::nullopt);
    ScopedEnv user("KAGGLE_USERNAME", std::nullopt);
    ScopedEnv dir("KAGGLE_CONFIG_DIR", sandbox.kaggle_dir().string());
    api::get_api();
    int expected = 1;
    // Each change costs exactly one more sign-in, and the call after it reuses that client: the
    // count runs 2, 3, 4, 5, 6.
    for (const auto& [what, change] : changes) {
        change();
        api::get_api();
        EXPECT_EQ(kaggle.sign_ins(), ++expected) << what;
        api::get_api();
        EXPECT_EQ(kaggle.sign_ins(), expected) << what << " (cached again)";
    }
}

TEST_F(ApiClient, EmptyConfigDirVariableCountsAsUnset) {
    ScopedEnv unset("KAGGLE_CONFIG_DIR", std::nullopt);
    const auto unset_print = api::detail::credentials_fingerprint();
    EXPECT_EQ(kaggle::credentials_path(), sandbox.home() / ".kaggle" / "kaggle.json");
    {
        // An empty KAGGLE_CONFIG_DIR gives the same path and fingerprint as an unset one, with
        // config_dir recorded as "".
        ScopedEnv empty("KAGGLE_CONFIG_DIR", "");
        EXPECT_EQ(kaggle::credentials_path(), sandbox.home() / ".kaggle" / "kaggle.json");
        EXPECT_EQ(api::detail::credentials_fingerprint(), unset_print);
        EXPECT_EQ(unset_print.config_dir, "");
    }
    // No tilde expansion: the value is used as written.
    ScopedEnv tilde("KAGGLE_CONFIG_DIR", "~/creds");
    EXPECT_EQ(kaggle::credentials_path(), fs::path("~/creds/kaggle.json"));
}

TEST_F(ApiClient, FingerprintHoldsDigestsAndTheFileStatus) {
    // An empty secret gives an empty digest rather than a digest of empty input, which is why an
    // empty username leaves username_digest "".
    EXPECT_EQ(api::detail::hash_secret(""), "");
    EXPECT_EQ(api::detail::hash_secret("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    {
        ScopedEnv user("KAGGLE_USERNAME", "");
        ScopedEnv key("KAGGLE_KEY", "abc");
        const auto print = api::detail::credentials_fingerprint();
        EXPECT_EQ(print.username_digest, "");
        EXPECT_EQ(print.key_digest, api::detail::hash_secret("abc"));
        // With no file at the credentials path, both file status fields are empty.
        EXPECT_FALSE(print.mtime_ns.has_value());
        EXPECT_FALSE(print.size.has_value());
    }
    // Five bytes written, so the recorded size is 5.
    write_file(cred_file(), "12345");
    const auto print = api::detail::credentials_fingerprint();
    EXPECT_EQ(print.cred_path, cred_file().string());
    EXPECT_EQ(print.size, 5);
    EXPECT_TRUE(print.mtime_ns.has_value());
}

TEST_F(ApiClient, CheckCredentialsLooksAtTheFileAndBothVariables) {
    struct Case {
        bool file;
        std::optional<std::string> user;
        std::optional<std::string> key;
        bool expected;
    };
    // Credentials count when the file exists, or when both variables are set and the key is not
    // empty; either variable alone is not enough.
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, false},
        {true, std::nullopt, std::nullopt, true},
        {false, "u", "k", true},
        {false, "u", std::nullopt, false},
        {false, std::nullopt, "k", false},
        {false, "u", "", false},
    };
    for (const auto& c : cases) {
        // Removing the file first keeps each case from inheriting the last one's.
        fs::remove(cred_file());
        if (c.file)
            write_file(cred_file(), "{}");
        ScopedEnv user("KAGGLE_USERNAME", c.user);
        ScopedEnv key("KAGGLE_KEY", c.key);
        EXPECT_EQ(api::check_credentials(), c.expected)
            << c.file << " " << c.user.value_or("-") << " " << c.key.value_or("-");
    }
    // Checking credentials never signs in.
    EXPECT_EQ(kaggle.sign_ins(), 0);
}

// The message names where the refused key came from and how to replace it there: the
// variables of the environment the program started in, else the credentials file (also for
// a pair `auth --setup` saved in this process, which it can replace again).
TEST_F(ApiClient, RefusedVerificationIsTheFourLineSignInFailure) {
    const std::string token_line =
        "    Get a fresh token at: https://www.kaggle.com/settings → API → Create New Token\n";
    const std::string file_lines = "    Credentials file: " + cred_file().string() + "\n" +
                                   token_line + "    Then run: tarrow auth --setup";
    const std::string env_lines =
        "    Credentials from the environment: KAGGLE_USERNAME and KAGGLE_KEY\n" + token_line +
        "    Then set KAGGLE_USERNAME and KAGGLE_KEY to its user name and key";
    struct Case {
        const char* name;
        std::optional<std::string> user, key;  // in the environment the program started in
        bool saved_here;                       // a pair saved by this process
        std::string lines;
    };
    // The environment lines appear only when both variables came non-empty from the starting
    // environment and no pair was saved in this process; a saved pair always points to the file.
    const Case cases[] = {
        {"credentials file", std::nullopt, std::nullopt, false, file_lines},
        {"environment", "env-user", "env-key", false, env_lines},
        {"only one variable", "env-user", std::nullopt, false, file_lines},
        {"an empty variable", "env-user", "", false, file_lines},
        {"saved by auth --setup", std::nullopt, std::nullopt, true, file_lines},
        {"saved over the environment's", "env-user", "env-key", true, file_lines},
    };
    tarrow::session::set_ttl(14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv user("KAGGLE_USERNAME", c.user);
        ScopedEnv key("KAGGLE_KEY", c.key);
        if (c.saved_here) {
            // set_env records the pair inside the process; forget_set_env drops it again before
            // the next case.
            support::files::set_env("KAGGLE_USERNAME", "saved-user");
            support::files::set_env("KAGGLE_KEY", "saved-key");
        }
        // Emptying the cache makes each case sign in fully and reach the scripted 401.
        api::reset_api_cache();
        kaggle.client->fail_next("list_kernels", refused(401));
        // exit_message runs the call and returns the message of the process exit it raises.
        const std::string message = exit_message([] { api::get_api(); });
        support::files::forget_set_env();
        EXPECT_EQ(message, "❌  Kaggle auth failed: HTTP 401: Unauthorized\n" + c.lines);
        // A refused key leaves no sign-in cache behind.
        EXPECT_FALSE(fs::exists(session_file()));
    }
}

// Only the service refusing the key is a failed sign-in. An outage, a rate limit or a lost
// connection during the verification passes out as itself, and the sign-in cache is kept.
TEST_F(ApiClient, VerificationThatGetsNoVerdictPassesOutAndKeepsTheSignInCache) {
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"503", [&] { kaggle.client->fail_next("list_kernels", kaggle::ApiError(503, "down")); }},
        {"429", [&] { kaggle.client->fail_next("list_kernels", kaggle::ApiError(429, "slow")); }},
        {"transport",
         [&] {
             kaggle.client->fail_next("list_kernels", kaggle::TransportError("connection refused"));
         }},
    };
    // A record is saved first and compared byte-for-byte after each failure.
    tarrow::session::save("tester", 14);
    const std::string before = read_file(session_file());
    for (const auto& [what, fail] : failures) {
        fail();
        try {
            // Forced, so the verification call is made despite the valid record.
            api::get_api(true);
            ADD_FAILURE() << what << ": no error";
        } catch (const support::ProcessExit&) {
            ADD_FAILURE() << what << ": reported as a bad token";
        } catch (const kaggle::ApiError& e) {
            // The name of each status case is its number, so stoi yields the expected status; the
            // transport case is caught by the next handler and never reaches stoi.
            EXPECT_EQ(e.status(), std::stoi(what)) << what;
        } catch (const kaggle::TransportError& e) {
            EXPECT_STREQ(e.what(), "connection refused");
        }
        EXPECT_EQ(read_file(session_file()), before) << what;
    }
    // Four sign-ins: three forced ones that failed and this one.
    api::get_api(true);  // the service answers again: signed in, nothing to redo
    EXPECT_EQ(kaggle.sign_ins(), 4);
}

TEST_F(ApiClient, FailedForcedSignInLeavesTheOlderClientCached) {
    // A working client is cached first; the new fake refuses the forced sign-in with 403.
    auto cached = api::get_api();
    kaggle.client = std::make_shared<FakeClient>();
    kaggle.client->fail_next("list_kernels", refused(403));
    EXPECT_NE(exit_message([] { api::whoami(true); }).find("❌  Kaggle auth failed: "),
              std::string::npos);
    // The failed forced sign-in neither replaces nor drops the cached client.
    EXPECT_EQ(api::get_api().get(), cached.get());
    EXPECT_EQ(kaggle.sign_ins(), 2);
}

TEST_F(ApiClient, FailedSignInAfterAResetLeavesTheCacheEmptyAndTheSignInCacheCleared) {
    api::get_api();
    ASSERT_TRUE(fs::exists(session_file()));
    api::reset_api_cache();
    // The next two sign-ins fail (the cache path and the full one), giving four sign-ins by the
    // end with the successful call after; only the first 60 bytes of the message are compared.
    kaggle.fail_sign_in(kaggle::ConfigError("Could not find kaggle.json"), 2);
    EXPECT_EQ(exit_message([] { api::get_api(); }).substr(0, 60),
              std::string("❌  Kaggle auth failed: Could not find kaggle.json\n    Credentials")
                  .substr(0, 60));
    // The record is gone, and the next call signs in afresh.
    EXPECT_FALSE(fs::exists(session_file()));
    api::get_api();
    EXPECT_EQ(kaggle.sign_ins(), 4);
}

// The sign-in cache only spares a later sign-in: a configuration folder where it cannot be
// written (a file stands in its place, which stops root too) costs one warning, and the
// client the service accepted serves the command and the calls after it.
TEST_F(ApiClient, UnwritableSignInCacheIsSaidOnceAndTheSignInGoesOn) {
    // A file sits where a folder is needed, so the configuration path below it can never be
    // created.
    write_file(sandbox.root() / "not-a-folder", "x");
    ScopedEnv config("TARROW_CONFIG_DIR", (sandbox.root() / "not-a-folder" / "tarrow").string());
    std::vector<std::string> notices;
    // Notices are collected here instead of shown; the previous sink is restored after.
    const auto old_sink =
        support::notices::set_sink([&](const std::string& text) { notices.push_back(text); });
    // Forgetting delivered notices before and after keeps other tests from affecting how many
    // notices this one sees.
    support::notices::forget_delivered();
    std::shared_ptr<kaggle::Client> first, again, forced;
    std::string failure;
    try {
        first = api::get_api();
        again = api::get_api();
        forced = api::get_api(/*force_reauth=*/true);
    } catch (const support::ProcessExit& e) {
        failure = e.has_message() ? e.message() : "a process exit";
    }
    support::notices::set_sink(old_sink);
    support::notices::forget_delivered();
    EXPECT_EQ(failure, "");
    // first and again are the same client; the forced call built another, giving two sign-ins in
    // all.
    EXPECT_TRUE(first && first == again && forced);
    EXPECT_EQ(kaggle.sign_ins(), 2);
    // Exactly one notice over the whole sequence, even though the cache could not be written after
    // either sign-in.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("The sign-in could not be cached (", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find("the next command signs in again."), std::string::npos);
}

TEST(IsAuthError, StatusDecidesElseTheText) {
    // A typed ApiError is judged by status alone (401 and 403); an untyped error by its text, with
    // case ignored; transport and unavailable errors never count.
    EXPECT_TRUE(api::detail::is_auth_error(kaggle::ApiError(403, "whatever")));
    EXPECT_TRUE(api::detail::is_auth_error(kaggle::ApiError(401, "")));
    EXPECT_FALSE(api::detail::is_auth_error(kaggle::ApiError(404, "401 in the text")));
    EXPECT_FALSE(api::detail::is_auth_error(kaggle::ApiError(500, "Forbidden")));
    EXPECT_TRUE(api::detail::is_auth_error(support::Error("Access FORBIDDEN")));
    EXPECT_TRUE(api::detail::is_auth_error(std::runtime_error("HTTP 401 unauthorized")));
    EXPECT_FALSE(api::detail::is_auth_error(support::Error("not found")));
    // typed failures that are not refusals whatever digits their text holds
    EXPECT_FALSE(api::detail::is_auth_error(
        kaggle::TransportError("connection to 127.0.0.1:40301 refused")));
    EXPECT_FALSE(api::detail::is_auth_error(kaggle::Unavailable("403 forbidden")));
}

TEST_F(ApiClient, WhoamiReportsTheClientsUserName) {
    // An empty user name is reported as JSON null, not as an empty string.
    EXPECT_EQ(api::whoami().to_json().dump(), R"({"username":"tester"})");
    api::reset_api_cache();
    kaggle.client->user = "";
    EXPECT_EQ(api::whoami().to_json().dump(), R"({"username":null})");
}

TEST_F(ApiClient, EightThreadsAskingAtOnceSignInOnce) {
    std::atomic<int> started{0};
    support::Event all_started;
    // The sign-in blocks until all eight threads have started (or five seconds pass), so all of
    // them call get_api while it is in progress.
    kaggle.on_sign_in = [&] { all_started.wait_for(std::chrono::seconds(5)); };
    std::vector<std::shared_ptr<kaggle::Client>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // The eighth thread to start releases the waiting sign-in.
            if (++started == 8)
                all_started.set();
            got[i] = api::get_api();
        });
    }
    for (auto& t : threads)
        t.join();
    // One sign-in, and every thread received the same client.
    EXPECT_EQ(kaggle.sign_ins(), 1);
    for (const auto& client : got)
        EXPECT_EQ(client.get(), got[0].get());
}

// A call that finds another thread signing in waits for that sign-in instead of making its
// own. The wait says once what it waits for, and Ctrl-C or the command's deadline ends it;
// the other sign-in goes on and its client serves the next call.
TEST_F(ApiClient, AWaitForAnotherThreadsSignInIsSaidAndEndsOnCtrlCOrTheDeadline) {
    struct Case {
        const char* name;
        bool under_deadline;  // else Ctrl-C, once the wait has said what it waits for
        const char* ended;
    };
    const Case cases[] = {
        {"Ctrl-C", false, "interrupted"},
        {"the command's deadline", true, "deadline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::reset_api_cache();
        const int sign_ins_before = kaggle.sign_ins();
        // Collects what each waiting thread says while it waits.
        const fake_client::SaidWaits said;
        // How the command's call ended; not an Event, whose wait Ctrl-C would end too.
        std::promise<std::string> ending;
        auto ended = ending.get_future();
        std::thread command;
        // hold_sign_in keeps a sign-in in progress while its callback runs and returns the client
        // that sign-in produces.
        const auto theirs = kaggle.hold_sign_in([&] {
            command = std::thread([&ending, under_deadline = c.under_deadline] {
                std::optional<kaggle::CallDeadline> deadline;
                if (under_deadline)
                    deadline.emplace(std::chrono::steady_clock::now());
                try {
                    api::get_api();
                    ending.set_value("returned");
                } catch (const kaggle::DeadlineReached&) {
                    ending.set_value("deadline");
                } catch (const support::Interrupted&) {
                    ending.set_value("interrupted");
                }
            });
            if (!c.under_deadline) {
                // Ctrl-C is sent only after the waiting thread has spoken, so exactly one message
                // is expected.
                EXPECT_TRUE(said.wait_for_word_from(command.get_id()));
                support::interrupt::trigger();
            }
            EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            // Clearing the interrupt keeps it from ending later waits.
            support::interrupt::clear();
        });
        command.join();
        EXPECT_EQ(ended.get(), c.ended);
        if (c.under_deadline) {
            // Said or not: a busy machine may reach the deadline before the second a wait
            // lasts before it says anything.
            EXPECT_LE(said.texts().size(), 1u);
        } else {
            EXPECT_EQ(said.texts(), (std::vector<std::string>{
                                        "Waiting for the sign-in to Kaggle that another thread "
                                        "of this process is making (Ctrl-C stops)."}));
        }
        // Only the held sign-in counted; the waiting call made none, and the next call is served
        // by that sign-in's client.
        EXPECT_EQ(kaggle.sign_ins() - sign_ins_before, 1);
        EXPECT_EQ(api::get_api(), theirs);
        EXPECT_EQ(kaggle.sign_ins() - sign_ins_before, 1);
    }
}

// A reset while a sign-in is in progress (new credentials saved meanwhile) is not undone by
// that sign-in: it serves its own caller, and the next call signs in afresh.
TEST_F(ApiClient, ASignInThatStraddlesAResetIsNotCached) {
    // The cache is emptied while the sign-in is still in progress; that sign-in still returns a
    // client, but the next call has to sign in again.
    const auto theirs = kaggle.hold_sign_in([] { api::reset_api_cache(); });
    ASSERT_TRUE(theirs);
    EXPECT_EQ(kaggle.sign_ins(), 1);
    api::get_api();
    EXPECT_EQ(kaggle.sign_ins(), 2);
}

// A long request (a live log stream) never holds the client lock: a status poll on another
// thread completes while the stream is still open.
TEST_F(ApiClient, ALongRequestNeverBlocksAnotherCall) {
    // Signing in first keeps the stream from starting a sign-in of its own.
    api::get_api();
    support::Event entered, release;
    std::atomic<bool> stream_over{false};
    // The hook holds the stream call open until release is set, or for at most ten seconds.
    kaggle.client->before["stream_kernel_log"] = [&] {
        entered.set();
        release.wait_for(std::chrono::seconds(10));
        stream_over = true;
    };
    // Errors from the stream are swallowed; only its timing matters.
    std::thread streamer([] {
        try {
            api::stream_logs("me/run", [](const std::string&) {});
        } catch (...) {
        }
    });
    ASSERT_TRUE(entered.wait_for(std::chrono::seconds(5)));
    // The status poll completes while the stream is still held open.
    EXPECT_EQ(api::kernel_status("me/run").status, "running");
    EXPECT_FALSE(stream_over);
    release.set();
    streamer.join();
}

TEST_F(ApiClient, SaveCredentialsWritesThePrivateFileAndResetsTheCache) {
    // The folder starts at 0755 and the file at 0644, so the modes checked later show the save
    // tightened both.
    fs::create_directories(sandbox.kaggle_dir());
    ::chmod(sandbox.kaggle_dir().c_str(), 0755);
    write_file(cred_file(), R"({"username": "old", "key": "old-key-with-more-text"})");
    ::chmod(cred_file().c_str(), 0644);
    api::get_api();
    ScopedEnv user("KAGGLE_USERNAME", std::nullopt);
    ScopedEnv key("KAGGLE_KEY", std::nullopt);

    EXPECT_EQ(api::save_credentials("n\u00e9w", "s3cr\"t"), cred_file());
    EXPECT_EQ(read_file(cred_file()),
              "{\n  \"username\": \"n\\u00e9w\",\n  \"key\": \"s3cr\\\"t\"\n}");
    struct stat info {};
    ::stat(cred_file().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::stat(sandbox.kaggle_dir().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The saved pair is visible to this process's lookups, and the next call signs in again
    // because the save emptied the cache.
    EXPECT_EQ(support::files::getenv_opt("KAGGLE_USERNAME"), "n\u00e9w");
    EXPECT_EQ(support::files::getenv_opt("KAGGLE_KEY"), "s3cr\"t");
    api::get_api();
    EXPECT_EQ(kaggle.sign_ins(), 2);  // the cache was emptied
}

// Saved credentials reach every later lookup of this process without changing the process
// environment, which other threads (pollers, the log stream, libcurl) read without a lock.
TEST_F(ApiClient, SavedCredentialsWinWithoutTouchingTheProcessEnvironment) {
    ScopedEnv user("KAGGLE_USERNAME", "from-the-shell");
    ScopedEnv key("KAGGLE_KEY", "shell-key");
    // The fingerprint before the save comes from the shell's variables.
    const auto before = api::detail::credentials_fingerprint();
    api::save_credentials("saved", "saved-key");
    EXPECT_STREQ(std::getenv("KAGGLE_USERNAME"), "from-the-shell");
    EXPECT_STREQ(std::getenv("KAGGLE_KEY"), "shell-key");
    const auto found = kaggle::find_credentials();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->username, "saved");
    EXPECT_EQ(found->key, "saved-key");
    const auto after = api::detail::credentials_fingerprint();
    EXPECT_EQ(after.username_digest, api::detail::hash_secret("saved"));
    EXPECT_EQ(after.key_digest, api::detail::hash_secret("saved-key"));
    // The changed fingerprint makes the next call sign in again.
    EXPECT_NE(after, before);
}

// One thread saves credentials while others compute fingerprints and look credentials up, as
// the shell's quota refresher does while `auth --setup` runs: the thread sanitizer sees no race.
TEST_F(ApiClient, SavingCredentialsWhileOtherThreadsReadThem) {
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // Each reader loops until every save is done.
        readers.emplace_back([&] {
            while (!done) {
                api::detail::credentials_fingerprint();
                kaggle::find_credentials();
            }
        });
    }
    for (int n = 0; n < 200; ++n) {
        const std::string name = "user" + std::to_string(n);
        api::save_credentials(name, name + "-key");
    }
    done = true;
    for (auto& t : readers)
        t.join();
    // The last save wins.
    EXPECT_EQ(kaggle::find_credentials()->username, "user199");
}

TEST_F(ApiClient, SaveCredentialsCreatesMissingFoldersPrivate) {
    // Two folder levels are missing; the deepest one is created with mode 0700.
    ScopedEnv dir("KAGGLE_CONFIG_DIR", (sandbox.root() / "new" / "deep").string());
    ScopedEnv user("KAGGLE_USERNAME", std::nullopt);
    ScopedEnv key("KAGGLE_KEY", std::nullopt);
    const fs::path path = api::save_credentials("u", "k");
    EXPECT_EQ(path, sandbox.root() / "new" / "deep" / "kaggle.json");
    struct stat info {};
    ::stat((sandbox.root() / "new" / "deep").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A write that fails half-way (here: the file-size limit) leaves the working credentials
// whole, and neither the environment nor the client cache changes.
TEST_F(ApiClient, FailedCredentialsWriteKeepsTheWorkingFile) {
    const std::string original = R"({"username": "old", "key": "old"})";
    write_file(cred_file(), original);
    api::get_api();
    ScopedEnv user("KAGGLE_USERNAME", std::nullopt);
    ScopedEnv key("KAGGLE_KEY", std::nullopt);

    // With SIGXFSZ ignored, passing the file-size limit makes the write fail with an error instead
    // of ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    // An 8-byte soft limit; the new content is longer.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    bool threw = false;
    try {
        api::save_credentials("new-user", "a-much-longer-key-than-eight-bytes");
    } catch (const std::exception&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    // The working file keeps its exact content: the new content was never written over it.
    EXPECT_EQ(read_file(cred_file()), original);
    EXPECT_FALSE(support::files::getenv_opt("KAGGLE_KEY").has_value());
    // The failed write leaves no temporary file beside kaggle.json.
    for (const auto& entry : fs::directory_iterator(sandbox.kaggle_dir())) {
        EXPECT_EQ(entry.path().filename(), "kaggle.json") << "stray temporary file";
    }
    api::get_api();
    // Still one sign-in: the failed save did not empty the cache.
    EXPECT_EQ(kaggle.sign_ins(), 1);  // still cached
}

}  // namespace
