#pragma once

// A stateless deleter for objects of C libraries, so that each lives in a std::unique_ptr
// and no logic calls a *_free function by hand:
//   std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>

namespace vorle {

template <auto Release>
struct FreeWith {
  template <class T>
  void operator()(T* object) const {
    Release(object);
  }
};

}  // namespace vorle
