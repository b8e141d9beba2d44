// The files of a time range, on real files: one day of traffic rotated at
// random moments (renamed or copied and truncated, compressed at once or a
// rotation later, numbered or dated names) yields the same records in range
// as the same traffic in one file; a short range at the end of a large file
// reads only its end; native audit transactions are found by their
// boundary lines; and the file set's edge cases (one file under two names,
// what is not a regular file, corrupt and concatenated gzip data, a copy in
// progress) read every line once.
#include "internal/collectors/logs/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Windows opened while it lives use chunks of n bytes.
struct ChunkBytes {
  explicit ChunkBytes(std::size_t n) { setWindowChunkBytes(n); }
  ~ChunkBytes() { setWindowChunkBytes(0); }
};

std::optional<double> leadingEpoch(std::string_view line) {
  std::size_t i = 0;
  double v = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') v = v * 10 + (line[i++] - '0');
  if (i == 0 || i >= line.size() || line[i] != ' ') return std::nullopt;
  return v;
}

// Lines "EPOCH text"; a native transaction "--id-A--" with "[EPOCH] ..." on
// its next line.
std::optional<double> recordTime(std::string_view text) {
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  if (first.size() > 6 && first.substr(0, 2) == "--" && first.substr(first.size() - 4) == "-A--") {
    if (nl == std::string_view::npos || nl + 1 >= text.size() || text[nl + 1] != '[') return std::nullopt;
    std::string_view next = text.substr(nl + 2);
    const std::size_t close = next.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return leadingEpoch(std::string(next.substr(0, close)) + " ");
  }
  return leadingEpoch(first);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string gzipped(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gunzipped(const std::string& path) {
  gzFile g = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  for (int n; g && (n = gzread(g, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  if (g) gzclose(g);
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    if (e > b) out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

bool inRange(std::string_view record, const TimeBounds& r) {
  std::optional<double> t = recordTime(record);
  return t && *t >= r.from && *t <= r.to;
}

// The records in range a reader keeps from one walk of the ranged window, in
// the order handed on, each with the path of the file currentFile() named.
struct Walked {
  std::vector<std::string> all;  // every record handed on
  std::vector<std::string> records;
  std::vector<std::string> files;
  std::size_t skipped = 0;
};
Walked walk(RangedLog& log, const TimeBounds& r, RecordFormat format = RecordFormat::TextLines) {
  Walked out;
  if (!log.window) return out;
  WindowScan s = forEachWindowRecord(*log.window, format, util::Context::Background(), [&](WindowRecord& rec) {
    out.all.emplace_back(rec.text);
    if (!rec.tooLong && inRange(rec.text, r)) {
      out.records.emplace_back(rec.text);
      out.files.push_back(log.files().at(log.currentFile()).path);
    }
    return true;
  });
  EXPECT_FALSE(s.err);
  out.skipped = s.skipped;
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

int64_t bytesRead(const RangedLog& log) {
  int64_t n = 0;
  for (const RangeFile& f : log.files()) n += f.bytesRead;
  return n;
}

// ---- one day of traffic, rotated as logrotate does ----

constexpr int64_t kDay0 = 1699920000;  // 2023-11-14T00:00:00Z

struct Line {
  int64_t time;
  std::string text;  // with its line feed
};

// About 30000 lines over a day, in write order; one in twenty is written up
// to 60 s after its time (a slow request).
std::vector<Line> oneDay(std::mt19937& rng) {
  std::vector<Line> out;
  std::exponential_distribution<double> gap(1 / 2.9);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> pad(20, 140);
  double clock = static_cast<double>(kDay0);
  for (int seq = 0; clock < kDay0 + 86400; ++seq) {
    clock += gap(rng);
    int64_t t = static_cast<int64_t>(clock);
    if (u(rng) < 0.05) t -= static_cast<int64_t>(u(rng) * 60);
    out.push_back({t, std::to_string(t) + " req-" + std::to_string(seq) + " GET /" + std::string(pad(rng), 'x') + "\n"});
  }
  return out;
}

struct Rotation {
  bool delaycompress = false;
  bool copytruncate = false;
  bool dateext = false;
};

std::string describe(const Rotation& r) {
  return std::string(r.delaycompress ? "delaycompress" : "compress") + (r.copytruncate ? "+copytruncate" : "+rename") +
         (r.dateext ? "+dateext" : "+numbered");
}

// Writes the day to dir/access.log through a logrotate of the given kind
// that runs between two writes at random moments (at most one an hour);
// returns the times of the rotations.
std::vector<int64_t> writeRotated(const std::string& dir, const std::vector<Line>& day, const Rotation& rot,
                                  std::mt19937& rng) {
  const std::string path = dir + "/access.log";
  std::vector<double> moments;
  std::uniform_real_distribution<double> u(0, 1);
  for (int h = 0; h < 24; ++h)
    if (u(rng) < 0.5) moments.push_back(static_cast<double>(kDay0) + (h + u(rng)) * 3600);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string previous;  // delaycompress: the rotated file the next rotation compresses
  auto compress = [](const std::string& p) {
    writeAll(p + ".gz", gzipped(readAll(p)));
    ::unlink(p.c_str());
  };
  auto rotate = [&](double moment) {
    std::string to;
    if (rot.dateext) {
      const auto hour = static_cast<int>((moment - static_cast<double>(kDay0)) / 3600);
      char tag[16];
      std::snprintf(tag, sizeof tag, "-20231114%02d", hour);
      to = path + tag;
    } else {
      int n = 1;
      while (fs::exists(path + "." + std::to_string(n)) || fs::exists(path + "." + std::to_string(n) + ".gz")) ++n;
      for (int k = n - 1; k >= 1; --k) {
        for (const char* ext : {"", ".gz"}) {
          const std::string from = path + "." + std::to_string(k) + ext;
          if (fs::exists(from)) fs::rename(from, path + "." + std::to_string(k + 1) + ext);
        }
      }
      to = path + ".1";
      if (!previous.empty()) previous = path + ".2";
    }
    if (rot.copytruncate) {
      writeAll(to, readAll(path));
      EXPECT_EQ(::ftruncate(fd, 0), 0);
    } else {
      fs::rename(path, to);
      ::close(fd);  // nginx reopens its log
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (!rot.delaycompress) {
      compress(to);
    } else {
      if (!previous.empty()) compress(previous);
      previous = to;
    }
  };
  std::size_t next = 0;
  double clock = static_cast<double>(kDay0);
  for (const Line& l : day) {
    clock = std::max(clock, static_cast<double>(l.time));
    if (next < moments.size() && clock >= moments[next]) rotate(moments[next++]);
    EXPECT_EQ(::write(fd, l.text.data(), l.text.size()), static_cast<ssize_t>(l.text.size()));
  }
  ::close(fd);
  std::vector<int64_t> out;
  for (std::size_t i = 0; i < next; ++i) out.push_back(static_cast<int64_t>(moments[i]));
  return out;
}

// Every line of every file in dir, by path.
std::map<std::string, std::set<std::string>> linesByFile(const std::string& dir) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string p = e.path().string();
    const std::string text = p.ends_with(".gz") ? gunzipped(p) : readAll(p);
    for (std::string& l : linesOf(text)) out[p].insert(std::move(l));
  }
  return out;
}

TEST(RangedLog, RotatedDayReadsTheRecordsOfTheSameTrafficInOneFile) {
  ChunkBytes chunks(7919);  // chunk boundaries fall inside lines
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const std::vector<Line> day = oneDay(rng);
    std::string single;
    for (const Line& l : day) single += l.text;
    const std::vector<std::string> all = linesOf(single);
    const int64_t end = day.back().time;
    for (int kind = 0; kind < 8; ++kind) {
      const Rotation rot{(kind & 1) != 0, (kind & 2) != 0, (kind & 4) != 0};
      TempDir tmp;
      std::mt19937 rotRng(seed * 100 + static_cast<unsigned>(kind));
      const std::vector<int64_t> rotations = writeRotated(tmp.path(), day, rot, rotRng);
      ASSERT_GE(rotations.size(), 3u);
      const int64_t across = rotations[rotations.size() / 2];
      const auto files = linesByFile(tmp.path());
      struct Range {
        const char* name;
        TimeBounds r;
        double maxShare;  // of the day's bytes a walk may hand on
      };
      const std::vector<Range> ranges = {
          {"whole day", {double(kDay0 - 100), double(end + 100)}, 1.0},
          {"an hour in the middle", {double(kDay0 + 12 * 3600), double(kDay0 + 13 * 3600)}, 0.25},
          {"across a rotation", {double(across - 600), double(across + 600)}, 0.25},
          {"the last 5 minutes", {double(end - 300), double(end)}, 0.25},
          {"before the oldest file", {double(kDay0 - 7200), double(kDay0 - 3600)}, 0.0},
          {"empty", {double(kDay0 + 5 * 3600), double(kDay0 + 5 * 3600 - 1)}, 0.0},
      };
      for (const Range& range : ranges) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + describe(rot) + ", " + range.name);
        std::vector<std::string> want;
        for (const std::string& l : all)
          if (inRange(l, range.r)) want.push_back(l);
        RangedLog log = openRangedLog(tmp.path() + "/access.log", true, range.r, recordTime);
        EXPECT_TRUE(log.errors.empty()) << log.errors.front();
        const Walked first = walk(log, range.r);
        EXPECT_EQ(sorted(first.records), sorted(want));
        EXPECT_LE(static_cast<double>(bytesRead(log)), range.maxShare * static_cast<double>(single.size()));
        // Each record belongs to the file the window said it was reading.
        for (std::size_t i = 0; i < first.records.size(); ++i) {
          auto f = files.find(first.files[i]);
          ASSERT_TRUE(f != files.end() && f->second.count(first.records[i])) << first.records[i] << " in " << first.files[i];
        }
        // A second walk (a deeper page) hands on the same records.
        EXPECT_EQ(walk(log, range.r).all, first.all);
        EXPECT_TRUE(log.readErrors().empty());
      }
    }
  }
}

// ---- seek ----

TEST(RangedLog, ShortRangesOfALargeFileReadOnlyTheirOwnPart) {
  // 2.5 million short lines, a hundred a second (a probe's worth is half a
  // minute of them); every third written up to 60 s late.
  TempDir tmp;
  const std::string path = tmp.path() + "/access.log";
  const int64_t t0 = 1700000000;
  const int n = 2500000;
  auto lineTime = [&](int i) -> int64_t { return t0 + i / 100 - (i % 3 == 0 ? (static_cast<int64_t>(i) * 7919) % 61 : 0); };
  {
    std::string text;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < n; ++i) {
      const int64_t t = lineTime(i);
      text += std::to_string(t) + " " + std::to_string(i) + "\n";
      if (text.size() > (1 << 20)) {
        out << text;
        text.clear();
      }
    }
    out << text;
  }
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  const int64_t tEnd = t0 + n / 100 - 1;
  struct Case {
    const char* name;
    TimeBounds r;
  };
  for (const Case& c : std::vector<Case>{{"the last 5 minutes", {double(tEnd - 300), double(tEnd)}},
                                         {"5 minutes in the middle", {double(t0 + 12000), double(t0 + 12300)}},
                                         {"the first 10 minutes", {double(t0), double(t0 + 600)}},
                                         {"an hour", {double(t0 + 18000), double(t0 + 21600)}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    int64_t near = 0;  // the bytes of the lines written within the range and the slack around it
    for (int i = 0; i < n; ++i) {
      const int64_t t = lineTime(i);
      const std::string line = std::to_string(t) + " " + std::to_string(i);
      if (t >= c.r.from && t <= c.r.to) want.push_back(line);
      const double written = double(t0 + i / 100);
      if (written >= c.r.from - 2 * kLateLineSlackSeconds && written <= c.r.to + 2 * kLateLineSlackSeconds)
        near += static_cast<int64_t>(line.size()) + 1;
    }
    ASSERT_FALSE(want.empty());
    RangedLog log = openRangedLog(path, false, c.r, recordTime);
    const Walked w = walk(log, c.r);
    EXPECT_EQ(w.records, want);
    // The range and the slack on both sides, and a probe's worth at each end.
    EXPECT_LE(bytesRead(log), near + 2 * static_cast<int64_t>(kProbeBytes)) << "of " << size;
  }
}

TEST(RangedLog, NativeTransactionsAreSoughtByTheirBoundaryLines) {
  TempDir tmp;
  const std::string path = tmp.path() + "/modsec_audit.log";
  const int64_t t0 = 1700000000;
  std::string text;
  std::vector<std::pair<int64_t, std::string>> txs;
  for (int i = 0; i < 30000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", 0x10000000 + i);
    const int64_t t = t0 + i * 10 - (i % 13 == 0 ? 70 : 0);
    std::string tx = std::string("--") + id + "-A--\n[" + std::to_string(t) + "] tx" + std::to_string(i) +
                     " 10.0.0.1 5555 10.0.0.2 80\n--" + id + "-B--\nGET /item/" + std::to_string(i) +
                     " HTTP/1.1\nHost: example.test\n\n--" + id + "-Z--\n";
    text += tx + "\n";
    txs.push_back({t, tx.substr(0, tx.size() - 1)});
  }
  writeAll(path, text);
  const TimeBounds r{double(t0 + 150000), double(t0 + 150600)};
  std::vector<std::string> want;
  for (const auto& [t, tx] : txs)
    if (t >= r.from && t <= r.to) want.push_back(tx);
  RangedLog log = openRangedLog(path, false, r, recordTime);
  const Walked w = walk(log, r, RecordFormat::NativeTransactions);
  EXPECT_EQ(w.records, want);
  EXPECT_EQ(w.skipped, 0u);  // the read starts and ends at a transaction's boundary line
  EXPECT_LT(bytesRead(log), static_cast<int64_t>(text.size()) / 10);
}

// ---- the file set ----

TEST(RangedLog, FileSetCases) {
  const std::string a = "100 a\n101 b\n", b = "200 c\n201 d\n", c = "300 e\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> want;  // the records, in the order handed on
    std::vector<std::string> errs;  // texts each error must hold, in order
    bool rotated = true;
    std::size_t maxFiles = 256;
    TimeBounds range{0, 1e10};
  };
  const std::vector<Case> cases = {
      {"rotated predecessors, numbered and dated, plain and compressed, in time order",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log-20231114", b);  // the name alone would place it before access.log.1
         writeAll(d + "/access.log.1.gz", gzipped(a));
       },
       {"100 a", "101 b", "200 c", "201 d", "300 e"},
       {}},
      {"without rotated only the current file",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", a);
       },
       {"300 e"},
       {},
       false},
      {"names that are not rotated names",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         for (const char* n : {"access.log.bak", "access.log.01", "access.log-2023", "access.log.1.gz.tmp",
                               "xaccess.log.1", "access.log.0", "access.log-2023111412.1"})
           writeAll(d + "/" + n, a);
       },
       {"300 e"},
       {}},
      {"one file under two names",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", a);
         fs::create_hard_link(d + "/access.log.1", d + "/access.log-20231114");
         fs::create_hard_link(d + "/access.log", d + "/access.log.2");
       },
       {"100 a", "101 b", "300 e"},
       {}},
      {"a FIFO and a directory under rotated names",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         ASSERT_EQ(::mkfifo((d + "/access.log.1").c_str(), 0644), 0);
         fs::create_directory(d + "/access.log.2");
         writeAll(d + "/access.log.3", a);
       },
       {"100 a", "101 b", "300 e"},
       {"access.log.1: not a regular file", "access.log.2: is a directory"}},
      {"a corrupt gzip file",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", b);
         std::string bad = gzipped(a);
         for (std::size_t i = 12; i < bad.size(); ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
         writeAll(d + "/access.log.2.gz", bad);
       },
       {"200 c", "201 d", "300 e"},
       {"access.log.2.gz: corrupt gzip data"}},
      {"gzip data with two members, and compression told by content not by name",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", gzipped("200 c\n") + gzipped("201 d\n"));
         writeAll(d + "/access.log.2.gz", a);
       },
       {"100 a", "101 b", "200 c", "201 d", "300 e"},
       {}},
      {"a file being compressed beside its uncompressed self",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", a + b);
         writeAll(d + "/access.log.1.gz", gzipped(a + b).substr(0, 20));
       },
       {"100 a", "101 b", "200 c", "201 d", "300 e"},
       {}},
      {"a copytruncate copy not yet followed by its truncation",
       [&](const std::string& d) {
         writeAll(d + "/access.log", a + b);
         writeAll(d + "/access.log.1", a + b.substr(0, 6));
         writeAll(d + "/access.log.2", "050 z\n");
       },
       {"050 z", "100 a", "101 b", "200 c", "201 d"},
       {}},
      {"the current file missing just after a rotation",
       [&](const std::string& d) { writeAll(d + "/access.log.1", a); }, {"100 a", "101 b"}, {}},
      {"the current file missing", [](const std::string&) {}, {}, {"/access.log: no such file or directory"}, false},
      {"more rotated files than are read",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", b);
         writeAll(d + "/access.log.2", a);
         writeAll(d + "/access.log.3", "050 z\n");
         writeAll(d + "/access.log.4", "040 y\n");
       },
       {"100 a", "101 b", "200 c", "201 d", "300 e"},
       {"2 older rotated files were left out (at most 3 files of a log are read)"},
       true,
       3},
      {"a file that may have been written after one that began before the range is read",
       [&](const std::string& d) {
         writeAll(d + "/access.log", "2000 now\n");
         writeAll(d + "/access.log.1", "990 late\n1500 b\n");  // its first line is late
         writeAll(d + "/access.log.2", "1000 a\n");
       },
       {"1500 b"},
       {},
       true,
       256,
       {1400, 1600}},
      {"a last line without its line feed ends with its file",
       [&](const std::string& d) {
         writeAll(d + "/access.log", c);
         writeAll(d + "/access.log.1", "200 c");
         writeAll(d + "/access.log.2.gz", gzipped("100 a"));
       },
       {"100 a", "200 c", "300 e"},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    k.setup(tmp.path());
    RangedLog log = openRangedLog(tmp.path() + "/access.log", k.rotated, k.range, recordTime, k.maxFiles);
    EXPECT_EQ(walk(log, k.range).records, k.want);
    std::vector<std::string> errs = log.errors;
    for (const std::string& e : log.readErrors()) errs.push_back(e);
    std::sort(errs.begin(), errs.end());
    ASSERT_EQ(errs.size(), k.errs.size()) << (errs.empty() ? "" : errs.front());
    for (std::size_t i = 0; i < errs.size(); ++i) EXPECT_NE(errs[i].find(k.errs[i]), std::string::npos) << errs[i];
  }
}

// A gzip file cut short (a compression still being written, with no
// uncompressed twin): the lines decompressed before the cut stand, and an
// error says the data ends early.
TEST(RangedLog, GzipDataCutShortKeepsWhatCameBefore) {
  TempDir tmp;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(1000 + i) + " line " + std::to_string(i * 7919 % 10007) + "\n";
  const std::string gz = gzipped(text);
  writeAll(tmp.path() + "/access.log", "900000 now\n");
  writeAll(tmp.path() + "/access.log.1.gz", gz.substr(0, gz.size() / 2));
  const TimeBounds all{0, 1e10};
  RangedLog log = openRangedLog(tmp.path() + "/access.log", true, all, recordTime);
  const Walked w = walk(log, all);
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_GT(w.records.size(), 1000u);
  ASSERT_LT(w.records.size(), lines.size());
  const std::size_t got = w.records.size() - 1;  // the current file's line comes last
  EXPECT_EQ(w.records.back(), "900000 now");
  // A prefix of the lines, the last of which may be cut.
  for (std::size_t i = 0; i + 1 < got; ++i) ASSERT_EQ(w.records[i], lines[i]);
  EXPECT_EQ(lines[got - 1].rfind(w.records[got - 1], 0), 0u);
  ASSERT_EQ(log.readErrors().size(), 1u);
  EXPECT_NE(log.readErrors()[0].find("access.log.1.gz: the gzip data ends early"), std::string::npos);
}

// The current file truncated in place after the files were chosen (a
// copytruncate rotation): its read ends there and says so; the rotated
// files still count.
TEST(RangedLog, TruncationUnderTheReadEndsTheFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/access.log";
  writeAll(path + ".1", "100 a\n");
  writeAll(path, "200 b\n201 c\n");
  const TimeBounds all{0, 1e10};
  RangedLog log = openRangedLog(path, true, all, recordTime);
  ASSERT_TRUE(log.window);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  writeAll(path, "300 new\n");
  EXPECT_EQ(walk(log, all).records, std::vector<std::string>{"100 a"});
  EXPECT_TRUE(log.window->shrank());
  EXPECT_EQ(log.readErrors(), std::vector<std::string>{shrunkText(path)});
}

}  // namespace
}  // namespace gatewarden::logs
