// The tracker's injection over any notebook file: injection either refuses (the file is then
// untouched) or writes the pushed form whose undo record holds the exact original bytes;
// injecting again over a leftover record starts from the user's bytes, not the pushed copy;
// restoring gives back the very bytes the user had and leaves no undo record behind; a
// notebook that carries the tracker gets no second one; removing it leaves no tracker first.
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz.h"
#include "support/errors.h"
#include "support/json.h"
#include "tarrow/notebook/notebook.h"

namespace {

namespace notebook = tarrow::notebook;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    FUZZ_CHECK(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string original(fuzz::text_of(data, size));
    const auto folder = fuzz::fresh_folder("notebook");
    const auto path = folder / "analysis.ipynb";
    write(path, original);
    std::optional<notebook::UndoRecord> undo;
    try {
        undo = notebook::inject_tracker(path);
    } catch (const support::ValueError&) {
        FUZZ_CHECK(contents(path) == original);
        return 0;
    }
    if (!undo) {
        // Already carries a tracker: nothing written.
        FUZZ_CHECK(contents(path) == original);
        return 0;
    }
    const auto real = std::filesystem::canonical(path);
    FUZZ_CHECK(undo->original == original);
    const std::string injected = contents(path);
    FUZZ_CHECK(undo->injected_sha256.size() == 64);
    FUZZ_CHECK(std::filesystem::exists(notebook::detail::undo_record_path(real)));

    // The pushed form is valid JSON whose first cell is the tracker.
    const auto pushed = support::json::parse_strict(injected);
    FUZZ_CHECK(pushed.is_object() && pushed.contains("cells") && !pushed["cells"].empty());
    FUZZ_CHECK(notebook::detail::has_tracker(pushed["cells"][0]));

    // Injecting again while the undo record is still there (a run cut short) first puts the
    // user's bytes back: the record never ends up holding an injected copy as the original.
    const auto again = notebook::inject_tracker(path);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->original == original);
    FUZZ_CHECK(again->injected_sha256 == undo->injected_sha256);
    FUZZ_CHECK(contents(path) == injected);

    FUZZ_CHECK(notebook::restore_notebook(path, *again) == notebook::RestoreOutcome::restored);
    FUZZ_CHECK(contents(path) == original);
    FUZZ_CHECK(!std::filesystem::exists(notebook::detail::undo_record_path(real)));

    // A notebook that already carries the tracker gets no second one.
    write(path, injected);
    FUZZ_CHECK(!notebook::inject_tracker(path).has_value());
    FUZZ_CHECK(contents(path) == injected);

    // Taking the tracker out again.
    FUZZ_CHECK(notebook::remove_tracker(path));
    const auto removed = support::json::parse_strict(contents(path));
    FUZZ_CHECK(removed["cells"].size() + 1 == pushed["cells"].size());
    if (!removed["cells"].empty())
        FUZZ_CHECK(!notebook::detail::has_tracker(removed["cells"][0]));
    return 0;
}
