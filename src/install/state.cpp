#include "install/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "install/layout.h"
#include "platform/platform.h"
#include "release/manifest.h"
#include "release/verification.h"

namespace vorle {

namespace {

constexpr std::size_t STATE_LIMIT = 65536;

constexpr std::array<json::Field, 6> STATE_FIELDS = {{
    {"channel", false},
    {"arriving", false},
    {"newest", false},
    {"examined", false},
    {"staged", false},
    {"retired", false},
}};
constexpr std::array<json::Field, 1> STAGED_FIELDS = {{{"retires"}}};

void read_optional_string(json::Reader& in, std::optional<std::string>& out) {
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
      default: in.read_string_list(state.retired); break;
    }
  }
  if (!in.finish()) return std::nullopt;
  return state;
}

State load_state(const std::string& update_dir) {
  std::string path = join_path(update_dir, STATE_FILE);
  // O_NONBLOCK keeps a fifo in the file's place from stalling the open; the type check
  // below refuses it, and regular files ignore the flag.
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > STATE_LIMIT) {
    return {};
  }
  // Room for the size seen and one byte more, which tells a file that grew since; every
  // start reads this file, and a buffer of the whole limit cost 16 fresh pages each time.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), bytes.data() + filled, bytes.size() - filled); });
    if (n < 0) return {};
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == bytes.size()) {
      if (filled > STATE_LIMIT) return {};  // the file grew past the limit while it was read
      bytes.resize(std::min(2 * filled, STATE_LIMIT + 1));
    }
  }
  bytes.resize(filled);
  return parse_state(bytes).value_or(State{});
}

std::string state_json(const State& state) {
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

Result<void> save_state(const std::string& update_dir, const State& state) {
  auto written = write_file_whole(join_path(update_dir, STATE_FILE),
                                  join_path(update_dir, STATE_NEXT_FILE), state_json(state), 0666,
                                  platform::full_fsync);
  if (!written.has_value()) return written;
  // Until the folder is flushed, the rename may be lost to a power cut while what the
  // caller does next, an exchange of bundles, is not.
  return platform::flush_folder(update_dir);
}

Result<void> adopt_channel(const InstallLayout& layout, State& state, const std::string& channel) {
  if (state.channel && *state.channel == channel) return ok();
  if (state.channel) {
    state.arriving = true;
    state.examined.reset();
    state.staged.reset();
  }
  state.channel = channel;
  if (!state.staged) remove_tree(candidate_path(layout));
  return save_state(layout.update_dir, state);
}

void record_examined_release(State& state, const Manifest& manifest, bool accepted) {
  std::string channel = state.channel.value_or("");
  std::uint64_t& newest = state.newest[channel];
  newest = std::max(newest, manifest.sequence);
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
  return found == state.newest.end() ? 0 : found->second;
}

TakenRelease take_staged_release(const std::string& update_dir, State& state) {
  TakenRelease taken;
  if (state.staged) taken.retires = std::move(state.staged->retires);
  state.staged.reset();
  taken.arriving = state.arriving;
  state.arriving = false;
  taken.saved = save_state(update_dir, state).has_value();
  return taken;
}

Result<void> restage_release(const std::string& update_dir, State& state,
                             const std::vector<std::string>& retires, bool arriving) {
  state.staged = Staged{retires};
  state.arriving = arriving;
  return save_state(update_dir, state);
}

void retire_keys(const std::string& update_dir, State& state, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    bool known = std::any_of(state.retired.begin(), state.retired.end(),
                             [&](const std::string& retired) { return same_key(retired, key); });
    if (!known) state.retired.push_back(key);
  }
  (void)save_state(update_dir, state);
}

}  // namespace vorle
