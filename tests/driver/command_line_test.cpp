/*
 * Checks the driver's argument parsing. parse_pid turns text into an int32 by a strict decimal
 * grammar, and parse_command builds a CheckCommand or an InstallCommand from the argument list,
 * chosen by argument count and by the exact subcommand word. The other shapes tested give USAGE,
 * and a well-shaped install with a bad pid gives INSTALL_USAGE.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

namespace vorle {
namespace {

TEST(ParsePid, FollowsTheGrammar) {
  struct Case {
    const char* text;
    bool valid;
    std::int32_t pid;
  } cases[] = {
      {"123", true, 123},        {"+123", true, 123},   {"000123", true, 123},
      {"-0", true, 0},           {"0", true, 0},        {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"-", false, 0},           {"+", false, 0},       {"", false, 0},
      {"12a", false, 0},         {"0x1F", false, 0},    {" 42", false, 0},
      {"42 ", false, 0},         {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"+-1", false, 0},         {"--1", false, 0},     {"1_000", false, 0},
      {"99999999999999999999999", false, 0},          {"\xD9\xA3", false, 0},
  };
  // Accepted: one optional + or -, then ASCII decimal digits with leading zeros allowed, within
  // int32; -0 is 0. Refused: empty text, a sign alone or doubled, spaces, hex, separators,
  // overflow and non-ASCII bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // -7 is set first so a valid case cannot pass because the expected value was already there;
    // pid is checked only when the text is accepted.
    std::int32_t pid = -7;
    EXPECT_EQ(parse_pid(c.text, pid), c.valid);
    if (c.valid) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

TEST(ParseCommand, ChoosesByCountThenWord) {
  using Args = std::vector<std::string>;
  // The first argument stands for the program; check takes exactly an origin and a channel after
  // it.
  auto check = parse_command(Args{"u", "check", "https://x", "stable"});
  ASSERT_TRUE(check.has_value());
  auto& c = std::get<CheckCommand>(check.value());
  EXPECT_EQ(c.origin, "https://x");
  EXPECT_EQ(c.channel, "stable");

  // install takes one pid, and a leading + is accepted as parse_pid accepts it.
  auto install = parse_command(Args{"u", "install", "+42"});
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(std::get<InstallCommand>(install.value()).pid, 42);

  // A well-shaped install whose pid is no number gets INSTALL_USAGE. Each list below gets USAGE
  // instead: wrong counts, words differing by case, a trailing space or a dash, and bytes that are
  // not UTF-8 in any argument, the first one included.
  EXPECT_EQ(parse_command(Args{"u", "install", "twelve"}).error(), INSTALL_USAGE);
  for (const Args& args : {Args{"u"}, Args{"u", "install"}, Args{"u", "install", "1", "2"},
                           Args{"u", "check", "a", "b", "c"}, Args{"u", "Check", "a", "b"},
                           Args{"u", "install ", "1"}, Args{"u", "--install", "1"},
                           Args{"u", "check", "a"}, Args{"u", "12", "13"},
                           // Not UTF-8 text: no command, whichever argument it is.
                           Args{"u", "check", "https://x", "\xFF"},
                           Args{"u", "check", "https://\xC0\xAF", "dev"},
                           Args{"\xFE", "install", "1"}}) {
    EXPECT_EQ(parse_command(args).error(), USAGE);
  }
}

}  // namespace
}  // namespace vorle
