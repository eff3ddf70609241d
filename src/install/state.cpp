/*
 * Keeps the updater's state as one JSON object in the update folder. parse_state and state_json
 * convert it, and load_state falls back to the empty state when the file cannot be read or parsed.
 * A save writes a temporary file, renames it into place and then flushes the folder; save_state
 * runs prepare_state and commit_state in that order. The other functions change a State the caller
 * holds and save it where the code does so: the channel, the highest sequence seen per channel,
 * the examined and staged releases and the retired keys.
 */
#include "install/state.h"

#include <algorithm>
#include <array>

#include "base/folder.h"
#include "base/json.h"
#include "install/layout.h"
#include "platform/platform.h"
#include "release/manifest.h"
#include "release/verification.h"

namespace vorle {

namespace {

// Upper bound on how much of the state file load_state reads.
constexpr std::size_t STATE_LIMIT = 65536;

// The position of each name is the index record.next() returns, so parse_state's switch must
// follow this order.
constexpr std::array<json::Field, 6> STATE_FIELDS = {{
    {"channel", false},
    {"arriving", false},
    {"newest", false},
    {"examined", false},
    {"staged", false},
    {"retired", false},
}};
// Staged's only field, so every index read_staged sees stands for retires.
constexpr std::array<json::Field, 1> STAGED_FIELDS = {{{"retires"}}};

void read_optional_string(json::Reader& in, std::optional<std::string>& out) {
  // A JSON null clears the value; anything else is read as a string.
  if (in.take_null()) {
    out.reset();
  } else {
    out.emplace();
    in.read_string(*out);
  }
}

void read_staged(json::Reader& in, std::optional<Staged>& out) {
  if (in.take_null()) {
    out.reset();
    return;
  }
  out.emplace();
  json::Record record(in, "struct Staged", STAGED_FIELDS);
  while (record.next() >= 0) in.read_string_list(out->retires);
}

// A flush step that does nothing, for adopt_channel's write over an empty state.
Result<void> unflushed(int) { return ok(); }

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::optional<State> parse_state(std::string_view bytes) {
  State state;
  json::Reader in(bytes);
  json::Record record(in, "struct State", STATE_FIELDS);
  for (int field = record.next(); field >= 0; field = record.next()) {
    switch (field) {
      case 0: read_optional_string(in, state.channel); break;
      case 1: in.read_bool(state.arriving); break;
      case 2: in.read_u64_map(state.newest); break;
      case 3: read_optional_string(in, state.examined); break;
      case 4: read_staged(in, state.staged); break;
      // Index 5, retired, is the only field left, so the default case covers it.
      default: in.read_string_list(state.retired); break;
    }
  }
  // When the reader does not finish cleanly, the whole state is rejected, not only the field that
  // went wrong.
  if (!in.finish()) return std::nullopt;
  return state;
}

State load_state(const Folder& update) {
  auto bytes = update.read_file(STATE_FILE, STATE_LIMIT);
  // A missing or unreadable file and one that does not parse both give the empty state, so a
  // damaged file costs only what it recorded.
  if (!bytes.has_value()) return {};
  return parse_state(bytes.value()).value_or(State{});
}

std::string state_json(const State& state) {
  // Every field is written, absent ones as null, in the same order as STATE_FIELDS.
  std::string out = "{\"channel\":";
  append_optional_string(out, state.channel);
  out += ",\"arriving\":";
  out += state.arriving ? "true" : "false";
  out += ",\"newest\":{";
  bool first = true;
  for (const auto& [channel, sequence] : state.newest) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, channel);
    // Sequences are bare decimal integers: a channel named beta at 42 gives "beta":42.
    out += ':' + std::to_string(sequence);
  }
  out += "},\"examined\":";
  append_optional_string(out, state.examined);
  out += ",\"staged\":";
  if (state.staged) {
    out += "{\"retires\":";
    json::append_string_list(out, state.staged->retires);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"retired\":";
  json::append_string_list(out, state.retired);
  out += '}';
  return out;
}

Result<void> save_state(const Folder& update, const State& state) {
  // The temporary file is written before the rename, so the rename replaces the old state with the
  // whole new one in one step.
  if (auto prepared = prepare_state(update, state); !prepared.has_value()) return prepared;
  return commit_state(update);
}

Result<void> prepare_state(const Folder& update, const State& state) {
  return update.write_temporary(STATE_NEXT_FILE, state_json(state), 0666, platform::full_fsync);
}

Result<void> commit_state(const Folder& update) {
  if (auto placed = update.rename_into_place(STATE_NEXT_FILE, STATE_FILE); !placed.has_value()) {
    return placed;
  }
  // Until the folder is flushed, the rename may be lost to a power cut while what the
  // caller does next, an exchange of bundles, is not.
  return platform::flush_folder(update.fd());
}

Result<void> adopt_channel(const InstallLayout& layout, State& state, const std::string& channel) {
  // Same channel: nothing changes and nothing is written.
  if (state.channel && *state.channel == channel) return ok();
  // Taken before any change, to tell a state that never recorded anything from one that did.
  const bool empty = state == State{};
  // Moving from another channel forgets what was examined and staged there and sets arriving.
  if (state.channel) {
    state.arriving = true;
    state.examined.reset();
    state.staged.reset();
  }
  state.channel = channel;
  // Without a staged release, a candidate in the update folder belongs to nothing and is removed.
  if (!state.staged) layout.update.remove_tree(CANDIDATE_NAME);
  if (!empty) return save_state(layout.update, state);
  // Nothing the empty state held can be lost, so nothing needs flushing: the check that goes
  // on flushes the state it saves, and one that fails leaves the channel for the next.
  return layout.update.write_file(STATE_FILE, STATE_NEXT_FILE, state_json(state), 0666, unflushed);
}

void record_examined_release(State& state, const Manifest& manifest, bool accepted) {
  // A state without a channel keeps its newest sequence under an empty channel name.
  std::string channel = state.channel.value_or("");
  std::uint64_t& newest = state.newest[channel];
  // newest only grows: examining sequence 7 after 9 leaves 9.
  newest = std::max(newest, manifest.sequence);
  // arriving stays set only while the releases examined are accepted; one rejection clears it.
  state.arriving = state.arriving && accepted;
  state.examined = manifest.sha256;
  if (accepted) {
    state.staged = Staged{manifest.retires};
  } else {
    state.staged.reset();
  }
}

std::uint64_t newest_sequence(const State& state, std::string_view channel) {
  auto found = state.newest.find(std::string(channel));
  // A channel never seen counts as sequence 0.
  return found == state.newest.end() ? 0 : found->second;
}

TakenRelease take_staged_release(const Folder& update, State& state) {
  TakenRelease taken;
  // retires is moved out, and staged is cleared, so the state saved below holds no staged release.
  if (state.staged) taken.retires = std::move(state.staged->retires);
  state.staged.reset();
  taken.arriving = state.arriving;
  state.arriving = false;
  // A failed save shows only in saved; the state in memory is changed either way.
  taken.saved = save_state(update, state).has_value();
  return taken;
}

Result<void> restage_release(const Folder& update, State& state,
                             const std::vector<std::string>& retires, bool arriving) {
  // Puts back what take_staged_release took, as recovery does when the exchange never happened.
  state.staged = Staged{retires};
  state.arriving = arriving;
  return save_state(update, state);
}

void retire_keys(const Folder& update, State& state, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // Keys are compared with same_key, so a key that matches one already retired is not added
    // again.
    bool known = std::any_of(state.retired.begin(), state.retired.end(),
                             [&](const std::string& retired) { return same_key(retired, key); });
    if (!known) state.retired.push_back(key);
  }
  (void)save_state(update, state);
}

}  // namespace vorle
