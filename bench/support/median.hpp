#pragma once
// The median of a benchmark's samples (0 for none).
#include <algorithm>
#include <vector>

namespace gatewarden::benchsupport {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace gatewarden::benchsupport
