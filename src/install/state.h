#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorle {

class Folder;
struct InstallLayout;
struct Manifest;

struct Staged {
  std::vector<std::string> retires;  // keys the staged release retires once it has started
  bool operator==(const Staged&) const = default;
};

// What the updater remembers between runs, in the order the file holds it.
struct State {
  std::optional<std::string> channel;
  bool arriving = false;
  std::map<std::string, std::uint64_t> newest;  // std::map orders keys bytewise
  std::optional<std::string> examined;
  std::optional<Staged> staged;
  std::vector<std::string> retired;
  bool operator==(const State&) const = default;
};

// Never fails: a missing, linked, oversized or malformed file reads as the empty state.
State load_state(const Folder& update);

// The state file's bytes read as a State; nothing when they are not one.
std::optional<State> parse_state(std::string_view bytes);

// Replaces state.json whole: state.next, a full flush, rename, then a flush of the folder.
// Fails with the operating system's error text; the earlier file is then untouched, unless
// only the last flush failed.
Result<void> save_state(const Folder& update, const State& state);

// save_state in its two halves, for a caller with other work to wait on: state.next
// written and fully flushed, then put in place and the folder flushed. Nothing else may
// write state.next between them.
Result<void> prepare_state(const Folder& update, const State& state);
Result<void> commit_state(const Folder& update);

// The state file's exact bytes for `state`.
std::string state_json(const State& state);

// Brings the state in line with this check's channel, saving when it changed. The first
// channel of an empty state is saved without a flush: a power cut that lost it would leave
// the same empty state.
Result<void> adopt_channel(const InstallLayout& layout, State& state, const std::string& channel);

// Records a release whose payload matched its manifest (in memory only).
void record_examined_release(State& state, const Manifest& manifest, bool accepted);

// The highest sequence examined on `channel`, 0 when none was.
std::uint64_t newest_sequence(const State& state, std::string_view channel);

struct TakenRelease {
  std::vector<std::string> retires;  // from the staged record
  bool arriving = false;             // as the state held it before the install
  bool saved = false;                // whether the state without it reached the disk
};

// Takes the staged release out of the state for an install, clears `arriving`, and saves.
TakenRelease take_staged_release(const Folder& update, State& state);

// Puts a taken release back as it was staged, `arriving` included, and saves. Fails with
// the operating system's error text.
Result<void> restage_release(const Folder& update, State& state,
                             const std::vector<std::string>& retires, bool arriving);

// Appends keys to `retired` once a release has started, skipping keys already there
// (compared as key texts, so that the file cannot grow with every install), and saves;
// a failed save is ignored.
void retire_keys(const Folder& update, State& state, const std::vector<std::string>& keys);

}  // namespace vorle
