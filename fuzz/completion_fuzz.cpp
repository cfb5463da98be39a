// Completion over any text before the cursor, against the real command tree: the splitter
// never fails and its partial word is the end of the text (its span counted in code
// points); the decision at the cursor gives literal candidates or a kind of path, never
// both; and outside the palette each candidate continues the partial word, once.
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "fuzz.h"
#include "support/text.h"
#include "tarrow/cli/cli.h"
#include "tarrow/completion/completion.h"

namespace {

namespace completion = tarrow::completion;
namespace fs = std::filesystem;

const fs::path& project() {
    static const fs::path folder = [] {
        const fs::path made = fuzz::fresh_folder("project");
        std::ofstream(made / "runtime.json")
            << R"j({"active": "gpu", "runtimes": {"default": {"label": "CPU"},)j"
            << R"j( "gpu": {"label": "GPU (T4)"}}})j";
        fs::create_directories(fuzz::scratch() / "home" / "notebooks" / "my project");
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (!support::text::is_valid_utf8(text))
        return 0;  // the line editor only ever holds UTF-8
    const auto split = completion::split_line(text);
    FUZZ_CHECK(text.size() >= split.raw_word.size());
    FUZZ_CHECK(text.substr(text.size() - split.raw_word.size()) == split.raw_word);
    FUZZ_CHECK(split.span() == fuzz::code_points(split.raw_word));
    if (split.raw_word.empty())
        FUZZ_CHECK(split.word.empty());

    const cmd::Group& root = tarrow::cli::root();
    const auto kind = completion::path_kind_for(root, split.tokens, split.word, project());
    const auto candidates = completion::completions_for(root, split.tokens, split.word, project());
    FUZZ_CHECK(!kind || candidates.empty());
    // Outside the palette, what is offered continues what was typed, once each.
    const bool palette = split.tokens.empty() && split.word.starts_with(completion::PALETTE_PREFIX);
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        FUZZ_CHECK(!candidate.text.empty());
        FUZZ_CHECK(seen.insert(candidate.text).second);
        if (!palette)
            FUZZ_CHECK(candidate.text.starts_with(split.word));
    }
    if (kind) {
        // What a path position offers is read from the file system and may be anything;
        // it must only not fail.
        completion::path_candidates(*kind, split.word);
    }
    return 0;
}
