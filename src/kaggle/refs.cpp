// The grammar of notebook and dataset refs: see refs.h.
#include "kaggle/refs.h"

#include <vector>

namespace kaggle {

namespace {

// Capping at 18 digits keeps every accepted version below 10^18, so it fits a signed 64-bit
// number.
constexpr std::size_t MAX_VERSION_DIGITS = 18;

// Explicit ASCII ranges, so the answer does not depend on the locale or on whether char is signed.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The parts between slashes, empty ones kept.
std::vector<std::string_view> split_slash(std::string_view text) {
    // Example: "a//b/" gives "a", "", "b", "" (four parts); text with no slash gives one part, and
    // empty text gives one empty part.
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find('/');
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Digits only, one to eighteen of them; leading zeros pass and are kept as written, so "007" stays
// "007".
bool is_version(std::string_view text) {
    if (text.empty() || text.size() > MAX_VERSION_DIGITS)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// The first character must be a letter or digit, so a part is never "." or ".." and never starts
// with "-".
bool is_ref_part(std::string_view part) {
    if (part.empty() || !is_alnum(part.front()))
        return false;
    for (char c : part)
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Extra or trailing slashes leave empty parts, which give the wrong count or fail is_ref_part.
std::optional<KernelRef> parse_kernel_ref(std::string_view text) {
    std::vector<std::string_view> parts = split_slash(text);
    if (parts.size() != 2 || !is_ref_part(parts[0]) || !is_ref_part(parts[1]))
        return std::nullopt;
    return KernelRef{std::string(parts[0]), std::string(parts[1])};
}

// Example: "o/d/versions/3" has four parts with "versions" third, so the version is "3".
// "o/d/versions" has three parts and takes "versions" as the version, which is_version rejects.
std::optional<DatasetRef> parse_dataset_ref(std::string_view text) {
    std::vector<std::string_view> parts = split_slash(text);
    std::optional<std::string_view> version;
    if (parts.size() == 3)
        version = parts[2];
    else if (parts.size() == 4 && parts[2] == "versions")
        version = parts[3];
    else if (parts.size() != 2)
        return std::nullopt;
    if (!is_ref_part(parts[0]) || !is_ref_part(parts[1]) || (version && !is_version(*version)))
        return std::nullopt;
    DatasetRef ref{std::string(parts[0]), std::string(parts[1]), std::nullopt};
    if (version)
        ref.version = std::string(*version);
    return ref;
}

}  // namespace kaggle
