#pragma once
// Database files read in process with libmaxminddb. An open file is shared
// by every request that uses it and stays open while any of them holds it;
// the next request after the file changed on disk gets the new one.
#include <maxminddb.h>

#include <memory>
#include <string>
#include <string_view>

namespace gatewarden::geoip {

// One open database file (read-only; lookups on it may run concurrently).
class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // The file opened, or nullptr with err saying why (a missing file, one that
  // is not a database or is cut short).
  static std::shared_ptr<const Database> Open(const std::string& path, std::string* err = nullptr);

  const MMDB_s* handle() const { return &mmdb_; }

 private:
  Database() = default;
  MMDB_s mmdb_{};
  bool open_ = false;
};

// The database at path as the file is now: the one already open when the
// file's identity (device, inode), size and modification time are those it
// was opened with, else the file opened anew (the old one stays open for
// those still holding it). nullptr when the file is missing or cannot be
// opened as a database; such a file is tried again once it changes.
std::shared_ptr<const Database> SharedDatabase(const std::string& path);

// The text mmdblookup's picking rule gives for the data at path (a list of
// keys and array indexes ending in nullptr) in the entry of one lookup
// result: "" when the path leads nowhere.
std::string EntryValue(const MMDB_lookup_result_s& found, const char* const* path);

}  // namespace gatewarden::geoip
