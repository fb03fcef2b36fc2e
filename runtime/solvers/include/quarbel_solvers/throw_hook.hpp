// The hook through which operator state raises errors into generated code.
#pragma once

#include <cstddef>

namespace quarbel_solvers {

// Receives an error text (pointer and length, valid during the call) and raises it as a
// simulation error in the generated code. It may leave by a non-local jump: the callers hold
// nothing that needs destruction while they call it. Installed once during set-up by the
// engine binding.
using ThrowHook = void (*)(const char* text, std::size_t length);

}  // namespace quarbel_solvers
