#include "tarrow/state/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "support/errors.h"
#include "support/files.h"
#include "tarrow/state/identity.h"

namespace tarrow::session {

namespace {

namespace fs = std::filesystem;

constexpr double SECONDS_PER_DAY = 86400.0;

std::optional<double> clock_override;

double now() {
    if (clock_override)
        return *clock_override;
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The record, or nothing when there is none: no file, an unreadable or invalid one, an
// empty JSON value, or anything but a JSON object.
std::optional<Json> load() {
    support::json::FileRead read = support::json::read_file(session_file());
    if (!read.ok() || !read.value.is_object() || read.value.empty())
        return std::nullopt;
    return std::move(read.value);
}

// Writes the whole record atomically; the file has mode 0600 from its first byte. Something
// other than a regular file in its place (a FIFO, a folder) is refused, as every read
// refuses it, rather than replaced.
void save_record(const Json& record) {
    std::string text = support::json::dump_file(record);
    const fs::path path = session_file();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw support::files::NotRegularFile(path);
    support::files::write_atomic(path, text, {.mode = 0600, .make_parents = 0777});
}

// A numeric member as a double, or nothing when absent or not a number.
std::optional<double> number(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

double lifetime_days(const Json& record) {
    return number(record, "ttl_days").value_or(static_cast<double>(DEFAULT_TTL_DAYS));
}

double age_seconds(const Json& record) {
    return now() - number(record, "verified_at").value_or(0.0);
}

// The nearest number with one decimal, decided on the exact value of `value` (a tie, which
// only an exactly representable half can be, goes to the even digit). Scaling by 10 first
// would round a second time: 0.15 is stored just below 0.15, yet 0.15 * 10 gives exactly
// 1.5, which then rounds up to 0.2.
double round_to_tenth(double value) {
    if (!std::isfinite(value))
        return value;
    char text[512];
    std::snprintf(text, sizeof text, "%.1f", value);
    return std::strtod(text, nullptr);
}

}  // namespace

fs::path session_file() {
    return identity::config_dir() / "session.json";
}

namespace detail {

std::string fmt_duration(double seconds) {
    if (!(seconds > 0))
        return "expired";
    const double days = std::floor(seconds / SECONDS_PER_DAY);
    const double hours = std::floor(std::fmod(seconds, SECONDS_PER_DAY) / 3600.0);
    const double minutes = std::floor(std::fmod(seconds, 3600.0) / 60.0);
    std::string text;
    auto part = [&text](double count, char unit) {
        if (count == 0)
            return;
        if (!text.empty())
            text += ' ';
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f%c", count, unit);
        text += buffer;
    };
    part(days, 'd');
    part(hours, 'h');
    part(minutes, 'm');
    return text.empty() ? "<1m" : text;
}

void set_clock_for_testing(std::optional<double> unix_seconds) {
    clock_override = unix_seconds;
}

}  // namespace detail

bool is_valid(std::optional<std::int64_t> ttl_days) {
    std::optional<Json> record = load();
    if (!record)
        return false;
    const double lifetime =
        ttl_days && *ttl_days != 0 ? static_cast<double>(*ttl_days) : lifetime_days(*record);
    return age_seconds(*record) < lifetime * SECONDS_PER_DAY;
}

std::optional<std::string> get_username() {
    std::optional<Json> record = load();
    if (!record)
        return std::nullopt;
    if (!(age_seconds(*record) < lifetime_days(*record) * SECONDS_PER_DAY))
        return std::nullopt;
    auto it = record->find("username");
    if (it == record->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

void save(std::string_view username, std::int64_t ttl_days) {
    Json record = Json::object();
    record["username"] = std::string(username);
    record["verified_at"] = now();
    record["ttl_days"] = ttl_days;
    save_record(record);
}

void clear() {
    std::error_code ignored;
    fs::remove(session_file(), ignored);
}

Json info() {
    std::optional<Json> record = load();
    Json out = Json::object();
    if (!record) {
        out["status"] = "none";
        return out;
    }
    const double age = age_seconds(*record);
    const double left = lifetime_days(*record) * SECONDS_PER_DAY - age;
    const bool expired = !(left > 0);
    out["status"] = expired ? "expired" : "valid";
    auto username = record->find("username");
    out["username"] = username != record->end() ? *username : Json("?");
    auto ttl = record->find("ttl_days");
    out["ttl_days"] = ttl != record->end() ? *ttl : Json(DEFAULT_TTL_DAYS);
    out["age_hours"] = round_to_tenth(age / 3600.0);
    out["remaining"] = detail::fmt_duration(std::max(0.0, left));
    out["expires"] = expired ? "now" : detail::fmt_duration(left);
    return out;
}

std::int64_t get_ttl() {
    std::optional<Json> record = load();
    if (!record)
        return DEFAULT_TTL_DAYS;
    auto it = record->find("ttl_days");
    if (it == record->end() || !it->is_number())
        return DEFAULT_TTL_DAYS;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<std::int64_t>();
    // A fractional or out-of-range lifetime, cut to a whole number of days.
    const double days = it->get<double>();
    constexpr double LIMIT = 9.0e18;
    return static_cast<std::int64_t>(std::clamp(days, -LIMIT, LIMIT));
}

void set_ttl(std::int64_t days) {
    Json record = load().value_or(Json::object());
    record["ttl_days"] = days;
    save_record(record);
}

}  // namespace tarrow::session
