/*
 * Builds the message text of operating-system errors and maps any exception to the short type name
 * shown by the one-line error report. error_kind asks the program's own Error hierarchy first,
 * then tests library and standard exception types in a fixed order, first match winning.
 */
#include "support/errors.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <typeinfo>

namespace support {

namespace {

// "[Errno 2] No such file or directory: '/x/config.json'"; a detail replaces the
// system's text for the code.
std::string os_error_message(int code, const std::filesystem::path& path,
                             const std::string& detail) {
    std::string text = "[Errno " + std::to_string(code) + "] ";
    text += detail.empty() ? std::string(std::strerror(code)) : detail;
    if (!path.empty())
        text += ": '" + path.string() + "'";
    return text;
}

}  // namespace

// The base is built before path is moved into path_, so the message still sees the path.
OsError::OsError(int code, std::filesystem::path path, const std::string& detail)
    : Error(os_error_message(code, path, detail)), code_(code), path_(std::move(path)) {}

bool OsError::is_missing() const noexcept {
    // ENOTDIR counts as missing: a component of the path is a file, not a folder.
    return code_ == ENOENT || code_ == ENOTDIR;
}

std::string error_kind(const std::exception& e) {
    // Tested first, so Utf8Error and its kin answer through their virtual kind().
    if (auto* own = dynamic_cast<const Error*>(&e))
        return own->kind();
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return "JSONDecodeError";
    if (dynamic_cast<const nlohmann::json::type_error*>(&e))
        return "TypeError";
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e))
        return "KeyError";
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "MemoryError";
    // std::filesystem::filesystem_error derives from std::system_error, so it lands here too.
    if (dynamic_cast<const std::system_error*>(&e))
        return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&e))
        return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e))
        return "IndexError";
    return "Error";
}

}  // namespace support
