#include "driver/command_line.h"

#include <algorithm>

#include "base/utf8.h"

namespace vorle {

bool parse_pid(std::string_view text, std::int32_t& pid) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate the magnitude with room for -2147483648.
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) return false;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return false;
  pid = static_cast<std::int32_t>(value);
  return true;
}

Result<Command> parse_command(const std::vector<std::string>& args) {
  // The arguments are text: one that is not UTF-8 fits no command, so the run must end
  // here, before a channel argument of stray bytes could be taken for the default
  // channel and the update state be touched.
  if (!std::all_of(args.begin(), args.end(), [](const std::string& a) { return is_valid_utf8(a); })) {
    return fail(std::string(USAGE));
  }
  if (args.size() == 3 && args[1] == "install") {
    std::int32_t pid;
    if (!parse_pid(args[2], pid)) return fail(std::string(INSTALL_USAGE));
    return Command(InstallCommand{pid});
  }
  if (args.size() == 4 && args[1] == "check") {
    return Command(CheckCommand{args[2], args[3]});
  }
  return fail(std::string(USAGE));
}

}  // namespace vorle
