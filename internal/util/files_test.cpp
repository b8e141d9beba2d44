#include "internal/util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "tests/support/agent.hpp"

namespace gatewarden::util {
namespace {

TEST(FileProbes, FilesDirectoriesLinksAndMissingPaths) {
  testsupport::TempDir dir;
  std::string file = dir.Write("conf/main.conf", std::string(1024, 'x'));
  std::string empty = dir.Write("empty", "");
  std::string sub = dir.path() + "/conf";
  std::string missing = dir.path() + "/missing";
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(sub.c_str(), (dir.path() + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(missing.c_str(), (dir.path() + "/dangling").c_str()), 0);

  struct Case {
    std::string path;
    bool file, dir;
    int64_t size;
  } cases[] = {
      {file, true, false, 1024},
      {empty, true, false, 0},
      {sub, false, true, -1},
      {missing, false, false, 0},
      {dir.path() + "/file-link", true, false, 1024},
      {dir.path() + "/dir-link", false, true, -1},
      {dir.path() + "/dangling", false, false, 0},
      {file + "/below-a-file", false, false, 0},
      {"/dev/null", true, false, 0},  // special files count as files
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileExists(c.path), c.file);
    EXPECT_EQ(DirExists(c.path), c.dir);
    if (c.size >= 0) {
      EXPECT_EQ(FileSize(c.path), c.size);
    }
  }
}

TEST(ReadFileSmall, ReadsUpToTheLimit) {
  testsupport::TempDir dir;
  std::string content;
  for (int i = 0; i < 1024; ++i) content += static_cast<char>('a' + i % 26);
  std::string file = dir.Write("data", content);

  struct Case {
    int64_t limit;
    std::string want;
  } cases[] = {
      {16, content.substr(0, 16)},
      {1024, content},
      {1 << 20, content},
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ReadResult r = ReadFileSmall(file, c.limit);
    EXPECT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(ReadFileSmall, ReadsFilesWithoutAReportedSize) {
  // /proc files report size 0 but have content.
  ReadResult r = ReadFileSmall("/proc/self/status", 1 << 20);
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_NE(r.text.find("Name:"), std::string::npos);
}

TEST(ReadFileSmall, ErrorsNameTheOperationAndPath) {
  testsupport::TempDir dir;
  ReadResult r = ReadFileSmall(dir.path() + "/missing.conf", 100);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "open " + dir.path() + "/missing.conf: no such file or directory");
  EXPECT_EQ(r.text, "");

  r = ReadFileSmall(dir.path(), 100);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "read " + dir.path() + ": is a directory");

  if (::geteuid() != 0) {
    std::string locked = dir.Write("locked", "secret", 0000);
    r = ReadFileSmall(locked, 100);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, "open " + locked + ": permission denied");
  }
}

TEST(ReadWholeFile, ReadsBytesAndTimesOrSaysWhyNot) {
  const std::string dir = ::testing::TempDir() + "gw_whole_file";
  ::mkdir(dir.c_str(), 0755);
  const std::string file = dir + "/f";
  std::string big(200 * 1024, 'x');
  big += "end";
  {
    std::ofstream(file, std::ios::binary) << big;
  }
  WholeFile f = ReadWholeFile(file);
  EXPECT_EQ(f.err, 0);
  EXPECT_EQ(f.bytes, big);
  EXPECT_GT(f.mtime.tv_sec, 0);

  EXPECT_EQ(ReadWholeFile(dir + "/missing").err, ENOENT);
  EXPECT_EQ(ReadWholeFile(file + "/below").err, ENOTDIR);
  WholeFile d = ReadWholeFile(dir);
  EXPECT_EQ(d.err, EISDIR);
  EXPECT_TRUE(d.bytes.empty());
}

}  // namespace
}  // namespace gatewarden::util
