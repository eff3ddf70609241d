/*
 * Tests the state file and the helpers that change a State. state_json writes the members in a
 * fixed order. load_state takes them in any order and with any whitespace. It gives the default
 * State for anything it refuses, and for any entry that is not a regular file. save_state leaves
 * the text of state_json at "state.json" and nothing at "state.next". adopt_channel,
 * take_staged_release and retire_keys change the State in memory and save it.
 * record_examined_release changes it in memory only.
 */
#include "install/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/layout.h"
#include "release/manifest.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// This is the exact text state_json writes for a default State with an empty channel. Its length,
// 86, is checked below so that the 64 KiB test pads to exactly 65536 bytes.
const std::string EMPTY_STATE =
    R"({"channel":"","arriving":false,"newest":{},"examined":null,"staged":null,"retired":[]})";

// Every member is filled with awkward values: the largest uint64 sequence, an examined text with a
// quote, a backslash, a newline, a control byte and a two-byte UTF-8 letter, and retire keys in
// mixed case.
State full_state() {
  State s;
  s.channel = "dev";
  s.arriving = true;
  s.newest = {{"", 1796500001}, {"dev", 18446744073709551615u}};
  s.examined = "ab\"\\\n\x01\xc3\xa9";
  s.staged = Staged{{"04aa", "04BB"}};
  s.retired = {"04cc"};
  return s;
}

// States are compared by their written text, so "same" means state_json gives the same bytes.
bool same_state(const State& a, const State& b) {
  return state_json(a) == state_json(b);
}

class StateFile : public ::testing::Test {
 protected:
  std::string path() const { return dir / "state.json"; }
  void write(const std::string& bytes) { test::write_file(path(), bytes); }
  // A refused or missing file reads as the default State, so this is how every refusal below is
  // seen.
  bool reads_empty() { return same_state(load_state(folder), State{}); }

  test::TempDir dir;
  Folder folder = test::held(dir.path());
};

TEST_F(StateFile, EmptyStateRoundTripsByteForByte) {
  ASSERT_EQ(EMPTY_STATE.size(), 86u);
  write(EMPTY_STATE);
  State state = load_state(folder);
  // An empty channel is kept apart from no channel at all. "{}" reads with no channel.
  EXPECT_EQ(state.channel, std::optional<std::string>(""));
  EXPECT_FALSE(state.arriving);
  EXPECT_TRUE(state.newest.empty() && state.retired.empty());
  EXPECT_FALSE(state.examined || state.staged);
  EXPECT_EQ(state_json(state), EMPTY_STATE);
}

TEST_F(StateFile, SavedStateReadsBackWhole) {
  State state = full_state();
  ASSERT_TRUE(save_state(folder, state).has_value());
  EXPECT_EQ(test::read_file(path()), state_json(state));
  EXPECT_FALSE(test::exists(dir / "state.next"));
  EXPECT_EQ(state_json(state),
            R"({"channel":"dev","arriving":true,"newest":{"":1796500001,"dev":18446744073709551615},)"
            R"("examined":"ab\"\\\n\u0001é","staged":{"retires":["04aa","04BB"]},"retired":["04cc"]})");
  EXPECT_TRUE(same_state(load_state(folder), state));
}

TEST_F(StateFile, AnyOrderAndWhitespaceReadLikeTheWrittenForm) {
  write(" \r\n{ \"retired\" :\t[\"04cc\"], \"staged\": {\"other\": 1, \"retires\": [\"04aa\",\"04BB\"]},\n"
        "\"unknown\": {\"deep\": [null, 1.5e3]}, \"examined\": \"ab\\\"\\\\\\n\\u0001\\u00e9\",\n"
        "\"newest\": {\"dev\": 5, \"\": 1796500001, \"dev\": 18446744073709551615},"
        " \"arriving\": true, \"channel\": \"dev\" } \n");
  EXPECT_EQ(state_json(load_state(folder)), state_json(full_state()));
}

TEST_F(StateFile, MissingMembersTakeTheirDefaults) {
  write("{}");
  State state = load_state(folder);
  EXPECT_FALSE(state.channel.has_value());
  EXPECT_TRUE(same_state(state, State{}));
}

TEST_F(StateFile, UnreadableContentReadsAsTheEmptyState) {
  // Each of these is refused whole: truncated or trailing text, a repeated top-level member, a
  // wrong type, staged without retires, a repeated retires, a negative, fractional or over-range
  // sequence (2^64), bytes that are not UTF-8, and the array form.
  const char* cases[] = {
      "",
      "nul",
      "{\"channel\":\"dev\"",
      "{\"channel\":\"dev\"} x",
      "{\"channel\":\"dev\",\"channel\":\"dev\"}",
      "{\"channel\":\"dev\",\"arriving\":null}",
      "{\"channel\":\"dev\",\"staged\":{}}",
      "{\"channel\":\"dev\",\"staged\":{\"retires\":[],\"retires\":[]}}",
      "{\"channel\":\"dev\",\"staged\":{\"retires\":null}}",
      "{\"channel\":\"dev\",\"newest\":{\"dev\":-1}}",
      "{\"channel\":\"dev\",\"newest\":{\"dev\":1.0}}",
      "{\"channel\":\"dev\",\"newest\":{\"dev\":18446744073709551616}}",
      "{\"channel\":\"dev\",\"retired\":null}",
      "{\"channel\":\"dev\",\"examined\":5}",
      "{\"channel\":\"\xff\"}",
      "[\"dev\",true,{},null,null,[]]",  // the array form is not read
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    write(bytes);
    EXPECT_TRUE(reads_empty());
  }
}

TEST_F(StateFile, RepeatedNewestEntryKeepsTheLaterValue) {
  // A repeat inside newest is taken, unlike a repeated top-level member. A channel with no entry
  // reads as sequence 0.
  write(R"({"newest":{"dev":5,"dev":9}})");
  EXPECT_EQ(newest_sequence(load_state(folder), "dev"), 9u);
  EXPECT_EQ(newest_sequence(load_state(folder), ""), 0u);
}

TEST_F(StateFile, ReadsUpTo64KiB) {
  // With 65536 bytes the file still reads. One more space makes it read as the default State.
  std::string padded = EMPTY_STATE + std::string(65536 - EMPTY_STATE.size(), ' ');
  write(padded);
  EXPECT_EQ(load_state(folder).channel, std::optional<std::string>(""));
  write(padded + " ");
  EXPECT_TRUE(reads_empty());
}

TEST_F(StateFile, OnlyARegularFileIsRead) {
  test::write_file(dir / "real.json", EMPTY_STATE);
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), path().c_str()), 0);
  // A symlink is refused even when it points at good content.
  EXPECT_TRUE(reads_empty());  // a link, even to a good file

  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  EXPECT_TRUE(reads_empty());

  ASSERT_EQ(::rmdir(path().c_str()), 0);
  ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0);
  EXPECT_TRUE(reads_empty());  // and the open does not wait for a writer

  ASSERT_EQ(::unlink(path().c_str()), 0);
  EXPECT_TRUE(reads_empty());  // no file at all
}

// Only a file ever stands at either name: a folder there, at any depth, gives way.
TEST_F(StateFile, AFolderAtEitherNameGivesWayToTheSave) {
  // Folders with nested contents stand at both names. The save must clear them and still leave
  // only the final file.
  test::write_file(dir / "state.next/a/b", "");
  test::write_file(path() + "/a/b", "");
  ASSERT_TRUE(save_state(folder, full_state()).has_value());
  EXPECT_TRUE(same_state(load_state(folder), full_state()));
  EXPECT_FALSE(test::exists(dir / "state.next"));
}

TEST_F(StateFile, FailedSaveLeavesTheEarlierFile) {
  // The failure carries the system's message together with its errno number.
  EXPECT_EQ(save_state(test::held_and_removed(dir / "missing"), full_state()).error(), "No such file or directory (os error 2)");
  write(EMPTY_STATE);
  // The folder is made read-only and the save runs as an unprivileged user, whom the mode bits
  // bind. The refused save must leave the earlier bytes untouched.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  Result<void> saved = ok();
  ASSERT_TRUE(test::as_unprivileged_user([&] { saved = save_state(folder, full_state()); }));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(path()), EMPTY_STATE);
}

class AdoptChannel : public StateFile {
 protected:
  // A candidate bundle with one file is made so each test can see whether adopt_channel removed
  // it.
  void SetUp() override {
    layout.update_dir = dir.path();
    layout.update = test::held(dir.path());
    test::write_file(candidate + "/Contents/Info.plist", "x");
  }
  InstallLayout layout;
  std::string candidate = dir / "Candidate.app";
};

TEST_F(AdoptChannel, SameChannelChangesNothing) {
  State state = full_state();
  // Adopting the current channel writes no file and keeps the candidate.
  ASSERT_TRUE(adopt_channel(layout, state, "dev").has_value());
  EXPECT_TRUE(same_state(state, full_state()));
  EXPECT_FALSE(test::exists(path()));
  EXPECT_TRUE(test::exists(candidate));
}

TEST_F(AdoptChannel, SwitchStartsArrivingAndDropsTheCandidate) {
  State state = full_state();
  state.arriving = false;
  // Switching from "dev" to "" sets arriving and clears examined and staged. It keeps newest and
  // retired, removes the candidate and saves.
  ASSERT_TRUE(adopt_channel(layout, state, "").has_value());
  EXPECT_EQ(state.channel, std::optional<std::string>(""));
  EXPECT_TRUE(state.arriving);
  EXPECT_FALSE(state.examined || state.staged);
  EXPECT_EQ(state.newest, full_state().newest);
  EXPECT_EQ(state.retired, full_state().retired);
  EXPECT_FALSE(test::exists(candidate));
  EXPECT_EQ(test::read_file(path()), state_json(state));
}

TEST_F(AdoptChannel, FirstChannelKeepsWhatWasStaged) {
  State state = full_state();
  state.channel.reset();
  // With no channel before, the channel is only recorded. Staged and the candidate both stay.
  ASSERT_TRUE(adopt_channel(layout, state, "dev").has_value());
  State expected = full_state();
  EXPECT_TRUE(same_state(state, expected));
  EXPECT_TRUE(test::exists(candidate));
  EXPECT_EQ(test::read_file(path()), state_json(expected));

  // With nothing staged, a leftover candidate goes.
  State empty;
  // A leftover candidate goes when nothing is staged, even though the channel is adopted for the
  // first time.
  ASSERT_TRUE(adopt_channel(layout, empty, "").has_value());
  EXPECT_FALSE(test::exists(candidate));
  EXPECT_EQ(test::read_file(path()), EMPTY_STATE);
}

TEST_F(AdoptChannel, ReportsAFailedSave) {
  layout.update = test::held_and_removed(dir / "missing");
  State state;
  EXPECT_EQ(adopt_channel(layout, state, "dev").error(), "No such file or directory (os error 2)");
}

TEST(RecordExaminedRelease, KeepsNewestAndStagesOnlyAnAcceptedRelease) {
  Manifest m;
  m.sequence = 1796500005;
  m.sha256 = "AB" + std::string(62, 'c');
  m.retires = {"04dd"};
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    std::uint64_t newest_before;
    bool accepted;
    std::uint64_t newest_after;
  } cases[] = {
      {"accepted, newer", "dev", 1796500000, true, 1796500005},
      {"refused, older than newest", "dev", 1796500009, false, 1796500009},
      {"no channel counts as the default one", std::nullopt, 0, true, 1796500005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state = full_state();
    state.channel = c.channel;
    // No channel is keyed as "", so newest is set for the channel that record_examined_release
    // reads.
    state.newest[c.channel.value_or("")] = c.newest_before;
    // The accepted case takes newest from 1796500000 to 1796500005. The refused case keeps
    // 1796500009. Either way examined becomes the sha256, while arriving and staged follow the
    // acceptance.
    record_examined_release(state, m, c.accepted);
    EXPECT_EQ(newest_sequence(state, c.channel.value_or("")), c.newest_after);
    EXPECT_EQ(state.arriving, c.accepted);
    EXPECT_EQ(state.examined, m.sha256);
    ASSERT_EQ(state.staged.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(state.staged->retires, m.retires);
    }
  }
}

TEST_F(StateFile, TakeStagedReleaseSavesTheStateWithoutIt) {
  State state = full_state();
  // The staged retires and the arriving flag are handed back, cleared from the State, and the
  // result is saved.
  TakenRelease taken = take_staged_release(folder, state);
  EXPECT_EQ(taken.retires, (std::vector<std::string>{"04aa", "04BB"}));
  EXPECT_TRUE(taken.arriving);
  EXPECT_TRUE(taken.saved);
  EXPECT_FALSE(state.staged || state.arriving);
  EXPECT_EQ(test::read_file(path()), state_json(state));

  State again = full_state();
  // A removed folder gives saved false rather than an error value.
  EXPECT_FALSE(take_staged_release(test::held_and_removed(dir / "missing"), again).saved);
}

TEST_F(StateFile, RetireKeysSkipsKeysAlreadyRetired) {
  State state;
  state.retired = {"04aa", "04aa"};  // an older file may hold repeats; it stays readable
  // Keys compare without regard to case. "04AA" matches "04aa", "04bb" is added and "04BB" is then
  // skipped, and "04cc" is added. The repeats already stored stay.
  retire_keys(folder, state, {"04AA", "04bb", "04BB", "04cc"});
  EXPECT_EQ(state.retired, (std::vector<std::string>{"04aa", "04aa", "04bb", "04cc"}));
  EXPECT_EQ(load_state(folder).retired, state.retired);
}

TEST_F(StateFile, RepeatedInstallsRetiringTheSameKeyDoNotGrowTheFile) {
  // Each release signed with the newer key lists the older one again, possibly twice.
  const std::string key = "04" + std::string(128, 'a');
  std::size_t first_size = 0;
  // Twenty installs each stage the same key twice. The file size after the first install must
  // never change, so the key is stored once.
  for (int install = 0; install < 20; ++install) {
    State state = load_state(folder);
    state.staged = Staged{{key, key}};
    TakenRelease taken = take_staged_release(folder, state);
    retire_keys(folder, state, taken.retires);
    std::size_t size = test::read_file(path()).size();
    if (install == 0) first_size = size;
    EXPECT_EQ(size, first_size);
  }
  EXPECT_EQ(load_state(folder).retired, std::vector<std::string>{key});
}

}  // namespace
}  // namespace vorle
