// The FMI 3.0 getters and setters of every variable type but Float64, and
// fmi3GetVariableDependencies: each checks its call, copies the host's arrays, runs one route
// (the instance core, the wide-integer or Binary routes of fmi3_typed, or a refusal) and copies
// the answer back. No C++ exception leaves them.
#include "quarbel_simulation_runtime/fmi3_typed_entries.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmi_headers/fmi3_functions.h"
#include "quarbel_simulation_runtime/fmi3_capi.hpp"
#include "quarbel_simulation_runtime/fmi3_typed.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace {

namespace capi = quarbel_simulation_runtime::fmi3_capi;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace wasm = quarbel_fmi3_wasm;
using capi::Component;
using capi::Wide;

// The call-sequence masks of the entries.
constexpr std::uint32_t GET_MASK = 0x1fd;
// Leaves out bit 0x010, which SET_FLOAT_MASK has; otherwise the two setter masks are equal.
constexpr std::uint32_t SET_MASK = 0x06f;
// Used here for the Float32 setter, which is refused like the other types without variables but
// accepts one more call state than they do.
constexpr std::uint32_t SET_FLOAT_MASK = 0x07f;

using capi::value_references;
using quarbel_simulation_runtime::fmi_entry::copy_out;

// A getter through the instance core (Int32, Boolean): an empty request answers from the
// counts alone, without evaluating the model.
template <class U, class Read>
fmi3Status core_get(fmi3Instance instance, std::string_view name, const fmi3ValueReference* refs,
                    std::size_t n_refs, U* values, std::size_t n_values, Read&& read) {
  // The lambda runs inside `capi::entry`, which receives the function name and the mask, so the
  // work below stays within the entry's checks. `read` is the one part that differs between the
  // types.
  return capi::entry(instance, {name, GET_MASK}, [&](Component&, fmi::Core& core) -> std::int32_t {
    // No references but a nonzero value count is a mismatch, so it fails here without reading
    // anything.
    if (n_refs == 0) return n_values == 0 ? fmi3OK : fmi3Error;
    return copy_out(read(core, value_references(refs, n_refs)), values, n_values);
  });
}

// A setter through the instance core (Int32, Boolean): values copied (`convert` reads one host
// value), both counts 0 answer OK.
template <class T, class U, class Convert, class Write>
fmi3Status core_set(fmi3Instance instance, std::string_view name, const fmi3ValueReference* refs,
                    std::size_t n_refs, const U* values, std::size_t n_values, Convert&& convert,
                    Write&& write) {
  // `T` is the element type the core takes and `U` the host's; `convert` bridges them one element
  // at a time, and `write` hands the finished copy to the core.
  return capi::set_entry(
      instance, name, SET_MASK, refs, n_refs, [&](Component&, fmi::Core& core) -> std::int32_t {
        // Must come before the copying loop, which reads through `values` for every index below
        // `n_values`.
        if (n_values != 0 && values == nullptr) return fmi3Error;
        // Both counts have to be 0 for the early answer. If just one is 0, the request goes on to
        // the core with an empty list or an empty span, and the core's status is returned.
        if (n_values == 0 && n_refs == 0) return fmi3OK;
        // A plain array and not a std::vector, because std::vector<bool> packs its elements into
        // bits and could not supply the std::span<const bool> that the Boolean setter needs. Its
        // elements start uninitialised for these types; the loop below fills each of them.
        const std::unique_ptr<T[]> copied(new T[n_values]);
        for (std::size_t k = 0; k < n_values; ++k) copied[k] = convert(values + k);
        // The span only borrows `copied`, which lives until the lambda returns, so it is valid for
        // the whole of `write`.
        return static_cast<std::int32_t>(write(core, value_references(refs, n_refs),
                                               std::span<const T>(copied.get(), n_values)));
      });
}

// The Int64 and UInt64 getters: the wide route under the instance's exclusive borrow.
template <class U>
fmi3Status wide_get(fmi3Instance instance, Wide type, const fmi3ValueReference* refs,
                    std::size_t n_refs, U* values, std::size_t n_values) {
  // The name passed to the entry follows from `type`, so the callers below pass the enumerator and
  // not a string. `type` and `U` must agree: Wide::Int64 goes with fmi3Int64 values, Wide::UInt64
  // with fmi3UInt64 values.
  const std::string_view name = type == Wide::Int64 ? "fmi3GetInt64" : "fmi3GetUInt64";
  return capi::entry(instance, {name, GET_MASK}, [&](Component&, fmi::Core& core) -> std::int32_t {
    // The same rule as in `core_get`: an empty request is settled by the counts, and the state is
    // not borrowed for it.
    if (n_refs == 0) return n_values == 0 ? fmi3OK : fmi3Error;
    const std::vector<std::uint32_t> list = value_references(refs, n_refs);
    // The read happens inside `with_state`, and its answer is carried out of the borrow; copying
    // to the host's array comes afterwards and needs no state.
    auto answer =
        core.with_state([&](fmi::CoreState& s) { return capi::read_wide(s, type, list); });
    return copy_out(answer, values, n_values);
  });
}

// The setter counterpart of `wide_get`: one template serves both 64-bit types by turning the
// values into unsigned words and passing `type` along with them.
template <class U>
fmi3Status wide_set(fmi3Instance instance, Wide type, const fmi3ValueReference* refs,
                    std::size_t n_refs, const U* values, std::size_t n_values) {
  const std::string_view name = type == Wide::Int64 ? "fmi3SetInt64" : "fmi3SetUInt64";
  return capi::set_entry(
      instance, name, SET_MASK, refs, n_refs, [&](Component&, fmi::Core& core) -> std::int32_t {
        // Rejects a null array before the loop below reads from it.
        if (n_values != 0 && values == nullptr) return fmi3Error;
        if (n_values == 0 && n_refs == 0) return fmi3OK;
        const std::vector<std::uint32_t> list = value_references(refs, n_refs);
        // Both types travel as unsigned 64-bit words. The conversion keeps the bit pattern, so an
        // Int64 of -1 becomes 0xffffffffffffffff, and `type` tells `write_wide` which of the two
        // types the words came from.
        std::vector<std::uint64_t> words(n_values);
        for (std::size_t k = 0; k < n_values; ++k) words[k] = static_cast<std::uint64_t>(values[k]);
        // References and words are fully copied before the state is borrowed, so `write_wide` does
        // not read the host's arrays.
        return static_cast<std::int32_t>(core.with_state(
            [&](fmi::CoreState& s) { return capi::write_wide(s, type, list, words); }));
      });
}

// The getters and setters of the types without variables.
fmi3Status refused_get(fmi3Instance instance, std::string_view name, std::size_t n_refs,
                       std::size_t n_values) {
  // The call still goes through the entry, so its checks come before the refusal. Neither
  // references nor values are passed in, because `refuse_typed` decides from the two counts alone.
  return capi::entry(instance, {name, GET_MASK}, [&](Component&, fmi::Core&) -> std::int32_t {
    return capi::refuse_typed(n_refs, n_values);
  });
}

// Takes the mask as a parameter because Float32 and the integer types use different ones. The
// references are handed to `set_entry` along with their count, while the values are dropped by the
// callers.
fmi3Status refused_set(fmi3Instance instance, std::string_view name, std::uint32_t mask,
                       const fmi3ValueReference* refs, std::size_t n_refs, std::size_t n_values) {
  return capi::set_entry(
      instance, name, mask, refs, n_refs,
      [&](Component&, fmi::Core&) -> std::int32_t { return capi::refuse_typed(n_refs, n_values); });
}

}  // namespace

extern "C" {

// The lambda picks the core's Int32 read; counts, copying and the empty request are handled by
// `core_get`.
fmi3Status qbx_fmi3GetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, fmi3Int32 values[], size_t nValues) {
  return core_get(
      instance, "fmi3GetInt32", valueReferences, nValueReferences, values, nValues,
      [](fmi::Core& core, const std::vector<std::uint32_t>& list) { return core.get_int32(list); });
}

// Follows the same path as the Int32 getter, with the host's element type deduced as fmi3Boolean
// from `values`.
fmi3Status qbx_fmi3GetBoolean(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                              size_t nValueReferences, fmi3Boolean values[], size_t nValues) {
  return core_get(instance, "fmi3GetBoolean", valueReferences, nValueReferences, values, nValues,
                  [](fmi::Core& core, const std::vector<std::uint32_t>& list) {
                    return core.get_boolean(list);
                  });
}

// FMI hands strings out as pointers, so the text must outlive the call. The component keeps the
// copies in `returned_strings`, and the pointers stay valid until a later call reads successfully
// and clears that list, or the component goes away.
fmi3Status qbx_fmi3GetString(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, fmi3String values[], size_t nValues) {
  return capi::entry(
      instance, {"fmi3GetString", GET_MASK}, [&](Component& c, fmi::Core& core) -> std::int32_t {
        // No early answer for an empty request: it still brings the model up to date.
        auto answer = core.get_string(value_references(valueReferences, nValueReferences));
        // Leaving before the list is cleared keeps the strings of the previous call alive when the
        // read fails.
        if (!answer.ok()) return static_cast<std::int32_t>(answer.status);
        // The strings handed out before are released now, whatever the counts say below.
        c.returned_strings.clear();
        // Room for the whole answer is reserved up front. The pointers handed out below address
        // the character buffers and not the vector's elements, so they would not depend on the
        // vector's own storage either.
        c.returned_strings.reserve(answer.value.size());
        for (const std::string& text : answer.value)
          c.returned_strings.push_back(capi::c_string(text));
        // Compared after the new strings are stored, so a wrong `nValues` is refused with no
        // pointer written, although the earlier strings are already gone.
        if (c.returned_strings.size() != nValues) return fmi3Error;
        // A null array is acceptable only when there is nothing to write; the loop below relies on
        // this check.
        if (values == nullptr) return nValues == 0 ? fmi3OK : fmi3Error;
        // The host gets borrowed pointers; ownership stays with `returned_strings`.
        for (std::size_t k = 0; k < nValues; ++k) values[k] = c.returned_strings[k].get();
        return fmi3OK;
      });
}

// The enumerator selects both the reported function name and the way `read_wide` is called.
fmi3Status qbx_fmi3GetInt64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, fmi3Int64 values[], size_t nValues) {
  return wide_get(instance, Wide::Int64, valueReferences, nValueReferences, values, nValues);
}

// Shares `wide_get` with Int64; `U` is deduced as fmi3UInt64 here.
fmi3Status qbx_fmi3GetUInt64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, fmi3UInt64 values[], size_t nValues) {
  return wide_get(instance, Wide::UInt64, valueReferences, nValueReferences, values, nValues);
}

// Works directly on the native simulation data and leaves the core unused. The counts and null
// pointers are checked by `capi::get_binary`, which also gives the host slot addresses inside this
// instance's state.
fmi3Status qbx_fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                             size_t nValues) {
  return capi::entry(
      instance, {"fmi3GetBinary", GET_MASK}, [&](Component& c, fmi::Core&) -> std::int32_t {
        return capi::get_binary(*c.native->sim_data(), c.native->logger(), valueReferences,
                                nValueReferences, valueSizes, values, nValues);
      });
}

// Answers fmi3Error to every request that the entry lets through. None of the output arrays is
// named or touched, so the host's buffers keep their contents.
fmi3Status qbx_fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference, size_t[],
                                           fmi3ValueReference[], size_t[], fmi3DependencyKind[],
                                           size_t) {
  return capi::entry(instance, {"fmi3GetVariableDependencies", GET_MASK},
                     [](Component&, fmi::Core&) -> std::int32_t { return fmi3Error; });
}

// `T` is named explicitly because it cannot be deduced from the arguments; the conversion is a
// plain read, since both sides hold 32-bit integers.
fmi3Status qbx_fmi3SetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, const fmi3Int32 values[], size_t nValues) {
  return core_set<std::int32_t>(
      instance, "fmi3SetInt32", valueReferences, nValueReferences, values, nValues,
      [](const fmi3Int32* v) { return *v; },
      [](fmi::Core& core, const std::vector<std::uint32_t>& list,
         std::span<const std::int32_t> copied) { return core.set_int32(list, copied); });
}

// Booleans go to the core as bool, one element each, after the host's bytes have been normalised
// by the conversion below.
fmi3Status qbx_fmi3SetBoolean(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                              size_t nValueReferences, const fmi3Boolean values[], size_t nValues) {
  return core_set<bool>(
      instance, "fmi3SetBoolean", valueReferences, nValueReferences, values, nValues,
      // The host's byte as it is: any byte but 0 is true.
      [](const fmi3Boolean* v) {
        // Copying the byte avoids loading it as a bool, which is undefined for a representation
        // other than 0 or 1. A host byte of 2 becomes true this way, and 0 becomes false.
        std::uint8_t byte = 0;
        std::memcpy(&byte, v, 1);
        return byte != 0;
      },
      [](fmi::Core& core, const std::vector<std::uint32_t>& list, std::span<const bool> copied) {
        return core.set_boolean(list, copied);
      });
}

// Each host string is turned into an owned std::string before the core is called, so the core does
// not depend on the host's pointers.
fmi3Status qbx_fmi3SetString(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, const fmi3String values[], size_t nValues) {
  return capi::set_entry(
      instance, "fmi3SetString", SET_MASK, valueReferences, nValueReferences,
      [&](Component&, fmi::Core& core) -> std::int32_t {
        if (nValues != 0 && values == nullptr) return fmi3Error;
        // No early answer for an empty request: the core sees every call.
        std::vector<std::string> texts;
        texts.reserve(nValues);
        for (std::size_t k = 0; k < nValues; ++k) {
          // The lossy conversion takes the C string as it comes, so text that is not valid UTF-8
          // does not by itself make this setter fail.
          texts.push_back(quarbel_simulation_runtime::support::utf8_lossy(values[k]));
        }
        // `texts` may be empty here while the reference list is not, or the other way round; the
        // core's status then becomes the answer.
        return static_cast<std::int32_t>(
            core.set_string(value_references(valueReferences, nValueReferences), texts));
      });
}

// Passes Wide::Int64 with signed values; `wide_set` converts them to words without losing bits.
fmi3Status qbx_fmi3SetInt64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                            size_t nValueReferences, const fmi3Int64 values[], size_t nValues) {
  return wide_set(instance, Wide::Int64, valueReferences, nValueReferences, values, nValues);
}

// The values are already unsigned 64-bit, so the conversion in `wide_set` leaves them unchanged.
fmi3Status qbx_fmi3SetUInt64(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, const fmi3UInt64 values[], size_t nValues) {
  return wide_set(instance, Wide::UInt64, valueReferences, nValueReferences, values, nValues);
}

// Like the Binary getter, this goes round the core. A host can write back only what it read:
// `set_binary` accepts a value whose bytes equal the handle already in the slot and refuses
// anything else.
fmi3Status qbx_fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                             size_t nValueReferences, const size_t valueSizes[],
                             const fmi3Binary values[], size_t nValues) {
  return capi::set_entry(instance, "fmi3SetBinary", SET_MASK, valueReferences, nValueReferences,
                         [&](Component& c, fmi::Core&) -> std::int32_t {
                           return capi::set_binary(*c.native->sim_data(), c.native->logger(),
                                                   valueReferences, nValueReferences, valueSizes,
                                                   values, nValues);
                         });
}

// The types without variables: one getter and one setter each.
#define QBX_REFUSED_TYPE(TYPE, SET_MASK_OF_TYPE)                                                  \
  fmi3Status qbx_fmi3Get##TYPE(fmi3Instance instance, const fmi3ValueReference[],                 \
                               size_t nValueReferences, fmi3##TYPE[], size_t nValues) {           \
    return refused_get(instance, "fmi3Get" #TYPE, nValueReferences, nValues);                     \
  }                                                                                               \
  fmi3Status qbx_fmi3Set##TYPE(fmi3Instance instance, const fmi3ValueReference valueReferences[], \
                               size_t nValueReferences, const fmi3##TYPE[], size_t nValues) {     \
    return refused_set(instance, "fmi3Set" #TYPE, SET_MASK_OF_TYPE, valueReferences,              \
                       nValueReferences, nValues);                                                \
  }
// Each use defines a Get and a Set function, so this one yields qbx_fmi3GetFloat32 and
// qbx_fmi3SetFloat32, which report themselves as fmi3GetFloat32 and fmi3SetFloat32. The mask
// argument applies to the setter; the getter's is fixed in `refused_get`.
QBX_REFUSED_TYPE(Float32, SET_FLOAT_MASK)
QBX_REFUSED_TYPE(Int8, SET_MASK)
QBX_REFUSED_TYPE(UInt8, SET_MASK)
QBX_REFUSED_TYPE(Int16, SET_MASK)
QBX_REFUSED_TYPE(UInt16, SET_MASK)
QBX_REFUSED_TYPE(UInt32, SET_MASK)
#undef QBX_REFUSED_TYPE

}  // extern "C"
