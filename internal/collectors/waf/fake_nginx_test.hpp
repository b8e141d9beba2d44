#pragma once
// The fake nginx of the WAF package's tests.
#include <string>

#include "tests/support/agent.hpp"
#include "tests/support/path_env.hpp"

namespace gatewarden::waf {

// Puts a fake "nginx" first on PATH for the life of the object.
class FakeNginx {
 public:
  explicit FakeNginx(const std::string& script) : path_(testsupport::ScopedPath::Prefix(dir_.path())) {
    dir_.Write("nginx", "#!/bin/sh\n" + script, 0755);
  }
  // No nginx anywhere on PATH.
  static FakeNginx Missing() { return FakeNginx(); }

 private:
  FakeNginx() : path_(testsupport::ScopedPath::Only(dir_.path())) {}
  testsupport::TempDir dir_;
  testsupport::ScopedPath path_;
};

}  // namespace gatewarden::waf
