// Publishes one of the payloads that cost a check the most memory for their size, signed
// with the committed test key, so that bench/worst_payloads.sh can measure what a whole
// check of it takes. Every one fits the payload limit and passes the signature, age and
// digest checks; some are releases the updater accepts, the others are refused while they
// are read.
//
//   worst_payloads list                       the kinds, one a line
//   worst_payloads <kind> <site> <work>       the payload and its manifest in <site>, laid out
//                                             as vorle-publish lays out a site; <work> holds
//                                             the bundle the release is made of
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "bundle/archive.h"
#include "bundle/archive_writer.h"
#include "release/manifest.h"
#include "release/service_client.h"
#include "release/verification.h"
#include "support/run.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace {

using vorle::ArchiveEntry;
using vorle::PAYLOAD_MAX_SIZE;
namespace plist = vorle::plist;

// One mebibyte, 1048576 bytes, used for the shared payload size, the binary-entries path length
// and the Info.plist size caps.
constexpr std::size_t MiB = std::size_t{1} << 20;
const std::string XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";

// Callers put their keys and values in `extra`, which goes just before the closing dict, after the
// two keys every sample Info.plist carries.
std::string info_plist(const std::string& extra = "") {
  return XML_HEAD +
         "<dict><key>CFBundleExecutable</key><string>Vorle</string>"
         "<key>VorleBuildEpoch</key><integer>2</integer>" + extra + "</dict></plist>\n";
}

// Standard base64 with padding: every 3 input bytes become 4 digits, so the result is always a
// multiple of 4 long.
std::string base64(std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The leading byte sits in bits 16 to 23 of a 24-bit group, and the later bytes below it. For
    // the single byte 0x4D, n is 0x4D0000: n>>18 is 19 ('T') and (n>>12)&63 is 16 ('Q'); the two
    // missing bytes give "TQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Bytes that do not compress and do not repeat.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // A 64-bit linear congruential step. Only the top byte of each state is kept, and a different
    // seed per file keeps files from repeating one another.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    out[i] = static_cast<char>(seed >> 56);
  }
  return out;
}

// A bundle of `files` (relative path and contents) beside Info.plist and the app, signed by
// the stand-in code-signing tool for the test team, read back as archive entries.
std::vector<ArchiveEntry> signed_bundle(const std::string& folder, const std::string& info,
                                        const std::vector<std::pair<std::string, std::string>>& files) {
  vorle::test::write_file(folder + "/Contents/Info.plist", info);
  vorle::test::write_file(folder + "/Contents/MacOS/Vorle", "#!/bin/sh\n", 0755);
  for (const auto& [path, bytes] : files) vorle::test::write_file(folder + "/" + path, bytes);
  auto signed_ = vorle::test::run({vorle::test::build_path("stand-ins/codesign"), "--sign", "VORLETEST1",
                                   "--identifier", "com.vorle.remote", folder});
  if (signed_.status != 0) std::fprintf(stderr, "worst_payloads: %s", signed_.err.c_str());
  std::vector<ArchiveEntry> entries;
  auto add = [&](const std::string& path, bool executable) {
    entries.push_back({path, plist::Bytes::own(vorle::test::read_file(folder + "/" + path)), executable});
  };
  add("Contents/Info.plist", false);
  add("Contents/MacOS/Vorle", true);
  add("Contents/_CodeSignature/CodeResources", false);
  for (const auto& file : files) add(file.first, false);
  return entries;
}

// The XML form of an archive, with `extra` (keys and values) before `entries`.
std::string xml_archive(const std::vector<ArchiveEntry>& entries, const std::string& extra = "") {
  std::string doc = XML_HEAD + "<dict>" + extra + "<key>entries</key><array>";
  for (const ArchiveEntry& e : entries) {
    doc += "<dict><key>path</key><string>" + e.path + "</string><key>data</key><data>" +
           base64(e.data.view()) + "</data><key>executable</key>" + (e.executable ? "<true/>" : "<false/>") +
           "</dict>";
  }
  return doc + "</array></dict></plist>\n";
}

// Writes the low `width` bytes of `n`, most significant first; be(258, 2) is "\x01\x02".
std::string be(std::uint64_t n, unsigned width) {
  std::string out;
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// A binary document of `objects`, references 4 bytes wide; the object at `top` is its value.
std::string binary_document(const std::vector<std::string>& objects, std::size_t top) {
  // Objects are laid in order after the magic, and each one's start is kept for the offset table.
  std::string doc = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(doc.size());
    doc += object;
  }
  std::uint64_t table = doc.size();
  for (std::uint64_t offset : offsets) doc += be(offset, 8);
  // The trailer has 6 unused bytes, then 8-byte offsets and 4-byte object references. Each
  // object's own bytes must use that same 4-byte reference width.
  doc += std::string(6, '\0') + static_cast<char>(8) + static_cast<char>(4);
  // Then three 8-byte fields: the object count, the index of the top object and where the offset
  // table starts.
  return doc + be(objects.size(), 8) + be(top, 8) + be(table, 8);
}

// The binary form of an archive of small files whose top dictionary also holds `note`: an
// array of `references` references to one object, and `pad`, a data value that fills the
// payload to `size`. Objects are laid by hand, since the writer never shares one.
std::string shared_binary_archive(const std::vector<ArchiveEntry>& entries, const std::string& shared_object,
                                  std::size_t references, std::size_t size) {
  std::vector<std::string> objects;
  // Returns the new object's index, which is what references to it hold.
  auto add = [&](std::string object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  };
  auto length = [](unsigned marker, std::size_t n) {
    // A count under 15 fits in the marker's low four bits. Otherwise the low bits are all set and
    // an 8-byte integer follows, so length(0xA0, 3) is one byte and length(0x40, 20) is ten.
    if (n < 15) return std::string(1, static_cast<char>(marker | n));
    return std::string(1, static_cast<char>(marker | 0xF)) + "\x13" + be(n, 8);
  };
  auto ascii = [&](const std::string& text) { return add(length(0x50, text.size()) + text); };
  const unsigned ref = 4;  // bytes per reference, as binary_document lays them
  // Index 0 is kept for the top dictionary, whose key and value indexes are only known once every
  // other object has been added.
  std::size_t top = add("");  // filled in last
  std::size_t shared = add(shared_object);
  std::string note = length(0xA0, references);
  // Every element of the note array points at the same object, so `references` copies cost 4 bytes
  // each in the payload.
  for (std::size_t i = 0; i < references; ++i) note += be(shared, ref);
  std::size_t note_index = add(note);
  std::vector<std::size_t> entry_indexes;
  for (const ArchiveEntry& e : entries) {
    std::size_t keys[3] = {ascii("path"), ascii("data"), ascii("executable")};
    // Each entry becomes a three-key dictionary of its own, with keys repeated per entry rather
    // than shared.
    std::size_t values[3] = {ascii(e.path), add(length(0x40, e.data.view().size()) + std::string(e.data.view())),
                             add(std::string(1, e.executable ? '\x09' : '\x08'))};
    std::string dict = length(0xD0, 3);
    for (std::size_t k : keys) dict += be(k, ref);
    for (std::size_t v : values) dict += be(v, ref);
    entry_indexes.push_back(add(dict));
  }
  std::string list = length(0xA0, entry_indexes.size());
  for (std::size_t i : entry_indexes) list += be(i, ref);
  std::size_t list_index = add(list);
  std::size_t keys[3] = {ascii("entries"), ascii("note"), ascii("pad")};
  // The pad starts empty so that the document can be measured without it.
  std::size_t pad_index = add("");
  objects[top] = length(0xD0, 3) + be(keys[0], ref) + be(keys[1], ref) + be(keys[2], ref) +
                 be(list_index, ref) + be(note_index, ref) + be(pad_index, ref);

  // The pad's own length header is 10 bytes, because its length is always 15 or more here. Filling
  // `size - without_pad` bytes of noise then makes the final document exactly `size` bytes, since
  // the offset table already holds an 8-byte entry for the pad.
  std::size_t without_pad = binary_document(objects, top).size() + 10;
  objects[pad_index] = length(0x40, size - without_pad) + noise(size - without_pad, 7);
  return binary_document(objects, top);
}

// One payload recipe: its command-line name, the line `list` prints for it, and the generator,
// which is handed the work folder.
struct Kind {
  const char* name;
  const char* what;
  std::function<std::string(const std::string& work)> payload;
};

// A bundle with only the three members signed_bundle always adds, for kinds that put their weight
// elsewhere in the archive.
std::vector<ArchiveEntry> small_bundle(const std::string& work, const std::string& info = info_plist()) {
  return signed_bundle(work + "/bundle", info, {});
}

const std::vector<Kind>& kinds() {
  // Built once on first call; a payload lambda runs only when its kind is chosen in main.
  static const std::vector<Kind> all = {
      {"binary-data", "a release of 1000 files filling the limit, binary form (accepted)",
       [](const std::string& work) {
         std::vector<std::pair<std::string, std::string>> files;
         // The 997 resources share what is left after 200 KiB is kept for the three bundle members
         // and the archive's own structure.
         std::size_t share = (PAYLOAD_MAX_SIZE - 200 * 1024) / 997;
         for (int i = 0; i < 997; ++i) files.push_back({"Contents/Resources/f" + std::to_string(i), noise(share, i)});
         return vorle::write_release_archive(signed_bundle(work + "/bundle", info_plist(), files));
       }},
      {"xml-data", "a release of 1000 files filling the limit, XML form (accepted)",
       [](const std::string& work) {
         std::vector<std::pair<std::string, std::string>> files;
         // Base64 makes data 4/3 as large in XML, so each share is three quarters of its part of
         // the space left after 400 KiB.
         std::size_t share = (PAYLOAD_MAX_SIZE - 400 * 1024) / 4 * 3 / 997;
         for (int i = 0; i < 997; ++i) files.push_back({"Contents/Resources/f" + std::to_string(i), noise(share, i)});
         return xml_archive(signed_bundle(work + "/bundle", info_plist(), files));
       }},
      {"xml-attributes", "2 million attributes on one element",
       [](const std::string&) {
         std::string doc = XML_HEAD + "<dict";
         // Each attribute is an empty value, so the document is almost all names and quotes.
         for (int i = 0; i < 2000000; ++i) doc += " a" + std::to_string(i) + "=\"\"";
         return doc + "/></plist>\n";
       }},
      {"xml-attribute-value", "one attribute value filling the limit",
       [](const std::string&) {
         // Leaves 200 bytes of the limit for the header and the closing tags.
         return XML_HEAD + "<dict a=\"" + std::string(PAYLOAD_MAX_SIZE - 200, 'x') + "\"/></plist>\n";
       }},
      {"xml-comment", "one comment filling the limit",
       [](const std::string&) {
         return XML_HEAD + "<!--" + std::string(PAYLOAD_MAX_SIZE - 200, 'x') + "--><dict/></plist>\n";
       }},
      {"xml-string", "a release with a skipped string filling the limit",
       [](const std::string& work) {
         auto entries = small_bundle(work);
         // Measures the archive without the note, then fills all but 100 bytes of what is left
         // with one string.
         std::size_t rest = PAYLOAD_MAX_SIZE - xml_archive(entries).size() - 100;
         return xml_archive(entries, "<key>note</key><string>" + std::string(rest, 'x') + "</string>");
       }},
      {"xml-values", "a release with a skipped array of as many values as a document may hold",
       [](const std::string& work) {
         std::string items;
         // Stops 100 short of VALUE_LIMIT so that the bundle entries' own values still fit.
         for (std::size_t i = 0; i < plist::VALUE_LIMIT - 100; ++i) items += "<true/>";
         return xml_archive(small_bundle(work), "<key>note</key><array>" + items + "</array>");
       }},
      {"binary-values", "a release with a skipped array of as many values as a document may hold",
       [](const std::string& work) {
         // The shared object is a single true byte referenced VALUE_LIMIT - 100 times, padded to 1
         // MiB.
         return shared_binary_archive(small_bundle(work), "\x09", plist::VALUE_LIMIT - 100, MiB);
       }},
      {"binary-text", "a release with a skipped UTF-16 string of a million units, referenced 21 times",
       [](const std::string& work) {
         // A UTF-16 string header with an 8-byte unit count, followed by 1,000,000 two-byte units,
         // 2,000,000 bytes in all.
         std::string text = "\x6F\x13" + be(1000000, 8);
         for (int i = 0; i < 1000000; ++i) text += be(0x4E00, 2);
         return shared_binary_archive(small_bundle(work), text, 21, PAYLOAD_MAX_SIZE);
       }},
      {"binary-text-shared", "a release with a skipped UTF-16 string of 100000 units, referenced 6 times",
       [](const std::string& work) {
         std::string text = "\x6F\x13" + be(100000, 8);
         for (int i = 0; i < 100000; ++i) text += be(0x4E00, 2);
         return shared_binary_archive(small_bundle(work), text, 6, PAYLOAD_MAX_SIZE);
       }},
      {"binary-entries", "an archive of as many entries as a document may hold, each one the same entry "
                         "with a 1 MiB path, and a UTF-16 string of 2 MB",
       [](const std::string&) {
         std::string path = "Contents/" + std::string(MiB, 'p');
         std::string dict = "\xD3";
         // The entry dictionary takes keys from objects 3 to 5 and values from objects 6 to 8: the
         // long path, empty data and false.
         dict += be(3, 4) + be(4, 4) + be(5, 4) + be(6, 4) + be(7, 4) + be(8, 4);
         std::vector<std::string> objects = {"", "\x51" "d", dict, "\x54path", "\x54" "data", "\x5A" "executable",
                                             "\x5F\x13" + be(path.size(), 8) + path, "\x40", "\x08"};
         // Each reference to the entry dictionary counts seven values here (the dictionary, its
         // three keys and its three values), so the list's reach stays below VALUE_LIMIT.
         std::size_t count = plist::VALUE_LIMIT / 7 - 10;
         std::string list = "\xAF\x13" + be(count, 8);
         // Every element of the list references object 2, the one entry dictionary.
         for (std::size_t i = 0; i < count; ++i) list += be(2, 4);
         objects.push_back(list);
         objects.push_back("\x57" "entries");
         std::string text = "\x6F\x13" + be(650000, 8);
         for (int i = 0; i < 650000; ++i) text += be(0x4E00, 2);
         objects.push_back(text);
         objects.push_back("\x54note");
         // The top dictionary maps "entries" (object 10) to the list (object 9) and "note" (object
         // 12) to the text (object 11).
         objects[0] = "\xD2" + be(10, 4) + be(12, 4) + be(9, 4) + be(11, 4);
         return binary_document(objects, 0);
       }},
      {"info-plist-string", "an accepted release whose Info.plist holds a string up to its size cap",
       [](const std::string& work) {
         // A string of 8 MiB less 1 KiB, beside a noise resource that fills the payload up to the
         // limit less 9 MiB.
         std::string info = info_plist("<key>note</key><string>" + std::string(8 * MiB - 1024, 'x') + "</string>");
         return vorle::write_release_archive(signed_bundle(
             work + "/bundle", info, {{"Contents/Resources/pad", noise(PAYLOAD_MAX_SIZE - 9 * MiB, 3)}}));
       }},
      {"info-plist-data", "an accepted release whose Info.plist holds data up to its size cap",
       [](const std::string& work) {
         // Base64 of 6 MiB less 1 KiB comes to about 8 MiB of text, the same size as the string
         // kind.
         std::string info = info_plist("<key>note</key><data>" + base64(noise(6 * MiB - 1024, 5)) + "</data>");
         return vorle::write_release_archive(signed_bundle(
             work + "/bundle", info, {{"Contents/Resources/pad", noise(PAYLOAD_MAX_SIZE - 9 * MiB, 3)}}));
       }},
      {"info-plist-attributes", "a release whose Info.plist carries attributes up to its size cap",
       [](const std::string& work) {
         std::string info = XML_HEAD + "<dict";
         // Adds attributes until the document reaches 8 MiB less 1 KiB, so the last one may take
         // it a little past.
         for (int i = 0; info.size() < 8 * MiB - 1024; ++i) info += " a" + std::to_string(i) + "=\"\"";
         info += "><key>VorleBuildEpoch</key><integer>2</integer></dict></plist>\n";
         return vorle::write_release_archive(signed_bundle(
             work + "/bundle", info, {{"Contents/Resources/pad", noise(PAYLOAD_MAX_SIZE - 9 * MiB, 3)}}));
       }},
  };
  return all;
}

int complain(const std::string& text) {
  std::fprintf(stderr, "worst_payloads: %s\n", text.c_str());
  return 1;
}

int publish(const std::string& payload, const std::string& site) {
  // A payload outside the size limits is reported and not published.
  if (payload.size() < vorle::PAYLOAD_MIN_SIZE || payload.size() > PAYLOAD_MAX_SIZE) {
    return complain("the payload is " + std::to_string(payload.size()) + " bytes, outside the limits");
  }
  vorle::Manifest manifest;
  // The sequence is the current time in seconds, so a later publish gets a larger one than an
  // earlier one in a different second.
  manifest.sequence = static_cast<std::uint64_t>(std::time(nullptr));
  manifest.platform = std::string(vorle::RELEASE_PLATFORM);
  manifest.size = payload.size();
  vorle::Sha256 digest;
  digest.update(payload);
  manifest.sha256 = digest.finish();
  // Signs with the committed "release1" key after every other field is set, since the size and
  // digest must be final.
  vorle::test::sign_manifest(manifest, "release1");
  // The payload is stored under its own SHA-256 digest, and the manifest under the release
  // artifact name.
  vorle::test::write_file(site + "/payloads/" + manifest.sha256, payload);
  vorle::test::write_file(site + "/v1/releases/" + vorle::artifact_name(""), vorle::test::manifest_json(manifest));
  // Only the size goes to stdout, for the script to read.
  std::printf("%zu\n", payload.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "list") {
    for (const Kind& kind : kinds()) std::printf("%s\t%s\n", kind.name, kind.what);
    return 0;
  }
  if (args.size() != 3) return complain("usage: worst_payloads list | <kind> <site> <work>");
  for (const Kind& kind : kinds()) {
    // Arguments are kind, site and work: the generator gets the work folder and publish gets the
    // site.
    if (args[0] == kind.name) return publish(kind.payload(args[2]), args[1]);
  }
  return complain("no kind " + args[0]);
}
