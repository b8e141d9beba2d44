#pragma once
// Errors are values: an empty optional means success, otherwise the text is the
// underlying error message, passed on unchanged into error items.
#include <optional>
#include <string>

namespace gatewarden::util {

using Error = std::optional<std::string>;

}  // namespace gatewarden::util
