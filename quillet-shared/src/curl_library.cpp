/*
 * Loads libcurl at run time with dlopen and binds each function the HTTP wrapper needs into a
 * CurlLibrary table of function pointers. open_curl_library resolves every symbol through take and
 * fails with the first one missing. curl_library wraps that in a function-local static, so the
 * load and global initialisation run once, and every later call gets that same outcome.
 */
#include "curl_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>


namespace quillet::http {
namespace {

// Stores dlsym's result in the slot even when it is null, and reports whether the symbol was
// found.
template <typename Function>
bool take(void* handle, const char* symbol, Function& slot) {
    slot = reinterpret_cast<Function>(::dlsym(handle, symbol));
    return slot != nullptr;
}

}  // namespace

const char* curl_library_name() { return QUILLET_CURL_LIBRARY; }

Result<CurlLibrary> open_curl_library(const char* name) {
    // Kept open for the life of the process: the calendar upload threads may still be
    // inside it when main returns.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();  // names the file it tried
        return fail(fmt::format("cannot load the HTTP library: {}", reason ? reason : name));
    }
    // Value-initialised, so any function not found stays a null pointer.
    CurlLibrary lib{};
    // Every take runs while this array is built, so all lookups finish before any check. The loop
    // below then reports the first missing function in listed order.
    const struct {
        const char* symbol;
        bool found;
    } symbols[] = {
        {"curl_global_init", take(handle, "curl_global_init", lib.global_init)},
        {"curl_easy_init", take(handle, "curl_easy_init", lib.easy_init)},
        {"curl_easy_cleanup", take(handle, "curl_easy_cleanup", lib.easy_cleanup)},
        {"curl_easy_setopt", take(handle, "curl_easy_setopt", lib.easy_setopt)},
        {"curl_easy_perform", take(handle, "curl_easy_perform", lib.easy_perform)},
        {"curl_easy_getinfo", take(handle, "curl_easy_getinfo", lib.easy_getinfo)},
        {"curl_easy_strerror", take(handle, "curl_easy_strerror", lib.easy_strerror)},
        {"curl_slist_append", take(handle, "curl_slist_append", lib.slist_append)},
        {"curl_slist_free_all", take(handle, "curl_slist_free_all", lib.slist_free_all)},
        {"curl_url", take(handle, "curl_url", lib.url)},
        {"curl_url_set", take(handle, "curl_url_set", lib.url_set)},
        {"curl_url_get", take(handle, "curl_url_get", lib.url_get)},
        {"curl_url_cleanup", take(handle, "curl_url_cleanup", lib.url_cleanup)},
        {"curl_free", take(handle, "curl_free", lib.free)},
    };
    for (const auto& s : symbols) {
        if (!s.found) {
            ::dlclose(handle);
            // The handle is closed and the partly filled table is dropped, so no pointers into the
            // unloaded library escape.
            return fail(fmt::format("cannot load the HTTP library: {} has no function {}", name, s.symbol));
        }
    }
    return lib;
}

Result<const CurlLibrary*> curl_library() {
    // curl_global_init is not thread-safe on its own, and the calendar upload threads
    // may make the first request.
    static const Result<CurlLibrary> library = [] {
        auto opened = open_curl_library(curl_library_name());
        if (opened) opened->global_init(CURL_GLOBAL_DEFAULT);
        return opened;
    }();
    // A failure is cached as well: later calls get the same message and never retry dlopen.
    if (!library) return fail(library.error());
    // Points into the static, so the table stays valid for the life of the process.
    return &*library;
}

}  // namespace quillet::http
