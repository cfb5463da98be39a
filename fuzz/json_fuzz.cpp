// The JSON readers over any bytes: strict and lenient agree (lenient only skips a leading
// byte-order mark), a parse fails only with JsonParseError, and what parses survives a round
// trip through both writers: the written text reads back as the same document and writing
// that again gives the same text.
#include <cmath>
#include <string>

#include "fuzz.h"
#include "support/errors.h"
#include "support/json.h"

namespace {

using support::json::Json;

bool all_finite(const Json& value) {
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value)
            if (!all_finite(element))
                return false;
    }
    return true;
}

std::optional<Json> parse(std::string_view text, bool lenient) {
    try {
        return lenient ? support::json::parse_lenient(text) : support::json::parse_strict(text);
    } catch (const support::JsonParseError&) {
        return std::nullopt;
    }
}

void round_trip(const Json& value, std::string (*write)(const Json&)) {
    const std::string text = write(value);
    const auto again = parse(text, false);
    FUZZ_CHECK(again.has_value());
    // Infinities are written as null, so only a finite document reads back equal.
    if (all_finite(value))
        FUZZ_CHECK(*again == value);
    FUZZ_CHECK(write(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto strict = parse(text, false);
    const auto lenient = parse(text, true);
    const bool has_bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (!has_bom) {
        FUZZ_CHECK(strict.has_value() == lenient.has_value());
        if (strict)
            FUZZ_CHECK(*strict == *lenient);
    } else {
        FUZZ_CHECK(!strict.has_value());
        const auto without = parse(text.substr(3), false);
        FUZZ_CHECK(without.has_value() == lenient.has_value());
        if (without)
            FUZZ_CHECK(*without == *lenient);
    }
    if (lenient) {
        round_trip(*lenient, support::json::dump_file);
        round_trip(*lenient, support::json::dump_line);
    }
    return 0;
}
