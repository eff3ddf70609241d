/*
 * Checks that compose_requirement quotes the identifier and team into a fixed requirement string
 * and adds nothing else.
 */
#include "bundle/code_requirement.h"

#include <gtest/gtest.h>

namespace vorle {
namespace {

TEST(ComposeRequirement, FillsTheTemplateAndNothingElse) {
  EXPECT_EQ(compose_requirement("com.vorle.remote", "ABCDE12345"),
            "=identifier \"com.vorle.remote\" and anchor apple generic and "
            "certificate leaf[subject.OU] = \"ABCDE12345\"");
}

}  // namespace
}  // namespace vorle
