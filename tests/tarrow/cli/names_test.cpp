// Retired names, help sections, the deprecation marker, near-miss suggestions and the
// quoting of names in error messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarrow/cli/cli.h"

namespace {

using tarrow::cli::command_sections;
using tarrow::cli::no_such_command_message;
using tarrow::cli::resolve_alias;
using tarrow::cli::Section;
using tarrow::cli::suggest_command;
namespace detail = tarrow::cli::detail;

// Every registered top-level name, in registration order.
const std::vector<std::string> ROOT_NAMES{"repl",    "ui",      "auth",      "whoami", "commands",
                                          "paths",   "dataset", "notebooks", "init",   "push",
                                          "status",  "watch",   "logs",      "pull",   "run",
                                          "convert", "runtime", "execute",   "quota"};

// Only the retired name list maps to its replacement. Lookup is exact-case, and current names,
// including the target itself, are not aliases.
TEST(ResolveAlias, OnlyRetiredNamesResolve) {
    EXPECT_EQ(resolve_alias("list"), "notebooks");
    EXPECT_EQ(resolve_alias("notebooks"), std::nullopt);
    EXPECT_EQ(resolve_alias("push"), std::nullopt);
    EXPECT_EQ(resolve_alias("LIST"), std::nullopt);
    EXPECT_EQ(resolve_alias(""), std::nullopt);
}

// A duplicate name yields one entry and no empty section appears. In the third case Other claims
// quota, repl and ui and lists them in that order whatever the input order; the unclaimed zeta and
// alpha follow in the order given.
TEST(CommandSections, GroupsEveryNameOnce) {
    struct Case {
        std::vector<std::string> names;
        std::vector<Section> expected;
    };
    const std::vector<Case> cases{
        {{}, {}},
        {{"commands", "push", "auth", "push"},
         {{"Getting started", {"auth"}}, {"Running", {"push"}}, {"Other", {"commands"}}}},
        // Claimed names keep the section's order, unclaimed ones the given order.
        {{"zeta", "ui", "alpha", "repl", "quota"},
         {{"Other", {"quota", "repl", "ui", "zeta", "alpha"}}}},
        {ROOT_NAMES,
         {{"Getting started", {"auth", "whoami", "init"}},
          {"Running", {"execute", "push", "watch", "status", "logs", "pull", "run"}},
          {"Datasets", {"dataset"}},
          {"Configuration", {"runtime", "paths"}},
          {"Other", {"notebooks", "quota", "convert", "repl", "ui", "commands"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_sections(c.names), c.expected) << ::testing::PrintToString(c.names);
    }
}

// The marker is appended after one space, with the message after a colon when one is given. A
// non-empty message marks the text even with the flag off, and empty text gets the bare marker.
// Text that already mentions deprecation in any letter case is returned unchanged.
TEST(DeprecationMarker, AddedExactlyOnce) {
    struct Case {
        std::string text;
        bool flag;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Full cycle.", false, "", "Full cycle."},
        {"Full cycle.", true, "", "Full cycle. (DEPRECATED)"},
        {"Full cycle.", false, "use 'tarrow execute' instead",
         "Full cycle. (DEPRECATED: use 'tarrow execute' instead)"},
        {"Full cycle.", true, "use x", "Full cycle. (DEPRECATED: use x)"},
        {"Old thing (Deprecated)", true, "use x", "Old thing (Deprecated)"},
        {"This DEPRECATION stays", true, "", "This DEPRECATION stays"},
        {"", true, "", "(DEPRECATED)"},
        {"", false, "m", "(DEPRECATED: m)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::mark_deprecated(c.text, c.flag, c.message), c.expected) << c.text;
    }
}

// Case is not folded before scoring: Push differs from push by one letter and is matched, while
// PUSH shares no letter with it and gets nothing. Retired names are not candidates, so lst finds
// no match.
TEST(SuggestCommand, NearMissesOfRootNames) {
    struct Case {
        std::string typed;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"exectue", "execute"},
        {"statsu", "status"},
        {"notebook", "notebooks"},
        {"rn", "run"},
        {"ui2", "ui"},
        {"Push", "push"},
        // push and pull both score 4/6: the one that sorts last wins.
        {"pu", "push"},
        {"comands", "commands"},
        {"runtim", "runtime"},
        {"lst", std::nullopt},
        {"PUSH", std::nullopt},
        {"x", std::nullopt},
        {"dash", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggest_command(c.typed, ROOT_NAMES), c.expected) << c.typed;
    }
}

// Which tied candidate wins depends on code-point order, not on the order the candidates are
// passed in. An empty list gives no suggestion.
TEST(SuggestCommand, TiesGoToTheLastInCodePointOrder) {
    EXPECT_EQ(suggest_command("ab", {"abz", "aby"}), "abz");
    EXPECT_EQ(suggest_command("ab", {"aby", "abz"}), "abz");
    EXPECT_EQ(suggest_command("ab", {}), std::nullopt);
    // Exactly at the cutoff qualifies: 2*3/10.
    EXPECT_EQ(suggest_command("abc", {"abcde"}), "abcde");
}

// The typed name is single-quoted unless it contains a single quote and no double quote; then
// double quotes avoid escaping, and with both kinds the single quote is backslash-escaped.
// Backslashes are doubled and control and zero-width characters are written as escapes. Printable
// non-ASCII text such as é stays as is, and an empty suggestion drops the second sentence.
TEST(NoSuchCommandMessage, QuotesTheTypedNameSafely) {
    struct Case {
        std::string name, suggestion, expected;
    };
    const std::vector<Case> cases{
        {"exectue", "execute", "No such command 'exectue'.  Did you mean 'execute'?"},
        {"dash", "", "No such command 'dash'."},
        {"it's", "its", "No such command \"it's\".  Did you mean 'its'?"},
        {"a'b\"c", "", "No such command 'a\\'b\"c'."},
        {"a\\b", "", "No such command 'a\\\\b'."},
        // Escape sequences and invisible characters never reach the terminal raw.
        {"\x1b[31mred", "", "No such command '\\x1b[31mred'."},
        {"x\ty\u200b", "", "No such command 'x\\ty\\u200b'."},
        {"caf\u00e9", "", "No such command 'caf\u00e9'."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_such_command_message(c.name, c.suggestion), c.expected) << c.name;
    }
}

}  // namespace
