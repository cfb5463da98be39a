// Commands and groups: declaration, lookup, resolution and help pages.
#include "cmd/internal.h"
#include "support/text.h"

namespace cmd {

namespace {

// An empty message gives the bare "(DEPRECATED)"; otherwise the message goes inside, so "use sync"
// becomes "(DEPRECATED: use sync)". The short help and the full help text both use it, so the two
// always show the same marker.
std::string deprecation_marker(const std::string& message) {
    return message.empty() ? "(DEPRECATED)" : "(DEPRECATED: " + message + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command

Command::Command(std::string name, std::string help, Callback callback)
    : name_(std::move(name)), help_(std::move(help)), callback_(std::move(callback)) {}

Command::~Command() = default;

// Parameters keep their declaration order, which is the order of positional arguments in the usage
// line and of rows on the help page.
Command& Command::param(Param p) {
    params_.push_back(std::move(p));
    return *this;
}

Command& Command::hidden(bool on) {
    hidden_ = on;
    return *this;
}

Command& Command::deprecated(std::string message) {
    deprecated_ = std::move(message);
    return *this;
}

Command& Command::short_help(std::string text) {
    short_help_ = std::move(text);
    return *this;
}

Command& Command::callback(Callback cb) {
    callback_ = std::move(cb);
    return *this;
}

Command& Command::context_settings(ContextSettings settings) {
    settings_ = std::move(settings);
    return *this;
}

Command& Command::no_args_is_help(bool on) {
    no_args_is_help_ = on;
    return *this;
}

// A linear scan where the first parameter with the name wins, so a later duplicate is shadowed.
// The help option lives in the Context, not in params_, so it is never found here.
const Param* Command::find_param(std::string_view name) const {
    for (const Param& p : params_)
        if (p.get_name() == name)
            return &p;
    return nullptr;
}

// Returns a function-local static when the command is not deprecated, so the reference outlives
// the call. A deprecation with no message also gives "".
const std::string& Command::deprecation_message() const {
    static const std::string empty;
    return deprecated_ ? *deprecated_ : empty;
}

// An explicit short help is taken as given and is not fitted to `limit`; only text derived from
// help_ is fitted. The marker is appended after fitting, so the line can run past `limit`. With no
// help and a deprecation, text starts with a blank that the strip removes.
std::string Command::get_short_help(std::size_t limit) const {
    std::string text;
    if (short_help_)
        text = *short_help_;
    else if (!help_.empty())
        text = make_default_short_help(help_, limit);
    if (deprecated_)
        text += " " + deprecation_marker(*deprecated_);
    return support::text::strip(text);
}

// "[OPTIONS]" always comes first, since every command has at least the help option. Argument
// metavars follow in declaration order.
std::vector<std::string> Command::usage_pieces(const Context&) const {
    std::vector<std::string> pieces{"[OPTIONS]"};
    for (const Param& p : params_)
        if (p.is_argument())
            pieces.push_back(p.make_metavar());
    return pieces;
}

// Joins the pieces with single blanks, so a command with arguments SRC and DEST gets "[OPTIONS]
// SRC DEST" after its command path.
void Command::format_usage(Context& ctx, HelpFormatter& f) const {
    std::string args;
    for (const std::string& piece : usage_pieces(ctx)) {
        if (!args.empty())
            args += ' ';
        args += piece;
    }
    f.write_usage(ctx.command_path(), args);
}

// Neither help nor deprecation means no paragraph at all. The `indented` guard must live through
// write_text to keep the text indented.
void Command::format_help_text(Context&, HelpFormatter& f) const {
    std::string text = help_;
    if (deprecated_)
        text = text.empty() ? deprecation_marker(*deprecated_)
                            : text + " " + deprecation_marker(*deprecated_);
    if (text.empty())
        return;
    f.write_paragraph();
    auto indented = f.indentation();
    f.write_text(text);
}

void Command::format_options(Context& ctx, HelpFormatter& f) const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Param& p : params_)
        if (auto row = p.help_record(ctx))
            rows.push_back(std::move(*row));
    // The help option belongs to the context and can differ per command, so it is added separately
    // and always comes last.
    if (auto row = ctx.help_option().help_record(ctx))
        rows.push_back(std::move(*row));
    if (rows.empty())
        return;
    auto section = f.section("Options");
    f.write_dl(rows);
}

void Command::format_help(Context& ctx, HelpFormatter& f) const {
    format_usage(ctx, f);
    format_help_text(ctx, f);
    format_options(ctx, f);
}

// ---------------------------------------------------------------------------------------
// Group

Group::Group(std::string name, std::string help, Callback callback)
    : Command(std::move(name), std::move(help), std::move(callback)) {
    // A bare group shows help by default; invoke_without_command turns this off.
    no_args_is_help_ = true;
}

// commands_ owns the commands through unique_ptr, so the returned reference stays valid as more
// are added. Names are not checked for duplicates, and find returns the first one registered.
Command& Group::add(std::unique_ptr<Command> command) {
    commands_.push_back(std::move(command));
    return *commands_.back();
}

Command& Group::command(std::string name, std::string help, Callback callback) {
    return add(std::make_unique<Command>(std::move(name), std::move(help), std::move(callback)));
}

Group& Group::group(std::string name, std::string help, Callback callback) {
    return add_group<Group>(std::move(name), std::move(help), std::move(callback));
}

// Sets no_args_is_help_ to the opposite; a later no_args_is_help() call can override it again.
Group& Group::invoke_without_command(bool on) {
    invoke_without_command_ = on;
    no_args_is_help_ = !on;
    return *this;
}

const Command* Group::find(std::string_view name) const {
    for (const auto& c : commands_)
        if (c->name() == name)
            return c.get();
    return nullptr;
}

std::vector<std::string> Group::list_commands(Context&) const {
    std::vector<std::string> names;
    for (const auto& c : commands_)
        names.push_back(c->name());
    return names;
}

// resolve_command and format_commands both go through this, so a subclass that overrides it
// changes lookup and the help list together.
const Command* Group::get_command(Context&, std::string_view name) const {
    return find(name);
}

// Empty args give an empty name and no command. ctx.fail throws, so the second fail runs only for
// names that do not look like options: "-x" gives "No such option: -x", while "x" gives "No such
// command 'x'.". When parsing resiliently, a miss keeps a null command and rest is still filled.
Resolution Group::resolve_command(Context& ctx, const std::vector<std::string>& args) const {
    Resolution r;
    if (args.empty())
        return r;
    r.name = args[0];
    r.command = get_command(ctx, r.name);
    if (!r.command && !ctx.resilient_parsing()) {
        // A word that looks like an option reached here only after "--"; name it as one.
        if (r.name.size() > 1 && r.name[0] == '-')
            ctx.fail("No such option: " + quote_if_needed(r.name));
        ctx.fail("No such command " + quote(r.name) + ".");
    }
    r.rest.assign(args.begin() + 1, args.end());
    return r;
}

// Hidden commands and listed names that get_command cannot resolve are left out. With width 80 and
// the widest name at 10 columns, short help gets 80-6-10 = 64 columns; a negative limit is clamped
// to 0.
void Group::format_commands(Context& ctx, HelpFormatter& f) const {
    std::vector<std::pair<std::string, const Command*>> shown;
    for (const std::string& name : list_commands(ctx)) {
        const Command* c = get_command(ctx, name);
        if (!c || c->is_hidden())
            continue;
        shown.emplace_back(name, c);
    }
    if (shown.empty())
        return;
    std::size_t widest = 0;
    for (const auto& [name, c] : shown)
        widest = std::max(widest, visible_width(name));
    int limit = f.width() - 6 - static_cast<int>(widest);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [name, c] : shown)
        rows.emplace_back(name, c->get_short_help(static_cast<std::size_t>(std::max(limit, 0))));
    auto section = f.section("Commands");
    f.write_dl(rows);
}

std::vector<std::string> Group::usage_pieces(const Context& ctx) const {
    std::vector<std::string> pieces = Command::usage_pieces(ctx);
    pieces.push_back("COMMAND [ARGS]...");
    return pieces;
}

void Group::format_options(Context& ctx, HelpFormatter& f) const {
    Command::format_options(ctx, f);
    format_commands(ctx, f);
}

}  // namespace cmd
