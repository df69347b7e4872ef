#pragma once
// libcurl, opened with dlopen on the first HTTP request rather than linked: its TLS,
// Kerberos, LDAP and SSH dependencies would otherwise be mapped and initialised at the
// start of every process, the popup's included, which makes no request until a save.
// Only libcurl's headers are used at build time, for its types and constants.

#include <quillet/error.hpp>

#include <curl/curl.h>

namespace quillet::http {

// The libcurl functions the HTTP wrapper calls, taken from the opened library.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* text, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** text, unsigned int flags);
    void (*url_cleanup)(CURLU* handle);
    void (*free)(void* pointer);
};

// The library file looked for, libcurl's shared-object name found at build time.
const char* curl_library_name();

// Opens `name` and takes the functions above from it; the error names the file, and
// the missing function when the library is too old to have one.
Result<CurlLibrary> open_curl_library(const char* name);

// The process's libcurl: opened and globally initialised by the first call, which may
// come from any thread; that first outcome is every later call's too.
Result<const CurlLibrary*> curl_library();

}  // namespace quillet::http
