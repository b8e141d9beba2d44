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

// After a read of want bytes at off that gave got: whether the file has
// become shorter than seen, the largest size it was seen to have (a read
// that ends before it, or the file's size now); otherwise seen grows to
// the size now. Appends only ever grow a log, so a shorter file was cut
// under the read (nginx then writes its new lines from the start again).
bool fileShrank(int fd, std::size_t want, std::size_t got, int64_t off, int64_t& seen);

}  // namespace gatewarden::logs
