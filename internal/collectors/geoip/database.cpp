#include "internal/collectors/geoip/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/collectors/geoip/geoip.hpp"

namespace gatewarden::geoip {

namespace {

// What tells one version of a file from another.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtimeSec = 0;
  long mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identify(const std::string& path, FileIdentity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  return true;
}

struct Held {
  FileIdentity id;
  std::shared_ptr<const Database> db;  // nullptr: this version cannot be opened
};

std::mutex& heldMutex() {
  static std::mutex m;
  return m;
}
// By path; only the configured files ever enter, so it stays tiny.
std::map<std::string, Held>& held() {
  static auto* m = new std::map<std::string, Held>();  // outlives every request thread
  return *m;
}

// The tool's printing of data it does not show plainly: its own dump, run
// through the same picking rule as the tool's output.
std::string dumpedValue(const MMDB_s* mmdb, uint32_t offset) {
  MMDB_entry_s entry{};
  entry.mmdb = mmdb;
  entry.offset = offset;
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&entry, &list) != MMDB_SUCCESS) {
    MMDB_free_entry_data_list(list);
    return "";
  }
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) {
    MMDB_free_entry_data_list(list);
    return "";
  }
  const int status = MMDB_dump_entry_data_list(f, list, 2);
  std::fclose(f);
  MMDB_free_entry_data_list(list);
  std::string text = buf != nullptr ? std::string(buf, len) : std::string();
  std::free(buf);
  // The tool reports a failed dump as an error (no value).
  if (status != MMDB_SUCCESS) return "";
  return pickValue(text);
}

// A string the picking rule takes whole: printable ASCII, no double quote.
bool plainText(const char* s, uint32_t n) {
  if (n == 0) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e || c == '"') return false;
  }
  return true;
}

}  // namespace

Database::~Database() {
  if (open_) MMDB_close(&mmdb_);
}

std::shared_ptr<const Database> Database::Open(const std::string& path, std::string* err) {
  std::shared_ptr<Database> d(new Database());
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &d->mmdb_);
  if (status != MMDB_SUCCESS) {
    if (err != nullptr) {
      *err = "open " + path + ": " + MMDB_strerror(status);
      if (status == MMDB_IO_ERROR) *err += std::string(": ") + std::strerror(errno);
    }
    return nullptr;  // a failed open leaves nothing to close
  }
  d->open_ = true;
  return d;
}

std::shared_ptr<const Database> SharedDatabase(const std::string& path) {
  FileIdentity id;
  if (!identify(path, id)) {
    std::lock_guard lock(heldMutex());
    held().erase(path);  // gone: its mapping is released with the last holder
    return nullptr;
  }
  {
    std::lock_guard lock(heldMutex());
    auto it = held().find(path);
    if (it != held().end() && it->second.id == id) return it->second.db;
  }
  // The new version is opened before the old one is let go; requests that
  // hold the old one keep it open until they end.
  std::shared_ptr<const Database> db = Database::Open(path);
  std::lock_guard lock(heldMutex());
  held()[path] = Held{id, db};
  return db;
}

std::string EntryValue(const MMDB_lookup_result_s& found, const char* const* path) {
  if (!found.found_entry) return "";
  MMDB_entry_s entry = found.entry;
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data) return "";
  // The tool shows "no data" for data at offset 0 of the data section.
  if (d.offset == 0) return "";
  char buf[64];
  switch (d.type) {
    case MMDB_DATA_TYPE_UTF8_STRING:
      if (plainText(d.utf8_string, d.data_size)) return std::string(d.utf8_string, d.data_size);
      break;
    case MMDB_DATA_TYPE_DOUBLE:
      if (std::isfinite(d.double_value)) {
        // printf's %f: six decimals.
        auto r = std::to_chars(buf, buf + sizeof buf, d.double_value, std::chars_format::fixed, 6);
        if (r.ec == std::errc()) return std::string(buf, r.ptr);
      }
      break;
    case MMDB_DATA_TYPE_UINT16:
      return std::to_string(d.uint16);
    case MMDB_DATA_TYPE_UINT32:
      return std::to_string(d.uint32);
    case MMDB_DATA_TYPE_INT32:
      return std::to_string(d.int32);
    case MMDB_DATA_TYPE_UINT64:
      return std::to_string(d.uint64);
    default:
      break;
  }
  return dumpedValue(entry.mmdb, d.offset);
}

}  // namespace gatewarden::geoip
