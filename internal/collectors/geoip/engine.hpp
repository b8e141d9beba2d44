#pragma once
// The one way addresses are looked up, whichever engine the settings pick:
// the mmdblookup tool run per data item, or the database files read in
// process. Both give the same answer, field for field.
#include <memory>
#include <string>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::geoip {

inline constexpr const char* kEngineTool = "mmdblookup";
inline constexpr const char* kEngineLibrary = "library";

// True for the engine names the settings accept ("" is the tool).
bool knownEngine(const std::string& name);

class Engine {
 public:
  virtual ~Engine() = default;

  // Resolves one address, as Collector::Lookup describes.
  virtual geoip::Lookup Lookup(const util::Context& ctx, const std::string& ip) const = 0;

  // True when each lookup waits on outside programs, so that distinct
  // addresses are worth resolving side by side.
  virtual bool RunsTool() const = 0;
};

// The engine the settings name, for one request. The in-process engine
// takes the database files as they are now: a file replaced on disk is seen
// by the next engine made, never half-way through one. One engine may serve
// concurrent lookups.
std::shared_ptr<const Engine> NewEngine(const config::GeoIPConfig& cfg);

}  // namespace gatewarden::geoip
