#pragma once
// Errors are values: an empty optional means success, otherwise the text is the
// underlying error message, passed on unchanged into error items.
#include <exception>
#include <optional>
#include <string>

namespace gatewarden::util {

using Error = std::optional<std::string>;

// What a caught exception says: its what(), a thrown string as it is, or
// "unknown failure" for anything else. Used where a thread's last guard
// logs what it stopped.
std::string DescribeException(std::exception_ptr ep);

}  // namespace gatewarden::util
