#pragma once
// The agent's build identity, defined once by the build (CMakeLists.txt):
// the project version, the source revision and the release stream. Release
// builds report version 0.9.6, revision "rpm" (built from the source package,
// which has no revision of its own) and stream "Quorix.Container".
namespace gatewarden::config {

inline constexpr const char* kAgentVersion = GW_AGENT_VERSION;
inline constexpr const char* kAgentCommit = GW_AGENT_COMMIT;
inline constexpr const char* kAgentStream = GW_AGENT_STREAM;

}  // namespace gatewarden::config
