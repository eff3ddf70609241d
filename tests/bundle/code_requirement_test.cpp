#include "bundle/code_requirement.h"

#include <gtest/gtest.h>

namespace vorle {
namespace {

TEST(TeamFromReport, TheFirstTeamLineDecides) {
  struct Case {
    const char* name;
    std::string report;
    std::optional<std::string> team;
  } cases[] = {
      {"plain", "Executable=/x\nIdentifier=com.vorle.remote\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"crlf", "Identifier=a\r\nTeamIdentifier=ABCDE12345\r\nMore=1\r\n", "ABCDE12345"},
      {"last line without a line feed", "TeamIdentifier=XYZ", "XYZ"},
      {"not set first", "TeamIdentifier=not set\nTeamIdentifier=ABCDE12345\n", std::nullopt},
      {"no team line", "Executable=/x\nIdentifier=a\n", std::nullopt},
      {"empty team", "TeamIdentifier=\n", ""},
      {"prefix not at line start", " TeamIdentifier=A\n", std::nullopt},
      {"kept verbatim", "TeamIdentifier= A B \n", " A B "},
      {"invalid UTF-8 replaced", "TeamIdentifier=A\xFF" "B\n", "A\xEF\xBF\xBD" "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(team_from_report(c.report), c.team);
  }
}

TEST(ComposeRequirement, FillsTheTemplateAndNothingElse) {
  EXPECT_EQ(compose_requirement("com.vorle.remote", "ABCDE12345"),
            "=identifier \"com.vorle.remote\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"ABCDE12345\"");
}

}  // namespace
}  // namespace vorle
