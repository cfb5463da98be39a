// What the notebook tests look at on disk: the names in a folder and a file's status.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/sandbox.h"

namespace notebook_testing {

namespace fs = std::filesystem;

// The names directly in a folder: a stray temporary or kept file shows here.
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// stat() of a path that must exist.
inline struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

using testing_support::mode_of;

}  // namespace notebook_testing
