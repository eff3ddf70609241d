/*
 * Opens the PKCS#11 module and the one token a pkcs11: URI names, logs in, and either finds the
 * P-256 key pair under the URI's label to sign digests or makes a new pair there. Both open and
 * generate follow the same path: parse the URI, read_pin, then open_token, which picks the module
 * path, lists the present tokens, chooses one, checks its lock flag, opens a session and logs in
 * when the token asks for it. open then finds exactly one private and one public key and checks
 * them before packing everything into Held. The Pin survives past open only for a key that wants a
 * login at each signature, and sign_digest wipes it right after that login.
 */
#include "publish/token_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "publish/pkcs11_module.h"
#include "publish/pkcs11_uri.h"

namespace vorle::publish {

namespace {

// Bounds both the PIN file read and the environment value. It is also the capacity Pin reserves,
// so a set within it never reallocates and leaves no old copy behind.
constexpr std::size_t PIN_LIMIT = 1024;

// A PIN, wiped from memory when dropped. It goes nowhere but into C_Login. Its buffer is
// on the heap from the start and never grows, so a move hands it over and no copy is left.
class Pin {
 public:
  // Reserving first puts the buffer on the heap before any PIN byte arrives, rather than in a
  // short-string buffer inside the object that a move would copy.
  Pin() { text_.reserve(PIN_LIMIT); }
  // Takes over the heap buffer. Clearing `given_` on the source keeps a moved-from Pin from
  // passing for one that holds a PIN.
  Pin(Pin&& other) noexcept : text_(std::move(other.text_)), given_(std::exchange(other.given_, false)) {}
  Pin& operator=(Pin&& other) noexcept {
    // This PIN's bytes are cleansed before the swap, so the buffer the source receives holds
    // nothing. The source's destructor then wipes whatever it got back.
    wipe();
    text_.swap(other.text_);
    given_ = std::exchange(other.given_, false);
    return *this;
  }
  ~Pin() { wipe(); }

  // At most PIN_LIMIT bytes, which fit the buffer as it is.
  void set(std::string_view bytes) {
    wipe();
    text_.assign(bytes);
    given_ = true;
  }
  void wipe() {
    // Cleansing `size()` bytes is enough because every set starts with a wipe. No byte past the
    // current size can still hold an earlier PIN.
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
    given_ = false;
  }
  bool given() const { return given_; }
  // The raw pointer C_Login takes. It points into the reserved buffer and is valid only until the
  // next set or wipe.
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(text_.data()); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
  bool given_ = false;
};

// The PIN from pin-source, whose trailing line feed is not part of it, or the environment.
Result<void> read_pin(const Pkcs11Uri& uri, Pin& pin) {
  // A pin-source file wins over the environment. With neither, the Pin stays unset and log_in
  // decides whether a PIN pad can stand in.
  if (uri.pin_file) {
    auto bytes = read_small_file(*uri.pin_file, PIN_LIMIT);
    if (!bytes.has_value()) return fail(*uri.pin_file + ": " + bytes.error());
    std::string& text = bytes.value();
    // Only one trailing line feed is dropped. "1234\n" gives the 4-byte PIN "1234", while
    // "1234\r\n" keeps the carriage return as part of it.
    pin.set(std::string_view(text).substr(0, text.ends_with('\n') ? text.size() - 1 : text.size()));
    // The file's copy is cleansed once the Pin holds its own copy, so only the Pin keeps the
    // bytes.
    OPENSSL_cleanse(text.data(), text.size());
  } else if (const char* value = std::getenv(PIN_VARIABLE); value != nullptr && *value != '\0') {
    // A value that is too long is refused rather than cut short, and the message names the
    // variable but never its value.
    if (std::strlen(value) > PIN_LIMIT) {
      return fail(std::string(PIN_VARIABLE) + " holds more than " + std::to_string(PIN_LIMIT) +
                  " bytes: no PIN");
    }
    pin.set(value);
  }
  return ok();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Each of the four attributes the URI gives must equal the token's field. An attribute the URI
// leaves out matches anything, so a URI with none of them matches every token.
bool matches(const Pkcs11Uri& uri, const ck_token_info& info) {
  auto same = [](const std::optional<std::string>& wanted, const unsigned char* field, std::size_t size) {
    return !wanted || *wanted == token_field(field, size);
  };
  return same(uri.token, info.label, sizeof info.label) &&
         same(uri.manufacturer, info.manufacturer_id, sizeof info.manufacturer_id) &&
         same(uri.model, info.model, sizeof info.model) &&
         same(uri.serial, info.serial_number, sizeof info.serial_number);
}

std::string locked(const std::string& token) {
  return "the PIN of token " + token + " is locked: its security officer must unlock it";
}

// Logs the user in, or for a key that asks for the PIN at each use, that use.
Result<void> log_in(const Pkcs11Module& module, ck_session_handle_t session, ck_user_type_t user, Pin& pin,
                    bool pin_pad, const std::string& token) {
  // Without a PIN and without a PIN pad, C_Login is never called and the message says how to
  // supply one.
  if (!pin.given() && !pin_pad) {
    return fail("no PIN for token " + token + ": add pin-source=file:<path> to the PKCS#11 URI, or set " +
                PIN_VARIABLE);
  }
  // A token with a PIN pad of its own asks there when it is given none.
  ck_rv_t rv = module->C_Login(session, user, pin.given() ? pin.bytes() : nullptr, pin.size());
  switch (rv) {
    case CKR_OK:
      return ok();
    case CKR_USER_ALREADY_LOGGED_IN:
      // An existing login is accepted only for the normal user. For a context-specific login it
      // falls through to the generic refusal below.
      if (user == CKU_USER) return ok();
      break;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return fail("wrong PIN for token " + token + " (" + ckr_name(rv) + ")");
    case CKR_PIN_LOCKED:
      return fail(locked(token));
    default:
      break;
  }
  return fail("token " + token + " refused the login (" + ckr_name(rv) + ")");
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // Separates items with ", ": {"a","b"} gives "a, b", and no items give an empty string.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The one token the URI names. A failure lists what the module has, so that a typo shows.
Result<TokenSlot> choose_token(const Pkcs11Uri& uri, const std::vector<TokenSlot>& tokens) {
  // Every token's label goes into `labels` for the no-match message. Matching tokens also get
  // their serial, because two tokens can share a label.
  std::vector<TokenSlot> chosen;
  std::vector<std::string> labels, matching;
  for (const TokenSlot& token : tokens) {
    std::string label = quoted(token_field(token.info.label, sizeof token.info.label));
    labels.push_back(label);
    if (!matches(uri, token.info)) continue;
    chosen.push_back(token);
    matching.push_back(label + " (serial " +
                       token_field(token.info.serial_number, sizeof token.info.serial_number) + ")");
  }
  // Exactly one match is the answer. For example, two matching tokens labelled 'release' give "2
  // tokens match …" with both serials and advice to add serial=. No match lists all the labels,
  // sorted, or says the module has none.
  if (chosen.size() == 1) return chosen.front();
  if (chosen.size() > 1) {
    return fail(std::to_string(chosen.size()) + " tokens match the PKCS#11 URI: " + joined(matching) +
                "; add serial=<serial> to name one");
  }
  std::sort(labels.begin(), labels.end());
  return fail("no token matches the PKCS#11 URI (" +
              (labels.empty() ? std::string("the module has none") : "the module has " + joined(labels)) +
              ")");
}

// The module, the one token the URI names and a session with it, logged in.
struct OpenToken {
  // Declared before session, so the session is destroyed first while the module it came from is
  // still loaded.
  Pkcs11Module module;
  Pkcs11Session session;
  std::string name;  // 'release', as messages give it
  bool pin_pad;
};

Result<OpenToken> open_token(const Pkcs11Uri& uri, Pin& pin, bool read_write) {
  std::string module_path;
  // The URI's module-path wins over the environment, and an empty environment value counts as
  // unset.
  if (uri.module_path) {
    module_path = *uri.module_path;
  } else if (const char* value = std::getenv(MODULE_VARIABLE); value != nullptr && *value != '\0') {
    module_path = value;
  } else {
    return fail(std::string("no PKCS#11 module: add module-path=<path> to the PKCS#11 URI, or set ") +
                MODULE_VARIABLE);
  }
  auto module = Pkcs11Module::load(module_path);
  if (!module.has_value()) return module.failure();
  auto tokens = present_tokens(module.value());
  if (!tokens.has_value()) return tokens.failure();
  auto chosen = choose_token(uri, tokens.value());
  if (!chosen.has_value()) return chosen.failure();
  const ck_token_info& info = chosen.value().info;
  std::string name = quoted(token_field(info.label, sizeof info.label));
  // A locked user PIN is reported from the token's flags before any session or login is tried.
  if (info.flags & CKF_USER_PIN_LOCKED) return fail(locked(name));
  auto session = Pkcs11Session::open(module.value(), chosen.value().slot, read_write);
  if (!session.has_value()) return fail("token " + name + ": " + session.error());
  // A protected authentication path means the token takes the PIN on its own pad. log_in then
  // passes no PIN.
  bool pin_pad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  // Tokens that do not require a login are used without one, and the PIN read earlier goes unused.
  if (info.flags & CKF_LOGIN_REQUIRED) {
    auto logged_in = log_in(module.value(), session.value().handle(), CKU_USER, pin, pin_pad, name);
    if (!logged_in.has_value()) return logged_in.failure();
  }
  return OpenToken{std::move(module).value(), std::move(session).value(), std::move(name), pin_pad};
}

// The search for the URI's key objects of one class: its label, and its id when given.
std::vector<ck_attribute> key_template(const Pkcs11Uri& uri, ck_object_class_t& object_class) {
  std::vector<ck_attribute> match{{CKA_CLASS, &object_class, sizeof object_class},
                                  {CKA_LABEL, const_cast<char*>(uri.object.data()), uri.object.size()}};
  if (uri.id) match.push_back({CKA_ID, const_cast<char*>(uri.id->data()), uri.id->size()});
  return match;
}

// The one key of `object_class` that the URI names.
Result<ck_object_handle_t> one_key(const OpenToken& token, const Pkcs11Uri& uri,
                                   ck_object_class_t object_class) {
  // `object_class` is this call's own parameter, so the pointer in the template stays valid for
  // the whole of find_objects.
  auto found = find_objects(token.module, token.session, key_template(uri, object_class));
  if (!found.has_value()) return fail("token " + token.name + ": " + found.error());
  const char* kind = object_class == CKO_PRIVATE_KEY ? "private key" : "public key";
  if (found.value().empty()) {
    return fail("token " + token.name + " holds no " + kind + " labelled " + quoted(uri.object) +
                (uri.id ? " with the URI's id" : ""));
  }
  // Both no key and more than one key are refused, because signing must not depend on which
  // duplicate the token returns first.
  if (found.value().size() > 1) {
    return fail("token " + token.name + " holds more than one " + kind + " labelled " + quoted(uri.object) +
                ": a label must name one key");
  }
  return found.value().front();
}

// One attribute's bytes, at most `limit` of them; none when the object has no such
// attribute or it is larger.
std::optional<std::vector<unsigned char>> attribute(const OpenToken& token, ck_object_handle_t object,
                                                    ck_attribute_type_t type, std::size_t limit) {
  // The token is offered a buffer of `limit` bytes. An attribute it cannot give, reports as
  // unavailable, or reports as longer than `limit` yields none; otherwise the vector shrinks to
  // the real length.
  std::vector<unsigned char> bytes(limit);
  ck_attribute wanted{type, bytes.data(), bytes.size()};
  if (token.module->C_GetAttributeValue(token.session.handle(), object, &wanted, 1) != CKR_OK ||
      wanted.value_len == CK_UNAVAILABLE_INFORMATION || wanted.value_len > limit) {
    return std::nullopt;
  }
  bytes.resize(wanted.value_len);
  return bytes;
}

template <class T>
std::optional<T> scalar_attribute(const OpenToken& token, ck_object_handle_t object,
                                  ck_attribute_type_t type) {
  // The value must be exactly `sizeof(T)` bytes, so a shorter or longer one is refused. The memcpy
  // copies out of the byte buffer without any alignment assumption.
  auto bytes = attribute(token, object, type, sizeof(T));
  if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

// The public key as 130 hex characters, from CKA_EC_POINT: a DER OCTET STRING around the
// uncompressed point, or (as some tokens give it) the bare point.
Result<std::string> public_point(const OpenToken& token, ck_object_handle_t public_key,
                                 const std::string& name) {
  // 67 bytes is the DER form: the OCTET STRING tag 0x04, the length 0x41 (65) and the 65-byte
  // point. 65 bytes is the bare point: the 0x04 prefix followed by 32-byte X and Y.
  auto point = attribute(token, public_key, CKA_EC_POINT, 67);
  std::span<const unsigned char> bare;
  if (point && point->size() == 67 && (*point)[0] == 0x04 && (*point)[1] == 0x41) {
    bare = std::span<const unsigned char>(*point).subspan(2);
  } else if (point && point->size() == 65) {
    bare = *point;
  }
  // Any other size leaves `bare` empty and fails here. Either form must begin with 0x04, the
  // uncompressed marker, and its 65 bytes encode to the 130 hex characters.
  if (bare.empty() || bare[0] != 0x04) {
    return fail(name + ": its public key is not an uncompressed P-256 point");
  }
  return encode_hex(bare);
}

bool is_p256(const OpenToken& token, ck_object_handle_t key) {
  auto type = scalar_attribute<ck_key_type_t>(token, key, CKA_KEY_TYPE);
  auto params = attribute(token, key, CKA_EC_PARAMS, 64);
  // The key type must be EC and CKA_EC_PARAMS must equal P256_PARAMS byte for byte. A missing
  // attribute on either side fails the check.
  return type == CKK_EC && params && params->size() == sizeof P256_PARAMS &&
         std::memcmp(params->data(), P256_PARAMS, sizeof P256_PARAMS) == 0;
}

}  // namespace

// Owns the open module and session for as long as the TokenKey lives, so every sign_digest reuses
// one logged-in session.
struct TokenKey::Held {
  OpenToken token;
  ck_object_handle_t private_key;
  std::string object;  // 'release1'
  // Kept only for a key that asks for the PIN at every signature (CKA_ALWAYS_AUTHENTICATE).
  bool always_authenticate;
  Pin pin;
};

TokenKey::TokenKey(std::unique_ptr<Held> held, std::string public_hex, std::string name)
    : held_(std::move(held)), public_hex_(std::move(public_hex)), name_(std::move(name)) {}
TokenKey::TokenKey(TokenKey&&) noexcept = default;
TokenKey& TokenKey::operator=(TokenKey&&) noexcept = default;
TokenKey::~TokenKey() = default;

// Opens a read-only session. The names built here are what every later message uses, and `name` is
// fixed only after the token's label is known.
Result<TokenKey> TokenKey::open(const std::string& text) {
  auto uri = parse_pkcs11_uri(text);
  if (!uri.has_value()) return uri.failure();
  Pin pin;
  if (auto read = read_pin(uri.value(), pin); !read.has_value()) return read.failure();
  auto token = open_token(uri.value(), pin, false);
  if (!token.has_value()) return token.failure();
  const std::string object = quoted(uri.value().object);
  const std::string name = object + " in token " + token.value().name;
  auto private_key = one_key(token.value(), uri.value(), CKO_PRIVATE_KEY);
  if (!private_key.has_value()) return private_key.failure();
  auto public_key = one_key(token.value(), uri.value(), CKO_PUBLIC_KEY);
  if (!public_key.has_value()) return public_key.failure();
  if (!is_p256(token.value(), private_key.value())) return fail(name + " is not a P-256 key");
  auto public_hex = public_point(token.value(), public_key.value(), name);
  if (!public_hex.has_value()) return public_hex.failure();
  // A key without CKA_ALWAYS_AUTHENTICATE, or a token that will not report it, counts as not
  // asking for the PIN again.
  bool always = scalar_attribute<unsigned char>(token.value(), private_key.value(), CKA_ALWAYS_AUTHENTICATE)
                    .value_or(0) != 0;
  // Otherwise the PIN is no longer needed, since the session is already logged in.
  if (!always) pin.wipe();
  return TokenKey(std::unique_ptr<Held>(new Held{std::move(token).value(), private_key.value(), object,
                                                 always, std::move(pin)}),
                  std::move(public_hex).value(), name);
}

// Opens a read-write session, because generation stores new objects in the token.
Result<std::string> TokenKey::generate(const std::string& text) {
  auto uri = parse_pkcs11_uri(text);
  if (!uri.has_value()) return uri.failure();
  const Pkcs11Uri& key = uri.value();
  Pin pin;
  if (auto read = read_pin(key, pin); !read.has_value()) return read.failure();
  auto opened = open_token(key, pin, true);
  // The PIN is wiped as soon as the login is done or has failed. generate never logs in again.
  pin.wipe();
  if (!opened.has_value()) return opened.failure();
  const OpenToken& token = opened.value();

  ck_attribute label{CKA_LABEL, const_cast<char*>(key.object.data()), key.object.size()};
  // The search matches the label alone, whatever the object's class, so any object under that
  // label blocks generation.
  auto taken = find_objects(token.module, token.session, {label});
  if (!taken.has_value()) return fail("token " + token.name + ": " + taken.error());
  if (!taken.value().empty()) {
    return fail("token " + token.name + " already holds an object labelled " + quoted(key.object));
  }
  // The templates point at these two bytes, so they must live until C_GenerateKeyPair returns.
  unsigned char yes = 1, no = 0;
  std::vector<ck_attribute> public_half{
      {CKA_TOKEN, &yes, 1},
      {CKA_PRIVATE, &no, 1},
      {CKA_VERIFY, &yes, 1},
      {CKA_EC_PARAMS, const_cast<unsigned char*>(P256_PARAMS), sizeof P256_PARAMS},
      label,
  };
  std::vector<ck_attribute> private_half{
      {CKA_TOKEN, &yes, 1},
      {CKA_PRIVATE, &yes, 1},
      {CKA_SENSITIVE, &yes, 1},
      {CKA_EXTRACTABLE, &no, 1},
      {CKA_SIGN, &yes, 1},
      {CKA_DERIVE, &no, 1},
      label,
  };
  // Both halves get the URI's id, so open's search, which adds the id when the URI has one, finds
  // both.
  if (key.id) {
    ck_attribute id{CKA_ID, const_cast<char*>(key.id->data()), key.id->size()};
    public_half.push_back(id);
    private_half.push_back(id);
  }
  ck_mechanism mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  ck_object_handle_t public_key = 0, private_key = 0;
  ck_rv_t rv = token.module->C_GenerateKeyPair(token.session.handle(), &mechanism, public_half.data(),
                                               public_half.size(), private_half.data(), private_half.size(),
                                               &public_key, &private_key);
  if (rv != CKR_OK) {
    return fail("token " + token.name + " could not make a P-256 key pair (" + ckr_name(rv) + ")");
  }
  // The new pair is returned by reading the public half back, so the caller gets the same hex that
  // open would give.
  return public_point(token, public_key, quoted(key.object) + " in token " + token.name);
}

Result<std::array<std::uint8_t, 64>> TokenKey::sign_digest(const std::array<std::uint8_t, 32>& digest) {
  Held& held = *held_;
  const OpenToken& token = held.token;
  auto refused = [&](ck_rv_t rv) {
    return fail("token " + token.name + " refused to sign with " + held.object + " (" + ckr_name(rv) + ")");
  };
  ck_mechanism mechanism{CKM_ECDSA, nullptr, 0};
  // The operation is initialised first because, under PKCS#11, a CKU_CONTEXT_SPECIFIC login
  // authorises the operation already started in the session.
  ck_rv_t rv = token.module->C_SignInit(token.session.handle(), &mechanism, held.private_key);
  if (rv != CKR_OK) return refused(rv);
  if (held.always_authenticate) {
    auto again = log_in(token.module, token.session.handle(), CKU_CONTEXT_SPECIFIC, held.pin, token.pin_pad,
                        token.name);
    // Wiped whatever the login's outcome, so the PIN outlives at most this one login.
    held.pin.wipe();
    if (!again.has_value()) return again.failure();
  }
  unsigned char signature[132];
  // Passes the buffer's capacity in and receives the signature's actual length.
  unsigned long length = sizeof signature;
  // CKM_ECDSA signs its input as given without hashing it, so the 32-byte SHA-256 digest is the
  // input.
  rv = token.module->C_Sign(token.session.handle(), const_cast<std::uint8_t*>(digest.data()), digest.size(),
                            signature, &length);
  if (rv != CKR_OK) return refused(rv);
  std::array<std::uint8_t, 64> raw;
  // P-256 gives r and s as 32 bytes each. Any other length is refused rather than padded or cut.
  if (length != raw.size()) {
    return fail(name_ + ": the token gave a signature of " + std::to_string(length) +
                " bytes, where P-256 has 64");
  }
  std::memcpy(raw.data(), signature, raw.size());
  return raw;
}

}  // namespace vorle::publish
