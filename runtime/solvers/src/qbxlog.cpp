#include "quarbel_solvers/qbxlog.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "daskr/auxiliary.hpp"

namespace quarbel_solvers {

std::atomic<LogSink> LOG_SINK{nullptr};

namespace qbxlog {

QUARBEL_TLS thread_local constinit LogState store::imp::STATE{};
QUARBEL_TLS thread_local std::optional<std::string> capture_store::BUF;
std::atomic<uint32_t> GENERATION{0};

}  // namespace qbxlog

namespace {

using qbxlog::store::imp::STATE;

// Set on a thread while it is inside the sink; logging calls made meanwhile are dropped, so a
// sink that logs cannot recurse or disturb the state of the message being delivered.
thread_local bool IN_SINK = false;

constexpr std::array<std::string_view, 6> MESSAGE_TYPE_TEXTS = {
    "unknown", "info", "warning", "error", "assert", "debug"};

// Stream numbers outside 0..56 are taken as LOG_UNKNOWN.
int valid_stream(int stream) { return stream >= 0 && stream < LOG_STREAM_COUNT ? stream : 0; }

void bump_generation() { qbxlog::GENERATION.fetch_add(1, std::memory_order_acq_rel); }

void append_padded(std::string& out, std::string_view text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_xml_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void xml_element(MessageType type, int stream, bool open_block, std::string_view text,
               std::span<const int32_t> used) {
  std::string out;
  out.reserve(text.size() + 64 + used.size() * 24);
  out += "<message stream=\"";
  out += LOG_STREAM_NAMES[static_cast<size_t>(stream)];
  out += "\" type=\"";
  out += message_type_text(type);
  out += "\" text=\"";
  append_xml_escaped(out, text);
  if (used.empty()) {
    out += open_block ? "\">\n" : "\" />\n";
  } else {
    out += "\">\n";
    for (int32_t index : used) {
      out += "<used index=\"";
      out += fmt::format_int(index).str();
      out += "\" />\n";
    }
    if (!open_block) out += "</message>\n";
  }
  if (open_block) ++STATE.xml_depth;
  log_line(stream, type, out);
}

void write_text(MessageType type, int stream, bool open_block, std::string_view text) {
  const size_t s = static_cast<size_t>(stream);
  const auto type_byte = static_cast<uint8_t>(type);
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const int depth = STATE.depth[s];
  const bool continues = stream == STATE.last_stream && depth >= 1;
  const std::string_view first_stream = continues ? "|" : LOG_STREAM_NAMES[s];
  const std::string_view first_type =
      continues && type_byte == STATE.last_type[s] ? "|" : message_type_text(type);
  const size_t indent = depth > 0 ? 2 * static_cast<size_t>(depth) : 0;

  std::string out;
  out.reserve(body.size() + 32 + indent);
  bool first = true;
  while (true) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    append_padded(out, first ? first_stream : "|", 17);
    out += " | ";
    append_padded(out, first ? first_type : "|", 7);
    out += " | ";
    for (size_t i = 0; i < indent; i += 2) out += "| ";
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  STATE.last_type[s] = type_byte;
  STATE.last_stream = static_cast<uint8_t>(stream);
  if (open_block && text.find('\n') == std::string_view::npos) {
    STATE.depth[s] = static_cast<int16_t>(STATE.depth[s] + 1);
  }
  log_line(stream, type, out);
}

void close_block(int stream) {
  if (IN_SINK) return;
  const int s = valid_stream(stream);
  if (STATE.xml) {
    if (STATE.xml_depth > 0) --STATE.xml_depth;
    log_line(s, MessageType::Info, "</message>\n");
  } else {
    STATE.depth[static_cast<size_t>(s)] =
        static_cast<int16_t>(STATE.depth[static_cast<size_t>(s)] - 1);
  }
}

// Mask of the implications, applied in this order so that chains (LOG_INIT_V -> LOG_INIT ->
// LOG_INIT_HOMOTOPY, LOG_SOLVER_V -> LOG_SOLVER -> LOG_STATS) close in one pass.
struct Implication {
  LogStream from;
  uint64_t adds;
};
constexpr uint64_t bit(LogStream s) { return uint64_t{1} << s; }
constexpr Implication IMPLICATIONS[] = {
    {LOG_DSS_JAC, bit(LOG_DSS)},
    {LOG_EVENTS_V, bit(LOG_EVENTS)},
    {LOG_GBODE_V, bit(LOG_GBODE)},
    {LOG_GBODE_NLS_V, bit(LOG_GBODE_NLS)},
    {LOG_INIT_V, bit(LOG_INIT) | bit(LOG_SOTI)},
    {LOG_INIT, bit(LOG_INIT_HOMOTOPY)},
    {LOG_NLS_V, bit(LOG_NLS)},
    {LOG_NLS_JAC, bit(LOG_NLS)},
    {LOG_NLS_RES, bit(LOG_NLS)},
    {LOG_SOLVER_V, bit(LOG_SOLVER) | bit(LOG_STATS)},
    {LOG_SOLVER, bit(LOG_STATS)},
    {LOG_STATS_V, bit(LOG_STATS)},
};

// Streams 1 to 56.
constexpr uint64_t ALL_STREAMS = ((uint64_t{1} << LOG_STREAM_COUNT) - 1) & ~uint64_t{1};

}  // namespace

std::string_view stream_name(int stream) noexcept {
  return LOG_STREAM_NAMES[static_cast<size_t>(valid_stream(stream))];
}

std::string_view message_type_text(MessageType type) noexcept {
  const auto t = static_cast<size_t>(type);
  return t < MESSAGE_TYPE_TEXTS.size() ? MESSAGE_TYPE_TEXTS[t] : MESSAGE_TYPE_TEXTS[0];
}

void log_line(int stream, MessageType type, std::string_view text) {
  if (IN_SINK) return;
  if (auto& buf = qbxlog::capture_store::BUF) {
    buf->append(text);
    return;
  }
  if (LogSink sink = LOG_SINK.load(std::memory_order_acquire)) {
    struct InSink {
      InSink() { IN_SINK = true; }
      ~InSink() { IN_SINK = false; }
    } guard;
    sink(static_cast<uint8_t>(stream), static_cast<uint8_t>(type), text);
  }
}

void print_hook_to_log(std::string_view text) { log_line(LOG_STDOUT, MessageType::Info, text); }

void set_log_sink(LogSink sink) {
  LOG_SINK.store(sink, std::memory_order_release);
  daskr::auxiliary::set_print_hook(&print_hook_to_log);
}

namespace qbxlog {

void set_mask(uint64_t new_mask) {
  const bool keep_xml = STATE.xml;
  STATE = LogState{};
  STATE.mask = new_mask;
  STATE.xml = keep_xml;
  bump_generation();
}

void set_xml(bool on) { STATE.xml = on; }

bool xml() { return STATE.xml; }

void deactivate() {
  if (STATE.logging_on) {
    STATE.saved_mask = STATE.mask;
    STATE.mask = (STATE.mask & SHOW_ALL_WARNINGS) | DEFAULT_LOG_MASK;
    STATE.logging_on = false;
  }
  bump_generation();
}

void reactivate() {
  if (!STATE.logging_on) {
    STATE.mask = (STATE.saved_mask & ~DEFAULT_LOG_MASK) | (STATE.mask & DEFAULT_LOG_MASK);
    STATE.logging_on = true;
  }
  bump_generation();
}

uint64_t finish(uint64_t m) {
  for (const Implication& i : IMPLICATIONS) {
    if (m & bit(i.from)) m |= i.adds;
  }
  return m;
}

quarbel::Result<uint64_t> mask_from_streams(std::span<const std::string> names) {
  uint64_t m = DEFAULT_LOG_MASK;
  bool all = false;
  for (const std::string& name : names) {
    std::string_view wanted = name;
    const bool clear = wanted.starts_with('-');
    if (clear) wanted.remove_prefix(1);
    if (wanted == "LOG_ALL") {
      // "-LOG_ALL" switches every stream off; "LOG_ALL" selects every stream, whatever else.
      if (clear) m &= ~ALL_STREAMS;
      all = all || !clear;
      continue;
    }
    const auto found = std::find(LOG_STREAM_NAMES.begin() + 1, LOG_STREAM_NAMES.end(), wanted);
    if (found == LOG_STREAM_NAMES.end()) {
      return quarbel::fail("unrecognized option -lv " + name);
    }
    const uint64_t b = uint64_t{1} << (found - LOG_STREAM_NAMES.begin());
    m = clear ? m & ~b : m | b;
  }
  if (all) return ALL_STREAMS;
  return finish(m);
}

void start_capture() { capture_store::BUF.emplace(); }

std::string take_capture() {
  std::string text = capture_store::BUF ? std::move(*capture_store::BUF) : std::string{};
  capture_store::BUF.reset();
  return text;
}

void message_text_used(MessageType type, int stream, bool open_block, std::string_view text,
                       std::span<const int32_t> used) {
  if (IN_SINK) return;
  const int s = valid_stream(stream);
  if (STATE.xml) {
    xml_element(type, s, open_block, text, used);
  } else {
    write_text(type, s, open_block, text);
  }
}

void detail::vwrite(MessageType type, int stream, bool open_block, fmt::string_view format,
                    fmt::format_args args) {
  if (IN_SINK) return;
  message_text_used(type, stream, open_block, fmt::vformat(format, args));
}

void warning_limit_reached(int stream, uint64_t limit) {
  message_text_used(MessageType::Info, stream, false,
                    fmt::format("Too many warnings, reached display limit of {}. Suppressing "
                                "further warning messages of the same type.",
                                limit));
  message_text_used(MessageType::Info, stream, false,
                    "Change limit with simulation flag -lvMaxWarn=<newLimit>");
}

void close(int stream) {
  if (active(stream)) close_block(stream);
}

void close_warning(int stream) {
  if (warning_shown(stream)) close_block(stream);
}

void debug_int(int stream, std::string_view name, int32_t value) {
  if (active(stream)) info_fmt(stream, false, "{} {}", name, value);
}

void debug_double(int stream, std::string_view name, double value) {
  if (active(stream)) info_fmt(stream, false, "{} {}", name, e(18, 10, value));
}

void debug_string(int stream, std::string_view text) { info(stream, false, text); }

void debug_vector_int(int stream, std::string_view name, std::span<const int32_t> values) {
  if (!active(stream)) return;
  info_fmt(stream, true, "{} [{}-dim]", name, values.size());
  info(stream, false, fmt::format("{}", fmt::join(values, " ")));
  close(stream);
}

void debug_vector_double(int stream, std::string_view name, std::span<const double> values) {
  if (!active(stream)) return;
  info_fmt(stream, true, "{} [{}-dim]", name, values.size());
  std::string line;
  line.reserve(values.size() * 17);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    const double v = values[i];
    if (v < -1e300) {
      line += "-INF";
    } else if (v > 1e300) {
      line += "+INF";
    } else {
      line += g(16, 8, v);
    }
  }
  info(stream, false, line);
  close(stream);
}

void debug_matrix_double(int stream, std::string_view name, std::span<const double> data,
                         int32_t rows, int32_t cols) {
  if (!active(stream)) return;
  info_fmt(stream, true, "{} [{}x{}-dim]", name, rows, cols);
  const int64_t per_column = int64_t{cols} - 1;
  for (int64_t i = 0; i < rows; ++i) {
    std::string line;
    line.reserve(static_cast<size_t>(std::max(cols, 0)) * 17);
    for (int64_t j = 0; j < cols; ++j) {
      const int64_t k = i + j * per_column;
      if (k < 0 || static_cast<uint64_t>(k) >= data.size()) continue;
      line += ' ';
      line += g(16, 8, data[static_cast<size_t>(k)]);
    }
    info(stream, false, line);
  }
  close(stream);
}

}  // namespace qbxlog
}  // namespace quarbel_solvers
