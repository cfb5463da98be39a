/*
 * Pins the names and folders derived from the application name: the constants built from it, the
 * banner's shape, and how the config and data directories are chosen from the TARROW_ overrides,
 * the XDG base directories and the sandbox home. The table test sets both overrides to one value
 * and clears the XDG variables, so only the override and the home decide. The other tests vary one
 * source at a time inside nested ScopedEnv blocks, and each block restores its variables when it
 * ends. The legacy lookups are checked to ignore the overrides, and resolving any directory is
 * checked to create nothing on disk.
 */
#include "tarrow/state/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace identity = tarrow::identity;
using testing_support::Sandbox;
using testing_support::ScopedEnv;

// Each derived constant is compared with the application name spliced into a fixed text, so a
// rename moves every name at once; the single legacy marker keeps the predecessor's name and must
// stay the only entry.
TEST(IdentityConstants, NamesAreBuiltFromTheApplicationName) {
    const std::string app(identity::APP_NAME);
    EXPECT_EQ(app, "tarrow");
    EXPECT_EQ(identity::VERSION, "0.9.4");
    EXPECT_EQ(identity::PROGRESS_FILE, "_" + app + "_progress.json");
    EXPECT_EQ(identity::TRACKER_MARKER, "# \xE2\x94\x80\xE2\x94\x80 " + app + " cell tracker");
    EXPECT_EQ(identity::TRACKER_READY_PREFIX, "[" + app + "] cell tracker ready");
    EXPECT_EQ(identity::TRACKER_TAG, app + "-injected");
    ASSERT_EQ(identity::LEGACY_TRACKER_MARKERS.size(), 1u);
    EXPECT_EQ(identity::LEGACY_TRACKER_MARKERS[0], "# \xE2\x94\x80\xE2\x94\x80 fnk cell tracker");
}

// The banner is measured by display width rather than byte length, so multi-byte characters count
// as their columns: five rows of 52 and a last row of 51, no row ending in a space, and no newline
// after the last row.
TEST(IdentityConstants, BannerHasSixRowsOfTheFixedWidths) {
    const auto rows = support::text::split_lines(identity::BANNER_ART);
    ASSERT_EQ(rows.size(), 6u);
    const std::size_t widths[] = {52, 52, 52, 52, 52, 51};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(support::text::display_width(rows[i]), widths[i]) << "row " << i;
        EXPECT_NE(rows[i].back(), ' ') << "row " << i;
    }
    EXPECT_NE(identity::BANNER_ART.back(), '\n');
}

// Which directory each environment gives, relative to the sandbox home.
struct DirCase {
    const char* name;
    // One value for both overrides: nullopt leaves them unset; any other text is set exactly as
    // given, blanks included.
    std::optional<std::string> override_value;  // TARROW_CONFIG_DIR / TARROW_DATA_DIR
    std::string expected_config;                // "~" stands for the sandbox home
    std::string expected_data;
};

class DirectoryTable : public ::testing::TestWithParam<DirCase> {};

// Splices the sandbox home in place of a leading "~", so "~/state" becomes <home>/state; any other
// text, relative paths included, becomes a path unchanged.
fs::path expand(const Sandbox& box, const std::string& text) {
    if (text.rfind("~", 0) == 0)
        return fs::path(box.home().string() + text.substr(1));
    return fs::path(text);
}

// With both XDG variables cleared, the rows below show that an unset, empty or all-blank override
// falls back to the home defaults, while any other text is used as given: a leading blank kept, a
// relative path left relative, a leading tilde expanded.
TEST_P(DirectoryTable, ConfigAndDataDirectories) {
    const DirCase& c = GetParam();
    Sandbox box;
    ScopedEnv config("TARROW_CONFIG_DIR", c.override_value);
    ScopedEnv data("TARROW_DATA_DIR", c.override_value);
    ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(identity::config_dir(), expand(box, c.expected_config));
    EXPECT_EQ(identity::data_dir(), expand(box, c.expected_data));
}

// The row name becomes the test's suffix, so a failing row reads as
// Overrides/DirectoryTable.ConfigAndDataDirectories/blanks.
INSTANTIATE_TEST_SUITE_P(
    Overrides, DirectoryTable,
    ::testing::Values(DirCase{"unset", std::nullopt, "~/.config/tarrow", "~/.local/share/tarrow"},
                      DirCase{"empty", "", "~/.config/tarrow", "~/.local/share/tarrow"},
                      DirCase{"blanks", "  \t ", "~/.config/tarrow", "~/.local/share/tarrow"},
                      DirCase{"tilde", "~/state", "~/state", "~/state"},
                      DirCase{"absolute", "/srv/t", "/srv/t", "/srv/t"},
                      DirCase{"kept_blank", " /srv/t", " /srv/t", " /srv/t"},
                      DirCase{"relative", "rel/dir", "rel/dir", "rel/dir"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only one override is set in each block, which shows the two variables are read independently;
// each block's ScopedEnv restores the environment before the next block runs.
TEST(Directories, EachOverrideMovesOnlyItsOwnDirectory) {
    Sandbox box;
    ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv config("TARROW_CONFIG_DIR", std::nullopt);
        ScopedEnv data("TARROW_DATA_DIR", "/d");
        EXPECT_EQ(identity::data_dir(), fs::path("/d"));
        EXPECT_EQ(identity::config_dir(), box.home() / ".config/tarrow");
    }
    {
        ScopedEnv config("TARROW_CONFIG_DIR", "/c");
        ScopedEnv data("TARROW_DATA_DIR", std::nullopt);
        EXPECT_EQ(identity::config_dir(), fs::path("/c"));
        EXPECT_EQ(identity::data_dir(), box.home() / ".local/share/tarrow");
    }
}

// An absolute XDG base gets the application folder appended, and the legacy lookups use the same
// base with the predecessor's folder name; a relative or empty value counts as unset, and the home
// defaults return.
TEST(Directories, AbsoluteXdgBaseDirectoriesAreHonouredRelativeOnesIgnored) {
    Sandbox box;
    ScopedEnv config("TARROW_CONFIG_DIR", std::nullopt);
    ScopedEnv data("TARROW_DATA_DIR", std::nullopt);
    {
        ScopedEnv xdg_config("XDG_CONFIG_HOME", "/xdg/conf");
        ScopedEnv xdg_data("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(identity::config_dir(), fs::path("/xdg/conf/tarrow"));
        EXPECT_EQ(identity::data_dir(), fs::path("/xdg/data/tarrow"));
        EXPECT_EQ(identity::legacy_config_dirs(), std::vector<fs::path>{"/xdg/conf/fennick"});
        EXPECT_EQ(identity::legacy_data_dirs(), std::vector<fs::path>{"/xdg/data/fennick"});
    }
    {
        ScopedEnv xdg_config("XDG_CONFIG_HOME", "conf");
        ScopedEnv xdg_data("XDG_DATA_HOME", "");
        EXPECT_EQ(identity::config_dir(), box.home() / ".config/tarrow");
        EXPECT_EQ(identity::data_dir(), box.home() / ".local/share/tarrow");
    }
}

// The legacy lookups are run with both overrides unset and then set to another folder, and they
// give the same home-based folders both times.
TEST(Directories, LegacyDirectoriesIgnoreTheOverrides) {
    Sandbox box;
    ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
    const std::vector<fs::path> config{box.home() / ".config/fennick"};
    const std::vector<fs::path> data{box.home() / ".local/share/fennick"};
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("/elsewhere")}) {
        ScopedEnv c("TARROW_CONFIG_DIR", value);
        ScopedEnv d("TARROW_DATA_DIR", value);
        EXPECT_EQ(identity::legacy_config_dirs(), config);
        EXPECT_EQ(identity::legacy_data_dirs(), data);
    }
}

// Only the config override points at a folder that does not exist, while the data side keeps the
// home default, so the checks cover both an override and a default creating nothing.
TEST(Directories, ResolvingCreatesNothing) {
    Sandbox box;
    ScopedEnv config("TARROW_CONFIG_DIR", (box.root() / "nowhere/config").string());
    ScopedEnv data("TARROW_DATA_DIR", std::nullopt);
    identity::config_dir();
    identity::data_dir();
    identity::legacy_config_dirs();
    identity::legacy_data_dirs();
    EXPECT_FALSE(fs::exists(box.root() / "nowhere"));
    EXPECT_FALSE(fs::exists(box.home() / ".local"));
    EXPECT_FALSE(fs::exists(box.home() / ".config"));
}

}  // namespace
