// A library opened on first use: not mapped before the first call, mapped and forwarded to
// after it (the SHA-256 digest, through libcrypto).
#include "support/loader.h"

#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Scans this process's memory mappings line by line and matches `library` as a substring anywhere
// in a line, so any mapped path containing it counts.
bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

// Feeds every piece, in order, into one context, so the result is the digest of their
// concatenation; an empty vector hashes empty input. The OpenSSL calls return 1 on success,
// checked without stopping the test.
std::string sha256_hex(const std::vector<std::string>& pieces) {
    SHA256_CTX context;
    EXPECT_EQ(SHA256_Init(&context), 1);
    for (const std::string& piece : pieces)
        EXPECT_EQ(SHA256_Update(&context, piece.data(), piece.size()), 1);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EXPECT_EQ(SHA256_Final(digest, &context), 1);
    std::string hex;
    for (unsigned char byte : digest) {
        char pair[3];
        // Three bytes hold two hex digits plus the terminator, so the 32-byte digest becomes 64
        // characters.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

TEST(Loader, OpensTheLibraryOnFirstCallAndForwardsToIt) {
    // Checked before any digest call in this test, so the mapping seen at the end comes from these
    // calls.
    ASSERT_FALSE(mapped("libcrypto"));
    struct Case {
        std::vector<std::string> pieces;
        const char* digest;
    };
    const Case cases[] = {
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Several blocks, handed over in pieces that cut across them.
        {{"abcdbcdecdefdefgefghfghighijhijk", "ijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {{std::string(500000, 'a'), std::string(500000, 'a')},
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The last case hashes one million 'a' bytes handed over as two halves.
    for (const Case& c : cases)
        EXPECT_EQ(sha256_hex(c.pieces), c.digest);
    EXPECT_TRUE(mapped("libcrypto"));
}

TEST(Loader, AMissingLibraryOrSymbolIsNoAddress) {
    EXPECT_EQ(support::loader::open("libtarrow-no-such-library.so.1"), nullptr);
    // A null handle yields no address, even for a symbol that libcrypto exports.
    EXPECT_EQ(support::loader::find(nullptr, "SHA256_Init"), nullptr);
}

}  // namespace
