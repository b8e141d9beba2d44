#pragma once
// The memory a running process holds, from /proc/<pid>/status.
namespace gatewarden::testsupport {

// Resident and peak resident size of a process, in KiB (0 when unknown).
struct Rss {
  long now = 0, peak = 0;
};
Rss RssOf(int pid);

}  // namespace gatewarden::testsupport
