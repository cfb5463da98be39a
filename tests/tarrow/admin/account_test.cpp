// The account commands run in-process against the in-memory client: auth's options and
// setup, the sign-in cache's status lines, whoami's two sources, and the notebook list.
// ctest-labels: threads
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/notices.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace session = tarrow::session;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// The session module's clock is pinned to this value, so caches written as NOW minus an age give
// exact expiry lines.
constexpr double NOW = 1'800'000'000.0;
// Seconds in a day; cache ages in the tables are built from it.
constexpr double DAY = 86400.0;
// Several tests check this key appears in no output, error or prompt text.
const std::string KEY = "s3cr3t-key-0123456789";

// Each test gets a fresh sandbox, both credential variables unset for its duration, an in-memory
// Kaggle fake, and the session clock pinned to NOW. The destructor hands the clock back so later
// tests see the real one.
class AccountCommands : public ::testing::Test {
  protected:
    AccountCommands() { session::detail::set_clock_for_testing(NOW); }
    ~AccountCommands() override { session::detail::set_clock_for_testing(std::nullopt); }

    fs::path cred_file() const { return sandbox.kaggle_dir() / "kaggle.json"; }
    fs::path session_file() const { return session::session_file(); }
    // A sign-in cache as a hand-written file: `age` seconds old.
    void cache(const std::string& fields, double age) {
        // fields is the inner text of a JSON object, and a comma is added only when it is
        // non-empty, so cache("", age) is still valid JSON. verified_at is NOW - age; e.g.
        // ttl_days 2 at age DAY + 90 leaves 172800 - 86490 = 86310 s, shown as 23h 58m.
        write_file(session_file(), "{" + fields + (fields.empty() ? "" : ", ") +
                                       "\"verified_at\": " + std::to_string(NOW - age) + "}");
    }
    Json cached() const { return Json::parse(read_file(session_file())); }
    // The fake signs in as tester in these tests, even after setup saved alice.
    void credentials() { write_file(cred_file(), R"({"username": "tester", "key": "k"})"); }

    testing_support::Sandbox sandbox;
    // Setup puts the pair into the process's environment; no test may see another's.
    testing_support::ScopedEnv user_env{"KAGGLE_USERNAME", std::nullopt};
    testing_support::ScopedEnv key_env{"KAGGLE_KEY", std::nullopt};
    // Loops that build their own FakeKaggle read sign-in counts from that one, so each row starts
    // from zero.
    fake_client::FakeKaggle kaggle;
};

// The first option that applies decides the run; the others are ignored without a word.
TEST_F(AccountCommands, AuthOptionsAreTakenInAFixedOrder) {
    // session_after is compared as parsed JSON, so key order and spacing in session.json do not
    // matter.
    struct Case {
        std::vector<std::string> argv;
        std::string out;
        std::optional<Json> session_after;  // nullopt: no session.json afterwards
    };
    // One hour into a seven-day lifetime: 604800 - 3600 = 601200 s remain, shown as 6d 23h because
    // the zero minutes are left out.
    const Json week = Json::parse(R"({"username": "bob", "ttl_days": 7, "verified_at": )" +
                                  std::to_string(NOW - 3600) + "}");
    // The rows show that --logout wins over --setup and --session-ttl, and --status wins over
    // --setup and --session-ttl. --session-ttl alone stores its value as given, even 0 or a
    // negative one, unlike setup, which turns 0 into the default.
    const std::vector<Case> cases{
        {{"auth", "--logout", "--setup"},
         "✓  Session cleared — credentials will be re-verified on the next command.\n",
         std::nullopt},
        {{"auth", "--status", "--session-ttl", "3"},
         "✓  Logged in as  bob\nℹ  Session expires in  6d 23h  (TTL: 7d)\n",
         week},
        {{"auth", "--setup", "--status"},
         "✓  Logged in as  bob\nℹ  Session expires in  6d 23h  (TTL: 7d)\n",
         week},
        {{"auth", "--session-ttl", "0", "--logout"},
         "✓  Session cleared — credentials will be re-verified on the next command.\n",
         std::nullopt},
        {{"auth", "--session-ttl", "0"},
         "✓  Session TTL updated to  0 day(s).\n",
         [&] {
             // Only ttl_days changes; username and verified_at stay, so changing the lifetime does
             // not restart the session.
             Json j = week;
             j["ttl_days"] = 0;
             return j;
         }()},
        {{"auth", "--session-ttl", "-2"},
         "✓  Session TTL updated to  -2 day(s).\n",
         [&] {
             Json j = week;
             j["ttl_days"] = -2;
             return j;
         }()},
    };
    for (const auto& c : cases) {
        // Every row starts from the same cache, since earlier rows remove or rewrite it.
        write_file(session_file(), week.dump());
        const auto ran = run(c.argv);
        EXPECT_EQ(ran.code, 0) << c.argv[1];
        EXPECT_EQ(ran.out, c.out) << c.argv[1];
        // No prompts: setup's questions are never asked when another option decides the run.
        EXPECT_EQ(ran.prompts, "") << c.argv[1];
        if (c.session_after)
            EXPECT_EQ(cached(), *c.session_after) << c.argv[1];
        else
            EXPECT_FALSE(fs::exists(session_file())) << c.argv[1];
    }
    // These options act on the cache alone: across all rows the fake saw no sign-in.
    EXPECT_EQ(kaggle.sign_ins(), 0);
}

TEST_F(AccountCommands, LogoutThatCannotRemoveTheCacheSaysSo) {
    const fs::path file = session::session_file();
    EXPECT_EQ(run({"auth", "--logout"}).code, 0) << "nothing to clear is no failure";
    // A folder in the cache's place cannot be removed as a file.
    fs::create_directories(file / "held");
    const auto ran = run({"auth", "--logout"});
    // Status 1 and the path in the error, and no success line, so a caller can tell a kept cache
    // from a cleared one.
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find("Could not remove the sign-in cache " + file.string()),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(ran.out.find("Session cleared"), std::string::npos);
    // The folder is removed so nothing is left in the cache's place.
    fs::remove_all(file);
}

TEST_F(AccountCommands, StatusLinesDescribeTheCache) {
    struct Case {
        std::string fields;
        double age;
        std::string out;
    };
    // A cache without a username shows '?'. A cache whose age equals its TTL counts as expired, as
    // the ttl_days 1, age DAY row shows. At ttl_days 2 and age 30, 172770 s remain, shown as 1d
    // 23h 59m.
    const std::vector<Case> cases{
        {"", -1, "⚠  No session on file.  Run  'tarrow auth'  to verify credentials.\n"},
        {R"("username": "bob", "ttl_days": 2)", DAY + 90,
         "✓  Logged in as  bob\nℹ  Session expires in  23h 58m  (TTL: 2d)\n"},
        {R"("ttl_days": 2)", 30,
         "✓  Logged in as  ?\nℹ  Session expires in  1d 23h 59m  (TTL: 2d)\n"},
        {R"("username": "bob", "ttl_days": 1)", DAY,
         "⚠  Session expired for  bob  —  run  'tarrow auth'  to refresh.\n"},
        {R"("ttl_days": 1)", 2 * DAY,
         "⚠  Session expired for  ?  —  run  'tarrow auth'  to refresh.\n"},
    };
    for (const auto& c : cases) {
        // Each row starts with no file; age -1 marks the row that writes none.
        fs::remove(session_file());
        if (c.age >= 0)
            cache(c.fields, c.age);
        const auto ran = run({"auth", "--status"});
        EXPECT_EQ(ran.code, 0) << c.fields;
        EXPECT_EQ(ran.out, c.out) << c.fields;
    }
}

// Setup asks twice, writes kaggle.json, signs in afresh and records the lifetime asked for:
// the option's value unless it is 0, else the default, never what the cache held before.
TEST_F(AccountCommands, SetupSavesVerifiesAndRecordsTheLifetime) {
    struct Case {
        std::vector<std::string> extra;
        int lifetime;
    };
    // No option gives 7, 14 is taken as given, and 0 falls back to 7; the cache's 30 is never
    // carried over.
    const std::vector<Case> cases{
        {{}, 7}, {{"--session-ttl", "14"}, 14}, {{"--session-ttl", "0"}, 7}};
    for (const auto& c : cases) {
        cache(R"("username": "old", "ttl_days": 30)", 60);
        std::vector<std::string> argv{"auth", "--setup"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const int before = kaggle.sign_ins();
        // The answers are padded with spaces and tabs, and the saved file shows they are trimmed
        // before writing.
        const auto ran = run(argv, " alice \n\t" + KEY + "  \n");
        const std::string label = std::to_string(c.lifetime);
        EXPECT_EQ(ran.code, 0) << label << ran.err;
        // Each question appears once because both answers are non-blank.
        EXPECT_EQ(ran.prompts, "  Kaggle username:   Kaggle API key: ") << label;
        EXPECT_EQ(Json::parse(read_file(cred_file())),
                  Json::parse(R"({"username": "alice", "key": ")" + KEY + "\"}"))
            << label;
        // Value-initialised so st_mode reads zero if stat fails; the ASSERT stops the row before
        // it is read.
        struct stat info {};
        ASSERT_EQ(::stat(cred_file().c_str(), &info), 0);
        // Only the owner may read or write the credentials file: the permission bits must be
        // exactly 0600.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(kaggle.sign_ins(), before + 1) << label;  // a full sign-in, never the cache
        // The cached name comes from the sign-in, not from what was typed: alice was saved, the
        // fake answered tester.
        EXPECT_EQ(cached()["username"], "tester") << label;
        EXPECT_EQ(cached()["ttl_days"], c.lifetime) << label;
        // verified_at equals the pinned clock, so the sign-in rewrote the cache instead of keeping
        // its 60-second-old time.
        EXPECT_EQ(cached()["verified_at"], NOW) << label;
        EXPECT_NE(ran.out.find("Kaggle API Setup"), std::string::npos);
        EXPECT_NE(ran.out.find("ℹ  3. A kaggle.json file will download — enter the values "
                               "below.\n\n"),
                  std::string::npos)
            << ran.out;
        const std::string tail = "✓  Credentials saved → " + cred_file().string() +
                                 "\nℹ  Verifying with Kaggle…\n✓  Authenticated as  tester  "
                                 "(session valid for " +
                                 label + " day(s))\n";
        EXPECT_TRUE(ran.out.ends_with(tail)) << ran.out;
        EXPECT_EQ((ran.out + ran.err + ran.prompts).find(KEY), std::string::npos);
    }
}

// The new credentials are verified and their sign-in cached whatever becomes of the lines
// that say so (a reader that went away): a cache left from the account used before would go
// on naming it. The command still ends with its write error.
TEST_F(AccountCommands, SetupVerifiesTheNewCredentialsWhateverBecomesOfItsLines) {
    // Output closes just before each of the two lines in turn. Both times the sign-in and the
    // cache write still happen, and the run ends with status 1 and the pipe error.
    for (const char* closes_at : {"Credentials saved", "Verifying with Kaggle"}) {
        SCOPED_TRACE(closes_at);
        cache(R"("username": "old", "ttl_days": 30)", 60);
        const int before = kaggle.sign_ins();
        const auto ran =
            run({"auth", "--setup"}, "alice\n" + KEY + "\n", {.out_closes_at = closes_at});
        EXPECT_EQ(ran.code, 1) << ran.out;
        EXPECT_NE(ran.err.find("standard output: Broken pipe"), std::string::npos) << ran.err;
        EXPECT_EQ(kaggle.sign_ins(), before + 1);
        EXPECT_EQ(cached()["username"], "tester");
        EXPECT_EQ(cached()["verified_at"], NOW);
    }
}

// A pair in the environment takes precedence over kaggle.json in every later command: setup
// says so after it verified the saved pair, never showing the key; one variable alone is no
// pair and brings no note.
TEST_F(AccountCommands, SetupSaysWhenTheEnvironmentOverridesTheSavedFile) {
    // The note names the file and the environment's username, never its key.
    const std::string tail_note =
        "⚠  KAGGLE_USERNAME and KAGGLE_KEY are set in your environment; they take precedence "
        "over  " +
        cred_file().string() +
        ",  so later commands sign in as  envuser.\n"
        "ℹ  To use the saved credentials, unset both:  unset KAGGLE_USERNAME KAGGLE_KEY\n";
    {
        // Both variables are set, so the note follows the success line.
        testing_support::ScopedEnv user("KAGGLE_USERNAME", "envuser");
        testing_support::ScopedEnv key("KAGGLE_KEY", "env-secret-key");
        const auto ran = run({"auth", "--setup"}, "alice\n" + KEY + "\n");
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_TRUE(ran.out.ends_with("(session valid for 7 day(s))\n" + tail_note)) << ran.out;
        EXPECT_EQ((ran.out + ran.err).find("env-secret-key"), std::string::npos);
    }
    // Only the username is set now, since the block's guards have been restored; one variable is
    // no pair, so there is no note.
    testing_support::ScopedEnv user("KAGGLE_USERNAME", "envuser");
    const auto ran = run({"auth", "--setup"}, "alice\n" + KEY + "\n");
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.find("KAGGLE_USERNAME"), std::string::npos) << ran.out;
}

// Blank answers are asked again; running out of input before both are given writes nothing,
// so working credentials are never replaced by empty ones.
TEST_F(AccountCommands, SetupNeverSavesABlankAnswer) {
    const std::string working = R"({"username": "tester", "key": "works"})";
    struct Case {
        std::string input;
        int code;
        std::string saved;  // kaggle.json afterwards
    };
    // The first row skips blank username and key lines before taking alice and the literal text
    // KEY, not the constant. The other rows run out of input before both answers are non-blank,
    // end with status 1, and leave the working file as it was.
    const std::vector<Case> cases{
        {"\n  \nalice\n \t \n\nKEY\n", 0, R"({"username": "alice", "key": "KEY"})"},
        {"  \n\n", 1, working},
        {"alice\n   \n", 1, working},
        {"alice\n", 1, working},
    };
    for (const auto& c : cases) {
        write_file(cred_file(), working);
        const auto ran = run({"auth", "--setup"}, c.input);
        EXPECT_EQ(ran.code, c.code) << c.input;
        EXPECT_EQ(Json::parse(read_file(cred_file())), Json::parse(c.saved)) << c.input;
    }
}

// A refused key: the adapter's message as one error, status 1, the file kept as typed so a
// second --setup can fix it, no sign-in recorded, and the key in no message.
TEST_F(AccountCommands, SetupWithARefusedKeyFailsWithTheSignInMessage) {
    // fail_next arms one refusal for the next list_kernels call. Setup's verification makes that
    // call after the file is written, so the file keeps what was typed.
    kaggle.client->fail_next("list_kernels", fake_client::refused(401));
    // The stale cache naming old is gone afterwards: a refused sign-in leaves no session.json at
    // all.
    cache(R"("username": "old")", 60);
    const auto ran = run({"auth", "--setup"}, "alice\n" + KEY + "\n");
    EXPECT_EQ(ran.code, 1);
    // rfind at position 0 tests a prefix: stderr starts with the cross and the adapter's message.
    EXPECT_EQ(ran.err.rfind("✗  ❌  Kaggle auth failed: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find("\n    Then run: tarrow auth --setup\n"), std::string::npos) << ran.err;
    // A second cross searched from index 1 would mean a second error line.
    EXPECT_EQ(ran.err.find("✗", 1), std::string::npos) << "one error line only: " << ran.err;
    EXPECT_TRUE(ran.out.ends_with("ℹ  Verifying with Kaggle…\n")) << ran.out;
    EXPECT_EQ(Json::parse(read_file(cred_file()))["key"], KEY);
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ((ran.out + ran.err + ran.prompts).find(KEY), std::string::npos);
}

TEST_F(AccountCommands, PlainAuthChecksAndReverifiesOnlyWhenTheCacheRanOut) {
    struct Case {
        std::string name;
        bool has_credentials;
        std::string cache_fields;  // "-" for no session.json
        double age;
        bool refuse;
        int code;
        std::string out_tail;
        int sign_ins;
    };
    // Plain auth prints the status first and re-verifies only when the cache is missing or
    // expired. The new lifetime is the cache's own ttl_days, 3 here, or the default 7 when there
    // was no cache. A refusal leaves status 1 after the re-verifying line.
    const std::vector<Case> cases{
        {"no credentials", false, "-", 0, false, 1,
         "⚠  No credentials found.\nℹ  Run  'tarrow auth --setup'  to configure.\n", 0},
        {"valid cache", true, R"("username": "bob", "ttl_days": 7)", 3600, false, 0,
         "✓  Logged in as  bob\nℹ  Session expires in  6d 23h  (TTL: 7d)\n", 0},
        {"no cache", true, "-", 0, false, 0,
         "⚠  No session on file.  Run  'tarrow auth'  to verify credentials.\n"
         "ℹ  Session expired — re-verifying credentials…\n"
         "✓  Re-authenticated as  tester  (session valid for 7 day(s))\n",
         1},
        {"cache ran out", true, R"("username": "bob", "ttl_days": 3)", 3 * DAY, false, 0,
         "⚠  Session expired for  bob  —  run  'tarrow auth'  to refresh.\n"
         "ℹ  Session expired — re-verifying credentials…\n"
         "✓  Re-authenticated as  tester  (session valid for 3 day(s))\n",
         1},
        {"refused", true, R"("username": "bob", "ttl_days": 3)", 3 * DAY, true, 1,
         "ℹ  Session expired — re-verifying credentials…\n", 1},
    };
    for (const auto& c : cases) {
        // A fresh fake per row, so sign_ins counts this row's sign-ins only.
        fake_client::FakeKaggle fresh;
        fs::remove(cred_file());
        fs::remove(session_file());
        if (c.has_credentials)
            credentials();
        if (c.cache_fields != "-")
            cache(c.cache_fields, c.age);
        if (c.refuse)
            fresh.client->fail_next("list_kernels", fake_client::refused(401));
        const auto ran = run({"auth"});
        EXPECT_EQ(ran.code, c.code) << c.name;
        EXPECT_EQ(ran.out.rfind("\n", 0), 0u) << c.name;  // the header comes first
        EXPECT_NE(ran.out.find("Kaggle Auth"), std::string::npos) << c.name;
        EXPECT_TRUE(ran.out.ends_with(c.out_tail)) << c.name << ":\n" << ran.out;
        EXPECT_EQ(fresh.sign_ins(), c.sign_ins) << c.name;
        if (c.refuse) {
            EXPECT_NE(ran.err.find("Kaggle auth failed"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(ran.err, "") << c.name;
        }
    }
}

// The sign-in cache only spares later commands a sign-in: where it cannot be written (a file
// stands where the configuration folder belongs, which stops root too) the sign-in Kaggle
// accepted is still confirmed, with no session claimed, after one warning, and the status
// is 0, from setup and from the re-verification of plain auth alike.
TEST_F(AccountCommands, ASignInTheCacheCannotKeepIsStillConfirmed) {
    // TARROW_CONFIG_DIR will point beneath this plain file, so no folder can be made there and
    // session.json cannot be written.
    write_file(sandbox.root() / "not-a-folder", "x");
    const testing_support::ScopedEnv config("TARROW_CONFIG_DIR",
                                            (sandbox.root() / "not-a-folder" / "tarrow").string());
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        std::string tail;
    };
    // With nothing cached, the success lines drop the session clause.
    const std::vector<Case> cases{
        {{"auth", "--setup"},
         "alice\n" + KEY + "\n",
         "ℹ  Verifying with Kaggle…\n✓  Authenticated as  tester\n"},
        {{"auth"},
         "",
         "ℹ  Session expired — re-verifying credentials…\n✓  Re-authenticated as  tester\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::vector<std::string> notices;
        // Notices go to a capturing sink for this run only. forget_delivered is called before the
        // run and again after the old sink is back, so each row starts and ends with the same
        // notice state and both rows can see the warning.
        const auto old_sink =
            support::notices::set_sink([&](const std::string& text) { notices.push_back(text); });
        support::notices::forget_delivered();
        const auto ran = run(c.argv, c.input);
        support::notices::set_sink(old_sink);
        support::notices::forget_delivered();
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_TRUE(ran.out.ends_with(c.tail)) << ran.out;
        // Exactly one notice per row and nothing on stderr: the failed cache write is a warning,
        // not an error.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].rfind("The sign-in could not be cached (", 0), 0u) << notices[0];
        EXPECT_EQ(ran.err, "");
    }
}

TEST_F(AccountCommands, WhoamiAnswersFromTheCacheOrFromKaggle) {
    struct Case {
        std::string cache_fields;  // "-" for none
        bool json;
        std::string out;
        int sign_ins;
    };
    // In JSON mode, stdout is one envelope line whose data says where the name came from.
    const std::string from_cache =
        R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "whoami", "data": )"
        R"({"username": "bob", "source": "session"}})"
        "\n";
    const std::string from_kaggle =
        R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "whoami", "data": )"
        R"({"username": "tester", "source": "kaggle"}})"
        "\n";
    // A cached non-empty username answers without a sign-in. No cache, or an empty cached
    // username, asks Kaggle once.
    const std::vector<Case> cases{
        {R"("username": "bob")", false, "✓  Logged in as: bob  (cached session)\n", 0},
        {R"("username": "bob")", true, from_cache, 0},
        {"-", false, "✓  Logged in as: tester\n", 1},
        {"-", true, from_kaggle, 1},
        {R"("username": "")", false, "✓  Logged in as: tester\n", 1},
    };
    for (const auto& c : cases) {
        fake_client::FakeKaggle fresh;
        fs::remove(session_file());
        if (c.cache_fields != "-")
            cache(c.cache_fields, 60);
        std::vector<std::string> argv{"whoami"};
        // --json is a global option and goes before the command.
        if (c.json)
            argv.insert(argv.begin(), "--json");
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0) << c.cache_fields;
        EXPECT_EQ(ran.out, c.out) << c.cache_fields;
        EXPECT_EQ(fresh.sign_ins(), c.sign_ins) << c.cache_fields;
    }
}

TEST_F(AccountCommands, WhoamiWithAFailedSignInWritesNoEnvelope) {
    // The sign-in throws a ConfigError. With --json, stdout stays empty instead of carrying a
    // failed envelope, and the message goes to stderr.
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    const auto ran = run({"--json", "whoami"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.rfind("❌  Kaggle auth failed: no credentials\n", 0), 0u) << ran.err;
}

// Sets the five fields the listing shows; empty strings are the unknown values that appear as a
// dash in the table and as null in JSON.
kaggle::KernelInfo kernel(std::string ref, std::string title, std::string language,
                          std::string type, std::string last_run) {
    kaggle::KernelInfo k;
    k.ref = std::move(ref);
    k.title = std::move(title);
    k.language = std::move(language);
    k.kernel_type = std::move(type);
    k.last_run_time = std::move(last_run);
    return k;
}

TEST_F(AccountCommands, NotebooksListAsATableAndAsRecords) {
    kaggle.client->kernels = {
        kernel("tester/one", "One", "python", "notebook", "2026-06-01T10:00:00Z"),
        // Never ran, language and type unknown; a title carrying escape sequences.
        kernel("tester/two", "Two \x1b]0;owned\x07\x1b[31mred", "", "", ""),
    };
    auto ran = run({"notebooks"});
    EXPECT_EQ(ran.code, 0);
    // The second title carries two escape sequences, yet no ESC byte may reach stdout from the
    // table.
    EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("Your Kaggle Notebooks"), std::string::npos);
    EXPECT_NE(ran.out.find("2 notebook(s)"), std::string::npos);
    EXPECT_NE(ran.out.find("| tester/one | One "), std::string::npos) << ran.out;
    // Empty language, type and last run each show as a dash in a padded column.
    EXPECT_NE(ran.out.find("| —        | —        | —                    |"), std::string::npos)
        << ran.out;

    ran = run({"--json", "notebooks"});
    EXPECT_EQ(ran.code, 0);
    const std::string line = ran.out;
    ASSERT_TRUE(line.ends_with("\n"));
    // In JSON mode stdout is exactly one line: the envelope.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one envelope line: " << line;
    const Json envelope = Json::parse(line);
    EXPECT_EQ(envelope["command"], "notebooks");
    EXPECT_EQ(envelope["data"]["notebooks"][0],
              Json::parse(R"({"ref": "tester/one", "title": "One", "language": "python",
                              "type": "notebook", "last_run": "2026-06-01T10:00:00Z"})"));
    const Json& two = envelope["data"]["notebooks"][1];
    EXPECT_EQ(two["title"], "Two \x1b]0;owned\x07\x1b[31mred");  // data stays as it came
    // Empty fields become JSON null rather than empty strings.
    EXPECT_TRUE(two["language"].is_null() && two["type"].is_null() && two["last_run"].is_null())
        << two.dump();
    // The count line goes to stderr in JSON mode, leaving stdout to the envelope.
    EXPECT_NE(ran.err.find("2 notebook(s)"), std::string::npos);
}

TEST_F(AccountCommands, NotebooksPassTheOptionsToOneListing) {
    struct Case {
        std::vector<std::string> argv;
        bool mine;
        std::string search;
        int page_size;
    };
    // page_size is 20 unless --limit sets it. --all turns off mine, -s and --search set the
    // search, and list works as the command name. A limit over 100 asks for 100, including 2^32 +
    // 1.
    const std::vector<Case> cases{
        {{"notebooks"}, true, "", 20},
        {{"notebooks", "--limit", "5"}, true, "", 5},
        {{"notebooks", "--all"}, false, "", 20},
        {{"notebooks", "-s", "two words"}, true, "two words", 20},
        {{"list", "--search", "x", "--all", "--limit", "3"}, false, "x", 3},
        // Kaggle's pages hold 1..100 notebooks: a larger limit asks for the largest page.
        {{"notebooks", "--limit", "500"}, true, "", 100},
        {{"notebooks", "--limit", "4294967297"}, true, "", 100},
    };
    credentials();
    session::save("tester");  // a valid cache: no probe before the listing
    for (const auto& c : cases) {
        fake_client::FakeKaggle fresh;
        run(c.argv);
        // Each run makes exactly one listing call, so the limit sets the page size, not a number
        // of pages.
        EXPECT_EQ(fresh.client->count("list_kernels"), 1) << c.argv.back();
        const auto request = fresh.client->last_list();
        EXPECT_EQ(request.mine, c.mine) << c.argv.back();
        EXPECT_EQ(request.search, c.search) << c.argv.back();
        EXPECT_EQ(request.page_size, c.page_size) << c.argv.back();
    }
    // What is not a positive count is a usage error before anything is asked.
    for (const std::string limit : {"0", "-5", "99999999999999999999", "ten"}) {
        fake_client::FakeKaggle fresh;
        const auto ran = run({"notebooks", "--limit", limit});
        EXPECT_EQ(ran.code, 2) << limit;
        EXPECT_NE(ran.err.find("Invalid value for '--limit'"), std::string::npos) << ran.err;
        EXPECT_EQ(fresh.client->count("list_kernels"), 0) << limit;
    }
}

TEST_F(AccountCommands, NoNotebooksIsAWarningAndNoEnvelope) {
    // An empty listing sends no envelope. With --json the human lines go to stderr and stdout
    // stays empty; without it they go to stdout and stderr stays empty.
    for (bool json : {false, true}) {
        std::vector<std::string> argv{"notebooks"};
        if (json)
            argv.insert(argv.begin(), "--json");
        const auto ran = run(argv);
        EXPECT_EQ(ran.code, 0);
        const std::string& human = json ? ran.err : ran.out;
        EXPECT_NE(human.find("Your Kaggle Notebooks"), std::string::npos) << human;
        EXPECT_TRUE(human.ends_with("⚠  No notebooks found.\n")) << human;
        EXPECT_EQ(json ? ran.out : ran.err, "");
    }
}

}  // namespace
