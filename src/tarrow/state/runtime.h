// The runtime store: named accelerator configurations of one project folder.
//
// A project keeps its runtimes in runtime.json beside Kaggle's kernel-metadata.json:
// {"active": name, "runtimes": {name: RuntimeConfig}}, where a RuntimeConfig is
// {"label", "enable_gpu", "enable_tpu", "machine_shape", "enable_internet"}. Making a
// runtime active writes its accelerator keys into kernel-metadata.json at once, so the
// next push carries the right accelerator.
//
// Read-only operations (peek, defaults, resolve_active, accel_label, PRESETS) never create
// or change a file. load() and everything built on it seed runtime.json when the folder
// has none. Every call reads both files afresh; every write replaces the whole file
// atomically, keeping unknown keys and key order. A change refuses to replace a
// runtime.json that exists but cannot be read as a runtime document (error naming the
// file; the file is left as it is). Every read-modify-write of runtime.json (and the seeding
// write) holds the project's store lock (lock_project), across threads and processes, and
// so does every change of kernel-metadata.json, here and in the commands that edit it; its
// lock file lies in the configuration folder, named after the project's real path, so
// nothing but runtime.json appears in the project. Errors are raised for the caller, never
// printed.
//
// A change writes the seed of a folder without runtime.json only together with the change
// itself, once everything it needs is checked: a refused change (an unknown name, a
// kernel-metadata.json that cannot take the runtime) leaves both files as they were. Every
// rewrite keeps the text of the numbers it does not change. Something other than a regular
// file in place of either file (a FIFO, a folder) is refused unread by every operation that
// reads it, with support::files::NotRegularFile naming it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors.h"
#include "support/json.h"
#include "support/locks.h"

namespace tarrow::runtime {

namespace fs = std::filesystem;
using support::json::Json;

// The runtime file's name inside a project folder.
inline constexpr std::string_view RUNTIME_FILE = "runtime.json";

// One built-in runtime; machine_shape is always none and enable_internet always true.
struct Preset {
    std::string_view name;
    std::string_view label;
    bool enable_gpu;
    bool enable_tpu;
};

// The project's store lock, held for one change of runtime.json or kernel-metadata.json in
// `folder`, and by a run from its first check to the end of its push. Every spelling of the
// folder meets the same lock (it is named after the real path); two projects whose names share
// a key only take turns. Throws as support::StoreLock.
support::StoreLock lock_project(const fs::path& folder);

// The built-in runtimes, in this order; answering from it costs no file access.
inline constexpr std::array<Preset, 3> PRESETS = {{
    {"default", "CPU (default)", false, false},
    {"gpu", "GPU (T4)", true, false},
    {"tpu", "TPU VM v3-8", false, true},
}};

// A preset as a RuntimeConfig object with the five keys in order.
Json preset_config(const Preset& preset);

// The flag rule: true, a non-zero number, a non-empty string / array / object are on;
// null (or an absent value), false, zero and empty values are off.
bool is_on(const Json* value);
bool is_on(const Json& value);

// The document of runtime.json as read, or nothing when it is missing, unreadable, not
// valid JSON, not an object, or without an object under "runtimes". Throws
// support::files::NotRegularFile for a FIFO or folder in its place.
std::optional<Json> peek(const fs::path& folder);

// A fresh document seeded from PRESETS; the active runtime follows the metadata's
// "enable_tpu" (-> "tpu") before "enable_gpu" (-> "gpu"), else "default" (also when the
// metadata is missing, unreadable or invalid). Writes nothing. Throws
// support::files::NotRegularFile for a FIFO or folder in place of kernel-metadata.json.
Json defaults(const fs::path& folder);

// The document; when the folder has no runtime.json, the seed is written first. A file
// that exists but is unusable reads as the seed and is left untouched.
Json load(const fs::path& folder);

// The active runtime's name ("default" when absent) and its config: the named entry, else
// the document's "default" entry, else the built-in CPU preset.
std::pair<std::string, Json> resolve_active(const Json& document);

// resolve_active(load(folder)).
std::pair<std::string, Json> get_active(const fs::path& folder);

// Makes `name` active, saves runtime.json, applies its config to kernel-metadata.json when
// present, and returns the config. Throws support::ValueError "Runtime '<name>' not found.
// Available: ..." for an unknown name, and as apply_to_metadata for a metadata file that
// cannot take the config; neither file is written then. The two files change as one: when
// either cannot be written (a full disk), both are left as they were.
Json set_active(const fs::path& folder, std::string_view name);

// Adds a runtime or replaces one whole (in its place); the metadata is not touched.
void add_or_update(const fs::path& folder, std::string_view name, const Json& config);

// Removes a runtime; removing the active one makes "default" active and applies the
// built-in CPU preset to kernel-metadata.json when present. True when an entry was dropped;
// an unknown name is no error (false). Throws support::ValueError "The 'default' runtime
// cannot be removed." for "default", and as apply_to_metadata for a metadata file that
// cannot take the preset; neither file is written then. As in set_active, the two files
// change as one.
bool remove(const fs::path& folder, std::string_view name);

// The whole document (the same as load).
Json list_all(const fs::path& folder);

// Rewrites kernel-metadata.json with the config's "enable_gpu", "enable_tpu" (default
// false), "enable_internet" (default true) and "machine_shape" (deleted when off); every
// other key is kept in its place. Throws MetadataNotFound for a missing file,
// support::OsError when it cannot be read or written, support::JsonParseError for invalid
// JSON, support::ValueError when it is not a JSON object; the file is then left untouched.
void apply_to_metadata(const fs::path& folder, const Json& runtime_config);

// kernel-metadata.json as apply_to_metadata would write it, read and checked but not
// written (a caller can judge it before anything changes); throws as apply_to_metadata does.
Json metadata_with(const fs::path& folder, const Json& runtime_config);

// The missing-file error of apply_to_metadata: an OsError (ENOENT) whose message is
// exactly "kernel-metadata.json not found in <folder>".
class MetadataNotFound : public support::OsError {
  public:
    explicit MetadataNotFound(const fs::path& folder);
    const char* what() const noexcept override { return message_.c_str(); }
    const char* kind() const noexcept override { return "FileNotFoundError"; }

  private:
    std::string message_;
};

// "TPU", "GPU", "GPU (<shape>)" or "CPU".
std::string accel_label(const Json& config);

namespace detail {
fs::path runtime_path(const fs::path& folder);
}  // namespace detail

}  // namespace tarrow::runtime
