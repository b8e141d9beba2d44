// A large log window is walked in chunks: with windows of a few hundred MiB
// configured, the log documents, the overview and /metrics are answered
// while the agent's resident size stays within 64 MiB of its idle size.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/agent.hpp"
#include "tests/support/process_memory.hpp"

namespace gatewarden::testsupport {
namespace {

// Writes block to path until the file holds at least bytes; the number of
// times it was written.
std::size_t fill(const std::string& path, const std::string& block, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t n = 0;
  for (std::size_t written = 0; written < bytes; written += block.size(), ++n) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return n;
}

// Per log. A sanitizer build walks several times slower and its resident
// sizes are not judged, so it checks the same answers on smaller windows.
#ifdef GW_SANITIZED
constexpr std::size_t kWindowBytes = 24u << 20;
#else
constexpr std::size_t kWindowBytes = 192u << 20;
#endif

TEST(StreamedWindowAgent, LargeWindowsKeepTheResidentSizeNearIdle) {
  TempDir dir;
  std::string access, audit;
  constexpr int kLinesPerBlock = 2000;
  for (int i = 0; i < kLinesPerBlock; ++i) {
    access += R"({"time_local":"10/Oct/2024:13:55:36 +0000","remote_addr":"198.51.100.)" + std::to_string(i % 200 + 1) +
              R"(","request_method":"GET","request_uri":"/p/)" + std::to_string(i) +
              R"(","status":)" + (i % 10 == 0 ? "404" : "200") +
              R"(,"body_bytes_sent":1234,"request_time":0.012,"http_user_agent":"agent/)" + std::to_string(i % 7) +
              "\"}\n";
    audit += R"({"transaction":{"unique_id":"tx-)" + std::to_string(i) + R"(","client_ip":"203.0.113.)" +
             std::to_string(i % 100 + 1) +
             R"(","time_stamp":"Wed May  1 10:00:00 2024","request":{"method":"GET","uri":"/x?id=1%27"},"response":{"http_code":)" +
             (i % 4 == 0 ? "403" : "200") +
             R"(},"messages":[{"message":"SQL Injection Attack Detected","details":{"ruleId":"942100","severity":"2","tags":["attack-sqli"]}}]}})" +
             "\n";
  }
  const std::string accessPath = dir.path() + "/access.jsonl", auditPath = dir.path() + "/audit.log";
  const std::size_t accessBlocks = fill(accessPath, access, kWindowBytes);
  const std::size_t auditBlocks = fill(auditPath, audit, kWindowBytes);

  AgentOptions o;
  // No request deadline: a loaded machine must not cut the walks short.
  o.configYaml = "server:\n  requestTimeout: 0\nlogs:\n  accessLogAnalytics:\n    path: " + accessPath + "\n    maxReadBytes: " +
                 std::to_string(2 * kWindowBytes) + "\n  wafAuditLogAnalytics:\n    path: " + auditPath +
                 "\n    maxReadBytes: " + std::to_string(2 * kWindowBytes) + "\n";
  Agent a(o);
  ASSERT_EQ(a.Get("/gatewarden/api/v1/health").status, 200);
  const long idleKiB = RssOf(a.pid()).now;

  // Counting pages over the whole windows (a deep one takes a second walk),
  // a filtered audit page, the summaries behind the overview, /metrics.
  const std::size_t accessLines = accessBlocks * kLinesPerBlock, auditEvents = auditBlocks * kLinesPerBlock;
  HttpResponse page = a.Get("/gatewarden/api/v1/nginx/logs/page?limit=200&offset=" + std::to_string(accessLines / 2));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"totalAvailableInWindow\": " + std::to_string(accessLines)), std::string::npos)
      << page.body.substr(0, 400);
  HttpResponse audits = a.Get("/gatewarden/api/v1/waf/audit/page?limit=200&offset=1000");
  ASSERT_EQ(audits.status, 200);
  EXPECT_NE(audits.body.find("\"totalAvailableInWindow\": " + std::to_string(auditEvents)), std::string::npos)
      << audits.body.substr(0, 400);
  HttpResponse blocked = a.Get("/gatewarden/api/v1/waf/audit/page?limit=50&status=403&offset=" +
                                 std::to_string(auditEvents / 8));
  ASSERT_EQ(blocked.status, 200);
  EXPECT_NE(blocked.body.find("\"totalAvailableInWindow\": " + std::to_string(auditEvents / 4)), std::string::npos)
      << blocked.body.substr(0, 400);
  for (const char* target : {"/gatewarden/api/v1/overview", "/gatewarden/api/v1/waf/dashboard", "/metrics",
                             "/gatewarden/api/v1/nginx/logs/summary", "/gatewarden/api/v1/waf/timeline"}) {
    HttpResponse r = a.Get(target);
    EXPECT_EQ(r.status, 200) << target;
  }
  const Rss after = RssOf(a.pid());
  std::printf("[ figures  ] windows of %zu MiB each: resident idle %ld MiB, peak %ld MiB, now %ld MiB\n",
              kWindowBytes >> 20, idleKiB / 1024, after.peak / 1024, after.now / 1024);
  EXPECT_TRUE(a.Running());
#ifdef GW_SANITIZED
  GTEST_SKIP() << "resident sizes are not checked in a sanitizer build (its allocator quarantines freed memory)";
#endif
  EXPECT_LE(after.peak, idleKiB + 64 * 1024) << "a large window raised the resident size beyond 64 MiB above idle";
}

}  // namespace
}  // namespace gatewarden::testsupport
