#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/run.h"

namespace vorle::test {

inline const std::string TEST_TEAM = "VORLETEST1";
inline const std::string CONTROLLER_ID = "com.vorle.remote";

// An XML Info.plist naming "Vorle" as the executable, with the build epoch when given.
std::string info_plist(std::optional<std::uint64_t> epoch);

// Signs a bundle with the stand-in code-signing tool; "-" makes an ad-hoc signature.
void sign_bundle(const std::string& bundle, const std::string& team = TEST_TEAM,
                 const std::string& identifier = CONTROLLER_ID);

struct AppSpec {
  std::optional<std::uint64_t> epoch = 1;
  bool with_updater = true;  // put the built VorleUpdater at Contents/MacOS/VorleUpdater
  std::map<std::string, std::string> files;  // extra files, relative to the bundle
  std::optional<std::string> team = TEST_TEAM;  // nothing: leave unsigned
};

// Lays out an app bundle at `bundle` (Info.plist, Contents/MacOS/Vorle, the updater) and
// signs it.
void make_app(const std::string& bundle, const AppSpec& wanted = {});

// Seals `bundle` as the updater seals what it stages: nothing below its top folder keeps a
// write permission.
void seal(const std::string& bundle);

// A throwaway installation: <root>/Apps/Vorle Remote.app with the updater inside and
// its own HOME at <root>/home.
struct Installation {
  explicit Installation(const std::string& root, const AppSpec& wanted = {});

  std::string bundle;
  std::string home;
  std::string updater() const { return bundle + "/Contents/MacOS/VorleUpdater"; }
  std::string update_dir() const {
    return home + "/Library/Application Support/Vorle Remote/Update";
  }

  // Runs the installed updater with HOME set, as the controller would.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const;
};

}  // namespace vorle::test
