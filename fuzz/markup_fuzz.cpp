// The markup parser over any text: it never fails; escaped data shows exactly as typed (after
// tab expansion); and the layout helpers keep their promises on whatever it gives: a cut row
// is no wider than asked, wrapped rows are no wider than the width and keep every
// non-blank character.
#include <string>

#include "fuzz.h"
#include "support/text.h"
#include "term/text.h"

namespace {

std::string without_blanks(std::string_view text) {
    std::string kept;
    for (char c : text)
        if (c != ' ' && c != '\n')
            kept += c;
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Cursor cursor(data, size);
    const std::size_t width = cursor.byte() % 64 + 2;
    const std::string_view text = cursor.rest();
    if (!support::text::is_valid_utf8(text))
        return 0;  // markup is built from UTF-8 text; callers make other bytes safe first

    const term::StyledText parsed = term::parse_markup(text);
    const term::StyledText shown = term::parse_markup(term::escape(text));
    FUZZ_CHECK(shown.plain() == term::expand_tabs(term::StyledText(std::string(text))).plain());

    for (const auto& row : term::split_lines(parsed)) {
        for (auto overflow : {term::Overflow::wrap, term::Overflow::ellipsis, term::Overflow::crop})
            FUZZ_CHECK(term::truncate(row, width, overflow).width() <= width);
        std::string wrapped_text;
        for (const auto& line : term::wrap(row, width)) {
            FUZZ_CHECK(line.width() <= width);
            wrapped_text += line.plain();
        }
        FUZZ_CHECK(without_blanks(wrapped_text) == without_blanks(row.plain()));
    }
    return 0;
}
