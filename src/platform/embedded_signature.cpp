#include "platform/embedded_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"

namespace vorle::platform {

namespace {

constexpr std::string_view MAGIC = "vorle-embedded-signature 1\n";
constexpr std::size_t LENGTH_DIGITS = 8;
// Far more than an identifier and a team need; a longer length is damage, not a signature.
constexpr std::uint64_t BODY_LIMIT = 4096;

// Fills `bytes` from `offset` on; false when the file ends first.
Result<bool> read_at(int fd, std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retry_eintr([&] {
      return ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return last_os_error();
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rest of the line at the front of `text` after `prefix`, which must be followed by at
// least one byte before the line ends; the line is taken off `text`.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view prefix) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || end <= prefix.size() || !text.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view value = text.substr(prefix.size(), end - prefix.size());
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::string embedded_signature_trailer(std::string_view identifier, std::string_view team) {
  std::string body(MAGIC);
  body.append("identifier ").append(identifier).append("\nteam ").append(team).append("\n");
  char length[LENGTH_DIGITS + 1];
  std::snprintf(length, sizeof length, "%08zu", body.size());
  return body + length;
}

Result<std::optional<EmbeddedSignature>> read_embedded_signature(int fd) {
  const std::optional<EmbeddedSignature> none;
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(LENGTH_DIGITS)) return none;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string digits(LENGTH_DIGITS, '\0');
  auto read = read_at(fd, digits, size - LENGTH_DIGITS);
  if (!read.has_value()) return read.failure();
  if (!read.value()) return none;
  std::uint64_t length = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return none;
    length = length * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (length > BODY_LIMIT || length > size - LENGTH_DIGITS) return none;

  const std::uint64_t start = size - LENGTH_DIGITS - length;
  std::string body(static_cast<std::size_t>(length), '\0');
  read = read_at(fd, body, start);
  if (!read.has_value()) return read.failure();
  if (!read.value()) return none;
  std::string_view rest(body);
  if (!rest.starts_with(MAGIC)) return none;
  rest.remove_prefix(MAGIC.size());
  auto identifier = take_line(rest, "identifier ");
  auto team = take_line(rest, "team ");
  if (!identifier || !team || !rest.empty()) return none;
  return std::optional<EmbeddedSignature>(EmbeddedSignature{std::string(*identifier), std::string(*team), start});
}

}  // namespace vorle::platform
