// Access log formats compiled: the format setting (a preset, nginx's
// log_format text, or auto: read from nginx's own configuration) turned into
// the matcher of one line, with errors that say what in the format is wrong.
#include "internal/collectors/logs/access_format.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/util/run.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

using Shape = AccessLineMatcher::Shape;

// One row of the name table: the nginx variable name, the event field it fills (Ignored for names
// listed only for their shape), and the shape that decides where its text ends when another
// variable follows with no literal between them.
struct Known {
  std::string_view name;
  AccessField field;
  Shape shape;
};

// The variables the agent reads, and the ignored ones whose shape is known
// (so that they can stand right before another variable).
constexpr Known kKnown[] = {
    {"remote_addr", AccessField::RemoteAddr, Shape::Free},
    {"realip_remote_addr", AccessField::RealIPRemoteAddr, Shape::Free},
    {"time_local", AccessField::TimeLocal, Shape::Free},
    {"time_iso8601", AccessField::TimeISO8601, Shape::Free},
    {"msec", AccessField::Msec, Shape::Decimal},
    {"request", AccessField::Request, Shape::Free},
    {"request_method", AccessField::Method, Shape::Free},
    {"request_uri", AccessField::RequestURI, Shape::Free},
    {"uri", AccessField::URI, Shape::Free},
    {"server_protocol", AccessField::Protocol, Shape::Free},
    {"scheme", AccessField::Scheme, Shape::Free},
    {"status", AccessField::Status, Shape::Digits},
    {"body_bytes_sent", AccessField::BodyBytesSent, Shape::Digits},
    {"bytes_sent", AccessField::BytesSent, Shape::Digits},
    {"request_length", AccessField::RequestLength, Shape::Digits},
    {"request_time", AccessField::RequestTime, Shape::Decimal},
    {"http_referer", AccessField::Referer, Shape::Free},
    {"http_user_agent", AccessField::UserAgent, Shape::Free},
    {"host", AccessField::Host, Shape::HostName},
    {"server_name", AccessField::ServerName, Shape::HostName},
    {"request_id", AccessField::RequestID, Shape::Free},
    {"upstream_addr", AccessField::UpstreamAddr, Shape::Free},
    {"upstream_status", AccessField::UpstreamStatus, Shape::Free},
    {"upstream_response_time", AccessField::UpstreamResponseTime, Shape::Free},
    {"upstream_cache_status", AccessField::UpstreamCacheStatus, Shape::Free},
    {"remote_port", AccessField::Ignored, Shape::Digits},
    {"server_port", AccessField::Ignored, Shape::Digits},
    {"connection", AccessField::Ignored, Shape::Digits},
    {"connection_requests", AccessField::Ignored, Shape::Digits},
    {"pid", AccessField::Ignored, Shape::Digits},
    {"pipe", AccessField::Ignored, Shape::Free},
};

}  // namespace

// A friend of AccessLineMatcher, so it fills prefix_ and vars_ directly. compileAccessFormat calls
// unquote first, then build, and build calls borders for each literal.
struct AccessFormatCompiler {
  // The format text from the setting: bare, or nginx.conf's quoted pieces
  // ('...' "..." joined; \' \" \\ and, in single quotes, '' as one quote).
  static util::Error unquote(std::string_view s, std::string& out) {
    // s must not be empty: compileAccessFormat trims it and refuses an empty setting first, and
    // the escape= branch checks that rest is not empty. Text that does not start with a quote is
    // taken as it stands, so any quotes inside it stay literal.
    if (s.front() != '\'' && s.front() != '"') {
      out.assign(s);
      return std::nullopt;
    }
    // Each quoted piece is appended to out, and blanks between pieces are skipped. For example, 'a
    // ' "b" gives "a b", and '' gives "", which compileLogFormat then refuses as an empty format.
    std::size_t i = 0;
    while (i < s.size()) {
      const char q = s[i];
      if (q == ' ' || q == '\t') {
        ++i;
        continue;
      }
      if (q != '\'' && q != '"') return "text outside the quotes at byte " + std::to_string(i + 1);
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        // A backslash escapes only the piece's own quote or another backslash. Any other backslash
        // falls through to the last branch and is kept as text.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == q || s[i + 1] == '\\')) {
          out.push_back(s[i + 1]);
          i += 2;
        } else if (c == q && q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
        } else if (c == q) {
          ++i;
          closed = true;
          break;
        } else {
          out.push_back(c);
          ++i;
        }
      }
      if (!closed) return std::string("unbalanced quote: ") + q + " is never closed";
    }
    return std::nullopt;
  }

  // The failure table of a literal: for each of its prefixes, the length of
  // the longest proper prefix that is also a suffix of it.
  static std::vector<uint32_t> borders(std::string_view lit) {
    // This is the failure table that lets the literal search resume without reading bytes again.
    // For "abab", i=1 has no match (0), i=2 matches 'a' (1), and i=3 extends to 2, so the table is
    // {0,0,1,2}. An empty literal gives an empty table.
    std::vector<uint32_t> b(lit.size(), 0);
    uint32_t k = 0;
    for (std::size_t i = 1; i < lit.size(); ++i) {
      while (k > 0 && lit[i] != lit[k]) k = b[k - 1];
      if (lit[i] == lit[k]) ++k;
      b[i] = k;
    }
    return b;
  }

  static util::Error build(std::string_view fmt, AccessLineMatcher& m) {
    // lit points at the string that receives plain text. That is prefix_ until the first variable,
    // and after that the literal of the most recent variable.
    std::string* lit = &m.prefix_;
    std::size_t i = 0;
    while (i < fmt.size()) {
      const char c = fmt[i];
      if (c != '$') {
        lit->push_back(c);
        ++i;
        continue;
      }
      std::string name;
      if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
        const std::size_t close = fmt.find('}', i + 2);
        if (close == std::string_view::npos) return "unbalanced brace: ${ at byte " + std::to_string(i + 1) + " is never closed";
        name.assign(fmt.substr(i + 2, close - i - 2));
        for (char n : name)
          if (!isNginxNameByte(n)) return "invalid variable name ${" + name + "}";
        i = close + 1;
      } else {
        // A bare name runs up to the first byte that is not a name byte, so "$status:" names
        // status. The ${...} form above is what lets a name be followed directly by letters.
        std::size_t j = i + 1;
        while (j < fmt.size() && isNginxNameByte(fmt[j])) ++j;
        name.assign(fmt.substr(i + 1, j - i - 1));
        i = j;
      }
      // A '$' followed by a byte that cannot start a name leaves i just past the '$', which is
      // kept as text. For example, "a$ b" keeps "a$ b".
      if (name.empty()) {
        lit->push_back('$');  // a lone dollar sign is text
        continue;
      }
      AccessLineMatcher::Variable v;
      v.name = name;
      // Names missing from the table keep Ignored and Free. Such a variable must therefore be
      // followed by a literal, or end the format.
      for (const Known& k : kKnown) {
        if (k.name == name) {
          v.field = k.field;
          v.shape = k.shape;
        }
      }
      // Every upstream_ variable gets the list flag, whether or not it is read, and so does
      // $http_x_forwarded_for.
      v.list = name.rfind("upstream_", 0) == 0 || name == "http_x_forwarded_for";
      m.vars_.push_back(std::move(v));
      // lit is set again after each push_back, because push_back can reallocate vars_ and leave a
      // pointer to an earlier element dangling.
      lit = &m.vars_.back().literal;
    }
    // This runs only after every variable is parsed, so that each literal is complete before its
    // table is built. Only a Free variable with an empty literal that is followed by another
    // variable is refused. The last variable may have an empty literal and then runs to the end of
    // the line.
    bool usable = false;
    for (std::size_t k = 0; k < m.vars_.size(); ++k) {
      auto& v = m.vars_[k];
      v.border = borders(v.literal);
      if (v.field != AccessField::Ignored) usable = true;
      if (v.literal.empty() && k + 1 < m.vars_.size() && v.shape == Shape::Free)
        return "$" + v.name + " and $" + m.vars_[k + 1].name +
               " follow each other with nothing between them, so a line cannot be split; put a separator between them";
    }
    // Example: "$remote_user [$time_iso] $foo" names only unread variables, so it is refused.
    if (!usable) return "the format has no variable the agent reads (such as $remote_addr, $request or $status)";
    return std::nullopt;
  }
};

namespace {

// json is false, so a failed setting is never taken for the JSON reader, and matcher stays null.
AccessFormat failed(std::string msg) {
  AccessFormat f;
  f.json = false;
  f.err = std::move(msg);
  return f;
}

// Only a trailing carriage return is removed; a leading one stays.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Lowercases ASCII only, independent of locale.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

AccessFormat compileLogFormat(std::string_view format, std::string_view escape) {
  // The escape check comes before the empty check, so "escape=json" with no text reports the
  // escape and not an empty format.
  if (!escape.empty() && escape != "default")
    return failed("escape=" + std::string(escape) + " is not supported (only nginx's default escaping is read)");
  if (format.empty()) return failed("empty format (give json, combined or an nginx log_format string)");
  auto m = std::make_shared<AccessLineMatcher>();
  if (util::Error e = AccessFormatCompiler::build(format, *m)) return failed(*e);
  AccessFormat f;
  f.json = false;
  f.matcher = std::move(m);
  return f;
}

bool isAutoFormat(std::string_view setting) { return lower(trimmed(setting)) == "auto"; }

AccessFormat compileAccessFormat(std::string_view setting) {
  const std::string s = trimmed(setting);
  if (s.empty()) return failed("empty format (give json, combined or an nginx log_format string)");
  std::string fmt;
  if (util::Error e = AccessFormatCompiler::unquote(s, fmt)) return failed(*e);
  // The names are read in any case; a log_format string never is one of
  // them (it has a variable).
  const std::string name = lower(fmt);
  if (name == "json") return AccessFormat{};
  if (name == "auto") return failed("auto is resolved from nginx -T by the log reader, not compiled");
  if (name == "combined") return compileLogFormat(kCombinedLogFormat, "");
  // The value runs to the first blank; the rest is trimmed and unquoted again. For example,
  // "escape=default '$remote_addr $status'" gives esc "default" and the inner text "$remote_addr
  // $status". With no blank, esc takes all of the text after "escape=" and rest is empty.
  if (fmt.rfind("escape=", 0) == 0) {
    const std::size_t sp = fmt.find_first_of(" \t");
    const std::string esc = fmt.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
    const std::string rest = trimmed(std::string_view(fmt).substr(sp == std::string::npos ? fmt.size() : sp));
    if (rest.empty()) return failed("empty format after escape=" + esc);
    std::string inner;
    if (util::Error e = AccessFormatCompiler::unquote(rest, inner)) return failed(*e);
    return compileLogFormat(inner, esc);
  }
  return compileLogFormat(fmt, "");
}

namespace {

// nginx configuration text as directives: each is its words (quotes
// removed, nginx's escapes undone), ended by ';' or '{'; '}' and comments
// are skipped.
std::vector<std::vector<std::string>> directives(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == ';' || c == '{' || c == '}') {
      // For example, "http {" becomes the directive ["http"]. A '}' with no pending words adds
      // nothing.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string w;
      ++i;
      while (i < n && text[i] != c) {
        if (text[i] == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == c || e == '\\') w.push_back(e);
          else if (e == 't') w.push_back('\t');
          else if (e == 'r') w.push_back('\r');
          else if (e == 'n') w.push_back('\n');
          else {
            // Any other escape keeps its backslash, so nginx's own escapes such as \" inside a
            // format reach build unchanged except for the quote.
            w.push_back('\\');
            w.push_back(e);
          }
          i += 2;
        } else {
          w.push_back(text[i++]);
        }
      }
      // When a quote is never closed, its word takes the rest of the text and i moves past n,
      // which ends the outer loop.
      ++i;  // the closing quote
      cur.push_back(std::move(w));
    } else {
      // A bare word stops at a blank or a directive end. Quotes in the middle of a word stay in
      // it.
      std::string w;
      while (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n' && text[i] != ';' &&
             text[i] != '{' && text[i] != '}')
        w.push_back(text[i++]);
      cur.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace

AccessFormat formatFromNginxConfig(std::string_view config, std::string_view path) {
  const auto ds = directives(config);
  std::string name;
  for (const auto& d : ds) {
    // The first access_log for the path wins. A third word containing '=' is a parameter such as
    // buffer=4k, not a format name, so "access_log /x buffer=4k" means combined, while "access_log
    // /x main buffer=32k" means main.
    if (d.size() >= 2 && d[0] == "access_log" && d[1] == path) {
      name = d.size() >= 3 && d[2].find('=') == std::string::npos ? d[2] : "combined";
      break;
    }
  }
  if (name.empty()) return failed("auto: nginx -T names no access_log " + std::string(path));
  // combined is compiled from the built-in text, without looking for a log_format of that name.
  if (name == "combined") return compileLogFormat(kCombinedLogFormat, "");
  for (const auto& d : ds) {
    if (d.size() < 3 || d[0] != "log_format" || d[1] != name) continue;
    std::size_t k = 2;
    std::string escape;
    // escape= is recognised only as the first word after the name. The remaining words are joined
    // with nothing between them, so quoted pieces spread over several lines form one format.
    if (d[k].rfind("escape=", 0) == 0) escape = d[k++].substr(7);
    std::string format;
    for (; k < d.size(); ++k) format += d[k];
    // A format whose text starts with '{' is read as JSON whatever its escape value is.
    if (trimmed(format).rfind('{', 0) == 0) return AccessFormat{};  // one JSON object per line
    AccessFormat f = compileLogFormat(format, escape);
    if (f.err) f.err = "auto: log_format " + name + ": " + *f.err;
    return f;
  }
  return failed("auto: nginx -T has no log_format " + name + " (used by access_log " + std::string(path) + ")");
}

// This is a single slot: only the last setting is kept, so two settings used in turn are each
// compiled again. The lock is held while compiling, so concurrent callers wait, and every caller
// gets a copy that shares the same matcher.
AccessFormat cachedAccessFormat(const std::string& setting) {
  static std::mutex mu;
  static std::string lastSetting;
  static AccessFormat last;
  static bool have = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!have || setting != lastSetting) {
    last = compileAccessFormat(setting);
    lastSetting = setting;
    have = true;
  }
  return last;
}

AccessFormat autoAccessFormat(const util::Context& ctx, const std::string& path) {
  // nginx -T is run at most once a minute per path: a page of the log must
  // not cost a child process.
  static std::mutex mu;
  static std::string lastPath;
  static AccessFormat last;
  static std::chrono::steady_clock::time_point at;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    // The lock covers only this lookup, so callers that miss at the same time each run nginx -T,
    // and the last one to finish fills the slot. An empty path never hits the slot, and a
    // different path replaces it.
    if (!lastPath.empty() && lastPath == path && now - at < kAutoFormatTTL) return last;
  }
  // Through the agent's child cap like every other run: a wait for a slot
  // is bounded by the request alone, and the 2 s limit is nginx's own.
  util::RunOptions opts;
  opts.limit = kAutoFormatRunLimit;
  util::RunResult run = util::Run(ctx, "nginx", {"-T"}, opts);
  // A failed run becomes the format's error and is kept like a success, so a missing nginx is
  // reported from the slot until kAutoFormatTTL has passed.
  AccessFormat f = run.err ? failed("auto: nginx -T: " + *run.err) : formatFromNginxConfig(run.raw, path);
  if (run.err && ctx.Done()) return f;  // the request ended: nothing learned, nothing kept
  std::lock_guard<std::mutex> lock(mu);
  lastPath = path;
  last = f;
  // The time stored is the one taken before the run, so the TTL counts from the start of the call,
  // not from the end of the run.
  at = now;
  return f;
}

}  // namespace gatewarden::logs
