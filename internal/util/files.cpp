/*
 * Wraps POSIX file calls: existence and size checks, two readers, recursive directory creation, an
 * atomic replace and a synced removal. Errors come back as text built from the operation, the path
 * and the lowered errno message, except ReadWholeFile, which returns the raw errno. Opens retry on
 * EINTR and use O_CLOEXEC, so descriptors are not inherited across exec. The writer and the
 * remover sync the parent directory afterwards, so the rename or unlink itself reaches the disk.
 */
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace gatewarden::util {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not buf).
  return LowerFirstASCII(strerror_r(err, buf, sizeof buf));
}

// Example: PathError("open", "/x", ENOENT) gives "open /x: no such file or directory", with the
// first letter lowered by ErrnoText.
std::string PathError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + ErrnoText(err);
}

// stat follows links, and anything but a directory counts as a file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing or unreadable path gives 0, the same as an empty file.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

ReadResult ReadFileSmall(const std::string& path, int64_t limit) {
  ReadResult out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = PathError("open", path, errno);
    return out;
  }
  // With a limit of 0 or below, the file is only opened and closed: text stays empty and no error
  // is set.
  if (limit > 0) {
    // Grow the buffer as data arrives rather than reserving the whole limit:
    // callers pass generous limits for files that are usually small.
    size_t want = static_cast<size_t>(limit);
    size_t cap = std::min<size_t>(want, 64 * 1024);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The extra byte lets the final read that returns 0 fit without a resize. A file that grew
      // since stat makes the buffer double, up to the limit. Example: with a 1 MiB limit, a
      // 100-byte file starts with 101 bytes of room.
      cap = std::min<size_t>(want, static_cast<size_t>(st.st_size) + 1);
    }
    out.text.resize(cap);
    size_t have = 0;
    // Reading stops after limit bytes, so a longer file comes back cut to that length.
    while (have < want) {
      if (have == out.text.size()) out.text.resize(std::min(want, out.text.size() * 2));
      ssize_t n = ::read(fd, out.text.data() + have, out.text.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = PathError("read", path, errno);
        // Bytes read before the error are kept alongside it.
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    out.text.resize(have);
  }
  ::close(fd);
  return out;
}

WholeFile ReadWholeFile(const std::string& path) {
  WholeFile out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory reports EISDIR; any other failure reports the errno of fstat.
    out.err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return out;
  }
  out.atime = st.st_atim;
  out.mtime = st.st_mtim;
  if (st.st_size > 0) out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = errno;
      // On a read error the partial bytes are dropped, unlike in ReadFileSmall.
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Examples: "a/b/c" gives "a/b", "/a" gives "/", and "name" gives ".".
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": not a directory";
  }
  std::string parent = ParentDir(dir);
  // Recursion creates the ancestors first and stops at the root or at ".".
  if (parent != dir && parent != "/" && parent != ".") {
    if (auto err = MkdirAll(parent, perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int e = errno;
    // EEXIST for a path that is now a directory, for example one made concurrently elsewhere,
    // counts as success.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": " + ErrnoText(e);
  }
  return std::nullopt;
}

namespace {

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, const std::string& data, const AtomicWriteOptions& opt) {
  const std::string dir = ParentDir(path);
  // The temporary file sits in the target's directory, so the rename stays on one file system and
  // replaces the target in one step.
  std::string tmp = dir + "/" + opt.tempPrefix + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + ErrnoText(errno);
  auto fail = [&](const std::string& what, int e) -> Error {
    ::close(fd);
    ::unlink(tmp.c_str());
    return what + " " + path + ": " + ErrnoText(e);
  };
  // The mode is set explicitly because mkostemp creates the file with mode 0600.
  if (::fchmod(fd, static_cast<mode_t>(opt.perm)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (opt.times != nullptr && ::futimens(fd, opt.times) != 0) return fail("utimes", errno);
  // Syncing before the rename means the new name never points at partly written data after a
  // crash.
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "write " + path + ": " + ErrnoText(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "rename " + path + ": " + ErrnoText(e);
  }
  // A failure to sync the directory is ignored, because the file is already in place.
  syncDir(dir);
  return std::nullopt;
}

Error RemoveFileSynced(const std::string& path) {
  // A file that is already missing counts as removed, so removing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  syncDir(ParentDir(path));
  return std::nullopt;
}

}  // namespace gatewarden::util
