// Hashing the largest payload allowed (32 MiB) in one pass, next to OpenSSL's own digest
// call on the same bytes; compare both with `openssl speed -evp sha256`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "release/manifest.h"
#include "release/verification.h"

namespace {

// Built on first call and then shared, so every benchmark hashes the same 32 MiB and the build
// cost stays out of every timed loop.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string b(vorle::PAYLOAD_MAX_SIZE, '\0');
    // Each byte comes from its index by a fixed formula, giving varied contents rather than all
    // zeros.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 2654435761u >> 24);
    return b;
  }();
  return bytes;
}

// The manifest's size and digest are computed once before the loop, so only
// payload_matches_manifest's own pass over the bytes is timed.
void BM_PayloadMatchesManifest(benchmark::State& state) {
  vorle::Manifest manifest;
  manifest.size = payload().size();
  vorle::Sha256 hash;
  hash.update(payload());
  manifest.sha256 = hash.finish();
  for (auto _ : state) {
    if (!vorle::payload_matches_manifest(manifest, payload())) state.SkipWithError("no match");
  }
  // Bytes per iteration let the report show throughput beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_PayloadMatchesManifest)->Unit(benchmark::kMillisecond);

// Hashes the same bytes in 16,384-byte pieces, 2048 updates for 32 MiB, as a fetch hands them
// over; substr keeps a short final piece inside the buffer.
void BM_StreamedIn16KiBPieces(benchmark::State& state) {
  std::string_view bytes = payload();
  for (auto _ : state) {
    vorle::Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += 16384) hash.update(bytes.substr(at, 16384));
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StreamedIn16KiBPieces)->Unit(benchmark::kMillisecond);

void BM_OpenSslDigestReference(benchmark::State& state) {
  // SHA-256 digests are 32 bytes, which fits this buffer.
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_Digest(payload().data(), payload().size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_OpenSslDigestReference)->Unit(benchmark::kMillisecond);

void BM_ParseManifest(benchmark::State& state) {
  // A body with every field, its hex fields filled to fixed lengths; the time passed to the parser
  // equals its sequence.
  const std::string body =
      R"({"sequence":1800000000,"platform":"macos-arm64-controller","size":2048,"sha256":")" +
      std::string(64, 'a') + R"(","publisher":"04)" + std::string(128, 'b') + R"(","signature":")" +
      std::string(128, 'c') + R"(","retires":["04)" + std::string(128, 'd') + R"("],"channel":""})";
  for (auto _ : state) benchmark::DoNotOptimize(vorle::parse_manifest(body, "", 1800000000));
}
BENCHMARK(BM_ParseManifest);

}  // namespace
