// What an install costs.
//   SwapBundles/<files>: one exchange of two bundles of that many files each; the figure
//     should not grow with the files.
//   JudgeBundle/<files>: the judgement of a sealed release where it stands; StillSealed/
//     <files>: one look at its seal, as made right after the exchange and before a start.
//   CopyRelease/<files>/<tmpfs>: the copy an install makes of a release beside the app
//     before it judges it (a take-back makes the same of the earlier app), on this
//     machine's disk (/tmp) or on tmpfs (/dev/shm); CopyRelease/<files>/<tmpfs>/1 adds the
//     flush that the install runs while the code-signing tool judges the copy.
//   BareStart: the updater started and ended with nothing to do (its usage message).
//   InstallUntilOpener/<files>: an install from the updater's start until the started app
//     runs, a staged release of that many 33,300-byte files besides the app's own that
//     confirms at once; and OpenerAndAppStart: the opener and the
//     app's start-up alone. The updater's own share of an install is the difference of
//     the two, to be set against BareStart.
// Run from a test build configured with -DVORLE_BENCH=ON (Release for real figures):
//   cmake --build <build> --target install_bench && <build>/bench/install_bench
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/candidate.h"
#include "bundle/code_requirement.h"
#include "bundle/copy.h"
#include "bundle/seal.h"
#include "platform/platform.h"
#include "support/apps.h"

namespace vorle {
namespace {

using test::AppBehaviour;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The monotonic time at which the n-th test app started with `home` as HOME (counting
// from 1), waiting for it to record its start.
std::int64_t app_start(const std::string& home, std::size_t n) {
  if (test::wait_for_starts(home, n).size() < n) return 0;
  auto log = read_small_file(home + "/test-app.log", 1 << 20);
  std::size_t line = 0;
  for (std::size_t i = 1; i < n; ++i) line = log.value().find('\n', line) + 1;
  std::size_t end = log.value().find('\n', line);
  std::size_t stamp = log.value().rfind(' ', end) + 1;
  return std::stoll(log.value().substr(stamp, end - stamp));
}

void make_bundle(const std::string& bundle, int files) {
  for (int i = 0; i < files; ++i) {
    test::write_file(bundle + "/Contents/Resources/" + std::to_string(i / 100) + "/" +
                         std::to_string(i),
                     "x");
  }
}

void SwapBundles(benchmark::State& state) {
  test::TempDir dir;
  make_bundle(dir / "a", static_cast<int>(state.range(0)));
  make_bundle(dir / "b", static_cast<int>(state.range(0)));
  Folder folder = test::held(dir.path());
  for (auto _ : state) {
    if (!platform::exchange_entries(folder.fd(), "a", folder.fd(), "b").has_value()) {
      state.SkipWithError("swap failed");
    }
  }
}
BENCHMARK(SwapBundles)->Arg(10)->Arg(5000);

// `files` files of 33,300 bytes each (1000 make 32 MiB, the largest a release may be) in
// the bundle's Resources.
void add_data(const std::string& bundle, int files) {
  const std::string data(33300, 'x');
  for (int i = 0; i < files; ++i) {
    test::write_file(bundle + "/Contents/Resources/" + std::to_string(i / 100) + "/" + std::to_string(i), data);
  }
}

// A signed, sealed release of `files` data files beside Info.plist, the app and its seal.
std::string sealed_release(const std::string& dir, int files) {
  const std::string bundle = dir + "/Release.app";
  test::make_app(bundle, {.epoch = 2, .with_updater = false, .team = std::nullopt});
  add_data(bundle, files);
  test::sign_bundle(bundle);
  test::seal(bundle);
  return bundle;
}
std::string sealed_release(const test::TempDir& dir, int files) { return sealed_release(dir.path(), files); }

// The whole judgement an install makes of a release where it stands: the seal taken, the
// code-signing tool started in the held folder on the bare name, the epoch read, and the
// tree walked before and after.
void JudgeBundle(benchmark::State& state) {
  test::TempDir dir;
  sealed_release(dir, static_cast<int>(state.range(0)));
  Folder folder = test::held(dir.path());
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  for (auto _ : state) {
    auto judged = judge_bundle(requirement, BundleEntry{folder, "Release.app"});
    if (!judged.has_value() || !judged.value().passed) state.SkipWithError("the release did not pass");
  }
}
BENCHMARK(JudgeBundle)->Arg(997)->Unit(benchmark::kMillisecond);

// One look at a sealed tree, as an install makes right after its exchange and right before
// a start: a walk of every entry, nothing read.
void StillSealed(benchmark::State& state) {
  test::TempDir dir;
  sealed_release(dir, static_cast<int>(state.range(0)));
  Folder folder = test::held(dir.path());
  auto seal = take_seal(folder, "Release.app");
  if (!seal.has_value() || !seal.value()) {
    state.SkipWithError("no seal");
    return;
  }
  for (auto _ : state) {
    auto sealed = still_sealed(folder, "Release.app", *seal.value());
    if (!sealed.has_value() || !sealed.value()) state.SkipWithError("not sealed");
  }
}
BENCHMARK(StillSealed)->Arg(997)->Unit(benchmark::kMicrosecond);

// A folder of its own below `base`, removed with everything in it when the object ends.
class FolderBelow {
 public:
  explicit FolderBelow(const std::string& base) {
    std::string pattern = base + "/vorle-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FolderBelow() {
    if (!path_.empty()) remove_tree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void CopyRelease(benchmark::State& state) {
  FolderBelow dir(state.range(1) != 0 ? "/dev/shm" : "/tmp");
  if (dir.path().empty()) {
    state.SkipWithError("no such file system here");
    return;
  }
  sealed_release(dir.path(), static_cast<int>(state.range(0)));
  Folder folder = test::held(dir.path());
  for (auto _ : state) {
    auto copy = copy_bundle(folder, "Release.app", folder, "Copy.app");
    if (!copy.has_value() || !copy.value()) {
      state.SkipWithError("the copy failed");
      break;
    }
    if (state.range(2) != 0 && !platform::flush_new_tree(copy.value()->fd()).has_value()) {
      state.SkipWithError("the flush failed");
      break;
    }
    state.PauseTiming();
    folder.remove_tree("Copy.app");
    state.ResumeTiming();
  }
}
BENCHMARK(CopyRelease)
    ->Args({997, 0, 0})->Args({997, 0, 1})->Args({997, 1, 0})->Args({997, 1, 1})
    ->Unit(benchmark::kMillisecond);

void BareStart(benchmark::State& state) {
  test::TempDir root;
  test::Installation app(root.path());
  for (auto _ : state) {
    auto result = app.run({});
    if (result.status != 1) state.SkipWithError("the updater did not run");
  }
}
BENCHMARK(BareStart)->Unit(benchmark::kMillisecond);

void InstallUntilOpener(benchmark::State& state) {
  test::Sandbox sandbox;
  test::Installation app(sandbox.root.path(),
                         test::AppSpec{.with_updater = false, .team = std::nullopt});
  const AppBehaviour confirms{.name = "new", .marker_after_ms = 0, .exit_after_ms = 50};
  test::make_test_app(app.bundle, confirms, 1, true);
  const std::string candidate = app.update_dir() + "/Candidate.app";
  std::size_t installs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_tree(candidate);
    test::make_test_app(candidate, confirms, installs + 2, true);  // each a later build
    add_data(candidate, static_cast<int>(state.range(0)));
    test::sign_bundle(candidate);
    test::seal(candidate);  // as the check leaves it
    ::sync();  // the check makes what it stages durable before it answers
    test::write_file(app.update_dir() + "/state.json", test::staged_state({}));
    state.ResumeTiming();
    std::int64_t began = monotonic_ns();
    auto result = app.run({"install", "2147483647"});
    if (result.status != 0) {
      state.SkipWithError(("install failed: " + result.err).c_str());
      break;
    }
    state.SetIterationTime(double(app_start(app.home, ++installs) - began) / 1e9);
  }
}
BENCHMARK(InstallUntilOpener)->Arg(0)->Arg(997)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void OpenerAndAppStart(benchmark::State& state) {
  test::Sandbox sandbox;
  test::make_test_app(sandbox.layout.bundle, AppBehaviour{.name = "app", .exit_after_ms = 0});
  std::size_t opened = 0;
  for (auto _ : state) {
    std::int64_t began = monotonic_ns();
    auto result = test::run({test::build_path("stand-ins/open"), sandbox.layout.bundle});
    if (result.status != 0) {
      state.SkipWithError("the opener failed");
      break;
    }
    state.SetIterationTime(double(app_start(sandbox.home, ++opened) - began) / 1e9);
  }
}
BENCHMARK(OpenerAndAppStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorle

BENCHMARK_MAIN();
