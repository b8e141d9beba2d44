#pragma once
// The agent's version: the project version of the build (CMakeLists.txt),
// its one definition.
namespace gatewarden::config {

inline constexpr const char* kAgentVersion = GW_AGENT_VERSION;

}  // namespace gatewarden::config
