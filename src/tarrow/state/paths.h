// The local preference store and the program's file locations.
//
// Owns config.json in the configuration directory: the three storage directories
// ("output_dir", "datasets_dir", "notebooks_dir"), per-kernel overrides of them under
// "projects", and values the program writes verbatim (the quota snapshot under "quota").
// It answers where a kernel's pull lands (kernel_output_dir) and lists the program's file
// locations for display. It also holds the dataset index (datasets.json) and the uploads
// index (local_uploads.json), and names the shell's history file (which the shell itself
// opens and writes).
//
// Every location and value is worked out afresh on each call from identity::config_dir()
// and identity::data_dir(); nothing is cached. Reads never write: a missing, unreadable or
// invalid file (or one of the wrong shape) reads as the defaults or as empty; something
// other than a regular file in a file's place (a FIFO, a folder) is refused unread instead,
// with support::files::NotRegularFile naming it (remember() skips it silently; reset() moves
// it aside). Every write replaces the whole file atomically, keeping unknown keys and the
// text of numbers it does not change. A change refuses to replace an existing file it
// cannot read as a JSON object: it raises RefusedChange naming the file and leaves it as it is
// (remember() skips silently instead; reset() moves such a file aside first). Every
// read-modify-write of config.json, datasets.json and local_uploads.json holds that
// store's lock (support::StoreLock on identity::lock_file), across threads and processes,
// so neither the shell's background quota refresher nor another command running at the
// same time can lose a change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors.h"
#include "support/json.h"

namespace tarrow::paths {

namespace fs = std::filesystem;
using support::json::Json;

// A change refused because the file it would replace cannot be read as intended (not valid
// JSON, not an object, ...): what() names the file, the problem and the way out; problem()
// is the problem alone ("it is not valid JSON").
class RefusedChange : public support::ValueError {
  public:
    RefusedChange(const fs::path& path, std::string problem);
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string problem_;
};

// ---- settings (config.json) ------------------------------------------------------------

// The settings document as read, with missing default keys appended in the order
// "output_dir", "datasets_dir", "notebooks_dir", "projects". A fresh value on every call.
Json get_all();

// The value of `key`: the kernel's own override when `kernel_ref` is non-empty and has
// one, else the global value (or its default), else the empty string. Values come back
// as stored (no "~" expansion); a remembered key such as "quota" may be any JSON value.
Json get(std::string_view key, std::string_view kernel_ref = {});

// Stores `value` as an absolute, resolved path text under `key` at the top level.
// Throws support::OsError / support::ValueError (the path cannot be resolved, the file
// cannot be read as settings or cannot be written).
void set_global(std::string_view key, std::string_view value);

// Stores `value` unchanged under `key` at the top level; best effort: every ordinary error
// is swallowed (an interrupt still passes), and an unusable existing file is left alone.
// The value only feeds a display, so a store lock held elsewhere is waited for a moment at
// most (about a second and a half), without a word, and the value is then skipped.
void remember(std::string_view key, const Json& value);

// Stores `value` as an absolute, resolved path text under projects[kernel_ref][key].
void set_project(std::string_view kernel_ref, std::string_view key, std::string_view value);

// Removes one override of a kernel (or, with no key, the whole entry); an entry left empty
// is removed too. Writes nothing when the kernel has no entry.
void unset_project(std::string_view kernel_ref, std::optional<std::string_view> key = std::nullopt);

// Replaces config.json with a fresh default document (overrides and remembered keys go).
// An existing file that cannot be read as a settings object is first renamed to
// the first free name of "config.json.invalid", "config.json.invalid-2", ... (an earlier
// copy is never replaced); its new path is returned.
std::optional<fs::path> reset();

// The kernel's (or the global) output / datasets / notebooks directory with a leading "~"
// expanded; neither made absolute nor resolved further.
fs::path effective_output_dir(std::string_view kernel_ref = {});
fs::path effective_datasets_dir(std::string_view kernel_ref = {});
fs::path effective_notebooks_dir(std::string_view kernel_ref = {});

// Where a kernel's outputs are pulled: effective_output_dir(ref) / "owner_slug" ("/"
// replaced by "_"); the output directory itself for an empty ref. Throws
// support::ValueError when the folder name would not be one plain path component
// (".", "..", or containing "\\", ":" or NUL).
fs::path kernel_output_dir(std::string_view kernel_ref = {});

// The program's file locations for display, an object of strings in this order:
// "config_file", "dataset_index", "history_file", "default_data", "platform".
Json config_locations();

// The shell's history file: configuration directory / "history".
fs::path history_file();

// ---- dataset index (datasets.json): dataset ref -> {"path": folder} ---------------------

// Records (or replaces in place) the folder a dataset was downloaded into.
void record_dataset(std::string_view owner_slug, std::string_view local_path);
// The record of a dataset ref (exact match), or nothing.
std::optional<Json> get_dataset_record(std::string_view owner_slug);
// The whole index, an object of record objects (entries of the wrong shape are left out).
Json list_datasets();
// Removes a record; true when it was there (nothing is written otherwise).
bool remove_dataset_record(std::string_view owner_slug);

// ---- uploads index (local_uploads.json): Kaggle ref -> {"local_path", "slug"} -----------

// Records (or replaces in place) an uploaded folder under the dataset's Kaggle ref.
void record_local_upload(std::string_view kaggle_ref, std::string_view local_path,
                         std::string_view slug);
// The record of a Kaggle ref (exact match, no normalising), or nothing.
std::optional<Json> get_local_upload(std::string_view kaggle_ref);
// The first record (in file order) whose "local_path" resolves to the same absolute path
// as `local_path` ("~" expanded, made absolute, symlinks and "."/".." resolved).
std::optional<std::pair<std::string, Json>> find_upload_by_path(std::string_view local_path);
// The whole index, an object of record objects (entries of the wrong shape are left out).
Json list_local_uploads();
// Removes a record; true when it was there (nothing is written otherwise).
bool remove_local_upload(std::string_view kaggle_ref);

// Module internals, exposed for tests and for the import of the predecessor's profile.
namespace detail {
fs::path config_file();
fs::path dataset_index();
fs::path local_uploads_index();
// A fresh default settings document for the current data directory.
Json defaults();
}  // namespace detail

}  // namespace tarrow::paths
