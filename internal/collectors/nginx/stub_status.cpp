// The stub_status page's parser (its fetch is with the collector's others).
#include "internal/collectors/nginx/stub_status.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace gatewarden::nginx {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Splits on runs of spaces and tabs only, so leading, trailing and repeated blanks give no empty
// words ("  a  b " gives "a" and "b"); the views point into line and live only as long as the
// page.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// At most 40 bytes of a line for an error message, unprintable bytes as '?'.
std::string excerpt(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  // Marks a line longer than the 40 bytes shown, so a long line never reads as complete in the
  // message.
  if (line.size() > 40) out += "...";
  return out;
}

// A decimal counter: digits only, no sign, at most 2^63-1.
util::Error counter(std::string_view w, int64_t& v) {
  // Leading zeros are accepted ("007" gives 7); v is written only when every byte is a digit, so a
  // rejected word leaves it as it was.
  uint64_t n = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : w) {
    if (c < '0' || c > '9') return std::string("not a non-negative integer");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit: a 19-digit 9999999999999999999 already exceeds 2^63-1 here and is
    // reported out of range.
    if (n > kMax) return std::string("out of range");
  }
  v = static_cast<int64_t>(n);
  return std::nullopt;
}

util::Error lineError(std::size_t no, const char* want, std::string_view got, const util::Error& why = {}) {
  std::string msg = "stub_status line ";
  msg += std::to_string(no);
  msg += ": want \"";
  msg += want;
  msg += "\", got \"";
  msg += excerpt(got);
  msg += '"';
  if (why) {
    msg += " (";
    msg += *why;
    msg += ')';
  }
  return msg;
}

// Checks line no (1-based) of the page against its shape; fills v.
util::Error checkLine(std::size_t no, std::string_view line, StubStatus& v) {
  static constexpr std::array<const char*, 4> kWant = {"Active connections: N", "server accepts handled requests",
                                                       "A H R", "Reading: N Writing: N Waiting: N"};
  const char* want = kWant[no - 1];
  const std::vector<std::string_view> w = words(line);
  std::vector<std::pair<std::string_view, int64_t*>> values;
  switch (no) {
    case 1:
      if (w.size() != 3 || w[0] != "Active" || w[1] != "connections:") return lineError(no, want, line);
      values = {{w[2], &v.Active}};
      break;
    case 2:
      // Words must match exactly, so extra blanks pass but a change of case or order fails.
      if (w != std::vector<std::string_view>{"server", "accepts", "handled", "requests"}) {
        return lineError(no, want, line);
      }
      break;
    case 3:
      if (w.size() != 3) return lineError(no, want, line);
      values = {{w[0], &v.Accepted}, {w[1], &v.Handled}, {w[2], &v.Requests}};
      break;
    default:
      if (w.size() != 6 || w[0] != "Reading:" || w[2] != "Writing:" || w[4] != "Waiting:") {
        return lineError(no, want, line);
      }
      values = {{w[1], &v.Reading}, {w[3], &v.Writing}, {w[5], &v.Waiting}};
  }
  // Counters are read only after the line's shape passed; the first bad one ends the check.
  for (auto [text, dst] : values) {
    if (util::Error e = counter(text, *dst)) return lineError(no, want, line, e);
  }
  return std::nullopt;
}

}  // namespace

util::Error parseStubStatus(std::string_view page, StubStatus& out) {
  if (page.size() > kStubStatusMaxBytes) {
    return "stub_status: page of " + std::to_string(page.size()) + " bytes is not a stub_status page (at most " +
           std::to_string(kStubStatusMaxBytes) + ")";
  }
  std::vector<std::string_view> lines;
  // A final '\n' adds no empty line, since the loop ends when at reaches the end ("a\n" gives one
  // line).
  for (std::size_t at = 0; at < page.size();) {
    std::size_t nl = page.find('\n', at);
    if (nl == std::string_view::npos) nl = page.size();
    std::string_view line = page.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  while (!lines.empty() && words(lines.back()).empty()) lines.pop_back();
  // Filled in a local record, so out is left untouched by any error and is copied only once all
  // four lines pass.
  StubStatus v;
  // Lines are checked before the count, so a short page with a malformed line reports that line,
  // not the early end.
  for (std::size_t i = 0; i < lines.size() && i < 4; ++i) {
    if (util::Error e = checkLine(i + 1, lines[i], v)) return e;
  }
  if (lines.size() < 4) {
    return "stub_status: " + std::to_string(lines.size()) + " of its 4 lines (the page ends early)";
  }
  if (lines.size() > 4) return lineError(5, "end of page", lines[4]);

  out.Active = v.Active;
  out.Accepted = v.Accepted;
  out.Handled = v.Handled;
  out.Requests = v.Requests;
  out.Reading = v.Reading;
  out.Writing = v.Writing;
  out.Waiting = v.Waiting;
  return std::nullopt;
}

}  // namespace gatewarden::nginx
