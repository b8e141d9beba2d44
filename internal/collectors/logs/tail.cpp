#include "internal/collectors/logs/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/collectors/logs/scan.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::logs {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The object in text (exactly one, nothing around it), or nothing.
bool parseObject(std::string_view text, json::Value& out) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  if (r.err || !r.value.is_object()) return false;
  out = std::move(r.value);
  return true;
}

}  // namespace

FileStatus fileStatus(const config::LogAnalyticsConfig& cfg) {
  FileStatus s;
  s.path = cfg.Path;
  s.exists = util::FileExists(cfg.Path);
  s.sizeBytes = util::FileSize(cfg.Path);
  s.enabled = cfg.Enabled;
  s.tier = cfg.Tier;
  return s;
}

int64_t windowBytes(int64_t maxReadBytes, int64_t floor) { return std::max(maxReadBytes, floor); }

TailText readTail(const std::string& path, int64_t maxBytes) {
  TailText out;
  Fd f;
  // Non-blocking: opening a FIFO must not wait for a writer. The type check
  // below keeps anything but a regular file from being read at all.
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    out.err = util::PathError("open", path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    out.err = util::PathError("stat", path, errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.err = util::PathError("read", path, EISDIR);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = "read " + path + ": not a regular file";
    return out;
  }
  const int64_t size = st.st_size;
  const int64_t start = maxBytes <= 0 ? size : (maxBytes < size ? size - maxBytes : 0);
  const auto want = static_cast<std::size_t>(size - start);
  // Lines appended while the window is read are read too, up to one more
  // window's worth (at least 1 MiB): a writer that never stops cannot make
  // the read endless.
  const std::size_t limit = want + static_cast<std::size_t>(std::max<int64_t>(maxBytes, 1048576));

  std::string& buf = out.text;
  buf.resize(want + 4096);
  std::size_t have = 0;
  while (have < limit) {
    if (have == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::pread(f.fd, buf.data() + have, buf.size() - have, static_cast<off_t>(start + static_cast<int64_t>(have)));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = util::PathError("read", path, errno);
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buf.resize(have);
  if (start > 0) {
    // The window starts inside a line (or at a line start we cannot tell
    // from one): everything up to the first line feed goes.
    const void* nl = std::memchr(buf.data(), '\n', buf.size());
    if (nl) buf.erase(0, static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1);
  }
  return out;
}

TailObjects readJSONObjectsTail(const std::string& path, int64_t maxBytes) {
  TailObjects out;
  TailText t = readTail(path, maxBytes);
  if (t.err) {
    out.err = std::move(t.err);
    return out;
  }
  out.objects = extractObjects(t.text);
  return out;
}

std::size_t forEachObject(std::string_view text, const std::function<void(json::Value&&)>& fn) {
  std::size_t found = 0;
  // Line mode: one object per line.
  const std::size_t end = lineModeEnd(text);
  std::size_t pos = 0;
  while (pos < end) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', end - pos));
    const std::size_t stop = nl ? static_cast<std::size_t>(nl - text.data()) : end;
    std::string_view line = objectLine(text.substr(pos, stop - pos));
    json::Value v;
    if (!line.empty() && parseObject(line, v)) {
      ++found;
      fn(std::move(v));
    }
    pos = stop + 1;
  }
  if (found > 0) return found;

  // Brace mode: objects spread over several lines.
  scanBraceObjects(text, [&](std::string_view obj) {
    json::Value v;
    if (parseObject(obj, v)) {
      ++found;
      fn(std::move(v));
    }
  });
  return found;
}

std::vector<json::Value> extractObjects(std::string_view text) {
  std::vector<json::Value> out;
  forEachObject(text, [&](json::Value&& v) { out.push_back(std::move(v)); });
  return out;
}

std::vector<json::Value> newestObjects(std::string_view text, std::size_t n) {
  std::vector<json::Value> out;
  if (n == 0) return out;
  // Line mode walked from the newest line back: the same lines as the
  // forward walk (no empty line after a final line feed).
  const std::size_t end = lineModeEnd(text);
  bool any = false;
  if (end > 0) {
    std::size_t e = text[end - 1] == '\n' ? end - 1 : end;  // one past the line
    for (;;) {
      const void* nl = e > 0 ? ::memrchr(text.data(), '\n', e) : nullptr;
      const std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
      std::string_view line = objectLine(text.substr(b, e - b));
      json::Value v;
      if (!line.empty() && parseObject(line, v)) {
        any = true;
        out.push_back(std::move(v));
        if (out.size() == n) break;
      }
      if (b == 0) break;
      e = b - 1;
    }
  }
  if (!any) {
    // Line mode found nothing: brace mode over the whole text, the last n kept.
    std::vector<json::Value> all = extractObjects(text);
    const std::size_t from = all.size() > n ? all.size() - n : 0;
    out.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
               std::make_move_iterator(all.end()));
    return out;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

GuardedText guardedReadText(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  GuardedText g;
  g.file = fileStatus(cfg);
  if (!cfg.Enabled || !g.file.exists) return g;
  TailText t = readTail(cfg.Path, windowBytes(cfg.MaxReadBytes, floor));
  if (t.err) {
    g.file.errors.push_back(model::ErrorItem{errSource, *t.err});
    return g;
  }
  g.text = std::move(t.text);
  return g;
}

GuardedRead guardedRead(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  GuardedText t = guardedReadText(cfg, floor, errSource);
  GuardedRead g;
  g.file = std::move(t.file);
  if (t.text) g.objects = extractObjects(*t.text);
  return g;
}

}  // namespace gatewarden::logs
