// libcrypto loaded on first use (see support/loader.h): the one digest the program takes
// (SHA-256: of a secret, to tell whether the sign-in cache belongs to the credentials at hand,
// and of the pushed notebook for its undo record), forwarded to Debian's libcrypto, opened by
// the first call. When it cannot be opened the digest fails (the functions return 0) on the
// caller's own error path.
//
// The digest goes through libcrypto's direct SHA-256 functions (the same machine code as its
// other interfaces) rather than EVP: the first EVP digest of a process loads OpenSSL's default
// provider and fetches the method, about nine million instructions, which was a third of the
// whole of a short `execute`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "support/loader.h"

namespace {

void* library() {
    static void* const handle = support::loader::open("libcrypto.so.3");
    return handle;
}

}  // namespace

extern "C" {

int SHA256_Init(SHA256_CTX* context) {
    static const auto fn =
        support::loader::function<decltype(&::SHA256_Init)>(library(), "SHA256_Init");
    return fn ? fn(context) : 0;
}

int SHA256_Update(SHA256_CTX* context, const void* data, size_t count) {
    static const auto fn =
        support::loader::function<decltype(&::SHA256_Update)>(library(), "SHA256_Update");
    return fn ? fn(context, data, count) : 0;
}

int SHA256_Final(unsigned char* digest, SHA256_CTX* context) {
    static const auto fn =
        support::loader::function<decltype(&::SHA256_Final)>(library(), "SHA256_Final");
    return fn ? fn(digest, context) : 0;
}

}  // extern "C"
