// One check, step by step, each step timed: the same calls in the same order as the
// updater's check command and its judgement of the release (src/driver/check.cpp,
// judge_bundle), with a clock read between them. bench/check_phases.sh runs it many times,
// each a fresh process inside the installed app, as the updater runs, and prints the
// median of every step beside the updater's own time for the same check.
//
//   check_phases full <origin>     a full check from a fresh state: fetch, unpack, judge,
//                                  stage; the code-signing tool and the flush overlap
//   check_phases apart <origin>    the same with the tool and the flush one after the
//                                  other, to tell each one's share
//   check_phases staged <origin>   a check that answers from the staged release
//   check_phases none <origin>     a check that finds the newest release already examined
//
// Prints one line per step: its name, a tab, milliseconds. The answer the updater would
// give ends the output, so a run that strays from the updater's path shows.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bundle/archive.h"
#include "bundle/candidate.h"
#include "bundle/epoch.h"
#include "bundle/seal.h"
#include "install/layout.h"
#include "install/recovery.h"
#include "install/repair.h"
#include "install/state.h"
#include "release/manifest.h"
#include "release/service_client.h"
#include "release/verification.h"

namespace vorle {
namespace {

using Clock = std::chrono::steady_clock;

class Steps {
 public:
  // Ends the step that began at the previous mark, or at the start.
  void mark(const char* name) {
    const Clock::time_point now = Clock::now();
    took(name, now - last_);
    last_ = now;
  }
  void took(const char* name, Clock::duration length) {
    lines_.emplace_back(name, std::chrono::duration<double, std::milli>(length).count());
  }
  void print(const char* answer) const {
    for (const auto& [name, ms] : lines_) std::printf("%s\t%.3f\n", name.c_str(), ms);
    std::printf("answer\t%s\n", answer);
  }

 private:
  Clock::time_point last_ = Clock::now();
  std::vector<std::pair<std::string, double>> lines_;
};

int stop(const std::string& message) {
  std::fprintf(stderr, "check_phases: %s\n", message.c_str());
  return 1;
}

enum class Kind { full, apart, staged, none };

int run(Kind kind, const std::string& origin) {
  Steps steps;
  auto located = locate_install();
  if (!located.has_value()) return stop(located.error());
  const InstallLayout& layout = located.value();
  steps.mark("locate: walk to the update folder, lock, requirement");
  if (auto finished = finish_interrupted_install(layout); !finished.has_value()) {
    return stop(finished.error());
  }
  const bool repairing = repair_requested(layout.update);
  State state = load_state(layout.update);
  steps.mark("state read: install record, repair, state file");
  if (auto adopted = adopt_channel(layout, state, ""); !adopted.has_value()) return stop(adopted.error());
  steps.mark("channel adopted (a save on a fresh state)");
  if (state.staged) {
    auto candidate = layout.update.look_up(CANDIDATE_NAME);
    steps.mark("look at the staged release");
    if (candidate.has_value() && candidate.value() && candidate.value()->is_folder) {
      steps.print("ready");
      return 0;
    }
  }
  if (kind == Kind::staged) return stop("no staged release");
  if (auto network = init_network(); !network.has_value()) return stop(network.error());
  steps.mark("network libraries' settings");

  if (!check_origin(origin)) return stop("not an https origin");
  if (auto location = check_updatable_location(layout); !location.has_value()) {
    return stop(location.error());
  }
  steps.mark("location: the app's folder and volume");
  const std::string url = manifest_url(origin, "");
  ReleaseClient client;
  auto body = client.fetch(url, MANIFEST_LIMIT);
  if (!body.has_value()) return stop(body.error());
  steps.mark("manifest: TLS set-up, handshake, fetch");
  auto parsed = parse_manifest(body.value(), "", static_cast<std::uint64_t>(std::time(nullptr)));
  if (!parsed.has_value()) return stop(parsed.error());
  const Manifest& manifest = parsed.value();
  if (!verify_release_signature(manifest, state.retired)) return stop("bad signature");
  if (!check_release_age(manifest.sequence, "", state.arriving, state.newest)) return stop("too old");
  steps.mark("manifest: parse, signature, age");
  if (state.examined && *state.examined == manifest.sha256) {
    steps.print("none");
    return 0;
  }
  if (kind == Kind::none) return stop("the release was not examined before");

  Sha256 digest;
  auto payload = client.fetch(payload_url(url, manifest), manifest.size,
                              [&](std::string_view piece) { digest.update(piece); });
  if (!payload.has_value()) return stop(payload.error());
  if (!payload_matches_manifest(manifest, payload.value().size(), digest.finish())) {
    return stop("payload does not match");
  }
  client = ReleaseClient();
  steps.mark("payload: fetch and digest, on the manifest's connection");
  layout.update.remove_tree(CANDIDATE_NAME);
  // The binary form is read without being changed, so the unpacking below decodes the same
  // bytes again; its own line is the unpacking less this.
  if (auto decoded = read_release_archive(payload.value()); !decoded.has_value()) {
    return stop(decoded.error());
  }
  steps.mark("archive: decode and rules (also inside the unpacking)");
  auto unpacked = unpack_release(std::move(payload).value(), layout.update, std::string(CANDIDATE_NAME));
  if (!unpacked.has_value()) return stop(unpacked.error());
  steps.mark("unpack: decode, write the files, seal the folders");

  // judge_bundle's steps.
  const BundleEntry candidate = candidate_entry(layout);
  auto taken = take_seal(candidate.folder, candidate.name);
  if (!taken.has_value() || !taken.value()) return stop("no seal");
  const Seal seal = *taken.value();
  steps.mark("seal taken: top entries, stamp after the clock's tick");
  auto sealed = still_sealed(candidate.folder, candidate.name, seal);
  if (!sealed.has_value() || !sealed.value()) return stop("not sealed before the tool");
  steps.mark("look before the tool");
  // What the check does while the tool runs: the tree made durable, then the state that
  // stages it written and flushed.
  State staging = state;
  record_examined_release(staging, manifest, true);
  Clock::duration flush{}, prepare{};
  auto meanwhile = [&]() -> Result<void> {
    const Clock::time_point began = Clock::now();
    auto flushed = make_durable(unpacked.value());
    const Clock::time_point durable = Clock::now();
    flush = durable - began;
    if (!flushed.has_value()) return flushed;
    auto written = prepare_state(layout.update, staging);
    prepare = Clock::now() - durable;
    return written;
  };
  if (kind == Kind::apart) {
    auto verified = verify_code_signature(layout.requirement, candidate.folder, candidate.name);
    if (!verified.has_value() || !verified.value()) return stop("the tool refused the release");
    steps.mark("code-signing tool, alone");
    if (auto flushed = make_durable(unpacked.value()); !flushed.has_value()) return stop(flushed.error());
    steps.mark("the tree made durable, alone");
    if (auto written = prepare_state(layout.update, staging); !written.has_value()) return stop(written.error());
    steps.mark("the staging state written and flushed, alone");
  } else {
    auto verified = verify_code_signature(layout.requirement, candidate.folder, candidate.name, meanwhile);
    if (!verified.has_value() || !verified.value()) return stop("the tool refused the release");
    steps.mark("code-signing tool; meanwhile the flushes below");
    steps.took("  the tree made durable", flush);
    steps.took("  the staging state written and flushed", prepare);
  }
  auto epoch = read_build_epoch(candidate.folder, candidate.name);
  if (!epoch.has_value()) return stop(epoch.error());
  sealed = still_sealed(candidate.folder, candidate.name, seal);
  if (!sealed.has_value() || !sealed.value()) return stop("changed while judged");
  steps.mark("epoch, look after the tool");

  auto installed = read_build_epoch(layout.apps, layout.bundle_name);
  if (!installed.has_value()) return stop(installed.error());
  if (!epoch_acceptable(epoch.value(), installed.value(), repairing)) return stop("not newer");
  if (auto placed = commit_state(layout.update); !placed.has_value()) return stop(placed.error());
  steps.mark("installed epoch, state put in place");
  steps.print("ready");
  return 0;
}

}  // namespace
}  // namespace vorle

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::pair<const char*, vorle::Kind> kinds[] = {{"full", vorle::Kind::full},
                                                       {"apart", vorle::Kind::apart},
                                                       {"staged", vorle::Kind::staged},
                                                       {"none", vorle::Kind::none}};
  if (args.size() == 2) {
    for (const auto& [name, kind] : kinds) {
      if (args[0] != name) continue;
      return vorle::run(kind, args[1]);
    }
  }
  return vorle::stop("usage: check_phases full|apart|staged|none <origin>");
}
