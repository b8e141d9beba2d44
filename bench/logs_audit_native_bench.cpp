// The native audit log reader against the JSON reader on the same traffic:
// the stock edge's recording (tests/fixtures/stock/: the same transactions
// in ModSecurity's native log and in its JSON log) repeated, with fresh
// transaction ids, until the native log fills the audit window; the JSON log
// holds the same transactions. Each round turns every transaction of the
// window into its event (what the filtered views do) with each reader, and
// reads the newest page (200) from each file's end; rounds alternate, so
// machine noise hits both alike. Medians, throughput and ratios are printed.
//
// usage: logs_audit_native_bench <fixture dir> [rounds] [window bytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/median.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/tail.hpp"

namespace {

using gatewarden::benchsupport::Median;

namespace logs = gatewarden::logs;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each recorded native transaction and the JSON line of the same id.
struct Pair {
  std::string native, json, id;
};

std::vector<Pair> pairs(const std::string& dir) {
  const std::string native = readFile(dir + "/audit-native.log");
  const std::string jsonText = readFile(dir + "/audit.jsonl");
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < jsonText.size();) {
    std::size_t nl = jsonText.find('\n', p);
    if (nl == std::string::npos) nl = jsonText.size();
    lines.push_back(jsonText.substr(p, nl - p));
    p = nl + 1;
  }
  std::vector<Pair> out;
  for (std::string_view span : logs::nativeTransactionSpans(native).spans) {
    const std::string id = logs::nestedString(logs::nativeTransactionObject(span), {"transaction", "unique_id"});
    for (const std::string& l : lines) {
      if (l.find("\"unique_id\":\"" + id + "\"") != std::string::npos) out.push_back({std::string(span) + "\n", l + "\n", id});
    }
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

std::size_t eventsOf(std::string_view text, bool native) {
  std::size_t n = 0, rules = 0;
  auto each = [&](gatewarden::json::Value&& obj) {
    const logs::WAFAuditEvent ev = logs::wafEventFields(obj);
    rules += ev.messages.size();
    ++n;
  };
  if (native) logs::forEachNativeTransaction(text, each);
  else logs::forEachObject(text, each);
  return rules > 0 ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fixture dir> [rounds] [window bytes]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::size_t window = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8u * 1048576u;
  const std::vector<Pair> recorded = pairs(argv[1]);
  if (recorded.empty()) {
    std::fprintf(stderr, "no transactions in %s\n", argv[1]);
    return 1;
  }
  std::string native, json;
  std::size_t transactions = 0;
  while (native.size() < window) {
    const Pair& p = recorded[transactions % recorded.size()];
    char id[32];
    std::snprintf(id, sizeof id, "bx%08zu", transactions);
    native += replaceAll(p.native, p.id, id);
    json += replaceAll(p.json, "\"" + p.id + "\"", std::string("\"") + id + "\"");
    ++transactions;
  }
  char tmpl[] = "/tmp/gw-native-bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string nativePath = dir + "/audit-native.log", jsonPath = dir + "/audit.jsonl";
  std::ofstream(nativePath, std::ios::binary) << native;
  std::ofstream(jsonPath, std::ios::binary) << json;

  std::vector<double> tNative, tJSON, tNewestNative, tNewestJSON;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool isNative = (side + r) % 2 == 0;
      auto t0 = Clock::now();
      const std::size_t n = eventsOf(isNative ? native : json, isNative);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (n != transactions) {
        std::fprintf(stderr, "%s reader found %zu of %zu transactions\n", isNative ? "native" : "JSON", n, transactions);
        return 1;
      }
      (isNative ? tNative : tJSON).push_back(ms);

      t0 = Clock::now();
      const gatewarden::util::Context ctx = gatewarden::util::Context::Background();
      const logs::TailObjects page = isNative ? logs::readNewestNativeTransactions(ctx, nativePath, 1 << 30, 200)
                                              : logs::readNewestObjects(ctx, jsonPath, 1 << 30, 200);
      const double pms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (page.err || page.objects.size() != 200) {
        std::fprintf(stderr, "the newest page was not read\n");
        return 1;
      }
      (isNative ? tNewestNative : tNewestJSON).push_back(pms);
    }
  }
  std::remove(nativePath.c_str());
  std::remove(jsonPath.c_str());
  std::remove(dir.c_str());

  const double mn = Median(tNative), mj = Median(tJSON);
  std::printf("audit readers, %zu transactions (%d recorded pairs), native window %.1f MiB, JSON %.1f MiB, %d rounds\n",
              transactions, static_cast<int>(recorded.size()), native.size() / 1048576.0, json.size() / 1048576.0,
              rounds);
  std::printf("  every event of the window   native %8.2f ms (%9.0f tx/s)   JSON %8.2f ms (%9.0f tx/s)\n", mn,
              transactions / (mn / 1000), mj, transactions / (mj / 1000));
  std::printf("  throughput ratio native/JSON: %.2fx (goal >= 0.80x)\n", mj / mn);
  const double pn = Median(tNewestNative), pj = Median(tNewestJSON);
  std::printf("  newest 200 from the file end native %6.2f ms   JSON %6.2f ms   ratio native/JSON throughput %.2fx\n",
              pn, pj, pj / pn);
  return 0;
}
