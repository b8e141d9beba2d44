// Core Rule Set layout, rule count and release detection.
#include <re2/re2.h>

#include <set>

#include "internal/collectors/waf/collector.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::waf {

namespace {

// The rule files most likely to carry the release in their version actions,
// tried before the rest of the directory.
constexpr const char* kVersionedRuleFiles[] = {
    "REQUEST-913-SCANNER-DETECTION.conf", "REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
    "REQUEST-949-BLOCKING-EVALUATION.conf", "RESPONSE-959-BLOCKING-EVALUATION.conf",
    "REQUEST-901-INITIALIZATION.conf",
};

// Case-insensitive: "OWASP" then an optional '_', ' ' or '-', then "CRS", one or more '/' or
// spaces, and exactly three dotted numbers. For example "ver:'owasp_crs/3.3.5'" captures 3.3.5,
// while "OWASP_CRS/3.3" does not match.
const RE2& strictPattern() {
  static const RE2 re(R"((?i)OWASP[_ -]?CRS[/ ]+([0-9]+\.[0-9]+\.[0-9]+))");
  return re;
}

// Any run of non-digits may follow "coreruleset", so "coreruleset v4.3.0" captures 4.3.0.
const RE2& loosePattern() {
  static const RE2 re(R"((?i)coreruleset[^0-9]*([0-9]+\.[0-9]+\.[0-9]+))");
  return re;
}

// A directory expands, in order, to the named rule files, then its *.conf files sorted, then the
// change log and setup example one level up. Any other path is taken as a file. The seen set drops
// repeats, so a named file keeps its early place when the glob finds it again. Empty paths are
// skipped.
std::vector<std::string> versionCandidates(const std::vector<std::string>& paths) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty() || !seen.insert(p).second) return;
    list.push_back(p);
  };
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (util::DirExists(p)) {
      for (const char* name : kVersionedRuleFiles) add(joinPath(p, name));
      for (const auto& m : globSorted(joinPath(p, "*.conf"))) add(m);
      add(joinPath(p, "../CHANGES.md"));
      add(joinPath(p, "../crs-setup.conf.example"));
    } else {
      add(p);
    }
  }
  return list;
}

// One pass over the candidates with one pattern; reads each afresh.
bool searchPass(const std::vector<std::string>& candidates, const RE2& re, std::string& version) {
  // Candidates that cannot be read, including missing ones, are skipped. The first file whose text
  // matches decides; within one file the earliest match wins.
  for (const auto& path : candidates) {
    auto rd = util::ReadFileSmall(path, kVersionReadLimit);
    if (rd.err) continue;
    std::string found;
    if (RE2::PartialMatch(rd.text, re, &found)) {
      version = found;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string cleanPath(std::string_view p) { return util::CleanPath(p); }

// Both empty gives "". Otherwise the joined text is cleaned lexically, so "rules" joined with
// "../../x" gives "../x" without touching the filesystem.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

std::string detectVersion(const std::vector<std::string>& paths) {
  const auto candidates = versionCandidates(paths);
  std::string version;
  // The strict pattern is tried over every candidate before the loose one is tried over any. So an
  // "OWASP_CRS/x.y.z" late in the list beats a "coreruleset x.y.z" in the first file.
  if (searchPass(candidates, strictPattern(), version)) return version;
  if (searchPass(candidates, loosePattern(), version)) return version;
  return "unknown";
}

// Existence flags come from the configured paths alone. Rules are counted and a release is
// searched for only when the rules directory exists. The three search paths put the directory
// first, then the setup example, then the include file.
CRSStatus collectCRS(const config::WAFConfig& c) {
  CRSStatus crs;
  crs.rulesPath = c.CRSRulesPath;
  crs.setup = c.CRSSetupPath;
  crs.rulesInclude = c.CRSRulesInclude;
  crs.setupExample = c.CRSSetupExample;
  crs.rulesPathExists = util::DirExists(crs.rulesPath);
  crs.setupExists = util::FileExists(crs.setup);
  crs.rulesIncludeExists = util::FileExists(crs.rulesInclude);
  crs.setupExampleExists = util::FileExists(crs.setupExample);
  if (crs.rulesPathExists) {
    auto rules = globSorted(joinPath(crs.rulesPath, "*.conf"));
    crs.rulesCount = static_cast<int64_t>(rules.size());
    crs.available = !rules.empty();
    crs.version = detectVersion({crs.rulesPath, crs.setupExample, crs.rulesInclude});
  }
  // Configured needs at least one rule file, plus both the setup file and the include file on
  // disk.
  crs.configured = crs.available && crs.setupExists && crs.rulesIncludeExists;
  return crs;
}

}  // namespace gatewarden::waf
