// Reading and writing back a ~4 MiB telemetry-like document with the agent's
// JSON module (both number modes) against Boost.JSON's own parse + serialize
// of the same bytes, in the same run. Prints MB/s and the time ratios.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace {

using namespace gatewarden;

// A compact document shaped like the nginx telemetry module's answer:
// server zones and upstream groups with peers, counters, reals and text.
std::string makeDocument(std::size_t targetBytes) {
  std::string d;
  d.reserve(targetBytes + 4096);
  // A fixed seed and xorshift steps make the document the same bytes on every run, so all the
  // benchmarks and both libraries read identical input.
  unsigned long long seed = 0x9E3779B97F4A7C15ULL;
  auto rnd = [&]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Appends "key":N with N below 10^10, plus a comma unless last is set, so the caller can close
  // the object right after the last member.
  auto counter = [&](const char* key, bool last = false) {
    d += '"';
    d += key;
    d += "\":";
    d += std::to_string(rnd() % 10000000000ULL);
    if (!last) d += ',';
  };
  // rnd() % 100000 / 1000 gives 0.000 to 99.999 with three decimals; for example, 42317 is written
  // as "key":42.317.
  auto real = [&](const char* key, bool last = false) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%s\":%.3f%s", key, static_cast<double>(rnd() % 100000) / 1000.0,
                  last ? "" : ",");
    d += buf;
  };
  // Always ends with "},", so it must be followed by another member and can never be the last one
  // of its object.
  auto responses = [&]() {
    d += "\"responses\":{";
    counter("1xx");
    counter("2xx");
    counter("3xx");
    counter("4xx");
    counter("5xx");
    counter("total", true);
    d += "},";
  };
  // The requests total 98765432109876543210 is larger than any unsigned 64-bit integer, so both
  // number modes meet at least one integer that cannot be held in 64 bits.
  d += "{\"version\":\"1.25.3\",\"build\":\"quorix\",\"address\":\"10.0.0.1\",\"generation\":3,"
       "\"load_timestamp\":1714557600123,\"timestamp\":1714561200456,\"pid\":4242,"
       "\"connections\":{\"accepted\":123456789012,\"dropped\":0,\"active\":87,\"idle\":1210},"
       "\"requests\":{\"total\":98765432109876543210,\"current\":12},\"server_zones\":{";
  // A fixed 200 zones; the upstream groups below fill the rest of the size.
  for (int z = 0; z < 200; ++z) {
    if (z) d += ',';
    d += "\"zone-" + std::to_string(z) + ".example.org\":{";
    counter("processing");
    counter("requests");
    responses();
    counter("discarded");
    counter("received");
    real("request_time");
    counter("sent", true);
    d += '}';
  }
  d += "},\"upstreams\":{";
  int g = 0;
  // Whole groups of 16 peers are added until the size reaches targetBytes, so the document ends up
  // slightly larger than the target, by less than one group.
  while (d.size() < targetBytes) {
    if (g) d += ',';
    d += "\"backend_" + std::to_string(g++) + "\":{\"zone\":\"upstreams\",\"keepalive\":16,\"peers\":[";
    for (int p = 0; p < 16; ++p) {
      if (p) d += ',';
      // g was already incremented on the line above, so group 0's peers use 10.1.x.7.
      d += "{\"id\":" + std::to_string(p) + ",\"server\":\"10." + std::to_string(g % 256) + "." +
           std::to_string(p) + ".7:8080\",\"name\":\"app-" + std::to_string(p) +
           ".internal\",\"backup\":false,\"weight\":1,\"state\":\"up\",";
      counter("active");
      counter("requests");
      responses();
      counter("sent");
      counter("received");
      counter("fails");
      counter("unavail");
      real("response_time");
      real("header_time");
      d += "\"health_checks\":{\"checks\":" + std::to_string(rnd() % 1000) +
           ",\"fails\":0,\"unhealthy\":0,\"last_passed\":true},\"downtime\":0,\"selected\":\"2024-05-01T10:00:00Z\"}";
    }
    d += "]}";
  }
  // Closes "upstreams" and then the root object.
  d += "}}";
  return d;
}

const std::string& document() {
  // 4u << 20 is a 4 MiB target. The document is built once, on the first call, and shared by every
  // benchmark; main calls this first, so building it never falls inside a timed loop.
  static const std::string doc = makeDocument(4u << 20);
  return doc;
}

// Each iteration is one full parse followed by one encode. A failure in either step marks the run
// as errored and stops it, and the reporter then leaves it out of the ratios.
void oursRoundTrip(benchmark::State& state, json::NumberMode mode) {
  const std::string& doc = document();
  std::size_t outBytes = 0;
  for (auto _ : state) {
    auto r = json::Parse(doc, mode);
    if (r.err) {
      state.SkipWithError(r.err->c_str());
      return;
    }
    auto out = json::Encode(r.value);
    if (!out) {
      state.SkipWithError("encode failed");
      return;
    }
    outBytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // Only input bytes are counted, never output bytes, so MB/s compares like with like across the
  // libraries even when their output sizes differ.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  // Output size of the last iteration, shown next to the input size.
  state.counters["out_bytes"] = static_cast<double>(outBytes);
}

void BM_Ours_Literal(benchmark::State& state) { oursRoundTrip(state, json::NumberMode::Literal); }
void BM_Ours_Float64(benchmark::State& state) { oursRoundTrip(state, json::NumberMode::Float64); }

void BM_Boost_ParseSerialize(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The halves on their own, to see where the time goes.
void BM_Ours_ReadLiteral(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto r = json::Parse(doc, json::NumberMode::Literal);
    benchmark::DoNotOptimize(r.value.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Ours_WriteLiteral(benchmark::State& state) {
  const std::string& doc = document();
  // Parsed once outside the loop, so only Encode is timed.
  const json::Value v = json::Parse(doc, json::NumberMode::Literal).value;
  for (auto _ : state) {
    auto out = json::Encode(v);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Boost_Parse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Boost_Serialize(benchmark::State& state) {
  const std::string& doc = document();
  // Parsed once outside the loop, so only serialize is timed.
  const boost::json::value v = boost::json::parse(doc);
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Benchmarks run in the order they are registered here, and all report in milliseconds.
BENCHMARK(BM_Boost_ParseSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Literal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Float64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_ReadLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boost_Serialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_WriteLiteral)->Unit(benchmark::kMillisecond);

// Keeps the best (lowest) CPU time per iteration of each benchmark across
// repetitions, for the ratios printed at the end. CPU time, because the
// machines are shared: wall time mostly measures the neighbours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Skips aggregate rows from repetitions (mean, median and the like), errored runs, and runs
      // with zero iterations, which would divide by zero.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      // CPU seconds per iteration, so main's mb / t gives MB/s directly.
      const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      auto name = r.benchmark_name();
      // A name like "BM_Ours_Literal/repeats:5" is cut at the first slash, so every repetition
      // folds into one key.
      auto slash = name.find('/');
      if (slash != std::string::npos) name.resize(slash);
      auto it = best_.find(name);
      // Keeps the lowest time seen under this name.
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    // Returns 0 for a benchmark that never ran or always failed; callers treat any value <= 0 as
    // missing.
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Consumes the library's own flags (filter, repetitions and so on) before any benchmark runs.
  benchmark::Initialize(&argc, argv);
  // Decimal megabytes (1e6 bytes), to match the MB/s lines printed below.
  const double mb = static_cast<double>(document().size()) / 1e6;
  std::printf("document: %.2f MB\n", mb);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double boost = rep.best("BM_Boost_ParseSerialize");
  auto line = [&](const char* label, const char* name, double base) {
    const double t = rep.best(name);
    // A benchmark that was filtered out or failed prints no line, rather than inf or nan.
    if (t <= 0 || base <= 0) return;
    // t / base above 1 means more CPU time than Boost.JSON; for example, 1.50x means half again as
    // long.
    std::printf("%-34s %8.1f MB/s  %6.2fx Boost.JSON's time\n", label, mb / t, t / base);
  };
  std::printf("\nread + write back (best CPU time of the repetitions):\n");
  std::printf("%-34s %8.1f MB/s\n", "Boost.JSON parse + serialize", boost > 0 ? mb / boost : 0.0);
  line("ours, literal numbers", "BM_Ours_Literal", boost);
  line("ours, float64 numbers", "BM_Ours_Float64", boost);
  std::printf("read only:\n");
  const double boostRead = rep.best("BM_Boost_Parse");
  std::printf("%-34s %8.1f MB/s\n", "Boost.JSON parse", boostRead > 0 ? mb / boostRead : 0.0);
  line("ours, literal numbers", "BM_Ours_ReadLiteral", boostRead);
  std::printf("write only:\n");
  const double boostWrite = rep.best("BM_Boost_Serialize");
  // No ratio is printed for writing: Boost.JSON's output is compact and ours is indented, so the
  // two produce different amounts of text.
  std::printf("%-34s %8.1f MB/s (compact output)\n", "Boost.JSON serialize", boostWrite > 0 ? mb / boostWrite : 0.0);
  const double w = rep.best("BM_Ours_WriteLiteral");
  if (w > 0) std::printf("%-34s %8.1f MB/s (indented output)\n", "ours, literal numbers", mb / w);
  benchmark::Shutdown();
  return 0;
}
