#pragma once
// Child processes for benchmarks: one posix_spawn call with the standard
// streams a benchmark wants, so that every bench starts its bare baselines
// and its agents alike.
#include <sys/types.h>

#include <string>
#include <vector>

namespace gatewarden::benchsupport {

struct SpawnIo {
  bool searchPath = true;   // argv[0] looked up on PATH, else taken as a path
  bool nullStdin = false;   // standard input from /dev/null
  bool nullStdout = false;  // standard output to /dev/null
  bool nullStderr = false;  // standard error to /dev/null
  int outputFd = -1;        // standard output and error both onto this descriptor
};

// Starts argv[0] with argv; its pid, or -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnIo& io = {});

// Waits for pid to end; true when it exited with status 0.
bool WaitSucceeded(pid_t pid);

// Runs argv to its end with its output discarded.
void RunQuiet(const std::vector<std::string>& argv);

}  // namespace gatewarden::benchsupport
