// libzip loaded on first use (see support/loader.h): the libzip functions that dataset
// extraction calls, each forwarding to the real one in Debian's libzip, opened by the first
// call. libzip brings libcrypto, libbz2 and zlib with it; only `dataset pull` needs them.
//
// When libzip cannot be opened, zip_open and zip_fdopen fail with ZIP_ER_INTERNAL and the error texts say
// why, so extraction fails on its own error path (after the loader's reason on stderr).
#include <zip.h>

#include "support/loader.h"

namespace {

constexpr const char* MISSING = "the library libzip.so.4 could not be loaded";

void* library() {
    static void* const handle = support::loader::open("libzip.so.4");
    return handle;
}

// Each forwarder looks its function up once.
#define ZIP_REAL(name) \
    static const auto fn = support::loader::function<decltype(&::name)>(library(), #name)

}  // namespace

extern "C" {

zip_t* zip_open(const char* path, int flags, int* error) {
    ZIP_REAL(zip_open);
    if (fn)
        return fn(path, flags, error);
    if (error)
        *error = ZIP_ER_INTERNAL;
    return nullptr;
}

zip_t* zip_fdopen(int fd, int flags, int* error) {
    ZIP_REAL(zip_fdopen);
    if (fn)
        return fn(fd, flags, error);
    if (error)
        *error = ZIP_ER_INTERNAL;
    return nullptr;
}

void zip_discard(zip_t* archive) {
    ZIP_REAL(zip_discard);
    if (fn)
        fn(archive);
}

void zip_error_init_with_code(zip_error_t* error, int code) {
    ZIP_REAL(zip_error_init_with_code);
    if (fn)
        fn(error, code);
}

const char* zip_error_strerror(zip_error_t* error) {
    ZIP_REAL(zip_error_strerror);
    return fn ? fn(error) : MISSING;
}

void zip_error_fini(zip_error_t* error) {
    ZIP_REAL(zip_error_fini);
    if (fn)
        fn(error);
}

const char* zip_strerror(zip_t* archive) {
    ZIP_REAL(zip_strerror);
    return fn ? fn(archive) : MISSING;
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    ZIP_REAL(zip_get_num_entries);
    return fn ? fn(archive, flags) : -1;
}

void zip_stat_init(zip_stat_t* stat) {
    ZIP_REAL(zip_stat_init);
    if (fn)
        fn(stat);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
    ZIP_REAL(zip_stat_index);
    return fn ? fn(archive, index, flags, stat) : -1;
}

int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* system, zip_uint32_t* attributes) {
    ZIP_REAL(zip_file_get_external_attributes);
    return fn ? fn(archive, index, flags, system, attributes) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    ZIP_REAL(zip_fopen_index);
    return fn ? fn(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
    ZIP_REAL(zip_fread);
    return fn ? fn(file, buffer, size) : -1;
}

const char* zip_file_strerror(zip_file_t* file) {
    ZIP_REAL(zip_file_strerror);
    return fn ? fn(file) : MISSING;
}

int zip_fclose(zip_file_t* file) {
    ZIP_REAL(zip_fclose);
    return fn ? fn(file) : 0;
}

}  // extern "C"
