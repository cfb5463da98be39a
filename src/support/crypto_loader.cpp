// libcrypto loaded on first use (see support/loader.h): the one digest the program takes
// (a SHA-256 of a secret, to tell whether the sign-in cache belongs to the credentials at
// hand), forwarded to Debian's libcrypto, opened by the first call. When it cannot be opened
// the digest fails (EVP_Digest returns 0) on the caller's own error path.
#include <openssl/evp.h>

#include "support/loader.h"

namespace {

void* library() {
    static void* const handle = support::loader::open("libcrypto.so.3");
    return handle;
}

}  // namespace

extern "C" {

const EVP_MD* EVP_sha256() {
    static const auto fn = support::loader::function<decltype(&::EVP_sha256)>(library(),
                                                                              "EVP_sha256");
    return fn ? fn() : nullptr;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
    static const auto fn = support::loader::function<decltype(&::EVP_Digest)>(library(),
                                                                              "EVP_Digest");
    return fn && type ? fn(data, count, md, size, type, impl) : 0;
}

}  // extern "C"
