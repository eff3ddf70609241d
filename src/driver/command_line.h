#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorle {

struct CheckCommand {
  std::string origin;
  std::string channel;
};

struct InstallCommand {
  std::int32_t pid;
};

using Command = std::variant<CheckCommand, InstallCommand>;

inline constexpr std::string_view USAGE =
    "usage: VorleUpdater check <origin> <channel> | install <pid>";
inline constexpr std::string_view INSTALL_USAGE = "usage: VorleUpdater install <pid>";

// Chooses the command from the whole argument list, program name first. Words match byte
// for byte; fails with one of the two usage messages (the general one when any argument,
// the program name included, is not UTF-8 text).
Result<Command> parse_command(const std::vector<std::string>& args);

// An optional sign, then one or more ASCII digits, within the signed 32-bit range.
bool parse_pid(std::string_view text, std::int32_t& pid);

}  // namespace vorle
