// Commands and groups: the declarative tree, its lookup and resolution, and the parts
// of a help page each command writes.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/format.h"
#include "cmd/param.h"

namespace cmd {

class Context;
class Group;

// ---------------------------------------------------------------------------------------
// Commands and groups

// A command's function: reads its parameters from the context.
using Callback = std::function<void(Context&)>;

// Settings taken over by every context below the command that sets them.
struct ContextSettings {
    // Spellings of the help option; empty means "inherit" (the root default is "--help").
    std::vector<std::string> help_option_names;
};

// A command: name, help text, markers, parameters in declaration order and a function.
class Command {
  public:
    Command(std::string name, std::string help = {}, Callback callback = {});
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // --- declaration (chainable, only while the tree is being built) ---
    Command& param(Param p);
    Command& hidden(bool on = true);
    Command& deprecated(std::string message = {});
    Command& short_help(std::string text);  // replaces the short help derived from the help
    Command& callback(Callback cb);
    Command& context_settings(ContextSettings settings);
    Command& no_args_is_help(bool on = true);  // bare call shows help on stderr, exit 2

    // --- introspection (read-only, thread-safe) ---
    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    const std::vector<Param>& params() const { return params_; }  // without the help option
    const Param* find_param(std::string_view name) const;
    bool is_hidden() const { return hidden_; }
    bool is_deprecated() const { return deprecated_.has_value(); }
    const std::string& deprecation_message() const;  // "" when none or no message
    const Callback& get_callback() const { return callback_; }
    const ContextSettings& get_context_settings() const { return settings_; }
    bool get_no_args_is_help() const { return no_args_is_help_; }
    virtual const Group* as_group() const { return nullptr; }

    // The one-line summary in a group's command list, fitted to `limit` columns, with
    // "(DEPRECATED)" or "(DEPRECATED: message)" after it when deprecated.
    virtual std::string get_short_help(std::size_t limit = 45) const;

    // --- help page (overridable) ---
    virtual std::vector<std::string> usage_pieces(const Context& ctx) const;
    virtual void format_help(Context& ctx, HelpFormatter& f) const;
    virtual void format_usage(Context& ctx, HelpFormatter& f) const;
    virtual void format_help_text(Context& ctx, HelpFormatter& f) const;
    virtual void format_options(Context& ctx, HelpFormatter& f) const;

    // Parses `args` into ctx (parameters, sources, what is left for a sub-command) and
    // runs the function. Used by the runners; groups override.
    virtual void parse_args(Context& ctx, std::vector<std::string> args) const;
    virtual void invoke(Context& ctx) const;

  protected:
    std::string name_;
    std::string help_;
    std::optional<std::string> short_help_;
    std::vector<Param> params_;
    bool hidden_ = false;
    std::optional<std::string> deprecated_;
    Callback callback_;
    ContextSettings settings_;
    bool no_args_is_help_ = false;
};

// What a group's command resolution found: the name as typed, the command, the rest.
struct Resolution {
    std::string name;
    const Command* command = nullptr;
    std::vector<std::string> rest;
};

// A command that holds sub-commands (in registration order). Its callback runs after the
// sub-command has been resolved, with Context::invoked_subcommand() set, and before the
// sub-command's arguments are parsed. Subclass it to change lookup, resolution and the
// command list of the help page.
class Group : public Command {
  public:
    Group(std::string name, std::string help = {}, Callback callback = {});

    // --- declaration ---
    // Registers a command or group; returns it for further declaration.
    Command& add(std::unique_ptr<Command> command);
    Command& command(std::string name, std::string help, Callback callback);
    Group& group(std::string name, std::string help, Callback callback = {});
    template <class G, class... A>
    G& add_group(A&&... args) {
        auto g = std::make_unique<G>(std::forward<A>(args)...);
        G& ref = *g;
        add(std::move(g));
        return ref;
    }
    // Runs the callback even when no sub-command follows (and turns off the help a bare
    // group would show).
    Group& invoke_without_command(bool on = true);

    // --- introspection (read-only, thread-safe) ---
    const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
    // Silent lookup by registered name; nullptr when none.
    const Command* find(std::string_view name) const;
    bool get_invoke_without_command() const { return invoke_without_command_; }
    const Group* as_group() const override { return this; }

    // --- behaviour (overridable) ---
    // The names for the help page's command list (registration order).
    virtual std::vector<std::string> list_commands(Context& ctx) const;
    // The command for a typed name, or nullptr; never fails for an unknown name.
    virtual const Command* get_command(Context& ctx, std::string_view name) const;
    // Resolves args[0]; a miss is a usage error ("No such command 'x'.") unless parsing
    // resiliently, when the result has no command.
    virtual Resolution resolve_command(Context& ctx, const std::vector<std::string>& args) const;
    // Writes the "Commands:" section of the help page.
    virtual void format_commands(Context& ctx, HelpFormatter& f) const;

    std::vector<std::string> usage_pieces(const Context& ctx) const override;
    void format_options(Context& ctx, HelpFormatter& f) const override;
    void parse_args(Context& ctx, std::vector<std::string> args) const override;
    void invoke(Context& ctx) const override;

  private:
    std::vector<std::unique_ptr<Command>> commands_;
    bool invoke_without_command_ = false;
};

}  // namespace cmd
