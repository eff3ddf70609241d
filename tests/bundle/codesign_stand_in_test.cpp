#include <gtest/gtest.h>
#include <unistd.h>

#include "bundle/code_requirement.h"
#include "platform/embedded_signature.h"
#include "support/bundle.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

// The stand-in code-signing tool signs each ELF executable of a bundle before it seals the
// bundle, and never writes through a second name of a file: the tests link the build's own
// updater into their bundles. Signing again replaces the signature.
TEST(CodesignStandIn, SignsABundlesExecutablesWithoutWritingThroughALink) {
  test::TempDir dir;
  const std::string program = test::read_file(test::build_path("stand-ins/app"));
  test::write_file(dir / "program", program, 0755);
  const std::string app = dir / "A.app";
  const std::string executable = app + "/Contents/MacOS/Vorle";
  test::write_file(app + "/Contents/Info.plist", test::info_plist(1));
  test::write_file(app + "/Contents/MacOS/script", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::link((dir / "program").c_str(), executable.c_str()), 0);

  for (const std::string team : {"TEAMONE", "TEAMTWO"}) {
    SCOPED_TRACE(team);
    test::sign_bundle(app, team);
    EXPECT_EQ(test::read_file(dir / "program"), program);
    EXPECT_EQ(test::read_file(app + "/Contents/MacOS/script"), "#!/bin/sh\n");
    EXPECT_EQ(test::read_file(executable),
              program + platform::embedded_signature_trailer(test::CONTROLLER_ID, team));
    auto report = test::run({test::build_path("stand-ins/codesign"), "-dv", executable});
    EXPECT_NE(report.err.find("\nTeamIdentifier=" + team + "\n"), std::string::npos) << report.err;
    auto verified = test::run({test::build_path("stand-ins/codesign"), "--verify", "--strict", "-R",
                               compose_requirement(test::CONTROLLER_ID, team), app});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

}  // namespace
}  // namespace vorle
