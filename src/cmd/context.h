// The Context of one command's invocation, handed to every callback, with the checked
// readers a command body uses for its parameters.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/endings.h"
#include "cmd/io.h"
#include "cmd/values.h"

namespace cmd {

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

}  // namespace cmd
