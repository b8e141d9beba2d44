#pragma once
// File probes and a bounded read. Probes follow symbolic links; any failure
// of the status query counts as absence.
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

}  // namespace gatewarden::util
