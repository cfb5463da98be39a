// Checks shared by the harnesses that write files under a folder from names the service
// chose: a box holding the destination and a sibling folder that must stay empty, and a walk
// that proves nothing left the destination.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz.h"

namespace fuzz {

// box/dest is where files go; box/outside must stay empty; dest/escape is a link to it, so a
// write that follows links below dest would land there.
struct Box {
    std::filesystem::path dest;
    std::filesystem::path outside;
};

inline Box make_box(std::string_view name) {
    const std::filesystem::path box = fresh_folder(name);
    Box made{box / "dest", box / "outside"};
    std::filesystem::create_directories(made.dest);
    std::filesystem::create_directories(made.outside);
    std::filesystem::create_directory_symlink("../outside", made.dest / "escape");
    return made;
}

// Whether `path` names something inside `folder` (lexically, after normalising).
inline bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

// Whether a file name has the form of the writer's temporary files: the prefix and a number.
inline bool is_temporary(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size())
        return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The box after a write: the outside folder is still empty, nothing below dest is a link
// but the planted one, no temporary file was left behind (a file that `written` names, or a
// folder, was asked for, whatever its name looks like: the fuzzer learns the process id from
// the comparison), and the regular files below dest add up to what is returned.
inline std::uintmax_t check_box(const Box& box, const std::set<std::filesystem::path>& written) {
    FUZZ_CHECK(std::filesystem::is_empty(box.outside));
    const std::string temporary_prefix = ".tarrow-part-" + std::to_string(::getpid()) + "-";
    std::uintmax_t total = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(box.dest);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        if (status.type() == std::filesystem::file_type::symlink) {
            FUZZ_CHECK(it->path() == box.dest / "escape");
            continue;
        }
        if (status.type() == std::filesystem::file_type::regular) {
            if (!written.contains(it->path()))
                FUZZ_CHECK(!is_temporary(it->path().filename().string(), temporary_prefix));
            total += it->file_size();
        } else {
            FUZZ_CHECK(status.type() == std::filesystem::file_type::directory);
        }
    }
    return total;
}

}  // namespace fuzz
