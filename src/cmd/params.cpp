// Parameter declarations: factories, setters, metavars, error hints and help rows.
#include <algorithm>

#include "cmd/internal.h"

namespace cmd {

namespace {

// "-s" -> 1, "--search" -> 2: the length of an option spelling's dash prefix.
std::size_t prefix_length(const std::string& spelling) {
    // Counts at most two leading dashes, so "---x" gives 2 and a word without a dash, or an empty
    // one, gives 0.
    std::size_t n = 0;
    while (n < spelling.size() && n < 2 && spelling[n] == '-')
        ++n;
    return n;
}

// Spellings for the help page: shorter prefixes first ("-s, --search").
std::string join_spellings(std::vector<std::string> spellings) {
    // The vector is taken by value, so sorting never reorders the parameter's own spellings;
    // stable_sort keeps the declared order among spellings with equal prefixes, e.g. {"--search",
    // "-s"} joins as "-s, --search".
    std::stable_sort(spellings.begin(), spellings.end(),
                     [](const std::string& a, const std::string& b) {
                         return prefix_length(a) < prefix_length(b);
                     });
    std::string out;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (i)
            out += ", ";
        out += spellings[i];
    }
    return out;
}

std::string to_upper_ascii(std::string s) {
    // Each byte is cast to unsigned char before std::toupper, because passing a negative char
    // value is undefined behaviour.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Setters

Param& Param::name(std::string n) {
    name_ = std::move(n);
    return *this;
}

Param& Param::type(ParamType t) {
    type_ = std::move(t);
    type_set_ = true;
    return *this;
}

Param& Param::default_value(Value v) {
    default_ = std::move(v);
    // The integer type is only inferred when type() was not called before and the parameter is not
    // a flag; a later type() call still replaces it.
    if (!type_set_ && !is_flag_ && default_.is_int())
        type_ = ParamType::integer();
    // A non-none default makes an argument optional, while a none default leaves it required; a
    // later required() call overrides either way.
    if (kind_ == ParamKind::Argument && !default_.is_none())
        required_ = false;
    return *this;
}

Param& Param::show_default(bool on) {
    show_default_ = on;
    // Clearing the custom text makes the later show_default call win over an earlier
    // show_default(text).
    show_default_text_.reset();
    return *this;
}

Param& Param::show_default(std::string text) {
    show_default_ = true;
    show_default_text_ = std::move(text);
    return *this;
}

Param& Param::metavar(std::string m) {
    metavar_ = std::move(m);
    return *this;
}

Param& Param::help(std::string h) {
    help_ = std::move(h);
    return *this;
}

Param& Param::required(bool on) {
    required_ = on;
    return *this;
}

Param& Param::hidden(bool on) {
    hidden_ = on;
    return *this;
}

Param& Param::deprecated(std::string message) {
    // Presence of the optional is what marks deprecation, so an empty message still deprecates the
    // parameter.
    deprecated_ = std::move(message);
    return *this;
}

Param& Param::eager(bool on) {
    eager_ = on;
    return *this;
}

Param& Param::expose_value(bool on) {
    expose_ = on;
    return *this;
}

Param& Param::callback(ParamCallback cb) {
    callback_ = std::move(cb);
    return *this;
}

Param& Param::prompt(std::string text, bool hide_input) {
    // The prompt kind follows is_flag_ at the time of the call: a flag or on/off pair asks yes/no,
    // anything else asks for a line of text.
    prompt_kind_ = is_flag_ ? PromptKind::Confirm : PromptKind::Text;
    prompt_text_ = std::move(text);
    hide_input_ = hide_input;
    return *this;
}

const std::string& Param::deprecation_message() const {
    // A static empty string keeps the returned reference valid after the call.
    static const std::string empty;
    return deprecated_ ? *deprecated_ : empty;
}

// ---------------------------------------------------------------------------------------
// Factories

Param argument(std::string name) {
    Param p;
    p.kind_ = ParamKind::Argument;
    // The name is copied into opts_ before it is moved into name_.
    p.opts_ = {name};
    p.name_ = std::move(name);
    p.required_ = true;
    return p;
}

Param option(std::vector<std::string> spellings) {
    Param p;
    p.kind_ = ParamKind::Option;
    std::vector<std::string> primary;
    for (const std::string& s : spellings) {
        std::size_t slash = s.find('/');
        // Only the first slash splits, and only past position 0: "--gpu/--no-gpu" gives primary
        // "--gpu" and off spelling "--no-gpu", while a spelling starting with '/' stays whole.
        if (slash != std::string::npos && slash > 0) {
            primary.push_back(s.substr(0, slash));
            p.secondary_opts_.push_back(s.substr(slash + 1));
        } else {
            primary.push_back(s);
        }
    }
    p.opts_ = std::move(primary);
    // The name comes from the primary spellings only, never from the off spellings.
    p.name_ = detail::name_from_spellings(p.opts_);
    // Any split spelling turns the option into a boolean flag whose default stays none, so its
    // value can be true, false or none.
    if (!p.secondary_opts_.empty()) {
        p.is_flag_ = true;
        p.type_ = ParamType::boolean();
    }
    return p;
}

Param flag(std::vector<std::string> spellings) {
    Param p = option(std::move(spellings));
    p.is_flag_ = true;
    p.type_ = ParamType::boolean();
    // Only a plain flag gets the false default; an on/off pair keeps none so "not given" stays
    // distinguishable.
    if (p.secondary_opts_.empty())
        p.default_ = Value(false);
    return p;
}

Param confirmation_option(std::string question, std::vector<std::string> spellings,
                          std::string help) {
    Param p = flag(std::move(spellings));
    p.help(std::move(help))
        .expose_value(false)
        .prompt(std::move(question))
        .callback([](Context& ctx, const Param&, const Value& v) -> Value {
            // Anything but true, including none, aborts as declined; a resilient parse skips the
            // abort.
            if ((!v.is_bool() || !v.as_bool()) && !ctx.resilient_parsing())
                ctx.abort(AbortCause::Declined);
            return v;
        });
    return p;
}

Param version_option(std::string version, std::string prog_name,
                     std::vector<std::string> spellings) {
    Param p = flag(std::move(spellings));
    // The line is built once and captured by value, so the callback holds no reference to the
    // arguments.
    std::string line = prog_name + ", version " + version;
    p.help("Show the version and exit.")
        .eager()
        .expose_value(false)
        .callback([line](Context& ctx, const Param&, const Value& v) -> Value {
            // Only a true value prints and throws; the ExitRequest leaves parameter processing,
            // and being eager it runs before parameters that could fail or prompt.
            if (v.is_bool() && v.as_bool() && !ctx.resilient_parsing()) {
                ctx.echo_out(line + "\n");
                throw ExitRequest(0, ExitReason::Version);
            }
            return v;
        });
    return p;
}

// ---------------------------------------------------------------------------------------
// Presentation

std::string Param::make_metavar() const {
    if (kind_ == ParamKind::Argument) {
        if (!metavar_.empty())
            return metavar_;
        std::string var =
            type_.kind() == TypeKind::Choice ? type_.metavar() : to_upper_ascii(name_);
        return required_ ? var : "[" + var + "]";
    }
    if (!metavar_.empty())
        return metavar_;
    return type_.metavar();
}

std::string Param::error_hint() const {
    if (kind_ == ParamKind::Argument)
        return "'" + make_metavar() + "'";
    std::string out;
    // Only primary spellings are listed, in declared order and unsorted, e.g. "'--search' / '-s'".
    for (std::size_t i = 0; i < opts_.size(); ++i) {
        if (i)
            out += " / ";
        out += "'" + opts_[i] + "'";
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> Param::help_record(const Context& ctx) const {
    if (kind_ == ParamKind::Argument || hidden_)
        return std::nullopt;
    std::string first = join_spellings(opts_);
    // Flags get no metavar, and an on/off pair reads "--gpu / --no-gpu".
    if (!is_flag_)
        first += " " + make_metavar();
    if (!secondary_opts_.empty())
        first += " / " + join_spellings(secondary_opts_);

    std::string text = help_;
    if (deprecated_) {
        std::string marker =
            deprecated_->empty() ? "(DEPRECATED)" : "(DEPRECATED: " + *deprecated_ + ")";
        text = text.empty() ? marker : text + " " + marker;
    }

    std::vector<std::string> extra;
    if (show_default_) {
        // A default-map value takes precedence over the declared default in what is shown.
        const Value* mapped = ctx.lookup_default(name_);
        const Value& shown = mapped ? *mapped : default_;
        std::string default_text;
        // Custom default text is shown even when the default is none.
        if (show_default_text_) {
            default_text = "(" + *show_default_text_ + ")";
        } else if (!shown.is_none()) {
            if (is_bool_pair()) {
                // An on/off pair names the chosen spelling without its dashes: default true on
                // "--gpu/--no-gpu" shows "gpu", and any non-true value shows "no-gpu".
                bool on = shown.is_bool() ? shown.as_bool() : false;
                const std::string& spelling = on ? opts_.front() : secondary_opts_.front();
                default_text = spelling.substr(prefix_length(spelling));
            } else if (is_flag_ && !(shown.is_bool() && shown.as_bool())) {
                default_text = "";
            } else {
                default_text = shown.to_display();
            }
        }
        if (!default_text.empty())
            extra.push_back("default: " + default_text);
    }
    if (std::string range = type_.describe_range(); !range.empty())
        extra.push_back(range);
    if (required_)
        extra.push_back("required");
    if (!extra.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < extra.size(); ++i) {
            if (i)
                joined += "; ";
            joined += extra[i];
        }
        // Extras are joined with "; " inside brackets, two blanks after any help text, e.g.
        // "Interval  [default: 15; required]".
        text = text.empty() ? "[" + joined + "]" : text + "  [" + joined + "]";
    }
    return std::make_pair(first, text);
}

}  // namespace cmd
