/*
 * Tests release archives end to end: write_release_archive turns ArchiveEntry lists into a
 * payload, unpack_release writes that payload into a new folder below a held Folder, and the tests
 * compare the files, modes and error text that result. Cases cover the entry count, total data,
 * path length and folder depth limits, the path rules including case-insensitive duplicates, the
 * required bundle members, the mapping of binary and XML property lists onto the archive record,
 * NUL bytes in names, and whether a failure is marked as the machine's fault rather than the
 * release's. The fixture sets a strict umask before each test and restores it afterwards.
 */
#include "bundle/archive.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "base/files.h"
#include "bundle/archive_writer.h"
#include "bundle/seal.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using plist::Bytes;
using plist::Value;

// Data is owned by the entry, so the entry outlives the string it was built from.
ArchiveEntry entry(std::string path, std::string data = "x", bool executable = false) {
  return {std::move(path), Bytes::own(std::move(data)), executable};
}

// The three members every bundle needs, then `extra`.
std::vector<ArchiveEntry> bundle(std::vector<ArchiveEntry> extra = {}) {
  // The executable member is the only one of the three marked executable.
  std::vector<ArchiveEntry> all{entry("Contents/Info.plist", "<plist/>"),
                                entry("Contents/MacOS/Vorle", "#!/bin/sh\n", true),
                                entry("Contents/_CodeSignature/CodeResources", "seal")};
  for (ArchiveEntry& e : extra) all.push_back(std::move(e));
  return all;
}

// "Contents/" and runs of 200 letters between slashes, `n` bytes in all.
std::string long_path(std::size_t n) {
  // Pieces of at most 200 letters keep every single name short while the whole path reaches `n`
  // bytes.
  std::string path = "Contents/";
  std::size_t run = 0;
  while (path.size() < n) {
    // A slash is added only when a letter can still follow it, so the path never ends in a slash:
    // for n = 211 it is "Contents/", 200 letters, a slash and one more letter.
    if (run == 200 && path.size() + 1 < n) {
      path += '/';
      run = 0;
    } else {
      path += 'a';
      ++run;
    }
  }
  return path;
}

// A file `folders` folders below the bundle's top, "Contents" the first of them.
std::string nested(std::size_t folders) {
  // For folders = 3 this gives "Contents/a/a/x"; for 1 it gives "Contents/x".
  std::string path = "Contents/";
  for (std::size_t i = 1; i < folders; ++i) path += "a/";
  return path + "x";
}

// What a regular file holds and its permission bits, compared against what an entry should have
// produced.
struct FileState {
  std::string data;
  unsigned mode;
  bool operator==(const FileState&) const = default;
};

// Every regular file below `root` by relative path; folders must have `folder_mode`.
void collect(const std::string& root, const std::string& relative, unsigned folder_mode,
             std::map<std::string, FileState>& files) {
  // An empty relative path stands for the root itself.
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // lstat, so a symbolic link is not followed and fails the regular-file check below.
    ASSERT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      // Only the permission bits are compared, masked with 07777 to drop the file type.
      EXPECT_EQ(st.st_mode & 07777, folder_mode) << rel;
      collect(root, rel, folder_mode, files);
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode)) << rel;
      // Files are keyed by path relative to the root, matching ArchiveEntry paths.
      files[rel] = {test::read_file(root + "/" + rel), st.st_mode & 07777};
    }
  }
  ::closedir(dir);
}

// Fixture for unpacking into a fresh temporary folder, with the process umask changed for the
// test's duration.
class UnpackRelease : public ::testing::Test {
 protected:
  // A strict umask shows that file modes do not depend on it; folders do, less their
  // write permission once sealed.
  void SetUp() override { old_umask_ = ::umask(077); }
  void TearDown() override { ::umask(old_umask_); }

  // unpack_release into the folder that holds `target`; a folder that is missing is held
  // and removed, as an update folder deleted under a running updater would be.
  static Result<UnpackedRelease> unpack(std::string payload, const std::string& target,
                                        bool* machine = nullptr) {
    // Splits `target` at its last slash into the parent folder and the name to create there.
    const std::string parent = target.substr(0, target.rfind('/'));
    Folder folder = test::exists(parent) ? test::held(parent) : test::held_and_removed(parent);
    // `machine`, when given, receives whether a failure is put down to the machine and not the
    // release.
    return unpack_release(std::move(payload), folder, target.substr(target.rfind('/') + 1), machine);
  }

  // Unpacks and checks the outcome: with no error, `target` holds exactly the entries'
  // files; with one, there is no `target`.
  void expect_unpack(std::string payload, const std::vector<ArchiveEntry>& entries,
                     const std::string& error) {
    // The same target name serves every case, so each successful case must remove what it made.
    std::string target = dir_ / "Candidate.app";
    auto unpacked = unpack(std::move(payload), target);
    // Success is read as an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(unpacked.has_value() ? "" : unpacked.error(), error);
    if (!error.empty()) {
      EXPECT_FALSE(test::exists(target));
      return;
    }
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // the top keeps its write permission, for a move
    // Sealed: files read-only whatever the umask, folders below the top made read-only.
    std::map<std::string, FileState> expected, found;
    for (const ArchiveEntry& e : entries) {
      // An executable entry is expected with mode 0555 and any other with 0444.
      expected[e.path] = {std::string(e.data.view()), e.executable ? 0555u : 0444u};
    }
    // Every folder below the top is expected at 0500: owner read and search only, the umask having
    // already removed group and other bits.
    collect(target, "", 0500, found);
    EXPECT_TRUE(found == expected);
    // Removed so the next case can unpack to the same name.
    remove_tree(target);
  }

  test::TempDir dir_;
  // The umask in force before SetUp, put back by TearDown.
  mode_t old_umask_ = 0;
};

// A caller names the file at fault by the index alone, so the index must say whether one
// entry broke a rule or the entries failed as a whole.
TEST(ValidateReleaseEntries, TellsTheRefusedEntryByIndexAndOnlyThen) {
  // Each case gives the index validate_release_entries must report: "a path outside Contents"
  // refuses index 3, where "Other/file" stands, and "a repeated path" refuses 4, the second of two
  // paths that differ only in case.
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::size_t refused;  // entries.size() when no entry is at fault
  } cases[] = {
      {"valid", bundle(), 3},
      {"a path outside Contents", bundle({entry("Other/file"), entry("Contents/a")}), 3},
      {"a repeated path", bundle({entry("Contents/a"), entry("Contents/A")}), 4},
      {"a member missing", {entry("Contents/Info.plist"), entry("Contents/MacOS/Vorle")}, 2},
      {"no entries", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no case expects, so the check shows the function wrote the index every time, valid
    // entries included.
    std::size_t refused = 12345;
    (void)validate_release_entries(c.entries, &refused);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST_F(UnpackRelease, AppliesTheArchiveRules) {
  // One static buffer of DATA_LIMIT bytes; the entries below borrow prefixes of it, and it
  // outlives every entry and payload in the test.
  static const std::string big(DATA_LIMIT, 'z');
  // The three required members hold 8 + 10 + 4 = 22 bytes, so an extra entry of DATA_LIMIT - 22
  // bytes brings the total to exactly the limit.
  std::size_t required_bytes = 0;
  for (const ArchiveEntry& e : bundle()) required_bytes += e.data.view().size();
  auto sized = [&](std::size_t n) { return ArchiveEntry{"Contents/big", Bytes::borrow(std::string_view(big).substr(0, n)), false}; };
  std::vector<ArchiveEntry> thousand = bundle();
  // Pads the required members with small files until exactly ENTRY_LIMIT entries.
  for (int i = 0; thousand.size() < ENTRY_LIMIT; ++i) {
    thousand.push_back(entry("Contents/Resources/f" + std::to_string(i), std::to_string(i)));
  }
  std::vector<ArchiveEntry> thousand_and_one = thousand;
  thousand_and_one.push_back(entry("Contents/one-more"));
  std::vector<ArchiveEntry> lower_case_executable = bundle();
  // Only the case of the executable's name changes; the case below expects this still to count as
  // the required executable.
  lower_case_executable[1].path = "Contents/MacOS/vorle";

  // The expected texts show the order of checks: the entry count gives "invalid archive", a single
  // bad entry "invalid archive entry", a missing member "incomplete bundle", and faults met while
  // writing give the system's text.
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string error;  // empty: unpacked
  } cases[] = {
      {"the three required members", bundle(), ""},
      {"1000 entries", thousand, ""},
      {"1001 entries", thousand_and_one, "invalid archive"},
      {"no entries", {}, "invalid archive"},
      {"32 MiB of data in all", bundle({sized(DATA_LIMIT - required_bytes)}), ""},
      {"one byte more", bundle({sized(DATA_LIMIT - required_bytes + 1)}), "invalid archive entry"},
      {"1024-byte path", bundle({entry(long_path(PATH_LIMIT))}), ""},
      {"1025-byte path", bundle({entry(long_path(PATH_LIMIT + 1))}), "invalid archive entry"},
      {"lower-case prefix", bundle({entry("contents/x")}), "invalid archive entry"},
      {"no prefix", bundle({entry("Info.plist")}), "invalid archive entry"},
      {"prefix without a slash", bundle({entry("Contentsx")}), "invalid archive entry"},
      {"executable in other capitals", lower_case_executable, ""},
      {"same path twice", bundle({entry("Contents/Info.plist")}), "invalid archive entry"},
      {"same path in other capitals", bundle({entry("Contents/INFO.plist")}), "invalid archive entry"},
      {"dotted capital I lower-cases to two characters",
       bundle({entry("Contents/\u0130"), entry("Contents/i\u0307")}), "invalid archive entry"},
      {"dotted capital I is not plain i", bundle({entry("Contents/\u0130"), entry("Contents/i")}), ""},
      {"Kelvin sign lower-cases to k", bundle({entry("Contents/\u212a"), entry("Contents/k")}), "invalid archive entry"},
      {"sharp s is not folded to ss", bundle({entry("Contents/\u00df"), entry("Contents/ss")}), ""},
      {"capital sigma lower-cases to sigma", bundle({entry("Contents/\u03a3"), entry("Contents/\u03c3")}), "invalid archive entry"},
      {"final sigma stays apart", bundle({entry("Contents/\u03a3"), entry("Contents/\u03c2")}), ""},
      {"invalid UTF-8", bundle({entry("Contents/\xff")}), "invalid archive entry"},
      {"parent piece", bundle({entry("Contents/../x")}), "invalid archive entry"},
      {"parent piece at the end", bundle({entry("Contents/a/..")}), "invalid archive entry"},
      {"absolute", bundle({entry("/Contents/x")}), "invalid archive entry"},
      {"first piece a dot", bundle({entry("./Contents/x")}), "invalid archive entry"},
      {"backslash", bundle({entry("Contents/a\\b")}), "invalid archive entry"},
      {"colon", bundle({entry("Contents/a:b")}), "invalid archive entry"},
      {"dots that are a name", bundle({entry("Contents/..x"), entry("Contents/.hidden")}), ""},
      {"no Info.plist", {entry("Contents/MacOS/Vorle"), entry("Contents/_CodeSignature/CodeResources")}, "incomplete bundle"},
      {"no executable", {entry("Contents/Info.plist"), entry("Contents/_CodeSignature/CodeResources")}, "incomplete bundle"},
      {"no signature", {entry("Contents/Info.plist"), entry("Contents/MacOS/Vorle")}, "incomplete bundle"},
      {"Info.plist by another spelling does not count",
       {entry("Contents//Info.plist"), entry("Contents/MacOS/Vorle"), entry("Contents/_CodeSignature/CodeResources")},
       "incomplete bundle"},
      {"the same file by another spelling", bundle({entry("Contents/./Info.plist")}), "File exists (os error 17)"},
      {"a file where a folder is needed",
       {entry("Contents/Info.plist"), entry("Contents/MacOS"), entry("Contents/MacOS/Vorle"), entry("Contents/_CodeSignature/CodeResources")},
       "Not a directory (os error 20)"},
      {"a folder where a file is named", bundle({entry("Contents/")}), "Is a directory (os error 21)"},
      {"empty data", bundle({entry("Contents/empty", ""), entry("Contents/empty-tool", "", true)}), ""},
      {"as many folders deep as a seal is looked at", bundle({entry(nested(SEAL_DEPTH_LIMIT))}), ""},
      {"folders left and entered again",
       bundle({entry("Contents/A/b/1"), entry("Contents/A/c/2"), entry("Contents/A/b/3"), entry("Contents/A/b/d/4")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is written to a payload and unpacked, and on success the files are compared with
    // the entries that made it.
    expect_unpack(write_release_archive(c.entries), c.entries, c.error);
  }
}

// A folder is sealed as soon as the writing leaves it, so an entry that comes back to it
// later must open it up again: a user without root's rights could not write there at all.
TEST_F(UnpackRelease, AFolderLeftAndSealedTakesAnEntryThatComesBack) {
  // Contents/A/b is left for Contents/A/c and then entered again for the third entry.
  std::vector<ArchiveEntry> entries =
      bundle({entry("Contents/A/b/1"), entry("Contents/A/c/2"), entry("Contents/A/b/3")});
  // Root's rights would let writing into a sealed folder succeed anyway, so only an unprivileged
  // user shows that the folder is opened up again.
  const unsigned user = test::unprivileged_user();
  // The user must own the temporary folder and be able to reach it in order to create the
  // candidate there.
  ASSERT_EQ(::chown(dir_.path().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // as_unprivileged_user reports whether it could switch users; if not, the test fails instead of
  // silently passing as root.
  bool switched = test::as_unprivileged_user([&] { expect_unpack(write_release_archive(entries), entries, ""); });
  ASSERT_TRUE(switched) << "cannot act as another user";
}

// One archive entry in the property-list form, with its three keys.
Value entry_value(const char* path, const char* data = "x", bool executable = false) {
  return Value::dict({{"path", Value::string(path)},
                      {"data", Value::data(Bytes::own(data))},
                      {"executable", Value::boolean(executable)}});
}

// The three required members as property-list values; only the executable is marked executable.
std::vector<Value> required_values() {
  return {entry_value("Contents/Info.plist"), entry_value("Contents/MacOS/Vorle", "x", true),
          entry_value("Contents/_CodeSignature/CodeResources")};
}

// The entries key is put first, then any extra top-level keys in the order given, repeats
// included.
Value archive_value(std::vector<Value> extra, std::vector<std::pair<std::string, Value>> top = {}) {
  std::vector<Value> entries = required_values();
  for (Value& v : extra) entries.push_back(std::move(v));
  top.insert(top.begin(), {"entries", Value::array(std::move(entries))});
  return Value::dict(std::move(top));
}

// The executable flag is written as an empty element whose tag is the text passed, "true" or
// "false".
std::string xml_entry(const char* path, const char* base64, const char* executable) {
  return std::string("<dict><key>path</key><string>") + path + "</string><key>data</key><data>" + base64 +
         "</data><key>executable</key><" + executable + "/></dict>";
}

// extra_keys come before the entries key inside the top dictionary; `after` is appended after the
// closing plist tag.
std::string xml_archive(const std::string& extra_entries, const std::string& extra_keys = "",
                        const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" + extra_keys + "<key>entries</key><array>" +
         xml_entry("Contents/Info.plist", "eA==", "false") + xml_entry("Contents/MacOS/Vorle", "eA==", "true") +
         xml_entry("Contents/_CodeSignature/CodeResources", "eA==", "false") + extra_entries +
         "</array></dict></plist>\n" + after;
}

TEST_F(UnpackRelease, MapsTheDocumentOntoTheArchiveRecord) {
  Value missing_path = Value::dict({{"data", Value::data(Bytes::own(""))}, {"executable", Value::boolean(false)}});
  Value nothing = Value::dict();
  Value twice_path = Value::dict({{"path", Value::string("Contents/a")}, {"path", Value::string("Contents/b")},
                                  {"data", Value::data(Bytes::own(""))}, {"executable", Value::boolean(false)}});
  // Unknown keys, even repeated and of any type, are ignored; only a repeated known key is
  // refused.
  Value extra = Value::dict({{"mtime", Value::unsigned_integer(5)}, {"path", Value::string("Contents/a")},
                             {"owner", Value::dict({{"x", Value::array()}})}, {"data", Value::data(Bytes::own("a"))},
                             {"mtime", Value::string("twice")}, {"executable", Value::boolean(false)}});
  Value path_number = Value::dict({{"path", Value::unsigned_integer(1)}, {"data", Value::data(Bytes::own(""))},
                                   {"executable", Value::boolean(false)}});
  Value executable_text = Value::dict({{"path", Value::string("Contents/a")}, {"data", Value::data(Bytes::own(""))},
                                       {"executable", Value::string("true")}});
  Value data_text = Value::dict({{"path", Value::string("Contents/a")}, {"data", Value::string("abc")},
                                 {"executable", Value::boolean(false)}});
  // Entries past the limit are still read for their errors, which come before the count's.
  std::vector<Value> past_the_limit;
  for (std::size_t i = 0; past_the_limit.size() < ENTRY_LIMIT; ++i) {
    past_the_limit.push_back(entry_value(("Contents/f" + std::to_string(i)).c_str()));
  }
  // This entry is the one past ENTRY_LIMIT and lacks a path; its error, not the count's, is
  // expected.
  past_the_limit.push_back(missing_path);
  // The same ENTRY_LIMIT valid entries followed by one more valid entry, so only the count can be
  // at fault.
  std::vector<Value> one_past_the_limit(past_the_limit.begin(), past_the_limit.end() - 1);
  one_past_the_limit.push_back(entry_value("Contents/g"));

  // Payloads are binary property lists built by write_binary_plist or XML text built above, each
  // with the exact error it must give.
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: unpacked
  } cases[] = {
      {"extra keys at both levels", write_binary_plist(archive_value({extra}, {{"version", Value::real(2)}, {"version", Value::dict()}})), ""},
      {"XML form", xml_archive(xml_entry("Contents/a", "YWJj", "true")), ""},
      {"XML with extra keys", xml_archive("", "<key>note</key><array><date>2001-01-01T00:00:00Z</date></array>"), ""},
      {"top level not a dictionary", write_binary_plist(Value::array()), "invalid type: expected a dictionary"},
      {"no entries key", write_binary_plist(Value::dict({{"files", Value::array()}})), "missing field `entries`"},
      {"entries twice", write_binary_plist(Value::dict({{"entries", Value::array(required_values())}, {"entries", Value::array()}})), "duplicate field `entries`"},
      {"entries twice in XML", xml_archive("", "<key>entries</key><array/>"), "duplicate field `entries`"},
      {"entries a dictionary", write_binary_plist(Value::dict({{"entries", Value::dict()}})), "invalid type for `entries`: expected an array"},
      {"entry not a dictionary", write_binary_plist(archive_value({Value::string("Contents/a")})), "invalid type: expected a dictionary"},
      {"entry without path", write_binary_plist(archive_value({missing_path})), "missing field `path`"},
      {"entry without anything", write_binary_plist(archive_value({nothing})), "missing field `path`"},
      {"entry without executable", xml_archive("<dict><key>path</key><string>Contents/a</string><key>data</key><data/></dict>"), "missing field `executable`"},
      {"path twice", write_binary_plist(archive_value({twice_path})), "duplicate field `path`"},
      {"path a number", write_binary_plist(archive_value({path_number})), "invalid type for `path`: expected a string"},
      {"executable a string", write_binary_plist(archive_value({executable_text})), "invalid type for `executable`: expected a boolean"},
      {"data a string", write_binary_plist(archive_value({data_text})), "invalid type for `data`: expected data"},
      {"an entry past the limit without path", write_binary_plist(archive_value(past_the_limit)), "missing field `path`"},
      {"one entry past the limit", write_binary_plist(archive_value(one_past_the_limit)), "invalid archive"},
      {"content after the top-level value", xml_archive("", "", "<plist/>"), "invalid property list: junk after document element at line 4"},
      {"not a property list", "{\"entries\": []}", "invalid property list: not well-formed (invalid token) at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir_ / "Candidate.app";
    auto unpacked = unpack(c.payload, target);
    EXPECT_EQ(unpacked.has_value() ? "" : unpacked.error(), c.error);
    // The target exists after the call only when no error was expected.
    EXPECT_EQ(test::exists(target), c.error.empty());
    remove_tree(target);
  }
}

TEST_F(UnpackRelease, XmlDataIsDecodedIntoTheFiles) {
  std::string target = dir_ / "Candidate.app";
  // The data element's text holds a line break and a space inside the base64; the expected file
  // content shows the pieces are read as one.
  auto unpacked = unpack(xml_archive(xml_entry("Contents/a", "YWJj\n ZA==", "true")), target);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
  EXPECT_EQ(test::read_file(target + "/Contents/a"), "abcd");
  EXPECT_EQ(test::read_file(target + "/Contents/Info.plist"), "x");
}

TEST_F(UnpackRelease, AnExistingTargetIsLeftAsItWas) {
  std::string target = dir_ / "Candidate.app";
  // A folder already at the target name, holding one file.
  test::write_file(target + "/old", "kept");
  auto unpacked = unpack(write_release_archive(bundle()), target);
  ASSERT_FALSE(unpacked.has_value());
  // An existing target is an error and not merged into: its file keeps its text and no Contents
  // folder appears beside it.
  EXPECT_EQ(unpacked.error(), "File exists (os error 17)");
  EXPECT_EQ(test::read_file(target + "/old"), "kept");
  EXPECT_FALSE(test::exists(target + "/Contents"));
}

// A NUL byte passes the path rules, but the system would read the name only up to it:
// "..\0" would name the parent folder and lead the write out of the candidate.
TEST_F(UnpackRelease, APathHoldingANulByteWritesNothingOutsideTheTarget) {
  using namespace std::string_literals;
  // Each path holds a NUL byte after which the name continues; both cases must fail with the same
  // error.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"up through the folders", "Contents/..\0/..\0/escaped"s},
      {"the file named by its prefix", "Contents/escaped\0.plist"s},
  };
  std::string target = dir_ / "Candidate.app";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacked = unpack(write_release_archive(bundle({entry(c.path)})), target);
    EXPECT_EQ(unpacked.has_value() ? "" : unpacked.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(test::exists(target));
    // Nothing named "escaped" may appear beside the target, where the first path would lead if cut
    // at its NUL bytes.
    EXPECT_FALSE(test::exists(dir_ / "escaped"));
    // Both removals run whatever the outcome, so one case cannot leave anything for the next.
    remove_tree(target);
    remove_tree(dir_ / "escaped");
  }
}

TEST_F(UnpackRelease, AMissingParentIsTheSystemsError) {
  // The parent "no" does not exist, so unpack holds a folder and removes it first.
  auto unpacked = unpack(write_release_archive(bundle()), dir_ / "no/Candidate.app");
  ASSERT_FALSE(unpacked.has_value());
  EXPECT_EQ(unpacked.error(), "No such file or directory (os error 2)");
  // The missing parent is not created on the way.
  EXPECT_FALSE(test::exists(dir_ / "no"));
}

// Holds the process's file-size limit at `bytes` for its lifetime, with the signal that
// would end the process for a larger write ignored, so the write fails with EFBIG.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so that a write past the limit fails with EFBIG instead of ending
  // the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit changes; the hard limit is kept from the current setting.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The old limit and then the old handler are put back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// What the release causes comes back on every try; what the machine causes says nothing
// about the release, which the caller may then try again.
TEST_F(UnpackRelease, TellsTheMachinesFaultsFromTheReleases) {
  using namespace std::string_literals;
  std::string target = dir_ / "Candidate.app";
  std::string in_the_way = dir_ / "InTheWay.app";
  test::write_file(in_the_way + "/old", "kept");
  // Each case gives the error and whether the call must mark it as the machine's fault;
  // file_size_limit is left at RLIM_INFINITY except for the one case that lowers it.
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string target;
    std::string error;
    bool machine;
    rlim_t file_size_limit = RLIM_INFINITY;
  } cases[] = {
      {"an archive rule", bundle({entry("Contents/../x")}), target, "invalid archive entry", false},
      {"two names for one file", bundle({entry("Contents/./Info.plist")}), target, "File exists (os error 17)", false},
      {"a file where a folder is needed", bundle({entry("Contents/Info.plist/x")}), target,
       "Not a directory (os error 20)", false},
      {"a name longer than the system takes", bundle({entry("Contents/" + std::string(300, 'n'))}), target,
       "File name too long (os error 36)", false},
      {"a NUL byte in a name", bundle({entry("Contents/a\0b"s)}), target, "Invalid argument (os error 22)", false},
      {"folders nested deeper than a seal is looked at", bundle({entry(nested(SEAL_DEPTH_LIMIT + 1))}), target,
       "File name too long (os error 36)", false},
      {"a folder in the way", bundle(), in_the_way, "File exists (os error 17)", true},
      {"a missing parent", bundle(), dir_ / "no/Candidate.app", "No such file or directory (os error 2)", true},
      {"a file-size limit", bundle({entry("Contents/big", std::string(8192, 'b'))}), target,
       "File too large (os error 27)", true, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = write_release_archive(c.entries);
    // Starts at the opposite of the expected answer, so the check proves the call wrote it.
    bool machine = !c.machine;
    // Holds a failure until the call inside the block assigns the real result.
    Result<UnpackedRelease> unpacked = Failure{};
    {
      // The limit exists only for its one case and is lifted when the block closes, before the
      // checks below touch any file.
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit != RLIM_INFINITY) limit.emplace(c.file_size_limit);
      unpacked = unpack(payload, c.target, &machine);
    }
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error(), c.error);
    EXPECT_EQ(machine, c.machine);
    // No case leaves the shared target behind, including the cases that unpack to another name.
    EXPECT_FALSE(test::exists(target));
  }
  // The folder in the way keeps its file, so the failed unpack did not write into it.
  EXPECT_EQ(test::read_file(in_the_way + "/old"), "kept");
}

}  // namespace
}  // namespace vorle
