// The Context of one command's invocation.
#include <iostream>
#include <stdexcept>

#include "cmd/internal.h"

namespace cmd {

namespace {

// Each context builds its own help option because its spellings can differ per command. Being
// eager, its callback runs first. A true value outside resilient parsing prints the help page on
// stdout and throws ExitRequest(0, Help); otherwise the value passes through unchanged.
std::shared_ptr<Param> make_help_option(const std::vector<std::string>& names) {
    Param p = flag(names);
    p.name("help")
        .help("Show this message and exit.")
        .eager()
        .expose_value(false)
        .callback([](Context& ctx, const Param&, const Value& v) -> Value {
            if (v.is_bool() && v.as_bool() && !ctx.resilient_parsing()) {
                ctx.echo_out(ctx.get_help() + "\n");
                throw ExitRequest(0, ExitReason::Help);
            }
            return v;
        });
    return std::make_shared<Param>(std::move(p));
}

// Strips the formatter's trailing newlines so callers control the ending, for example the single
// "\n" added by the help callback.
std::string rstrip_newlines(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

Context::Context(const Command& command, std::string info_name, const Setup& setup)
    : command_(&command),
      info_name_(std::move(info_name)),
      default_map_(setup.default_map),
      obj_(setup.obj),
      io_(setup.io),
      width_(setup.width),
      resilient_(setup.resilient_parsing) {
    help_names_ = command.get_context_settings().help_option_names;
    if (help_names_.empty())
        help_names_ = {"--help"};
    help_option_ = make_help_option(help_names_);
}

// A child inherits the parent's settings, but its default map is narrowed by info_name_, so
// default-map keys follow the command path as typed. A command's own help spellings replace the
// inherited ones, and "--help" is the fallback, so help_names_ is never empty afterwards.
Context::Context(const Command& command, std::string info_name, Context* parent)
    : command_(&command), info_name_(std::move(info_name)), parent_(parent) {
    if (parent) {
        default_map_ = parent->default_map_ ? parent->default_map_->child(info_name_) : nullptr;
        obj_ = parent->obj_;
        io_ = parent->io_;
        width_ = parent->width_;
        resilient_ = parent->resilient_;
        help_names_ = parent->help_names_;
    }
    if (!command.get_context_settings().help_option_names.empty())
        help_names_ = command.get_context_settings().help_option_names;
    if (help_names_.empty())
        help_names_ = {"--help"};
    help_option_ = make_help_option(help_names_);
}

const Context& Context::root() const {
    const Context* c = this;
    while (c->parent_)
        c = c->parent_;
    return *c;
}

// Recursive, and it includes the parent's positional metavars. A root "prog" with argument SRC and
// child "run" gives "prog SRC run". An empty parent path gives just the child's name.
std::string Context::command_path() const {
    if (!parent_)
        return info_name_;
    std::string parent_path = parent_->command_path();
    for (const Param& p : parent_->command().params())
        if (p.is_argument())
            parent_path += " " + p.make_metavar();
    return parent_path.empty() ? info_name_ : parent_path + " " + info_name_;
}

// The checks run in order: the parameter exists and exposes a value, its kind suits the reader,
// non-optional readers require a parameter that is always set, and a value has been stored. Each
// failure throws ParamReadError naming the command path, so Read::Text on integer "n" in "prog
// run" gives "'prog run' reads 'n' as a text, but it is not one".
const Value& Context::read(std::string_view name, Read as) const {
    const auto fault = [&](const std::string& what) {
        return ParamReadError("'" + command_path() + "' reads '" + std::string(name) + "' " + what);
    };
    const Param* p = command_->find_param(name);
    if (!p || !p->exposes_value())
        throw fault("but declares no such parameter");
    const TypeKind kind = p->get_type().kind();
    switch (as) {
        case Read::Any:
            break;
        case Read::Text:
        case Read::OptText:
            if (kind == TypeKind::Integer || kind == TypeKind::Bool)
                throw fault("as a text, but it is not one");
            break;
        case Read::Integer:
        case Read::OptInteger:
            if (kind != TypeKind::Integer)
                throw fault("as an integer, but it is not one");
            break;
        case Read::Flag:
        case Read::Tristate:
            if (!p->is_flag())
                throw fault("as a flag, but it takes a value");
            break;
    }
    // Any, OptText, OptInteger and Tristate skip this check, because they accept an absent value.
    const bool needs_value = as == Read::Text || as == Read::Integer || as == Read::Flag;
    const bool always_set =
        p->is_required() || !p->get_default().is_none() || p->prompt_kind() != PromptKind::None;
    if (needs_value && !always_set)
        throw fault("as always set, but it may be absent (read it with the optional reader)");
    auto it = params_.find(std::string(name));
    if (it == params_.end())
        throw fault("before the command line set it");
    return it->second;
}

std::optional<ParamSource> Context::source(std::string_view name) const {
    auto it = sources_.find(std::string(name));
    if (it == sources_.end())
        return std::nullopt;
    return it->second;
}

// nullptr both when there is no default map and when it has no entry for the parameter.
const Value* Context::lookup_default(std::string_view param_name) const {
    return default_map_ ? default_map_->value(param_name) : nullptr;
}

// Each call formats afresh at the context's width, so usage and help always reflect the current
// context.
std::string Context::get_usage() {
    HelpFormatter f(width_);
    command_->format_usage(*this, f);
    return rstrip_newlines(f.value());
}

std::string Context::get_help() {
    HelpFormatter f(width_);
    command_->format_help(*this, f);
    return rstrip_newlines(f.value());
}

// The thrown error carries the usage line and a hint built from the first help spelling, for
// example "Try 'prog run --help' for help.".
void Context::fail(const std::string& message) {
    UsageError e(message);
    e.usage = get_usage();
    if (!help_names_.empty())
        e.hint = "Try '" + command_path() + " " + help_names_.front() + "' for help.";
    throw e;
}

void Context::abort(AbortCause cause) {
    throw Abort(cause);
}

void Context::exit(int code) {
    throw ExitRequest(code, ExitReason::Requested);
}

void Context::no_args_help() {
    throw NoArgsIsHelp(get_help());
}

void Context::echo_out(std::string_view text) const {
    io_.echo_out(text);
}

void Context::echo_err(std::string_view text) const {
    io_.echo_err(text);
}

UsageError::UsageError(std::string message, int exit_code)
    : message_(std::move(message)), exit_code_(exit_code) {}

}  // namespace cmd
