// Declared parameters: positional arguments, value options, flags, on/off pairs and
// the standard confirmation and version options.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/values.h"

namespace cmd {

class Context;
class Param;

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

}  // namespace cmd
