// The native audit log reader on any text: no crash, no sanitizer finding,
// and its own invariants hold: transactions come out in order, each from its
// A boundary through the Z boundary of the same id, the newest n are the
// last n of all, and every transaction becomes an event that can be written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/json/encode.hpp"

namespace {

namespace logs = gatewarden::logs;
namespace json = gatewarden::json;

using gatewarden::fuzz::require;

std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }
std::string_view lastLine(std::string_view s) {
  const std::size_t nl = s.rfind('\n');
  return nl == std::string_view::npos ? s : s.substr(nl + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const logs::NativeSpans s = logs::nativeTransactionSpans(text);
  const char* prevEnd = text.data();
  for (std::string_view span : s.spans) {
    require(span.data() >= prevEnd && span.data() + span.size() <= text.data() + text.size(), "spans out of order");
    prevEnd = span.data() + span.size();
    std::string_view a = firstLine(span), z = lastLine(span);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    require(logs::isNativeBoundary(a) && logs::isNativeBoundary(z), "a span not between boundaries");
    require(z.size() >= 3 && z[z.size() - 3] == 'Z', "a span that does not end with Z");
    require(z.substr(0, z.size() - 3) == (a.back() == '\r' ? a.substr(0, a.size() - 4) : a.substr(0, a.size() - 3)),
            "A and Z of different transactions");
  }
  require(s.spans.empty() || logs::hasNativeBoundary(text), "transactions without a boundary line");

  std::vector<json::Value> all;
  const std::size_t skipped = logs::forEachNativeTransaction(text, [&](json::Value&& v) { all.push_back(std::move(v)); });
  require(all.size() == s.spans.size() && skipped == s.skipped, "the walk and the spans disagree");
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    const std::vector<json::Value> newest = logs::newestNativeTransactions(text, n);
    const std::size_t want = all.size() < n ? all.size() : n;
    require(newest.size() == want, "the newest count is wrong");
    for (std::size_t i = 0; i < want; ++i) {
      require(newest[i] == all[all.size() - want + i], "the newest are not the last of all");
    }
  }
  for (const json::Value& obj : all) {
    require(obj.is_object() && obj.get("transaction").is_object(), "a transaction that is no object");
    logs::WAFAuditEvent ev = logs::wafEventFields(obj);
    require(ev.ruleCount == static_cast<int64_t>(ev.messages.size()), "ruleCount is not the number of messages");
    ev.raw = obj;
    require(json::Encode(ev).has_value(), "the event cannot be written");
  }
  return 0;
}
