#include "tarrow/state/identity.h"

#include <optional>
#include <string>

#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace tarrow::identity {

namespace {

// The path an environment variable names, or nothing when it is unset or blank. The
// value is not trimmed; a leading "~" or "~user" is expanded; a relative value stays
// relative to the current folder at the time of use.
std::optional<fs::path> env_override(std::string_view var) {
    auto value = support::files::getenv_opt(std::string(var).c_str());
    if (!value || support::text::strip(*value).empty())
        return std::nullopt;
    return support::files::expand_user(*value);
}

// The user's home folder; an error when it cannot be determined.
fs::path home() {
    fs::path path = support::files::expand_user("~");
    if (path.empty() || !path.is_absolute())
        throw support::Error("cannot determine the home folder");
    return path;
}

enum class Kind { Config, Data };

#if defined(_WIN32)

// %LOCALAPPDATA%\<author>\<name>; without an author the name stands twice. The
// configuration and data directories are one folder (not the roaming %APPDATA%).
fs::path user_dir(Kind, std::string_view name, std::string_view author) {
    fs::path base;
    if (auto local = support::files::getenv_opt("LOCALAPPDATA"); local && !local->empty())
        base = *local;
    else
        base = home() / "AppData" / "Local";
    return base / fs::path(author.empty() ? name : author) / fs::path(name);
}

#elif defined(__APPLE__)

// ~/Library/Application Support/<name> for both kinds; the author plays no part.
fs::path user_dir(Kind, std::string_view name, std::string_view) {
    return home() / "Library" / "Application Support" / fs::path(name);
}

#else

// The XDG base directories: an absolute XDG_CONFIG_HOME / XDG_DATA_HOME, else
// ~/.config and ~/.local/share (a relative value is ignored, as the convention says).
// The author plays no part.
fs::path user_dir(Kind kind, std::string_view name, std::string_view) {
    const char* var = kind == Kind::Config ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
    if (auto value = support::files::getenv_opt(var)) {
        fs::path base(*value);
        if (base.is_absolute())
            return base / fs::path(name);
    }
    fs::path fallback = kind == Kind::Config ? home() / ".config" : home() / ".local" / "share";
    return fallback / fs::path(name);
}

#endif

std::vector<fs::path> legacy_dirs(Kind kind) {
    std::vector<fs::path> dirs;
    for (const auto& identity : LEGACY_IDENTITIES)
        dirs.push_back(user_dir(kind, identity.name, identity.author));
    return dirs;
}

}  // namespace

fs::path config_dir() {
    if (auto path = env_override(ENV_CONFIG_DIR))
        return *path;
    return user_dir(Kind::Config, CONFIG_DIR_NAME, {});
}

fs::path lock_file(std::string_view store) {
    return config_dir() / "locks" / (std::string(store) + ".lock");
}

fs::path data_dir() {
    if (auto path = env_override(ENV_DATA_DIR))
        return *path;
    return user_dir(Kind::Data, APP_NAME, {});
}

std::vector<fs::path> legacy_config_dirs() {
    return legacy_dirs(Kind::Config);
}

std::vector<fs::path> legacy_data_dirs() {
    return legacy_dirs(Kind::Data);
}

}  // namespace tarrow::identity
