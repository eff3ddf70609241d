/*
 * Creates a SoftHSM2 token for tests in a temporary folder and writes keys into it through the
 * PKCS#11 module. The constructor writes a SoftHSM2 configuration that keeps token files in that
 * folder, writes a PIN file and initialises the first token with softhsm2-util. Every later step
 * passes the same configuration path: as SOFTHSM2_CONF in a child process's environment, or, for
 * work inside the test process, through a Session that holds the variable while it lives.
 * generate, import and private_flags each build their own Session, so no session is kept between
 * calls. lock edits the token files on disk and opens no session.
 */
#include "tools/soft_token.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <optional>

#include "base/free_with.h"
#include "base/files.h"
#include "publish/pkcs11_module.h"
#include "support/apps.h"

namespace vorle::test {

namespace {

using publish::Pkcs11Module;
using publish::Pkcs11Session;

// The security officer PIN given to softhsm2-util when a token is initialised; nothing here logs
// in as security officer.
constexpr const char* SO_PIN = "so-pin-97531";
// The CKA_EC_PARAMS value generate uses when a Pair asks for Curve::P384; P-256 keys take
// publish::P256_PARAMS instead.
constexpr unsigned char P384_PARAMS[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};

// Turns a PKCS#11 return code into a bool and records a non-fatal failure naming the call and the
// code, so the test goes on and can report further failures.
bool succeeded(ck_rv_t rv, const std::string& what) {
  if (rv == CKR_OK) return true;
  ADD_FAILURE() << what << ": " << publish::ckr_name(rv);
  return false;
}

// The module with a read-write session on the token, logged in as its user, while SoftHSM2
// reads the test's configuration.
class Session {
 public:
  // config_ is set in the initialiser list, before open loads the module in the body, so the
  // module reads this test's configuration.
  Session(const std::string& config, const std::string& label) : config_("SOFTHSM2_CONF", config) {
    open(label);
  }

  // False when the module failed to load, no token listing failed, no token had the label, the
  // session failed to open or C_Login was refused; handle and operator-> dereference the
  // optionals, so callers check this first.
  bool ready() const { return session_.has_value(); }
  ck_function_list* operator->() const { return module_->operator->(); }
  ck_session_handle_t handle() const { return session_->handle(); }

  // Searches for private keys with exactly this label and expects one; a failed or empty search
  // returns handle 0, and with several matches the first is used.
  ck_object_handle_t private_key(const std::string& label) const {
    ck_object_class_t object_class = CKO_PRIVATE_KEY;
    auto found = publish::find_objects(*module_, *session_,
                                       {{CKA_CLASS, &object_class, sizeof object_class},
                                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    EXPECT_TRUE(found.has_value() && found.value().size() == 1) << label;
    return found.has_value() && !found.value().empty() ? found.value().front() : 0;
  }

 private:
  // Loads the module, walks the present tokens and opens a session on the first whose label
  // matches, then logs in as user with SoftToken::PIN; each failure leaves session_ empty.
  void open(const std::string& label) {
    auto module = Pkcs11Module::load(VORLE_SOFTHSM_MODULE);
    if (!module.has_value()) {
      ADD_FAILURE() << module.error();
      return;
    }
    module_.emplace(std::move(module).value());
    auto tokens = publish::present_tokens(*module_);
    // ASSERT_ inside a void function only returns from open, so the caller sees ready() false
    // rather than the test stopping here.
    ASSERT_TRUE(tokens.has_value()) << tokens.error();
    for (const publish::TokenSlot& token : tokens.value()) {
      // PKCS#11 token labels are fixed-width, blank-padded fields; token_field turns one into a
      // string for comparison.
      if (publish::token_field(token.info.label, sizeof token.info.label) != label) continue;
      auto session = Pkcs11Session::open(*module_, token.slot, true);
      ASSERT_TRUE(session.has_value()) << session.error();
      session_.emplace(std::move(session).value());
      // Copied because C_Login takes a non-const pointer and PIN is a literal.
      std::string pin = SoftToken::PIN;
      if (!succeeded((*module_)->C_Login(handle(), CKU_USER, reinterpret_cast<unsigned char*>(pin.data()),
                                         pin.size()),
                     "C_Login")) {
        // Dropping the session makes ready() false, so callers skip their work on a token that
        // refused the login.
        session_.reset();
      }
      // Only the first matching token is tried, even when several share the label.
      return;
    }
    ADD_FAILURE() << "no token " << label;
  }

  // Declared first, so it is destroyed last: the session and the module go away while
  // SOFTHSM2_CONF still points at this configuration.
  ScopedEnv config_;
  std::optional<Pkcs11Module> module_;
  std::optional<Pkcs11Session> session_;
};

// The private scalar (32 bytes) and the uncompressed public point (65) of a committed test key.
bool test_key(const std::string& name, std::string& scalar, std::string& point) {
  // The sizes fixed below fit P-256 only.
  std::string pem = read_file(source_path("tests/keys/" + name + ".pem"));
  std::unique_ptr<BIO, FreeWith<BIO_free>> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  BIGNUM* d = nullptr;
  // Sized up front so BN_bn2binpad left-pads a short scalar with zeros to exactly 32 bytes, and
  // the point must fill all 65; a larger key, such as a P-384 point of 97 bytes, makes read false.
  scalar.assign(32, '\0');
  point.assign(65, '\0');
  std::size_t length = 0;
  // Each step runs only if the previous one succeeded, so a missing or unreadable PEM leaves key
  // null, d untouched and read false.
  bool read = key && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
              BN_bn2binpad(d, reinterpret_cast<unsigned char*>(scalar.data()), 32) == 32 &&
              EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                              reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                              &length) == 1 &&
              length == point.size();
  // Wipes the scalar's copy before freeing it, and accepts the null d left when an earlier step
  // failed.
  BN_clear_free(d);
  EXPECT_TRUE(read) << name;
  return read;
}

}  // namespace

// dir_ is declared before label_ and config_ in the class, so it exists when config_ is built from
// it.
SoftToken::SoftToken(const std::string& label) : label_(label), config_(dir_ / "softhsm2.conf") {
  EXPECT_TRUE(make_folders(dir_ / "tokens").has_value());
  // The token files land under this folder in the file backend, which lock relies on when it edits
  // token.object files.
  write_file(config_, "directories.tokendir = " + (dir_ / "tokens") +
                          "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  write_file(pin_file(), std::string(PIN) + "\n", 0600);
  add_token(label);
}

// --free takes the first free slot, so tokens added this way share the folder; two calls with one
// label give two tokens under that label.
void SoftToken::add_token(const std::string& label) const {
  RunResult made =
      run({VORLE_SOFTHSM_UTIL, "--init-token", "--free", "--label", label, "--so-pin", SO_PIN, "--pin", PIN},
          {.env = {{"SOFTHSM2_CONF", config_}}});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
}

std::string SoftToken::module() const { return VORLE_SOFTHSM_MODULE; }

// With no query, the default names the module and the PIN file; an empty query drops the '?'. For
// example, uri("release1") on token "release" gives
// pkcs11:token=release;object=release1?module-path=<module>&pin-source=file:<dir>/pin. Nothing is
// escaped here, so callers pass escapes themselves.
std::string SoftToken::uri(const std::string& object, const std::string& path_more,
                           std::optional<std::string> query) const {
  std::string attributes = query.value_or("module-path=" + module() + "&pin-source=file:" + pin_file());
  return "pkcs11:token=" + label_ + ";object=" + object + path_more +
         (attributes.empty() ? "" : "?" + attributes);
}

RunResult SoftToken::publish(const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env) const {
  // map::emplace keeps an entry that is already present, so a caller's value wins; the nullopt
  // entries otherwise keep both tool variables out of the child's environment.
  env.emplace("SOFTHSM2_CONF", config_);
  env.emplace("VORLE_PKCS11_MODULE", std::nullopt);
  env.emplace("VORLE_PKCS11_PIN", std::nullopt);
  std::vector<std::string> argv{build_path("vorle-publish")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {.env = env});
}

// Failure to open a session returns without generating; a refused C_GenerateKeyPair is only
// recorded, and the handles it returns go unused.
void SoftToken::generate(const Pair& pair) const {
  Session session(config_, label_);
  if (!session.ready()) return;
  // One-byte boolean values the attributes point at, so they must live until the call returns.
  unsigned char yes = 1, sign = pair.sign ? 1 : 0, always = pair.always_authenticate ? 1 : 0;
  // A copy, because pair is const and the attribute needs a non-const pointer.
  std::string label = pair.label;
  ck_attribute params =
      pair.curve == Curve::P256
          ? ck_attribute{CKA_EC_PARAMS, const_cast<unsigned char*>(publish::P256_PARAMS),
                         sizeof publish::P256_PARAMS}
          : ck_attribute{CKA_EC_PARAMS, const_cast<unsigned char*>(P384_PARAMS), sizeof P384_PARAMS};
  ck_attribute public_half[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, params, {CKA_LABEL, label.data(), label.size()}};
  ck_attribute private_half[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SENSITIVE, &yes, 1},
                                 {CKA_SIGN, &sign, 1},
                                 {CKA_ALWAYS_AUTHENTICATE, &always, 1},
                                 {CKA_LABEL, label.data(), label.size()}};
  ck_mechanism mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  ck_object_handle_t public_key = 0, private_key = 0;
  succeeded(session->C_GenerateKeyPair(session.handle(), &mechanism, public_half, std::size(public_half),
                                       private_half, std::size(private_half), &public_key, &private_key),
            "C_GenerateKeyPair " + label);
}

// Both key files are read before a session opens, so a bad file opens nothing; passing different
// names for private_of and public_of gives a pair whose halves do not belong together. Both halves
// always get the P-256 parameters.
void SoftToken::import(const std::string& label, const std::string& private_of,
                       const std::string& public_of) const {
  std::string scalar, point, unused;
  // unused takes the other half on each read and is discarded.
  if (!test_key(private_of, scalar, unused) || !test_key(public_of, unused, point)) return;
  Session session(config_, label_);
  if (!session.ready()) return;
  std::string text = label;
  // The second byte, 0x41, is 65, the length of the point test_key returns.
  std::string der_point = std::string("\x04\x41", 2) + point;  // an OCTET STRING around the point
  unsigned char yes = 1;
  ck_key_type_t type = CKK_EC;
  ck_object_class_t private_class = CKO_PRIVATE_KEY, public_class = CKO_PUBLIC_KEY;
  ck_attribute params{CKA_EC_PARAMS, const_cast<unsigned char*>(publish::P256_PARAMS),
                      sizeof publish::P256_PARAMS};
  ck_attribute private_half[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                 {CKA_KEY_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SENSITIVE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_LABEL, text.data(), text.size()},
                                 params,
                                 {CKA_VALUE, scalar.data(), scalar.size()}};
  ck_attribute public_half[] = {{CKA_CLASS, &public_class, sizeof public_class},
                                {CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_LABEL, text.data(), text.size()},
                                params,
                                {CKA_EC_POINT, der_point.data(), der_point.size()}};
  ck_object_handle_t object = 0;
  // Each call's failure is recorded on its own, so a rejected private half still lets the public
  // half be tried; the handle is overwritten and not used.
  succeeded(session->C_CreateObject(session.handle(), private_half, std::size(private_half), &object),
            "C_CreateObject private " + label);
  succeeded(session->C_CreateObject(session.handle(), public_half, std::size(public_half), &object),
            "C_CreateObject public " + label);
}

// Reads each attribute separately; only those the module returns without error enter the map, so a
// failed read shows as a missing name plus a recorded failure.
std::map<std::string, bool> SoftToken::private_flags(const std::string& label) const {
  Session session(config_, label_);
  if (!session.ready()) return {};
  ck_object_handle_t key = session.private_key(label);
  const std::pair<const char*, ck_attribute_type_t> names[] = {
      {"CKA_TOKEN", CKA_TOKEN},         {"CKA_PRIVATE", CKA_PRIVATE},
      {"CKA_SENSITIVE", CKA_SENSITIVE}, {"CKA_EXTRACTABLE", CKA_EXTRACTABLE},
      {"CKA_SIGN", CKA_SIGN},           {"CKA_DERIVE", CKA_DERIVE}};
  std::map<std::string, bool> flags;
  for (const auto& [name, type] : names) {
    unsigned char value = 0;
    // A boolean attribute is one byte, hence the buffer length of 1.
    ck_attribute wanted{type, &value, 1};
    if (succeeded(session->C_GetAttributeValue(session.handle(), key, &wanted, 1), name))
      flags[name] = value != 0;
  }
  return flags;
}

// Works on the files alone, with no session open, and changes every token.object under the folder,
// so every token of this configuration is marked locked.
void SoftToken::lock() const {
  // SoftHSM2's token file holds its flags as the attribute CKA_OS_TOKENFLAGS (0x8000534b),
  // an unsigned long (type 2) written as 8 bytes, most significant first.
  const std::string tag("\x00\x00\x00\x00\x80\x00\x53\x4b\x00\x00\x00\x00\x00\x00\x00\x02", 16);
  // Walks the whole tokens tree and skips every file but token.object.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "tokens")) {
    if (entry.path().filename() != "token.object") continue;
    std::string bytes = read_file(entry.path());
    // The first occurrence of the tag is taken; the 8-byte value follows it.
    std::size_t at = bytes.find(tag);
    ASSERT_NE(at, std::string::npos) << entry.path();
    // The tag plus its 8 value bytes must lie inside the file before one is written. For example,
    // CKF_USER_PIN_LOCKED is 0x40000, so the shift below leaves 0x04 for value byte 5, which holds
    // bits 16 to 23.
    ASSERT_LE(at + tag.size() + 8, bytes.size());
    // CKF_USER_PIN_LOCKED is bit 18: the sixth byte from the end of the value holds it.
    bytes[at + tag.size() + 5] = static_cast<char>(bytes[at + tag.size() + 5] | (CKF_USER_PIN_LOCKED >> 16));
    write_file(entry.path(), bytes, 0600);
  }
}

}  // namespace vorle::test
