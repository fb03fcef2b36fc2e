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

namespace quarbel {

// The address of a thread-local, looked up once: without the barrier the compiler may look it
// up again after every call it cannot see into, rather than keep it in a register.
template <class T>
inline T* tls_address(T& variable) noexcept {
  T* address = &variable;
  asm("" : "+r"(address));
  return address;
}

}  // namespace quarbel
