// The history of accepted lines, kept in memory and, when opened on a file, in that file.
//
// The file holds one entry per line ("\n" ends each; nothing else does, so an entry holding
// any other line separator reads back as it was written) in the order they were
// accepted. It is created with mode 0600 (it records everything typed, paths and account
// names included), with its folder when that is missing, and an existing file is
// narrowed to 0600. Several shells share the file: each takes its lock (flock) to append an
// accepted line with one write, and the file keeps the newest MAX_ENTRIES: once it holds a
// tenth more (at open, or when an append passes the mark), the shell holding the lock reads
// it again, lines of other shells included, and renames the newest MAX_ENTRIES over it. A
// shell that opened the file before such a trim finds, once it has the lock, that the name
// leads to another file, and opens it again; so no shell's line is ever lost to another's
// trim. A file that cannot be written later costs that entry on disk only: it stays in
// memory and add() says so. The history in memory holds the lines read at open and those
// accepted since, the newest MAX_ENTRIES of them once they pass the same mark.
//
// The history answers prefix searches (Up and Down) and suggestions: the rest of the newest
// earlier line that begins with the typed text. An index of the entries sorted by text
// keeps these cheap however long the history is: a prefix that matches nothing or a few
// lines is answered from the index, one that matches many from the newest lines down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lineedit {

class History {
  public:
    static constexpr std::size_t MAX_ENTRIES = 10000;

    // A history kept in memory only (it is not trimmed).
    History() = default;

    // Opens the history file: creates it (mode 0600, and its missing folders 0700) when
    // missing, narrows an existing one to 0600 (where the file system has no modes that
    // step is skipped), reads its entries and trims it when it is too long. Throws
    // support::OsError when the file can be neither created or written nor read, or when a
    // link or anything but a plain file stands in its place (never followed; the message
    // says what it is), or when another shell keeps the file locked for two seconds (a
    // hung shell; once the wait lasts a moment, word of it goes to
    // support::notices::waiting); the caller then runs without a history file.
    static History open(const std::filesystem::path& path);

    const std::vector<std::string>& entries() const { return entries_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }

    // The length in bytes of the longest entry.
    std::size_t longest() const { return longest_; }

    // Records an accepted line (line breaks in it become blanks). An empty line, or one
    // equal to the newest entry, is not recorded. Returns false when the file could not
    // be written (another shell holding its lock for a second counts); the entry is kept in
    // memory all the same.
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
    // The run of sorted_ whose entries begin with the prefix.
    std::pair<std::size_t, std::size_t> prefix_run(std::string_view prefix) const;
    void index_new_entry();
    void rebuild_index();
    // With the file open as `fd` and locked: rewrites it with the newest MAX_ENTRIES of
    // what it holds now; false when it could not be rewritten.
    bool trim_file(int fd);
    // With the file open as `fd` and locked: how many lines it holds, reading only what was
    // appended since this history last looked; and the note of what it looked like.
    std::size_t lines_in_file(int fd) const;
    void mark_file(int fd, std::size_t lines);

    // The file as this history last saw it (which file, its size and lines), so an append
    // counts only the lines other shells added since; none when unknown.
    struct FileMark {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::int64_t size = 0;
        std::size_t lines = 0;
    };

    std::optional<std::filesystem::path> path_;
    std::optional<FileMark> file_;
    std::vector<std::string> entries_;
    // The index: the position of each text's newest occurrence, sorted by text, and
    // whether an entry is the newest occurrence of its text.
    std::vector<std::uint32_t> sorted_;
    std::vector<bool> newest_;
    std::size_t longest_ = 0;
};

}  // namespace lineedit
