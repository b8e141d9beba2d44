#pragma once
// The time range a log route is asked for: `from`/`to`, `last` and, where
// the route takes it, `since=switch` (the last change of the engine mode,
// from the agent's mode journal).
#include <optional>

#include "internal/api/app.hpp"
#include "internal/collectors/logs/log_range.hpp"


namespace gatewarden::api {

// The request's range into *range (nullopt: none asked), or a 400 naming
// the parameter and false.
bool readRange(const App& app, const Request& r, Response& w, bool allowSince,
               std::optional<logs::LogRange>* range);

// verdictSince=switch: the range from the last change of the engine mode to
// now into *range (nullopt when not asked), or a 400 naming the parameter
// and false.
bool readVerdictSince(const App& app, const Request& r, Response& w, std::optional<logs::LogRange>* range);

// When the engine mode last changed, in epoch seconds: the newest line of
// the mode journal that records a change (not the first mode it saw);
// nullopt without a state directory or such a line.
std::optional<double> lastModeSwitch(const App& app);

}  // namespace gatewarden::api
