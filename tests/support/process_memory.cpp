/*
 * Reads a process's current and peak resident size from its /proc status file, taking the numbers
 * from the VmRSS and VmHWM lines; a field that is absent stays 0.
 */
#include "tests/support/process_memory.hpp"

#include <fstream>
#include <string>

namespace gatewarden::testsupport {

Rss RssOf(int pid) {
  Rss r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the tag and stops at the unit, so "VmRSS:    5120 kB" gives
    // 5120.
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stol(line.substr(6));
  }
  return r;
}

}  // namespace gatewarden::testsupport
