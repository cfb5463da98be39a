// A library opened on first use: not mapped before the first call, mapped and forwarded to
// after it (the SHA-256 digest, through libcrypto).
#include "support/loader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>

namespace {

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

TEST(Loader, OpensTheLibraryOnFirstCallAndForwardsToIt) {
    ASSERT_FALSE(mapped("libcrypto"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
    EXPECT_TRUE(mapped("libcrypto"));
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Loader, AMissingLibraryOrSymbolIsNoAddress) {
    EXPECT_EQ(support::loader::open("libtarrow-no-such-library.so.1"), nullptr);
    EXPECT_EQ(support::loader::find(nullptr, "EVP_Digest"), nullptr);
}

}  // namespace
