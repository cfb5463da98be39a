// The command-line framework: a declarative tree of groups and commands with typed
// parameters, a parser, help pages, prompts, and runners that turn one command line into
// an ending the caller can inspect (or, standalone, into the process's exit status).
//
// It owns: declaring commands (positional arguments; value options, flags, on/off pairs
// "--x/--no-x" whose default may be none, confirmation options, eager options such as help
// and version), parsing a command line against them (long and short spellings,
// "--opt=value", "-ovalue", clustered short flags, "--", last occurrence wins), the value
// types text / integer / choice / path and their checks, default maps keyed by the command
// path as typed (command line > default map > declared default), the Context handed to
// every callback, usage errors with exit status 2, aborts with their cause, exit requests,
// help pages, and yes/no and text prompts with injectable input.
//
// It does not own: anything of the program built on it (names, texts, what commands do),
// and it never ends the process except through run_standalone().
//
// The tree is built once and then only read: every const operation on Command, Group and
// Param is safe from any thread (completion reads the tree while the main thread waits).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/format.h"

namespace cmd {

class Command;
class Context;
class Group;
class Param;

// ---------------------------------------------------------------------------------------
// Values

// A parameter's value: none, a boolean, an integer or a text (paths are texts).
class Value {
  public:
    Value() = default;  // none
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }

    // Checked access: throws std::logic_error when the value holds another kind.
    bool as_bool() const;
    std::int64_t as_int() const;
    const std::string& as_text() const;

    // None -> nullopt; otherwise as above.
    std::optional<bool> opt_bool() const;
    std::optional<std::int64_t> opt_int() const;
    std::optional<std::string> opt_text() const;

    // The text a help page shows for it: "15", ".", "True"/"False", "" for none.
    std::string to_display() const;

    bool operator==(const Value&) const = default;

  private:
    std::variant<std::monostate, bool, std::int64_t, std::string> v_;
};

// Where a parameter's value came from.
enum class ParamSource { CommandLine, DefaultMap, Default, Prompt };

// Defaults for one command and, under the names of its sub-commands as typed, for the
// commands below it. Parameter names, never option spellings, key the values; keys that
// name nothing are ignored.
class DefaultMap {
  public:
    DefaultMap& set(std::string param_name, Value value);
    DefaultMap& set_child(std::string command_name, DefaultMap child);
    const Value* value(std::string_view param_name) const;
    const DefaultMap* child(std::string_view command_name) const;
    bool empty() const { return values_.empty() && children_.empty(); }
    bool operator==(const DefaultMap&) const;

  private:
    std::vector<std::pair<std::string, Value>> values_;
    std::vector<std::pair<std::string, DefaultMap>> children_;
};

// ---------------------------------------------------------------------------------------
// Value types

// Checks of a path parameter, made before the command runs.
struct PathChecks {
    bool exists = false;    // the path must exist
    bool file_okay = true;  // may name a file
    bool dir_okay = true;   // may name a folder
    bool writable = false;  // must be writable when it exists
    bool readable = true;   // must be readable when it exists
    bool resolve = false;   // hand the command the absolute path, symlinks resolved
};

enum class TypeKind { Text, Integer, Choice, Path, Bool };

// The type of a parameter's value: how a command-line word is checked and converted.
class ParamType {
  public:
    ParamType() = default;  // text
    static ParamType text();
    static ParamType integer(std::optional<std::int64_t> min = std::nullopt,
                             std::optional<std::int64_t> max = std::nullopt);
    // Exact, case-sensitive matching; the values keep their order.
    static ParamType choice(std::vector<std::string> values);
    static ParamType path(PathChecks checks = {});
    static ParamType boolean();  // flags and on/off pairs

    TypeKind kind() const { return kind_; }
    const std::vector<std::string>& choices() const { return choices_; }
    const PathChecks& path_checks() const { return path_; }
    std::optional<std::int64_t> min() const { return min_; }
    std::optional<std::int64_t> max() const { return max_; }
    bool has_range() const { return min_.has_value() || max_.has_value(); }

    // The metavar the type gives a value: TEXT, INTEGER, INTEGER RANGE, [a|b], PATH,
    // FILE (files only), DIRECTORY (folders only), BOOLEAN.
    std::string metavar() const;
    // The range as shown on help pages ("x>=1", "0<=x<=9"), or "".
    std::string describe_range() const;

  private:
    TypeKind kind_ = TypeKind::Text;
    std::vector<std::string> choices_;
    PathChecks path_;
    std::optional<std::int64_t> min_, max_;
};

// Shorthands for declarations.
inline ParamType text() {
    return ParamType::text();
}
inline ParamType integer() {
    return ParamType::integer();
}
inline ParamType int_range(std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
    return ParamType::integer(min, max);
}
inline ParamType choice(std::vector<std::string> values) {
    return ParamType::choice(std::move(values));
}
inline ParamType path(PathChecks checks = {}) {
    return ParamType::path(checks);
}

// ---------------------------------------------------------------------------------------
// Parameters

enum class ParamKind { Argument, Option };

// How a confirmation option or prompt asks: a yes/no question, or a line of text.
enum class PromptKind { None, Confirm, Text };

// Called with the converted value while parameters are processed; returns the value to
// keep. May end the invocation through the context (exit, abort, fail).
using ParamCallback = std::function<Value(Context&, const Param&, const Value&)>;

// One declared parameter: a positional argument or an option. Built with the factory
// functions below and the chained setters, e.g.
//   cmd::option("--interval").type(cmd::integer()).default_value(15).show_default()
class Param {
  public:
    // --- declaration (chainable) ---
    Param& name(std::string n);  // the keyword the value is stored under
    Param& type(ParamType t);
    Param& default_value(Value v);          // an integer default also makes the type integer
    Param& show_default(bool on = true);    // print "[default: …]" on the help page
    Param& show_default(std::string text);  // print "[default: (text)]" instead
    Param& metavar(std::string m);
    Param& help(std::string h);
    Param& required(bool on = true);
    Param& optional() { return required(false); }
    Param& hidden(bool on = true);
    Param& deprecated(std::string message = {});  // deprecated, with an optional message
    Param& eager(bool on = true);                 // processed first, in command-line order
    Param& expose_value(bool on);                 // false: not stored in Context::params()
    Param& callback(ParamCallback cb);
    Param& prompt(std::string text, bool hide_input = false);  // ask when absent

    // --- introspection (read-only) ---
    ParamKind kind() const { return kind_; }
    bool is_argument() const { return kind_ == ParamKind::Argument; }
    bool is_option() const { return kind_ == ParamKind::Option; }
    const std::string& get_name() const { return name_; }
    // Primary spellings as declared ("--search", "-s"); an argument holds its name here.
    const std::vector<std::string>& opts() const { return opts_; }
    // The "off" spellings of an on/off pair ("--no-gpu"); empty otherwise.
    const std::vector<std::string>& secondary_opts() const { return secondary_opts_; }
    const ParamType& get_type() const { return type_; }
    const Value& get_default() const { return default_; }
    bool is_flag() const { return is_flag_; }
    bool is_bool_pair() const { return is_flag_ && !secondary_opts_.empty(); }
    // True when the word after the spelling is its value (value options, arguments).
    bool takes_value() const { return !is_flag_; }
    int nargs() const { return is_flag_ ? 0 : 1; }
    bool is_required() const { return required_; }
    bool is_hidden() const { return hidden_; }
    bool is_deprecated() const { return deprecated_.has_value(); }
    const std::string& deprecation_message() const;  // "" when none or no message
    bool is_eager() const { return eager_; }
    bool exposes_value() const { return expose_; }
    const std::string& get_help() const { return help_; }
    bool shows_default() const { return show_default_; }
    PromptKind prompt_kind() const { return prompt_kind_; }
    const std::string& prompt_text() const { return prompt_text_; }
    bool hides_input() const { return hide_input_; }
    const ParamCallback& get_callback() const { return callback_; }

    // The value's placeholder. Options: the declared metavar, else the type's (TEXT,
    // INTEGER, [warn|cancel], FILE, ...). Arguments: the declared metavar as given, else the
    // name in capitals (a choice shows its values), bracketed when optional ("[NOTEBOOK]").
    std::string make_metavar() const;
    // How error messages name it: "'--search' / '-s'" for an option, "'KEY'" for an argument.
    std::string error_hint() const;
    // The options-list row of the help page: ("-s, --search TEXT", "help  [default: …]").
    // Arguments and hidden options have none. The context supplies default-map defaults.
    std::optional<std::pair<std::string, std::string>> help_record(const Context& ctx) const;

  private:
    friend Param argument(std::string name);
    friend Param option(std::vector<std::string> spellings);
    friend Param flag(std::vector<std::string> spellings);
    friend class Command;
    Param() = default;

    ParamKind kind_ = ParamKind::Option;
    std::string name_;
    std::vector<std::string> opts_;
    std::vector<std::string> secondary_opts_;
    ParamType type_;
    bool type_set_ = false;
    Value default_;
    bool show_default_ = false;
    std::optional<std::string> show_default_text_;
    std::string metavar_;
    std::string help_;
    bool required_ = false;
    bool hidden_ = false;
    std::optional<std::string> deprecated_;
    bool eager_ = false;
    bool expose_ = true;
    bool is_flag_ = false;
    ParamCallback callback_;
    PromptKind prompt_kind_ = PromptKind::None;
    std::string prompt_text_;
    bool hide_input_ = false;
};

// A positional argument; `name` is the parameter name, its metavar the name in capitals.
// Required unless .optional() or a default is given.
Param argument(std::string name);
// A value option ("--dir", or {"--search", "-s"}); one spelling "--x/--no-x" declares an
// on/off pair whose value is true, false or (without a default) none. The parameter name
// comes from the longest spelling ("--on-timeout" -> on_timeout) unless set.
Param option(std::vector<std::string> spellings);
inline Param option(const char* spelling) {
    return option(std::vector<std::string>{spelling});
}
// A flag: false unless given, true when given.
Param flag(std::vector<std::string> spellings);
inline Param flag(const char* spelling) {
    return flag(std::vector<std::string>{spelling});
}
// The standard confirmation: asks `question` (yes/no, default no) unless "--yes" is given;
// "no" or end of input aborts before the command runs. Not handed to the command.
Param confirmation_option(std::string question, std::vector<std::string> spellings = {"--yes"},
                          std::string help = "Confirm the action without prompting.");
// The standard version option: writes "<prog_name>, version <version>" to stdout and ends
// the invocation with status 0. Eager, not handed to the command.
Param version_option(std::string version, std::string prog_name,
                     std::vector<std::string> spellings = {"--version"});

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

// ---------------------------------------------------------------------------------------
// Input and output

// The streams an invocation uses, decided once by the caller.
struct Io {
    std::ostream* out = nullptr;   // nullptr: std::cout
    std::ostream* err = nullptr;   // nullptr: std::cerr
    std::istream* in = nullptr;    // nullptr: the process's stdin (file descriptor 0)
    bool out_is_terminal = false;  // escape sequences are dropped from text written to a
    bool err_is_terminal = false;  // stream that is not a terminal
    bool in_is_terminal = false;   // hidden input turns echo off only on a terminal
    // Prompts and confirmations are written on stderr: the program keeps stdout for
    // machine-readable output (a JSON mode).
    bool prompt_to_err = false;

    // The process's streams, with their terminal flags taken now.
    static Io standard();
    std::ostream& out_stream() const;
    std::ostream& err_stream() const;

    // Writes the framework's own text (help, usage errors, notices) and flushes: escape
    // sequences are dropped when the stream is not a terminal.
    void echo_out(std::string_view text) const;
    void echo_err(std::string_view text) const;
    // Writes text that may quote the service or a file (an exit message, an error's text) to
    // stderr: a terminal gets its control characters made visible, any other stream gets it
    // without escape sequences.
    void report_err(std::string_view text) const;
    // The writers above throw support::WriteError when the stream refuses the text.

    // Flushes both streams; throws support::WriteError when a write or flush failed on
    // either since its error state was last cleared. For the process's own streams the C
    // streams under them are flushed and checked too, so output written through stdio
    // (the program's output sinks) is covered.
    void check_written() const;
    // Writes "Error: <what>" and a line break for a failed write on stderr, or on stdout
    // when stderr refuses it too, then clears both streams' error states so a caller that
    // goes on (the shell's next line) starts afresh. Never throws.
    void report_write_failure(const std::exception& error) const noexcept;
};

// The help-page width for the current terminal: COLUMNS when set to a positive number,
// else the width of the terminal on stdout, else 80 columns; see help_width_for_columns.
int terminal_help_width();

// ---------------------------------------------------------------------------------------
// Endings

enum class AbortCause {
    Explicit,    // Context::abort()
    Declined,    // a confirmation answered no
    EndOfInput,  // end of input at a prompt, or an end of input that reached the framework
    Interrupt,   // Ctrl-C (support::Interrupted) while the invocation ran
};

// Thrown to end an invocation; the runners turn them into an Outcome. None derives from
// std::exception, so guards that swallow ordinary errors let them pass.
class UsageError {
  public:
    explicit UsageError(std::string message, int exit_code = 2);
    const std::string& message() const { return message_; }
    int exit_code() const { return exit_code_; }
    // Filled by Context::fail(): the usage line(s) and the help hint of the failing command.
    std::string usage;
    std::string hint;

  private:
    std::string message_;
    int exit_code_;
};

// A group called without arguments: shows the help page (on stderr) and exits with 2.
class NoArgsIsHelp : public UsageError {
  public:
    explicit NoArgsIsHelp(std::string help_page) : UsageError(std::move(help_page)) {}
};

class Abort {
  public:
    explicit Abort(AbortCause cause = AbortCause::Explicit) : cause_(cause) {}
    AbortCause cause() const { return cause_; }

  private:
    AbortCause cause_;
};

// An exit request: ends the invocation with the code (after help, version, or Context::exit).
enum class ExitReason { Requested, Help, Version };
class ExitRequest {
  public:
    explicit ExitRequest(int code = 0, ExitReason reason = ExitReason::Requested)
        : code_(code), reason_(reason) {}
    int code() const { return code_; }
    ExitReason reason() const { return reason_; }

  private:
    int code_;
    ExitReason reason_;
};

// How an invocation ended, as a value.
enum class Ending {
    Returned,      // the command (or group callback) returned; status 0
    Exit,          // an exit request with a code
    HelpShown,     // a help page was written to stdout; status 0
    VersionShown,  // the version line was written to stdout; status 0
    UsageError,    // status 2 (or the error's code); shows usage, hint and "Error: …"
    NoArgsHelp,    // status 2; shows the help page on stderr
    Abort,         // status 1; the abort notice
};

struct Outcome {
    Ending ending = Ending::Returned;
    int exit_code = 0;
    AbortCause abort_cause = AbortCause::Explicit;  // for Ending::Abort
    std::string message;  // usage error: the message; no-args help: the help page
    std::string usage;    // usage error: "Usage: …" of the failing command
    std::string hint;     // usage error: "Try 'prog cmd -h' for help." (may be empty)

    // Writes what the framework prints for this ending on `err`: for a usage error the
    // usage line, the hint, a blank line and "Error: <message>"; for the no-arguments help
    // the help page; for an abort "Aborted!" (after a line break when Ctrl-C caused it);
    // nothing otherwise.
    void show(std::ostream& err) const;
    // The same on io's stderr, escape sequences dropped when it is not a terminal.
    void show(const Io& io) const;
};

// ---------------------------------------------------------------------------------------
// Context

// A command body read a parameter its command does not declare, or read it in a way the
// declaration does not allow (see Context). A fault of the program, never of the user.
class ParamReadError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// The state of one command's invocation: a chain up to the root invocation.
class Context {
  public:
    Context(const Command& command, std::string info_name, Context* parent);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const Command& command() const { return *command_; }
    Context* parent() const { return parent_; }
    const Context& root() const;
    // The name this command was invoked under (as typed).
    const std::string& info_name() const { return info_name_; }
    // "tarrow runtime use": the info names from the root down.
    std::string command_path() const;
    // The sub-command about to run, set before a group's callback; nullopt when none.
    const std::optional<std::string>& invoked_subcommand() const { return invoked_subcommand_; }

    // --- parameters ---
    // A command body reads its values by parameter name. Every read is checked against the
    // command's declaration, not against the value at hand, so a wrong read fails every
    // time it runs, whatever the user typed (ParamReadError): the name must be an exposed
    // parameter of this command; text() and opt_text() read a text, choice or path,
    // integer() and opt_integer() an integer, flag() and tristate() a flag or on/off pair;
    // text(), integer() and flag() also need a value that can never be absent (required,
    // a declared default, or a prompt), else the opt_ form or tristate() is the reader.
    const std::map<std::string, Value>& params() const { return params_; }
    // The value of an exposed parameter, whatever its type.
    const Value& value(std::string_view name) const { return read(name, Read::Any); }
    std::string text(std::string_view name) const { return read(name, Read::Text).as_text(); }
    std::optional<std::string> opt_text(std::string_view name) const {
        return read(name, Read::OptText).opt_text();
    }
    std::int64_t integer(std::string_view name) const { return read(name, Read::Integer).as_int(); }
    std::optional<std::int64_t> opt_integer(std::string_view name) const {
        return read(name, Read::OptInteger).opt_int();
    }
    bool flag(std::string_view name) const { return read(name, Read::Flag).as_bool(); }
    // An on/off pair: true, false or nullopt (neither spelling given, no default).
    std::optional<bool> tristate(std::string_view name) const {
        return read(name, Read::Tristate).opt_bool();
    }
    // Where a parameter's value came from (also for parameters not handed to the command).
    std::optional<ParamSource> source(std::string_view name) const;

    // --- shared state ---
    const DefaultMap* default_map() const { return default_map_; }
    // The default-map default of a parameter of this command, or nullptr.
    const Value* lookup_default(std::string_view param_name) const;
    // The user object of the invocation (shared by every context of it), or nullptr.
    std::any* obj() const { return obj_; }
    template <class T>
    T* object() const {
        return obj_ ? std::any_cast<T>(obj_) : nullptr;
    }
    const Io& io() const { return io_; }
    // Sends the prompts of this invocation to stderr from here down: every context made
    // after the call takes it over (an eager option that switches a JSON mode on).
    void send_prompts_to_err() { io_.prompt_to_err = true; }
    std::ostream& out() const { return io_.out_stream(); }
    std::ostream& err() const { return io_.err_stream(); }
    int width() const { return width_; }
    bool resilient_parsing() const { return resilient_; }
    const std::vector<std::string>& help_option_names() const { return help_names_; }

    // --- help ---
    std::string get_usage();  // "Usage: …" without a final line break
    std::string get_help();   // the whole help page without a final line break

    // --- endings (never return) ---
    // A usage error carrying this context's usage line and help hint.
    [[noreturn]] void fail(const std::string& message);
    [[noreturn]] void abort(AbortCause cause = AbortCause::Explicit);
    [[noreturn]] void exit(int code = 0);
    // The no-arguments help error built from this context: its help page on stderr, status 2.
    [[noreturn]] void no_args_help();

    // --- used by the parser and the runners ---
    struct Setup {
        const DefaultMap* default_map = nullptr;
        std::any* obj = nullptr;
        Io io;
        int width = 78;
        bool resilient_parsing = false;
    };
    Context(const Command& command, std::string info_name, const Setup& setup);
    void set_param(const std::string& name, Value v) { params_[name] = std::move(v); }
    void set_source(const std::string& name, ParamSource s) { sources_[name] = s; }
    void set_invoked_subcommand(std::optional<std::string> name) {
        invoked_subcommand_ = std::move(name);
    }
    std::vector<std::string>& remaining_args() { return remaining_; }
    // The help option of this context's command (spellings from help_option_names()).
    const Param& help_option() const { return *help_option_; }
    // Write text to a stream, dropping escape sequences when it is not a terminal.
    void echo_out(std::string_view text) const;
    void echo_err(std::string_view text) const;

  private:
    enum class Read { Any, Text, OptText, Integer, OptInteger, Flag, Tristate };
    // The value of `name`, after checking the read against the declaration.
    const Value& read(std::string_view name, Read as) const;

    const Command* command_;
    std::string info_name_;
    Context* parent_ = nullptr;
    std::optional<std::string> invoked_subcommand_;
    std::map<std::string, Value> params_;
    std::map<std::string, ParamSource> sources_;
    const DefaultMap* default_map_ = nullptr;
    std::any* obj_ = nullptr;
    Io io_;
    int width_ = 78;
    bool resilient_ = false;
    std::vector<std::string> help_names_;
    std::shared_ptr<Param> help_option_;
    std::vector<std::string> remaining_;
};

// ---------------------------------------------------------------------------------------
// Runners

struct RunOptions {
    std::string prog_name;  // the root's name in usage lines
    const DefaultMap* default_map = nullptr;
    std::any* obj = nullptr;  // the user object, shared by every context
    // The streams (default: the process's, all taken as not terminals). A program's entry
    // passes Io::standard(), so text to a terminal keeps its colour and hidden input turns
    // echo off there.
    Io io;
    std::optional<int> width;        // help width; default terminal_help_width()
    bool resilient_parsing = false;  // parse without failing, run nothing
};

// Runs `root` over `args` (without the program's own name) and returns how it ended.
// Framework endings (usage errors, aborts, exit requests, help, version) come back as the
// Outcome, unprinted; support::Interrupted inside the invocation becomes an abort whose
// cause is Interrupt. Everything else a command throws (support::ProcessExit, ordinary
// errors) passes through untouched.
Outcome run(const Command& root, const std::vector<std::string>& args, const RunOptions& options);

// Standalone mode: runs `root` and returns the process's exit status after printing what
// the ending needs: a usage error or the no-arguments help shows itself, an abort prints
// "Aborted!", a process exit with a message prints the message, any other error prints
// its kind and message; all on stderr. Status: 0, the exit's code, 2 for usage errors,
// 1 for aborts, messages and errors. A write to stdout or stderr that failed anywhere in
// the invocation (support::WriteError, or a stream found failed at the end) gives 1 and
// one error line on whichever stream still works.
int main_status(const Command& root, const std::vector<std::string>& args, RunOptions options);
// main_status, then ends the process with that status.
[[noreturn]] void run_standalone(const Command& root, const std::vector<std::string>& args,
                                 RunOptions options);

// ---------------------------------------------------------------------------------------
// Prompts

struct PromptOptions {
    std::optional<std::string> default_value;  // taken on an empty answer; shown as "[x]"
    bool hide_input = false;                   // no echo on a terminal (secrets)
    bool show_default = true;
    bool to_err = false;  // write the question on stderr (also when io.prompt_to_err)
    ParamType type;       // the answer is checked and converted; errors re-ask
};

// Asks for a line of text: "<text>: " or "<text> [default]: ". An empty answer takes the
// default, or asks again when there is none. End of input aborts (EndOfInput), Ctrl-C
// aborts (Interrupt).
Value prompt(const Io& io, std::string_view text, const PromptOptions& options = {});
// Asks a yes/no question: "<text> [y/N]: " (or "[Y/n]"). "y"/"yes" and "n"/"no" in any
// case answer; an empty answer takes the default; anything else asks again. With
// `abort_on_no`, a no aborts (Declined). End of input and Ctrl-C abort.
bool confirm(const Io& io, std::string_view text, bool default_answer = false,
             bool abort_on_no = false, bool to_err = false);

}  // namespace cmd
