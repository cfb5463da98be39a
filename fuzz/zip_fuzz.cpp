// Archive extraction over any bytes written as a zip file: whatever the archive says (names
// with "..", absolute names, links, members through a planted link, sizes that lie), nothing
// is written outside the destination, no link is created, the byte and member caps hold, and
// every member reported as written is a regular file inside the destination.
#include <fstream>
#include <set>
#include <string>

#include "confine.h"
#include "fuzz.h"
#include "kaggle/internal.h"
#include "support/errors.h"

namespace {

constexpr std::uint64_t MAX_BYTES = 64 * 1024;
constexpr std::uint64_t MAX_ENTRIES = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto box = fuzz::make_box("zip");
    const auto archive = box.dest.parent_path() / "input.zip";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    kaggle::detail::ExtractResult result;
    try {
        result = kaggle::detail::extract_zip(archive, box.dest, MAX_BYTES, MAX_ENTRIES);
    } catch (const support::Error&) {
        // Refused whole or stopped at a cap: what was written before must still obey the box.
    }
    const std::uintmax_t total =
        fuzz::check_box(box, {result.written.begin(), result.written.end()});
    FUZZ_CHECK(total <= MAX_BYTES);
    FUZZ_CHECK(result.written.size() <= MAX_ENTRIES);
    for (const auto& path : result.written) {
        FUZZ_CHECK(fuzz::lies_inside(path, box.dest));
        FUZZ_CHECK(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        FUZZ_CHECK(fuzz::lies_inside(std::filesystem::canonical(path), box.dest));
    }
    return 0;
}
