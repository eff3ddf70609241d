// Any bytes given to the XML reader are read or refused, and what it reads comes back
// unchanged through the binary writer and reader. Read in place, the same bytes give the
// same value or the same refusal: decoding into the document never overwrites what is
// still to be read.
#include <cstdlib>
#include <string>

#include "bundle/archive_writer.h"
#include "bundle/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto value = vorle::plist::parse_xml(doc);
  std::string scratch(doc);
  auto in_place = vorle::plist::parse_xml_in_place(scratch);
  if (in_place.has_value() != value.has_value()) std::abort();
  if (!value.has_value()) {
    if (in_place.error() != value.error()) std::abort();
    return 0;
  }
  if (!(in_place.value() == value.value())) std::abort();
  std::string written = vorle::write_binary_plist(value.value());
  auto back = vorle::plist::parse_binary(written);
  if (!back.has_value() || !(back.value() == value.value())) std::abort();
  return 0;
}
