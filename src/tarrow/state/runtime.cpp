#include "tarrow/state/runtime.h"

#include <cerrno>

#include "support/files.h"
#include "support/locks.h"
#include "tarrow/state/identity.h"

namespace tarrow::runtime {

namespace {

using support::json::FileRead;
using support::json::read_file;

const std::string METADATA_FILE(identity::PROJECT_MARKER);

bool usable_document(const Json& value) {
    return value.is_object() && value.contains("runtimes") && value["runtimes"].is_object();
}

void write_json(const fs::path& path, const Json& value) {
    std::string text = support::json::dump_file(value);
    support::files::write_atomic(path, text);
}

void save(const fs::path& folder, const Json& document) {
    write_json(detail::runtime_path(folder), document);
}

// Saves the document and, when given, the metadata that goes with it as one change: both
// are written out before either replaces its file, and a metadata file that cannot be put
// in place puts runtime.json back as it was (removed again when it was missing), so a
// failed change leaves the two files agreeing as before.
void save_with_metadata(const fs::path& folder, const Json& document,
                        const std::optional<Json>& metadata) {
    if (!metadata) {
        save(folder, document);
        return;
    }
    const std::string document_text = support::json::dump_file(document);
    const std::string metadata_text = support::json::dump_file(*metadata);
    support::files::write_atomic_pair({detail::runtime_path(folder), document_text},
                                      {folder / METADATA_FILE, metadata_text});
}

// The document for a change: the seed when the folder has none, written by the change itself
// once everything it needs is checked, so a refused change leaves no seed behind; a file that
// exists but is not a usable runtime document is never replaced.
Json load_for_change(const fs::path& folder) {
    const fs::path path = detail::runtime_path(folder);
    FileRead read = read_file(path);
    std::string problem = read.problem;
    if (read.ok()) {
        if (usable_document(read.value))
            return std::move(read.value);
        problem = "it does not hold a runtime document with a \"runtimes\" object";
    }
    if (read.missing())
        return defaults(folder);
    throw support::ValueError("Cannot change " + path.string() + ": " + problem +
                              ". Fix or remove the file, then try again.");
}

bool metadata_exists(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / METADATA_FILE, ec);
}

// The config under `name` in "runtimes" when it is an object that is on, else nullptr.
const Json* usable_config(const Json& runtimes, const std::string& name) {
    auto it = runtimes.find(name);
    if (it == runtimes.end() || !it->is_object() || it->empty())
        return nullptr;
    return &*it;
}

}  // namespace

support::StoreLock lock_project(const fs::path& folder) {
    const std::string real = support::files::resolve(folder).string();
    return support::StoreLock(identity::lock_file("runtime-" + support::files::path_key(real)),
                              {.guards = "the project " + real});
}

namespace detail {
fs::path runtime_path(const fs::path& folder) {
    return folder / RUNTIME_FILE;
}
}  // namespace detail

Json metadata_with(const fs::path& folder, const Json& runtime_config) {
    const fs::path path = folder / METADATA_FILE;
    Json metadata;
    try {
        metadata =
            support::json::read_strict(path, std::string(METADATA_FILE) + " in " + folder.string());
    } catch (const support::OsError& e) {
        if (e.is_missing())
            throw MetadataNotFound(folder);
        throw;
    }
    if (!metadata.is_object())
        throw support::ValueError(path.string() + " does not hold a JSON object");

    const Json config = runtime_config.is_object() ? runtime_config : Json::object();
    auto copy = [&](const char* key, bool fallback) {
        auto it = config.find(key);
        metadata[key] = it != config.end() ? *it : Json(fallback);
    };
    copy("enable_gpu", false);
    copy("enable_tpu", false);
    copy("enable_internet", true);
    const Json* shape = support::json::member(config, "machine_shape");
    if (is_on(shape))
        metadata["machine_shape"] = *shape;
    else
        metadata.erase("machine_shape");
    return metadata;
}

MetadataNotFound::MetadataNotFound(const fs::path& folder)
    : support::OsError(ENOENT, folder / METADATA_FILE),
      message_(std::string(METADATA_FILE) + " not found in " + folder.string()) {}

Json preset_config(const Preset& preset) {
    Json config = Json::object();
    config["label"] = std::string(preset.label);
    config["enable_gpu"] = preset.enable_gpu;
    config["enable_tpu"] = preset.enable_tpu;
    config["machine_shape"] = nullptr;
    config["enable_internet"] = true;
    return config;
}

bool is_on(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

bool is_on(const Json* value) {
    return value != nullptr && is_on(*value);
}

std::optional<Json> peek(const fs::path& folder) {
    FileRead read = read_file(detail::runtime_path(folder));
    if (!read.ok() || !usable_document(read.value))
        return std::nullopt;
    return std::move(read.value);
}

Json defaults(const fs::path& folder) {
    std::string active = "default";
    FileRead metadata = read_file(folder / METADATA_FILE);
    if (metadata.ok() && metadata.value.is_object()) {
        if (is_on(support::json::member(metadata.value, "enable_tpu")))
            active = "tpu";
        else if (is_on(support::json::member(metadata.value, "enable_gpu")))
            active = "gpu";
    }
    Json document = Json::object();
    document["active"] = active;
    Json runtimes = Json::object();
    for (const Preset& preset : PRESETS)
        runtimes[std::string(preset.name)] = preset_config(preset);
    document["runtimes"] = std::move(runtimes);
    return document;
}

Json load(const fs::path& folder) {
    FileRead read = read_file(detail::runtime_path(folder));
    if (read.ok() && usable_document(read.value))
        return std::move(read.value);
    if (read.missing()) {
        // Seeded under the lock, and only when still missing then: a change made meanwhile
        // is never replaced by the seed.
        const auto lock = lock_project(folder);
        read = read_file(detail::runtime_path(folder));
        if (read.ok() && usable_document(read.value))
            return std::move(read.value);
    }
    Json seed = defaults(folder);
    // Only a folder without the file is seeded; an unusable file may hold the user's
    // hand-written runtimes and is left as it is.
    if (read.missing())
        save(folder, seed);
    return seed;
}

std::pair<std::string, Json> resolve_active(const Json& document) {
    std::string name = "default";
    const Json* active = support::json::member(document, "active");
    if (active && active->is_string())
        name = active->get<std::string>();
    const Json* runtimes = support::json::member(document, "runtimes");
    if (runtimes && runtimes->is_object()) {
        if (const Json* config = usable_config(*runtimes, name))
            return {name, *config};
        if (const Json* config = usable_config(*runtimes, "default"))
            return {name, *config};
    }
    return {name, preset_config(PRESETS[0])};
}

std::pair<std::string, Json> get_active(const fs::path& folder) {
    return resolve_active(load(folder));
}

Json set_active(const fs::path& folder, std::string_view name) {
    const auto lock = lock_project(folder);
    Json document = load_for_change(folder);
    const std::string key(name);
    const Json& runtimes = document["runtimes"];
    if (!runtimes.contains(key)) {
        std::string available;
        for (auto& [runtime_name, config] : runtimes.items()) {
            (void)config;
            if (!available.empty())
                available += ", ";
            available += runtime_name;
        }
        throw support::ValueError("Runtime '" + key + "' not found.  Available: " + available);
    }
    document["active"] = key;
    Json config = document["runtimes"][key];
    // The metadata is read and checked before either file is written: a kernel-metadata.json
    // that cannot take the runtime leaves runtime.json as it was too.
    std::optional<Json> metadata;
    if (metadata_exists(folder))
        metadata = metadata_with(folder, config);
    save_with_metadata(folder, document, metadata);
    return config;
}

void add_or_update(const fs::path& folder, std::string_view name, const Json& config) {
    const auto lock = lock_project(folder);
    Json document = load_for_change(folder);
    document["runtimes"][std::string(name)] = config;
    save(folder, document);
}

bool remove(const fs::path& folder, std::string_view name) {
    if (name == "default")
        throw support::ValueError("The 'default' runtime cannot be removed.");
    const auto lock = lock_project(folder);
    Json document = load_for_change(folder);
    const std::string key(name);
    const bool removed = document["runtimes"].erase(key) > 0;
    const Json* active = support::json::member(document, "active");
    std::optional<Json> metadata;
    if (active && active->is_string() && active->get_ref<const std::string&>() == key) {
        document["active"] = "default";
        // The built-in CPU runtime, not the document's own "default" entry; checked before
        // anything is written, as in set_active.
        if (metadata_exists(folder))
            metadata = metadata_with(folder, preset_config(PRESETS[0]));
    }
    save_with_metadata(folder, document, metadata);
    return removed;
}

Json list_all(const fs::path& folder) {
    return load(folder);
}

void apply_to_metadata(const fs::path& folder, const Json& runtime_config) {
    const auto lock = lock_project(folder);
    write_json(folder / METADATA_FILE, metadata_with(folder, runtime_config));
}

std::string accel_label(const Json& config) {
    if (!config.is_object())
        return "CPU";
    if (is_on(support::json::member(config, "enable_tpu")))
        return "TPU";
    if (is_on(support::json::member(config, "enable_gpu"))) {
        const Json* shape = support::json::member(config, "machine_shape");
        if (!is_on(shape))
            return "GPU";
        const std::string text =
            shape->is_string() ? shape->get<std::string>() : support::json::dump_line(*shape);
        return "GPU (" + text + ")";
    }
    return "CPU";
}

}  // namespace tarrow::runtime
