#include <ctime>
#include <utility>

#include "base/files.h"
#include "bundle/archive.h"
#include "bundle/candidate.h"
#include "driver/commands.h"
#include "install/layout.h"
#include "install/recovery.h"
#include "install/repair.h"
#include "install/state.h"
#include "release/manifest.h"
#include "release/service_client.h"
#include "release/verification.h"

namespace vorle {

namespace {

// Whole seconds since 1970 by the system clock; 0 when the clock reads earlier.
std::uint64_t current_time() {
  std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace

Result<bool> run_check(const std::string& origin, const std::string& channel_argument) {
  // Every word but "dev" names the default channel, whose name is empty.
  const std::string channel = channel_argument == "dev" ? "dev" : "";

  auto located = locate_install();
  if (!located.has_value()) return located.failure();
  const InstallLayout& layout = located.value();
  // Before anything else: an install killed mid-way may have left the earlier app at the
  // candidate's path, its only copy, which the steps below would delete.
  if (auto finished = finish_interrupted_install(layout); !finished.has_value()) {
    return finished.failure();
  }
  const bool repairing = repair_requested(layout.update);

  State state = load_state(layout.update);
  if (auto adopted = adopt_channel(layout, state, channel); !adopted.has_value()) {
    return adopted.failure();
  }
  // A staged release is answered without the network, whatever the origin says.
  if (state.staged) {
    auto candidate = layout.update.look_up(CANDIDATE_NAME);
    if (candidate.has_value() && candidate.value() && candidate.value()->is_folder) return true;
  }

  // The network libraries' set-up waits until now, before their first use: a staged
  // release is answered without it.
  if (auto network = init_network(); !network.has_value()) return network.failure();
  if (!check_origin(origin)) return fail("releases come over https only");
  if (auto location = check_updatable_location(layout); !location.has_value()) {
    return location.failure();
  }
  const std::uint64_t now = current_time();

  const std::string url = manifest_url(origin, channel);
  ReleaseClient client;
  auto body = client.fetch(url, MANIFEST_LIMIT);
  if (!body.has_value()) return body.failure();
  auto parsed = parse_manifest(body.value(), channel, now);
  if (!parsed.has_value()) return parsed.failure();
  const Manifest& manifest = parsed.value();
  if (!verify_release_signature(manifest, state.retired)) {
    return fail("release not signed by Vorle's release key");
  }
  if (!check_release_age(manifest.sequence, channel, state.arriving, state.newest)) {
    return fail("this release is older than one Vorle Remote allows on this channel");
  }
  if (state.examined && *state.examined == manifest.sha256) return false;

  // The digest is taken while the bytes arrive; nothing reaches the disk before it matches.
  Sha256 digest;
  auto payload = client.fetch(payload_url(url, manifest), manifest.size,
                              [&](std::string_view piece) { digest.update(piece); });
  if (!payload.has_value()) return payload.failure();
  // The connection and its TLS state go before the unpacking wants the memory.
  client = ReleaseClient();
  if (!payload_matches_manifest(manifest, payload.value().size(), digest.finish())) {
    return fail("release payload does not match its manifest");
  }

  layout.update.remove_tree(CANDIDATE_NAME);
  bool machine_fault = false;
  Result<bool> accepted = false;
  // The state that stages the release, should it pass.
  State staging = state;
  record_examined_release(staging, manifest, true);
  bool prepared = false;
  // The payload goes to the unpacking, which gives its memory back before the candidate is
  // judged.
  if (auto unpacked = unpack_release(std::move(payload).value(), layout.update,
                                     std::string(CANDIDATE_NAME), &machine_fault);
      unpacked.has_value()) {
    // The device takes the candidate, then the state that would stage it, while the tool
    // reads the candidate back from memory; the state names it only once all are done.
    accepted = verify_candidate(layout.requirement, installed_entry(layout), candidate_entry(layout),
                                repairing, [&]() -> Result<void> {
                                  if (auto durable = make_durable(unpacked.value()); !durable.has_value()) {
                                    return durable;
                                  }
                                  auto written = prepare_state(layout.update, staging);
                                  prepared = written.has_value();
                                  return written;
                                });
  } else if (machine_fault) {
    accepted = unpacked.failure();
  }
  if (!accepted.has_value() || !accepted.value()) layout.update.remove_tree(CANDIDATE_NAME);
  // Only a verdict on the release is recorded. When the machine failed instead (a full
  // disk, a tool that would not start), the release stays unexamined for the next check.
  if (!accepted.has_value()) return accepted.failure();

  if (accepted.value() && prepared) {
    if (auto placed = commit_state(layout.update); !placed.has_value()) return placed.failure();
    return true;
  }
  record_examined_release(state, manifest, accepted.value());
  if (auto saved = save_state(layout.update, state); !saved.has_value()) return saved.failure();
  return accepted.value();
}

}  // namespace vorle
