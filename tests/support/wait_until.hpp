#pragma once
// Waiting in black-box tests for something another process does.
#include <chrono>
#include <thread>

namespace gatewarden::testsupport {

// Polls cond every 20 ms for up to ms milliseconds; true once it holds.
template <class F>
bool WaitUntil(F cond, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace gatewarden::testsupport
