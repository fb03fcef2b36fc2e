// Helpers shared by the sources of the parallel evaluation.
#pragma once

#include <string_view>

namespace quarbel_sim_meta::lattix {

// A graph operation met a state no pass creates: prints "internal error: {what}" on standard
// error and aborts.
[[noreturn]] void internal_error(const char* what);

// Hands a finished line to log_line on LOG_STDOUT as info.
void log_info(std::string_view line);

}  // namespace quarbel_sim_meta::lattix
