// Parsing a command line against a command's parameters, processing the values (command
// line > default map > declared default, prompts, checks, callbacks) and invoking.
#include <algorithm>
#include <deque>
#include <limits>

#include "cmd/internal.h"

namespace cmd {

namespace {

struct Spelling {
    const Param* param;
    bool flag_value;  // for flags: true for a primary spelling, false for an "off" one
};

struct Parsed {
    // Keyed by parameter pointer, so the Param objects must outlive the Parsed result.
    std::map<const Param*, Value> values;  // the last occurrence wins
    // Each argument is pushed once after the options even when no word filled it; processing_order
    // ranks parameters by first occurrence here.
    std::vector<const Param*> order;       // every occurrence, in command-line order
    std::vector<std::string> leftover;     // words no argument took
};

std::size_t prefix_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && n < 2 && s[n] == '-')
        ++n;
    return n;
}

std::size_t utf8_length(unsigned char lead) {
    // Returns a UTF-8 sequence's byte count from its lead byte, e.g. 0xC3 gives 2; continuation or
    // invalid bytes count 1, so a walk always advances.
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    return 1;
}

class Parser {
  public:
    Parser(Context& ctx, const std::vector<const Param*>& params) : ctx_(ctx), params_(params) {
        // Spellings with two dashes go to long_ and those with one go to short_; a repeated
        // spelling overwrites the earlier entry. Arguments have no spellings to index.
        for (const Param* p : params) {
            if (!p->is_option())
                continue;
            for (const std::string& s : p->opts())
                add(s, {p, true});
            for (const std::string& s : p->secondary_opts())
                add(s, {p, false});
        }
    }

    Parsed parse(std::vector<std::string> args, bool interspersed) {
        rargs_.assign(args.begin(), args.end());
        std::vector<std::string> largs;
        while (!rargs_.empty()) {
            std::string arg = std::move(rargs_.front());
            rargs_.pop_front();
            // After "--" every remaining word is positional, even one starting with a dash.
            if (arg == "--")
                break;
            // A lone "-" has size 1 and is therefore positional.
            if (arg.size() > 1 && arg[0] == '-') {
                process_option_word(arg);
            } else if (interspersed) {
                largs.push_back(std::move(arg));
            } else {
                // In a group the first positional word stops option parsing and stays at the
                // front, so the subcommand name and its options remain for the subcommand.
                rargs_.push_front(std::move(arg));
                break;
            }
        }
        largs.insert(largs.end(), rargs_.begin(), rargs_.end());
        // Positional words fill the arguments in declaration order.
        std::size_t next = 0;
        // Positional words fill arguments in declaration order: arguments KEY, VALUE with words a
        // b c give KEY=a, VALUE=b and leftover c.
        for (const Param* p : params_) {
            if (!p->is_argument())
                continue;
            if (next < largs.size())
                parsed_.values[p] = Value(largs[next++]);
            parsed_.order.push_back(p);
        }
        parsed_.leftover.assign(largs.begin() + static_cast<std::ptrdiff_t>(next), largs.end());
        // parsed_ is moved out, so each Parser is good for one parse only.
        return std::move(parsed_);
    }

  private:
    void add(const std::string& spelling, Spelling s) {
        if (prefix_length(spelling) >= 2)
            long_[spelling] = s;
        else
            short_[spelling] = s;
    }

    void record(const Param* p, Value v) {
        parsed_.values[p] = std::move(v);
        parsed_.order.push_back(p);
    }

    // A resilient parse skips what it cannot read instead of failing.
    bool resilient() const { return ctx_.resilient_parsing(); }

    [[noreturn]] void no_such_option(const std::string& opt, bool suggest) {
        std::string message = "No such option: " + quote_if_needed(opt);
        if (suggest) {
            std::vector<std::string> names;
            // Suggestions come only from long spellings, then sort alphabetically; one match gives
            // "Did you mean --x?" and several give a list.
            for (const auto& [name, s] : long_)
                names.push_back(name);
            std::vector<std::string> close = close_matches(opt, names);
            std::sort(close.begin(), close.end());
            if (close.size() == 1) {
                message += " Did you mean " + close[0] + "?";
            } else if (!close.empty()) {
                message += " (Possible options: ";
                for (std::size_t i = 0; i < close.size(); ++i)
                    message += (i ? ", " : "") + close[i];
                message += ")";
            }
        }
        ctx_.fail(message);
    }

    Value take_value(const std::string& opt) {
        // In a resilient parse a missing value becomes none instead of an error.
        if (rargs_.empty() && resilient())
            return Value();
        if (rargs_.empty())
            ctx_.fail("Option " + quote(opt) + " requires an argument.");
        // The next word is taken as the value even when it starts with a dash, e.g. "--dir --x"
        // sets dir to "--x".
        Value v(std::move(rargs_.front()));
        rargs_.pop_front();
        return v;
    }

    void process_option_word(const std::string& arg) {
        std::string opt = arg;
        std::optional<std::string> explicit_value;
        // The split is at the first '=', so "--dir=a=b" gives "--dir" with value "a=b".
        if (std::size_t eq = arg.find('='); eq != std::string::npos) {
            opt = arg.substr(0, eq);
            explicit_value = arg.substr(eq + 1);
        }
        auto it = long_.find(opt);
        if (it == long_.end()) {
            // A one-dash word that is not a long spelling goes to the cluster walk whole, '='
            // included, so "-o=x" gives option -o the value "=x".
            if (prefix_length(arg) < 2)
                return process_short_cluster(arg);
            if (resilient())
                return;
            no_such_option(opt, true);
        }
        const Spelling& s = it->second;
        if (s.param->takes_value()) {
            record(s.param, explicit_value ? Value(*explicit_value) : take_value(opt));
        } else if (explicit_value && !resilient()) {
            ctx_.fail("Option " + quote(opt) + " does not take a value.");
        } else {
            record(s.param, Value(s.flag_value));
        }
    }

    // "-abc": flags a, b, c; "-ovalue": option o with the value "value".
    void process_short_cluster(const std::string& arg) {
        std::size_t i = 1;
        while (i < arg.size()) {
            std::size_t len =
                std::min(utf8_length(static_cast<unsigned char>(arg[i])), arg.size() - i);
            std::string opt = "-" + arg.substr(i, len);
            i += len;
            auto it = short_.find(opt);
            if (it == short_.end()) {
                // A resilient parse skips unknown characters and keeps walking the cluster.
                if (resilient())
                    continue;
                no_such_option(opt, false);
            }
            const Spelling& s = it->second;
            if (s.param->takes_value()) {
                // The rest of the word is the value ("-ovalue" gives "value"); when o is last, the
                // next word is taken, and either way the cluster ends.
                record(s.param, i < arg.size() ? Value(arg.substr(i)) : take_value(opt));
                return;
            }
            record(s.param, Value(s.flag_value));
        }
    }

    Context& ctx_;
    // Only a reference is held, so the vector must outlive the Parser, as the local in
    // parse_command_line does.
    const std::vector<const Param*>& params_;
    std::map<std::string, Spelling> long_, short_;
    std::deque<std::string> rargs_;
    Parsed parsed_;
};

std::string missing_message(const Param& p) {
    return std::string(p.is_argument() ? "Missing argument " : "Missing option ") + p.error_hint() +
           ".";
}

// Eager parameters first, then those given on the command line in the order given, then
// the rest in declaration order.
std::vector<const Param*> processing_order(const std::vector<const Param*>& declared,
                                           const std::vector<const Param*>& invoked) {
    auto index = [&](const Param* p) {
        auto it = std::find(invoked.begin(), invoked.end(), p);
        // An index of max for parameters never given sorts them after the given ones, and
        // stable_sort keeps their declaration order.
        return it == invoked.end() ? std::numeric_limits<std::size_t>::max()
                                   : static_cast<std::size_t>(it - invoked.begin());
    };
    std::vector<const Param*> out = declared;
    std::stable_sort(out.begin(), out.end(), [&](const Param* a, const Param* b) {
        // Eager parameters come first whatever their position on the command line.
        if (a->is_eager() != b->is_eager())
            return a->is_eager();
        return index(a) < index(b);
    });
    return out;
}

// Where a parameter's value comes from before any prompt: the command line, the default
// map or the declared default.
std::pair<Value, ParamSource> initial_value(const Context& ctx, const Param& p,
                                            const Parsed& parsed) {
    auto given = parsed.values.find(&p);
    // A none from the command line, such as a resilient missing value, falls through to the
    // default map.
    if (given != parsed.values.end() && !given->second.is_none())
        return {given->second, ParamSource::CommandLine};
    if (const Value* mapped = ctx.lookup_default(p.get_name()))
        return {*mapped, ParamSource::DefaultMap};
    return {p.get_default(), ParamSource::Default};
}

// Whether the parameter asks for its value: it has a prompt and nothing else gave one.
bool asks(const Context& ctx, const Param& p, ParamSource source) {
    // Only a parameter left with its declared default asks; a default-map value suppresses the
    // prompt, and a resilient parse never asks.
    return source == ParamSource::Default && p.prompt_kind() != PromptKind::None &&
           !ctx.resilient_parsing();
}

Value ask(Context& ctx, const Param& p, const Value& fallback) {
    if (p.prompt_kind() == PromptKind::Confirm) {
        // The question defaults to yes only when the fallback is exactly true.
        bool dflt = fallback.is_bool() && fallback.as_bool();
        return Value(confirm(ctx.io(), p.prompt_text(), dflt));
    }
    PromptOptions o;
    // A non-none fallback is offered as the prompt's default in display form.
    if (!fallback.is_none())
        o.default_value = fallback.to_display();
    o.hide_input = p.hides_input();
    o.type = p.get_type();
    return prompt(ctx.io(), p.prompt_text(), o);
}

// Checks, converts and stores one value (running the parameter's callback).
void settle_param(Context& ctx, const Param& p, Value v, ParamSource source) {
    // Only a value given on the command line warns; defaults and prompt answers do not.
    if (source == ParamSource::CommandLine && p.is_deprecated()) {
        std::string name = p.is_argument() ? p.make_metavar() : p.opts().front();
        std::string extra = p.deprecation_message().empty() ? "" : " " + p.deprecation_message();
        ctx.echo_err("DeprecationWarning: The " +
                     std::string(p.is_argument() ? "argument " : "option ") + quote(name) +
                     " is deprecated." + extra + "\n");
    }

    try {
        // Every source is converted, defaults and prompt answers included; a none value stays
        // none.
        v = detail::convert(p.get_type(), v);
    } catch (const detail::ConversionError& e) {
        if (ctx.resilient_parsing()) {
            v = Value();
        } else {
            ctx.fail("Invalid value for " + p.error_hint() + ": " + e.message);
        }
    }
    // The required check follows conversion, so a resilient conversion failure that became none is
    // not reported as missing either.
    if (p.is_required() && v.is_none() && !ctx.resilient_parsing())
        ctx.fail(missing_message(p));
    // The callback runs for none values and hidden values too; it can abort (confirmation) or exit
    // (version) instead of returning.
    if (p.get_callback())
        v = p.get_callback()(ctx, p, v);
    // The source is recorded even for parameters that expose no value.
    ctx.set_source(p.get_name(), source);
    if (p.exposes_value())
        ctx.set_param(p.get_name(), std::move(v));
}

void parse_command_line(const Command& command, Context& ctx, std::vector<std::string> args,
                        bool is_group) {
    // Help for an empty line is shown before any parsing, so required parameters do not fail
    // first.
    if (args.empty() && command.get_no_args_is_help() && !ctx.resilient_parsing())
        ctx.no_args_help();

    std::vector<const Param*> declared;
    for (const Param& p : command.params())
        declared.push_back(&p);
    // The help option is appended after the command's own parameters and is parsed like any other.
    declared.push_back(&ctx.help_option());

    Parser parser(ctx, declared);
    Parsed parsed = parser.parse(std::move(args), /*interspersed=*/!is_group);
    // Every usage error of the line is found before anything is asked: the parameters that
    // prompt wait until the others are settled and no stray word is left.
    std::vector<std::pair<const Param*, Value>> to_ask;
    for (const Param* p : processing_order(declared, parsed.order)) {
        auto [value, source] = initial_value(ctx, *p, parsed);
        if (asks(ctx, *p, source))
            to_ask.emplace_back(p, std::move(value));
        else
            settle_param(ctx, *p, std::move(value), source);
    }

    // A group keeps leftover words for its subcommand; a command fails on them, e.g. "Got
    // unexpected extra arguments (a b)".
    if (!is_group && !parsed.leftover.empty() && !ctx.resilient_parsing()) {
        std::string words;
        for (const std::string& w : parsed.leftover)
            words += (words.empty() ? "" : " ") + quote_if_needed(w);
        ctx.fail(std::string(parsed.leftover.size() == 1 ? "Got unexpected extra argument ("
                                                         : "Got unexpected extra arguments (") +
                 words + ")");
    }
    // Prompts run in processing order, only after every other parameter settled and no stray word
    // was found.
    for (auto& [p, fallback] : to_ask)
        settle_param(ctx, *p, ask(ctx, *p, fallback), ParamSource::Prompt);
    // The leftover words are what Group::invoke reads to pick the subcommand.
    ctx.remaining_args() = std::move(parsed.leftover);
}

}  // namespace

void Command::parse_args(Context& ctx, std::vector<std::string> args) const {
    parse_command_line(*this, ctx, std::move(args), false);
}

void Command::invoke(Context& ctx) const {
    // A resilient parse only walks the line: nothing runs and nothing is printed.
    if (ctx.resilient_parsing())
        return;
    if (deprecated_) {
        std::string extra = deprecated_->empty() ? "" : " " + *deprecated_;
        ctx.echo_err("DeprecationWarning: The command " + quote(name_) + " is deprecated." + extra +
                     "\n");
    }
    if (callback_)
        callback_(ctx);
}

void Group::parse_args(Context& ctx, std::vector<std::string> args) const {
    parse_command_line(*this, ctx, std::move(args), true);
}

void Group::invoke(Context& ctx) const {
    // A moved-from vector has an unspecified state, so it is cleared to leave the context's list
    // definitely empty.
    std::vector<std::string> rest = std::move(ctx.remaining_args());
    ctx.remaining_args().clear();
    if (rest.empty()) {
        // With invoke_without_command_ the group's own callback runs with no subcommand recorded.
        if (invoke_without_command_) {
            ctx.set_invoked_subcommand(std::nullopt);
            Command::invoke(ctx);
            return;
        }
        if (ctx.resilient_parsing())
            return;
        ctx.fail("Missing command.");
    }
    Resolution r = resolve_command(ctx, rest);
    // When no command is resolved, nothing more runs.
    if (!r.command)
        return;
    // The group's callback runs before the subcommand parses its words, so it already sees the
    // subcommand's name, and errors in those words come after it ran.
    ctx.set_invoked_subcommand(r.name);
    Command::invoke(ctx);
    // The subcommand's context takes the group's context as its parent.
    Context sub(*r.command, r.name, &ctx);
    r.command->parse_args(sub, std::move(r.rest));
    r.command->invoke(sub);
}

}  // namespace cmd
