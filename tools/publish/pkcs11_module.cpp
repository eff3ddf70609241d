/*
 * Loads a PKCS#11 module by path, looks up its function list and initialises it, and wraps that
 * list in a Pkcs11Module that finalises it when dropped. The free functions and Pkcs11Session all
 * call through the module's function list: present_tokens lists the slots with an initialised
 * token, Pkcs11Session opens a session on one slot, and find_objects searches that session's
 * token. A session keeps the module's raw function list and closes itself with it, so each session
 * has to be dropped before its module. ckr_name turns every return code into text for the one-line
 * failures.
 */
#include "publish/pkcs11_module.h"

#include <dlfcn.h>

#include <cstdio>

namespace vorle::publish {

Result<Pkcs11Module> Pkcs11Module::load(const std::string& path) {
  // dlopen searches the library paths for a name without a slash, so requiring a '/' makes the
  // given file the only one that can be loaded.
  if (path.find('/') == std::string::npos) {
    return fail("the PKCS#11 module must be named by its path, not '" + path + "'");
  }
  // RTLD_NOW resolves all of the module's symbols here, so a broken module fails at load rather
  // than partway through signing; RTLD_LOCAL keeps its symbols from resolving those of libraries
  // loaded later.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror can return null, and then the path stands in for the reason.
    const char* why = ::dlerror();
    return fail("the PKCS#11 module could not be loaded: " + std::string(why ? why : path));
  }
  auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  if (get_function_list == nullptr) {
    ::dlclose(library);  // nothing of it has run but its constructors
    return fail(path + ": not a PKCS#11 module (it has no C_GetFunctionList)");
  }
  ck_function_list* functions = nullptr;
  ck_rv_t rv = get_function_list(&functions);
  // A module that reports success but leaves the list null is refused too, since every later call
  // goes through that pointer.
  if (rv != CKR_OK || functions == nullptr) {
    return fail(path + ": the PKCS#11 module gave no functions (" + ckr_name(rv) + ")");
  }
  // This program runs one thread, so the module needs no locking of ours.
  rv = functions->C_Initialize(nullptr);
  if (rv != CKR_OK) return fail(path + ": the PKCS#11 module would not start (" + ckr_name(rv) + ")");
  // Returned only after C_Initialize succeeded, so the destructor's C_Finalize always pairs with a
  // successful start.
  return Pkcs11Module(functions);
}

Pkcs11Module::~Pkcs11Module() {
  // A moved-from module has a null list, so only the last owner finalises.
  if (functions_ != nullptr) functions_->C_Finalize(nullptr);
}

// Two-call pattern: the first call with a null buffer gives the count, and the second fills the
// slots; `true` asks for slots that hold a token. With a count of zero the second call is skipped
// and the result is empty.
Result<std::vector<TokenSlot>> present_tokens(const Pkcs11Module& module) {
  unsigned long count = 0;
  ck_rv_t rv = module->C_GetSlotList(true, nullptr, &count);
  std::vector<ck_slot_id_t> slots(count);
  if (rv == CKR_OK && count > 0) rv = module->C_GetSlotList(true, slots.data(), &count);
  if (rv != CKR_OK) return fail("the PKCS#11 module could not list its tokens (" + ckr_name(rv) + ")");
  // The second call can report fewer slots than the first, for example when a token is removed in
  // between, so the vector is trimmed to what was written.
  slots.resize(count);
  std::vector<TokenSlot> tokens;
  for (ck_slot_id_t slot : slots) {
    TokenSlot token{slot, {}};
    // A token pulled out since the list was made is simply not there, and one that was
    // never initialised holds no keys.
    if (module->C_GetTokenInfo(slot, &token.info) == CKR_OK && (token.info.flags & CKF_TOKEN_INITIALIZED)) {
      tokens.push_back(token);
    }
  }
  return tokens;
}

// Token description fields are fixed width and blank-padded; trailing blanks and NULs are dropped,
// so a 32-byte label "release" followed by 25 spaces gives "release". An all-blank field gives an
// empty string.
std::string token_field(const unsigned char* field, std::size_t size) {
  while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0')) --size;
  return std::string(reinterpret_cast<const char*>(field), size);
}

// CKF_SERIAL_SESSION must be set for every session; read-write is asked for only when the caller
// writes objects.
Result<Pkcs11Session> Pkcs11Session::open(const Pkcs11Module& module, ck_slot_id_t slot, bool read_write) {
  ck_session_handle_t handle = 0;
  ck_flags_t flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  ck_rv_t rv = module->C_OpenSession(slot, flags, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return fail("the token would not open a session (" + ckr_name(rv) + ")");
  // The session keeps the module's function list, not the module, for its destructor.
  return Pkcs11Session(module.operator->(), handle);
}

Pkcs11Session::~Pkcs11Session() {
  if (functions_ != nullptr) functions_->C_CloseSession(handle_);
}

Result<std::vector<ck_object_handle_t>> find_objects(const Pkcs11Module& module, const Pkcs11Session& session,
                                                     std::vector<ck_attribute> match) {
  ck_rv_t rv = module->C_FindObjectsInit(session.handle(), match.data(), match.size());
  if (rv != CKR_OK) return fail("the token would not search its objects (" + ckr_name(rv) + ")");
  std::vector<ck_object_handle_t> found;
  ck_object_handle_t batch[16];
  unsigned long count = 0;
  // A label names few objects; more than a batch already says what the caller needs.
  rv = module->C_FindObjects(session.handle(), batch, std::size(batch), &count);
  // The search is finalised whatever C_FindObjects returned, so the session is left with no active
  // operation and a later C_FindObjectsInit on it can start.
  module->C_FindObjectsFinal(session.handle());
  if (rv != CKR_OK) return fail("the token would not search its objects (" + ckr_name(rv) + ")");
  // count is at most 16, the size of the batch.
  found.assign(batch, batch + count);
  return found;
}

std::string ckr_name(ck_rv_t rv) {
  switch (rv) {
#define VORLE_CKR(name) \
  case name:            \
    return #name;
    VORLE_CKR(CKR_OK)
    VORLE_CKR(CKR_HOST_MEMORY)
    VORLE_CKR(CKR_SLOT_ID_INVALID)
    VORLE_CKR(CKR_GENERAL_ERROR)
    VORLE_CKR(CKR_FUNCTION_FAILED)
    VORLE_CKR(CKR_ARGUMENTS_BAD)
    VORLE_CKR(CKR_ATTRIBUTE_SENSITIVE)
    VORLE_CKR(CKR_ATTRIBUTE_TYPE_INVALID)
    VORLE_CKR(CKR_ATTRIBUTE_VALUE_INVALID)
    VORLE_CKR(CKR_DEVICE_ERROR)
    VORLE_CKR(CKR_DEVICE_MEMORY)
    VORLE_CKR(CKR_DEVICE_REMOVED)
    VORLE_CKR(CKR_FUNCTION_CANCELED)
    VORLE_CKR(CKR_FUNCTION_NOT_SUPPORTED)
    VORLE_CKR(CKR_KEY_HANDLE_INVALID)
    VORLE_CKR(CKR_KEY_TYPE_INCONSISTENT)
    VORLE_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
    VORLE_CKR(CKR_MECHANISM_INVALID)
    VORLE_CKR(CKR_MECHANISM_PARAM_INVALID)
    VORLE_CKR(CKR_OPERATION_ACTIVE)
    VORLE_CKR(CKR_PIN_INCORRECT)
    VORLE_CKR(CKR_PIN_INVALID)
    VORLE_CKR(CKR_PIN_LEN_RANGE)
    VORLE_CKR(CKR_PIN_EXPIRED)
    VORLE_CKR(CKR_PIN_LOCKED)
    VORLE_CKR(CKR_SESSION_HANDLE_INVALID)
    VORLE_CKR(CKR_SESSION_READ_ONLY)
    VORLE_CKR(CKR_TEMPLATE_INCOMPLETE)
    VORLE_CKR(CKR_TEMPLATE_INCONSISTENT)
    VORLE_CKR(CKR_TOKEN_NOT_PRESENT)
    VORLE_CKR(CKR_TOKEN_NOT_RECOGNIZED)
    VORLE_CKR(CKR_TOKEN_WRITE_PROTECTED)
    VORLE_CKR(CKR_USER_NOT_LOGGED_IN)
    VORLE_CKR(CKR_USER_PIN_NOT_INITIALIZED)
    VORLE_CKR(CKR_USER_TYPE_INVALID)
    VORLE_CKR(CKR_DATA_LEN_RANGE)
    VORLE_CKR(CKR_BUFFER_TOO_SMALL)
    VORLE_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
    VORLE_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef VORLE_CKR
  }
  // Codes outside the list come back as their number, e.g. a value 0x1234 gives "CKR 0x1234".
  char number[32];
  std::snprintf(number, sizeof number, "CKR 0x%lx", rv);
  return number;
}

}  // namespace vorle::publish
