// The account and settings commands of the built binary against the fake Kaggle service:
// credentials set up on a terminal, whoami, quota, notebooks and the storage paths, and
// their tables written to a pipe.
// ctest-labels: threads
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_kaggle/fake_kaggle.h"
#include "run_tarrow.h"
#include "support/json.h"
#include "support/text.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_tarrow;
using e2e::Turn;
using support::json::Json;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::write_file;

// Each test gets its own sandbox and its own fake service. The service accepts only the user
// "tester" with KEY.
class AccountEndToEnd : public ::testing::Test {
  protected:
    AccountEndToEnd() { service.set_credentials({"tester", KEY}); }

    // Runs tarrow against the fake service, without colour.
    Outcome tarrow(const std::vector<std::string>& args) { return run_tarrow(args, env()); }
    // Points the program at the fake service. Entries mapped to nullopt are meant to be unset by
    // run_tarrow, as the piped-table test does with COLUMNS.
    std::map<std::string, std::optional<std::string>> env() const {
        // Wide enough that no table cell is wrapped.
        return {
            {"TARROW_KAGGLE_ENDPOINT", service.base_url()}, {"NO_COLOR", "1"}, {"COLUMNS", "200"}};
    }
    // Where the program keeps the credentials, the cached sign-in and its settings, all inside the
    // sandbox.
    fs::path cred_file() const { return sandbox.kaggle_dir() / "kaggle.json"; }
    fs::path session_file() const { return sandbox.config_dir() / "session.json"; }
    fs::path config_file() const { return sandbox.config_dir() / "config.json"; }
    // Any key other than KEY makes sign-in with the fake service fail, which several tests use to
    // force an auth failure.
    void credentials(const std::string& key) {
        write_file(cred_file(), R"({"username": "tester", "key": ")" + key + "\"}");
    }

    static inline const std::string KEY = "f00dfeedc0ffee0123456789abcdef99";
    testing_support::Sandbox sandbox;
    fake_kaggle::Service service;
};

// Setup typed on a terminal: the user name echoes, the key never does, and echo is back on
// afterwards whether the key was accepted, refused, or the user pressed Ctrl-C at it.
TEST_F(AccountEndToEnd, SetupOnATerminal) {
    // An empty err_part is found in any stderr, so the accepted case places no demand on stderr.
    struct Case {
        std::string name;
        std::string key;
        bool interrupt;
        int status;
        std::string err_part;
    };
    const std::vector<Case> cases{
        {"accepted", KEY, false, 0, ""},
        {"refused", "0000wrong0000key0000", false, 1, "❌  Kaggle auth failed: "},
        {"ctrl-c", "", true, 1, "Aborted!"},
    };
    for (const auto& c : cases) {
        // Each case starts without credentials or a session; otherwise the accepted case's cached
        // session would carry into the next case.
        fs::remove(cred_file());
        fs::remove(session_file());
        Turn key{"Kaggle API key: ", c.key + "\n", true};
        key.echo_off_when_shown = true;
        // In the Ctrl-C case the key prompt gets SIGINT, so it is interrupted before being
        // answered.
        if (c.interrupt)
            key.signal = SIGINT;
        // Runs on a terminal, with the username turn before the key turn, in the order the prompts
        // appear.
        const Outcome o = run_tarrow({"auth", "--setup"}, env(), TARROW_BINARY, true, std::nullopt,
                                     {{"Kaggle username: ", "tester\n"}, key});
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.out << o.err;
        // The typed username comes back as terminal echo, with the terminal's \r\n line ending.
        EXPECT_NE(o.out.find("Kaggle username: tester\r\n"), std::string::npos) << o.out;
        // Skipped for the empty key, since find("") always matches at position 0.
        if (!c.key.empty()) {
            EXPECT_EQ((o.out + o.err).find(c.key), std::string::npos) << c.name << ": " << o.out;
        }
        EXPECT_EQ(o.echo_at_end, true) << c.name;
        EXPECT_NE(o.err.find(c.err_part), std::string::npos) << c.name << ": " << o.err;
        // An interrupt must leave no credentials file, and the remaining checks do not apply.
        if (c.interrupt) {
            EXPECT_FALSE(fs::exists(cred_file())) << c.name;
            continue;
        }
        // Even the refused key is saved, with the file readable only by its owner and its
        // directory closed to others.
        EXPECT_EQ(Json::parse(read_file(cred_file())),
                  Json::parse(R"({"username": "tester", "key": ")" + c.key + "\"}"));
        EXPECT_EQ(mode_of(cred_file()), 0600u) << c.name;
        EXPECT_EQ(mode_of(sandbox.kaggle_dir()), 0700u) << c.name;
        // Only an accepted key caches a session. The session records the user and a 7-day lifetime
        // but never holds the key.
        if (c.status == 0) {
            EXPECT_NE(o.out.find("Authenticated as  tester  (session valid for 7 day(s))"),
                      std::string::npos)
                << o.out;
            const Json cached = Json::parse(read_file(session_file()));
            EXPECT_EQ(cached["username"], "tester");
            EXPECT_EQ(cached["ttl_days"], 7);
            EXPECT_EQ(mode_of(session_file()), 0600u);
            EXPECT_EQ(read_file(session_file()).find(KEY), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(session_file())) << c.name;
        }
    }
}

// The plain run must sign in; the JSON run then answers from the session, with the envelope on
// stdout and a person's line on stderr.
TEST_F(AccountEndToEnd, WhoamiSignsInOnceThenAnswersFromTheCache) {
    credentials(KEY);
    Outcome o = tarrow({"whoami"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "✓  Logged in as: tester\n");
    o = tarrow({"--json", "whoami"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "whoami", )"
                     R"("data": {"username": "tester", "source": "session"}})"
                     "\n");
    EXPECT_EQ(o.err, "✓  Logged in as: tester  (cached session)\n");

    // After logout the wrong key forces a new sign-in, which fails: status 1, an empty stdout, and
    // stderr starting with the failure.
    EXPECT_EQ(tarrow({"auth", "--logout"}).status, 0);
    credentials("wrong");
    o = tarrow({"--json", "whoami"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("❌  Kaggle auth failed: ", 0), 0u) << o.err;
}

TEST_F(AccountEndToEnd, QuotaShowsStoresAndKeepsTheFileOnAFailedSignIn) {
    // GPU: 45000s is 12.5h used of 108000s = 30.0h, leaving 17.5h, and 12.5/30 = 41.7% shows as
    // 42%. TPU has no timeUsed, so it shows 0.0h of 72000s = 20.0h, 0% used.
    service.set_quota(Json::parse(R"({"quotaRefreshTime": "2026-06-08T00:00:00.000Z",
        "gpuQuota": {"timeUsed": "45000s", "totalTimeAllowed": "108000s"},
        "tpuQuota": {"totalTimeAllowed": "72000s"}})"));
    // An unrelated setting that storing the quota must keep.
    write_file(config_file(), R"({"output_dir": "/mine"})");
    const Json snapshot = Json::parse(R"({"gpu": {"used": 12.5, "total": 30.0},
        "tpu": {"used": 0.0, "total": 20.0}, "resets": "2026-06-08T00:00:00+00:00"})");

    // A failed sign-in still prints the heading first. It must not report a fetch failure and must
    // leave the settings file byte for byte.
    credentials("wrong");
    Outcome o = tarrow({"quota"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("Kaggle Accelerator Quota"), std::string::npos);
    EXPECT_NE(o.err.find("❌  Kaggle auth failed: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Could not fetch quota"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(config_file()), R"({"output_dir": "/mine"})");

    credentials(KEY);
    o = tarrow({"quota"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* part : {"Weekly quota", "12.5h", "17.5h", "30.0h  (42% used)", "0.0h",
                             "20.0h  (0% used)", "\nResets at: 2026-06-08T00:00:00+00:00\n"}) {
        EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
    }
    // The snapshot is merged under "quota" beside output_dir, with hours in place of raw seconds.
    Json stored = Json::parse(read_file(config_file()));
    EXPECT_EQ(stored["output_dir"], "/mine");
    EXPECT_EQ(stored["quota"], snapshot);

    // Without a settings file, JSON mode writes one envelope line whose data matches the snapshot
    // key for key and in order. The table moves to stderr, and the file is created holding the
    // snapshot.
    fs::remove(config_file());
    o = tarrow({"--json", "quota"});
    EXPECT_EQ(o.status, 0);
    const Json envelope = Json::parse(o.out);
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    EXPECT_EQ(envelope["command"], "quota");
    EXPECT_EQ(envelope["data"].dump(), snapshot.dump());  // keys in order too
    EXPECT_NE(o.err.find("Weekly quota"), std::string::npos);
    EXPECT_EQ(Json::parse(read_file(config_file()))["quota"], snapshot);
}

TEST_F(AccountEndToEnd, NotebooksAsTableRecordsOrNone) {
    credentials(KEY);
    fake_kaggle::Kernel one;
    one.ref = "tester/first-model";
    one.title = "First Model";
    service.add_kernel(one);
    fake_kaggle::Kernel two;
    two.ref = "tester/draft";
    // A title carrying a clear-screen sequence, plus an empty last run time.
    two.title = "Draft \x1b[2J";
    two.last_run_time = "";
    service.add_kernel(two);

    Outcome o = tarrow({"notebooks"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The dash stands for the empty last run. The first kernel's run time comes from the fake
    // service's default.
    for (const char* part : {"Your Kaggle Notebooks", "2 notebook(s)", "tester/first-model",
                             "First Model", "2026-06-01T10:00:00.000Z", "—"}) {
        EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
    }
    // The table never lets the title's escape sequence reach the terminal, but the JSON records
    // keep the title raw and give the empty run time as null.
    EXPECT_EQ(o.out.find("\x1b[2J"), std::string::npos);

    o = tarrow({"--json", "notebooks"});
    EXPECT_EQ(o.status, 0);
    const Json records = Json::parse(o.out)["data"]["notebooks"];
    ASSERT_EQ(records.size(), 2u) << o.out;
    EXPECT_EQ(records[0]["ref"], "tester/first-model");
    EXPECT_EQ(records[1]["title"], "Draft \x1b[2J");
    EXPECT_TRUE(records[1]["last_run"].is_null());

    // A search with no match still ends with status 0. In JSON mode the warning goes to stderr and
    // no envelope is written at all.
    for (bool json : {false, true}) {
        std::vector<std::string> args{"notebooks", "-s", "no-such-notebook"};
        if (json)
            args.insert(args.begin(), "--json");
        o = tarrow(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_NE((json ? o.err : o.out).find("⚠  No notebooks found."), std::string::npos);
        if (json) {
            EXPECT_EQ(o.out, "");
        }
    }
}

TEST_F(AccountEndToEnd, PathsRoundTrips) {
    // "~" is expanded to the sandbox home before storing and reporting.
    const std::string outputs = (sandbox.home() / "ml/outputs").string();
    Outcome o = tarrow({"paths", "set", "output_dir", "~/ml/outputs"});
    EXPECT_EQ(o.out, "✓  Set  output_dir  →  " + outputs + "  (global)\n");
    o = tarrow({"paths", "set", "datasets_dir", "/data/k", "--kernel", "alice/model"});
    EXPECT_EQ(o.out, "✓  Set  datasets_dir  →  /data/k  (for kernel alice/model)\n");

    // In JSON mode the listing goes to stderr only.
    o = tarrow({"--json", "paths", "show", "--kernel", "alice/model"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(outputs), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Per-kernel overrides for  alice/model:\n  datasets_dir: /data/k\n"),
              std::string::npos)
        << o.err;

    // Unsetting a kernel's overrides leaves "projects" as an empty object rather than removing it.
    o = tarrow({"paths", "unset", "alice/model"});
    EXPECT_EQ(o.out, "✓  Removed all path overrides for  alice/model\n");
    EXPECT_EQ(Json::parse(read_file(config_file()))["projects"], Json::object());

    // --yes skips the question, and output_dir returns to its default under the data directory.
    o = tarrow({"paths", "reset", "--yes"});
    EXPECT_EQ(o.status, 0);
    const Json reset = Json::parse(read_file(config_file()));
    EXPECT_EQ(reset["output_dir"], (sandbox.data_dir() / "outputs").string());

    // Settings that fail to parse are refused with status 1, named in the error and left
    // unchanged. Reset then moves them aside to config.json.invalid and starts over.
    write_file(config_file(), "{not json");
    o = tarrow({"paths", "set", "output_dir", "/x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(config_file().string()), std::string::npos) << o.err;
    EXPECT_EQ(read_file(config_file()), "{not json");
    o = tarrow({"paths", "reset", "--yes"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("config.json.invalid"), std::string::npos) << o.out;
    EXPECT_EQ(read_file(sandbox.config_dir() / "config.json.invalid"), "{not json");
}

// Twenty `paths set --kernel` runs at once, each adding its own override: none is lost.
TEST_F(AccountEndToEnd, ConcurrentPathChangesLoseNothing) {
    // Twenty processes write the same settings file at once. A lost update would leave fewer than
    // RUNS kernels under "projects".
    constexpr int RUNS = 20;
    std::vector<std::thread> runs;
    std::vector<Outcome> outcomes(RUNS);
    for (int i = 0; i < RUNS; ++i) {
        runs.emplace_back([&, i] {
            outcomes[i] =
                tarrow({"paths", "set", "--kernel", "k/" + std::to_string(i), "output_dir", "/o"});
        });
    }
    for (auto& run : runs)
        run.join();
    for (const Outcome& o : outcomes)
        EXPECT_EQ(o.status, 0) << o.err;
    const Json projects = Json::parse(read_file(config_file()))["projects"];
    EXPECT_EQ(projects.size(), std::size_t{RUNS}) << projects.dump();
}

// Display columns of the widest line of `text`.
std::size_t widest_line(const std::string& text) {
    std::istringstream lines(text);
    std::size_t widest = 0;
    for (std::string line; std::getline(lines, line);)
        widest = std::max(widest, support::text::display_width(line));
    return widest;
}

// Tables written to a pipe without COLUMNS are as wide as their content: every value stays
// whole on one line, so a line-based reader (grep, a file) finds it. With COLUMNS set they
// fit it, their cells wrapping at blanks.
TEST_F(AccountEndToEnd, PipedTablesKeepEveryValueWhole) {
    // COLUMNS is unset and the data directory is long, so the table's natural width exceeds a
    // usual terminal.
    credentials(KEY);
    fake_kaggle::Kernel kernel;
    kernel.ref = "tester/a-notebook-with-a-rather-long-name";
    kernel.title = "A Rather Long Title For A Notebook That Fills A Line";
    service.add_kernel(kernel);
    const fs::path data = sandbox.root() / "a-rather-long-folder-name" / "holding" / "the-data";
    auto env = this->env();
    env["COLUMNS"] = std::nullopt;
    env["TARROW_DATA_DIR"] = data.string();

    // A value is whole when one line holds it.
    auto whole = [](const std::string& text, const std::string& value) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find(value) != std::string::npos)
                return true;
        return false;
    };
    Outcome o = run_tarrow({"notebooks"}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    // The whole row, borders included, must sit on one line.
    EXPECT_TRUE(whole(o.out, "│ " + kernel.ref + " │ " + kernel.title + " │")) << o.out;
    // Wider than 80 columns shows the table was not cut to a default width.
    EXPECT_GT(widest_line(o.out), 80u) << o.out;

    o = run_tarrow({"paths", "show"}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* folder : {"outputs", "datasets", "notebooks"})
        EXPECT_TRUE(whole(o.out, (data / folder).string())) << folder << "\n" << o.out;
    EXPECT_TRUE(whole(o.out, "│ Where downloaded datasets are stored │")) << o.out;
    EXPECT_GT(widest_line(o.out), 80u) << o.out;

    // At COLUMNS=60 the widest line is exactly 60, and the description cell wraps between words,
    // each word staying whole.
    env["COLUMNS"] = "60";
    o = run_tarrow({"paths", "show"}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(widest_line(o.out), 60u) << o.out;
    for (const char* word : {"│ Where", " downloaded ", " datasets ", " stored "})
        EXPECT_TRUE(whole(o.out, word)) << word << "\n" << o.out;
}

}  // namespace
