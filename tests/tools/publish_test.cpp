// vorle-publish as a release manager runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

RunResult publish(const std::vector<std::string>& args) {
  std::vector<std::string> argv{build_path("vorle-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(Keygen, WritesAnOwnerOnlyKeyAndNeverReplacesOne) {
  TempDir dir;
  RunResult made = publish({"keygen", dir / "key.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 131u);
  EXPECT_TRUE(made.out.starts_with("04"));
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string before = read_file(dir / "key.pem");
  RunResult again = publish({"keygen", dir / "key.pem"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vorle-publish: " + (dir / "key.pem") + ": File exists (os error 17)\n");
  EXPECT_EQ(read_file(dir / "key.pem"), before);
}

TEST(Release, RefusesWhatTheUpdaterWouldRefuseByName) {
  TempDir dir;
  std::string key = source_path("tests/keys/release1.pem");
  std::string bundle = dir / "Vorle Remote.app";
  make_app(bundle, {.with_updater = false});

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // after "vorle-publish: "
  } cases[] = {
      {"missing key", {"--key", dir / "none.pem"}, dir / "none.pem: No such file or directory (os error 2)"},
      {"not a key", {"--key", bundle + "/Contents/Info.plist"},
       bundle + "/Contents/Info.plist: not a PEM private key"},
      {"bad retires", {"--key", key, "--retires", "04ab"}, "--retires takes a 130-hex public key, got '04ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"release", "--bundle", bundle, "--site", dir / "site"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = publish(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vorle-publish: " + c.message + "\n");
    EXPECT_FALSE(exists(dir / "site"));
  }

  ASSERT_EQ(::symlink("Info.plist", (bundle + "/Contents/Link").c_str()), 0);
  RunResult linked = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(linked.err, "vorle-publish: " + bundle + "/Contents/Link: symbolic links cannot be published\n");
  ::unlink((bundle + "/Contents/Link").c_str());

  write_file(bundle + "/Contents/a:b", "colon");
  RunResult refused = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(refused.err, "vorle-publish: " + bundle +
                             "/Contents/a:b: the updater would refuse this file (invalid archive entry)\n");
  ::unlink((bundle + "/Contents/a:b").c_str());

  write_file(bundle + "/Top-level", "outside Contents");
  refused = publish({"release", "--key", key, "--bundle", bundle, "--site", dir / "site"});
  EXPECT_EQ(refused.err, "vorle-publish: " + bundle +
                             "/Top-level: the updater would refuse this file (invalid archive entry)\n");
  EXPECT_FALSE(exists(dir / "site"));
}

TEST(Verify, SaysWhichRuleARefusedSignatureBreaks) {
  TempDir dir;
  std::string bundle = dir / "Vorle Remote.app";
  make_app(bundle, {.with_updater = false, .files = {{"Contents/Resources/pad", std::string(2048, 'x')}}});
  auto pub = [](const char* name) { return read_file(source_path(std::string("tests/keys/") + name + ".pub")).substr(0, 130); };
  const std::string keys = pub("release1") + ";" + pub("release2");

  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> flags;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"release key 2 retiring key 1", "release2", {"--retires", pub("release1")}, ""},
      {"unknown key", "stranger", {}, "it is signed by a key the updater does not know"},
      {"key 1 retiring", "release1", {"--retires", pub("release2")}, "release key 1 may not retire " + pub("release2")},
      {"development key, default channel", "development", {}, "the development key signs only for the dev channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site = dir / (std::string("site-") + c.key + std::to_string(c.flags.size()));
    std::vector<std::string> args{"release", "--key", source_path(std::string("tests/keys/") + c.key + ".pem"),
                                  "--bundle", bundle, "--site", site};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(publish(args).status, 0);
    RunResult verified = publish({"verify", "--site", site, "--release-keys", keys,
                                  "--development-key", pub("development")});
    if (c.reason.empty()) {
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_NE(verified.out.find("signature: holds"), std::string::npos);
    } else {
      EXPECT_EQ(verified.status, 1);
      EXPECT_EQ(verified.err, "vorle-publish: refused: release not signed by Vorle's release key: " + c.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace vorle::test
