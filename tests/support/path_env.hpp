#pragma once
// PATH for a test's fake tools (mmdblookup, nginx): a folder put in front of
// PATH, or PATH replaced, for the life of the object; the old value comes
// back when it ends.
#include <string>

namespace gatewarden::testsupport {

class ScopedPath {
 public:
  // dir first on PATH, the old entries after it.
  static ScopedPath Prefix(const std::string& dir);
  // dir alone on PATH: nothing else is found.
  static ScopedPath Only(const std::string& dir);

  ScopedPath(ScopedPath&& other) noexcept;
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ScopedPath& operator=(ScopedPath&&) = delete;
  ~ScopedPath();

 private:
  explicit ScopedPath(const std::string& value);
  std::string old_;
  bool restore_ = true;
};

}  // namespace gatewarden::testsupport
