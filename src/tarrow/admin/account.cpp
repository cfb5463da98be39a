// The account commands: `auth` (setup, status, lifetime, logout, re-verification), `whoami`
// and `notebooks`.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/text.h"
#include "tarrow/admin/cli_admin.h"
#include "tarrow/api/api.h"
#include "tarrow/cli/cli.h"
#include "tarrow/state/identity.h"
#include "tarrow/state/session.h"
#include "tarrow/ui/ui.h"

namespace tarrow::cli {

namespace {

using support::json::Json;

// Where a Kaggle API token is created.
constexpr std::string_view ACCOUNT_SETTINGS_PAGE = "https://www.kaggle.com/settings";

std::string command_word() {
    return std::string(identity::CLI_COMMAND);
}

// A value of the sign-in cache's description as display text.
std::string shown(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

void print_auth_status() {
    const Json info = session::info();
    const std::string status = support::json::string_or(info, "status");
    if (status == "none") {
        ui::warn("No session on file.  Run  '" + command_word() + " auth'  to verify credentials.");
    } else if (status == "valid") {
        ui::ok("Logged in as  " + shown(info["username"]));
        ui::info("Session expires in  " + shown(info["remaining"]) +
                 "  (TTL: " + shown(info["ttl_days"]) + "d)");
    } else {
        ui::warn("Session expired for  " + shown(info["username"]) + "  —  run  '" +
                 command_word() + " auth'  to refresh.");
    }
}

// Asks until the trimmed answer is not empty: blanks alone never become a credential.
// End of input or Ctrl-C ends the command through the framework before anything is written.
std::string ask(const cmd::Context& ctx, std::string_view question, bool hidden) {
    cmd::PromptOptions options;
    options.hide_input = hidden;
    for (;;) {
        std::string answer =
            support::text::strip(cmd::prompt(ctx.io(), question, options).as_text());
        if (!answer.empty())
            return answer;
    }
}

// Signs in afresh, records the sign-in and confirms it with `verb` ("Authenticated",
// "Re-authenticated"). A refused sign-in prints the adapter's message as an error line and
// ends the command with status 1. A sign-in cache that cannot be written does not undo the
// sign-in: the warning says so, and the confirmation claims no session.
void verify(std::int64_t lifetime, std::string_view verb) {
    try {
        const api::WhoamiResult who = api::whoami(true);
        const std::string name = who.username.value_or("");
        if (!api::cache_sign_in(name, lifetime)) {
            ui::ok(std::string(verb) + " as  " + name);
            return;
        }
        ui::ok(std::string(verb) + " as  " + name + "  (session valid for " +
               std::to_string(lifetime) + " day(s))");
    } catch (const support::ProcessExit& failure) {
        if (failure.has_message())
            ui::error(failure.message());
        throw support::ProcessExit(EXIT_FAILED);
    }
}

// Kaggle's client takes KAGGLE_USERNAME and KAGGLE_KEY, when both are set, before any
// kaggle.json: after a setup, a pair in the user's environment (the process's own, not the
// one the setup itself made this process use) is what every later command signs in with.
void note_environment_override(const std::filesystem::path& saved) {
    const char* username = std::getenv("KAGGLE_USERNAME");
    const char* key = std::getenv("KAGGLE_KEY");
    if (!username || !*username || !key || !*key)
        return;
    ui::warn(
        "KAGGLE_USERNAME and KAGGLE_KEY are set in your environment; they take precedence "
        "over  " +
        saved.string() + ",  so later commands sign in as  " + std::string(username) + ".");
    ui::info("To use the saved credentials, unset both:  unset KAGGLE_USERNAME KAGGLE_KEY");
}

void setup(const cmd::Context& ctx, std::optional<std::int64_t> session_ttl) {
    ui::header("Kaggle API Setup");
    ui::info("1. Open  " + std::string(ACCOUNT_SETTINGS_PAGE));
    ui::info("2. Scroll to the API section → click  'Create New Token'");
    ui::info("3. A kaggle.json file will download — enter the values below.\n");
    const std::string username = ask(ctx, "  Kaggle username", false);
    // Read from the terminal with echo off, kept only in this frame: never shown, logged or
    // remembered anywhere but kaggle.json.
    const std::string key = ask(ctx, "  Kaggle API key", true);
    const std::int64_t lifetime =
        session_ttl && *session_ttl != 0 ? *session_ttl : session::DEFAULT_TTL_DAYS;
    const auto path = api::save_credentials(username, key);
    api::reset_api_cache();
    // The new credentials are verified and their sign-in cached whatever becomes of these
    // lines (a reader that went away): a sign-in cache left from the account used before
    // would go on naming that account (whoami, the owner init gives a new project).
    ui::HeldLines said;
    said.say([&] {
        ui::ok("Credentials saved → " + path.string());
        ui::info("Verifying with Kaggle…");
    });
    try {
        verify(lifetime, "Authenticated");
    } catch (const support::ProcessExit&) {
        note_environment_override(path);
        throw;
    }
    said.raise();
    note_environment_override(path);
}

void check(const cmd::Context&) {
    ui::header("Kaggle Auth");
    if (!api::check_credentials()) {
        ui::warn("No credentials found.");
        ui::info("Run  '" + command_word() + " auth --setup'  to configure.");
        throw support::ProcessExit(EXIT_FAILED);
    }
    print_auth_status();
    if (session::is_valid())
        return;
    ui::info("Session expired — re-verifying credentials…");
    verify(session::get_ttl(), "Re-authenticated");
}

}  // namespace

void auth(cmd::Context& ctx) {
    // The first option that applies decides the run; the others are ignored.
    const std::optional<std::int64_t> session_ttl = ctx.opt_integer("session_ttl");
    if (ctx.flag("logout")) {
        session::clear();
        api::reset_api_cache();
        // Clearing is best effort for the sign-in paths; asked for by the user, a cache that
        // is still there must not be reported as cleared.
        const std::filesystem::path file = session::session_file();
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
            ui::error("Could not remove the sign-in cache " + file.string() +
                      " — the last sign-in still counts until it expires.");
            throw support::ProcessExit(EXIT_FAILED);
        }
        ui::ok("Session cleared — credentials will be re-verified on the next command.");
    } else if (ctx.flag("show_status")) {
        print_auth_status();
    } else if (session_ttl && !ctx.flag("setup")) {
        session::set_ttl(*session_ttl);
        ui::ok("Session TTL updated to  " + std::to_string(*session_ttl) + " day(s).");
    } else if (ctx.flag("setup")) {
        setup(ctx, session_ttl);
    } else {
        check(ctx);
    }
}

void whoami(cmd::Context&) {
    std::string name;
    std::string source;
    if (auto cached = session::get_username(); cached && !cached->empty()) {
        name = *cached;
        source = "session";
    } else {
        name = api::whoami().username.value_or("");
        source = "kaggle";
    }
    Json payload = Json::object();
    payload["username"] = name;
    payload["source"] = source;
    ui::data(payload, "whoami");
    ui::ok("Logged in as: " + name + (source == "session" ? "  (cached session)" : ""));
}

void notebooks_cmd(cmd::Context& ctx) {
    ui::header("Your Kaggle Notebooks");
    std::vector<api::KernelSummary> found;
    {
        ui::Spinner spinner("Fetching notebooks…");
        found = api::list_kernels(!ctx.flag("show_all"), ctx.text("search"),
                                  cli_admin::detail::page_limit(ctx.integer("limit")));
    }
    if (found.empty()) {
        ui::warn("No notebooks found.");
        return;
    }
    Json records = Json::array();
    std::vector<ui::Row> rows;
    auto or_dash = [](const std::optional<std::string>& value) {
        return value && !value->empty() ? *value : std::string("—");
    };
    for (const auto& kernel : found) {
        records.push_back(kernel.to_json());
        rows.push_back({kernel.ref, kernel.title, or_dash(kernel.language), or_dash(kernel.type),
                        or_dash(kernel.last_run)});
    }
    Json payload = Json::object();
    payload["notebooks"] = std::move(records);
    ui::data(payload, "notebooks");
    ui::print_table(std::to_string(found.size()) + " notebook(s)",
                    {"Ref", "Title", "Language", "Type", "Last Run"}, rows);
}

}  // namespace tarrow::cli
