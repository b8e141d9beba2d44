// The stub_status page reader on any text: a page it accepts has seven
// non-negative counters and reads back the same when written out as nginx
// writes it; a page it refuses leaves the record alone and gives a short
// error of printable text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/collectors/nginx/stub_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nginx = gatewarden::nginx;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  nginx::StubStatus s;
  s.Active = -1;
  const gatewarden::util::Error err = nginx::parseStubStatus(page, s);
  if (err) {
    GW_FUZZ_REQUIRE(s.Active == -1);
    GW_FUZZ_REQUIRE(!err->empty() && err->size() < 300);
    for (char c : *err) GW_FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    return 0;
  }
  for (int64_t v : {s.Active, s.Accepted, s.Handled, s.Requests, s.Reading, s.Writing, s.Waiting}) GW_FUZZ_REQUIRE(v >= 0);
  const std::string again = "Active connections: " + std::to_string(s.Active) +
                            " \nserver accepts handled requests\n " + std::to_string(s.Accepted) + " " +
                            std::to_string(s.Handled) + " " + std::to_string(s.Requests) + " \nReading: " +
                            std::to_string(s.Reading) + " Writing: " + std::to_string(s.Writing) +
                            " Waiting: " + std::to_string(s.Waiting) + " \n";
  nginx::StubStatus t;
  GW_FUZZ_REQUIRE(!nginx::parseStubStatus(again, t));
  GW_FUZZ_REQUIRE(t.Active == s.Active && t.Accepted == s.Accepted && t.Handled == s.Handled &&
                  t.Requests == s.Requests && t.Reading == s.Reading && t.Writing == s.Writing &&
                  t.Waiting == s.Waiting);
  return 0;
}
