/*
 * Tests three things: how one nginx run is judged, which configuration files a dump names, and
 * when a kept dump is reused or thrown away. Each case puts a shell-script nginx first on PATH
 * through FakeNginx. The reuse tests count runs in a file of a separate directory, so counting
 * never touches a watched configuration directory. The kept dump is process-wide state, so those
 * tests call forgetNginxT before and after. They also sleep past one second wherever a dump must
 * be kept, because a dump taken just after a file changed is not kept.
 */
#include "internal/collectors/waf/config_dump.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/collectors/waf/fake_nginx_test.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::TempDir;

// Four outcomes. The first script writes the module line to stdout and its arguments to stderr;
// finding "args:-T" in the output shows that both streams are combined and that -T is passed. A
// bare "modsecurity on" also counts. No mention gives false. Exit status 1 gives an error and
// false even though the kept output mentions modsecurity.
TEST(NginxT, ProbeOutcomes) {
  const auto ctx = util::Context::Background();
  {
    FakeNginx n("echo 'load_module modules/ngx_http_modsecurity_module.so;'\necho \"args:$*\" >&2\n");
    auto r = nginxT(ctx);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.hasModSecurity);
    EXPECT_NE(r.output.find("args:-T"), std::string::npos) << r.output;
  }
  {
    FakeNginx n("echo 'modsecurity on;'\n");
    EXPECT_TRUE(nginxT(ctx).hasModSecurity);
  }
  {
    FakeNginx n("echo 'http { server { listen 80; } }'\n");
    auto r = nginxT(ctx);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.hasModSecurity);
  }
  {
    FakeNginx n("echo 'nginx: [emerg] modsecurity directive is unknown' >&2\nexit 1\n");
    auto r = nginxT(ctx);
    EXPECT_EQ(r.err.value_or(""), "exit status 1");
    EXPECT_FALSE(r.hasModSecurity);
    EXPECT_NE(r.output.find("[emerg]"), std::string::npos);
  }
}

// The script sleeps 30 s, well past the 2 s bound, so the run is killed. hasModSecurity stays
// false despite the mention, because the run failed; the output printed before the kill is still
// returned.
TEST(NginxT, AHangIsKilledAndItsPartialOutputKept) {
  FakeNginx n("echo 'load_module /x/ngx_http_modsecurity_module.so;'\nexec /bin/sleep 30\n");
  auto r = nginxT(util::Context::Background());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_NE(r.err->find("killed"), std::string::npos) << *r.err;
  EXPECT_FALSE(r.hasModSecurity);
  EXPECT_NE(r.output.find("ngx_http_modsecurity_module"), std::string::npos);
}

TEST(DumpedFiles, NamesEachConfigurationFileOnce) {
  struct Case {
    const char* name;
    std::string dump;
    std::vector<std::string> want;
  };
  // Repeats collapse to their first position, and a trailing CR is not part of the path. Spaces
  // inside a path are kept. A header with no space after '#', with no colon, with an empty path or
  // with leading indent names nothing. A last line with no newline still counts.
  const Case cases[] = {
      {"two files, repeats and CRLF",
       "nginx: the configuration file /e/nginx.conf syntax is ok\n"
       "# configuration file /e/nginx.conf:\r\nhttp { include /e/conf.d/*.conf; }\n\n"
       "# configuration file /e/conf.d/a b.conf:\nserver { }\n# configuration file /e/nginx.conf:\n",
       {"/e/nginx.conf", "/e/conf.d/a b.conf"}},
      {"not a file line", "#configuration file /x:\n# configuration file /y\n# configuration file :\n  # configuration file /z:\n", {}},
      {"last line without a break", "# configuration file /e/last.conf:", {"/e/last.conf"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpedFiles(c.dump), c.want) << c.name;

  std::string many;
  // The loop writes kMaxDumpedFiles + 1 distinct names, one more than the bound, so the result
  // must be empty.
  for (size_t i = 0; i <= kMaxDumpedFiles; ++i) many += "# configuration file /e/" + std::to_string(i) + ".conf:\n";
  EXPECT_TRUE(dumpedFiles(many).empty()) << "more files than the bound: none, so the dump is never reused";
}

// The runs a fake nginx counted, one line each, in dir/runs.
int runsIn(const std::string& dir) {
  // A missing runs file leaves the stream failed, so the loop never runs and the count is 0.
  std::ifstream in(dir + "/runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A fake edge: two configuration files, and an nginx that dumps them like
// "nginx -T" and counts its runs in a file of a directory of its own (so
// that counting changes no configuration directory).
class DumpingEdge {
 public:
  // Members are built in declaration order: confDir_, counts_, conf_, nginx_. So conf_ can be
  // written through confDir_, and the script can name both counts_ and conf_. Reordering the
  // fields would break these initializers.
  DumpingEdge()
      : conf_(writeConf(confDir_)),
        nginx_("echo run >> " + counts_.path() + "/runs\n"
               "echo '# configuration file " + conf_ + "/nginx.conf:'\ncat " + conf_ + "/nginx.conf\n"
               "echo '# configuration file " + conf_ + "/conf.d/site.conf:'\ncat " + conf_ + "/conf.d/site.conf\n") {}
  const std::string& conf() const { return conf_; }
  int runs() const { return runsIn(counts_.path()); }
  // Appending changes the file's modification time; appending to a path that does not exist yet
  // creates it, which changes its directory instead.
  void append(const std::string& rel, const std::string& text) const {
    std::ofstream(conf_ + "/" + rel, std::ios::app) << text;
  }
  // Files changed within the last second are too fresh for a dump to be
  // kept: wait until they are not.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

 private:
  // Both files are written before the fake nginx exists, so its first dump already names them.
  static std::string writeConf(const TempDir& dir) {
    dir.Write("nginx.conf", "http { include conf.d/*.conf; }\n");
    dir.Write("conf.d/site.conf", "server { modsecurity on; }\n");
    return dir.path();
  }
  TempDir confDir_;
  TempDir counts_;
  std::string conf_;
  FakeNginx nginx_;
};

// Long enough that age never expires during a test, so only file changes, forgetting or a new
// search path force a run.
constexpr auto kHour = std::chrono::hours(1);

TEST(NginxTReused, KeepsTheDumpUntilAFileItNamesOrTheirDirectoryChanges) {
  const auto ctx = util::Context::Background();
  // Clears any dump another test kept, so the first call below must run nginx.
  forgetNginxT();
  DumpingEdge edge;
  DumpingEdge::settle();

  const NginxTResult first = nginxTReused(ctx, kHour);
  ASSERT_FALSE(first.err) << first.output;
  EXPECT_TRUE(first.hasModSecurity);
  EXPECT_EQ(edge.runs(), 1);
  const NginxTResult again = nginxTReused(ctx, kHour);
  EXPECT_EQ(edge.runs(), 1) << "nothing changed: the dump is reused";
  EXPECT_EQ(again.output, first.output);

  // Changes a named file: the next call runs (2). That dump is taken within a second of the edit,
  // so it is not kept, and the call after it runs again (3).
  edge.append("conf.d/site.conf", "# edited\n");
  EXPECT_NE(nginxTReused(ctx, kHour).output.find("# edited"), std::string::npos);
  EXPECT_EQ(edge.runs(), 2) << "a named file changed";
  nginxTReused(ctx, kHour);
  EXPECT_EQ(edge.runs(), 3) << "a dump taken just after an edit is not kept";
  // After settling, the run (4) is kept and the following call reuses it, so the count stays 4.
  DumpingEdge::settle();
  nginxTReused(ctx, kHour);
  nginxTReused(ctx, kHour);
  EXPECT_EQ(edge.runs(), 4) << "once the edit has settled, the dump is kept again";

  // new.conf is not named in the dump, but creating it changes conf.d, the directory of the named
  // site.conf, so the call runs (5).
  edge.append("conf.d/new.conf", "server { }\n");
  nginxTReused(ctx, kHour);
  EXPECT_EQ(edge.runs(), 5) << "a file added beside a named one (an include pattern would load it)";

  forgetNginxT();
  DumpingEdge::settle();
  nginxTReused(ctx, kHour);
  EXPECT_EQ(edge.runs(), 6) << "forgotten";
  // A 1 ns maxAge has always elapsed by the next call, so it runs (7). maxAge 0 runs on both
  // calls, bringing the count from 7 to 9.
  nginxTReused(ctx, std::chrono::nanoseconds(1));
  EXPECT_EQ(edge.runs(), 7) << "older than the age allowed";
  nginxTReused(ctx, std::chrono::nanoseconds(0));
  nginxTReused(ctx, std::chrono::nanoseconds(0));
  EXPECT_EQ(edge.runs(), 9) << "a zero age runs nginx every time";

  {
    // This script is prefixed onto PATH, which changes the search path. It does not count runs;
    // only its output shows that it ran instead of reusing the kept dump.
    FakeNginx other("echo '# configuration file " + edge.conf() + "/nginx.conf:'\necho other\n");
    EXPECT_NE(nginxTReused(ctx, kHour).output.find("other"), std::string::npos)
        << "another search path finds another nginx: its dump, not the kept one";
  }
  // Forgets the dump of the other nginx so no later test sees it.
  forgetNginxT();
}

// nginx reads what an include pattern matches when it starts: a file added
// to a directory the pattern names is read by the next run, also when the
// directory was empty (so the dump named no file in it).
TEST(NginxTReused, AFileAddedWhereAnIncludePatternLooksIsNoticed) {
  const auto ctx = util::Context::Background();
  forgetNginxT();
  TempDir conf, counts;
  conf.Write("nginx.conf", "http {\n  include rules.d/*.conf;\n}\n");
  // rules.d is created empty before settling, so the dump names only nginx.conf and the directory
  // is already older than a second when the first dump is kept.
  ASSERT_EQ(::mkdir((conf.path() + "/rules.d").c_str(), 0755), 0);
  FakeNginx n("echo run >> " + counts.path() + "/runs\necho '# configuration file " + conf.path() +
              "/nginx.conf:'\ncat " + conf.path() + "/nginx.conf\n");
  DumpingEdge::settle();
  nginxTReused(ctx, kHour);
  nginxTReused(ctx, kHour);
  EXPECT_EQ(runsIn(counts.path()), 1);
  // Adding this file must force a run even though no named file and no directory of a named file
  // is touched.
  conf.Write("rules.d/late.conf", "modsecurity_rules 'SecRuleEngine DetectionOnly';\n");
  nginxTReused(ctx, kHour);
  EXPECT_EQ(runsIn(counts.path()), 2) << "the empty directory of the pattern is watched too";
  forgetNginxT();
}

// First, a run that names /etc/hosts but exits 1 is not kept: two calls make two runs. Then a
// successful run that names no file is not kept either: two more calls make four.
TEST(NginxTReused, NeverKeepsAFailedRunOrADumpNamingNoFile) {
  const auto ctx = util::Context::Background();
  forgetNginxT();
  TempDir counts;
  const std::string count = "echo run >> " + counts.path() + "/runs\n";
  auto runs = [&] { return runsIn(counts.path()); };
  {
    FakeNginx n(count + "echo '# configuration file /etc/hosts:'\necho 'nginx: [emerg] bad' >&2\nexit 1\n");
    EXPECT_TRUE(nginxTReused(ctx, kHour).err.has_value());
    EXPECT_TRUE(nginxTReused(ctx, kHour).err.has_value());
    EXPECT_EQ(runs(), 2);
  }
  {
    FakeNginx n(count + "echo 'modsecurity on;'\n");
    nginxTReused(ctx, kHour);
    nginxTReused(ctx, kHour);
    EXPECT_EQ(runs(), 4);
  }
  forgetNginxT();
}

}  // namespace
}  // namespace gatewarden::waf
