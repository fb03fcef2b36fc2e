// Logging of the runtime libraries.
//
// A message has a stream (one of 57 named streams), a type and a text. It goes out as a text
// line or, in XML layout, as a `message` element. Which streams are shown is a 64-bit mask per
// thread (stream n is bit n, bit 63 shows every warning); a message may open a block on its
// stream, which indents the stream's following lines until `close`. Finished output goes to one
// process-wide replaceable sink, or into the calling thread's capture buffer while a capture is
// active.
//
// Text layout of a line: the stream column left-aligned in 17 columns, " | ", the type column
// left-aligned in 7 columns, " | ", "| " for each block open on the stream, the text, a newline.
// A message that continues the stream's open block shows "|" in the stream column, and also in
// the type column when its type repeats the stream's last type; further lines of a multi-line
// message show "|" in both columns.
//
// Threads: the logging state and the capture buffer are per thread; the sink is process-wide,
// set during set-up and called from whichever thread logs. No operation reports an error:
// output nobody receives is dropped. Callers pass stream numbers 0..56; any other number is
// never active, and a message written on it anyway (an error, a warning under bit 63) appears
// on LOG_UNKNOWN. A sink must not log: a logging call made from inside the sink on the same
// thread is dropped, and leaves the logging state as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarbel/result.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel/tls.hpp"

namespace quarbel_solvers {

// The log streams; stream n is bit n of a mask.
enum LogStream : uint8_t {
  LOG_UNKNOWN = 0,
  LOG_STDOUT,
  LOG_ASSERT,
  LOG_DASSL,
  LOG_DASSL_STATES,
  LOG_DEBUG,
  LOG_DELAY,
  LOG_DIVISION,
  LOG_DSS,
  LOG_DSS_JAC,
  LOG_DT,
  LOG_DT_CONS,
  LOG_EVENTS,
  LOG_EVENTS_V,
  LOG_GBODE,
  LOG_GBODE_V,
  LOG_GBODE_NLS,
  LOG_GBODE_NLS_V,
  LOG_GBODE_STATES,
  LOG_INIT,
  LOG_INIT_HOMOTOPY,
  LOG_INIT_V,
  LOG_IPOPT,
  LOG_IPOPT_FULL,
  LOG_IPOPT_JAC,
  LOG_IPOPT_HESSE,
  LOG_IPOPT_ERROR,
  LOG_JAC,
  LOG_LS,
  LOG_LS_V,
  LOG_MIXED,
  LOG_TZO,
  LOG_NLS,
  LOG_NLS_V,
  LOG_NLS_HOMOTOPY,
  LOG_NLS_JAC,
  LOG_NLS_JAC_TEST,
  LOG_NLS_JAC_SUMS,
  LOG_NLS_NEWTON_DIAGNOSTICS,
  LOG_NLS_DERIVATIVE_TEST,
  LOG_NLS_SVD,
  LOG_NLS_SVD_V,
  LOG_NLS_RES,
  LOG_NLS_EXTRAPOLATE,
  LOG_RES_INIT,
  LOG_RT,
  LOG_SIMULATION,
  LOG_SOLVER,
  LOG_SOLVER_V,
  LOG_SOLVER_CONTEXT,
  LOG_SOTI,
  LOG_SPATIALDISTR,
  LOG_STATS,
  LOG_STATS_V,
  LOG_SUCCESS,
  LOG_SYNCHRONOUS,
  LOG_ZEROCROSSINGS,
};

inline constexpr int LOG_STREAM_COUNT = 57;

// The stream names, indexed by stream number: printed in every text line and XML element, and
// the spellings `-lv` accepts.
inline constexpr std::array<std::string_view, LOG_STREAM_COUNT> LOG_STREAM_NAMES = {
    "LOG_UNKNOWN",       "LOG_STDOUT",          "LOG_ASSERT",
    "LOG_DASSL",         "LOG_DASSL_STATES",    "LOG_DEBUG",
    "LOG_DELAY",         "LOG_DIVISION",        "LOG_DSS",
    "LOG_DSS_JAC",       "LOG_DT",              "LOG_DT_CONS",
    "LOG_EVENTS",        "LOG_EVENTS_V",        "LOG_GBODE",
    "LOG_GBODE_V",       "LOG_GBODE_NLS",       "LOG_GBODE_NLS_V",
    "LOG_GBODE_STATES",  "LOG_INIT",            "LOG_INIT_HOMOTOPY",
    "LOG_INIT_V",        "LOG_IPOPT",           "LOG_IPOPT_FULL",
    "LOG_IPOPT_JAC",     "LOG_IPOPT_HESSE",     "LOG_IPOPT_ERROR",
    "LOG_JAC",           "LOG_LS",              "LOG_LS_V",
    "LOG_MIXED",         "LOG_TZO",             "LOG_NLS",
    "LOG_NLS_V",         "LOG_NLS_HOMOTOPY",    "LOG_NLS_JAC",
    "LOG_NLS_JAC_TEST",  "LOG_NLS_JAC_SUMS",    "LOG_NLS_NEWTON_DIAGNOSTICS",
    "LOG_NLS_DERIVATIVE_TEST", "LOG_NLS_SVD",   "LOG_NLS_SVD_V",
    "LOG_NLS_RES",       "LOG_NLS_EXTRAPOLATE", "LOG_RES_INIT",
    "LOG_RT",            "LOG_SIMULATION",      "LOG_SOLVER",
    "LOG_SOLVER_V",      "LOG_SOLVER_CONTEXT",  "LOG_SOTI",
    "LOG_SPATIALDISTR",  "LOG_STATS",           "LOG_STATS_V",
    "LOG_SUCCESS",       "LOG_SYNCHRONOUS",     "LOG_ZEROCROSSINGS",
};

// Bit 63 of a mask: every warning is shown, whatever its stream. Bits 57 to 62 carry nothing.
inline constexpr uint64_t SHOW_ALL_WARNINGS = uint64_t{1} << 63;

// The streams every mask starts from: LOG_STDOUT, LOG_ASSERT and LOG_SUCCESS.
inline constexpr uint64_t DEFAULT_LOG_MASK =
    (uint64_t{1} << LOG_STDOUT) | (uint64_t{1} << LOG_ASSERT) | (uint64_t{1} << LOG_SUCCESS);

// The type of a message; its text appears in text lines and XML elements.
enum class MessageType : uint8_t {
  Unknown = 0,  // "unknown"
  Info = 1,     // "info"
  Warning = 2,  // "warning"
  Error = 3,    // "error"
  Assert = 4,   // "assert"
  Debug = 5,    // "debug"
};

// The name of stream n ("LOG_UNKNOWN" for numbers outside 0..56).
std::string_view stream_name(int stream) noexcept;

// The text of a message type ("unknown" for values outside 0..5).
std::string_view message_type_text(MessageType type) noexcept;

// Receives every finished output: the stream and type numbers (8 bits each) and the text, which
// is only borrowed for the call. Called from whichever thread logs; must not log itself.
using LogSink = void (*)(uint8_t stream, uint8_t type, std::string_view text);

// The process-wide sink; null at start (output is then dropped). Written during set-up.
extern std::atomic<LogSink> LOG_SINK;

// Delivers one finished output byte for byte, without layout and without a mask test: appended
// to the calling thread's capture buffer while a capture is active, else handed to LOG_SINK
// with the stream and type reduced to 8 bits; dropped without a sink.
void log_line(int stream, MessageType type, std::string_view text);

// Stores `sink` in LOG_SINK (null removes it) and installs `print_hook_to_log` as DASKR's
// message hook, so that the integrator's messages reach the same log.
void set_log_sink(LogSink sink);

// DASKR's message hook: hands the message text unchanged to log_line(LOG_STDOUT, Info, text),
// whatever the mask.
void print_hook_to_log(std::string_view text);

namespace qbxlog {

using quarbel_solvers::log_line;
using quarbel_solvers::set_log_sink;

// The logging state of one thread. Created for each thread with the values shown.
struct LogState {
  uint64_t mask = DEFAULT_LOG_MASK;  // streams shown; bit 63 shows all warnings
  uint64_t saved_mask = 0;           // the mask put aside while logging is deactivated
  uint32_t xml_depth = 0;            // XML `message` elements left open
  std::array<int16_t, LOG_STREAM_COUNT> depth{};     // open blocks per stream (text layout)
  std::array<uint8_t, LOG_STREAM_COUNT> last_type{};  // type of the stream's last line
  uint8_t last_stream = 0;           // stream of the last message written
  bool logging_on = true;            // false while deactivated
  bool xml = false;                  // XML layout instead of text
};

namespace store::imp {
// The calling thread's logging state. Readers may test `mask` directly; writers go through the
// operations below so that GENERATION follows every change of the mask.
QUARBEL_TLS extern thread_local constinit LogState STATE;
}  // namespace store::imp

namespace capture_store {
// The calling thread's capture buffer: present while a capture is active.
QUARBEL_TLS extern thread_local std::optional<std::string> BUF;
}  // namespace capture_store

// Process-wide counter, raised whenever a thread's mask is replaced (set_mask, deactivate,
// reactivate), so that code caching the answer of `active` knows when to ask again.
extern std::atomic<uint32_t> GENERATION;

// The calling thread's mask.
inline uint64_t mask() noexcept { return store::imp::STATE.mask; }

// Whether stream n (0..56) is shown on the calling thread; false for other numbers.
inline bool active(int stream) noexcept {
  return stream >= 0 && stream < LOG_STREAM_COUNT && ((store::imp::STATE.mask >> stream) & 1);
}

// Whether a warning on stream n is shown: the stream is active or bit 63 is set.
inline bool warning_shown(int stream) noexcept {
  return active(stream) || (store::imp::STATE.mask & SHOW_ALL_WARNINGS) != 0;
}

// The current value of GENERATION.
inline uint32_t generation() noexcept { return GENERATION.load(std::memory_order_acquire); }

// Replaces the calling thread's mask and resets the rest of its state: saved mask, XML depth,
// block depths, last types and last stream to 0, logging on; the layout is kept. Raises
// GENERATION.
void set_mask(uint64_t new_mask);

// Sets the calling thread's layout: XML elements when true, text lines when false.
void set_xml(bool on);

// The calling thread's layout (true: XML).
bool xml();

// Puts the mask aside while the simulation time is outside the `-lv_time` window: when logging
// is on, the mask is saved and only bit 63 and DEFAULT_LOG_MASK stay shown; a second call keeps
// the first saved mask. Raises GENERATION in every case.
void deactivate();

// Ends a deactivation: the saved mask comes back, except that LOG_STDOUT, LOG_ASSERT and
// LOG_SUCCESS keep their current state. Nothing else when logging is on. Raises GENERATION in
// every case.
void reactivate();

// The mask of the `-lv` stream names (already upper-cased): DEFAULT_LOG_MASK for no names;
// streams 1 to 56 when any name is "LOG_ALL"; otherwise, starting from DEFAULT_LOG_MASK, each
// name sets its stream's bit, or clears it when it begins with "-" ("-LOG_ALL" clears every
// stream), in the order given, and the result goes through `finish`. LOG_UNKNOWN cannot be
// chosen. An unknown name (also beside "LOG_ALL") fails with "unrecognized option -lv " followed
// by the name.
quarbel::Result<uint64_t> mask_from_streams(std::span<const std::string> names);

// The mask with the implied streams added (LOG_SOLVER_V adds LOG_SOLVER and LOG_STATS,
// LOG_INIT_V adds LOG_INIT, LOG_SOTI and LOG_INIT_HOMOTOPY, and so on).
uint64_t finish(uint64_t m);

// Starts a capture on the calling thread: output goes into an empty buffer instead of the sink
// (text captured earlier and not taken is dropped).
void start_capture();

// Ends the capture and returns what it captured (empty when no capture was active).
std::string take_capture();

// Writes one message in the calling thread's layout, whatever the mask (callers test the stream
// first). With `open_block` the message opens a block on its stream: in text layout only when
// the text holds no newline at all. `used` lists equation indices, shown only in XML layout.
// The text is split at newlines into lines (one trailing newline dropped).
void message_text_used(MessageType type, int stream, bool open_block, std::string_view text,
                       std::span<const int32_t> used = {});

// Plain messages. info and debug are written when the stream is active, warning when it is
// active or bit 63 is set, error always.
inline void info(int stream, bool open_block, std::string_view text) {
  if (active(stream)) message_text_used(MessageType::Info, stream, open_block, text);
}
inline void debug(int stream, bool open_block, std::string_view text) {
  if (active(stream)) message_text_used(MessageType::Debug, stream, open_block, text);
}
inline void warning(int stream, bool open_block, std::string_view text) {
  if (warning_shown(stream)) message_text_used(MessageType::Warning, stream, open_block, text);
}
inline void error(int stream, bool open_block, std::string_view text) {
  message_text_used(MessageType::Error, stream, open_block, text);
}

// The same with used equation indices (shown only in XML layout).
inline void info_used(int stream, bool open_block, std::string_view text,
                      std::span<const int32_t> used) {
  if (active(stream)) message_text_used(MessageType::Info, stream, open_block, text, used);
}
inline void debug_used(int stream, bool open_block, std::string_view text,
                       std::span<const int32_t> used) {
  if (active(stream)) message_text_used(MessageType::Debug, stream, open_block, text, used);
}
inline void warning_used(int stream, bool open_block, std::string_view text,
                         std::span<const int32_t> used) {
  if (warning_shown(stream)) {
    message_text_used(MessageType::Warning, stream, open_block, text, used);
  }
}
inline void error_used(int stream, bool open_block, std::string_view text,
                       std::span<const int32_t> used) {
  message_text_used(MessageType::Error, stream, open_block, text, used);
}

namespace detail {
// Formats with libfmt's `{}` templates and writes the message; only called once the message is
// known to be shown.
void vwrite(MessageType type, int stream, bool open_block, fmt::string_view format,
            fmt::format_args args);
}  // namespace detail

// Formatted messages (libfmt templates: "{}" placeholders). The text is formatted only when
// the message will be written, so an inactive stream costs no formatting.
template <typename... Args>
void info_fmt(int stream, bool open_block, fmt::format_string<Args...> format, Args&&... args) {
  if (active(stream)) {
    detail::vwrite(MessageType::Info, stream, open_block, format, fmt::make_format_args(args...));
  }
}
template <typename... Args>
void debug_fmt(int stream, bool open_block, fmt::format_string<Args...> format, Args&&... args) {
  if (active(stream)) {
    detail::vwrite(MessageType::Debug, stream, open_block, format, fmt::make_format_args(args...));
  }
}
template <typename... Args>
void warning_fmt(int stream, bool open_block, fmt::format_string<Args...> format,
                 Args&&... args) {
  if (warning_shown(stream)) {
    detail::vwrite(MessageType::Warning, stream, open_block, format,
                   fmt::make_format_args(args...));
  }
}
template <typename... Args>
void error_fmt(int stream, bool open_block, fmt::format_string<Args...> format, Args&&... args) {
  detail::vwrite(MessageType::Error, stream, open_block, format, fmt::make_format_args(args...));
}

// Writes the two info lines that end a run of limited warnings: "Too many warnings, reached
// display limit of <limit>. Suppressing further warning messages of the same type." and "Change
// limit with simulation flag -lvMaxWarn=<newLimit>".
void warning_limit_reached(int stream, uint64_t limit);

// A warning subject to a repetition limit. The caller counts the occurrences of its kind of
// warning (from 1) and passes `-lvMaxWarn` as the limit. When the warning would be shown, it is
// written while count <= limit, and at count == limit followed by `warning_limit_reached`.
template <typename... Args>
void warning_with_limit_fmt(int stream, uint64_t count, uint64_t limit,
                            fmt::format_string<Args...> format, Args&&... args) {
  if (!warning_shown(stream) || count > limit) return;
  detail::vwrite(MessageType::Warning, stream, false, format, fmt::make_format_args(args...));
  if (count == limit) warning_limit_reached(stream, limit);
}

// Closes the last block of the stream when the stream is active (close_warning: also when bit 63
// is set, for blocks opened by warnings). Text layout: the stream's depth falls by 1 (it may go
// below 0, and lines are then not indented). XML layout: the open-element count falls by 1
// unless already 0, and "</message>\n" is written as info output on the stream.
void close(int stream);
void close_warning(int stream);

// Debug dumps, written as info lines when the stream is active:
// "<name> <value>" with the value in decimal.
void debug_int(int stream, std::string_view name, int32_t value);
// "<name> <value>" with the value as e(18, 10, value).
void debug_double(int stream, std::string_view name, double value);
// The text as one line.
void debug_string(int stream, std::string_view text);
// "<name> [<n>-dim]" opening a block, one line of the elements separated by single spaces
// (reals as g(16, 8, v), but "-INF" below -1e300 and "+INF" above 1e300), then close(stream).
void debug_vector_int(int stream, std::string_view name, std::span<const int32_t> values);
void debug_vector_double(int stream, std::string_view name, std::span<const double> values);
// "<name> [<rows>x<cols>-dim]" opening a block, then for each row i one line of " " and
// g(16, 8, data[i + j * (cols - 1)]) for each column j, then close(stream). `data` is an
// augmented matrix stored by columns with cols - 1 values per column (a system of size n passes
// rows n and cols n + 1); it should hold rows + (cols - 1)^2 values. Entries past the end of
// `data` are left out of their line rather than read.
void debug_matrix_double(int stream, std::string_view name, std::span<const double> data,
                         int32_t rows, int32_t cols);

}  // namespace qbxlog
}  // namespace quarbel_solvers
