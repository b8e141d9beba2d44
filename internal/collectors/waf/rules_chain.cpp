/*
 * Works out which SecRuleEngine mode the ModSecurity rules named by an nginx configuration set.
 * followRules visits the contexts of an NginxConfView in order, each one inheriting its parent's
 * switch, rules chain and engine value. For each rules directive it asks Walk which engine value
 * that directive sets. Walk reads rules files and inline rules line by line, follows Include and
 * IncludeOptional, and records each file read, the paths to watch and errors in the
 * EffectiveRules. One Walk serves all contexts, so a file reached from several contexts is read
 * only once.
 */
#include "internal/collectors/waf/rules_chain.hpp"

#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include "internal/collectors/waf/collector.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::waf {

namespace {

// All the ModSecurity text one walk reads: a large CRS is a few MiB.
constexpr int64_t kMaxRulesBytes = 64ll << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Strips one matching pair of surrounding quotes; a value whose quotes do not match is returned as
// it is.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// Case-insensitive and quotes allowed: "detectiononly" and "DETECTIONONLY" both give
// "DetectionOnly"; an unknown value gives "", which changes nothing.
std::string engineValue(std::string_view v) {
  const std::string l = util::ToLowerASCII(unquote(v));
  if (l == "on") return "On";
  if (l == "off") return "Off";
  if (l == "detectiononly") return "DetectionOnly";
  return "";
}

// What stands at a path the rules name: only a regular file is read (a
// FIFO or a device would block the walk or feed it without end).
const char* notARegularFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return nullptr;  // the read names the error
  if (S_ISDIR(st.st_mode)) return "is a directory";
  return S_ISREG(st.st_mode) ? nullptr : "not a regular file";
}

// Keeps state across calls: per-file engine values, the byte total, and the watches and errors
// already seen. out_ is the caller's result and must outlive the Walk.
class Walk {
 public:
  Walk(std::string crsRulesPath, EffectiveRules& out) : crs_(cleanPath(crsRulesPath)), out_(out) {}

  // The last engine value the file sets, through its includes; "" for none.
  std::string file(const std::string& rawPath, int depth) {
    const std::string path = cleanPath(rawPath);
    // A file seen before returns its remembered value and is neither read nor counted again.
    if (auto it = engineOf_.find(path); it != engineOf_.end()) return it->second;
    // A file cut off by a limit gives "" and nothing is remembered, so it is tried again when
    // reached later, e.g. through a shallower include.
    if (depth > kMaxRulesDepth || out_.status.files.size() >= kMaxRulesFiles || bytes_ >= kMaxRulesBytes) return "";
    engineOf_[path] = "";  // an include cycle ends here
    if (const char* why = notARegularFile(path)) {
      error("read " + path + ": " + why);
      return "";
    }
    auto rd = util::ReadFileSmall(path, kConfigReadLimit);
    if (rd.err) {
      error("read " + path + ": " + *rd.err);
      return "";
    }
    // The total grows after the read, so one file may carry it past kMaxRulesBytes; the limit then
    // refuses every later file.
    bytes_ += static_cast<int64_t>(rd.text.size());
    out_.status.files.push_back(path);
    watch(path);
    if (isCRS(path)) out_.status.crsIncluded = true;
    std::string e = text(rd.text, util::ParentDir(path), depth);
    engineOf_[path] = e;
    return e;
  }

  // The last engine value a configuration text sets; its relative includes
  // are read from baseDir.
  std::string text(std::string_view s, const std::string& baseDir, int depth) {
    std::string engine;
    std::string joined;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? s.size() : nl + 1;
      // A line ending in a backslash goes on in the next one.
      std::string_view t = util::TrimSpace(line);
      // Trimming comes first, so a backslash followed by trailing spaces still continues the line;
      // e.g. "SecRuleEngine \" then "On" join to "SecRuleEngine  On".
      if (!t.empty() && t.back() == '\\') {
        joined.append(t.substr(0, t.size() - 1));
        joined += ' ';
        continue;
      }
      if (!joined.empty()) {
        joined.append(t);
        directive(joined, baseDir, depth, engine);
        joined.clear();
      } else {
        directive(t, baseDir, depth, engine);
      }
    }
    // A continuation on the text's last line is still read as a directive.
    if (!joined.empty()) directive(joined, baseDir, depth, engine);
    return engine;
  }

 private:
  // Names compare case-insensitively. SecRuleEngine sets engine from its first word, and an
  // Include sets it from each included file in turn, so the last setting in reading order wins.
  void directive(std::string_view line, const std::string& baseDir, int depth, std::string& engine) {
    line = util::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    size_t i = 0;
    while (i < line.size() && !isSpace(line[i])) ++i;
    const std::string_view name = line.substr(0, i);
    const bool include = util::EqualFoldASCII(name, "include");
    const bool optional = !include && util::EqualFoldASCII(name, "includeoptional");
    std::string_view arg = util::TrimSpace(line.substr(i));
    if (util::EqualFoldASCII(name, "secruleengine")) {
      size_t j = 0;
      while (j < arg.size() && !isSpace(arg[j])) ++j;
      // An unknown value leaves engine as it was.
      if (std::string v = engineValue(arg.substr(0, j)); !v.empty()) engine = v;
      return;
    }
    if (!include && !optional) return;
    const std::string pattern(unquote(arg));
    if (pattern.empty()) return;
    // Relative includes resolve against the including file's directory, or against the
    // configuration prefix for inline rules.
    const std::string full = pattern[0] == '/' ? pattern : joinPath(baseDir, pattern);
    std::vector<std::string> files;
    // Wildcard matches are read in sorted order. A missing plain IncludeOptional is skipped
    // silently, while a missing plain Include reaches file(), which reports the read error.
    if (hasWildcard(full)) {
      files = globSorted(full);
    } else if (optional && !util::FileExists(full)) {
      return;
    } else {
      files.push_back(full);
    }
    // A wildcard Include that matches nothing is an error; a wildcard IncludeOptional is not.
    if (files.empty() && include) error("Include " + full + ": no file matches");
    for (const auto& f : files) {
      std::string e = file(f, depth + 1);
      if (!e.empty()) engine = e;
    }
  }

  // A file counts as CRS when it lies below the configured CRS directory, or, in any directory,
  // when it has this name.
  bool isCRS(const std::string& path) const {
    if (!crs_.empty() && path.size() > crs_.size() && path.compare(0, crs_.size(), crs_) == 0 &&
        path[crs_.size()] == '/')
      return true;
    auto slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1) == "REQUEST-949-BLOCKING-EVALUATION.conf";
  }

  void watch(const std::string& p) {
    if (watched_.insert(p).second) out_.watched.push_back(p);
  }

  void error(std::string msg) {
    // Duplicate messages are dropped, and at most 20 are kept.
    if (errors_.insert(msg).second && out_.errors.size() < 20) out_.errors.push_back({"waf.rules", std::move(msg)});
  }

  std::string crs_;
  EffectiveRules& out_;
  std::unordered_map<std::string, std::string> engineOf_;
  std::unordered_set<std::string> watched_;
  std::unordered_set<std::string> errors_;
  int64_t bytes_ = 0;
};

}  // namespace

// Parents come before children, so engine[p], on[p] and chain[p] are final when context i copies
// them. on tells whether ModSecurity is switched on and chain whether any rules directive applies.
// A context's own directives add to what it inherits, and the last non-empty engine value wins.
EffectiveRules followRules(const NginxConfView& conf, const std::string& crsRulesPath) {
  EffectiveRules out;
  Walk walk(crsRulesPath, out);
  const size_t n = conf.contexts.size();
  std::vector<std::string> engine(n);  // the last mode the context's chain sets
  std::vector<char> on(n, 0), chain(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const NginxContext& c = conf.contexts[i];
    const int p = c.parent;
    if (p >= 0) {
      engine[i] = engine[p];
      on[i] = on[p];
      chain[i] = chain[p];
    }
    if (c.modsecurity) on[i] = *c.modsecurity;
    for (const auto& d : c.rules) {
      chain[i] = 1;
      std::string e = d.inlineRules ? walk.text(d.value, conf.prefix, 0)
                                    : walk.file(d.value[0] == '/' ? d.value : joinPath(conf.prefix, d.value), 0);
      if (!e.empty()) engine[i] = e;
    }
    // Lists the contexts that switch ModSecurity on themselves, capped at kMaxModeContexts.
    if (c.modsecurity.value_or(false) && out.status.modsecurityOn.size() < kMaxModeContexts)
      out.status.modsecurityOn.push_back(c.path);
  }
  // The nginx files that hold ModSecurity directives are watched as well.
  for (const auto& f : conf.modsecFiles) out.watched.push_back(f);

  // The main context is the first in reading order that is switched on and has rules, or failing
  // that the first with rules; without one the mode stays empty. Its engine can still be "" when
  // no rules set SecRuleEngine.
  int main = -1;
  for (size_t i = 0; i < n && main < 0; ++i)
    if (on[i] && chain[i]) main = static_cast<int>(i);
  for (size_t i = 0; i < n && main < 0; ++i)
    if (chain[i]) main = static_cast<int>(i);
  if (main < 0) return out;
  out.mode = engine[main];
  // Other switched-on contexts with their own rules or their own "modsecurity on" are listed when
  // their engine differs from the main mode, as "unknown" when none is set. E.g. http with engine
  // On and a location whose inline rules set DetectionOnly lists the location.
  for (size_t i = 0; i < n; ++i) {
    const NginxContext& c = conf.contexts[i];
    if (static_cast<int>(i) == main || !on[i] || (c.rules.empty() && !c.modsecurity.value_or(false))) continue;
    if (engine[i] == out.mode || out.status.modeContexts.size() >= kMaxModeContexts) continue;
    out.status.modeContexts.push_back(
        ModeContext{c.path, engine[i].empty() ? "unknown" : engine[i], c.file, c.line});
  }
  return out;
}

}  // namespace gatewarden::waf
