// The history of accepted lines, kept in memory and, when opened on a file, in that file.
//
// The file holds one entry per line in the order they were accepted. It is created with
// mode 0600 (it records everything typed, paths and account names included) and an
// existing file is narrowed to 0600; each accepted line is appended with one write, so
// several shells can share the file without cutting each other's lines. A file that
// cannot be written later costs that entry on disk only: it stays in memory and add()
// says so. The history answers prefix searches (Up and Down) and suggestions: the rest
// of the newest earlier line that begins with the typed text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineedit {

class History {
  public:
    // A history kept in memory only.
    History() = default;

    // Opens the history file: creates it (mode 0600) when missing, narrows an existing
    // one to 0600 (where the file system has no modes that step is skipped) and reads
    // its entries. Throws support::OsError when the file can be neither created or
    // written nor read, or when a link or anything but a plain file stands in its place
    // (never followed); the caller then runs without a history file.
    static History open(const std::filesystem::path& path);

    const std::vector<std::string>& entries() const { return entries_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }

    // Records an accepted line (line breaks in it become blanks). An empty line, or one
    // equal to the newest entry, is not recorded. Returns false when the file could not
    // be written; the entry is kept in memory all the same.
    bool add(std::string_view line);

    // The rest of the newest entry that begins with `prefix` and is longer than it; empty
    // when there is none or `prefix` is empty.
    std::string suggest(std::string_view prefix) const;

    // The index of the newest entry before `before` that begins with `prefix` and differs
    // from `current`; none when there is none. Only the newest occurrence of a line is
    // offered, so a walk through the history shows each line once.
    std::optional<std::size_t> search_backward(std::size_t before, std::string_view prefix,
                                               std::string_view current) const;
    // The index of the oldest entry after `after` with the same rule.
    std::optional<std::size_t> search_forward(std::size_t after, std::string_view prefix,
                                              std::string_view current) const;

  private:
    std::optional<std::filesystem::path> path_;
    std::vector<std::string> entries_;
};

}  // namespace lineedit
