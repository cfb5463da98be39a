// The folder admin/ is this module, one .cpp file per family of commands.
//
// The account, quota, paths, dataset and runtime commands: the bodies behind `auth`,
// `whoami`, `notebooks`, `quota`, `paths show|set|unset|reset`, the `dataset` leaves and the
// `runtime` leaves, and the quota snapshot that the shell keeps in config.json.
//
// The command tree declares these commands (cli.h names their bodies, which live in this
// module's .cpp files, one per family of commands). Everything remote goes through the
// service adapter (api), every local file through session, paths and runtime; the only
// file-system work done here is measuring a downloaded dataset's folder and deleting one
// on request (`dataset remove --files`), which refuses links and the program's own and the
// user's top folders, since the path comes from an index the user can edit. Human output goes
// through ui's message roles and tables, which make outside text (titles, service messages, user
// names, folders) safe for the terminal; in JSON mode only the commands that have a
// machine-readable result write an envelope.
//
// The quota snapshot is the one piece other modules call directly: the shell's background
// refresher calls refresh_quota_cache() on its own thread, and the shell's header reads the
// stored record. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Module-private pieces shared between this module's files and with the tests.
namespace detail {

namespace fs = std::filesystem;

// Ends the command with the invalid-ref lines and status 1 unless `ref` is a dataset ref
// ("owner/slug", "owner/slug/N", "owner/slug/versions/N"); nothing is asked of Kaggle and
// no path is built from a text that fails.
void require_dataset_ref(const std::string& ref);

// The most rows one --limit asks for: Kaggle's largest page (its range is 1..100), as its own
// client caps it. The command tree refuses a --limit below 1 as a usage error.
inline constexpr std::int64_t MAX_LIMIT = 100;
// A --limit within 1..MAX_LIMIT.
int page_limit(std::int64_t limit);

// A byte count as "<value with one decimal> <unit>", in steps of 1024 from "B" through
// "KB", "MB" and "GB"; "TB" for everything larger.
std::string size_text(std::uintmax_t bytes);

// The size of everything below a folder as size_text: regular files at any depth (hidden
// ones too; a link to a file counts its target), links to folders not entered, folders
// that may not be listed skipped. "0.0 B" when `folder` is not a folder.
std::string dir_size(const fs::path& folder);

// The folder a dataset record names, as it is checked and deleted: absolute, "." and ".."
// folded by name, a trailing separator dropped, and every folder above it resolved through
// links. Its last part is left as it is, so a link there is seen as a link, never followed.
fs::path deletion_target(const fs::path& folder);

// Why the folder a dataset record names (its deletion_target) may not be deleted, or
// nullopt when it may: a symbolic link (never followed), or the file system's root, the
// home folder, the configuration or data folder, or a folder that holds one of them.
std::optional<std::string> deletion_refusal(const fs::path& folder);

// Writes, with `record`, the local record of remote work that is already done and said (an
// index entry after an upload or a download). A record that cannot be written (its store's
// lock still held elsewhere when the wait ends, a full disk, something other than a file in
// its place) does not undo that work: it is a warning naming `file` and what was not
// recorded (`unrecorded`), and the command goes on to end as it would have. Ctrl-C still
// ends the command, after the same warning; a failed write of the program's own output
// passes as it is.
void record_or_warn(const fs::path& file, const std::string& unrecorded,
                    const std::function<void()>& record);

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
