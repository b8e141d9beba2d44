/*
 * Runs the mmdblookup command-line tool once per query against three test databases in dir for one
 * address, ten runs in all, each one reading a single data field through RunQuiet.
 */
#include "bench/support/mmdblookup_runs.hpp"

#include <utility>
#include <vector>

#include "bench/support/spawn.hpp"

namespace gatewarden::benchsupport {

void BareLookupRuns(const std::string& dir, const std::string& ip) {
  const std::string city = dir + "/GeoLite2-City-Test.mmdb";
  const std::string country = dir + "/GeoLite2-Country-Test.mmdb";
  const std::string asn = dir + "/GeoLite2-ASN-Test.mmdb";
  // Each query pairs a database file with the path of one field; the numeric step "0" picks the
  // first entry of the subdivisions array.
  const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
      {city, {"country", "iso_code"}},
      {city, {"country", "names", "en"}},
      {city, {"city", "names", "en"}},
      {city, {"subdivisions", "0", "names", "en"}},
      {city, {"location", "latitude"}},
      {city, {"location", "longitude"}},
      {country, {"country", "iso_code"}},
      {country, {"country", "names", "en"}},
      {asn, {"autonomous_system_number"}},
      {asn, {"autonomous_system_organization"}},
  };
  for (const auto& [file, path] : queries) {
    std::vector<std::string> argv = {"mmdblookup", "--file", file, "--ip", ip};
    argv.insert(argv.end(), path.begin(), path.end());
    RunQuiet(argv);
  }
}

}  // namespace gatewarden::benchsupport
