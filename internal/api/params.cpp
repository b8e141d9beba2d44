/*
 * Reads paging and on/off query parameters. Numbers are taken from a leading integer, and a bad
 * number falls back to a default rather than failing. Only switchParam reports an unreadable
 * value, as nullopt, so that handlers can answer 400.
 */
#include "internal/api/params.hpp"
#include "internal/util/text.hpp"

#include <string>

namespace gatewarden::api {

namespace {


// Leading decimal integer: optional sign, digits, rest ignored. No digit or
// beyond 64 bits gives 0.
int64_t leadingInt(const std::string& s) {
  util::LeadingInt n = util::ParseLeadingInt(s);
  // For example, "12abc" gives 12, while "abc" and a value past 64 bits both give 0.
  return n.digits && !n.overflow ? n.value : 0;
}

}  // namespace

int64_t limitParam(const httpd::Request& r, int64_t d) {
  std::string t = std::string(util::TrimSpace(r.Query("limit")));
  if (t.empty()) return d;
  int64_t v = leadingInt(t);
  // "0", "-5" and "x" all fall back to d; "5000" is cut to 1000.
  if (v < 1) v = d;
  if (v > 1000) v = 1000;
  return v;
}

int64_t offsetParam(const httpd::Request& r) {
  std::string t = std::string(util::TrimSpace(r.Query("offset")));
  // "cursor" is read only when "offset" is empty or absent.
  if (t.empty()) t = std::string(util::TrimSpace(r.Query("cursor")));
  int64_t v = leadingInt(t);
  return v < 0 ? 0 : v;
}

std::optional<bool> switchParam(const httpd::Request& r, const char* name) {
  const std::string t = util::ToLowerASCII(util::TrimSpace(r.Query(name)));
  if (t == "1" || t == "true" || t == "yes") return true;
  if (t.empty() || t == "0" || t == "false" || t == "no") return false;
  return std::nullopt;
}

bool wantRecent(const httpd::Request& r) { return switchParam(r, "recent").value_or(false); }

}  // namespace gatewarden::api
