// The native audit log reader. ModSecurity writes each transaction of a
// Serial log in one piece; the reader trusts only its boundary lines and
// never lets a damaged transaction take its neighbours with it. What each
// section's lines hold is read in audit_native_sections.cpp.
#include "internal/collectors/logs/audit_native.hpp"

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/collectors/logs/audit_native_sections.hpp"
#include "internal/collectors/logs/scan.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

// ASCII letters and digits only, independent of locale, so an id holding a dash cannot be confused
// with the dashes around it.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


// A line without its line feed and one ending carriage return.
std::string_view chompCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// id is a view into the parsed line and is valid only while that line's bytes are.
struct Boundary {
  std::string_view id;
  char letter = 0;
};

// The longest transaction id taken for one.
constexpr std::size_t kMaxIdBytes = 128;

// "---<id>---X--" (ModSecurity 3) or "--<id>-X--" (2.x), X a capital letter.
bool parseBoundary(std::string_view line, Boundary& b) {
  // Example: "---abc123---A--" has "--" last and letter 'A' before it, so mid is "---abc123---"
  // and the id is "abc123". "--abc-B--" gives mid "--abc-", which is too short for the first form,
  // so the second form yields "abc".
  line = chompCR(line);
  if (line.size() < 6 || line[0] != '-' || line[1] != '-') return false;
  if (line.substr(line.size() - 2) != "--") return false;
  const char letter = line[line.size() - 3];
  if (letter < 'A' || letter > 'Z') return false;
  std::string_view mid = line.substr(0, line.size() - 3);  // "---<id>---" or "--<id>-"
  std::string_view id;
  if (mid.size() > 6 && mid.substr(0, 3) == "---" && mid.substr(mid.size() - 3) == "---") {
    id = mid.substr(3, mid.size() - 6);
  } else if (mid.size() > 3 && mid.substr(mid.size() - 1) == "-" && mid[2] != '-') {
    id = mid.substr(2, mid.size() - 3);
  } else {
    return false;
  }
  // An empty, longer than 128 bytes or non-alphanumeric id rejects the line, so ordinary section
  // text starting with dashes is not taken for a boundary.
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    if (!isAlnum(c)) return false;
  }
  b.id = id;
  b.letter = letter;
  return true;
}

// Calls fn(line, lineStart, lineEnd) for each line of text (lineEnd excludes
// the line feed); stops when fn returns false.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  // A final line without a line feed is still handed to fn, while a text ending in a line feed
  // yields no empty last line, and an empty text yields no calls.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    if (!fn(text.substr(pos, end - pos), pos, end)) return;
    pos = end + 1;
  }
}

}  // namespace

bool isNativeBoundary(std::string_view line) {
  Boundary b;
  return parseBoundary(line, b);
}

bool hasNativeBoundary(std::string_view text) {
  bool found = false;
  forEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    // Lines of 142 bytes or more cannot be boundaries, so they are skipped without parsing; found
    // is only ever true on the line that stops the loop.
    found = line.size() < 6 + kMaxIdBytes + 8 && isNativeBoundary(line);
    return !found;
  });
  return found;
}

std::size_t countNativeEndLines(std::string_view text) {
  std::size_t n = 0;
  forEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    Boundary bd;
    // The cheap length and first-byte checks come first, so most section lines are rejected before
    // parseBoundary runs.
    if (line.size() >= 6 && line.size() <= 6 + kMaxIdBytes + 8 && line[0] == '-' && parseBoundary(line, bd) &&
        bd.letter == 'Z') {
      ++n;
    }
    return true;
  });
  return n;
}

// A buffer grown past 64 KiB is freed so one huge transaction does not keep its memory; smaller
// ones keep their capacity for the next transaction.
void NativeTxFramer::release() {
  view_ = {};
  buffered_ = false;
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  else buf_.clear();
}

void NativeTxFramer::append(std::string_view raw, bool inChunk) {
  if (damaged_) return;
  const std::size_t held = buffered_ ? buf_.size() : view_.size();
  // The extra byte is the line feed joining the lines; reaching kMaxRecordBytes marks the
  // transaction damaged, so its bytes are dropped and it is counted as skipped at its Z.
  if (held + 1 + raw.size() >= kMaxRecordBytes) {
    damaged_ = true;
    release();
    return;
  }
  // When raw begins one byte past the view's end in the same chunk, widening the view covers both
  // lines without copying.
  if (!buffered_ && inChunk && view_.data() + view_.size() + 1 == raw.data()) {
    view_ = std::string_view(view_.data(), view_.size() + 1 + raw.size());
    return;
  }
  if (!buffered_) {
    buf_.assign(view_);
    buffered_ = true;
  }
  buf_ += '\n';
  buf_.append(raw);
}

void NativeTxFramer::line(std::string_view raw, bool tooLong, bool inChunk,
                          const std::function<void(std::string_view)>& fn) {
  // An overlong line damages only an open transaction; outside one it is dropped.
  if (tooLong) {
    if (inTx_) {
      damaged_ = true;
      release();
    }
    return;
  }
  Boundary bd;
  if (raw.size() > 6 + kMaxIdBytes + 8 || !parseBoundary(raw, bd)) {
    // Text outside a transaction, including an orphan's sections, is discarded.
    if (inTx_) append(raw, inChunk);
    return;
  }
  // Only the first boundary seen decides cutAtStart.
  if (!seenBoundary_) cutAtStart_ = bd.letter != 'A';
  seenBoundary_ = true;
  if (bd.letter == 'A') {
    // A new A closes an open transaction without a Z and ends an orphan run, each adding one to
    // skipped; a run of orphan sections counts once.
    if (inTx_) ++skipped_;  // no Z before the next transaction
    if (orphan_) ++skipped_;
    orphan_ = false;
    inTx_ = true;
    damaged_ = false;
    txId_.assign(bd.id);
    release();
    if (inChunk) {
      view_ = raw;
    } else {
      buf_.assign(raw);
      buffered_ = true;
    }
    return;
  }
  // A wrong id or a section with no A opens an orphan run that lasts until the next A.
  if (!inTx_ || bd.id != txId_) {
    // A section of a transaction whose A this text does not hold (cut by
    // the window's start) or that broke into another one.
    if (inTx_) ++skipped_;
    inTx_ = false;
    orphan_ = true;
    release();
    return;
  }
  append(raw, inChunk);
  if (bd.letter == 'Z') {
    if (damaged_) ++skipped_;
    else fn(buffered_ ? std::string_view(buf_) : view_);
    inTx_ = false;
    release();
  }
}

void NativeTxFramer::endChunk() {
  // The view points into the chunk about to be reused, so it is copied; a damaged transaction has
  // nothing worth keeping.
  if (inTx_ && !damaged_ && !buffered_) {
    buf_.assign(view_);
    buffered_ = true;
    view_ = {};
  }
}

void NativeTxFramer::finish() {
  // An unterminated transaction or orphan run at the end of the text counts as skipped.
  if (inTx_) ++skipped_;
  if (orphan_) ++skipped_;
  inTx_ = orphan_ = false;
  release();
}

NativeSpans nativeTransactionSpans(std::string_view text) {
  NativeSpans out;
  NativeTxFramer f;
  auto take = [&](std::string_view span) { out.spans.push_back(span); };
  LineSplitter lines;
  auto each = [&](std::string_view raw, bool tooLong, bool inChunk) {
    f.line(raw, tooLong, inChunk, take);
    return true;
  };
  lines.feed(text, each, true);
  f.finish();
  out.skipped = f.skipped();
  out.cutAtStart = f.cutAtStart();
  return out;
}

json::Value nativeTransactionObject(std::string_view span) {
  using namespace native;
  json::Object tx, request, response;
  Members reqHeaders, respHeaders;
  json::Array messages;
  char section = 0;
  bool first = true;  // the section's first line not yet read
  forEachLine(span, [&](std::string_view raw, std::size_t, std::size_t) {
    // Overlong lines are ignored here, and the sections around them are still read.
    if (raw.size() >= kMaxLineBytes) return true;
    std::string_view line = chompCR(raw);
    Boundary bd;
    if (line.size() <= 6 + kMaxIdBytes + 8 && parseBoundary(line, bd)) {
      section = bd.letter;
      first = true;
      return true;
    }
    switch (section) {
      case 'A':
        // Only section A's first non-empty line is read.
        if (first && !line.empty()) {
          readSectionA(line, tx);
          first = false;
        }
        break;
      case 'B':
        // Blank lines before the request or status line are passed over; every later non-empty
        // line is read as a header.
        if (first) {
          if (!line.empty()) readRequestLine(line, request);
          first = line.empty();
        } else if (!line.empty()) {
          readHeader(line, reqHeaders);
        }
        break;
      case 'F':
        if (first) {
          if (!line.empty()) readStatusLine(line, response);
          first = line.empty();
        } else if (!line.empty()) {
          readHeader(line, respHeaders);
        }
        break;
      case 'H': {
        std::string_view msg;
        if (messageText(line, msg)) messages.push_back(readMessage(msg));
        break;
      }
      default:
        break;
    }
    return true;
  });
  // request and response always get a headers object, empty when no header was read.
  request.set("headers", json::Value(headerObject(std::move(reqHeaders))));
  response.set("headers", json::Value(headerObject(std::move(respHeaders))));
  tx.set("request", json::Value(std::move(request)));
  tx.set("response", json::Value(std::move(response)));
  tx.set("messages", json::Value(std::move(messages)));
  json::Object obj;
  obj.set("transaction", json::Value(std::move(tx)));
  return json::Value(std::move(obj));
}

std::size_t forEachNativeTransaction(std::string_view text, const std::function<void(json::Value&&)>& fn) {
  const NativeSpans s = nativeTransactionSpans(text);
  for (std::string_view span : s.spans) fn(nativeTransactionObject(span));
  return s.skipped;
}

std::vector<json::Value> newestNativeTransactions(std::string_view text, std::size_t n, NativeSpans* skipped) {
  const NativeSpans s = nativeTransactionSpans(text);
  if (skipped) {
    skipped->skipped = s.skipped;
    skipped->cutAtStart = s.cutAtStart;
  }
  std::vector<json::Value> out;
  // Example: 5 spans with n = 2 give from = 3, so spans 3 and 4 are returned oldest first; only
  // those spans are turned into objects.
  const std::size_t from = s.spans.size() > n ? s.spans.size() - n : 0;
  out.reserve(s.spans.size() - from);
  for (std::size_t i = from; i < s.spans.size(); ++i) out.push_back(nativeTransactionObject(s.spans[i]));
  return out;
}

}  // namespace gatewarden::logs
