// nginx's combined access lines through the log_format matcher on one core,
// against the JSON access reader on the same requests logged as JSON lines,
// rounds alternating so that machine noise hits all alike; median lines per
// second and the ratios are printed.
//   - match: the matcher alone (the field views of each line);
//   - decode: match plus the object the event builder reads;
//   - window: a whole window's text, every line matched, as the page route
//     counts it;
//   - JSON: the same window of JSON lines walked by the JSON reader.
//
// usage: logs_access_format_bench [lines] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/median.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/tail.hpp"

namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;
namespace logs = gatewarden::logs;

// A realistic mix: IPv4 and IPv6 clients, several methods and statuses,
// long browser user agents, query strings, referers, some escaped bytes.
void makeTraffic(std::size_t n, std::string& combined, std::string& jsonl) {
  static const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/7.88.1",
      "sqlmap/1.7 \\x22probe\\x22", "Googlebot/2.1 (+http://www.google.com/bot.html)"};
  static const char* agentsJSON[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/7.88.1",
      "sqlmap/1.7 \\\"probe\\\"", "Googlebot/2.1 (+http://www.google.com/bot.html)"};
  static const char* methods[] = {"GET", "GET", "GET", "POST", "HEAD"};
  static const int statuses[] = {200, 200, 200, 304, 404, 403, 502, 200};
  unsigned x = 12345;
  auto rnd = [&] { return x = x * 1103515245u + 12345u, (x >> 8); };
  char buf[1024];
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = rnd();
    std::string addr = (r % 5 == 0) ? "2001:db8::" + std::to_string(r % 4096)
                                    : "198.51." + std::to_string(r % 200) + "." + std::to_string((r >> 8) % 250);
    const char* m = methods[r % 5];
    const int st = statuses[(r >> 3) % 8];
    const unsigned bytes = (r >> 5) % 50000;
    const std::string uri = "/shop/item/" + std::to_string(r % 10000) + "?ref=campaign&id=" + std::to_string(i);
    const std::string ref = (r % 3 == 0) ? "-" : "https://www.example.com/search?q=item+" + std::to_string(r % 97);
    const unsigned ua = (r >> 11) % 5;
    const int sec = static_cast<int>(i % 60), min = static_cast<int>((i / 60) % 60);
    std::snprintf(buf, sizeof buf, "%s - - [16/Dec/2026:12:%02d:%02d +0000] \"%s %s HTTP/1.1\" %d %u \"%s\" \"%s\"\n",
                  addr.c_str(), min, sec, m, uri.c_str(), st, bytes, ref.c_str(), agents[ua]);
    combined += buf;
    std::snprintf(buf, sizeof buf,
                  "{\"time\":\"2026-12-16T12:%02d:%02d+00:00\",\"remote_addr\":\"%s\",\"method\":\"%s\","
                  "\"request_uri\":\"%s\",\"protocol\":\"HTTP/1.1\",\"status\":%d,\"body_bytes_sent\":%u,"
                  "\"referer\":\"%s\",\"user_agent\":\"%s\"}\n",
                  min, sec, addr.c_str(), m, uri.c_str(), st, bytes, ref == "-" ? "" : ref.c_str(), agentsJSON[ua]);
    jsonl += buf;
  }
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  std::string combined, jsonl;
  makeTraffic(n, combined, jsonl);
  const logs::AccessFormat f = logs::compileAccessFormat("combined");
  const logs::AccessLineMatcher& m = *f.matcher;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < combined.size();) {
    const std::size_t nl = combined.find('\n', pos);
    lines.emplace_back(combined.data() + pos, nl - pos);
    pos = nl + 1;
  }

  // Every line must match and decode, and the JSON reader must see as many.
  std::size_t matched = 0;
  logs::AccessLine l;
  for (auto line : lines) matched += m.match(line, l);
  const std::size_t jsonObjects = logs::forEachObject(jsonl, [](gatewarden::json::Value&&) {});
  if (matched != n || jsonObjects != n) {
    std::fprintf(stderr, "matched %zu and JSON objects %zu of %zu lines\n", matched, jsonObjects, n);
    return 1;
  }

  std::vector<double> tMatch, tDecode, tWindow, tJSON;
  volatile std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    tMatch.push_back(seconds([&] {
      std::size_t k = 0;
      logs::AccessLine a;
      for (auto line : lines) k += m.match(line, a) ? a[logs::AccessField::Status].size() : 0;
      sink = sink + k;
    }));
    tDecode.push_back(seconds([&] {
      std::size_t k = 0;
      gatewarden::json::Value v;
      for (auto line : lines) k += m.decode(line, v);
      sink = sink + k;
    }));
    tWindow.push_back(seconds([&] {
      logs::AccessLine a;
      logs::LineSpans s = logs::lineSpans(combined, [&](std::string_view line) { return m.match(line, a); });
      sink = sink + s.spans.size();
    }));
    tJSON.push_back(seconds([&] { sink = sink + logs::forEachObject(jsonl, [](gatewarden::json::Value&&) {}); }));
  }
  const double match = n / Median(tMatch), decode = n / Median(tDecode), window = n / Median(tWindow),
               json = n / Median(tJSON);
  std::printf("combined access lines through the matcher, one core, %zu lines (%.1f MiB), %d rounds:\n", n,
              combined.size() / 1048576.0, rounds);
  std::printf("  match:              %12.0f lines/s  (goal >= 1,000,000)\n", match);
  std::printf("  match + object:     %12.0f lines/s\n", decode);
  std::printf("  window, counted:    %12.0f lines/s\n", window);
  std::printf("  JSON reader, same requests as JSON lines (%.1f MiB): %12.0f lines/s\n", jsonl.size() / 1048576.0,
              json);
  std::printf("  ratio match/JSON %.1fx, match+object/JSON %.1fx, window/JSON %.1fx\n", match / json, decode / json,
              window / json);
  return 0;
}
