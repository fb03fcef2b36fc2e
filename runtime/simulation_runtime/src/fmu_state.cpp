// Checking and reading FMU state blobs (see fmu_state.hpp).
#include "quarbel_simulation_runtime/fmu_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "classic_runtime_support/qbx_string.h"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/param_deps.hpp"
#include "quarbel_sim_meta/cs_driver.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_solvers/words.hpp"

namespace quarbel_simulation_runtime {

namespace {

// The little-endian u64 at the start of bytes (at least 8 of them).
std::uint64_t u64_at(std::span<const std::byte> bytes) {
  std::uint64_t v = 0;
  // Starting at byte 7 leaves byte 0 lowest, whatever the host's byte order: the bytes 01 02
  // followed by six zeros give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return v;
}

// The words of bytes (a multiple of 8 of them), each a little-endian binary64.
std::vector<double> words_of(std::span<const std::byte> bytes) {
  std::vector<double> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<double>(u64_at(bytes.subspan(8 * i)));
  return out;
}

// The model's counts are signed. Taking a negative one as 0 keeps it from turning into a huge
// unsigned size.
std::uint64_t nonneg(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// The inverse of u64_at. The cursor is taken by reference and ends 8 bytes further on, so calls
// can follow one another; the caller must have sized the buffer.
void put_u64(std::uint8_t*& at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// A blob holds the strings of three time slots, current first.
constexpr std::int64_t TIME_SLOTS = 3;

// The string values of time slot k (the model's string count of them); none when the slot or
// its array is missing.
qbx_string_t* slot_strings(const SIM_DATA* data, std::int64_t k) {
  // The first test keeps k inside the ring buffer, which may have fewer slots than the three a
  // blob describes.
  if (k >= SIZERINGBUFFER || data->slots == nullptr || data->slots[k] == nullptr) return nullptr;
  return data->slots[k]->stringValues;
}

// The bytes of a counted string up to its first zero byte.
std::span<const std::uint8_t> string_bytes(qbx_string_t s) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(qbx_string_text(s));
  std::uint64_t length = qbx_string_length(s);
  // A text of length 4 holding a, b, zero, c counts as 2 bytes. The cut matters because
  // set_fmu_state refuses a blob whose strings contain a zero byte. The result is a view into the
  // string, not a copy.
  if (const void* zero = std::memchr(text, 0, length)) {
    length = static_cast<const std::uint8_t*>(zero) - text;
  }
  return {text, length};
}

}  // namespace

namespace fmi_host {

// Parses the middle part of a blob: three slots of n length-prefixed strings, then a delay flag
// with its state and a spatial flag with its state, all in 8-byte words. The strings come back as
// views of the input, which must outlive the result. Nothing in the instance is changed.
std::optional<Opaque> read_opaque(const SIM_DATA* data, std::span<const std::byte> bytes) {
  const MODEL_DATA* m = data->model;
  const std::uint64_t n = nonneg(m->stringScalarCount);
  Opaque out;
  std::size_t at = 0;
  // Each string takes at least its 8-byte length, so more than bytes.size() / 8 cannot fit.
  if (n > bytes.size() / 8 / 3) return std::nullopt;
  // The bound above was tested by division, so 3 * n cannot overflow, and the reservation is at
  // most one entry per 8 bytes of input. With 48 bytes, n may be at most 2.
  out.strings.reserve(3 * n);
  for (std::uint64_t k = 0; k < 3 * n; ++k) {
    if (bytes.size() - at < 8) return std::nullopt;
    const std::uint64_t length = u64_at(bytes.subspan(at));
    at += 8;
    // The length is compared with what is left instead of being added to the position, since a
    // huge length could wrap the sum. It also keeps the position within the input, so the
    // subtraction above cannot wrap.
    if (length > bytes.size() - at) return std::nullopt;
    out.strings.push_back(bytes.subspan(at, length));
    at += length;
  }
  const std::span<const std::byte> rest = bytes.subspan(at);
  // At least one word must follow the strings, which is why the delay flag below is used without a
  // test. The spatial flag needs one, because the delay state may have used up the words.
  if (rest.size() % 8 != 0 || rest.size() < 8) return std::nullopt;
  const std::vector<double> words = words_of(rest);
  quarbel_solvers::WordReader source(words);
  const std::optional<double> delay_flag = source.next();
  if (*delay_flag != 0.0) {
    out.delay = quarbel_solvers::delay::DelayState::from_words(source);
    // A state that parses must still have as many buffers as this model has delay expressions. A
    // flag of 0.0 skips this comparison.
    if (!out.delay || out.delay->buffers().size() != nonneg(m->numberOfDelayExpressions)) {
      return std::nullopt;
    }
  }
  const std::optional<double> spatial_flag = source.next();
  if (!spatial_flag) return std::nullopt;
  if (*spatial_flag != 0.0) {
    out.spatial = quarbel_solvers::spatial::SpatialState::from_words(source);
    if (!out.spatial ||
        out.spatial->operators().size() != nonneg(m->numberOfSpatialDistributions)) {
      return std::nullopt;
    }
  }
  // Words left over mean that the input does not have the expected shape, so it is refused.
  if (source.remaining() != 0) return std::nullopt;
  return out;
}

}  // namespace fmi_host

namespace fmi {

// A blob is the data region (d bytes), the strings and operator states (s bytes), the schedule (w
// bytes) and a 24-byte trailer holding s, w and d in that order. The trailer is read first, from
// the end, as it gives the other offsets. None is returned for anything that does not fit the
// model.
std::optional<Split> split_fmu_state(std::span<const std::byte> blob,
                                     std::uint64_t data_region_size, const SIM_DATA* data,
                                     const ScheduleFit& fit) {
  if (blob.size() < 24) return std::nullopt;
  const std::span<const std::byte> trailer = blob.last(24);
  const std::uint64_t s = u64_at(trailer);
  const std::uint64_t w = u64_at(trailer.subspan(8));
  const std::uint64_t d = u64_at(trailer.subspan(16));
  if (w % 8 != 0 || d != data_region_size) return std::nullopt;
  // The sizes must add up to the blob's length, each sum checked before it is formed.
  const std::uint64_t body = blob.size() - 24;
  // With d = 800, s = 40 and w = 16 the blob has 880 bytes: the body is 856, s is within the
  // remaining 56, and 56 - 40 leaves exactly w.
  if (d > body || s > body - d || w != body - d - s) return std::nullopt;
  // The schedule holds at least its two counts before any word of it is read.
  if (w < 16) return std::nullopt;
  Split out;
  out.blob = blob;
  out.data_size = d;
  out.opaque_offset = d;
  out.opaque_size = s;
  out.schedule = words_of(blob.subspan(d + s, w));
  // The parsed result is dropped, as this is a check; set_fmu_state parses the part again for its
  // contents.
  if (!fmi_host::read_opaque(data, blob.subspan(d, s))) return std::nullopt;
  if (!fit(out.schedule)) return std::nullopt;
  return out;
}

// The saved region runs from the instance's base up to context_off. Writer and checker both take
// the size from here, so a blob with another region size is refused.
std::uint64_t data_region_size(const quarbel_sim_meta::Layout& layout) {
  return layout.context_off;
}

AddressRange always_kept_range(const quarbel_sim_meta::Layout& layout) {
  return {layout.string_var_off, layout.pre_real_off};
}

// The ranges set_fmu_state keeps when there are no marks per slot. The last one runs on to the end
// of always_kept_range instead of having that range as a fourth entry.
std::array<AddressRange, 3> kept_ranges(const quarbel_sim_meta::Layout& layout) {
  return {AddressRange{layout.real_param_off, layout.int_var_off},
          AddressRange{layout.int_param_off, layout.bool_var_off},
          AddressRange{layout.bool_param_off, always_kept_range(layout).end}};
}

// The choice must match get_fmu_state, which also takes the schedule from the co-simulation driver
// when there is one and from the instance's own clocks otherwise.
bool schedule_fits(const CoreState& state, std::span<const double> words) {
  if (state.cs_driver) return state.cs_driver->schedule_words_fit(words);
  return quarbel_sim_meta::driver::schedule_words_fit(state.sync ? &*state.sync : nullptr, words);
}

std::optional<Split> split_for(const CoreState& state, std::span<const std::byte> blob) {
  return split_fmu_state(blob, data_region_size(state.layout), state.engine->instance(),
                         [&](std::span<const double> words) { return schedule_fits(state, words); });
}

// Uses the same split as set_fmu_state, which goes on to refuse strings with a zero byte as well.
std::uint8_t check_fmu_state(Core& core, std::span<const std::byte> blob) {
  return core.with_state([&](CoreState& s) -> std::uint8_t {
    return split_for(s, blob) ? quarbel_fmi3_wasm::fmi_types::OK
                              : quarbel_fmi3_wasm::fmi_types::Error;
  });
}

// The answer starts with `front` zero bytes left for the caller, and the blob follows them. Sizes
// are gathered in a first pass and bytes written in a second, so both passes must see the same
// strings and words.
quarbel_fmi3_wasm::Answer<std::vector<std::uint8_t>> get_fmu_state(Core& core,
                                                                  std::size_t front) {
  using quarbel_fmi3_wasm::GO_ON;
  return core.with_state([&](CoreState& s) {
    quarbel_fmi3_wasm::Answer<std::vector<std::uint8_t>> out;
    // Pending parameter changes are worked through before anything is copied, so that the blob
    // does not hold values from before them. Any status but GO_ON ends the call with an empty
    // value.
    if (s.tunable.changed_mark != 0) {
      s.stale = 1;
      if (const std::uint8_t st = s.update_if_needed(); st != GO_ON) {
        out.status = st;
        return out;
      }
    }
    std::fill(s.tunable.initial_changed.begin(), s.tunable.initial_changed.end(),
              std::uint8_t{0});
    const SIM_DATA* data = s.engine->instance();
    const std::uint64_t d = data_region_size(s.layout);
    const std::uint64_t n = nonneg(data->model->stringScalarCount);

    // Everything after the data region is gathered first, so that the blob is allocated once.
    // An operator state without a single operator (the set-up makes one for every model) is
    // no state: such a model's blob has the two 0.0 words.
    std::vector<double> words;
    const auto* delay = static_cast<const quarbel_solvers::delay::DelayState*>(data->state->delayState);
    if (delay != nullptr && delay->buffers().empty()) delay = nullptr;
    words.push_back(delay != nullptr ? 1.0 : 0.0);
    if (delay != nullptr) delay->to_words(words);
    const auto* spatial =
        static_cast<const quarbel_solvers::spatial::SpatialState*>(data->state->spatialState);
    if (spatial != nullptr && spatial->operators().empty()) spatial = nullptr;
    words.push_back(spatial != nullptr ? 1.0 : 0.0);
    if (spatial != nullptr) spatial->to_words(words);
    // Taken before the schedule is appended to the same vector: the trailer counts operator words
    // with the strings, and the schedule separately.
    const std::size_t operator_words = words.size();
    const std::vector<double> schedule =
        s.cs_driver ? s.cs_driver->schedule_words()
                    : quarbel_sim_meta::driver::schedule_words(s.samples ? &*s.samples : nullptr,
                                                               s.sync ? &*s.sync : nullptr);
    words.insert(words.end(), schedule.begin(), schedule.end());
    std::uint64_t string_bytes_total = 0;
    for (std::int64_t k = 0; k < TIME_SLOTS; ++k) {
      const qbx_string_t* strings = slot_strings(data, k);
      for (std::uint64_t i = 0; i < n; ++i) {
        // A missing slot still counts n empty strings of 8 bytes each, because read_opaque expects
        // 3 * n entries whatever slots exist.
        string_bytes_total += 8 + (strings != nullptr ? string_bytes(strings[i]).size() : 0);
      }
    }
    // For one string with the texts ab, ab and empty in the three slots, and no operators, this is
    // 3 * 8 + 4 for the strings plus 16 for the two flags, 44 bytes.
    const std::uint64_t part2 = string_bytes_total + 8 * operator_words;

    std::vector<std::uint8_t>& blob = out.value;
    // This must be the exact total, since the writes below do not check bounds and split_fmu_state
    // finds the trailer from the blob's end.
    blob.resize(front + d + part2 + 8 * schedule.size() + 24);
    if (auto read = quarbel_sim_meta::driver::mem_read(
            *s.engine, s.base, std::as_writable_bytes(std::span(blob).subspan(front, d)));
        !read) {
      blob.clear();
      out.status = quarbel_fmi3_wasm::fmi_types::Error;
      return out;
    }
    std::uint8_t* at = blob.data() + front + d;
    for (std::int64_t k = 0; k < TIME_SLOTS; ++k) {
      const qbx_string_t* strings = slot_strings(data, k);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::span<const std::uint8_t> text =
            strings != nullptr ? string_bytes(strings[i]) : std::span<const std::uint8_t>();
        put_u64(at, text.size());
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!text.empty()) std::memcpy(at, text.data(), text.size());
        at += text.size();
      }
    }
    for (const double w : words) put_u64(at, std::bit_cast<std::uint64_t>(w));
    put_u64(at, part2);
    put_u64(at, 8 * schedule.size());
    put_u64(at, d);
    return out;
  });
}

// Works in two stages: first everything is parsed and the new region is put together in local
// memory, then the instance is overwritten. A new reason to refuse a blob belongs before the first
// mem_write.
std::uint8_t set_fmu_state(Core& core, std::span<const std::byte> blob) {
  namespace d = quarbel_sim_meta::driver;
  namespace w3 = quarbel_fmi3_wasm;
  using w3::fmi_types::Error;
  return core.with_state([&](CoreState& s) -> std::uint8_t {
    // Every check that can refuse the blob, before anything changes.
    const std::optional<Split> split = split_for(s, blob);
    if (!split) return Error;
    SIM_DATA* data = s.engine->instance();
    std::optional<fmi_host::Opaque> opaque =
        fmi_host::read_opaque(data, blob.subspan(split->opaque_offset, split->opaque_size));
    if (!opaque) return Error;
    for (const std::span<const std::byte> text : opaque->strings) {
      if (std::memchr(text.data(), 0, text.size()) != nullptr) return Error;
    }
    const std::uint64_t size = split->data_size;
    std::vector<std::byte> current(size);
    if (!d::mem_read(*s.engine, s.base, current)) return Error;

    // The saved data region with the kept values of the current one.
    std::vector<std::byte> region(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
    // Copies current values over the saved ones for a half-open range, cut off at the region's
    // end. An empty or reversed range is skipped.
    const auto keep = [&](std::uint64_t begin, std::uint64_t end) {
      end = std::min(end, size);
      if (begin < end) std::memcpy(region.data() + begin, current.data() + begin, end - begin);
    };
    std::vector<std::pair<std::uint32_t, std::string>> kept_texts;
    const std::optional<std::vector<std::uint8_t>> kept = s.tunable.kept();
    if (kept) {
      const AddressRange always = always_kept_range(s.layout);
      keep(always.begin, always.end);
      for (std::uint32_t slot = 0; slot < kept->size(); ++slot) {
        // An unmarked slot takes its value from the blob.
        if ((*kept)[slot] == 0) continue;
        const std::optional<w3::param_deps::SlotAddress> at =
            w3::param_deps::slot_off(s.layout, slot);
        if (!at) continue;
        // Texts are fetched now, while the instance still has its current ones, and set again
        // after the region and the slot strings are written. One that cannot be read is kept as
        // empty.
        if (at->type == 3) {
          auto text = s.engine->string_at(s.base + at->address);
          kept_texts.emplace_back(at->address, text ? std::move(*text) : std::string());
        } else {
          // With address 800 and stride 8, bytes 800 to 807 stay as they are now. The sum is
          // formed in 64 bits so that it cannot wrap.
          keep(at->address, std::uint64_t{at->address} + at->stride);
        }
      }
    } else {
      for (const AddressRange& r : kept_ranges(s.layout)) keep(r.begin, r.end);
    }

    if (!d::mem_write(*s.engine, s.base, region)) return Error;
    SIM_STATE* state = data->state;
    // The state record holds the operator states as untyped pointers that this code owns, so the
    // cast is needed for the right destructor to run. Null replaces a state the blob does not
    // have; get_fmu_state writes null and an empty state alike.
    delete static_cast<quarbel_solvers::delay::DelayState*>(state->delayState);
    state->delayState =
        opaque->delay ? new quarbel_solvers::delay::DelayState(std::move(*opaque->delay)) : nullptr;
    delete static_cast<quarbel_solvers::spatial::SpatialState*>(state->spatialState);
    state->spatialState =
        opaque->spatial ? new quarbel_solvers::spatial::SpatialState(std::move(*opaque->spatial))
                        : nullptr;
    const std::uint64_t n = nonneg(data->model->stringScalarCount);
    for (std::int64_t k = 0; k < TIME_SLOTS; ++k) {
      qbx_string_t* strings = slot_strings(data, k);
      if (strings == nullptr) continue;
      for (std::uint64_t i = 0; i < n; ++i) {
        // Strings are stored slot by slot: with n = 2, string 0 of slot 1 is entry 2. Entries of a
        // missing slot are passed over.
        const std::span<const std::byte> text = opaque->strings[k * n + i];
        model_data::string_set_new(strings + i, reinterpret_cast<const char*>(text.data()),
                                   text.size());
      }
    }
    // This comes after the loop above, which would otherwise overwrite the kept texts with the
    // saved ones.
    for (const auto& [address, text] : kept_texts) (void)s.engine->set_string(s.base + address, text);
    if (kept) s.tunable.mark_all_tunable();
    // The Jacobian and the computed values belong to the state just replaced. Outside the Running
    // phase the stale mark simply stays set.
    s.jacobian_valid = 0;
    s.stale = 1;
    if (s.phase == w3::Phase::Running) {
      if (const std::uint8_t st = s.update_if_needed(); st != w3::GO_ON) return st;
    }

    if (s.cs_driver) {
      const double t = s.time();
      // The driver is built anew for the restored state. Its clocks are moved out before it is
      // destroyed and handed to the new one, along with the time read after the region was
      // written. The saved schedule goes in last, as it needs the finished driver.
      std::optional<quarbel_sim_meta::sync::Sync> clocks(std::move(*s.cs_driver).into_sync());
      s.cs_driver.reset();
      auto made = d::CsDriver::create(*s.engine, s.meta, s.base, std::move(clocks), t);
      if (!made) return w3::err_status(made.error().message);
      s.cs_driver.emplace(std::move(*made));
      if (!s.cs_driver->set_schedule_words(split->schedule)) return Error;
    } else if (!d::set_schedule_words(s.samples ? &*s.samples : nullptr,
                                      s.sync ? &*s.sync : nullptr, split->schedule)) {
      return Error;
    }
    return w3::fmi_types::OK;
  });
}

}  // namespace fmi

}  // namespace quarbel_simulation_runtime
