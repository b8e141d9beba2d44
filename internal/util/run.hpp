#pragma once
// Runs an outside program bound to a context: stdout and stderr in one pipe.
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::util {

struct RunResult {
  std::string output;  // stdout+stderr in write order, trimmed at both ends
  Error err;           // "exit status N", "signal: killed", or the start failure
  std::string raw;     // the output untrimmed (the mode switch reports it as written)
};

// program is looked up on PATH when it has no slash. The child is killed when
// ctx ends; Run has no time limit of its own.
//
// The child reads /dev/null as standard input and runs in its own process
// group: when ctx ends, SIGKILL goes to the whole group (grandchildren too).
// Once the child has exited, output still held open by a grandchild is
// awaited at most 100 ms. Output beyond 64 MiB is read and dropped.
// A missing program gives `exec: "name": executable file not found in $PATH`,
// any other start failure "fork/exec <path>: <cause>", a context that ended
// before the start its own error ("context canceled", ...).
RunResult Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace gatewarden::util
