// Dataset refs, mount folders, sizes; listings, file pages, download and upload against an
// in-memory client.
#include "tarrow/api.h"

#include <gtest/gtest.h>

namespace {

namespace api = tarrow::api;

// One row of the ref table: the text given to split_dataset_ref and the ref it must return, where
// nullopt means the text is refused.
struct RefCase {
    const char* text;
    std::optional<api::DatasetRef> expected;
};

// Three forms are accepted: owner/slug, owner/slug/N and owner/slug/versions/N, with surrounding
// spaces trimmed. The refused cases include a trailing or leading slash, a version word other than
// digits, an extra part, a part that starts with punctuation, a space or non-ASCII letter inside a
// part, and a sign before the version.
TEST(SplitDatasetRef, AcceptsTheThreeFormsAndRefusesTheRest) {
    const RefCase cases[] = {
        {"owner/data-set", api::DatasetRef{"owner", "data-set", std::nullopt}},
        {"owner/data-set/3", api::DatasetRef{"owner", "data-set", "3"}},
        {"owner/data-set/versions/3", api::DatasetRef{"owner", "data-set", "3"}},
        {"  owner/data-set  ", api::DatasetRef{"owner", "data-set", std::nullopt}},
        {"owner/my.data_set-2", api::DatasetRef{"owner", "my.data_set-2", std::nullopt}},
        {"owner/data-set/", std::nullopt},
        {"/owner/data-set", std::nullopt},
        {"owner", std::nullopt},
        {"", std::nullopt},
        {"owner/data-set/latest", std::nullopt},
        {"owner/data-set/v/3", std::nullopt},
        {"owner/data-set/versions", std::nullopt},
        {"owner/data-set/versions/", std::nullopt},
        {"_owner/data-set", std::nullopt},
        {"owner/.data-set", std::nullopt},
        {"owner/-data-set", std::nullopt},
        {"own er/data-set", std::nullopt},
        {"owner/dätä", std::nullopt},
        {"owner/data-set/1/2", std::nullopt},
        // version numbers are ASCII digits only: other Unicode digits never reach a request
        {"owner/data-set/\xd9\xa3", std::nullopt},       // ARABIC-INDIC DIGIT THREE
        {"owner/data-set/\xef\xbc\x93", std::nullopt},   // FULLWIDTH DIGIT THREE
        {"owner/data-set/versions/\xdb\xb3", std::nullopt},
        {"owner/data-set/-1", std::nullopt},
        {"owner/data-set/+1", std::nullopt},
    };
    // The ref text is streamed into each failure so that a broken row can be named among the rest,
    // since every row is checked.
    for (const auto& c : cases) {
        EXPECT_EQ(api::split_dataset_ref(c.text), c.expected) << "ref: '" << c.text << "'";
    }
}

// Empty trailing parts are skipped, so "word//" gives "word", and an empty text gives an empty
// slug rather than failing.
TEST(DatasetMountSlug, SlugOfARefElseTheLastPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"owner/data-set/versions/3", "data-set"},
        {"owner/data-set", "data-set"},
        {"a/b/c/d/e", "e"},
        {"word//", "word"},
        {"", ""},
    };
    for (const auto& [ref, slug] : cases) EXPECT_EQ(api::dataset_mount_slug(ref), slug) << ref;
}

// The value is divided by 1024 until it is below 1024 or the unit is PB, then printed with one
// decimal. For example, 1536 / 1024 = 1.5 gives "1.5 KB", and 1048575 stays in KB because it is
// below 1024², yet 1023.999 rounds up to "1024.0 KB". PB is the last unit, so 2048 PB is not
// carried further.
TEST(FmtSize, OneDecimalInStepsOf1024) {
    const double KB = 1024.0;
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B"},
        {500, "500.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {KB * KB - 1, "1024.0 KB"},
        {KB * KB * KB * KB * KB, "1.0 PB"},
        {2048 * KB * KB * KB * KB * KB, "2048.0 PB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(api::detail::fmt_size(n), text) << n;
}

TEST(DefaultVersionNote, NamesTheProgram) { EXPECT_EQ(api::default_version_note(), "Updated via tarrow"); }

}  // namespace
