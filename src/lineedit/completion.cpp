/*
 * Computes the text that every completion item would add after the cursor, and returns empty as
 * soon as one item does not begin with the text its span replaces.
 */
#include "lineedit/completion.h"

#include <algorithm>
#include <optional>

#include "lineedit/buffer.h"

namespace lineedit {

std::u32string common_completion(const std::vector<CompletionItem>& items,
                                 std::u32string_view before_cursor) {
    std::optional<std::u32string> common;
    for (const CompletionItem& item : items) {
        // Only the span's length counts, and it is clamped to the typed text. For example, start
        // -3 with two characters before the cursor takes back 2, and a positive start takes back
        // 0.
        std::size_t back = std::min<std::size_t>(static_cast<std::size_t>(-std::min(item.start, 0)),
                                                 before_cursor.size());
        std::u32string_view span = before_cursor.substr(before_cursor.size() - back);
        std::u32string text = to_chars(item.text);
        if (std::u32string_view(text).substr(0, span.size()) != span)
            return {};
        std::u32string_view added = std::u32string_view(text).substr(span.size());
        if (!common) {
            common = std::u32string(added);
            continue;
        }
        // The first item sets the common text, and each later item cuts it to their shared prefix:
        // "abc" then "abd" leaves "ab".
        std::size_t n = 0;
        while (n < common->size() && n < added.size() && (*common)[n] == added[n])
            ++n;
        common->resize(n);
    }
    return common.value_or(std::u32string());
}

}  // namespace lineedit
