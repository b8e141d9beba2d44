#pragma once
// What a fuzz target asserts beyond "does not crash": a broken property is
// reported with the input's size and aborts, so libFuzzer keeps the input
// as a crash artifact.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace gatewarden::fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// The property cond, stated in words as what; a broken one names the line
// of the call.
inline void require(bool cond, const char* what, std::source_location at = std::source_location::current()) {
  if (!cond) failed(what, at.file_name(), static_cast<int>(at.line()));
}

}  // namespace gatewarden::fuzz

#define GW_FUZZ_REQUIRE(cond) \
  ((cond) ? static_cast<void>(0) : ::gatewarden::fuzz::failed(#cond, __FILE__, __LINE__))
