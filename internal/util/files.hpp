#pragma once
// File probes and a bounded read. Probes follow symbolic links; any failure
// of the status query counts as absence.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/util/error.hpp"

namespace gatewarden::util {

bool FileExists(const std::string& path);  // exists and is not a directory
bool DirExists(const std::string& path);
int64_t FileSize(const std::string& path);  // 0 when it cannot be queried

struct ReadResult {
  std::string text;
  Error err;
};
// Reads at most limit bytes (nothing for limit <= 0).
ReadResult ReadFileSmall(const std::string& path, int64_t limit);

// A whole file with the times it had when read, through one close-on-exec
// descriptor. err is 0 on success, else the errno of the failing call
// (EISDIR for a directory); bytes is empty then.
struct WholeFile {
  std::string bytes;
  timespec atime{};
  timespec mtime{};
  int err = 0;
};
WholeFile ReadWholeFile(const std::string& path);

// The system's text for an errno value in lower case, as error messages in
// this code base write it: ENOENT -> "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>", e.g. "open /x: no such file or directory".
std::string PathError(const std::string& op, const std::string& path, int err);

}  // namespace gatewarden::util
