// Values of parameters, the default maps that supply them, and the value types that
// check and convert a command-line word.
// Part of the command-line framework; include "cmd/cmd.h".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cmd {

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

}  // namespace cmd
