// DASKR's message writer and its two process-wide settings.
//
// Messages of the DAE solver go through xerrwd. While PRINT_HOOK is set, each complete message
// is handed to it; otherwise it is written to standard output. Other libraries route the hook
// into the log during the set-up of an instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace daskr::auxiliary {

// Receives one complete message: the text, a newline and, where the message carries them, a line
// of its integer values and a line of its real values. Must be safe to call from any thread.
using PrintHook = void (*)(std::string_view text);

// Process-wide; unset at start. Written during set-up, read on every message.
extern std::atomic<PrintHook> PRINT_HOOK;

// Process-wide message flag: 1 (messages on) at start, 0 switches the solver's messages off.
extern std::atomic<int32_t> MESFLG;

// Writes MSG with up to two integers (NI = 0, 1 or 2) and two reals (NR = 0, 1 or 2) when
// MESFLG is non-zero. NERR is accepted and not used. LEVEL 2 ends the process with exit status 1
// after the message (or at once with messages off): the caller reached a fatal state.
void xerrwd(std::string_view msg, int32_t nerr, int32_t level, int32_t ni, int32_t i1, int32_t i2,
            int32_t nr, double r1, double r2);

// Stores MFLAG (0 or 1) in MESFLG and returns the previous value; any other value leaves the
// flag unchanged and returns the current one.
int32_t xsetf(int32_t mflag);

// Stores the hook in PRINT_HOOK (a null hook sends messages to standard output again).
void set_print_hook(PrintHook hook);

// The 21-column rendering of a real used in messages: 13 digits after the point in scientific
// notation, exponent with sign and at least two digits, right-aligned ("  1.0000000000000E+00").
// Non-finite values keep their text ("NaN", "inf", "-inf") followed by "E+00".
std::string fmt_e21_13(double value);

// The text xerrwd would write for the message, without writing it.
std::string xerrwd_text(std::string_view msg, int32_t ni, int32_t i1, int32_t i2, int32_t nr,
                        double r1, double r2);

}  // namespace daskr::auxiliary
