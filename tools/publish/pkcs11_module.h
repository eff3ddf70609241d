#pragma once

// A PKCS#11 module loaded at run time, its tokens and its sessions. The publishing tool
// signs through it, and the tests' token helper writes objects through it.

#include <string>
#include <vector>

// p11-kit's header in its own naming: its compatibility names are macros that would
// rename ordinary words (`value`, `count`) in every file that includes it.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include "base/result.h"

namespace vorle::publish {

// The module at `path`, initialised; finalised when dropped. The library stays mapped until
// the process ends, since what it links (an OpenSSL, say) may run exit handlers after main.
class Pkcs11Module {
 public:
  // Fails with one line: no such file, not a shared library, no C_GetFunctionList (not a
  // PKCS#11 module), or a module that would not start. A path without a '/' is refused,
  // so that the loader never searches for a module by name.
  static Result<Pkcs11Module> load(const std::string& path);

  Pkcs11Module(Pkcs11Module&& other) noexcept : functions_(other.functions_) { other.functions_ = nullptr; }
  Pkcs11Module& operator=(Pkcs11Module&&) = delete;
  Pkcs11Module(const Pkcs11Module&) = delete;
  ~Pkcs11Module();

  ck_function_list* operator->() const { return functions_; }

 private:
  explicit Pkcs11Module(ck_function_list* functions) : functions_(functions) {}
  ck_function_list* functions_;
};

struct TokenSlot {
  ck_slot_id_t slot;
  ck_token_info info;
};

// The slots that hold an initialised token, with each token's description.
Result<std::vector<TokenSlot>> present_tokens(const Pkcs11Module& module);

// A fixed-width, blank-padded field of a token's description, without its padding.
std::string token_field(const unsigned char* field, std::size_t size);

// A session with one token; closed when dropped (which also logs out the last one).
class Pkcs11Session {
 public:
  static Result<Pkcs11Session> open(const Pkcs11Module& module, ck_slot_id_t slot, bool read_write);

  Pkcs11Session(Pkcs11Session&& other) noexcept : functions_(other.functions_), handle_(other.handle_) {
    other.functions_ = nullptr;
  }
  Pkcs11Session& operator=(Pkcs11Session&&) = delete;
  Pkcs11Session(const Pkcs11Session&) = delete;
  ~Pkcs11Session();

  ck_session_handle_t handle() const { return handle_; }

 private:
  Pkcs11Session(ck_function_list* functions, ck_session_handle_t handle)
      : functions_(functions), handle_(handle) {}
  ck_function_list* functions_;
  ck_session_handle_t handle_;
};

// The objects of the session's token that match every attribute of `match`.
Result<std::vector<ck_object_handle_t>> find_objects(const Pkcs11Module& module, const Pkcs11Session& session,
                                                     std::vector<ck_attribute> match);

// The name of a PKCS#11 return value ("CKR_PIN_INCORRECT"), or its number in hex.
std::string ckr_name(ck_rv_t rv);

// The DER encoding of P-256's object identifier, as CKA_EC_PARAMS holds it.
inline constexpr unsigned char P256_PARAMS[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

}  // namespace vorle::publish
