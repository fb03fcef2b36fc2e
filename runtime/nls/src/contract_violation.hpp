// Stops the process when a caller breaks an array-length contract of this library.
#pragma once

namespace quarbel_nls::detail {

[[noreturn]] void contract_violation(const char* message);

}  // namespace quarbel_nls::detail
