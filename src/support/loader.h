// Shared libraries opened on first use. The program links only what every command needs;
// the libraries that only some commands use (libcurl for the network, libzip for archives,
// libcrypto for one digest) are opened by name when first called, so that the loader does not
// map and relocate them, and the dozens of libraries they bring, at every start. Each such
// library has a file that defines the few functions the program calls and forwards them to
// the real ones (src/kaggle/curl_loader.cpp, src/kaggle/zip_loader.cpp,
// src/support/crypto_loader.cpp). Library names are fixed Debian sonames, never taken from
// the environment.
#pragma once

namespace support::loader {

// Opens `soname` (RTLD_NOW | RTLD_LOCAL); nullptr when it cannot be opened, after printing
// the loader's reason on stderr. Callers keep the handle in a function-local static, so each
// library is opened once and threads may race to the first call.
void* open(const char* soname);

// The address of `name` in the library `handle`, or nullptr (no library, no such symbol).
void* find(void* handle, const char* name);

// `name` in `handle` as a function of type F.
template <typename F>
F function(void* handle, const char* name) {
    return reinterpret_cast<F>(find(handle, name));
}

}  // namespace support::loader
