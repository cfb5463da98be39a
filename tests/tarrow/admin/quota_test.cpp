// The quota: the table's cells, the stored snapshot and the reset time built from one
// answer, the `quota` command's endings, and the silent refresh the shell runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kaggle/client.h"
#include "support/json.h"
#include "support/notices.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/cli/dispatch.h"
#include "tarrow/state/paths.h"
#include "tarrow/state/session.h"
#include "tarrow/testing/command_fixture.h"
#include "tarrow/testing/command_runner.h"
#include "tarrow/testing/fake_client.h"
#include "tarrow/ui/testing.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace admin = tarrow::cli_admin;
using admin::detail::QuotaCells;
using command_runner::run;
using support::json::Json;
using testing_support::read_file;
using testing_support::write_file;

constexpr double HOUR = 3600.0;

kaggle::QuotaInfo quota(std::optional<double> used_hours, std::optional<double> total_hours) {
    kaggle::QuotaInfo q;
    if (used_hours)
        q.time_used = *used_hours * HOUR;
    if (total_hours)
        q.total_time_allowed = *total_hours * HOUR;
    return q;
}

// One accelerator's answer, its table row and its stored entry: the two differ where a value
// is missing (the table shows dashes, the record 0.0 used and a null total).
TEST(QuotaFigures, TableCellsAndSnapshotEntryFromOneAnswer) {
    struct Case {
        std::string name;
        std::optional<kaggle::QuotaInfo> answer;
        QuotaCells cells;
        std::string entry;
    };
    const std::vector<Case> cases{
        {"half used",
         quota(12.5, 30),
         {"12.5h", "17.5h", "30.0h  (42% used)"},
         R"({"used": 12.5, "total": 30.0})"},
        {"over the allowance",
         quota(31, 30),
         {"31.0h", "0.0h", "30.0h  (103% used)"},
         R"({"used": 31.0, "total": 30.0})"},
        {"zero allowance",
         quota(0, 0),
         {"0.0h", "0.0h", "0.0h  (0% used)"},
         R"({"used": 0.0, "total": 0.0})"},
        {"never ran",
         quota(std::nullopt, 20),
         {"0.0h", "20.0h", "20.0h  (0% used)"},
         R"({"used": 0.0, "total": 20.0})"},
        {"no allowance",
         quota(3, std::nullopt),
         {"3.0h", "—", "—"},
         R"({"used": 3.0, "total": null})"},
        {"no values",
         quota(std::nullopt, std::nullopt),
         {"—", "—", "—"},
         R"({"used": 0.0, "total": null})"},
        {"seconds",
         [] {
             kaggle::QuotaInfo q;
             q.time_used = 45000;
             q.total_time_allowed = 7200;
             return q;
         }(),
         {"12.5h", "0.0h", "2.0h  (625% used)"},
         R"({"used": 12.5, "total": 2.0})"},
        // Halves round to even, in the hours and in the share.
        {"halves",
         quota(0.25, 200),
         {"0.2h", "199.8h", "200.0h  (0% used)"},
         R"({"used": 0.25, "total": 200.0})"},
        {"half a percent",
         quota(1, 40),
         {"1.0h", "39.0h", "40.0h  (2% used)"},
         R"({"used": 1.0, "total": 40.0})"},
        {"no quota", std::nullopt, {"—", "—", "—"}, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin::detail::fmt_quota(c.answer), c.cells) << c.name;
        kaggle::AcceleratorQuota response;
        response.gpu_quota = c.answer;
        const Json snapshot = admin::quota_snapshot(response);
        EXPECT_EQ(snapshot.dump(),
                  R"({"gpu":)" + Json::parse(c.entry).dump() + R"(,"tpu":null,"resets":""})")
            << c.name;
    }
}

TEST(QuotaFigures, ResetTimeInIsoForm) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2026-06-08T00:00:00Z", "2026-06-08T00:00:00+00:00"},
        {"2026-06-08T00:00:00.000Z", "2026-06-08T00:00:00+00:00"},
        {"2026-06-08T01:02:03.5Z", "2026-06-08T01:02:03.500000+00:00"},
        {"2026-06-08T01:02:03.123456789Z", "2026-06-08T01:02:03.123456+00:00"},
        {"2026-06-08T01:02:03+02:00", "2026-06-08T01:02:03+02:00"},
        {"2026-06-08T01:02:03", "2026-06-08T01:02:03"},
        {"next Monday", "next Monday"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(admin::detail::iso_timestamp(given), expected) << given;
        kaggle::AcceleratorQuota response;
        response.quota_refresh_time = given;
        EXPECT_EQ(admin::quota_snapshot(response)["resets"], expected) << given;
    }
    // The text comes from the service: however long, it is looked at without running out of
    // stack, and what is no timestamp stays as given.
    const std::string endless = "2026-06-08T01:02:03." + std::string(1'000'000, '1') + "Z";
    EXPECT_EQ(admin::detail::iso_timestamp(endless), endless);
}

class QuotaCommand : public ::testing::Test {
  protected:
    QuotaCommand() {
        kaggle::AcceleratorQuota& q = kaggle.client->quota;
        q.gpu_quota = quota(12.5, 30);
        q.quota_refresh_time = "2026-06-08T00:00:00Z";
        // Settings the snapshot must leave alone.
        tarrow::paths::set_global("output_dir", "/out");
        tarrow::paths::set_project("o/s", "datasets_dir", "/ds");
        before = read_file(config_file());
    }
    fs::path config_file() const { return tarrow::paths::detail::config_file(); }
    Json config() const { return Json::parse(read_file(config_file())); }

    testing_support::Sandbox sandbox;
    fake_client::FakeKaggle kaggle;
    std::string before;
    const Json snapshot = Json::parse(
        R"({"gpu": {"used": 12.5, "total": 30.0}, "tpu": null,
            "resets": "2026-06-08T00:00:00+00:00"})");
};

TEST_F(QuotaCommand, ShowsTheTableAndStoresTheSnapshot) {
    const auto ran = run({"quota"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const auto heading = ran.out.find("Kaggle Accelerator Quota");
    EXPECT_LT(heading, ran.out.find("  Weekly quota\n")) << ran.out;
    EXPECT_NE(ran.out.find("| GPU      | 12.5h | 17.5h     | 30.0h  (42% used) |\n"
                           "| TPU      | —     | —         | —                 |\n"),
              std::string::npos)
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with("+\nResets at: 2026-06-08T00:00:00+00:00\n")) << ran.out;
    Json expected = Json::parse(before);
    expected["quota"] = snapshot;
    EXPECT_EQ(config(), expected);
}

// The stored snapshot only feeds the shell's header: with config.json held by another tarrow
// the command shows its table and ends with 0 after a moment's wait that says nothing, and
// config.json is left as it was. A wait that spoke would be a line after the table, and on a
// terminal a minute to Ctrl-C into "exit 130"; the sink here ends such a wait as it speaks.
TEST_F(QuotaCommand, ASnapshotThatMustWaitIsSkippedInSilence) {
    std::vector<std::string> said;
    const auto old_sink = support::notices::set_wait_sink([&](const std::string& text) {
        said.push_back(text);
        throw std::runtime_error("a wait spoke");
    });
    command_runner::Ran ran;
    {
        const command_fixture::HeldStore held("config.json");
        ran = run({"quota"});
    }
    support::notices::set_wait_sink(old_sink);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(said, std::vector<std::string>{});
    EXPECT_EQ(ran.err, "");
    EXPECT_TRUE(ran.out.ends_with("+\nResets at: 2026-06-08T00:00:00+00:00\n")) << ran.out;
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(QuotaCommand, AFailedWriteIsNotPassedOffAsAFailedFetch) {
    // Room for the heading, none for the table: the quota was fetched, the output failed,
    // and the snapshot is stored all the same.
    char room[450];
    std::FILE* small = fmemopen(room, sizeof room, "w");
    ASSERT_NE(small, nullptr);
    std::setvbuf(small, nullptr, _IONBF, 0);
    auto capture = tarrow::ui::testing::reinit({.out_stream = small});
    std::ostringstream framework;
    tarrow::dispatch::Options options;
    options.io.out = &framework;
    options.io.err = &framework;
    EXPECT_EQ(tarrow::dispatch::dispatch({"quota"}, options), 1);
    const std::string said = capture->err + framework.str();
    EXPECT_EQ(said.find("Could not fetch quota"), std::string::npos) << said;
    EXPECT_EQ(kaggle.client->count("accelerator_quota"), 1) << said;
    EXPECT_EQ(config()["quota"], snapshot);
    tarrow::ui::testing::reset();
    std::fclose(small);
}

TEST_F(QuotaCommand, JsonModeWritesTheSnapshotAsTheOnlyLineOnStdout) {
    kaggle.client->quota.quota_refresh_time.clear();
    const auto ran = run({"--json", "quota"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out,
              R"({"tarrow": "0.9.4", "schema": 1, "ok": true, "command": "quota", "data": )"
              R"({"gpu": {"used": 12.5, "total": 30.0}, "tpu": null, "resets": ""}})"
              "\n");
    EXPECT_NE(ran.err.find("Weekly quota"), std::string::npos);
    EXPECT_EQ(ran.err.find("Resets at"), std::string::npos);
    EXPECT_EQ(config()["quota"]["resets"], "");
}

// Every failure leaves config.json as it was and writes no envelope; a failed sign-in ends
// with the adapter's own message and none of the command's lines.
TEST_F(QuotaCommand, FailuresStoreNothing) {
    struct Case {
        std::string name;
        std::function<void(fake_client::FakeKaggle&)> arrange;
        std::string shown;  // what stderr must hold
        bool own_lines;     // the command's error line and hint
    };
    const std::string hint =
        "If this keeps happening, your session may have expired — run  tarrow auth --setup\n";
    const std::vector<Case> cases{
        {"request fails",
         [](auto& k) {
             k.client->fail_next("accelerator_quota",
                                 kaggle::TransportError("connection refused \x1b[2J"));
         },
         "✗  Could not fetch quota: connection refused ^[[2J\n" + hint, true},
        {"service refuses",
         [](auto& k) {
             k.client->fail_next("accelerator_quota", kaggle::ApiError(500, "Internal"));
         },
         hint, true},
        {"sign-in fails",
         [](auto& k) { k.fail_sign_in(kaggle::ConfigError("Could not find kaggle.json")); },
         "❌  Kaggle auth failed: Could not find kaggle.json\n", false},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            tarrow::api::reset_api_cache();
            tarrow::session::clear();
            c.arrange(kaggle);
            std::vector<std::string> argv{"quota"};
            if (json)
                argv.insert(argv.begin(), "--json");
            const auto ran = run(argv);
            EXPECT_EQ(ran.code, 1) << c.name;
            EXPECT_EQ(read_file(config_file()), before) << c.name;
            if (json) {
                EXPECT_EQ(ran.out, "") << c.name;
            }
            EXPECT_NE(ran.err.find(c.shown), std::string::npos) << c.name << ": " << ran.err;
            EXPECT_EQ(ran.err.find("Could not fetch quota: ") != std::string::npos, c.own_lines)
                << c.name;
            EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << c.name;
        }
    }
}

TEST_F(QuotaCommand, RefreshStoresQuietlyOrLeavesTheRecordAlone) {
    auto capture = tarrow::ui::testing::reinit({});
    EXPECT_TRUE(admin::refresh_quota_cache());
    Json expected = Json::parse(before);
    expected["quota"] = snapshot;
    EXPECT_EQ(config(), expected);
    const std::string stored = read_file(config_file());

    kaggle.client->fail_next("accelerator_quota", kaggle::TransportError("offline"));
    EXPECT_FALSE(admin::refresh_quota_cache());
    tarrow::api::reset_api_cache();
    tarrow::session::clear();
    kaggle.fail_sign_in(kaggle::ConfigError("no credentials"));
    EXPECT_FALSE(admin::refresh_quota_cache());
    EXPECT_EQ(read_file(config_file()), stored);
    EXPECT_EQ(capture->out + capture->err, "");
    tarrow::ui::testing::reset();
}

}  // namespace
