// Values, default maps and value types: conversion and checks of command-line words.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "cmd/internal.h"

namespace cmd {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Value

bool Value::as_bool() const {
    // No conversion between kinds takes place. For example, Value("1").as_int() throws.
    if (auto* b = std::get_if<bool>(&v_))
        return *b;
    throw std::logic_error("cmd::Value: not a boolean");
}

std::int64_t Value::as_int() const {
    if (auto* i = std::get_if<std::int64_t>(&v_))
        return *i;
    throw std::logic_error("cmd::Value: not an integer");
}

const std::string& Value::as_text() const {
    if (auto* s = std::get_if<std::string>(&v_))
        return *s;
    throw std::logic_error("cmd::Value: not a text");
}

// Only none maps to nullopt. A value of another kind still throws std::logic_error, just as
// as_bool does.
std::optional<bool> Value::opt_bool() const {
    if (is_none())
        return std::nullopt;
    return as_bool();
}

std::optional<std::int64_t> Value::opt_int() const {
    if (is_none())
        return std::nullopt;
    return as_int();
}

std::optional<std::string> Value::opt_text() const {
    if (is_none())
        return std::nullopt;
    return as_text();
}

// convert() relies on this text to turn a value of another kind into a word. For example,
// Value(true) under an integer type becomes "True" and then fails to parse.
std::string Value::to_display() const {
    if (is_bool())
        return as_bool() ? "True" : "False";
    if (is_int())
        return std::to_string(as_int());
    if (is_text())
        return as_text();
    return "";
}

// ---------------------------------------------------------------------------------------
// DefaultMap

DefaultMap& DefaultMap::set(std::string param_name, Value value) {
    // A linear search keeps keys unique. An existing key is overwritten in place and keeps its
    // position; a new key is appended.
    for (auto& [k, v] : values_) {
        if (k == param_name) {
            v = std::move(value);
            return *this;
        }
    }
    values_.emplace_back(std::move(param_name), std::move(value));
    return *this;
}

DefaultMap& DefaultMap::set_child(std::string command_name, DefaultMap child) {
    for (auto& [k, v] : children_) {
        if (k == command_name) {
            v = std::move(child);
            return *this;
        }
    }
    children_.emplace_back(std::move(command_name), std::move(child));
    return *this;
}

// The pointer refers into `values_`. A later set() that appends may reallocate the vector and
// leave the pointer dangling.
const Value* DefaultMap::value(std::string_view param_name) const {
    for (const auto& [k, v] : values_)
        if (k == param_name)
            return &v;
    return nullptr;
}

const DefaultMap* DefaultMap::child(std::string_view command_name) const {
    for (const auto& [k, v] : children_)
        if (k == command_name)
            return &v;
    return nullptr;
}

bool DefaultMap::operator==(const DefaultMap& other) const {
    // The vectors are compared element by element, so equality depends on order. Two maps holding
    // the same entries, set in a different order, compare unequal.
    return values_ == other.values_ && children_ == other.children_;
}

// ---------------------------------------------------------------------------------------
// ParamType

ParamType ParamType::text() {
    return ParamType();
}

// Either bound may be absent. Nothing checks that min is not greater than max.
ParamType ParamType::integer(std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
    ParamType t;
    t.kind_ = TypeKind::Integer;
    t.min_ = min;
    t.max_ = max;
    return t;
}

ParamType ParamType::choice(std::vector<std::string> values) {
    ParamType t;
    t.kind_ = TypeKind::Choice;
    t.choices_ = std::move(values);
    return t;
}

ParamType ParamType::path(PathChecks checks) {
    ParamType t;
    t.kind_ = TypeKind::Path;
    t.path_ = checks;
    return t;
}

ParamType ParamType::boolean() {
    ParamType t;
    t.kind_ = TypeKind::Bool;
    return t;
}

std::string ParamType::metavar() const {
    switch (kind_) {
        case TypeKind::Text:
            return "TEXT";
        case TypeKind::Integer:
            return has_range() ? "INTEGER RANGE" : "INTEGER";
        case TypeKind::Choice: {
            std::string s = "[";
            for (std::size_t i = 0; i < choices_.size(); ++i) {
                if (i)
                    s += '|';
                s += choices_[i];
            }
            return s + "]";
        }
        case TypeKind::Path:
            // When both file_okay and dir_okay are false, neither branch is taken and the metavar
            // is "PATH".
            if (path_.file_okay && !path_.dir_okay)
                return "FILE";
            if (path_.dir_okay && !path_.file_okay)
                return "DIRECTORY";
            return "PATH";
        case TypeKind::Bool:
            return "BOOLEAN";
    }
    return "TEXT";
}

std::string ParamType::describe_range() const {
    // With min 1 only, this gives "x>=1"; with 0 and 9, it gives "0<=x<=9".
    if (kind_ != TypeKind::Integer || !has_range())
        return "";
    if (!min_)
        return "x<=" + std::to_string(*max_);
    if (!max_)
        return "x>=" + std::to_string(*min_);
    return std::to_string(*min_) + "<=x<=" + std::to_string(*max_);
}

namespace detail {

std::optional<std::int64_t> parse_integer(std::string_view word) {
    // Accepted input: ASCII blanks trimmed, one optional sign, then decimal digits, with single
    // underscores allowed between digits. For example, "1_000" gives 1000, while "_1", "1_",
    // "1__0", "+" and "0x10" all give nullopt.
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!word.empty() && is_blank(word.front()))
        word.remove_prefix(1);
    while (!word.empty() && is_blank(word.back()))
        word.remove_suffix(1);
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    if (word.empty())
        return std::nullopt;
    // Magnitude up to 2^63 so that the most negative number fits.
    unsigned long long magnitude = 0;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    bool prev_digit = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == '_') {
            // An underscore must follow a digit and must not end the word. Resetting prev_digit
            // makes a second underscore in a row fail this test.
            if (!prev_digit || i + 1 == word.size())
                return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // The test is equivalent to magnitude*10+d > limit, but it cannot overflow. For a positive
        // number with magnitude 922337203685477580: d=8 gives (limit-8)/10 = 922337203685477579,
        // so the word is rejected; d=7 gives 922337203685477580, which is accepted.
        if (magnitude > (limit - d) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + d;
        prev_digit = true;
    }
    if (negative) {
        // 2^63 does not fit in int64_t, so negating it after the cast would overflow. INT64_MIN is
        // returned directly instead.
        if (magnitude == 9223372036854775808ULL)
            return INT64_MIN;
        return -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

namespace {

std::string titled(const ParamType& t) {
    // Any metavar other than FILE or DIRECTORY is titled "Path".
    std::string m = t.metavar();
    if (m == "FILE")
        return "File";
    if (m == "DIRECTORY")
        return "Directory";
    return "Path";
}

Value convert_path(const ParamType& type, const std::string& word) {
    // With resolve set, the path is made absolute and then weakly canonical. If canonicalisation
    // fails, the lexically normal absolute path is used instead; if making it absolute fails, the
    // word stays as typed. The checks run on the result, but the messages quote the word as typed.
    const PathChecks& c = type.path_checks();
    std::string result = word;
    if (c.resolve) {
        std::error_code ec;
        fs::path abs = fs::absolute(word, ec);
        if (!ec) {
            fs::path canon = fs::weakly_canonical(abs, ec);
            result = ec ? abs.lexically_normal().string() : canon.string();
        }
    }
    std::error_code ec;
    fs::file_status st =
        word.empty() ? fs::file_status(fs::file_type::not_found) : fs::status(result, ec);
    if (ec || !fs::exists(st)) {
        // A missing path that is not required is returned at once, so the file, directory, read
        // and write checks apply only to paths that exist.
        if (!c.exists)
            return Value(result);
        throw ConversionError{titled(type) + " " + quote(word) + " does not exist."};
    }
    if (!c.file_okay && fs::is_regular_file(st))
        throw ConversionError{titled(type) + " " + quote(word) + " is a file."};
    if (!c.dir_okay && fs::is_directory(st))
        throw ConversionError{titled(type) + " " + quote(word) + " is a directory."};
    // readable defaults to true, so an existing path the process cannot read fails even under
    // default checks. access() tests with the real user and group IDs.
    if (c.readable && ::access(result.c_str(), R_OK) != 0)
        throw ConversionError{titled(type) + " " + quote(word) + " is not readable."};
    if (c.writable && ::access(result.c_str(), W_OK) != 0)
        throw ConversionError{titled(type) + " " + quote(word) + " is not writable."};
    return Value(result);
}

bool bool_word(std::string word, bool& out) {
    // Only spaces are trimmed here, unlike parse_integer, which also trims tabs and newlines. For
    // example, " Yes " gives true. On a false return, `out` is left unchanged.
    for (char& ch : word)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!word.empty() && word.back() == ' ')
        word.pop_back();
    while (!word.empty() && word.front() == ' ')
        word.erase(0, 1);
    if (word == "1" || word == "true" || word == "t" || word == "yes" || word == "y" ||
        word == "on") {
        out = true;
        return true;
    }
    if (word == "0" || word == "false" || word == "f" || word == "no" || word == "n" ||
        word == "off") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

Value convert(const ParamType& type, const Value& value) {
    // None passes through unchanged for every type.
    if (value.is_none())
        return value;
    switch (type.kind()) {
        case TypeKind::Text:
            // A non-text value becomes its display text; for example, Value(5) becomes "5".
            return value.is_text() ? value : Value(value.to_display());
        case TypeKind::Integer: {
            std::int64_t n;
            if (value.is_int()) {
                n = value.as_int();
            } else {
                std::string word = value.to_display();
                auto parsed = parse_integer(word);
                if (!parsed)
                    throw ConversionError{quote(word) + " is not a valid integer."};
                n = *parsed;
            }
            // The range check applies to parsed and already-integer values alike. For example,
            // int_range(1, 9) given "12" fails with "12 is not in the range 1<=x<=9."
            if ((type.min() && n < *type.min()) || (type.max() && n > *type.max()))
                throw ConversionError{std::to_string(n) + " is not in the range " +
                                      type.describe_range() + "."};
            // The cast picks exactly one of the long and long long constructors, whichever int64_t
            // is not.
            return Value(static_cast<long long>(n));
        }
        case TypeKind::Choice: {
            std::string word = value.to_display();
            // The display text must equal a choice exactly. The stored choice is returned.
            for (const std::string& c : type.choices())
                if (c == word)
                    return Value(c);
            std::string listed;
            for (std::size_t i = 0; i < type.choices().size(); ++i) {
                if (i)
                    listed += ", ";
                listed += quote(type.choices()[i]);
            }
            // With a single choice the message reads "is not" followed by that choice. With
            // several, it reads "is not one of" followed by the list.
            if (type.choices().size() == 1)
                throw ConversionError{quote(word) + " is not " + listed + "."};
            throw ConversionError{quote(word) + " is not one of " + listed + "."};
        }
        case TypeKind::Path:
            return convert_path(type, value.to_display());
        case TypeKind::Bool: {
            if (value.is_bool())
                return value;
            // Only the integers 0 and 1 map directly. Another integer, such as 2, falls through to
            // bool_word as "2" and fails.
            if (value.is_int() && (value.as_int() == 0 || value.as_int() == 1))
                return Value(value.as_int() == 1);
            bool b = false;
            std::string word = value.to_display();
            if (bool_word(word, b))
                return Value(b);
            throw ConversionError{quote(word) + " is not a valid boolean."};
        }
    }
    // Every TypeKind returns inside the switch, so this is reached only for a kind value outside
    // the enumerators.
    return value;
}

std::string name_from_spellings(const std::vector<std::string>& spellings) {
    // The first of the spellings with the longest prefix ("--x" before "-x").
    std::string best;
    std::size_t best_prefix = 0;
    // Up to two leading dashes are stripped. On ties, the first spelling wins. For example, {"-v",
    // "--Dry-run"} gives "dry_run", and an empty list gives "".
    for (const std::string& s : spellings) {
        std::size_t prefix = 0;
        while (prefix < s.size() && prefix < 2 && s[prefix] == '-')
            ++prefix;
        // An empty `best` also triggers replacement. A spelling that is nothing but dashes is
        // therefore replaced by the next one, whatever that one's prefix.
        if (best.empty() || prefix > best_prefix) {
            best = s.substr(prefix);
            best_prefix = prefix;
        }
    }
    for (char& c : best) {
        if (c == '-')
            c = '_';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return best;
}

}  // namespace detail
}  // namespace cmd
