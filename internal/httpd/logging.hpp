#pragma once
// The agent's one logger: standard error, each line prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ".
#include <string>

namespace gatewarden::httpd {

void logLine(const std::string& msg);

}  // namespace gatewarden::httpd
