// The shell's tokenizer over any typed line: it never fails; a line is refused only for a
// quote still open at its end; the words are UTF-8; and words written back as a line (each
// in a pair of quotes it does not hold, blanks between) split into the very same words.
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "support/text.h"
#include "tarrow/repl/repl.h"

namespace {

using Words = std::vector<std::string>;

// `words` as a line the tokenizer reads back: each word in double quotes, or single quotes
// when it holds a double one; nullopt when a word holds both (nothing escapes a quote).
std::optional<std::string> as_line(const Words& words) {
    std::string line;
    for (const auto& word : words) {
        const bool has_double = word.find('"') != std::string::npos;
        const bool has_single = word.find('\'') != std::string::npos;
        if (has_double && has_single)
            return std::nullopt;
        const char quote = has_double ? '\'' : '"';
        line += (line.empty() ? "" : " ") + std::string(1, quote) + word + quote;
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = fuzz::text_of(data, size);
    const auto words = tarrow::repl::detail::split(line);
    if (!words) {
        // Refused only with a quote in the line.
        FUZZ_CHECK(line.find_first_of("\"'") != std::string_view::npos);
        return 0;
    }
    for (const auto& word : *words)
        FUZZ_CHECK(support::text::is_valid_utf8(word));
    if (const auto again = as_line(*words)) {
        const auto reread = tarrow::repl::detail::split(*again);
        FUZZ_CHECK(reread.has_value() && *reread == *words);
    }
    return 0;
}
