// Configuration loading: the built-in defaults, the agent's own line reader for
// agent.yaml, the environment overrides and the value conversions.
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::config {
namespace {

constexpr const char* kDefaultPath = "/etc/gatewarden/agent.yaml";

// A line together with its line break may take at most this many bytes; the
// same bound and message as Go's bufio.Scanner, which this reader mirrors.
constexpr size_t kMaxLine = 64 * 1024;
constexpr const char* kTooLong = "bufio.Scanner: token too long";


bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- durations -------------------------------------------------------------

// Reads a duration the way Go's time.ParseDuration does: an optional sign, then
// one or more decimal numbers (fraction allowed) each followed by a unit, or a
// lone "0". Returns false, leaving out alone, for anything else and on overflow.
bool parseDuration(std::string_view s, Duration& out) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = Duration(0);
    return true;
  }
  if (s.empty()) return false;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return false;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return false;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return false;
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return false;
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;  // µs, μs
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ull * 1000000000;
    else if (unitText == "h") unit = 3600ull * 1000000000;
    else return false;
    if (v > kLimit / unit) return false;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return false;
    }
    total += v;
    if (total > kLimit) return false;
  }
  if (neg) {
    // -(1<<63) is the smallest duration and still fits.
    out = Duration(total == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
    return true;
  }
  if (total > kLimit - 1) return false;
  out = Duration(static_cast<int64_t>(total));
  return true;
}

// ---- reals -----------------------------------------------------------------

// Whether s is a well-formed decimal real: sign, digits with an optional
// fraction (at least one digit in all), optional exponent. Hexadecimal reals
// with a binary exponent ("0x1.8p3") are accepted as Go accepts them; digit
// separators ("1_000") are not.
bool wellFormedReal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  auto digit = [&](char c) { return hex ? util::IsHexDigit(c) : isDigit(c); };
  bool digits = false;
  while (i < s.size() && digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, digits = true;
  }
  if (!digits) return false;
  const char expLower = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == expLower || s[i] == expLower - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  } else if (hex) {
    return false;  // a hexadecimal real needs its binary exponent
  }
  return i == s.size();
}

// "inf", "infinity" (optionally signed) and "nan", in any letter case.
bool specialReal(std::string_view s, double& out) {
  double sign = 1;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    const std::string w = util::ToLowerASCII(rest);
    if (w == "inf" || w == "infinity") {
      out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  const std::string w = util::ToLowerASCII(rest);
  if (w == "inf" || w == "infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (w == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// ---- conversions of the reader ---------------------------------------------

std::string uiPath(const std::string& raw) {
  std::string p = clean(raw);
  if (p.empty()) return "/gatewarden/ui/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

void setDuration(Duration& field, const std::string& raw) {
  Duration d{};
  if (parseDuration(clean(raw), d)) field = d;
}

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

// Splits text into lines the way bufio.Scanner with ScanLines does, feeding
// each to onLine; stops with false at a line that is too long.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}

  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + chunk.size() >= kMaxLine) return false;
        pending_.append(chunk);
        return true;
      }
      if (pending_.size() + nl + 1 > kMaxLine) return false;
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

  void finish() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine_(line);
  }

  std::function<void(std::string_view)> onLine_;
  std::string pending_;
};

// Applies key lines to the record according to the section and sub-section
// chosen by the header lines before them.
class Reader {
 public:
  explicit Reader(Config& cfg) : cfg_(cfg) {}

  void line(std::string_view raw) {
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
    apply(key, value);
  }

 private:
  void apply(const std::string& k, const std::string& v) {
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
    } else if (section_ == "runtime") {
      auto& s = c.Runtime;
      if (k == "mode") s.Mode = clean(v);
      else if (k == "serviceManager") s.ServiceManager = clean(v);
      else if (k == "foreground") s.Foreground = boolv(v);
    } else if (section_ == "ui") {
      auto& s = c.UI;
      if (k == "enabled") s.Enabled = boolv(v);
      else if (k == "path") s.Path = uiPath(v);
      else if (k == "staticDir") s.StaticDir = staticDir(v);
      else if (k == "title") s.Title = clean(v);
    } else if (section_ == "nginx") {
      auto& s = c.Nginx;
      if (k == "enabled") s.Enabled = boolv(v);
      else if (k == "statusUrl") s.StatusURL = clean(v);
      else if (k == "statusTreeUrl") s.StatusTreeURL = clean(v);
      else if (k == "metricsUrl") s.MetricsURL = clean(v);
      else if (k == "timeout") setDuration(s.Timeout, v);
      else if (k == "stubStatusUrl") s.StubStatusURL = clean(v);
    } else if (section_ == "waf") {
      auto& s = c.WAF;
      if (sub_ == "auditAnalytics") {
        if (k == "enabled") s.AuditAnalytics.Enabled = boolv(v);
        else if (k == "tier") s.AuditAnalytics.Tier = clean(v);
      } else if (k == "enabled") s.Enabled = clean(v);
      else if (k == "modulePath") s.ModulePath = clean(v);
      else if (k == "configPath") s.ConfigPath = clean(v);
      else if (k == "crsRulesPath") s.CRSRulesPath = clean(v);
      else if (k == "crsSetupPath") s.CRSSetupPath = clean(v);
      else if (k == "crsRulesInclude") s.CRSRulesInclude = clean(v);
      else if (k == "crsSetupExample") s.CRSSetupExample = clean(v);
      else if (k == "auditLogPath") s.AuditLogPath = clean(v);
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
      } else if (k == "enabled") s.Enabled = clean(v);
      else if (k == "configPath") s.ConfigPath = clean(v);
      else if (k == "dbDir") s.DBDir = clean(v);
      else if (k == "countryDb") s.CountryDB = clean(v);
      else if (k == "cityDb") s.CityDB = clean(v);
      else if (k == "asnDb") s.ASNDB = clean(v);
      else if (k == "strict") s.Strict = boolv(v);
      else if (k == "engine") s.Engine = util::ToLowerASCII(clean(v));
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
    } else if (section_ == "prometheus") {
      if (k == "enabled") c.Prometheus.Enabled = boolv(v);
      if (k == "extended") c.Prometheus.Extended = boolv(v);
    } else if (section_ == "product") {
      auto& s = c.Product;
      if (k == "name") s.Name = clean(v);
      else if (k == "version") s.Version = clean(v);
      else if (k == "edition") s.Edition = clean(v);
      else if (k == "mode") s.Mode = clean(v);
      else if (k == "stream") s.Stream = clean(v);
    } else if (section_ == "logs") {
      LogAnalyticsConfig* l = nullptr;
      if (sub_ == "accessLogAnalytics") l = &c.Logs.AccessLogAnalytics;
      else if (sub_ == "wafAuditLogAnalytics") l = &c.Logs.WAFAuditLogAnalytics;
      else if (sub_ == "nginxErrorLog") l = &c.Logs.NginxErrorLog;
      if (l == nullptr) return;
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
    }
  }

  Config& cfg_;
  std::string section_;
  std::string sub_;
};

util::Error scanError() { return std::string("scan config: ") + kTooLong; }

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

Config Default() { return Config{}; }

std::string clean(const std::string& s) {
  std::string_view v = util::TrimSpace(s);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

bool boolv(const std::string& s) {
  const std::string v = util::ToLowerASCII(util::TrimSpace(clean(s)));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

int64_t intv(const std::string& s) {
  const std::string v = clean(s);
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i == v.size()) return 0;
  for (size_t j = i; j < v.size(); ++j) {
    if (!isDigit(v[j])) return 0;
  }
  // Accumulate the magnitude; past the 64-bit range the nearest limit wins.
  constexpr uint64_t kMaxMag = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t mag = 0;
  for (; i < v.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (mag > (kMaxMag - d) / 10) {
      mag = kMaxMag + 1;  // beyond either limit; the digits left are valid
      break;
    }
    mag = mag * 10 + d;
  }
  if (neg) return mag >= kMaxMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return mag >= kMaxMag ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
}

double floatv(const std::string& s) {
  const std::string v = clean(s);
  double out = 0;
  if (specialReal(v, out)) return out;
  if (!wellFormedReal(v)) return 0;
  // strtod rounds correctly, reads hexadecimal reals and gives an infinity of
  // the right sign beyond the double range (and a zero or subnormal below it).
  const locale_t loc = cLocale();
  return loc != static_cast<locale_t>(nullptr) ? strtod_l(v.c_str(), nullptr, loc) : std::strtod(v.c_str(), nullptr);
}

std::string base(const std::string& s) {
  if (s.empty()) return "/gatewarden";
  std::string p = s;
  if (p.front() != '/') p.insert(p.begin(), '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::vector<std::string> hostList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    std::string item = clean(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string staticDir(const std::string& s) {
  std::string d = clean(s);
  return d.empty() ? std::string(kDefaultStaticDir) : d;
}

util::Error parse(Config& cfg, const std::string& text) {
  Reader reader(cfg);
  LineSplitter lines([&](std::string_view l) { reader.line(l); });
  if (!lines.feed(text)) return scanError();
  lines.finish();
  return std::nullopt;
}

void applyEnv(Config& cfg) {
  if (const char* v = envValue("GATEWARDEN_AGENT_LISTEN")) cfg.Server.Listen = v;
  if (const char* v = envValue("GATEWARDEN_AGENT_BASE_PATH")) cfg.Server.BasePath = base(v);
  if (const char* v = envValue("GATEWARDEN_AGENT_ALLOWED_HOSTS")) cfg.Server.AllowedHosts = hostList(v);
  if (const char* v = envValue("GATEWARDEN_AGENT_UI_DIR")) cfg.UI.StaticDir = v;
  if (const char* v = envValue("GATEWARDEN_AGENT_UI_ENABLED")) cfg.UI.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_NGINX_STATUS_URL")) cfg.Nginx.StatusURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_STATUS_TREE_URL")) cfg.Nginx.StatusTreeURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_METRICS_URL")) cfg.Nginx.MetricsURL = v;
  if (const char* v = envValue("GATEWARDEN_NGINX_STUB_STATUS_URL")) cfg.Nginx.StubStatusURL = v;
  if (const char* v = envValue("GATEWARDEN_ACCESS_LOG_PATH")) cfg.Logs.AccessLogAnalytics.Path = v;
  // The audit log analytics settings only; the WAF section keeps its own path and flag.
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_LOG_PATH")) cfg.Logs.WAFAuditLogAnalytics.Path = v;
  if (const char* v = envValue("GATEWARDEN_ACCESS_LOG_ANALYTICS")) cfg.Logs.AccessLogAnalytics.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_ANALYTICS")) cfg.Logs.WAFAuditLogAnalytics.Enabled = boolv(v);
  if (const char* v = envValue("GATEWARDEN_WAF_AUDIT_LOG_FORMAT")) cfg.Logs.WAFAuditLogAnalytics.Format = clean(v);
}

LoadResult Load(const std::string& path) {
  LoadResult r{Default(), std::nullopt};
  std::string p = path;
  if (p.empty()) {
    if (const char* v = envValue("GATEWARDEN_AGENT_CONFIG")) p = v;
  }
  if (p.empty()) p = kDefaultPath;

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
  Reader reader(r.config);
  LineSplitter lines([&](std::string_view l) { reader.line(l); });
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
      r.err = scanError();
      break;
    }
  }
  ::close(fd);
  if (r.err) return r;
  applyEnv(r.config);
  return r;
}

bool SourceOff(const std::string& url) { return util::EqualFoldASCII(util::TrimSpace(url), kSourceOff); }

}  // namespace gatewarden::config
