/*
 * Tests the session record kept as session.json in the configuration directory, through is_valid,
 * get_username, info, get_ttl, set_ttl, save and clear. Each fixture test pins the session clock
 * to NOW, writes raw file text or a JSON record, then checks what the functions read back or
 * write. The expectations fix a default lifetime of 7 days, strict age-against-lifetime validity
 * and the exact text of saved files. They also require that the path is looked up again on each
 * call. The last test drives fmt_duration directly, without the fixture.
 */
#include "tarrow/state/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/text.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace session = tarrow::session;
using support::json::Json;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::ScopedEnv;
using testing_support::write_file;

// The .25 fraction makes the saved verified_at text show that fractional seconds are kept.
constexpr double NOW = 1'700'000'000.25;
constexpr double DAY = 86400.0;

// A sandbox with the wall clock fixed at NOW.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { session::detail::set_clock_for_testing(NOW); }
    // Resetting to std::nullopt keeps the pinned clock from carrying into tests that run after
    // this fixture.
    void TearDown() override { session::detail::set_clock_for_testing(std::nullopt); }

    // Built from the sandbox on each call, so tests that swap the configuration directory get a
    // fresh path.
    fs::path file() const { return box_.config_dir() / "session.json"; }
    void write_record(const Json& record) { write_file(file(), record.dump()); }

    Sandbox box_;
};

TEST_F(SessionTest, WithoutARecordNothingIsValidAndNothingIsCreated) {
    // With the directory gone, the final check shows that reads and clear() never create it.
    fs::remove(box_.config_dir());
    EXPECT_FALSE(session::is_valid());
    EXPECT_EQ(session::get_username(), std::nullopt);
    EXPECT_EQ(session::info(), Json::parse(R"({"status": "none"})"));
    // With no record the lifetime falls back to the default of 7 days.
    EXPECT_EQ(session::get_ttl(), 7);
    EXPECT_NO_THROW(session::clear());
    EXPECT_FALSE(fs::exists(box_.config_dir()));
}

// Contents that must read as no record.
TEST_F(SessionTest, UnusableOrEmptyContentReadsAsNoRecord) {
    // Valid JSON that is not an object, broken JSON, an empty file and bad UTF-8 must all give the
    // defaults, not errors.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty object", "{}"},
        {"empty array", "[]"},
        {"null", "null"},
        {"zero", "0"},
        {"false", "false"},
        {"empty string", "\"\""},
        {"invalid", "{\"username\":"},
        {"empty file", ""},
        {"not utf-8", "{\"username\": \"\xFF\"}"},
        {"non-empty array", "[1]"},
        {"number", "42"},
        {"text", "\"me\""},
    };
    for (const auto& [name, content] : cases) {
        write_file(file(), content);
        EXPECT_FALSE(session::is_valid()) << name;
        EXPECT_EQ(session::get_username(), std::nullopt) << name;
        EXPECT_EQ(session::info()["status"], "none") << name;
        EXPECT_EQ(session::get_ttl(), 7) << name;
    }
}

// A FIFO or folder in the file's place is no missing record: every operation but clear()
// refuses it unread with an error naming it, and a new record never replaces it.
TEST_F(SessionTest, SomethingOtherThanAFileIsRefusedUnread) {
    using Operation = std::function<void()>;
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"is_valid", [] { session::is_valid(); }},
        {"get_username", [] { session::get_username(); }},
        {"info", [] { session::info(); }},
        {"get_ttl", [] { session::get_ttl(); }},
        {"set_ttl", [] { session::set_ttl(3); }},
        {"save", [] { session::save("me"); }},
    };
    // The first pass puts a FIFO where the file belongs, the second a folder.
    for (const bool fifo : {true, false}) {
        testing_support::make_non_regular(file(), fifo);
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(std::string(fifo ? "FIFO: " : "folder: ") + name);
            EXPECT_EQ(testing_support::refusal_of(operation),
                      file().string() + " is not a regular file");
            // Checked after every operation, save and set_ttl included, so a refused write must
            // leave the node in place.
            EXPECT_EQ(fs::is_fifo(file()), fifo);
        }
        session::clear();  // how the user clears it (auth --logout)
        EXPECT_FALSE(fs::exists(file()));
    }
}

TEST_F(SessionTest, SaveWritesThreeKeysPrivatelyWhateverTheUmask) {
    fs::remove(box_.config_dir());
    // A zero umask would leave a newly created file open to everyone, so the 0600 check shows save
    // sets the mode itself.
    const mode_t old_mask = ::umask(0);
    session::save("caf\xC3\xA9-user");
    ::umask(old_mask);
    const std::string text = read_file(file());
    EXPECT_EQ(text,
              "{\n  \"username\": \"caf\\u00e9-user\",\n  \"verified_at\": 1700000000.25,\n"
              "  \"ttl_days\": 7\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(session::get_username(), "caf\xC3\xA9-user");
}

TEST_F(SessionTest, ReplacingARecordKeepsTheFilePrivate) {
    write_file(file(), R"({"username": "old"})");
    // A looser mode on an existing file must be narrowed again by both save and set_ttl.
    fs::permissions(file(), fs::perms(0644));
    session::save("new", 3);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
    session::set_ttl(9);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(SessionTest, AFreshRecordIsValidForItsLifetime) {
    // Saving one second early gives an age of 1 s: age_hours rounds to 0.0, and 7 days minus 1 s
    // prints as "6d 23h 59m" with the seconds dropped.
    session::detail::set_clock_for_testing(NOW - 1);
    session::save("me");
    session::detail::set_clock_for_testing(NOW);
    EXPECT_TRUE(session::is_valid());
    EXPECT_EQ(session::get_username(), "me");
    EXPECT_EQ(session::info(), Json::parse(R"({"status": "valid", "username": "me",
        "ttl_days": 7, "age_hours": 0.0, "remaining": "6d 23h 59m", "expires": "6d 23h 59m"})"));
}

// Validity by age against the lifetime; "info" must agree with is_valid().
TEST_F(SessionTest, ValidityFollowsAgeAndLifetime) {
    struct Case {
        const char* name;
        Json record;
        std::optional<std::int64_t> ttl_argument;
        bool valid;
    };
    // Validity needs age < lifetime: 7 days against 7 fails, 1 s less passes. An argument of 30
    // overrides the record's 7, while 0 falls back to it, so 10 days fails. A future verified_at
    // gives a negative age, which passes. A lifetime of 0 fails even at age 0.
    const Case cases[] = {
        {"age equal to the lifetime",
         {{"username", "u"}, {"verified_at", NOW - 7 * DAY}},
         {},
         false},
        {"just under the lifetime",
         {{"username", "u"}, {"verified_at", NOW - 7 * DAY + 1}},
         {},
         true},
        {"own lifetime", {{"verified_at", NOW - 10 * DAY}, {"ttl_days", 14}}, {}, true},
        {"argument replaces lifetime",
         {{"verified_at", NOW - 10 * DAY}, {"ttl_days", 7}},
         30,
         true},
        {"zero argument means own", {{"verified_at", NOW - 10 * DAY}, {"ttl_days", 7}}, 0, false},
        {"fractional lifetime", {{"verified_at", NOW - DAY}, {"ttl_days", 1.5}}, {}, true},
        {"no verified_at", {{"username", "u"}}, {}, false},
        {"clock set back", {{"username", "u"}, {"verified_at", NOW + 3600}}, {}, true},
        {"zero lifetime", {{"username", "u"}, {"verified_at", NOW}, {"ttl_days", 0}}, {}, false},
        {"verified_at of the wrong type", {{"verified_at", "yesterday"}}, {}, false},
    };
    for (const Case& c : cases) {
        write_record(c.record);
        EXPECT_EQ(session::is_valid(c.ttl_argument), c.valid) << c.name;
        // info() takes no lifetime argument, so its status is compared only where the record's own
        // lifetime decides.
        if (!c.ttl_argument) {
            EXPECT_EQ(session::info()["status"], c.valid ? "valid" : "expired") << c.name;
        }
    }
}

// The age in hours is rounded once, on its exact value: scaling by ten before rounding
// would turn the 0.15 h of 540 s (stored just below 0.15) into 1.5 and then 0.2.
TEST_F(SessionTest, AgeHoursIsRoundedOnce) {
    struct Case {
        double age_seconds;
        double hours;
    };
    // 900 s is exactly 0.25 h yet expects 0.2, so an exact tie goes to the even digit. 1620 s is
    // 0.45 h, stored just above, and rounds up to 0.5.
    const Case cases[] = {
        {540, 0.1}, {1620, 0.5}, {900, 0.2}, {180, 0.1}, {179, 0.0}, {-540, -0.1}, {9000, 2.5},
    };
    for (const Case& c : cases) {
        write_record({{"username", "u"}, {"verified_at", NOW - c.age_seconds}});
        EXPECT_EQ(session::info()["age_hours"].get<double>(), c.hours) << c.age_seconds;
    }
}

TEST_F(SessionTest, InfoOfAnExpiredOrOddRecord) {
    // An age of exactly 7 days reads as expired, with "now" as the expiry text and 168.0 hours (7
    // × 24).
    write_record({{"username", "u"}, {"verified_at", NOW - 7 * DAY}});
    Json info = session::info();
    EXPECT_EQ(info["status"], "expired");
    EXPECT_EQ(info["remaining"], "expired");
    EXPECT_EQ(info["expires"], "now");
    EXPECT_EQ(info["age_hours"], 168.0);

    // With no verified_at, the age is counted as if it were 0, and a missing name shows as "?".
    write_record({{"ttl_days", 7}});
    info = session::info();
    EXPECT_EQ(info["username"], "?");
    EXPECT_DOUBLE_EQ(info["age_hours"].get<double>(), std::round(NOW / 3600 * 10) / 10);

    // Verified two hours ahead: the age is -2.0 h and the remaining time is 7 days plus 2 h, with
    // the zero minutes left out.
    write_record({{"username", "u"}, {"verified_at", NOW + 7200}});
    info = session::info();
    EXPECT_EQ(info["age_hours"], -2.0);
    EXPECT_EQ(info["remaining"], "7d 2h");

    write_record({{"verified_at", NOW}});  // fresh, without a user name
    // Validity does not depend on a user name being present.
    EXPECT_TRUE(session::is_valid());
    EXPECT_EQ(session::get_username(), std::nullopt);
    EXPECT_EQ(session::info()["username"], "?");
}

TEST_F(SessionTest, SetTtlKeepsTheRestOfTheRecord) {
    // With no record, set_ttl writes a file holding only ttl_days. Having no verified_at, that
    // record reads as expired.
    session::set_ttl(14);
    EXPECT_EQ(read_file(file()), "{\n  \"ttl_days\": 14\n}");
    EXPECT_EQ(session::info()["status"], "expired");
    EXPECT_EQ(session::get_ttl(), 14);

    // Unknown keys such as "x" survive set_ttl in their place, and a longer lifetime makes a
    // 10-day-old record valid again.
    write_record({{"username", "u"}, {"verified_at", NOW - 10 * DAY}, {"ttl_days", 7}, {"x", 1}});
    EXPECT_FALSE(session::is_valid());
    session::set_ttl(14);
    EXPECT_TRUE(session::is_valid());
    EXPECT_EQ(
        Json::parse(read_file(file())),
        Json({{"username", "u"}, {"verified_at", NOW - 10 * DAY}, {"ttl_days", 14}, {"x", 1}}));
    for (std::int64_t days : {0, -3}) {
        // Unlike the is_valid argument, a stored 0 is a real zero lifetime, and a negative one
        // also leaves every age too old.
        session::set_ttl(days);
        EXPECT_FALSE(session::is_valid()) << days;
    }

    // Numbers it does not set keep the text they were read with.
    write_file(file(), R"({"username": "u", "verified_at": 1.7000000E9, "ttl_days": 7.0})");
    session::set_ttl(14);
    // The new ttl_days is written as the integer 14, replacing the old 7.0.
    EXPECT_EQ(read_file(file()),
              "{\n  \"username\": \"u\",\n  \"verified_at\": 1.7000000E9,\n  \"ttl_days\": 14\n}");
}

TEST_F(SessionTest, ClearRemovesTheRecordAndIgnoresFailures) {
    session::save("me");
    session::clear();
    EXPECT_FALSE(fs::exists(file()));
    fs::create_directories(file() / "inside");  // a non-empty folder cannot be removed
    // clear() swallows the removal failure, and the folder stays.
    EXPECT_NO_THROW(session::clear());
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SessionTest, SaveReportsAFailureToWrite) {
    // A regular file named blocker makes blocker/config impossible to create, so both writers must
    // throw.
    write_file(box_.root() / "blocker", "");
    ScopedEnv config("TARROW_CONFIG_DIR", (box_.root() / "blocker/config").string());
    EXPECT_THROW(session::save("me"), std::exception);
    EXPECT_THROW(session::set_ttl(3), std::exception);
}

TEST_F(SessionTest, TheFileFollowsTheConfigurationDirectoryOnEveryCall) {
    session::save("first");
    // After the switch the first record is not found, and the new save lands under the new
    // directory.
    ScopedEnv config("TARROW_CONFIG_DIR", (box_.root() / "other").string());
    EXPECT_FALSE(session::is_valid());
    session::save("second");
    EXPECT_TRUE(fs::exists(box_.root() / "other/session.json"));
}

TEST(SessionDuration, Texts) {
    // Zero or less reads "expired" and under a minute "<1m". Fractional seconds are cut off
    // (3599.9 gives "59m") and zero parts are left out ("1d 1m"). Days never roll into a larger
    // unit.
    const std::pair<double, const char*> cases[] = {
        {0, "expired"},
        {-5, "expired"},
        {30, "<1m"},
        {59.9, "<1m"},
        {60, "1m"},
        {3599.9, "59m"},
        {3600, "1h"},
        {DAY + 2 * 3600 + 3 * 60, "1d 2h 3m"},
        {DAY + 60, "1d 1m"},
        {400 * DAY, "400d"},
        {7 * DAY - 1, "6d 23h 59m"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(session::detail::fmt_duration(seconds), text) << seconds;
}

}  // namespace
