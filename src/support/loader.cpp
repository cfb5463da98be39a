/*
 * Opens shared libraries by soname with dlopen, printing the loader's reason on failure, and looks
 * up their symbols with dlsym.
 */
#include "support/loader.h"

#include <dlfcn.h>

#include <cstdio>

namespace support::loader {

void* open(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "Cannot load the library %s: %s\n", soname,
                     reason ? reason : "unknown reason");
    }
    return handle;
}

// A null handle from a failed open gives nullptr without reaching dlsym.
void* find(void* handle, const char* name) {
    return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace support::loader
