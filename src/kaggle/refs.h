// Kaggle refs: the one grammar of notebook and dataset refs, read by the client before any
// request and by the product wherever a user names a notebook or a dataset.
//
// A ref part (an owner or a slug) is [A-Za-z0-9][A-Za-z0-9._-]*: nothing in it can change the
// path of a request or of a folder it names. Parsing never fails; it answers nothing for text
// that is not a ref, and the caller decides what to say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kaggle {

// Whether the text is one part of a ref.
bool is_ref_part(std::string_view part);

// A notebook ref "owner/slug".
struct KernelRef {
    std::string owner;
    std::string slug;
    bool operator==(const KernelRef&) const = default;
};

// The ref, or nothing when the text is not "owner/slug" with two ref parts.
std::optional<KernelRef> parse_kernel_ref(std::string_view text);

// A dataset ref: "owner/slug", "owner/slug/N" or "owner/slug/versions/N".
struct DatasetRef {
    std::string owner;
    std::string slug;
    std::optional<std::string> version;  // ASCII digits, at most 18 (it fits a 64-bit number)
    bool operator==(const DatasetRef&) const = default;
};

// The ref, or nothing when the text is none of the three forms.
std::optional<DatasetRef> parse_dataset_ref(std::string_view text);

}  // namespace kaggle
