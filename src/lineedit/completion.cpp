#include "lineedit/completion.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lineedit/buffer.h"
#include "support/files.h"
#include "support/text.h"

namespace lineedit {

std::u32string common_completion(const std::vector<CompletionItem>& items,
                                 std::u32string_view before_cursor) {
    std::optional<std::u32string> common;
    for (const CompletionItem& item : items) {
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
        std::size_t n = 0;
        while (n < common->size() && n < added.size() && (*common)[n] == added[n])
            ++n;
        common->resize(n);
    }
    return common.value_or(std::u32string());
}

std::vector<CompletionItem> path_completions(std::string_view partial, bool only_directories) {
    namespace fs = std::filesystem;
    std::size_t slash = partial.rfind('/');
    std::string_view typed_folder =
        slash == std::string_view::npos ? std::string_view() : partial.substr(0, slash + 1);
    std::string_view stem = slash == std::string_view::npos ? partial : partial.substr(slash + 1);
    fs::path folder =
        typed_folder.empty() ? fs::path(".") : support::files::expand_user(typed_folder);
    int start = -static_cast<int>(to_chars(partial).size());

    std::vector<CompletionItem> items;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!support::text::starts_with(name, stem) || (name[0] == '.' && !stem.starts_with('.')))
            continue;
        std::error_code type_error;
        bool is_folder = it->is_directory(type_error);  // follows links, as cd would
        if (only_directories && !is_folder)
            continue;
        items.push_back({std::string(typed_folder) + name + (is_folder ? "/" : ""), start, "", 0});
    }
    std::sort(items.begin(), items.end(),
              [](const CompletionItem& a, const CompletionItem& b) { return a.text < b.text; });
    return items;
}

}  // namespace lineedit
