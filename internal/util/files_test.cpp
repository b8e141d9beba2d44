/*
 * Tests the file helpers against real files in temporary directories. The cases cover probes over
 * files, directories, symbolic links and missing paths, bounded and whole-file reads with their
 * error texts, parent-directory derivation, recursive directory creation, atomic replacement and
 * synced removal. Each test builds its own tree, so no test depends on another running first.
 * Error checks compare the exact message text the helpers promise, so any change to that wording
 * fails here first.
 */
#include "internal/util/files.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent.hpp"

namespace gatewarden::util {
namespace {

// Each case pairs a path with the expected FileExists, DirExists and FileSize answers. The conf
// directory comes from Write creating the parent of main.conf.
TEST(FileProbes, FilesDirectoriesLinksAndMissingPaths) {
  testsupport::TempDir dir;
  std::string file = dir.Write("conf/main.conf", std::string(1024, 'x'));
  std::string empty = dir.Write("empty", "");
  std::string sub = dir.path() + "/conf";
  std::string missing = dir.path() + "/missing";
  // The three links point at a file, a directory and a path that is never created, so the cases
  // cover both followed targets and a dangling link.
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(sub.c_str(), (dir.path() + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(missing.c_str(), (dir.path() + "/dangling").c_str()), 0);

  // A size of -1 skips the FileSize check, because a directory has a size of its own that nothing
  // fixes. Every absent path must give 0.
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
  // The content cycles through the alphabet, so a read from the wrong offset or of the wrong
  // length shows as a mismatch.
  for (int i = 0; i < 1024; ++i) content += static_cast<char>('a' + i % 26);
  std::string file = dir.Write("data", content);

  // The limits fall below, at and above the 1024-byte size, and include zero and a negative value,
  // both of which must read nothing without an error.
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
  // Passing shows the read does not stop at the size the status query reported.
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_NE(r.text.find("Name:"), std::string::npos);
}

TEST(ReadFileSmall, ErrorsNameTheOperationAndPath) {
  testsupport::TempDir dir;
  ReadResult r = ReadFileSmall(dir.path() + "/missing.conf", 100);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "open " + dir.path() + "/missing.conf: no such file or directory");
  EXPECT_EQ(r.text, "");

  // The failure is reported at the read step, not the open step, with EISDIR's text.
  r = ReadFileSmall(dir.path(), 100);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "read " + dir.path() + ": is a directory");

  // Root bypasses permission bits, so the mode-0000 case runs only for other users.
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
  // A 200 KiB body with a marker at its end checks that the whole file comes back, not just a
  // leading part.
  std::string big(200 * 1024, 'x');
  big += "end";
  {
    // The stream is a temporary that is destroyed, and so flushed and closed, at the end of this
    // statement, before the read.
    std::ofstream(file, std::ios::binary) << big;
  }
  WholeFile f = ReadWholeFile(file);
  EXPECT_EQ(f.err, 0);
  EXPECT_EQ(f.bytes, big);
  EXPECT_GT(f.mtime.tv_sec, 0);

  EXPECT_EQ(ReadWholeFile(dir + "/missing").err, ENOENT);
  // A path below a regular file fails with ENOTDIR, not ENOENT.
  EXPECT_EQ(ReadWholeFile(file + "/below").err, ENOTDIR);
  WholeFile d = ReadWholeFile(dir);
  EXPECT_EQ(d.err, EISDIR);
  EXPECT_TRUE(d.bytes.empty());
}

TEST(ParentDir, Table) {
  // "/a/b/" gives "/a/b", so the split happens at the last slash even when nothing follows it.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/x.conf", "/var/lib"}, {"/x", "/"}, {"x", "."}, {"a/b", "a"}, {"/a/b/", "/a/b"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(ParentDir(path), want) << path;
}

TEST(MkdirAll, CreatesParentsAcceptsDirectoriesRefusesFiles) {
  testsupport::TempDir dir;
  const std::string deep = dir.path() + "/a/b/c";
  // Error compares equal to std::nullopt on success and to the message text on failure.
  EXPECT_EQ(MkdirAll(deep, 0750), std::nullopt);
  EXPECT_TRUE(DirExists(deep));
  // The differing perm shows that an existing directory is accepted whatever mode is asked for.
  EXPECT_EQ(MkdirAll(deep, 0755), std::nullopt);  // already there

  const std::string file = dir.Write("plain", "x");
  EXPECT_EQ(MkdirAll(file, 0755), "mkdir " + file + ": not a directory");
  // When a regular file sits among the ancestors, the error names that file, not the requested
  // path.
  EXPECT_EQ(MkdirAll(file + "/below", 0755), "mkdir " + file + ": not a directory");
}

// Names in dir, without "." and "..".
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // A missing or unreadable directory yields an empty list rather than an error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

TEST(WriteFileAtomic, ReplacesWholeFileWithPermissionsAndTimes) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("conf/mode.conf", "old content that is longer\n");
  // The new content is shorter than the old, so any leftover tail would show if the file were
  // rewritten in place rather than replaced.
  EXPECT_EQ(WriteFileAtomic(path, "new\n", {.perm = 0600}), std::nullopt);
  EXPECT_EQ(ReadWholeFile(path).bytes, "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir.path() + "/conf"), std::vector<std::string>{"mode.conf"});  // no temporary left

  // Earlier times come back with the bytes.
  const timespec times[2] = {{1000, 0}, {2000, 500}};
  // The second entry of times is the modification time, and that is the one read back below.
  EXPECT_EQ(WriteFileAtomic(path, "restored\n", {.times = times}), std::nullopt);
  WholeFile f = ReadWholeFile(path);
  EXPECT_EQ(f.bytes, "restored\n");
  EXPECT_EQ(f.mtime.tv_sec, 2000);
  EXPECT_EQ(f.mtime.tv_nsec, 500);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // perm is left at its default here, so the mode returns to 0644. The earlier 0600 is not carried
  // across replacements.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomic, FailuresNameTheStepAndLeaveNothingBehind) {
  testsupport::TempDir dir;
  const std::string missingDir = dir.path() + "/missing/file";
  // The missing parent makes creation of the temporary file fail, and the message names the target
  // path, not the temporary name.
  EXPECT_EQ(WriteFileAtomic(missingDir, "x"), "open " + missingDir + ": no such file or directory");

  // A directory in the way of the rename: the temporary file is removed.
  ASSERT_EQ(MkdirAll(dir.path() + "/target/sub", 0755), std::nullopt);
  const std::string target = dir.path() + "/target";
  // A distinctive prefix lets the loop below find any temporary file left behind.
  auto err = WriteFileAtomic(target, "x", {.tempPrefix = ".probe-"});
  ASSERT_TRUE(err);
  // rfind at position 0 tests for a prefix. Only the step and the path are pinned, not the errno
  // text that follows them.
  EXPECT_EQ(err->rfind("rename " + target + ": ", 0), 0u) << *err;
  for (const auto& n : listDir(dir.path())) EXPECT_EQ(n.rfind(".probe-", 0), std::string::npos) << n;
}

TEST(RemoveFileSynced, RemovesAndAcceptsAMissingFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("gone", "x");
  EXPECT_EQ(RemoveFileSynced(path), std::nullopt);
  EXPECT_FALSE(FileExists(path));
  // A second removal of the now missing file still succeeds.
  EXPECT_EQ(RemoveFileSynced(path), std::nullopt);
  ASSERT_EQ(MkdirAll(dir.path() + "/d/e", 0755), std::nullopt);
  // A non-empty directory cannot be removed as a file, and the error carries the remove step and
  // the path.
  auto err = RemoveFileSynced(dir.path() + "/d");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("remove " + dir.path() + "/d: ", 0), 0u) << *err;
}

}  // namespace
}  // namespace gatewarden::util
