// The mode nginx runs, from its configuration dump and the ModSecurity files
// its rules directives reach.
#include "internal/collectors/waf/rules_chain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/collectors/waf/nginx_conf.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::TempDir;

// Prefixes text with the header line nginx -T prints before each file it dumps, so the parser
// attributes the following directives to that path; the trailing newline keeps the next header on
// its own line.
std::string section(const std::string& path, const std::string& text) {
  return "# configuration file " + path + ":\n" + text + "\n";
}

// The dump opens with the two status lines nginx -T prints, then nginx.conf and the files it
// includes. Only http, servers and locations become contexts: the events, map and types blocks add
// none, which gives six.
TEST(NginxDump, ContextsFollowIncludesInReadingOrder) {
  const std::string dump =
      "nginx: the configuration file /etc/nginx/nginx.conf syntax is ok\n"
      "nginx: configuration file /etc/nginx/nginx.conf test is successful\n" +
      section("/etc/nginx/nginx.conf",
              "user www-data; # a comment { with braces }\n"
              "include /etc/nginx/modules-enabled/*.conf;\n"
              "events { worker_connections 768; }\n"
              "http {\n"
              "  map $uri $x { default \"a;b}\"; ~^/{2} c; }\n"
              "  include mime.types;\n"
              "  include /etc/nginx/conf.d/*.conf;\n"
              "  include /etc/nginx/sites-enabled/*;\n"
              "}\n") +
      section("/etc/nginx/modules-enabled/50-mod-http-modsecurity.conf",
              "load_module modules/ngx_http_modsecurity_module.so;") +
      section("/etc/nginx/mime.types", "types { text/html html; }") +
      section("/etc/nginx/sites-enabled/default",
              "server {\n"
              "  listen 80 default_server;\n"
              "  server_name _;\n"
              "  modsecurity on;\n"
              "  modsecurity_rules_file /etc/nginx/modsecurity_includes.conf;\n"
              "  location /api/ {\n"
              "    modsecurity_rules '\n"
              "      SecRuleEngine Off\n"
              "    ';\n"
              "  }\n"
              "  location /static/ { modsecurity off; }\n"
              "  # modsecurity_rules_file /commented.conf;\n"
              "}\n"
              "server { listen 8081; location = /nginx_status { stub_status; } }\n");
  NginxConfView v = parseNginxDump(dump);
  ASSERT_TRUE(v.hasHttp);
  EXPECT_EQ(v.prefix, "/etc/nginx");
  ASSERT_EQ(v.contexts.size(), 6u);
  EXPECT_EQ(v.contexts[0].path, "http");
  // A server's path is its listen port followed by its server_name, "80 _" here.
  EXPECT_EQ(v.contexts[1].path, "http > server 80 _");
  EXPECT_TRUE(v.contexts[1].modsecurity.value_or(false));
  ASSERT_EQ(v.contexts[1].rules.size(), 1u);
  EXPECT_FALSE(v.contexts[1].rules[0].inlineRules);
  EXPECT_EQ(v.contexts[1].rules[0].value, "/etc/nginx/modsecurity_includes.conf");
  EXPECT_EQ(v.contexts[1].rules[0].file, "/etc/nginx/sites-enabled/default");
  EXPECT_EQ(v.contexts[1].rules[0].line, 5);
  EXPECT_EQ(v.contexts[2].path, "http > server 80 _ > location /api/");
  // parent is the index of the enclosing context; location /api/ sits in contexts[1], the port 80
  // server.
  EXPECT_EQ(v.contexts[2].parent, 1);
  ASSERT_EQ(v.contexts[2].rules.size(), 1u);
  EXPECT_TRUE(v.contexts[2].rules[0].inlineRules);
  EXPECT_NE(v.contexts[2].rules[0].value.find("SecRuleEngine Off"), std::string::npos);
  EXPECT_EQ(v.contexts[3].path, "http > server 80 _ > location /static/");
  // value_or(true) would make this check fail if modsecurity were unset, so it proves an explicit
  // off.
  EXPECT_FALSE(v.contexts[3].modsecurity.value_or(true));
  EXPECT_EQ(v.contexts[4].path, "http > server 8081");
  EXPECT_EQ(v.contexts[5].path, "http > server 8081 > location = /nginx_status");
  // The wildcard directories, whether or not anything matched there.
  EXPECT_EQ(v.includeDirs, (std::vector<std::string>{"/etc/nginx/modules-enabled", "/etc/nginx/conf.d",
                                                     "/etc/nginx/sites-enabled"}));
  // The load_module file is not listed, so loading the module alone does not make a file one with
  // ModSecurity directives.
  EXPECT_EQ(v.modsecFiles, std::vector<std::string>{"/etc/nginx/sites-enabled/default"});

  // No http block (a partial or failed dump), hostile nesting and junk.
  for (const std::string& d : {std::string("load_module x.so;\n"), std::string(""),
                               section("/n.conf", "http { server { location / { {{{ ;;; }"),
                               section("/n.conf", "include /n.conf; http { include /n.conf; }")}) {
    NginxConfView w = parseNginxDump(d);
    // At most three contexts (http, server, location) may come out of each malformed dump, and
    // parsing must simply return.
    EXPECT_LE(w.contexts.size(), 3u) << d;
  }
  EXPECT_FALSE(parseNginxDump("load_module x.so;\n").hasHttp);
  std::string deep = "http { server { ";
  // 200000 unclosed blocks; only http and the server survive as contexts.
  for (int i = 0; i < 200000; ++i) deep += "a {";
  NginxConfView w = parseNginxDump(section("/n.conf", deep + " modsecurity on; }"));
  EXPECT_EQ(w.contexts.size(), 2u) << "a deep nest is passed over, not recursed into";
  // Each file includes the next twice: the walk is cut off long before the
  // 2^15 readings of the last file (each a server and 200 directives).
  std::string filler;
  // Fully expanded, /2.conf is read twice, /3.conf four times, and so on up to /16.conf, read 2^15
  // = 32768 times. The bounds require a cap that still lets over 1000 servers through, one fewer
  // than the contexts because of http.
  for (int i = 0; i < 200; ++i) filler += "a b;";
  std::string chain = section("/0.conf", "http { include /1.conf; }");
  for (int i = 1; i <= 15; ++i) {
    const std::string next = "/" + std::to_string(i + 1) + ".conf";
    chain += section("/" + std::to_string(i) + ".conf", "include " + next + "; include " + next + ";");
  }
  chain += section("/16.conf", "server { listen 1; } " + filler);
  const size_t servers = parseNginxDump(chain).contexts.size() - 1;
  EXPECT_GT(servers, 1000u);
  EXPECT_LT(servers, 32768u);
}

// Temp directory helper. View builds a one-section dump of nginx.conf in that directory, with
// optional http-level lines before a single server on port 8080. The rules files are not in the
// dump; followRules reads them from disk.
class RulesFiles {
 public:
  std::string Write(const std::string& rel, const std::string& text) { return dir.Write(rel, text); }
  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
  // An http block whose one server names the rules file, plus more lines
  // inside that server.
  NginxConfView View(const std::string& serverLines, const std::string& httpLines = "") const {
    return parseNginxDump(section(path("nginx.conf"), "http {\n" + httpLines + "\nserver {\n listen 8080;\n" +
                                                          serverLines + "\n}\n}\n"));
  }
  TempDir dir;
};

// modsecurity.conf sets DetectionOnly, then the overlay 10-engine sets On, so On is the last
// reached. Wildcard matches are read in name order: 00- before 10-, 901 before 949.
TEST(FollowRules, TheLastEngineReachedThroughIncludesWins) {
  RulesFiles f;
  f.Write("modsecurity.conf", "SecRuleEngine DetectionOnly\nSecRequestBodyAccess On\n");
  f.Write("overlays/00-placeholder.before.conf", "# nothing\n");
  f.Write("overlays/10-engine.before.conf", "SecRuleEngine On\n");
  f.Write("crs/rules/REQUEST-901-INITIALIZATION.conf", "SecRule TX:x \"@eq 0\" \"id:901001,pass\"\n");
  f.Write("crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf", "# blocking\n");
  // Relative includes are read beside the including file; quotes and a
  // directive's letter case do not matter.
  f.Write("includes.conf",
          "include modsecurity.conf\n"
          "Include \"" + f.path("overlays") + "/*.before.conf\"\n"
          "Include " + f.path("crs/rules") + "/*.conf\n");
  const std::string on = " modsecurity on;\n modsecurity_rules_file " + f.path("includes.conf") + ";";

  // crs/rules is the CRS path, so REQUEST-901 below it makes crsIncluded true.
  EffectiveRules r = followRules(f.View(on), f.path("crs/rules"));
  EXPECT_EQ(r.mode, "On");
  EXPECT_TRUE(r.status.crsIncluded);
  EXPECT_EQ(r.status.modsecurityOn, std::vector<std::string>{"http > server 8080"});
  EXPECT_EQ(r.status.files,
            (std::vector<std::string>{f.path("includes.conf"), f.path("modsecurity.conf"),
                                      f.path("overlays/00-placeholder.before.conf"),
                                      f.path("overlays/10-engine.before.conf"),
                                      f.path("crs/rules/REQUEST-901-INITIALIZATION.conf"),
                                      f.path("crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf")}));
  EXPECT_TRUE(r.status.modeContexts.empty());
  EXPECT_TRUE(r.errors.empty());
  // The nginx file with the directives is watched beside the rules files.
  EXPECT_EQ(r.watched.back(), f.path("nginx.conf"));

  // A file included after the agent's overlay has the last word.
  f.Write("zz.conf", "SecRuleEngine DetectionOnly\n");
  // Appending an Include of zz.conf puts its DetectionOnly after the overlay's On.
  f.Write("includes.conf", testsupport::ReadFile(f.path("includes.conf")) + "Include " + f.path("zz.conf") + "\n");
  r = followRules(f.View(on), f.path("crs/rules"));
  EXPECT_EQ(r.mode, "DetectionOnly");

  // Commented or continued lines do not count; an inline rule in the same
  // context comes after the file.
  f.Write("zz.conf",
          "# SecRuleEngine Off\n"
          "SecRule ARGS \"@rx x\" \"id:1,\\\n"
          "  SecRuleEngine Off,pass\"\n");
  // Neither SecRuleEngine in zz.conf counts, since one is commented and one continues a SecRule,
  // so the files end at On. Only the inline rule then changes the mode.
  r = followRules(f.View(on + "\n modsecurity_rules \"SecRuleEngine DetectionOnly\";"), f.path("crs/rules"));
  EXPECT_EQ(r.mode, "DetectionOnly");
  r = followRules(f.View(on), f.path("crs/rules"));
  EXPECT_EQ(r.mode, "On");
}

// /legacy/ inherits the server's main.conf (On) and then adds its own DetectionOnly, so it is
// listed. /same/ ends On, and /off/ has ModSecurity switched off, so the single entry is /legacy/.
// Its file is nginx.conf, where the inline directive sits.
TEST(FollowRules, ContextsThatRunAnotherModeAreListed) {
  RulesFiles f;
  f.Write("main.conf", "SecRuleEngine On\n");
  const std::string server = " modsecurity on;\n modsecurity_rules_file " + f.path("main.conf") +
                             ";\n location /legacy/ { modsecurity_rules 'SecRuleEngine DetectionOnly'; }\n"
                             " location /same/ { modsecurity_rules 'SecRuleEngine On'; }\n"
                             " location /off/ { modsecurity off; modsecurity_rules 'SecRuleEngine Off'; }\n";
  EffectiveRules r = followRules(f.View(server), "");
  EXPECT_EQ(r.mode, "On");
  ASSERT_EQ(r.status.modeContexts.size(), 1u);
  EXPECT_EQ(r.status.modeContexts[0].context, "http > server 8080 > location /legacy/");
  EXPECT_EQ(r.status.modeContexts[0].mode, "DetectionOnly");
  EXPECT_EQ(r.status.modeContexts[0].file, f.path("nginx.conf"));
  EXPECT_FALSE(r.status.crsIncluded);

  // Rules at http level are inherited: the server's own file comes after.
  r = followRules(f.View(" modsecurity on;", " modsecurity_rules 'SecRuleEngine DetectionOnly';"), "");
  EXPECT_EQ(r.mode, "DetectionOnly");
}

// includes.conf reaches: relative modsecurity.conf (DetectionOnly), a commented CRS include
// (ignored), a missing IncludeOptional (no error), an empty wildcard directory (error), a
// self-including loop.conf (read once, no error) and a FIFO (error), so exactly two errors.
TEST(FollowRules, WhatIsNotLoadedAndWhatCannotBeRead) {
  RulesFiles f;
  f.Write("crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf", "# sqli\n");
  // Debian's include file as packaged: the CRS line commented out.
  f.Write("includes.conf",
          "include modsecurity.conf\n#include " + f.path("crs/rules") + "/*.conf\n"
          "IncludeOptional " + f.path("absent.conf") + "\n"
          "Include " + f.path("empty") + "/*.conf\n"
          "Include " + f.path("loop.conf") + "\n");
  f.Write("modsecurity.conf", "SecRuleEngine DetectionOnly\n");
  f.Write("loop.conf", "Include " + f.path("loop.conf") + "\nSecRuleEngine DetectionOnly\n");
  f.Write("empty/.keep", "");
  // Opening a FIFO for reading waits until a writer appears.
  ASSERT_EQ(::mkfifo(f.path("fifo.conf").c_str(), 0600), 0);
  f.Write("includes.conf", testsupport::ReadFile(f.path("includes.conf")) + "Include " + f.path("fifo.conf") + "\n");

  // Not switched on anywhere: the rules file is named but nothing runs it.
  EffectiveRules r = followRules(f.View(" modsecurity_rules_file " + f.path("includes.conf") + ";"), f.path("crs/rules"));
  EXPECT_TRUE(r.status.modsecurityOn.empty());
  EXPECT_FALSE(r.status.crsIncluded);
  EXPECT_EQ(r.mode, "DetectionOnly");
  // Errors follow reading order: the empty wildcard before the FIFO.
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].source, "waf.rules");
  EXPECT_EQ(r.errors[0].message, "Include " + f.path("empty") + "/*.conf: no file matches");
  EXPECT_EQ(r.errors[1].message, "read " + f.path("fifo.conf") + ": not a regular file") << "never blocks on it";

  // No rules directive at all: no mode from the configuration.
  r = followRules(f.View(" modsecurity on;"), f.path("crs/rules"));
  EXPECT_EQ(r.mode, "");
  EXPECT_TRUE(r.status.files.empty());
  EXPECT_EQ(r.status.modsecurityOn.size(), 1u);
}

}  // namespace
}  // namespace gatewarden::waf
