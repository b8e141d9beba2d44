// Prometheus exposition text, line by line.
#include "internal/collectors/promtext/promtext.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <re2/re2.h>

#include "internal/util/text.hpp"

namespace gatewarden::promtext {

namespace {

// Name, optional {label text}, white space, value; anything after the value
// (a timestamp) is ignored. Every character class of the pattern is ASCII, so
// matching bytes (Latin-1) reads exactly as matching characters would, and a
// label text with broken UTF-8 still matches (splitCSV repairs it).
const RE2& samplePattern() {
  static const RE2 re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return RE2("^([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([^}]*)\\})?\\s+([-+0-9.eE]+)", opts);
  }();
  return re;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF included).
size_t runeLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The decimal float syntax: [sign] (digits [. [digits]] | . digits)
// [(e|E) [sign] digits], nothing else (no hex, no digit separators).
bool decimalSyntax(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) i++;
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') i++, intDigits++;
  if (i < n && t[i] == '.') {
    i++;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++, fracDigits++;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++, expDigits++;
    if (expDigits == 0) return false;
  }
  return i == n;
}

// True when the last character of s is escaped by a backslash (an odd run of
// backslashes before it). Such a quote belongs to the value: stripping it
// would leave a dangling backslash and lose the quote.
bool escapedAtEnd(std::string_view s) {
  size_t n = 0;
  for (size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; i--) n++;
  return n % 2 == 1;
}

}  // namespace

std::optional<double> parseValue(std::string_view t) {
  if (!decimalSyntax(t)) return std::nullopt;
  std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  double d = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Too large is an error; too small reads as zero (or the nearest
  // subnormal), as the usual float parsers do.
  std::string buf(t);
  errno = 0;
  d = std::strtod(buf.c_str(), nullptr);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

namespace {

// text with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD; nullopt when text is valid already (the usual case).
std::optional<std::string> repairUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = runeLen(text, i);
    if (len == 0) break;
    i += len;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t len = runeLen(text, i);
    if (len == 0) {
      out += kReplacement;
      i++;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// splitCSV on valid UTF-8: every item is a piece of text as it stands, so
// the items are views into it.
template <class F>
void splitValid(std::string_view text, F&& emit) {
  bool inQuotes = false, escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (escaped) {
      escaped = false;  // a multi-byte character's other bytes are never special
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inQuotes = !inQuotes;
    } else if (c == ',' && !inQuotes) {
      emit(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) emit(text.substr(start));
}

template <class F>
void splitItems(std::string_view text, F&& emit) {
  if (std::optional<std::string> fixed = repairUTF8(text)) {
    splitValid(*fixed, emit);
  } else {
    splitValid(text, emit);
  }
}

}  // namespace

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> items;
  splitItems(text, [&](std::string_view item) { items.emplace_back(item); });
  return items;
}

std::optional<std::map<std::string, std::string>> labels(std::string_view text) {
  if (util::TrimSpace(text).empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  splitItems(text, [&](std::string_view item) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = util::TrimSpace(item.substr(0, eq));
    std::string_view value = util::TrimSpace(item.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"' && !escapedAtEnd(value)) value.remove_suffix(1);
    out.insert_or_assign(std::string(name), std::string(value));
  });
  return out;
}

ParseResult Parse(std::string_view text, bool keepRaw) {
  ParseResult res;
  const RE2& re = samplePattern();
  re2::StringPiece groups[5];
  res.Samples.emplace();
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = util::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    re2::StringPiece piece(line.data(), line.size());
    if (!re.Match(piece, 0, piece.size(), RE2::ANCHOR_START, groups, 5)) continue;
    std::optional<double> value = parseValue(std::string_view(groups[4].data(), groups[4].size()));
    if (!value) continue;
    Sample s;
    s.Name.assign(groups[1].data(), groups[1].size());
    if (auto l = labels(std::string_view(groups[3].data(), groups[3].size()))) s.Labels = std::move(*l);
    s.Value = *value;
    res.ByName[s.Name].push_back(s);
    res.Samples->push_back(std::move(s));
  }
  if (res.Samples->empty()) res.Samples.reset();  // no sample at all: null
  if (keepRaw) res.Raw = std::string(text);
  return res;
}

}  // namespace gatewarden::promtext
