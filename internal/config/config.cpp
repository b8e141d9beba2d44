// Configuration loading: the agent's own line reader for agent.yaml, over
// the built-in defaults and under the environment overrides.
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::config {
namespace {

constexpr const char* kDefaultPath = "/etc/gatewarden/agent.yaml";

// A line together with its line break may take at most this many bytes.
constexpr size_t kMaxLine = 64 * 1024;

// The unknown key lines listed at most (a file of nothing else is counted,
// not held).
constexpr size_t kMaxUnknownKeys = 100;

// ---- the line reader -------------------------------------------------------

// Cuts the comment: the first '#' outside a quoted stretch ends the line. A
// quote opens a stretch closed only by the same character; an unclosed one
// protects every later '#'.
std::string_view cutComment(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Splits text into lines at '\n' (a '\r' before it is dropped; the last
// line needs no break), feeding each to onLine with its number, counted from
// 1; stops with false at a line that, with its break, is longer than
// kMaxLine. line() is then the number of that line.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view, size_t)> onLine) : onLine_(std::move(onLine)) {}

  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + chunk.size() >= kMaxLine) return false;
        pending_.append(chunk);
        return true;
      }
      if (pending_.size() + nl + 1 > kMaxLine) return false;
      ++done_;
      if (pending_.empty()) {
        emit(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        emit(pending_);
        pending_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    return true;
  }

  // The line being read (after a false feed: the one that is too long).
  size_t line() const { return done_ + 1; }

  void finish() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine_(line, line_++);
  }

  std::function<void(std::string_view, size_t)> onLine_;
  std::string pending_;
  size_t done_ = 0;  // lines read whole
  size_t line_ = 1;  // the number of the next line passed to onLine_
};

// Applies key lines to the record according to the section and sub-section
// chosen by the header lines before them; with unknown given, notes there
// each key line that sets nothing.
class Reader {
 public:
  Reader(Config& cfg, std::vector<UnknownKey>* unknown) : cfg_(cfg), unknown_(unknown) {}

  void line(std::string_view raw, size_t number) {
    const std::string_view line = cutComment(raw);
    const std::string_view content = util::TrimSpace(line);
    if (content.empty()) return;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;

    if (content.back() == ':') {
      // A header; blanks before the colon stay part of the name.
      const std::string_view name = content.substr(0, content.size() - 1);
      if (indent == 0) {
        section_ = name;
        sub_.clear();
      } else if (indent == 2) {
        sub_ = name;
      }
      return;
    }
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key(util::TrimSpace(content.substr(0, colon)));
    const std::string value(content.substr(colon + 1));
    if (indent == 0 && key == "schema") {
      cfg_.Schema = clean(value);
      return;
    }
    if (!apply(key, value) && unknown_ != nullptr) {
      if (unknown_->size() >= kMaxUnknownKeys) {
        ++notListed_;
        return;
      }
      const std::string where = section_.empty() || sub_.empty() ? section_ : section_ + "." + sub_;
      unknown_->push_back(UnknownKey{number, key, where});
    }
  }

  // Unknown key lines beyond the first kMaxUnknownKeys.
  size_t notListed() const { return notListed_; }

 private:
  // Whether k is a key of the current section and sub-section (and so was
  // applied).
  bool apply(const std::string& k, const std::string& v) {
    Config& c = cfg_;
    if (section_ == "server") {
      auto& s = c.Server;
      if (k == "listen") s.Listen = clean(v);
      else if (k == "basePath") s.BasePath = base(clean(v));
      else if (k == "readOnly") s.ReadOnly = boolv(v);
      else if (k == "enableDebugRaw") s.EnableDebugRaw = boolv(v);
      else if (k == "allowedHosts") s.AllowedHosts = hostList(v);
      else if (k == "maxChildProcesses") s.MaxChildProcesses = std::max<int64_t>(0, intv(v));
      else if (k == "requestTimeout") setDuration(s.RequestTimeout, v);
      else if (k == "maxPendingAnswerBytes") s.MaxPendingAnswerBytes = std::max<int64_t>(0, intv(v));
      else if (k == "stateDir") s.StateDir = clean(v);
      else return false;
    } else if (section_ == "runtime") {
      auto& s = c.Runtime;
      if (k == "mode") s.Mode = clean(v);
      else if (k == "serviceManager") s.ServiceManager = clean(v);
      else if (k == "foreground") s.Foreground = boolv(v);
      else return false;
    } else if (section_ == "ui") {
      auto& s = c.UI;
      if (k == "enabled") s.Enabled = boolv(v);
      else if (k == "path") s.Path = uiPath(v);
      else if (k == "staticDir") s.StaticDir = staticDir(v);
      else if (k == "title") s.Title = clean(v);
      else return false;
    } else if (section_ == "nginx") {
      auto& s = c.Nginx;
      if (k == "enabled") s.Enabled = boolv(v);
      else if (k == "statusUrl") s.StatusURL = clean(v);
      else if (k == "statusTreeUrl") s.StatusTreeURL = clean(v);
      else if (k == "metricsUrl") s.MetricsURL = clean(v);
      else if (k == "timeout") setDuration(s.Timeout, v);
      else if (k == "stubStatusUrl") s.StubStatusURL = clean(v);
      else return false;
    } else if (section_ == "waf") {
      auto& s = c.WAF;
      if (sub_ == "auditAnalytics") {
        if (k == "enabled") s.AuditAnalytics.Enabled = boolv(v);
        else if (k == "tier") s.AuditAnalytics.Tier = clean(v);
        else return false;
      } else if (k == "enabled") s.Enabled = clean(v);
      else if (k == "modulePath") s.ModulePath = clean(v);
      else if (k == "configPath") s.ConfigPath = clean(v);
      else if (k == "crsRulesPath") s.CRSRulesPath = clean(v);
      else if (k == "crsSetupPath") s.CRSSetupPath = clean(v);
      else if (k == "crsRulesInclude") s.CRSRulesInclude = clean(v);
      else if (k == "crsSetupExample") s.CRSSetupExample = clean(v);
      else if (k == "auditLogPath") s.AuditLogPath = clean(v);
      else if (k == "configDumpMaxAge") setDuration(s.ConfigDumpMaxAge, v);
      else return false;
    } else if (section_ == "geoip") {
      auto& s = c.GeoIP;
      if (sub_ == "fallback") {
        auto& f = s.Fallback;
        if (k == "countryCode") f.CountryCode = clean(v);
        else if (k == "countryName") f.CountryName = clean(v);
        else if (k == "city") f.City = clean(v);
        else if (k == "region") f.Region = clean(v);
        else if (k == "latitude") f.Latitude = clean(v);
        else if (k == "longitude") f.Longitude = clean(v);
        else if (k == "organization") f.Organization = clean(v);
        else if (k == "asn") f.ASN = intv(v);
        else return false;
      } else if (k == "enabled") s.Enabled = clean(v);
      else if (k == "configPath") s.ConfigPath = clean(v);
      else if (k == "dbDir") s.DBDir = clean(v);
      else if (k == "countryDb") s.CountryDB = clean(v);
      else if (k == "cityDb") s.CityDB = clean(v);
      else if (k == "asnDb") s.ASNDB = clean(v);
      else if (k == "strict") s.Strict = boolv(v);
      else if (k == "engine") s.Engine = util::ToLowerASCII(clean(v));
      else return false;
    } else if (section_ == "health") {
      auto& s = c.Health;
      if (k == "mode") s.Mode = util::ToLowerASCII(clean(v));
      else if (k == "window") setDuration(s.Window, v);
      else if (k == "minRequestsForRatio") s.MinRequestsForRatio = intv(v);
      else if (k == "high5xxRatioWarning") s.High5xxRatioWarning = floatv(v);
      else if (k == "high5xxRatioCritical") s.High5xxRatioCritical = floatv(v);
      else if (k == "cacheHitRatioWarning") s.CacheHitRatioWarning = floatv(v);
      else if (k == "upstreamFailsWarning") s.UpstreamFailsWarning = intv(v);
      else if (k == "limitRejectedWarning") s.LimitRejectedWarning = intv(v);
      else if (k == "cumulativeAlerts") s.CumulativeAlerts = boolv(v);
      else return false;
    } else if (section_ == "prometheus") {
      if (k == "enabled") c.Prometheus.Enabled = boolv(v);
      else if (k == "extended") c.Prometheus.Extended = boolv(v);
      else return false;
    } else if (section_ == "product") {
      auto& s = c.Product;
      if (k == "name") s.Name = clean(v);
      else if (k == "version") s.Version = clean(v);
      else if (k == "edition") s.Edition = clean(v);
      else if (k == "mode") s.Mode = clean(v);
      else if (k == "stream") s.Stream = clean(v);
      else return false;
    } else if (section_ == "logs") {
      LogAnalyticsConfig* l = nullptr;
      if (sub_ == "accessLogAnalytics") l = &c.Logs.AccessLogAnalytics;
      else if (sub_ == "wafAuditLogAnalytics") l = &c.Logs.WAFAuditLogAnalytics;
      else if (sub_ == "nginxErrorLog") l = &c.Logs.NginxErrorLog;
      if (l == nullptr) return false;
      // The access log's format may be a log_format string, quotes and all;
      // the audit log's is one word.
      if (k == "format") l->Format = l == &c.Logs.AccessLogAnalytics ? std::string(util::TrimSpace(v)) : clean(v);
      else if (k == "enabled") l->Enabled = boolv(v);
      else if (k == "tier") l->Tier = clean(v);
      else if (k == "path") l->Path = clean(v);
      else if (k == "schema") l->Schema = clean(v);
      else if (k == "maxReadBytes") l->MaxReadBytes = intv(v);
      else if (k == "recentLimit") l->RecentLimit = intv(v);
      else if (k == "slowRequestSeconds") l->SlowRequestSeconds = floatv(v);
      else if (k == "redactSecrets") l->RedactSecrets = boolv(v);
      else if (k == "redactHeaders") l->RedactHeaders = hostList(v);
      else if (k == "redactParams") l->RedactParams = hostList(v);
      else if (k == "rotated") l->Rotated = boolv(v);
      else return false;
    } else {
      return false;
    }
    return true;
  }

  Config& cfg_;
  std::vector<UnknownKey>* unknown_;
  size_t notListed_ = 0;
  std::string section_;
  std::string sub_;
};

// The error for a line over kMaxLine: "scan config: ", then the file (when
// there is one), the line's number and the limit.
util::Error lineTooLong(const std::string& path, size_t line) {
  return "scan config: " + (path.empty() ? std::string() : path + " ") + "line " + std::to_string(line) +
         " is longer than " + std::to_string(kMaxLine) + " bytes (the limit for one line, its line break included)";
}

}  // namespace

Config Default() { return Config{}; }

util::Error parse(Config& cfg, const std::string& text, std::vector<UnknownKey>* unknown) {
  Reader reader(cfg, unknown);
  LineSplitter lines([&](std::string_view l, size_t n) { reader.line(l, n); });
  if (!lines.feed(text)) return lineTooLong("", lines.line());
  lines.finish();
  return std::nullopt;
}

LoadResult Load(const std::string& path) {
  LoadResult r{Default(), std::nullopt};
  std::string p = path;
  if (p.empty()) {
    if (const char* v = envValue("GATEWARDEN_AGENT_CONFIG")) p = v;
  }
  if (p.empty()) p = kDefaultPath;
  r.path = p;

  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {  // no file: the defaults and the environment
      applyEnv(r.config);
      return r;
    }
    r.err = util::PathError("open", p, errno);
    return r;
  }
  // The file is read in chunks and split as it arrives, so memory stays
  // bounded by the longest line allowed even for a huge or endless file.
  r.fileRead = true;
  Reader reader(r.config, &r.unknownKeys);
  LineSplitter lines([&](std::string_view l, size_t n) { reader.line(l, n); });
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = util::PathError("read", p, errno);
      break;
    }
    if (n == 0) {
      lines.finish();
      break;
    }
    if (!lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      r.err = lineTooLong(p, lines.line());
      break;
    }
  }
  ::close(fd);
  r.unknownKeysNotListed = reader.notListed();
  if (r.err) return r;
  applyEnv(r.config);
  return r;
}

bool SourceOff(const std::string& url) { return util::EqualFoldASCII(util::TrimSpace(url), kSourceOff); }

}  // namespace gatewarden::config
