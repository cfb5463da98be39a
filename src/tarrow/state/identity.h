// The folder state/ holds the program's local state: its identity and file locations (identity),
// the preference store and the local indexes (paths), the sign-in cache (session), a project's
// runtimes (runtime) and the one-time import of the predecessor's profile (migrate).
//
// Who the program is and where it keeps its files.
//
// The one place that knows the program's name, command word, version, wordmark and the
// names the injected tracker cell carries (current and the predecessor's), and the one
// place that decides the configuration and data directories: the environment overrides
// TARROW_CONFIG_DIR / TARROW_DATA_DIR, else the platform's per-user convention (XDG on
// Linux, Application Support on macOS, LOCALAPPDATA on Windows). It also names where the
// predecessor, fennick, kept its files, for the one-time import.
//
// This module depends on no other module of the program (start-up reads it before
// anything else is ready). Nothing is cached and nothing is created: every call reads
// the environment afresh, and each writer creates the directory it writes into.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarrow::identity {

namespace fs = std::filesystem;

// The application name: the data directory's name, the banner's program name, the
// tracker cell's "app" placeholder, the default note of a new dataset version.
inline constexpr std::string_view APP_NAME = "tarrow";
// The console command word quoted in hints that name a command to run.
inline constexpr std::string_view CLI_COMMAND = "tarrow";
// The configuration directory's name.
inline constexpr std::string_view CONFIG_DIR_NAME = "tarrow";
// The program's version, as printed by --version and carried by the JSON envelope.
inline constexpr std::string_view VERSION = "0.9.4";

// The block-letter wordmark: six rows joined by "\n", no trailing blanks, no final break.
inline constexpr std::string_view BANNER_ART =
    "████████╗ █████╗ ██████╗ ██████╗  ██████╗ ██╗    ██╗\n"
    "╚══██╔══╝██╔══██╗██╔══██╗██╔══██╗██╔═══██╗██║    ██║\n"
    "   ██║   ███████║██████╔╝██████╔╝██║   ██║██║ █╗ ██║\n"
    "   ██║   ██╔══██║██╔══██╗██╔══██╗██║   ██║██║███╗██║\n"
    "   ██║   ██║  ██║██║  ██║██║  ██║╚██████╔╝╚███╔███╔╝\n"
    "   ╚═╝   ╚═╝  ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝ ╚═════╝  ╚══╝╚══╝";

// Kaggle's project file, whose presence makes a folder a notebook project ready to run.
inline constexpr std::string_view PROJECT_MARKER = "kernel-metadata.json";

// The file the tracker cell writes in the kernel's working directory.
inline constexpr std::string_view PROGRESS_FILE = "_tarrow_progress.json";
// First line of the tracker cell, by which it is recognised (the dashes are U+2500).
inline constexpr std::string_view TRACKER_MARKER = "# \u2500\u2500 tarrow cell tracker";
// Start of the log line the tracker cell prints once it is ready.
inline constexpr std::string_view TRACKER_READY_PREFIX = "[tarrow] cell tracker ready";
// The cell tag of the tracker cell.
inline constexpr std::string_view TRACKER_TAG = "tarrow-injected";
// First lines of tracker cells the predecessor injected; still recognised.
inline constexpr std::array<std::string_view, 1> LEGACY_TRACKER_MARKERS = {
    "# \u2500\u2500 fnk cell tracker"};

// A predecessor install to look for: its application name and publisher (empty: none).
struct LegacyIdentity {
    std::string_view name;
    std::string_view author;
};
// The predecessor installs to look for, newest first.
inline constexpr std::array<LegacyIdentity, 1> LEGACY_IDENTITIES = {{{"fennick", ""}}};

// Environment variables that override config_dir() and data_dir().
inline constexpr std::string_view ENV_CONFIG_DIR = "TARROW_CONFIG_DIR";
inline constexpr std::string_view ENV_DATA_DIR = "TARROW_DATA_DIR";

// The directory of config.json, session.json, the local indexes, the shell history and
// the import marker. Throws support::Error when the home folder cannot be determined.
fs::path config_dir();

// The lock file that serialises the changes of one store (config.json, an index, a
// project's runtime.json): configuration directory / "locks" / `store` + ".lock". The
// stores' own files are replaced whole on every write, so they cannot carry the lock.
fs::path lock_file(std::string_view store);

// The directory under which the default output, dataset and notebook folders live.
fs::path data_dir();

// The configuration directories the predecessor's releases wrote to, newest first (they
// may not exist). Never follows the TARROW_* overrides: they must point where the
// predecessor really wrote.
std::vector<fs::path> legacy_config_dirs();

// The predecessor's data directories, index for index with legacy_config_dirs().
std::vector<fs::path> legacy_data_dirs();

}  // namespace tarrow::identity
