/*
 * Parses a pkcs11: URI into a Pkcs11Uri. The path part, before the first '?', is split on ';' and
 * the query part on '&'; each element is looked up in ATTRIBUTES by its name and by which part it
 * is in, and then percent-decoded. Most values are stored through the table's member pointer,
 * while object, type and pin-source are handled by name. A bit mask indexed by table position is
 * shared by both parts, so an attribute named twice anywhere is refused. parse_pkcs11_uri strips
 * the scheme without checking it, so callers check with is_pkcs11_uri first.
 */
#include "publish/pkcs11_uri.h"

#include <array>

#include "base/hex.h"

namespace vorle::publish {

namespace {

constexpr std::string_view SCHEME = "pkcs11:";

constexpr const char* KNOWN =
    "it knows token, manufacturer, model, serial, object, id and type before the '?', "
    "module-path and pin-source after it";

// A null `field` means read_attribute handles the attribute by its name. The table's position for
// each attribute is its bit in `seen`, and nine entries fit in an unsigned.
struct Attribute {
  std::string_view name;
  bool query;  // after the '?'
  std::optional<std::string> Pkcs11Uri::*field;
};

// `type` has no field: either half names the pair, and the pair is what is used.
const std::array<Attribute, 9> ATTRIBUTES = {{
    {"token", false, &Pkcs11Uri::token},
    {"manufacturer", false, &Pkcs11Uri::manufacturer},
    {"model", false, &Pkcs11Uri::model},
    {"serial", false, &Pkcs11Uri::serial},
    {"id", false, &Pkcs11Uri::id},
    {"object", false, nullptr},
    {"type", false, nullptr},
    {"module-path", true, &Pkcs11Uri::module_path},
    {"pin-source", true, nullptr},
}};

// ASCII-only lower-casing, so "PKCS11:" and "Pkcs11:" match the scheme as well.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes each "%XY" to one byte, so "release%201" gives "release 1"; other characters pass
// through unchanged. A decoded byte may be any value, NUL included.
Result<std::string> percent_decode(std::string_view name, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // i + 2 >= size means fewer than two characters follow the '%', so both "%" and "%4" at the
    // end of a value are refused.
    if (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0) {
      return fail("the PKCS#11 URI attribute '" + std::string(name) +
                  "' has a '%' that is not followed by two hex digits");
    }
    out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
    i += 2;
  }
  return out;
}

// pin-source as RFC 7512 has it: a file: URI, with an empty authority or none.
Result<std::string> pin_file(const std::string& source) {
  std::string_view path(source);
  if (!path.starts_with("file:")) {
    return fail("pin-source takes file:<path of a file that holds the PIN>, not '" + source + "'");
  }
  path.remove_prefix(5);
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    if (!path.starts_with("/")) return fail("pin-source names a file on another host: '" + source + "'");
  }
  if (path.empty()) return fail("pin-source names no file");
  return std::string(path);
}

// The name is everything before the first '='. pin-value is checked before the table lookup so it
// gets its own message. After that the order of checks is unknown name, then missing value, then
// repeat.
Result<void> read_attribute(std::string_view element, bool query, Pkcs11Uri& uri, unsigned& seen) {
  std::size_t equals = element.find('=');
  std::string_view name = element.substr(0, equals);
  if (query && name == "pin-value") {
    return fail(
        "the PKCS#11 URI may not carry the PIN (pin-value): name a file that holds it with "
        "pin-source=file:<path>, or set " +
        std::string(PIN_VARIABLE));
  }
  std::size_t index = 0;
  // Both the name and the side of the '?' must match, so module-path written in the path part is
  // reported as unknown.
  while (index < ATTRIBUTES.size() && (ATTRIBUTES[index].name != name || ATTRIBUTES[index].query != query)) {
    ++index;
  }
  if (index == ATTRIBUTES.size()) {
    return fail("the PKCS#11 URI attribute '" + std::string(name) + "' is not one vorle-publish knows; " +
                KNOWN);
  }
  // "object" and "object=" are both refused as having no value.
  if (equals == std::string_view::npos || equals + 1 == element.size()) {
    return fail("the PKCS#11 URI attribute '" + std::string(name) + "' has no value");
  }
  if (seen & (1u << index)) return fail("the PKCS#11 URI names '" + std::string(name) + "' twice");
  seen |= 1u << index;
  auto value = percent_decode(name, element.substr(equals + 1));
  if (!value.has_value()) return value.failure();
  const Attribute& attribute = ATTRIBUTES[index];
  if (attribute.field != nullptr) {
    uri.*attribute.field = std::move(value).value();
  } else if (name == "object") {
    uri.object = std::move(value).value();
  } else if (name == "type") {
    // type is checked but stored nowhere, since the object label picks both halves of the pair.
    if (value.value() != "private" && value.value() != "public") {
      return fail("the PKCS#11 URI names a key pair, so its type is private or public, not '" +
                  value.value() + "'");
    }
  } else {
    auto path = pin_file(value.value());
    if (!path.has_value()) return path.failure();
    uri.pin_file = std::move(path).value();
  }
  return ok();
}

// Reads the elements of one component, separated by `separator`; empty ones are skipped.
Result<void> read_component(std::string_view text, char separator, bool query, Pkcs11Uri& uri,
                            unsigned& seen) {
  // Empty elements are skipped, so "token=a;;object=b;" reads as two attributes.
  while (!text.empty()) {
    std::size_t end = text.find(separator);
    std::string_view element = text.substr(0, end);
    if (!element.empty()) {
      if (auto read = read_attribute(element, query, uri, seen); !read.has_value()) return read;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return ok();
}

}  // namespace

// Only the prefix is checked: "pkcs11:" alone counts as a URI here and then fails in
// parse_pkcs11_uri for naming no object.
bool is_pkcs11_uri(std::string_view text) {
  if (text.size() < SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    if (lower(text[i]) != SCHEME[i]) return false;
  }
  return true;
}

Result<Pkcs11Uri> parse_pkcs11_uri(std::string_view text) {
  text.remove_prefix(SCHEME.size());
  // Only the first '?' splits the parts; any later '?' stays inside a query value.
  std::size_t question = text.find('?');
  Pkcs11Uri uri;
  unsigned seen = 0;
  if (auto path = read_component(text.substr(0, question), ';', false, uri, seen); !path.has_value()) {
    return path.failure();
  }
  if (question != std::string_view::npos) {
    if (auto query = read_component(text.substr(question + 1), '&', true, uri, seen); !query.has_value()) {
      return query.failure();
    }
  }
  // object is the only attribute the URI must carry.
  if (uri.object.empty()) return fail("the PKCS#11 URI names no key: add object=<label>");
  return uri;
}

}  // namespace vorle::publish
