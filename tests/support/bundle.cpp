#include "support/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "bundle/seal.h"
#include "support/temp_dir.h"

namespace vorle::test {

std::string info_plist(std::optional<std::uint64_t> epoch) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>Vorle</string>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.vorle.remote</string>\n";
  // VorleBuildEpoch is written only when an epoch is given, so a bundle without one can be made.
  if (epoch) text += "\t<key>VorleBuildEpoch</key>\n\t<integer>" + std::to_string(*epoch) + "</integer>\n";
  text += "</dict>\n</plist>\n";
  return text;
}

void sign_bundle(const std::string& bundle, const std::string& team, const std::string& identifier) {
  auto signed_ = vorle::test::run(
      {build_path("stand-ins/codesign"), "--sign", team, "--identifier", identifier, bundle});
  // In this void helper, ASSERT returns only from here; the caller goes on unless it checks for a
  // fatal failure.
  ASSERT_EQ(signed_.status, 0) << signed_.err;
}

void make_app(const std::string& bundle, const AppSpec& wanted) {
  write_file(bundle + "/Contents/Info.plist", info_plist(wanted.epoch));
  write_file(bundle + "/Contents/MacOS/Vorle", "#!/bin/sh\nexit 0\n", 0755);
  // A copy, not a link: a bundle with a second name for one of its files cannot be judged.
  if (wanted.with_updater) {
    write_file(bundle + "/Contents/MacOS/VorleUpdater", read_file(build_path("VorleUpdater")), 0755);
  }
  for (const auto& [path, bytes] : wanted.files) write_file(bundle + "/" + path, bytes);
  // Signing comes last so the signature covers every file written above.
  if (wanted.team) sign_bundle(bundle, *wanted.team);
}

Installation::Installation(const std::string& root, const AppSpec& wanted)
    : bundle(root + "/Apps/Vorle Remote.app"), home(root + "/home") {
  EXPECT_TRUE(make_folders(home).has_value());
  make_app(bundle, wanted);
}

void seal(const std::string& bundle) {
  // The path must contain a slash: the parent folder is held and the bundle sealed by its last
  // component.
  std::size_t slash = bundle.rfind('/');
  Folder folder = held(bundle.substr(0, slash));
  auto sealed = seal_bundle(folder, bundle.substr(slash + 1));
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
}

RunResult Installation::run(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{updater()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A HOME given by the caller wins; only a missing one is filled in.
  if (!options.env.count("HOME")) options.env["HOME"] = home;
  return vorle::test::run(argv, options);
}

}  // namespace vorle::test
