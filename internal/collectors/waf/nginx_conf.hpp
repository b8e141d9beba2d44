#pragma once
// What nginx's configuration dump ("nginx -T") says about ModSecurity: the
// http, server and location contexts in the order nginx reads them (its
// "include" directives followed through the files the dump prints), where
// "modsecurity on|off" is set, and which rules each context names
// ("modsecurity_rules_file", "modsecurity_rules"). The dump is outside text:
// its size, the include depth and the number of contexts are bounded, and a
// file the dump does not print is simply not followed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatewarden::waf {

// One rules directive of a context: a file, or rules written inline.
struct RulesDirective {
  bool inlineRules = false;
  std::string value;  // the file (as written) or the inline rules text
  std::string file;   // the nginx file holding the directive
  int line = 0;
};

struct NginxContext {
  // "http", "server 127.0.0.1:8080 example.org", "location /api/", "if ($x)";
  // the path joins the names of the enclosing contexts with " > ".
  std::string path;
  int parent = -1;  // index into the contexts, -1 for http
  std::optional<bool> modsecurity;  // this context's own "modsecurity" switch
  std::vector<RulesDirective> rules;  // its own rules directives, in order
  std::string file;
  int line = 0;
};

struct NginxConfView {
  bool hasHttp = false;  // the dump holds an http block
  std::string prefix;    // directory of the main configuration file
  std::vector<NginxContext> contexts;  // http first, then in reading order
  // The directories of the include patterns with wildcards: a file added to
  // one of them is read by the next configuration test even while none was
  // there when the dump was taken.
  std::vector<std::string> includeDirs;
  // The nginx files that hold a ModSecurity directive.
  std::vector<std::string> modsecFiles;
};

inline constexpr int kMaxIncludeDepth = 16;
inline constexpr size_t kMaxContexts = 100000;

// A dump over 16 MiB is not read (no http block: the files alone decide).
NginxConfView parseNginxDump(std::string_view dump);

// The files of a dump: each "# configuration file PATH:" line and the text
// up to the next one, in the dump's order.
struct DumpedFile {
  std::string path;
  std::string_view text;
  int firstLine = 1;  // line number of the text's first line within the file
};
std::vector<DumpedFile> splitDump(std::string_view dump);

}  // namespace gatewarden::waf
