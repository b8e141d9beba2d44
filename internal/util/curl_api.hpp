#pragma once
// libcurl, loaded on the first fetch: an agent that never fetches does not
// carry it, and the TLS and authentication libraries behind it, in memory.
#include <curl/curl.h>

#include <string>

namespace gatewarden::util {

struct CurlAPI {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The loaded and globally initialised library, or nullptr with err saying
// why it could not be loaded. Loading happens once per process.
const CurlAPI* curlAPI(std::string* err = nullptr);

}  // namespace gatewarden::util
