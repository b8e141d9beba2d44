/*
 * Starts child processes with posix_spawn or posix_spawnp, pointing their standard streams at
 * /dev/null or a given descriptor, and reaps them; RunQuiet chains Spawn into WaitSucceeded.
 */
#include "bench/support/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace gatewarden::benchsupport {

pid_t Spawn(const std::vector<std::string>& argv, const SpawnIo& io) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io.nullStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (io.nullStdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (io.nullStderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (io.outputFd >= 0) {
    // File actions run in order, so outputFd on descriptors 1 and 2 overrides any /dev/null opened
    // for them above.
    posix_spawn_file_actions_adddup2(&fa, io.outputFd, 1);
    posix_spawn_file_actions_adddup2(&fa, io.outputFd, 2);
  }
  pid_t pid = -1;
  const int rc = io.searchPath ? posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ)
                               : posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The actions are destroyed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool WaitSucceeded(pid_t pid) {
  // Rejecting -1 from a failed Spawn keeps waitpid from reaping an arbitrary child.
  if (pid <= 0) return false;
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void RunQuiet(const std::vector<std::string>& argv) {
  WaitSucceeded(Spawn(argv, {.nullStdout = true, .nullStderr = true}));
}

}  // namespace gatewarden::benchsupport
