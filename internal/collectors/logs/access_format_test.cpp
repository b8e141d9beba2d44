#include "internal/collectors/logs/access_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/util/context.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/run.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

const AccessLineMatcher& compiled(const std::string& setting) {
  static std::vector<AccessFormat> keep;
  keep.push_back(compileAccessFormat(setting));
  EXPECT_FALSE(keep.back().err) << setting << ": " << *keep.back().err;
  EXPECT_FALSE(keep.back().json);
  return *keep.back().matcher;
}

std::string field(const json::Value& o, const char* key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return "<absent>";
  return v->is_string() ? v->as_string() : util::AnyToText(*v);
}

TEST(AccessFormatCompile, Settings) {
  struct Case {
    std::string setting;
    bool json;
    std::string err;  // part of the error; empty: none
  };
  const std::vector<Case> cases = {
      {"json", true, ""},
      {"  json  ", true, ""},
      {"'json'", true, ""},
      {"JSON", true, ""},
      {"Combined", false, ""},
      {"combined", false, ""},
      {"\"combined\"", false, ""},
      {"'$remote_addr [$time_local] ' '\"$request\" $status'", false, ""},
      {"escape=default '$remote_addr $status'", false, ""},
      {"${remote_addr}:${status}", false, ""},
      {"$status$body_bytes_sent", false, ""},  // digits end where a non-digit begins
      {"$scheme://$host$request_uri", false, ""},
      {"", false, "empty format"},
      {"   ", false, "empty format"},
      {"''", false, "empty format"},
      {"'$remote_addr $status", false, "unbalanced quote"},
      {"'$remote_addr' x", false, "outside the quotes"},
      {"${remote_addr", false, "unbalanced brace"},
      {"$remote_user [$time_iso] $foo", false, "no variable the agent reads"},
      {"no variables here", false, "no variable the agent reads"},
      {"$remote_addr$remote_user", false, "follow each other"},
      {"$http_user_agent$status", false, "follow each other"},
      {"escape=json '$remote_addr'", false, "escape=json is not supported"},
      {"auto", false, "auto is resolved from nginx -T"},
  };
  for (const Case& c : cases) {
    AccessFormat f = compileAccessFormat(c.setting);
    EXPECT_EQ(f.json, c.json) << c.setting;
    if (c.err.empty()) {
      EXPECT_FALSE(f.err) << c.setting << ": " << f.err.value_or("");
      EXPECT_EQ(f.matcher != nullptr, !c.json) << c.setting;
    } else {
      ASSERT_TRUE(f.err) << c.setting;
      EXPECT_NE(f.err->find(c.err), std::string::npos) << c.setting << ": " << *f.err;
      EXPECT_EQ(f.matcher, nullptr) << c.setting;
    }
  }
}

TEST(AccessFormatMatch, CombinedLinesAsNginxWritesThem) {
  const AccessLineMatcher& m = compiled("combined");
  json::Value o;
  // Quotes, backslashes, a control byte and UTF-8 written as \xHH.
  ASSERT_TRUE(m.decode(
      "203.0.113.9 - bob [16/Dec/2026:23:51:54 +0100] \"GET /search?q=\\x22x\\x5Cy\\x22&city=G\\xC3\\xB6teborg "
      "HTTP/1.1\" 404 153 \"http://r.example/\\x22a\\x5C\\x5Cb\\x22\" \"Bot\\x01 \\x22v2\\x22 \\xC3\\xA9t\\xC3\\xA9\"\r",
      o));
  EXPECT_EQ(field(o, "remote_addr"), "203.0.113.9");
  EXPECT_EQ(field(o, "time"), "2026-12-16T23:51:54+01:00");
  EXPECT_EQ(field(o, "method"), "GET");
  EXPECT_EQ(field(o, "request_uri"), "/search?q=\"x\\y\"&city=G\xC3\xB6teborg");
  EXPECT_EQ(field(o, "protocol"), "HTTP/1.1");
  EXPECT_EQ(field(o, "status"), "404");
  EXPECT_EQ(field(o, "body_bytes_sent"), "153");
  EXPECT_EQ(field(o, "referer"), "http://r.example/\"a\\\\b\"");
  EXPECT_EQ(field(o, "user_agent"), "Bot\x01 \"v2\" \xC3\xA9t\xC3\xA9");

  // "-" is an empty value: the key is left out, as the JSON log's "" reads.
  ASSERT_TRUE(m.decode("::1 - - [01/Jan/2024:00:00:00 -0530] \"GARBAGE\\x01LINE\" 400 157 \"-\" \"-\"", o));
  EXPECT_EQ(field(o, "remote_addr"), "::1");
  EXPECT_EQ(field(o, "time"), "2024-01-01T00:00:00-05:30");
  EXPECT_EQ(field(o, "method"), "<absent>");  // no request line to split
  EXPECT_EQ(field(o, "request"), "GARBAGE\x01LINE");
  EXPECT_EQ(field(o, "referer"), "<absent>");
  EXPECT_EQ(field(o, "user_agent"), "<absent>");

  // A request line with blanks in its target, and HTTP/0.9 without protocol.
  ASSERT_TRUE(m.decode("1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET /two words HTTP/1.1\" 400 1 \"-\" \"-\"", o));
  EXPECT_EQ(field(o, "request_uri"), "/two words");
  EXPECT_EQ(field(o, "protocol"), "HTTP/1.1");
  ASSERT_TRUE(m.decode("1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET /old\" 200 1 \"-\" \"-\"", o));
  EXPECT_EQ(field(o, "request_uri"), "/old");
  EXPECT_EQ(field(o, "protocol"), "<absent>");
}

TEST(AccessFormatMatch, HostileAndForeignLinesDoNotMatch) {
  const AccessLineMatcher& m = compiled("combined");
  const std::string good = "1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"curl/8\"";
  AccessLine l;
  ASSERT_TRUE(m.match(good, l));
  const std::vector<std::string> bad = {
      "",
      "{\"remote_addr\":\"1.2.3.4\",\"status\":200}",
      good.substr(0, good.size() - 1),                 // truncated before the last quote
      good.substr(0, 40),                               // truncated in the time
      good + " \"extra\"",                              // more fields than the format
      "1.2.3.4 - - 01/Jan/2024:00:00:00 +0000 \"GET / HTTP/1.1\" 200 5 \"-\" \"curl/8\"",  // no brackets
      std::string("1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET /\0 HTTP/1.1\" 200 5 \"-\"", 60),
  };
  for (const std::string& line : bad) EXPECT_FALSE(m.match(line, l)) << line;

  // A NUL byte inside a value is just a byte; a very long value is matched
  // in one pass.
  std::string nul = good;
  nul.insert(nul.find("curl"), std::string("\0", 1));
  json::Value o;
  ASSERT_TRUE(m.decode(nul, o));
  EXPECT_EQ(field(o, "user_agent"), std::string("\0curl/8", 7));
  std::string huge = good;
  huge.insert(huge.find("curl"), std::string(4 << 20, 'A'));
  ASSERT_TRUE(m.decode(huge, o));
  EXPECT_EQ(field(o, "user_agent").size(), (4u << 20) + 6);
  EXPECT_FALSE(m.match(huge.substr(0, huge.size() - 1), l));
}

TEST(AccessFormatMatch, CustomFormatWithUpstreamLists) {
  const AccessLineMatcher& m = compiled(
      "'$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent ' "
      "'\"$http_referer\" \"$http_user_agent\" $request_time $upstream_addr ' "
      "'$upstream_status $upstream_response_time $upstream_cache_status $host $request_id'");
  json::Value o;
  ASSERT_TRUE(m.decode(
      "127.0.0.1 - - [16/Dec/2026:23:51:50 +0000] \"GET /broken/path HTTP/1.1\" 502 157 \"-\" \"curl/7.88.1\" "
      "0.001 127.0.0.1:55441, 127.0.0.1:47709 : 10.0.0.1:80 502, 502 : 200 0.001, 0.000 : 0.002 - 127.0.0.1 3eb8fd",
      o));
  EXPECT_EQ(field(o, "upstream_addr"), "127.0.0.1:55441, 127.0.0.1:47709 : 10.0.0.1:80");
  EXPECT_EQ(field(o, "upstream_status"), "502, 502 : 200");
  EXPECT_EQ(field(o, "upstream_response_time"), "0.001, 0.000 : 0.002");
  EXPECT_EQ(field(o, "upstream_cache_status"), "<absent>");
  EXPECT_EQ(field(o, "host"), "127.0.0.1");
  EXPECT_EQ(field(o, "request_id"), "3eb8fd");
  EXPECT_EQ(field(o, "request_time"), "0.001");
  ASSERT_TRUE(o.find("request_time")->is_number());
  ASSERT_TRUE(o.find("status")->is_number());

  // A literal that looks like a list separator still ends the list.
  const AccessLineMatcher& sep = compiled("$upstream_addr : $status");
  ASSERT_TRUE(sep.decode("10.0.0.1:80, 10.0.0.2:80 : 502", o));
  EXPECT_EQ(field(o, "upstream_addr"), "10.0.0.1:80, 10.0.0.2:80");
  EXPECT_EQ(field(o, "status"), "502");

  // Variables next to each other: split by the first one's shape.
  const AccessLineMatcher& adj = compiled("$scheme://$host$request_uri $status$body_bytes_sent|$request_time");
  ASSERT_TRUE(adj.decode("https://shop.example/a/b?c=1 404153|0.25", o));
  EXPECT_EQ(field(o, "scheme"), "https");
  EXPECT_EQ(field(o, "host"), "shop.example");
  EXPECT_EQ(field(o, "request_uri"), "/a/b?c=1");
  EXPECT_EQ(field(o, "status"), "404153");  // digits run on: the whole run is the status
  EXPECT_EQ(field(o, "request_time"), "0.25");
  ASSERT_TRUE(adj.decode("http://-/x 200-|-", o));
  EXPECT_EQ(field(o, "host"), "<absent>");
  EXPECT_EQ(field(o, "status"), "200");
  EXPECT_EQ(field(o, "body_bytes_sent"), "<absent>");
}

// The matcher as it was written first (a plain substring search from each
// variable's start, restarted after a list separator): slow on hostile
// lines, but plainly right, so the one-pass search must agree with it on
// every line.
bool referenceMatch(const AccessLineMatcher& m, std::string_view line, std::vector<std::string_view>& values) {
  values.clear();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, m.prefix().size()) != m.prefix()) return false;
  std::size_t pos = m.prefix().size();
  const auto& vars = m.variables();
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    const std::string& lit = v.literal;
    if (lit.empty()) {  // the formats below end with such a variable only
      values.push_back(line.substr(pos));
      pos = line.size();
      continue;
    }
    std::size_t from = pos, idx;
    for (;;) {
      idx = line.find(lit, from);
      if (idx == std::string_view::npos || !v.list || lit[0] != ' ') break;
      if (idx > pos && line[idx - 1] == ',') {
        from = idx + 1;
        continue;
      }
      if (lit.compare(0, 2, " :") != 0 && line.compare(idx, 3, " : ") == 0) {
        from = idx + 3;
        continue;
      }
      break;
    }
    if (idx == std::string_view::npos) return false;
    values.push_back(line.substr(pos, idx - pos));
    pos = idx + lit.size();
  }
  return pos == line.size();
}

// Random formats and lines over a small alphabet (so literals overlap
// themselves and the lines, and list separators abound): the matcher cuts
// every line exactly where the plain search does.
TEST(AccessFormatMatch, OnePassSearchAgreesWithThePlainSearch) {
  std::mt19937 rng(20240501);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alphabet = "ab ,:";
  auto randomText = [&](std::size_t max) {
    std::string t;
    for (std::size_t i = pick(max + 1); i > 0; --i) t += alphabet[pick(alphabet.size())];
    return t;
  };
  const std::vector<std::pair<const char*, AccessField>> vars = {{"remote_addr", AccessField::RemoteAddr},
                                                                 {"http_user_agent", AccessField::UserAgent},
                                                                 {"upstream_addr", AccessField::UpstreamAddr},
                                                                 {"upstream_status", AccessField::UpstreamStatus}};
  int matched = 0, refused = 0;
  for (int f = 0; f < 400; ++f) {
    // prefix, then variables each followed by a literal (the last one's may be empty)
    std::string format = randomText(2);
    std::vector<AccessField> fields;
    std::vector<std::string> literals;
    const std::size_t count = 1 + pick(3);
    for (std::size_t k = 0; k < count; ++k) {
      const auto& [name, field] = vars[pick(vars.size())];
      if (std::find(fields.begin(), fields.end(), field) != fields.end()) continue;
      std::string lit = randomText(6);
      if (lit.empty() && k + 1 < count) lit = alphabet.substr(pick(alphabet.size()), 1);
      format += std::string("${") + name + "}" + lit;
      fields.push_back(field);
      literals.push_back(lit);
    }
    const AccessFormat compiledFormat = compileLogFormat(format, "");
    ASSERT_FALSE(compiledFormat.err) << format << ": " << *compiledFormat.err;
    const AccessLineMatcher& m = *compiledFormat.matcher;
    for (int l = 0; l < 60; ++l) {
      // Mostly lines written in the format (values of the alphabet), some of
      // them with a byte changed; some free text.
      std::string line;
      if (pick(5) == 0) {
        line = randomText(40);
      } else {
        line = m.prefix();
        for (const std::string& lit : literals) line += randomText(12) + lit;
        if (pick(3) == 0 && !line.empty()) line[pick(line.size())] = alphabet[pick(alphabet.size())];
      }
      std::vector<std::string_view> want;
      const bool ok = referenceMatch(m, line, want);
      AccessLine got;
      ASSERT_EQ(m.match(line, got), ok) << "format [" << format << "] line [" << line << "]";
      if (!ok) {
        ++refused;
        continue;
      }
      ++matched;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        EXPECT_EQ(got[fields[k]], want[k]) << "format [" << format << "] line [" << line << "] variable " << k;
        EXPECT_EQ(got[fields[k]].data(), want[k].data()) << "format [" << format << "] line [" << line << "]";
      }
    }
  }
  // Both outcomes were tried often.
  EXPECT_GT(matched, 4000);
  EXPECT_GT(refused, 4000);
}

// A literal of 20,000 bytes after a variable whose value is megabytes of
// the literal's own first bytes (every place a near miss): the line is cut
// where the literal really is, and a request whose context has ended gives
// the line up on the way instead of finishing it.
TEST(AccessFormatMatch, LongLiteralOnAHugeLineAndAnEndedContext) {
  const std::string lit(20000, 'x');
  const AccessLineMatcher& m = compiled("'$remote_addr \"${http_user_agent}" + lit + "\" $status'");
  const std::string agent(3u << 20, 'x');
  const std::string line = "203.0.113.9 \"" + agent + lit + "\" 200";
  AccessLine l;
  ASSERT_TRUE(m.match(line, l));
  EXPECT_EQ(l[AccessField::UserAgent].size(), agent.size());
  EXPECT_EQ(l[AccessField::Status], "200");
  EXPECT_FALSE(m.match("203.0.113.9 \"" + agent + lit + " 200", l));  // the literal's quote left out

  const util::Context live = util::Context::Background().WithCancel();
  EXPECT_TRUE(m.match(line, l, &live));
  live.Cancel();
  EXPECT_FALSE(m.match(line, l, &live)) << "the search went on to the end of the line for an ended request";
  json::Value o;
  EXPECT_FALSE(m.decode(line, o, &live));
}

TEST(AccessFormatMatch, TimeLocal) {
  EXPECT_EQ(isoFromTimeLocal("10/Oct/2000:13:55:36 -0700"), "2000-10-10T13:55:36-07:00");
  EXPECT_EQ(isoFromTimeLocal("31/Dec/1999:23:59:59 +1245"), "1999-12-31T23:59:59+12:45");
  for (const char* bad : {"", "10/Foo/2000:13:55:36 -0700", "10/Oct/2000 13:55:36 -0700", "1/Oct/2000:13:55:36 -0700",
                          "10/Oct/2000:13:55:36 Z0700", "10/Oct/2000:13:55:36 -0700 "})
    EXPECT_EQ(isoFromTimeLocal(bad), "") << bad;
}

// The text-line readers of the tail window: unmatched lines are counted,
// blank lines are not, and the newest page read backwards equals the one
// read forwards.
TEST(AccessFormatTail, NewestLinesReadBackwardsMatchTheWholeWindow) {
  const AccessLineMatcher& m = compiled("combined");
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "10.0.0." + std::to_string(i % 250) + " - - [01/Jan/2024:00:00:00 +0000] \"GET /" + std::to_string(i) +
            " HTTP/1.1\" 200 " + std::to_string(i) + " \"-\" \"ua\"\n";
    if (i % 7 == 0) text += "garbage line " + std::to_string(i) + "\n";
    if (i % 11 == 0) text += "  \r\n";
  }
  char path[] = "/tmp/gw-access-format-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  LineDecoder decode = [&](std::string_view line, json::Value& out) { return m.decode(line, out); };
  AccessLine scratch;
  LineSpans all = lineSpans(text, [&](std::string_view line) { return m.match(line, scratch); });
  EXPECT_EQ(all.spans.size(), 5000u);
  EXPECT_EQ(all.unmatched, 715u);  // the garbage lines: i = 0, 7, ..., 4998
  for (std::size_t n : {1u, 10u, 1000u, 5000u, 6000u}) {
    DecodedLines fromFile = readNewestLines(util::Context::Background(), path, 1 << 30, n, decode);
    DecodedLines fromText = newestLines(text, n, decode);
    ASSERT_FALSE(fromFile.err);
    ASSERT_EQ(fromFile.objects.size(), std::min<std::size_t>(n, 5000));
    EXPECT_EQ(fromFile.objects, fromText.objects) << n;
    EXPECT_EQ(fromFile.unmatched, fromText.unmatched) << n;
    EXPECT_EQ(field(fromFile.objects.back(), "request_uri"), "/4999");
    EXPECT_EQ(field(fromFile.objects.front(), "request_uri"), "/" + std::to_string(5000 - fromFile.objects.size()));
  }
  EXPECT_EQ(newestLines(text, 6000, decode).unmatched, 715u);
  // A window that starts inside a line drops that line, as the JSON reader does.
  DecodedLines small = readNewestLines(util::Context::Background(), path, 1000, 1000, decode);
  ASSERT_FALSE(small.err);
  EXPECT_LT(small.objects.size(), 20u);
  EXPECT_EQ(small.objects, newestLines(readTail(path, 1000).text, 1000, decode).objects);
  ::unlink(path);
}

TEST(AccessFormatAuto, TheFormatOfTheLogsAccessLogDirective) {
  // A dump as nginx -T prints it: several files, comments, quoted pieces
  // over several lines, other access logs and formats around.
  const std::string dump =
      "# configuration file /etc/nginx/nginx.conf:\n"
      "http {\n"
      "  log_format main '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
      "                  '$status $body_bytes_sent \"$http_referer\" '  # the classic one\n"
      "                  \"\\\"$http_user_agent\\\" $request_time\";\n"
      "  log_format js escape=json '{\"status\":$status,'\n      '\"remote_addr\":\"$remote_addr\"}';\n"
      "  log_format bad escape=none '$remote_addr';\n"
      "  access_log /var/log/nginx/other.log js;\n"
      "  include /etc/nginx/sites-enabled/*;\n"
      "}\n"
      "# configuration file /etc/nginx/sites-enabled/default:\n"
      "server {\n"
      "  access_log /var/log/nginx/main.log main buffer=32k;\n"
      "  access_log /var/log/nginx/access.log;\n"
      "  access_log /var/log/nginx/plain.log buffer=4k flush=1s;\n"
      "  access_log /var/log/nginx/js.jsonl js;\n"
      "  access_log /var/log/nginx/bad.log bad;\n"
      "  access_log /var/log/nginx/nowhere.log missing;\n"
      "}\n";
  json::Value o;
  AccessFormat f = formatFromNginxConfig(dump, "/var/log/nginx/main.log");
  ASSERT_FALSE(f.err) << *f.err;
  ASSERT_TRUE(f.matcher);
  ASSERT_TRUE(f.matcher->decode(
      "1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"curl/8\" 0.004", o));
  EXPECT_EQ(field(o, "request_time"), "0.004");
  EXPECT_EQ(field(o, "user_agent"), "curl/8");
  for (const char* path : {"/var/log/nginx/access.log", "/var/log/nginx/plain.log"}) {
    f = formatFromNginxConfig(dump, path);
    ASSERT_TRUE(f.matcher) << path;
    EXPECT_TRUE(f.matcher->decode("1.2.3.4 - - [01/Jan/2024:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"x\"", o))
        << path;
  }
  f = formatFromNginxConfig(dump, "/var/log/nginx/js.jsonl");
  EXPECT_FALSE(f.err);
  EXPECT_TRUE(f.json);
  struct Bad {
    const char* path;
    const char* err;
  };
  for (const Bad& b : {Bad{"/var/log/nginx/bad.log", "escape=none is not supported"},
                       Bad{"/var/log/nginx/nowhere.log", "no log_format missing"},
                       Bad{"/var/log/nginx/absent.log", "names no access_log /var/log/nginx/absent.log"}}) {
    f = formatFromNginxConfig(dump, b.path);
    ASSERT_TRUE(f.err) << b.path;
    EXPECT_FALSE(f.matcher);
    EXPECT_NE(f.err->find(b.err), std::string::npos) << *f.err;
  }
}

// A collector given an unusable format (the agent refuses to start with one;
// a caller building its own settings may still pass one) reads nothing and
// says why in the file's errors.
TEST(AccessFormatCollector, AnUnusableFormatIsAnErrorOfTheFile) {
  config::LogsConfig cfg;
  cfg.AccessLogAnalytics.Path = "/proc/self/status";
  cfg.AccessLogAnalytics.Format = "'$remote_addr";
  config::GeoIPConfig geo;
  geo.Enabled = "false";
  const AccessLog c(cfg.AccessLogAnalytics, geo);
  NginxAccessPage p = c.page(util::Context::Background(), 10, 0);
  EXPECT_FALSE(p.events.has_value());
  ASSERT_EQ(p.file.errors.size(), 1u);
  EXPECT_EQ(p.file.errors[0].source, kAccessErrorSource);
  EXPECT_NE(p.file.errors[0].message.find("logs.accessLogAnalytics.format: unbalanced quote"), std::string::npos);
  NginxAccessSummary s = c.summary(util::Context::Background(), true, 10);
  EXPECT_EQ(s.eventsAnalyzed, 0);
  ASSERT_EQ(s.file.errors.size(), 1u);
  EXPECT_EQ(s.file.errors[0].message, p.file.errors[0].message);
}

// "auto" runs nginx -T as one of the agent's child processes: with every
// slot taken it waits for one (however long, while the request lasts) and
// then finds the format; a request that ends while waiting runs nothing and
// leaves nothing kept, so the next read still finds the format.
TEST(AccessFormatAuto, NginxTRunsUnderTheChildCap) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/custom.log";
  dir.Write("dump", "http {\n  log_format mine '$remote_addr [$time_local] \"$request\" $status';\n  access_log " + log +
                        " mine;\n}\n");
  dir.Write("bin/nginx",
            "#!/bin/sh\n[ \"$1\" = -T ] || exit 2\necho run >>\"" + dir.path() + "/runs\"\ncat \"" + dir.path() + "/dump\"\n",
            0755);
  struct Env {
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~Env() {
      ::setenv("PATH", old.c_str(), 1);
      util::SetMaxChildProcesses(0);
    }
  } env;
  ::setenv("PATH", (dir.path() + "/bin:" + env.old).c_str(), 1);
  util::SetMaxChildProcesses(1);
  const auto ran = [&] { return testsupport::ReadFile(dir.path() + "/runs"); };

  // The only slot is held by a child that ends when told to.
  const std::string go = dir.path() + "/go";
  auto blocker = std::async(std::launch::async, [&] {
    return util::Run(util::Context::Background(), "sh",
                     {"-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done", go});
  });
  while (util::RunningChildProcesses() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A request that ends while it waits: nothing ran, nothing kept.
  const util::Context gone = util::Context::Background().WithCancel();
  auto cancelled = std::async(std::launch::async, [&] { return autoAccessFormat(gone, log); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gone.Cancel();
  const AccessFormat first = cancelled.get();
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.err->find("auto: nginx -T: context canceled"), std::string::npos) << *first.err;
  EXPECT_EQ(ran(), "");

  // A patient request waits longer than nginx's own run limit for the slot,
  // and the limit still leaves the run its full time.
  auto waiting = std::async(std::launch::async, [&] { return autoAccessFormat(util::Context::Background(), log); });
  std::this_thread::sleep_for(kAutoFormatRunLimit + std::chrono::milliseconds(500));
  EXPECT_EQ(ran(), "") << "nginx -T ran beside the child that holds the only slot";
  { std::ofstream(go) << "1"; }
  EXPECT_FALSE(blocker.get().err);
  const AccessFormat found = waiting.get();
  ASSERT_FALSE(found.err) << *found.err;
  ASSERT_TRUE(found.matcher);
  EXPECT_EQ(ran(), "run\n");
  const AccessFormat again = autoAccessFormat(util::Context::Background(), log);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(ran(), "run\n") << "the found format is kept";
}

}  // namespace
}  // namespace gatewarden::logs
