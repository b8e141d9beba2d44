#pragma once
// The floor of one GeoIP lookup with the tool: the ten mmdblookup queries a
// lookup with all three test databases makes, run bare, one after another.
#include <string>

namespace gatewarden::benchsupport {

// Runs the ten queries for ip against the test databases in dir, each to
// its end, output discarded.
void BareLookupRuns(const std::string& dir, const std::string& ip);

}  // namespace gatewarden::benchsupport
