// libcurl loaded on first use (see support/loader.h): the few libcurl functions the client
// calls, each forwarding to the real one in Debian's libcurl, opened by the first call.
//
// When libcurl cannot be opened the functions answer as libcurl does when it cannot work: no
// handle from the init functions, CURLE_FAILED_INIT from the rest, so every transfer fails on
// the client's own error path (after the loader's reason on stderr).

// The definitions below take the real signatures, not libcurl's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "support/loader.h"

namespace {

void* library() {
    static void* const handle = support::loader::open("libcurl.so.4");
    return handle;
}

// Each forwarder looks its function up once.
#define CURL_REAL(name) \
    static const auto fn = support::loader::function<decltype(&::name)>(library(), #name)

// The argument of a setopt call, by the option's type: libcurl numbers its options in ranges
// of 10000 by the type of their argument.
union OptionValue {
    long number;
    void* pointer;
    curl_off_t offset;
};

OptionValue option_value(CURLoption option, va_list args) {
    OptionValue value{};
    if (option < CURLOPTTYPE_OBJECTPOINT)
        value.number = va_arg(args, long);
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        value.offset = va_arg(args, curl_off_t);
    else
        value.pointer = va_arg(args, void*);  // objects, function pointers and blobs
    return value;
}

}  // namespace

// The options and kinds of information are enums whose values fit an int, so they reach
// va_start unpromoted, as in libcurl's own definitions of these functions; clang warns about
// enum-typed last parameters all the same.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    CURL_REAL(curl_global_init);
    return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    CURL_REAL(curl_easy_init);
    return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    CURL_REAL(curl_easy_cleanup);
    if (fn)
        fn(curl);
}

void curl_easy_reset(CURL* curl) {
    CURL_REAL(curl_easy_reset);
    if (fn)
        fn(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    CURL_REAL(curl_easy_perform);
    return fn ? fn(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    CURL_REAL(curl_easy_setopt);
    if (!fn)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const OptionValue value = option_value(option, args);
    va_end(args);
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return fn(curl, option, value.number);
    if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        return fn(curl, option, value.offset);
    return fn(curl, option, value.pointer);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    CURL_REAL(curl_easy_getinfo);
    if (!fn)
        return CURLE_FAILED_INIT;
    // Every kind of information is returned through a pointer.
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return fn(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    CURL_REAL(curl_easy_strerror);
    if (!fn)
        return "the network library libcurl.so.4 could not be loaded";
    return fn(code);
}

CURLSH* curl_share_init() {
    CURL_REAL(curl_share_init);
    return fn ? fn() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    CURL_REAL(curl_share_setopt);
    if (!fn)
        return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode code;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            code = fn(share, option, va_arg(args, int));  // a curl_lock_data
            break;
        default:
            code = fn(share, option, va_arg(args, void*));  // callbacks and user data
            break;
    }
    va_end(args);
    return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    CURL_REAL(curl_share_cleanup);
    return fn ? fn(share) : CURLSHE_NOT_BUILT_IN;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    CURL_REAL(curl_slist_append);
    return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    CURL_REAL(curl_slist_free_all);
    if (fn)
        fn(list);
}

time_t curl_getdate(const char* text, const time_t* unused) {
    CURL_REAL(curl_getdate);
    return fn ? fn(text, unused) : -1;
}

}  // extern "C"
