/*
 * Builds the WAF status for one Collect call from three readings taken in order, each able to
 * override the engine mode set by the one before: the main ModSecurity file, the generated
 * *.before.conf overlays, and the rules reached by an nginx -T dump that holds an http block. The
 * dump also decides whether the module counts as loaded. The files it watched are compared with
 * the worker start times to flag a pending mode. The enabled flag and the list of missing steps
 * are derived last, from everything gathered, so they must stay after every reading.
 */
#include "internal/collectors/waf/collector.hpp"

#include <glob.h>

#include <algorithm>
#include <chrono>

#include "internal/collectors/waf/nginx_conf.hpp"
#include "internal/collectors/waf/rules_chain.hpp"
#include "internal/collectors/waf/workers.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::waf {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on ASCII whitespace and drops empty runs, so "  a\tb  " gives {"a", "b"}. The views point
// into s, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

void defaultIfEmpty(std::string& v, const std::string& d) {
  if (v.empty()) v = d;
}

// The steps a blocking edge needs that the running configuration lacks.
std::vector<MissingStep> missingSteps(const Status& s) {
  std::vector<MissingStep> out;
  // Dereferences s.rules, so this may run only after a dump's rules were followed; Collect calls
  // it only under that check.
  if (s.rules->modsecurityOn.empty()) {
    out.push_back({"modsecurity_on", s.module.loaded ? "ModSecurity is loaded but switched on in no http, server or "
                                                       "location context (modsecurity on;)"
                                                     : "ModSecurity is switched on in no http, server or location "
                                                       "context (modsecurity on;)"});
  }
  // The CRS step is asked for only when rule files are installed; with no CRS on disk, its absence
  // is not a missing step.
  if (s.crs.available && !s.rules->crsIncluded) {
    out.push_back({"crs_include", "The Core Rule Set is installed but no rules file nginx loads includes it"});
  }
  // Only these exact names add a step; "unknown" or any other mode adds no engine step.
  if (s.mode == "DetectionOnly") {
    out.push_back({"engine_on", "The rule engine runs DetectionOnly: attacks are logged, not blocked"});
  } else if (s.mode == "Off") {
    out.push_back({"engine_on", "The rule engine is Off"});
  }
  return out;
}

}  // namespace

Collector New(const config::WAFConfig& cfg, const std::string& auditReadFormat) {
  return Collector(cfg, auditReadFormat);
}

// Searches the lowercased text for fixed substrings, so exactly one space must separate the
// directive from its value. With two spaces or a tab, JSON is missed, and under readsNative the
// directive's mere presence rules out the default, giving "". JSON is tested first, so a text
// naming both formats reports JSON.
std::string auditLogFormat(std::string_view configText, bool readsNative) {
  const std::string lower = util::ToLowerASCII(configText);
  if (contains(lower, "secauditlogformat json")) return "JSON";
  if (readsNative && (contains(lower, "secauditlogformat native") || !contains(lower, "secauditlogformat"))) {
    return "native";
  }
  return "";
}

config::WAFConfig normalize(config::WAFConfig cfg) {
  // An empty path means the built-in one.
  static const config::WAFConfig defaults;
  defaultIfEmpty(cfg.ModulePath, defaults.ModulePath);
  defaultIfEmpty(cfg.ConfigPath, defaults.ConfigPath);
  defaultIfEmpty(cfg.CRSRulesPath, defaults.CRSRulesPath);
  defaultIfEmpty(cfg.CRSSetupPath, defaults.CRSSetupPath);
  defaultIfEmpty(cfg.CRSRulesInclude, defaults.CRSRulesInclude);
  defaultIfEmpty(cfg.CRSSetupExample, defaults.CRSSetupExample);
  defaultIfEmpty(cfg.AuditLogPath, defaults.AuditLogPath);
  return cfg;
}

std::string parseEngine(std::string_view text) {
  size_t pos = 0;
  // Moving pos to size+1 after the last line lets a final line without a newline still be read,
  // while the <= bound makes empty text take one empty pass.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = util::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto f = fields(line);
    // Only the first two fields matter, and the keyword must equal the whole first field. A value
    // that is none of the three moves on to the next line, so "SecRuleEngine Maybe" followed by
    // "SecRuleEngine On" gives On.
    if (f.size() < 2 || util::ToLowerASCII(f[0]) != "secruleengine") continue;
    std::string v = util::ToLowerASCII(f[1]);
    if (v == "on") return "On";
    if (v == "off") return "Off";
    if (v == "detectiononly") return "DetectionOnly";
  }
  return "unknown";
}

std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // GLOB_PERIOD lets wildcards match leading dots, which can also yield . and .., dropped below.
  // std::sort then orders the names by bytes. Any nonzero rc, including no match, gives no names,
  // and globfree runs either way on the zero-initialised g.
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view base = g.gl_pathv[i];
      auto slash = base.rfind('/');
      if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
      if (base == "." || base == "..") continue;
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string parseEngineOverlay(const std::string& pattern) {
  std::string result = "unknown";
  // Each later file in name order that names a mode overwrites result, and unreadable matches such
  // as directories are skipped. So 10-a with On, then 20-b with DetectionOnly, yields
  // DetectionOnly.
  for (const auto& path : globSorted(pattern)) {
    auto rd = util::ReadFileSmall(path, kConfigReadLimit);
    if (rd.err) continue;
    std::string m = parseEngine(rd.text);
    if (m != "unknown") result = m;
  }
  return result;
}

Status Collector::Collect(const util::Context& ctx) const {
  // Normalised per call on a copy, so cfg_ keeps the empty paths it was given.
  const config::WAFConfig c = normalize(cfg_);
  Status s;
  s.schema = kStatusSchema;
  s.engine = "modsecurity";
  // Stays Off when the main file is missing or unreadable and no followed rules name a mode.
  s.mode = "Off";

  s.module.name = kModuleName;
  s.module.path = c.ModulePath;
  s.module.exists = util::FileExists(c.ModulePath);

  s.config.main = c.ConfigPath;
  s.config.exists = util::FileExists(c.ConfigPath);

  s.audit.path = c.AuditLogPath;
  s.audit.exists = util::FileExists(c.AuditLogPath);
  s.audit.analyticsEnabled = c.AuditAnalytics.Enabled;
  s.audit.tier = c.AuditAnalytics.Tier.empty() ? "community-preview" : c.AuditAnalytics.Tier;

  if (s.config.exists) {
    auto rd = util::ReadFileSmall(c.ConfigPath, kConfigReadLimit);
    if (rd.err) {
      s.errors.push_back(model::ErrorItem{"waf.config", *rd.err});
    } else {
      s.mode = parseEngine(rd.text);
      // Overlays are consulted only after the main file was read, and a mode found in them
      // replaces the file's.
      std::string overlay = parseEngineOverlay(std::string(kOverlayDir) + "/*.before.conf");
      if (overlay != "unknown") s.mode = overlay;
      // The read setting is compared trimmed and lowercased, so " Auto " also allows the native
      // format.
      const std::string f = util::ToLowerASCII(util::TrimSpace(auditReadFormat_));
      s.audit.format = auditLogFormat(rd.text, f == "native" || f == "auto");
    }
  }
  if (s.audit.format.empty()) s.audit.format = "unknown";

  s.crs = collectCRS(c);

  auto t = nginxTReused(ctx, c.ConfigDumpMaxAge);
  // The dump's own flag needs a successful run, but the name and path tests read the output even
  // of a failed one. A load_module line printed before an error therefore still counts.
  s.module.loaded =
      t.hasModSecurity || contains(t.output, kModuleName) || contains(t.output, c.ModulePath);
  // A failing dump is reported only when the module file exists, so a host without ModSecurity and
  // without nginx reports no error.
  if (t.err && s.module.exists) s.errors.push_back(model::ErrorItem{"waf.nginx_t", *t.err});

  // A whole configuration (an http block) tells what nginx runs: the mode
  // its rules directives reach, whether ModSecurity is on anywhere, and
  // whether the CRS is loaded at all. A dump without one keeps the reading
  // of the files alone.
  std::optional<EffectiveRules> eff;
  if (!t.err) {
    NginxConfView view = parseNginxDump(t.output);
    // Rules are followed only when the dump holds an http block; otherwise eff stays empty and the
    // file readings stand.
    if (view.hasHttp) eff = followRules(view, c.CRSRulesPath);
  }
  if (eff) {
    // An empty mode from the rules keeps the overlay or file reading.
    if (!eff->mode.empty()) s.mode = eff->mode;
    s.errors.insert(s.errors.end(), eff->errors.begin(), eff->errors.end());
    // CRS stays configured only if the followed rules also include it.
    s.crs.configured = s.crs.configured && eff->status.crsIncluded;
    s.rules = eff->status;
  }

  // What the files say is what nginx runs only once a reload has loaded
  // them; an overlay or rules file changed after the running workers
  // started is pending.
  // Without a whole configuration the mode comes from the main file and the
  // overlays, so those are what a reload must have loaded.
  OverlayApplied applied =
      overlayApplied(ProcView::System(), t.output, std::string(kOverlayDir) + "/*.before.conf",
                     eff ? eff->watched : (s.config.exists ? std::vector<std::string>{c.ConfigPath}
                                                           : std::vector<std::string>{}));
  // When the comparison cannot be made, modePending, the times and pendingFiles keep their
  // defaults.
  if (applied.known) {
    s.modePending = applied.pending;
    s.overlayModifiedAt = applied.overlayModifiedAt;
    s.workersStartedAt = applied.workersStartedAt;
    s.pendingFiles = std::move(applied.pendingPaths);
  }

  s.available = s.module.exists || s.config.exists || s.crs.available || s.crs.rulesIncludeExists;

  // Only "false" or "disabled", in any case, force the WAF off. Any other value, "true" included,
  // leaves the decision to availability, mode and presence.
  std::string sw = util::ToLowerASCII(c.Enabled);
  if (sw == "false" || sw == "disabled") {
    s.enabled = false;
  } else if (!s.available || s.mode == "Off") {
    s.enabled = false;
  } else {
    // An unknown mode is not Off, so a readable main file alone is enough to enable the WAF.
    s.enabled = s.config.exists || s.module.loaded || s.module.exists;
  }
  if (s.rules) {
    // Rules that switch modsecurity on nowhere disable the WAF whatever the files say. missing is
    // computed afterwards, from the final mode.
    if (s.rules->modsecurityOn.empty()) s.enabled = false;
    s.rules->missing = missingSteps(s);
  }
  return s;
}

}  // namespace gatewarden::waf
