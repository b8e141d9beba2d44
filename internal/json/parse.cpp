#include "internal/json/parse.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <iterator>
#include <tuple>
#include <vector>

#include "internal/json/access.hpp"
#include "internal/json/utf8.hpp"
#include "internal/json/value_builder.hpp"

namespace gatewarden::json {

namespace {

namespace bj = boost::json;
using detail::Builder;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    if (!isHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text with every \u escape of an unpaired UTF-16 surrogate replaced by
// \ufffd (same length, so offsets stay put): Boost would refuse the text,
// and the document reads such an escape as U+FFFD; nullopt when there is none (the usual case: the text is
// only scanned for backslashes, not copied).
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    const void* bs = std::memchr(text.data() + i, '\\', n - i);
    if (bs == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(bs) - text.data());
    if (i + 1 >= n) break;
    if (text[i + 1] != 'u' || i + 6 > n) {
      i += 2;
      continue;
    }
    int u = hex4(text.data() + i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 6;
      continue;
    }
    if (u <= 0xDBFF && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int lo = hex4(text.data() + i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

std::string describeChar(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7f) std::snprintf(buf, sizeof buf, "'%c'", c);
  else std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// ---- stack room ----
//
// Boost's parser calls itself once per level of nesting. Measured with g++
// 12 for kMaxDepth levels: about 95 bytes a level at -O2/-O3 (close to 1 MiB
// in all), under 200 at -O0, 300 to 400 with AddressSanitizer at -O1. The
// allowance below leaves room for other compilers and options.
#if defined(__SANITIZE_ADDRESS__)
#define GW_JSON_FAT_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define GW_JSON_FAT_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define GW_JSON_FAT_FRAMES 1
#endif
#ifdef GW_JSON_FAT_FRAMES
constexpr std::size_t kStackPerLevel = 1024;
#else
constexpr std::size_t kStackPerLevel = 384;
#endif
constexpr std::size_t kStackNeeded = kMaxDepth * kStackPerLevel + (128u << 10);

// The lowest address of the calling thread's stack, or nullptr when unknown.
const char* stackLow() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? static_cast<const char*>(addr) : nullptr;
#else
  return nullptr;
#endif
}

// Bytes of stack left below the caller (the stack grows down); SIZE_MAX when
// it cannot be told.
std::size_t stackRoom() {
  thread_local const char* const low = stackLow();
  if (low == nullptr) return std::size_t(-1);
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  return here > low ? static_cast<std::size_t>(here - low) : 0;
}

// One pass of the parser over input (already free of lone surrogates).
ParseResult parseHere(std::string_view input, NumberMode mode, bool checkText, const ParseOptions& options,
                      std::size_t maxDepth) {
  bj::parse_options opt;
  opt.max_depth = maxDepth;
  opt.allow_invalid_utf8 = true;  // repaired by the builder when checkText
  bj::basic_parser<Builder> p(opt, mode, checkText, options);
  bj::error_code ec;
  const std::size_t used = p.write_some(false, input.data(), input.size(), ec);
  if (!ec) return ParseResult{p.handler().release(), std::nullopt};
  ParseResult r;
  if (p.handler().stopped()) {
    r.err = *p.handler().stopped();
  } else if (ec == bj::error::too_deep) {
    r.err = "exceeded max depth";
  } else if (ec == bj::error::incomplete || used >= input.size()) {
    r.err = "unexpected end of JSON input";
  } else {
    r.err = "invalid character " + describeChar(static_cast<unsigned char>(input[used])) + " at offset " +
            std::to_string(used) + " (" + ec.message() + ")";
  }
  return r;
}

}  // namespace

ParseResult Parse(std::string_view text, NumberMode mode, const ParseOptions& options) {
  // Both repairs are decided before the one pass: escaped lone surrogates
  // are rewritten (only texts that have any are copied), and strings are
  // checked for bad UTF-8 only when the text as a whole is not valid (a scan
  // far cheaper than the parse).
  const std::optional<std::string> patched = replaceLoneSurrogates(text);
  const std::string_view input = patched ? std::string_view(*patched) : text;
  const bool checkText = !detail::validUTF8(input);

  const std::size_t room = stackRoom();
  if (room >= kStackNeeded) return parseHere(input, mode, checkText, options, kMaxDepth);
  // Less than that is enough for a text that cannot nest deep: not deeper
  // than half its length, nor than its number of opening brackets.
  std::size_t levels = input.size() / 2 + 1;
  if (levels > kMaxDepth) {
    levels = 0;
    for (const char c : input) levels += (c == '[') | (c == '{');
  }
  if (room >= std::min(levels, kMaxDepth) * kStackPerLevel + (128u << 10)) {
    return parseHere(input, mode, checkText, options, kMaxDepth);
  }

  // Too little stack here for a document this deep: read on a helper thread
  // with enough. (Only on threads started with a small stack.)
  struct Job {
    std::string_view input;
    NumberMode mode;
    bool checkText;
    const ParseOptions* options;
    ParseResult result;
    std::exception_ptr failure;
  } job{input, mode, checkText, &options, {}, nullptr};
  pthread_attr_t attr;
  bool started = false;
  pthread_t th;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kStackNeeded + (256u << 10)) == 0) {
      auto run = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = parseHere(j->input, j->mode, j->checkText, *j->options, kMaxDepth);
        } catch (...) {
          j->failure = std::current_exception();
        }
        return nullptr;
      };
      started = pthread_create(&th, &attr, run, &job) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(th, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::move(job.result);
  }
  // No thread to be had: read here, as deep as the stack left allows; a
  // deeper document fails with the depth error instead of overflowing.
  const std::size_t margin = 64u << 10;
  const std::size_t depth = room > margin ? (room - margin) / kStackPerLevel : 1;
  return parseHere(input, mode, checkText, options, std::max<std::size_t>(1, std::min(depth, kMaxDepth)));
}

}  // namespace gatewarden::json
