/*
 * Turns a manifest body into a Manifest, checks it against fixed rules, and builds the text its
 * signature covers. parse_manifest caps the body size and lets a json::Record hand out field
 * indexes from MANIFEST_FIELDS, which read_field maps to members. The reader must then finish
 * cleanly before meets_rules checks platform, channel, sequence window, size range and hex
 * lengths.
 */
#include "release/manifest.h"

#include <array>

#include "base/hex.h"
#include "base/json.h"

namespace vorle {

namespace {

// Declaration order: missing fields are reported in this order.
constexpr std::array<json::Field, 8> MANIFEST_FIELDS = {{
    {"sequence"},
    {"platform"},
    {"size"},
    {"sha256"},
    {"publisher"},
    {"signature"},
    {"retires", false},
    {"channel", false},
}};

// Indexes follow MANIFEST_FIELDS order; any index past 6 is read as the channel.
void read_field(json::Reader& in, int field, Manifest& m) {
  switch (field) {
    case 0: in.read_u64(m.sequence); break;
    case 1: in.read_string(m.platform); break;
    case 2: in.read_u64(m.size); break;
    case 3: in.read_string(m.sha256); break;
    case 4: in.read_string(m.publisher); break;
    case 5: in.read_string(m.signature); break;
    case 6: in.read_string_list(m.retires); break;
    default: in.read_string(m.channel); break;
  }
}

// The sequence may run at most FUTURE_ALLOWANCE seconds ahead: with now 1000, 1300 passes and 1301
// fails.
bool meets_rules(const Manifest& m, std::string_view channel, std::uint64_t now) {
  if (m.platform != RELEASE_PLATFORM) return false;
  if (m.channel != channel) return false;
  // Written so that a clock near the top of the range cannot wrap around.
  if (m.sequence < 1 || (m.sequence > now && m.sequence - now > FUTURE_ALLOWANCE)) return false;
  if (m.size < PAYLOAD_MIN_SIZE || m.size > PAYLOAD_MAX_SIZE) return false;
  return is_hex_of_length(m.sha256, 32) && is_hex_of_length(m.publisher, 65) &&
         is_hex_of_length(m.signature, 64);
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body, std::string_view channel, std::uint64_t now) {
  if (body.size() > MANIFEST_LIMIT) return fail("manifest too large");
  Manifest manifest;
  json::Reader in(body);
  json::Record record(in, "struct Manifest", MANIFEST_FIELDS);
  for (int field = record.next(); field >= 0; field = record.next()) {
    read_field(in, field, manifest);
  }
  // Checked before the rules, so a malformed body reports the reader's own description rather than
  // "invalid manifest".
  if (!in.finish()) return fail(in.error());
  if (!meets_rules(manifest, channel, now)) return fail("invalid manifest");
  return manifest;
}

std::string signed_text(const Manifest& m) {
  std::string text = "vorle-release-v1\n";
  text += m.platform + "\n";
  text += std::to_string(m.sequence) + "\n";
  text += std::to_string(m.size) + "\n";
  text += m.sha256;
  if (!m.retires.empty()) {
    text += "\nretires ";
    for (std::size_t i = 0; i < m.retires.size(); ++i) {
      if (i > 0) text += ' ';
      // Only ASCII A–Z are lowered, so "ABC" and "abc" sign the same, while the manifest keeps
      // what the JSON held.
      for (char c : m.retires[i]) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // An empty channel adds no line, so a default-channel manifest signs the same text as one
  // without the field.
  if (!m.channel.empty()) text += "\nchannel " + m.channel;
  return text;
}

}  // namespace vorle
