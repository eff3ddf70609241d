// Downloads a 32 MiB body from the loopback test server with fetch_bounded, with and
// without hashing it on the way, and with the curl program writing to /dev/null, in one
// run, then prints how fetch_bounded compares. The growth of the process's peak memory
// during the first benchmark shows what one fetch of the body costs.
//
//   cmake -S . -B build-test -DVORLE_BUILD_TESTS=ON -DVORLE_BENCH=ON ...  (scripts/deps.sh
//   shows the test configuration), then
//   cmake --build build-test --target client_bench && build-test/bench/client_bench
//
// It needs a test build: only that trusts the test server's certificate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "release/manifest.h"
#include "release/service_client.h"
#include "support/https_server.h"
#include "support/run.h"

namespace {

constexpr std::uint64_t BODY_SIZE = vorle::PAYLOAD_MAX_SIZE;
const char* const CURL_TOOL = "/usr/bin/curl";

vorle::test::HttpsServer& server() {
  static vorle::test::HttpsServer instance;
  static bool served = [] {
    instance.serve("/payload", vorle::test::Reply{.length = static_cast<std::int64_t>(BODY_SIZE)});
    return true;
  }();
  (void)served;
  return instance;
}

long baseline_rss_kib = 0;  // before any fetch, taken in main

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct EvpDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpDeleter> context_;
};

bool fetch_or_fail(benchmark::State& state, const vorle::BodySink& sink) {
  auto body = vorle::fetch_bounded(server().url("/payload"), BODY_SIZE, sink);
  if (!body.has_value()) {
    state.SkipWithError(body.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(body.value().data());
  return true;
}

// Registered first, so that the growth of the process's peak memory is what one fetch of
// the body costs.
void BM_FetchBounded(benchmark::State& state) {
  for (auto _ : state) {
    if (!fetch_or_fail(state, {})) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
  state.counters["peak_growth_MiB"] =
      static_cast<double>(peak_rss_kib() - baseline_rss_kib) / 1024.0;
}

void BM_FetchBoundedHashingAsItArrives(benchmark::State& state) {
  for (auto _ : state) {
    Sha256 hash;
    if (!fetch_or_fail(state, [&](std::string_view piece) { hash.add(piece); })) break;
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

void BM_FetchBoundedThenHashing(benchmark::State& state) {
  for (auto _ : state) {
    auto body = vorle::fetch_bounded(server().url("/payload"), BODY_SIZE);
    if (!body.has_value()) {
      state.SkipWithError(body.error().c_str());
      break;
    }
    Sha256 hash;
    hash.add(body.value());
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

void BM_CurlToolToDevNull(benchmark::State& state) {
  if (::access(CURL_TOOL, X_OK) != 0) {
    state.SkipWithError("the curl program is not installed (apt-get install curl)");
    return;
  }
  std::vector<std::string> argv = {CURL_TOOL, "--silent", "--show-error", "--http1.1",
                                   "--noproxy", "*", "--cacert",
                                   vorle::test::source_path("tests/pki/ca.pem"), "--output",
                                   "/dev/null", server().url("/payload")};
  for (auto _ : state) {
    auto ran = vorle::test::run(argv);
    if (ran.status != 0) {
      state.SkipWithError(("curl failed: " + ran.err).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

// What holding the body costs without any network: filling a freshly reserved buffer the
// size of the body in the pieces the client hands over. curl writing to /dev/null pays
// nothing of this.
void BM_FillFreshBuffer(benchmark::State& state) {
  const std::string piece(256 * 1024, 'x');
  for (auto _ : state) {
    std::string body;
    body.reserve(BODY_SIZE);
    while (body.size() < BODY_SIZE) body.append(piece);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

// The machine is shared, so each benchmark runs a few times and is judged by its median.
void shape(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly();
}

BENCHMARK(BM_FetchBounded)->Apply(shape);
BENCHMARK(BM_FetchBoundedHashingAsItArrives)->Apply(shape);
BENCHMARK(BM_FetchBoundedThenHashing)->Apply(shape);
BENCHMARK(BM_CurlToolToDevNull)->Apply(shape);
BENCHMARK(BM_FillFreshBuffer)->Apply(shape);

// Shows the usual table and keeps each benchmark's median time for the comparison at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (!vorle::init_network().has_value()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server();
  baseline_rss_kib = peak_rss_kib();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto& times = recorder.times;
  auto compare = [&](const char* ours, const char* theirs) {
    if (times.count(ours) && times.count(theirs)) {
      std::printf("%s / %s: %.2f\n", ours, theirs, times[ours] / times[theirs]);
    }
  };
  compare("BM_FetchBounded", "BM_CurlToolToDevNull");
  compare("BM_FetchBoundedHashingAsItArrives", "BM_CurlToolToDevNull");
  compare("BM_FetchBoundedHashingAsItArrives", "BM_FetchBoundedThenHashing");
  benchmark::Shutdown();
  return 0;
}
