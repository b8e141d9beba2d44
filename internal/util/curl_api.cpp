/*
 * Loads libcurl at run time and fills one process-wide table of function pointers. The first call
 * to curlAPI does the loading under call_once. Later calls only read the saved outcome, so a
 * failed load is never retried and every caller gets the same error text.
 */
#include "internal/util/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace gatewarden::util {

namespace {

// Looks up one symbol and casts it to the pointer type of fn. On a miss it writes an error naming
// that symbol and returns false.
template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& err) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr) err = std::string("libcurl: missing symbol ") + name;
  return fn != nullptr;
}

}  // namespace

const CurlAPI* curlAPI(std::string* errOut) {
  static CurlAPI api{};
  static std::string loadErr;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      loadErr = std::string("libcurl: ") + (e ? e : "cannot be loaded");
      return;
    }
    decltype(&::curl_global_init) global_init = nullptr;
    // The && chain stops at the first missing symbol, so loadErr names only that one and the later
    // entries stay null.
    bool all = bind(lib, "curl_global_init", global_init, loadErr) &&
               bind(lib, "curl_easy_init", api.easy_init, loadErr) &&
               bind(lib, "curl_easy_cleanup", api.easy_cleanup, loadErr) &&
               bind(lib, "curl_easy_reset", api.easy_reset, loadErr) &&
               bind(lib, "curl_easy_setopt", api.easy_setopt, loadErr) &&
               bind(lib, "curl_easy_getinfo", api.easy_getinfo, loadErr) &&
               bind(lib, "curl_easy_strerror", api.easy_strerror, loadErr) &&
               bind(lib, "curl_multi_init", api.multi_init, loadErr) &&
               bind(lib, "curl_multi_cleanup", api.multi_cleanup, loadErr) &&
               bind(lib, "curl_multi_add_handle", api.multi_add_handle, loadErr) &&
               bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, loadErr) &&
               bind(lib, "curl_multi_perform", api.multi_perform, loadErr) &&
               bind(lib, "curl_multi_poll", api.multi_poll, loadErr) &&
               bind(lib, "curl_multi_info_read", api.multi_info_read, loadErr) &&
               bind(lib, "curl_multi_strerror", api.multi_strerror, loadErr);
    if (!all) return;
    // Global initialisation runs only after every symbol is bound; if it fails, ok stays false.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loadErr = "libcurl: global initialisation failed";
      return;
    }
    ok = true;
  });
  if (!ok && errOut != nullptr) *errOut = loadErr;
  return ok ? &api : nullptr;
}

}  // namespace gatewarden::util
