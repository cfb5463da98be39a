// kernel-metadata.json: creating, merging and editing the project file.
//
// Every write goes through one text form and one atomic replace, so a crash or a full disk
// never leaves a half-written project file and every writer produces the same bytes. Every
// change holds the project's store lock (runtime::lock_project) from its read to its write,
// so two commands editing one project at once both keep their change.
#include "tarrow/api/api.h"

#include "support/files.h"

#include <algorithm>

namespace tarrow::api {

namespace {

// Joins the folder with the fixed metadata file name; every reader and writer here goes through
// this one path.
fs::path metadata_path(const fs::path& folder) {
    return folder / KERNEL_METADATA_FILE;
}

void write_metadata(const fs::path& folder, const Json& metadata) {
    support::files::write_atomic(metadata_path(folder), kernel_metadata_text(metadata));
}

// Turns a JSON array into strings. String items give their text and any other item gives its JSON
// text, so 42 becomes "42". A value that is not an array gives an empty list.
std::vector<std::string> string_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    for (const auto& item : value) {
        out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    return out;
}

}  // namespace

// Drops any folder part, then the last extension. "dir/My Notebook.ipynb" gives "My Notebook" and
// "a.b.c" gives "a.b". A name with no dot, with only a leading dot (".env") or with a trailing dot
// ("a.") comes back whole.
std::string notebook_stem(const std::string& notebook_name) {
    std::string name = notebook_name;
    if (auto slash = name.find_last_of('/'); slash != std::string::npos)
        name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return name;
    return name.substr(0, dot);
}

namespace detail {

// Reads the file strictly. The second argument names the file and its folder, for the error raised
// when the file is missing or unreadable.
Json read_kernel_metadata(const fs::path& folder) {
    return support::json::read_strict(metadata_path(folder),
                                      std::string(KERNEL_METADATA_FILE) + " in " + folder.string());
}

}  // namespace detail

std::string kernel_metadata_text(const Json& metadata) {
    return support::json::dump_file(metadata);
}

// Writes a fresh file from defaults and replaces any file already there. The id is the username, a
// slash and the slugged notebook stem. The title is the bare stem, while code_file keeps the
// notebook name exactly as given. The run is private, TPU is off, and all four source lists start
// empty.
fs::path init_kernel_metadata(const fs::path& folder, const std::string& notebook_name,
                              const std::string& username, bool gpu, bool internet) {
    const auto lock = runtime::lock_project(folder);
    const std::string stem = notebook_stem(notebook_name);
    Json metadata = Json::object();
    metadata["id"] = username + "/" + hyphen_slug(stem);
    metadata["title"] = stem;
    metadata["code_file"] = notebook_name;
    metadata["language"] = "python";
    metadata["kernel_type"] = "notebook";
    metadata["is_private"] = true;
    metadata["enable_gpu"] = gpu;
    metadata["enable_tpu"] = false;
    metadata["enable_internet"] = internet;
    metadata["dataset_sources"] = Json::array();
    metadata["competition_sources"] = Json::array();
    metadata["kernel_sources"] = Json::array();
    metadata["model_sources"] = Json::array();
    write_metadata(folder, metadata);
    return metadata_path(folder);
}

// Only the fields set in the update are overwritten. Every other key in the file, including ones
// this code never writes, is kept. A missing file raises MetadataNotFoundError rather than a read
// error.
fs::path update_kernel_metadata(const fs::path& folder, const MetadataUpdate& update) {
    const fs::path path = metadata_path(folder);
    const auto lock = runtime::lock_project(folder);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        throw MetadataNotFoundError(folder);
    }
    Json metadata = detail::read_kernel_metadata(folder);
    // A file holding valid JSON that is not an object, such as an array, is refused here rather
    // than indexed with string keys.
    if (!metadata.is_object()) {
        throw support::ValueError("kernel-metadata.json in " + folder.string() +
                                  " does not hold a JSON object");
    }
    if (update.code_file)
        metadata["code_file"] = *update.code_file;
    if (update.title)
        metadata["title"] = *update.title;
    if (update.gpu)
        metadata["enable_gpu"] = *update.gpu;
    if (update.internet)
        metadata["enable_internet"] = *update.internet;
    write_metadata(folder, metadata);
    return path;
}

void add_dataset_to_kernel(const fs::path& folder, const std::string& dataset_ref) {
    const auto lock = runtime::lock_project(folder);
    Json metadata = detail::read_kernel_metadata(folder);
    if (!metadata.is_object()) {
        throw support::ValueError("kernel-metadata.json in " + folder.string() +
                                  " does not hold a JSON object");
    }
    // When dataset_sources is absent or is not an array, it becomes a new array holding only this
    // reference, so a non-array value there is dropped.
    Json sources = Json::array();
    if (auto* found = support::json::member(metadata, "dataset_sources");
        found && found->is_array()) {
        sources = *found;
    }
    // Matching is exact JSON equality, so a reference already listed is not added twice. The file
    // is still rewritten even then.
    if (std::find(sources.begin(), sources.end(), Json(dataset_ref)) == sources.end()) {
        sources.push_back(dataset_ref);
    }
    metadata["dataset_sources"] = sources;
    write_metadata(folder, metadata);
}

// Returns false without writing when there is no list or the reference is not in it. Only the
// first equal entry is erased, so a second copy left by a hand edit stays.
bool remove_dataset_from_kernel(const fs::path& folder, const std::string& dataset_ref) {
    const auto lock = runtime::lock_project(folder);
    Json metadata = detail::read_kernel_metadata(folder);
    if (!metadata.is_object()) {
        throw support::ValueError("kernel-metadata.json in " + folder.string() +
                                  " does not hold a JSON object");
    }
    auto* found = support::json::member(metadata, "dataset_sources");
    if (!found || !found->is_array())
        return false;
    Json sources = *found;
    auto it = std::find(sources.begin(), sources.end(), Json(dataset_ref));
    if (it == sources.end())
        return false;
    sources.erase(it);
    metadata["dataset_sources"] = sources;
    write_metadata(folder, metadata);
    return true;
}

// A missing file gives an empty list rather than an error, and so does a file with no
// dataset_sources key.
std::vector<std::string> list_kernel_datasets(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(metadata_path(folder), ec))
        return {};
    const Json metadata = detail::read_kernel_metadata(folder);
    if (auto* found = support::json::member(metadata, "dataset_sources"))
        return string_list(*found);
    return {};
}

}  // namespace tarrow::api
