/*
 * Tests verify_code_signature, verify_candidate and may_replace against bundles that test helpers
 * build on disk in temporary folders. Each table-driven test builds bundles with a chosen epoch
 * and signing team and holds the folder that contains them. It then asserts that the returned
 * Result carries a value, and that the value equals the expected verdict. Every requirement comes
 * from compose_requirement with CONTROLLER_BUNDLE_ID and test::TEST_TEAM, so a bundle signed by
 * another team or under another identifier fails it.
 */
#include "bundle/candidate.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>

#include "base/built_in.h"
#include "bundle/code_requirement.h"
#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// Bundles as entries of their folders, which it keeps open for as long as it lives.
class Entries {
 public:
  // Splits at the last '/': for ".../Apps/Vorle Remote.app" the folder ".../Apps" is held and
  // "Vorle Remote.app" becomes the entry's name.
  BundleEntry operator()(const std::string& path) {
    folders_.push_back(test::held(path.substr(0, path.rfind('/'))));
    return BundleEntry{folders_.back(), path.substr(path.rfind('/') + 1)};
  }

 private:
  // A deque's push_back leaves the elements already stored where they are, unlike a vector's, so
  // each Folder handed out earlier stays in place.
  std::deque<Folder> folders_;
};

// The tool judges the entry of the folder the caller holds. A process that turns the folders
// above it over once it is held, and puts a bundle of its own at the old path, changes
// nothing about the verdict, whichever of the two is the sound one.
TEST(VerifyCodeSignature, JudgesTheHeldFolderWhateverItsPathNamesNow) {
  // An empty optional, so a case built with it as its team gets a bundle with no signature.
  const std::optional<std::string> unsigned_;
  struct Case {
    const char* name;
    std::string bundle;
    std::optional<std::string> held_team;
    std::optional<std::string> decoy_team;
    bool verdict;
  } cases[] = {
      {"signed bundle held, another team's at its path", "Vorle Remote.app", test::TEST_TEAM, "OTHERTEAM1", true},
      {"unsigned bundle held, a signed one at its path", "Vorle Remote.app", unsigned_, test::TEST_TEAM, false},
      {"a name that reads as an option", "-Vorle Remote.app", test::TEST_TEAM, "OTHERTEAM1", true},
      {"a path rather than a name", "Inner/Vorle Remote.app", test::TEST_TEAM, test::TEST_TEAM, false},
  };
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string place = dir / "place";
    // The bundle under judgement is built first, and its Apps folder is held on the next line
    // before anything moves.
    test::make_app(place + "/Apps/" + c.bundle, {.epoch = 2, .with_updater = false, .team = c.held_team});
    Folder apps = test::held(place + "/Apps");
    // The rename carries the held Apps folder along, so it is now reachable only under
    // "moved/Apps" while the open Folder still refers to it.
    ASSERT_EQ(::rename(place.c_str(), (dir / "moved").c_str()), 0);
    // A same-named decoy at the old path: a check that reopened the path instead of using the held
    // folder would judge the decoy's team instead.
    test::make_app(place + "/Apps/" + c.bundle, {.epoch = 2, .with_updater = false, .team = c.decoy_team});

    // Expected verdicts: the signed held bundle passes despite another team's decoy, and the
    // unsigned one fails despite a signed decoy. A name starting with '-' is still judged and
    // passes, while a name containing '/' fails even though both bundles carry the test team.
    auto verdict = verify_code_signature(requirement, apps, c.bundle);
    // No value means the machine failed rather than giving a verdict; its error is printed.
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    EXPECT_EQ(verdict.value(), c.verdict);
  }
}

// Candidates signed by the stand-in code-signing tool and sealed as the check seals them
// (unless a case says otherwise), judged against an installed bundle of epoch 5 and the
// requirement this updater's team would derive.
TEST(VerifyCandidate, NeedsASealAndAValidSignatureOfTheTeamThenANewerEpoch) {
  using test::AppSpec;
  // Epoch 6 is one above the installed 5, and the default team signs it, so it alone would be
  // accepted; each spoil case starts from it.
  auto newer = [](const std::string& app) { test::make_app(app, {.epoch = 6, .with_updater = false}); };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool accepted;
    // Only the three repairing cases set this; it lets an equal epoch (5 over 5) in, but not 4 or
    // a missing epoch.
    bool repairing = false;
    // What happens to it once it is sealed.
    std::function<void(const std::string&)> spoil = [](const std::string&) {};
  } cases[] = {
      {"newer and validly signed", [](auto& app) { test::make_app(app, {.epoch = 6, .with_updater = false}); }, true},
      {"a file keeps a write permission", newer,  false, false,
       [](auto& app) { ASSERT_EQ(::chmod((app + "/Contents/Info.plist").c_str(), 0644), 0); }},
      {"a folder keeps a write permission", newer, false, false,
       [](auto& app) { ASSERT_EQ(::chmod((app + "/Contents/MacOS").c_str(), 0755), 0); }},
      {"a file has a second name outside", newer, false, false,
       [](auto& app) { ASSERT_EQ(::link((app + "/Contents/MacOS/Vorle").c_str(), (app + ".kept").c_str()), 0); }},
      {"another team", [](auto& app) { test::make_app(app, {.epoch = 6, .with_updater = false, .team = "OTHERTEAM1"}); }, false},
      {"another identifier",
       [](auto& app) {
         // Built unsigned and then signed by the test team under another identifier, so only the
         // identifier part of the requirement fails.
         test::make_app(app, {.epoch = 6, .with_updater = false, .team = std::nullopt});
         test::sign_bundle(app, test::TEST_TEAM, "com.vorle.other");
       },
       false},
      {"ad-hoc signature", [](auto& app) { test::make_app(app, {.epoch = 6, .with_updater = false, .team = "-"}); }, false},
      {"unsigned", [](auto& app) { test::make_app(app, {.epoch = 6, .with_updater = false, .team = std::nullopt}); }, false},
      {"a file changed after signing",
       [](auto& app) {
         test::make_app(app, {.epoch = 6, .with_updater = false});
         // Overwriting the executable after it was signed leaves a signature that no longer
         // matches its bytes.
         test::write_file(app + "/Contents/MacOS/Vorle", "#!/bin/sh\nexit 1\n", 0755);
       },
       false},
      {"a file added after signing",
       [](auto& app) {
         test::make_app(app, {.epoch = 6, .with_updater = false});
         test::write_file(app + "/Contents/Resources/extra", "x");
       },
       false},
      {"no candidate", [](auto&) {}, false},
      {"same epoch", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, false},
      {"older epoch", [](auto& app) { test::make_app(app, {.epoch = 4, .with_updater = false}); }, false},
      {"no epoch", [](auto& app) { test::make_app(app, {.epoch = std::nullopt, .with_updater = false}); }, false},
      {"same epoch, repairing", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, true, true},
      {"older epoch, repairing", [](auto& app) { test::make_app(app, {.epoch = 4, .with_updater = false}); }, false, true},
      {"no epoch, repairing", [](auto& app) { test::make_app(app, {.epoch = std::nullopt, .with_updater = false}); }, false, true},
  };

  // One installed bundle of epoch 5 serves every case, and each candidate gets its own name
  // (Candidate0.app, Candidate1.app, ...) so no case sees another's files.
  test::TempDir dir;
  const std::string installed = dir / "Apps/Vorle Remote.app";
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  test::make_app(installed, {.epoch = 5, .with_updater = false});
  Entries entry;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string candidate = dir / ("Candidate" + std::to_string(n++) + ".app");
    c.make(candidate);
    // A failed ASSERT inside a lambda returns only from that lambda, so the fatal failure is
    // checked here to stop the whole test.
    if (HasFatalFailure()) return;
    // Sealed as the check seals what it unpacks; sealing again changes nothing.
    if (test::exists(candidate)) test::seal(candidate);
    // Spoiling after sealing undoes part of the seal: a file back at 0644, a folder at 0755, or a
    // second hard link outside the bundle. Each turns the accepted epoch-6 candidate into a
    // refusal.
    c.spoil(candidate);
    if (HasFatalFailure()) return;
    // Both entries are made anew for each call, and the Entries object keeps every held folder
    // open until the test ends.
    auto verdict = verify_candidate(requirement, entry(installed), entry(candidate), c.repairing);
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    EXPECT_EQ(verdict.value(), c.accepted);
  }
}

// A missing installed epoch acts as zero: candidate epoch 1 passes as 1 over 0, and a candidate
// with no epoch fails as 0 over 0.
TEST(VerifyCandidate, AnInstalledBundleWithoutEpochTakesAnyEpochedCandidate) {
  test::TempDir dir;
  const std::string installed = dir / "Apps/Vorle Remote.app";
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  test::make_app(installed, {.epoch = std::nullopt, .with_updater = false});
  Entries entry;
  test::make_app(dir / "One.app", {.epoch = 1, .with_updater = false});
  test::make_app(dir / "None.app", {.epoch = std::nullopt, .with_updater = false});
  // Both candidates are sealed, so only their epochs differ between the two calls.
  test::seal(dir / "One.app");
  test::seal(dir / "None.app");
  EXPECT_TRUE(verify_candidate(requirement, entry(installed), entry(dir / "One.app"), false).value());
  EXPECT_FALSE(verify_candidate(requirement, entry(installed), entry(dir / "None.app"), false).value());
}

// An installed bundle's epoch counts only while it passes its check: the claim of one that
// fails keeps no release out, however high it is, and lets no release of epoch 0 in.
TEST(MayReplace, TheInstalledEpochCountsOnlyForABundleThatPassesItsCheck) {
  // The largest std::uint64_t, the highest epoch a bundle can claim.
  static constexpr std::uint64_t HIGHEST = 18446744073709551615u;
  struct Case {
    const char* name;
    std::function<void(const std::string& installed)> make;
    std::uint64_t release;
    bool repairing;
    bool replaces;
  } cases[] = {
      {"sound, an older release", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, 4, false, false},
      {"sound, the same build", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, 5, false, false},
      {"sound, the same build, repairing", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, 5, true, true},
      {"sound, a later release", [](auto& app) { test::make_app(app, {.epoch = 5, .with_updater = false}); }, 6, false, true},
      {"unsigned, claiming the highest build",
       [](auto& app) { test::make_app(app, {.epoch = HIGHEST, .with_updater = false, .team = std::nullopt}); }, 1, false, true},
      {"unsigned, a release without an epoch",
       [](auto& app) { test::make_app(app, {.epoch = HIGHEST, .with_updater = false, .team = std::nullopt}); }, 0, true, false},
      {"signed, then made to claim the highest build",
       [](auto& app) {
         test::make_app(app, {.epoch = 5, .with_updater = false});
         // Rewriting Info.plist after signing breaks the signature, so the installed bundle fails
         // its check and its claim is ignored; release 1 replaces it.
         test::write_file(app + "/Contents/Info.plist", test::info_plist(HIGHEST));
       },
       1, false, true},
  };
  const std::string requirement = compose_requirement(CONTROLLER_BUNDLE_ID, test::TEST_TEAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Each case gets its own folder, so no earlier installed bundle is in the way.
    const std::string installed = dir / "Vorle Remote.app";
    c.make(installed);
    Entries entry;
    // For a sound epoch-5 bundle, release 4 is refused, 5 is refused unless repairing, and 6 is
    // accepted; an installed bundle that fails its check lets 1 in but not 0.
    auto replaces = may_replace(requirement, entry(installed), c.release, c.repairing);
    ASSERT_TRUE(replaces.has_value()) << replaces.error();
    EXPECT_EQ(replaces.value(), c.replaces);
  }
}

}  // namespace
}  // namespace vorle
