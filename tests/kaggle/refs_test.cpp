// The one grammar of notebook and dataset refs.
#include "kaggle/refs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kaggle::DatasetRef;
using kaggle::KernelRef;

// A kernel ref is exactly two non-empty parts joined by one slash. The slug may hold ASCII
// letters, digits, '.', '_' and '-', but may not start with '.'. Spaces, non-ASCII letters and a
// third part are refused.
TEST(KernelRefs, OwnerAndSlugOfTheRefPartGrammar) {
    const std::pair<const char*, std::optional<KernelRef>> cases[] = {
        {"owner/slug", KernelRef{"owner", "slug"}},
        {"Own3r/my.note_book-2", KernelRef{"Own3r", "my.note_book-2"}},
        {"slug", std::nullopt},
        {"owner/slug/1", std::nullopt},
        {"owner/", std::nullopt},
        {"/slug", std::nullopt},
        {"owner/.slug", std::nullopt},
        {"owner/..", std::nullopt},
        {"owner/sl ug", std::nullopt},
        {"owner/slüg", std::nullopt},
        {" owner/slug", std::nullopt},
    };
    // nullopt as the expected value means the text must be refused.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(kaggle::parse_kernel_ref(text), expected) << "ref: '" << text << "'";
}

// Three forms are accepted: owner/data, owner/data/N and owner/data/versions/N. The version is
// kept as a string. Eighteen digits pass, while nineteen digits, a word, a sign or an extra part
// are refused.
TEST(DatasetRefs, ThreeFormsAndAVersionThatFitsARequest) {
    const std::pair<const char*, std::optional<DatasetRef>> cases[] = {
        {"owner/data", DatasetRef{"owner", "data", std::nullopt}},
        {"owner/data/3", DatasetRef{"owner", "data", "3"}},
        {"owner/data/versions/3", DatasetRef{"owner", "data", "3"}},
        {"owner/data/123456789012345678", DatasetRef{"owner", "data", "123456789012345678"}},
        {"owner/data/1234567890123456789", std::nullopt},
        {"owner/data/versions", std::nullopt},
        {"owner/data/latest", std::nullopt},
        {"owner/data/-1", std::nullopt},
        {"owner/data/1/2", std::nullopt},
        {"data", std::nullopt},
        {"owner/.data", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(kaggle::parse_dataset_ref(text), expected) << "ref: '" << text << "'";
}

}  // namespace
