// The JSON reader in both number modes, and the writer on what it read:
// whatever the reader accepts, the writer writes; what the writer wrote reads
// back to the same document, and writing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = gatewarden::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (json::NumberMode mode : {json::NumberMode::Literal, json::NumberMode::Float64}) {
    json::ParseResult read = json::Parse(text, mode);
    if (read.err) {
      GW_FUZZ_REQUIRE(read.value.is_null());
      GW_FUZZ_REQUIRE(!read.err->empty());
      continue;
    }
    const std::optional<std::string> written = json::Encode(read.value);
    GW_FUZZ_REQUIRE(written.has_value());

    json::ParseResult again = json::Parse(*written, mode);
    GW_FUZZ_REQUIRE(!again.err);
    GW_FUZZ_REQUIRE(again.value == read.value);
    GW_FUZZ_REQUIRE(json::Encode(again.value) == written);
  }
  return 0;
}
