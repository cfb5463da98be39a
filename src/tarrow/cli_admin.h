// The account, quota, paths, dataset and runtime commands: the bodies behind `auth`,
// `whoami`, `notebooks`, `quota`, `paths show|set|unset|reset`, the `dataset` leaves and the
// `runtime` leaves, and the quota snapshot that the shell keeps in config.json.
//
// The command tree declares these commands (cli.h names their bodies, which live in this
// module's .cpp files, one per family of commands). Everything remote goes through the
// service adapter (api), every local file through session and paths; nothing here reads or
// writes a file itself. Human output goes through ui's message roles and tables, which make
// outside text (titles, service messages, user names, folders) safe for the terminal; in
// JSON mode only the commands that have a machine-readable result write an envelope.
//
// The quota snapshot is the one piece other modules call directly: the shell's background
// refresher calls refresh_quota_cache() on its own thread, and the shell's header reads the
// stored record. Nothing here keeps state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace kaggle {
struct AcceleratorQuota;
struct QuotaInfo;
}  // namespace kaggle

namespace tarrow::cli_admin {

using support::json::Json;

// The service's quota statistics as the record stored under "quota" in config.json:
// {"gpu": entry or null, "tpu": entry or null, "resets": ISO-8601 text or ""}, an entry
// being {"used": hours, 0.0 when none is given, "total": hours or null}. A quota the
// account does not report is null.
Json quota_snapshot(const kaggle::AcceleratorQuota& response);

// Fetches the quota on the signed-in client, builds the snapshot and stores it. True when
// the record was handed to the settings store. Prints nothing and lets no ordinary error or
// process exit out (a failed sign-in is false too); an interrupt still passes.
bool refresh_quota_cache();

// Module-private pieces shared with the tests.
namespace detail {

// A duration in seconds as hours; none stays none.
std::optional<double> quota_hours(std::optional<double> seconds);

// The three cells (used, remaining, total) of one row of the quota table; "—" where the
// service gives no value. Absent quota: three dashes.
struct QuotaCells {
    std::string used;
    std::string remaining;
    std::string total;
    bool operator==(const QuotaCells&) const = default;
};
QuotaCells fmt_quota(const std::optional<kaggle::QuotaInfo>& quota);

// The service's reset timestamp in ISO-8601 form: date "T" time with seconds, microseconds
// only when not zero, and the UTC offset ("+00:00" for "Z") only when the text carries one.
// Text that is not such a timestamp is returned unchanged.
std::string iso_timestamp(std::string_view text);

}  // namespace detail
}  // namespace tarrow::cli_admin
