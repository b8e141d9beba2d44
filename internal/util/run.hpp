#pragma once
// Runs an outside program bound to a context: stdout and stderr in one pipe.
#include <cstddef>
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

struct RunOptions {
  // The child's own time limit, counted from its start (a wait for a slot
  // does not use it up); zero: none beyond ctx.
  Duration limit{0};
  // Starts at once even when every slot is taken (it still holds one while
  // it runs). For the few runs that must not queue behind reads, such as
  // the engine mode switch's nginx -t and reload, which run one at a time.
  bool urgent = false;
};

// The number of child processes that may run at once across the process
// (every Run takes a slot; a Run that finds none free waits for one, or for
// its context to end). 0 restores the default, twice the cores and at
// least 4. Meant to be set once at start-up; lowering it while children run
// lets them finish and holds new ones back until the count is under it.
void SetMaxChildProcesses(std::size_t n);
std::size_t MaxChildProcesses();
// Children running now (for tests and the log).
std::size_t RunningChildProcesses();

// program is looked up on PATH when it has no slash. The child is killed when
// ctx ends; Run has no time limit of its own.
//
// The child reads /dev/null as standard input and runs in its own process
// group: when ctx ends, SIGKILL goes to the whole group (grandchildren too).
// Once the child has exited, output still held open by a grandchild is
// awaited at most 100 ms. Output beyond 64 MiB is read and dropped.
// A missing program gives `exec: "name": executable file not found in $PATH`,
// any other start failure "fork/exec <path>: <cause>", a context that ended
// before the start its own error ("context canceled", ...). A context that
// ends while the run waits for a slot gives that error too, and nothing runs.
RunResult Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
              RunOptions opts = {});

}  // namespace gatewarden::util
