#pragma once
// File probes, bounded and whole-file reads, and atomic replacement. Probes
// follow symbolic links; any failure of the status query counts as absence.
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

// The directory part of path: "." for a bare name, "/" for a file at the root.
std::string ParentDir(const std::string& path);

// Creates dir and every missing parent with permissions perm. An existing
// directory is fine; "mkdir <dir>: not a directory" when something else is
// in the way, "mkdir <dir>: <errno text>" when creating fails.
Error MkdirAll(const std::string& dir, mode_t perm);

struct AtomicWriteOptions {
  unsigned perm = 0644;
  // The file's access and modification times before it takes the path's
  // place; null: the time of writing.
  const timespec* times = nullptr;
  // The temporary file's name in the same directory: this prefix and six
  // random characters. The default ends in neither ".conf" nor any other
  // suffix a reader of the directory looks for.
  std::string tempPrefix = ".gatewarden-tmp-";
};
// Replaces path with data through a temporary file in the same directory,
// synced, and a rename (the directory is synced after it), so readers see
// the old file or the new one, never a part. Errors name the step and path
// ("write /x: no space left on device"); the temporary file never stays.
Error WriteFileAtomic(const std::string& path, const std::string& data, const AtomicWriteOptions& opt = {});

// Removes path (a missing file is fine) and syncs its directory; errors as
// "remove <path>: <errno text>".
Error RemoveFileSynced(const std::string& path);

// The system's text for an errno value in lower case, as error messages in
// this code base write it: ENOENT -> "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>", e.g. "open /x: no such file or directory".
std::string PathError(const std::string& op, const std::string& path, int err);

}  // namespace gatewarden::util
