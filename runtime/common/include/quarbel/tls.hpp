// Thread-local storage of the runtime's libraries.
//
// The runtime's libraries are static archives, linked whole into the module that uses them (an
// FMU's shared library, a test, a tool), so each thread-local lives in the module whose code
// reads it. A thread-local declared with QUARBEL_TLS is found from its module's block, one look-up
// per function for all such variables, instead of one symbol look-up per variable and access in
// position-independent code; in an executable it is a fixed offset. A QUARBEL_TLS variable read
// from a module other than its own fails to link. The mark goes on the declaration and on the
// definition (a definition without it falls back to the general model).
#pragma once

#define QUARBEL_TLS [[gnu::tls_model("local-dynamic")]]

#include <memory>

namespace quarbel {

// The address of a thread-local, looked up once: without the barrier the compiler may look it
// up again after every call it cannot see into, rather than keep it in a register.
template <class T>
inline T* tls_address(T& variable) noexcept {
  T* address = &variable;
  asm("" : "+r"(address));
  return address;
}

// A record the calling thread owns through `slot`, a QUARBEL_TLS constinit pointer that is null
// until the thread first needs one: made here on first use and freed when the thread ends (the
// record the slot then holds). One slot per record type.
template <class T>
T& thread_owned(T*& slot) {
  struct Owner {
    T** slot;
    ~Owner() {
      delete *slot;
      *slot = nullptr;
    }
  };
  static thread_local Owner owner{&slot};
  (void)owner;
  if (slot == nullptr) slot = new T();
  return *slot;
}

// Exchanges the record `held` owns with the one the calling thread's `slot` holds (the thread's
// own made first when it has none): one pointer each way.
template <class T>
void swap_with_thread(T*& slot, std::unique_ptr<T>& held) noexcept {
  T** live = tls_address(slot);
  T* mine = *live != nullptr ? *live : &thread_owned(slot);
  *live = held.release();
  held.reset(mine);
}

}  // namespace quarbel
