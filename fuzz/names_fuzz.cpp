// Service file names (one per input line) made safe and written below a folder: an accepted
// name is a relative path of plain parts (no "..", no root, no empty or "." part) that stays
// inside the folder, and writing it never lands anywhere else, even through a symbolic link
// planted below the folder (the write is refused instead).
#include <unistd.h>

#include <set>
#include <string>

#include "confine.h"
#include "fuzz.h"
#include "kaggle/internal.h"
#include "support/errors.h"

namespace {

constexpr int MAX_NAMES = 16;

void check_name(const fuzz::Box& box, std::string_view name,
                std::set<std::filesystem::path>& written) {
    const auto confined = kaggle::detail::confine_name(name);
    FUZZ_CHECK(confined.relative.empty() != confined.reason.empty());
    if (confined.relative.empty())
        return;
    FUZZ_CHECK(confined.relative.is_relative());
    FUZZ_CHECK(!confined.relative.has_root_name() && !confined.relative.has_root_directory());
    for (const auto& part : confined.relative) {
        const std::string text = part.string();
        FUZZ_CHECK(!text.empty() && text != "." && text != "..");
        FUZZ_CHECK(text.find('/') == std::string::npos && text.find('\\') == std::string::npos);
    }
    FUZZ_CHECK(fuzz::lies_inside(box.dest / confined.relative, box.dest));

    std::string reason;
    try {
        reason = kaggle::detail::write_confined(box.dest, confined.relative, [](int fd) {
            FUZZ_CHECK(::write(fd, "x", 1) == 1);
        });
    } catch (const support::OsError&) {
        return;  // e.g. a name too long for the file system
    }
    if (reason.empty()) {
        const auto path = box.dest / confined.relative;
        FUZZ_CHECK(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        FUZZ_CHECK(fuzz::lies_inside(std::filesystem::canonical(path), box.dest));
        written.insert(path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto box = fuzz::make_box("names");
    std::string_view text = fuzz::text_of(data, size);
    std::set<std::filesystem::path> written;
    for (int i = 0; i < MAX_NAMES && !text.empty(); ++i) {
        const std::size_t end = text.find('\n');
        check_name(box, text.substr(0, end), written);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    fuzz::check_box(box, written);
    return 0;
}
