#pragma once

// A SoftHSM2 token in a temporary folder of its own, standing in for a release manager's
// hardware token. softhsm2-util sets it up; the objects that vorle-publish would never make
// (an imported test key, a key that may not sign, a key on another curve, two keys under one
// label) are written straight through the module.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle::test {

class SoftToken {
 public:
  static constexpr const char* PIN = "2468-1357";

  // Makes the folder, SoftHSM2's configuration and one token called `label`.
  explicit SoftToken(const std::string& label = "release");

  // One more token in the same configuration.
  void add_token(const std::string& label) const;

  const std::string& label() const { return label_; }
  std::string module() const;
  const TempDir& dir() const { return dir_; }
  // A file that holds the PIN and a line feed, as an editor saves it.
  std::string pin_file() const { return dir_ / "pin"; }

  // pkcs11:token=<label>;object=<object>?module-path=<module>&pin-source=file:<pin file>,
  // with `path_more` added to the path and `query` in place of the query when given (an
  // empty one leaves the '?' out).
  std::string uri(const std::string& object, const std::string& path_more = "",
                  std::optional<std::string> query = std::nullopt) const;

  // Runs vorle-publish with SoftHSM2 pointed at this token's folder and neither variable of
  // the tool set, unless `env` sets it.
  RunResult publish(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) const;

  enum class Curve { P256, P384 };
  struct Pair {
    std::string label;
    Curve curve = Curve::P256;
    bool sign = true;
    bool always_authenticate = false;
  };
  // Generates a key pair in the token.
  void generate(const Pair& pair) const;
  // Writes the private half of committed test key `private_of` and the public half of
  // `public_of` (the same key, unless a mismatched pair is wanted), both labelled `label`.
  void import(const std::string& label, const std::string& private_of, const std::string& public_of) const;

  // The boolean attributes of the private key labelled `label`, by name
  // ("CKA_SENSITIVE" ...), as the token reports them.
  std::map<std::string, bool> private_flags(const std::string& label) const;

  // Marks the user PIN locked, as a token does after too many wrong PINs. SoftHSM2 counts
  // no failed logins, so it never locks one itself; it reports the flag its token file holds.
  void lock() const;

 private:
  TempDir dir_;
  std::string label_;
  std::string config_;
};

}  // namespace vorle::test
