// Pieces of the command-line framework shared between its source files (and its tests):
// value conversion and checks, and reading a line from the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/cmd.h"

namespace cmd::detail {

// A value that failed its type's check; the message is the part after
// "Invalid value for 'X': " ("'abc' is not a valid integer.").
struct ConversionError {
    std::string message;
};

// A whole number as Python's int() reads one: blanks around it, an optional sign, digits
// with single underscores between them. nullopt when it is none or does not fit 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view word);

// Converts and checks a value for a type (text from the command line, or a default).
// None stays none. Throws ConversionError.
Value convert(const ParamType& type, const Value& value);

// "--on-timeout" -> "on_timeout": the name an option gets from its spellings.
std::string name_from_spellings(const std::vector<std::string>& spellings);

// One line from io.in, or from the process's stdin (watching for Ctrl-C) when io.in is
// unset; without the line break. Throws Abort(EndOfInput) at end of input and
// Abort(Interrupt) on Ctrl-C. A hidden answer's caller turns echo off first.
std::string read_line(const Io& io);

}  // namespace cmd::detail
