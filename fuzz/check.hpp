#pragma once
// What a fuzz target asserts beyond "does not crash": a broken property is
// reported with the input's size and aborts, so libFuzzer keeps the input
// as a crash artifact.
#include <cstdio>
#include <cstdlib>

namespace gatewarden::fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace gatewarden::fuzz

#define GW_FUZZ_REQUIRE(cond) \
  ((cond) ? static_cast<void>(0) : ::gatewarden::fuzz::failed(#cond, __FILE__, __LINE__))
