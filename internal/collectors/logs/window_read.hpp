#pragma once
// The positioned read under the window's forward walk and the newest-first
// readers that walk the file backwards.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/util/error.hpp"

namespace gatewarden::logs {

// Reads [off, off + n) of fd into dst: got is the number of bytes read,
// short at the end of the file. A failed read's error names path.
util::Error preadAll(int fd, char* dst, std::size_t n, int64_t off, const std::string& path, std::size_t& got);

}  // namespace gatewarden::logs
