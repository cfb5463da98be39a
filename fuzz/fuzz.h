// Shared pieces of the fuzz harnesses: the libFuzzer entry point's signature, a check that
// stops the run with a message (so a broken invariant is a finding, not only a crash), a
// scratch folder per process, and a cursor that takes structured choices from the input.
//
// Every harness is built twice: with clang and -fsanitize=fuzzer as a libFuzzer program
// (scripts/fuzz), and by the normal build as a replay program that feeds each file of its
// corpus folder to the same entry point (fuzz/replay.cpp, a CTest test).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::fail(#condition, __FILE__, __LINE__))

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own under the system's temporary folder, made on first use
// and reused by every input (harnesses empty what they put in it). HOME and the program's
// configuration and data folders point into it, so nothing a harness runs touches the
// user's own files.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarrow-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::filesystem::path made = std::filesystem::canonical(pattern);
        for (const char* name : {"home", "config", "data"})
            std::filesystem::create_directories(made / name);
        setenv("HOME", (made / "home").c_str(), 1);
        setenv("KAGGLE_CONFIG_DIR", (made / "home").c_str(), 1);
        setenv("TARROW_CONFIG_DIR", (made / "config").c_str(), 1);
        setenv("TARROW_DATA_DIR", (made / "data").c_str(), 1);
        // Removed when the process ends normally; a crashing run leaves it for a look.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return made;
    }();
    return folder;
}

// An empty folder `name` inside scratch().
inline std::filesystem::path fresh_folder(std::string_view name) {
    std::filesystem::path folder = scratch() / name;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

// Code points in UTF-8 text (bytes that are no continuation byte).
inline std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Hands `bytes` to `take` in pieces: whole for `step` 0, else in lengths that cycle through
// 1..(step % 13 + 1), so every kind of cut (inside a sequence, a line, a character) comes up.
template <typename Take>
void in_pieces(std::string_view bytes, std::uint8_t step, Take take) {
    std::size_t at = 0;
    std::size_t piece = step == 0 ? bytes.size() : 1;
    while (at < bytes.size()) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        take(bytes.substr(at, n));
        at += n;
        if (step != 0)
            piece = piece % (step % 13 + 1) + 1;
    }
}

// Takes small numbers from the front of the input and hands the rest over as text.
class Cursor {
  public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // The next byte (0 when the input is used up).
    std::uint8_t byte() {
        if (used_ >= size_)
            return 0;
        return data_[used_++];
    }
    std::string_view rest() const { return text_of(data_ + used_, size_ - used_); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

}  // namespace fuzz
