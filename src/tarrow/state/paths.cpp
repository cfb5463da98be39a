#include "tarrow/state/paths.h"

#include <chrono>
#include <string>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "support/errors.h"
#include "support/files.h"
#include "support/locks.h"
#include "support/notices.h"
#include "tarrow/state/identity.h"

namespace tarrow::paths {

namespace {

using support::json::FileRead;
using support::json::Json;
using support::json::read_file;

// Every read-modify-write of a store holds its lock, across threads (the shell's quota
// refresher writes config.json while a command may change it) and across processes (two
// commands run at once), so no change is lost.
support::StoreLock lock_store(const fs::path& file, support::LockWait wait = {}) {
    wait.guards = file.string();
    return support::StoreLock(identity::lock_file(file.filename().string()), wait);
}

// The longest remember() waits for the settings store's lock.
constexpr std::chrono::milliseconds REMEMBER_WAIT{1500};

// Default parent mode for folders the store creates: mkdir applies the umask.
constexpr mode_t DIR_MODE = 0777;

constexpr const char* DIR_KEYS[] = {"output_dir", "datasets_dir", "notebooks_dir"};

bool is_default_key(std::string_view key) {
    for (const char* k : DIR_KEYS)
        if (key == k)
            return true;
    return key == "projects";
}

// The error a change raises instead of replacing a file it cannot read as intended.
[[noreturn]] void refuse(const fs::path& path, const std::string& problem) {
    throw RefusedChange(path, problem);
}

// An object read for a change: a missing file gives `fallback`; an unusable one, or one
// whose top level is not an object, raises an error naming it.
Json object_for_change(const fs::path& path, Json fallback) {
    FileRead read = read_file(path);
    if (read.missing())
        return fallback;
    if (read.state == FileRead::State::Unusable)
        refuse(path, read.problem);
    if (!read.value.is_object())
        refuse(path, "it does not hold a JSON object");
    return std::move(read.value);
}

void write_json(const fs::path& path, const Json& document) {
    // Serialise first: a document that cannot be written leaves the file as it was.
    std::string text = support::json::dump_file(document);
    support::files::write_atomic(path, text, {.mode = std::nullopt, .make_parents = DIR_MODE});
}

void fill_defaults(Json& document) {
    Json fresh = detail::defaults();
    for (auto& [key, value] : fresh.items())
        if (!document.contains(key))
            document[key] = value;
}

// The settings as a reader sees them: defaults for anything unusable.
Json load_settings() {
    FileRead read = read_file(detail::config_file());
    if (!read.ok() || !read.value.is_object())
        return detail::defaults();
    fill_defaults(read.value);
    return std::move(read.value);
}

// The settings for a change (the caller holds the store's lock).
Json load_settings_for_change() {
    Json document = object_for_change(detail::config_file(), detail::defaults());
    fill_defaults(document);
    return document;
}

// A typed path value, as an absolute path text with its existing part resolved.
std::string path_text(std::string_view value) {
    return support::files::resolve(support::files::expand_user(value)).string();
}

fs::path effective_dir(const char* key, std::string_view kernel_ref) {
    Json value = get(key, kernel_ref);
    if (!value.is_string())
        value = detail::defaults()[key];
    return support::files::expand_user(value.get<std::string>());
}

std::string platform_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname info {};
    if (uname(&info) != 0)
        return "";
    return info.sysname;
#endif
}

// ---- indexes ----

// An index as a reader sees it: an object, empty for anything unusable.
Json load_index(const fs::path& path) {
    FileRead read = read_file(path);
    if (!read.ok() || !read.value.is_object())
        return Json::object();
    return std::move(read.value);
}

// Only the entries that are objects: what callers can use.
Json usable_entries(const Json& index) {
    Json out = Json::object();
    for (auto& [key, value] : index.items())
        if (value.is_object())
            out[key] = value;
    return out;
}

std::optional<Json> index_entry(const fs::path& path, std::string_view key) {
    Json index = load_index(path);
    auto it = index.find(std::string(key));
    if (it == index.end() || !it->is_object())
        return std::nullopt;
    return *it;
}

void record_entry(const fs::path& path, std::string_view key, Json record) {
    const auto lock = lock_store(path);
    Json index = object_for_change(path, Json::object());
    index[std::string(key)] = std::move(record);
    write_json(path, index);
}

bool remove_entry(const fs::path& path, std::string_view key) {
    const auto lock = lock_store(path);
    Json index = load_index(path);
    if (!index.contains(std::string(key)))
        return false;
    index.erase(std::string(key));
    write_json(path, index);
    return true;
}

}  // namespace

RefusedChange::RefusedChange(const fs::path& path, std::string problem)
    : support::ValueError("Cannot change " + path.string() + ": " + problem +
                          ". Fix or remove the file, then try again."),
      problem_(std::move(problem)) {}

// ---- locations ----

namespace detail {

fs::path config_file() {
    return identity::config_dir() / "config.json";
}
fs::path dataset_index() {
    return identity::config_dir() / "datasets.json";
}
fs::path local_uploads_index() {
    return identity::config_dir() / "local_uploads.json";
}

Json defaults() {
    fs::path data = identity::data_dir();
    Json document = Json::object();
    document["output_dir"] = (data / "outputs").string();
    document["datasets_dir"] = (data / "datasets").string();
    document["notebooks_dir"] = (data / "notebooks").string();
    document["projects"] = Json::object();
    return document;
}

}  // namespace detail

fs::path history_file() {
    return identity::config_dir() / "history";
}

Json config_locations() {
    Json locations = Json::object();
    locations["config_file"] = detail::config_file().string();
    locations["dataset_index"] = detail::dataset_index().string();
    locations["history_file"] = history_file().string();
    locations["default_data"] = identity::data_dir().string();
    locations["platform"] = platform_name();
    return locations;
}

// ---- settings ----

Json get_all() {
    Json document = load_settings();
    // A "projects" of the wrong shape reads as no overrides.
    if (!document["projects"].is_object())
        document["projects"] = Json::object();
    return document;
}

Json get(std::string_view key, std::string_view kernel_ref) {
    Json document = get_all();
    const std::string name(key);
    if (!kernel_ref.empty()) {
        const Json& projects = document["projects"];
        auto entry = projects.find(std::string(kernel_ref));
        if (entry != projects.end() && entry->is_object() && entry->contains(name))
            return (*entry)[name];
    }
    if (document.contains(name))
        return document[name];
    if (is_default_key(key))
        return detail::defaults()[name];
    return "";
}

void set_global(std::string_view key, std::string_view value) {
    std::string text = path_text(value);
    const auto lock = lock_store(detail::config_file());
    Json document = load_settings_for_change();
    document[std::string(key)] = text;
    write_json(detail::config_file(), document);
}

void remember(std::string_view key, const Json& value) {
    // A remembered value only feeds a display (the shell's quota figure): a store held
    // elsewhere is waited for a moment, in silence, and then the value is skipped, never
    // holding up a command whose result is already shown.
    const support::notices::QuietWaits quiet;
    try {
        const auto lock = lock_store(detail::config_file(), {.bound = REMEMBER_WAIT});
        fs::path file = detail::config_file();
        FileRead read = read_file(file);
        Json document;
        if (read.missing()) {
            document = detail::defaults();
        } else if (read.ok() && read.value.is_object()) {
            document = std::move(read.value);
            fill_defaults(document);
        } else {
            return;  // never replace settings we cannot read
        }
        document[std::string(key)] = value;
        write_json(file, document);
    } catch (const std::exception&) {
        // A cache that cannot be written only leaves a display blank.
    }
}

void set_project(std::string_view kernel_ref, std::string_view key, std::string_view value) {
    std::string text = path_text(value);
    const auto lock = lock_store(detail::config_file());
    fs::path file = detail::config_file();
    Json document = load_settings_for_change();
    Json& projects = document["projects"];
    if (!projects.is_object())
        refuse(file, "its \"projects\" entry is not a JSON object");
    Json& entry = projects[std::string(kernel_ref)];
    if (entry.is_null())
        entry = Json::object();
    if (!entry.is_object())
        refuse(file, "the entry of " + std::string(kernel_ref) + " is not a JSON object");
    entry[std::string(key)] = text;
    write_json(file, document);
}

void unset_project(std::string_view kernel_ref, std::optional<std::string_view> key) {
    const auto lock = lock_store(detail::config_file());
    Json document = load_settings_for_change();
    Json& projects = document["projects"];
    const std::string ref(kernel_ref);
    if (!projects.is_object() || !projects.contains(ref))
        return;
    if (!key) {
        projects.erase(ref);
    } else {
        Json& entry = projects[ref];
        if (entry.is_object()) {
            entry.erase(std::string(*key));
            if (entry.empty())
                projects.erase(ref);
        }
    }
    write_json(detail::config_file(), document);
}

std::optional<fs::path> reset() {
    const auto lock = lock_store(detail::config_file());
    const fs::path file = detail::config_file();
    std::optional<fs::path> kept;
    FileRead read;
    try {
        read = read_file(file);
    } catch (const support::files::NotRegularFile&) {
        read.state = FileRead::State::Unusable;  // never opened; moved aside like the rest
    }
    if (!read.missing() && !(read.ok() && read.value.is_object())) {
        // Settings nobody can read are still the user's: moved aside under a free name, so
        // neither they nor an earlier copy are ever overwritten.
        kept = support::files::move_aside(file, ".invalid");
    }
    write_json(file, detail::defaults());
    return kept;
}

fs::path effective_output_dir(std::string_view kernel_ref) {
    return effective_dir("output_dir", kernel_ref);
}

fs::path effective_datasets_dir(std::string_view kernel_ref) {
    return effective_dir("datasets_dir", kernel_ref);
}

fs::path effective_notebooks_dir(std::string_view kernel_ref) {
    return effective_dir("notebooks_dir", kernel_ref);
}

fs::path kernel_output_dir(std::string_view kernel_ref) {
    fs::path base = effective_output_dir(kernel_ref);
    if (kernel_ref.empty())
        return base;
    std::string folder(kernel_ref);
    for (char& c : folder)
        if (c == '/')
            c = '_';
    // The folder must be one plain name inside the output directory.
    const bool plain = folder != "." && folder != ".." &&
                       folder.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos;
    if (!plain)
        throw support::ValueError("Invalid kernel ref '" + std::string(kernel_ref) +
                                  "': it cannot name a folder for its outputs.");
    return base / folder;
}

// ---- dataset index ----

void record_dataset(std::string_view owner_slug, std::string_view local_path) {
    Json record = Json::object();
    record["path"] = std::string(local_path);
    record_entry(detail::dataset_index(), owner_slug, std::move(record));
}

std::optional<Json> get_dataset_record(std::string_view owner_slug) {
    return index_entry(detail::dataset_index(), owner_slug);
}

Json list_datasets() {
    return usable_entries(load_index(detail::dataset_index()));
}

bool remove_dataset_record(std::string_view owner_slug) {
    return remove_entry(detail::dataset_index(), owner_slug);
}

// ---- uploads index ----

void record_local_upload(std::string_view kaggle_ref, std::string_view local_path,
                         std::string_view slug) {
    Json record = Json::object();
    record["local_path"] = std::string(local_path);
    record["slug"] = std::string(slug);
    record_entry(detail::local_uploads_index(), kaggle_ref, std::move(record));
}

std::optional<Json> get_local_upload(std::string_view kaggle_ref) {
    return index_entry(detail::local_uploads_index(), kaggle_ref);
}

std::optional<std::pair<std::string, Json>> find_upload_by_path(std::string_view local_path) {
    const std::string wanted = path_text(local_path);
    Json index = load_index(detail::local_uploads_index());
    for (auto& [ref, record] : index.items()) {
        if (!record.is_object())
            continue;
        auto stored = record.find("local_path");
        if (stored == record.end() || !stored->is_string())
            continue;
        if (path_text(stored->get<std::string>()) == wanted)
            return std::make_pair(std::string(ref), record);
    }
    return std::nullopt;
}

Json list_local_uploads() {
    return usable_entries(load_index(detail::local_uploads_index()));
}

bool remove_local_upload(std::string_view kaggle_ref) {
    return remove_entry(detail::local_uploads_index(), kaggle_ref);
}

}  // namespace tarrow::paths
