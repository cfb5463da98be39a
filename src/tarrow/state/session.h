// The sign-in cache: session.json in the configuration directory.
//
// Records which Kaggle user last signed in successfully, when ("verified_at", Unix
// seconds with fraction) and for how many days that sign-in counts ("ttl_days"). It holds
// no credential. The file is written atomically and is created with mode 0600, so it is
// never readable by others. Nothing is kept in memory: every call reads or writes the
// file afresh. A missing, unreadable, invalid or empty file, or one that is not a JSON
// object, reads as no record. Something other than a regular file in its place (a FIFO, a
// folder) is refused unread: every operation but clear() throws
// support::files::NotRegularFile naming it. Never prints and never contacts Kaggle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace tarrow::session {

using support::json::Json;

// The lifetime in days when neither the caller nor the record gives one.
inline constexpr std::int64_t DEFAULT_TTL_DAYS = 7;

// Whether a record exists and is younger than its lifetime. A non-zero `ttl_days`
// replaces the record's lifetime for this one test.
bool is_valid(std::optional<std::int64_t> ttl_days = std::nullopt);

// The record's user name while the record is valid; nothing otherwise.
std::optional<std::string> get_username();

// Records a fresh successful sign-in, replacing whatever the file held. Throws
// support::OsError when the file cannot be written.
void save(std::string_view username, std::int64_t ttl_days = DEFAULT_TTL_DAYS);

// Deletes the record; a failure to delete is ignored.
void clear();

// The description for display: {"status": "none"} without a record, else "status"
// ("valid"/"expired"), "username" ("?" when absent), "ttl_days", "age_hours" (one
// decimal), "remaining" and "expires" (duration texts; "expired" / "now" once expired).
Json info();

// The record's lifetime in days (valid or expired); DEFAULT_TTL_DAYS without one.
std::int64_t get_ttl();

// Sets the record's lifetime, keeping everything else; without a record, writes one
// holding only "ttl_days". Throws support::OsError when the file cannot be written.
void set_ttl(std::int64_t days);

// Where the sign-in cache lives: the configuration directory / "session.json".
std::filesystem::path session_file();

namespace detail {
// "1d 2h 3m", "59m", "<1m", or "expired" for zero or less.
std::string fmt_duration(double seconds);
// Fixes the wall clock (Unix seconds) for tests; nullopt restores the real clock.
void set_clock_for_testing(std::optional<double> unix_seconds);
}  // namespace detail

}  // namespace tarrow::session
