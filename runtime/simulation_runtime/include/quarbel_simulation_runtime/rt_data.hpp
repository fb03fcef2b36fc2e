// Byte-addressed instance memory: the generated-code records of one instance seen as the linear
// address space whose arrangement the driver's Layout fixes.
//
// Model memory is addressed by unsigned 32-bit byte addresses; a unit is 4 bytes of it (unit u
// covers addresses 4u to 4u + 3). A table of regions, sorted by start, maps address ranges onto
// the arrays and fields of the instance records (and onto per-instance words kept beside the
// process-wide values generated code reads by name); every address no region covers lives in a
// flat byte store at the byte whose index equals the address. A page map gives constant-time
// access to most of it: one 16-bit page number per unit, and per page a host base biased so that
// base + address is the host location of the address (null: the page is a view or otherwise not
// addressable in place, and the access takes the slow path).
//
// Range ends are computed in 64 bits everywhere: a range that runs past the flat store, or past
// 2^32, fails with "SimData read out of range" or "SimData write out of range" and is never
// wrapped round. An error does not undo bytes that earlier pieces of the same call have already
// transferred.
//
// An RtData belongs to one instance and is used only by the thread that currently runs the
// instance; it has no lock. Its regions hold raw pointers into the instance's records: rebuild
// them (build_regions) after anything reallocates a mapped array (the synchronous-clock
// initialisation does, for the clock arrays).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/abi.h"

namespace quarbel_simulation_runtime::data {

// How the addresses of a region map onto its storage.
enum class RegionKind : std::uint64_t {
  // Contiguous storage: address start + k is byte k of the storage.
  Plain = 0,
  // The SAMPLE_INFO records: 16 bytes per sample, its start and then its interval.
  SampleView = 1,
  // The BASECLOCK_DATA records: 40 bytes per base clock, clockReal0, clockReal1, clockReal2
  // (8 bytes each), clockInt2, clockInt0, clockInt1 (4 bytes each) and a 4-byte hole.
  BaseClockView = 2,
  // The SUBCLOCK_DATA records of one base clock: 24 bytes per sub-clock, subReal0, subReal1
  // (8 bytes each), subInt0 and a 4-byte hole.
  SubClockView = 3,
  // The start values of the real variables: 8 bytes per real scalar, read through the
  // (variable number, element index) map and the start attribute of the variable's record.
  RealStartView = 4,
  // No storage: every byte reads 0, writes are accepted and dropped.
  ZeroView = 5,
};

struct Region {
  RegionKind kind = RegionKind::Plain;
  // The storage; for a view the first record of the array it shows; null for ZeroView.
  void* storage = nullptr;
  // RealStartView only: the realElementMap of SIM_STATE (variable number, element index).
  const std::int64_t* element_map = nullptr;
  std::uint32_t start = 0;  // first address
  std::uint32_t end = 0;    // address after the last byte
};

// The sizes of the areas behind the Layout that the instance's assembly fixes: the two
// data-reconciliation matrices (columns, rows), the 8-byte words of the three optimization
// Jacobian areas and of the adjoint-Jacobian area.
struct ExtraSizes {
  std::array<std::array<std::uint32_t, 2>, 2> recon_shape{};
  std::array<std::uint32_t, 3> optimization_words{};
  std::uint32_t adjoint_words = 0;
};

// What the engine assembly fixes for one instance beside its Layout: the sizes of the areas
// behind it, the mask of the linearization Jacobians (bit 0: Jacobian A usable, bits 1 to 3:
// B, C and D initialised) and whether the optimization description is wanted. Every instance
// keeps its own (its engine holds them); a fresh record is all 0 and false.
struct AssemblyWords {
  ExtraSizes sizes;
  std::uint8_t sym_mask = 0;
  bool optimization_asked = false;
};

// The Jacobian record at index of the instance's Jacobian array; null for a negative index, an
// index past the array (max(numberOfJacobians, 1) records) or no array.
JACOBIAN_DATA* jacobian_at(const SIM_DATA* data, std::int64_t index);

// The start addresses of the eleven areas behind the Layout, then the end of the last one:
// input, output, data-reconciliation, setc and setb values (MODEL_DATA counts, a negative count
// taken as 0), the two reconciliation matrices, the optimization areas A, B and C, the adjoint
// area. The first is the Layout's context_off + 16. In 64 bits: an end past 2^32 is not wrapped.
using ExtraStarts = std::array<std::uint64_t, 12>;
ExtraStarts extra(const quarbel_sim_meta::Layout& layout, const MODEL_DATA* model,
                  const ExtraSizes& sizes);

class RtData {
 public:
  // A zero-filled flat store of that many bytes and no regions.
  explicit RtData(std::size_t flat_length);
  RtData(const RtData&) = delete;
  RtData& operator=(const RtData&) = delete;

  // Replaces the region table (sorted by start, stably) and rebuilds the page map. The map is
  // given up (every access takes the slow path) when a region's start or end is not a multiple
  // of 4, when two regions overlap, when it would need more than 65,535 pages or cover no unit;
  // a region that ends beyond the flat store ends the map at the last unit before it.
  void install(std::vector<Region> regions);

  // The page map; none while there is none.
  std::optional<quarbel_sim_meta::driver::PageMap> direct_map() const { return view_; }

  // The fast path: the host location of [address, address + length) when the page map serves
  // it in place, else null.
  std::byte* fast(std::uint32_t address, std::size_t length) const noexcept {
    if (!view_) return nullptr;
    const std::uint64_t first = address / 4u;
    const std::uint64_t last =
        (std::uint64_t{address} + (length == 0 ? 1u : length) - 1u) / 4u;
    if (last >= map_units_) return nullptr;
    const std::uint16_t page = unit_pages_[first];
    if (unit_pages_[last] != page) return nullptr;
    std::byte* const base = page_bases_[page];
    if (base == nullptr) return nullptr;
    return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(base) + address);
  }

  // Reads or writes through the fast path, else the slow path.
  quarbel::Status read(std::uint32_t address, std::span<std::byte> destination) {
    if (std::byte* p = fast(address, destination.size())) {
      copy_in_place(destination.data(), p, destination.size());
      return {};
    }
    return read_slow(address, destination);
  }
  quarbel::Status write(std::uint32_t address, std::span<const std::byte> source) {
    if (std::byte* p = fast(address, source.size())) {
      copy_in_place(p, source.data(), source.size());
      return {};
    }
    return write_slow(address, source);
  }

  // The slow paths: the range is split at region boundaries, each piece served by the fast path
  // when it can be, else by its region's kind (or the flat store). Errors: "SimData read out of
  // range", "SimData write out of range", "SimData sample read is not a whole number of 8-byte
  // slots", "SimData sample write is not a whole number of 8-byte slots", "SimData start read is
  // not a whole number of 8-byte slots", "SimData start write is not a whole number of 8-byte
  // slots", "SimData clock access is not a whole clock field".
  quarbel::Status read_slow(std::uint32_t address, std::span<std::byte> destination) const;
  quarbel::Status write_slow(std::uint32_t address, std::span<const std::byte> source);

  // The host location of [address, address + length) when it can be reached in place as one
  // contiguous block: through the page map, inside one Plain region, or wholly inside the flat
  // store; else null.
  std::byte* span(std::uint32_t address, std::size_t length);

  std::span<const Region> regions() const { return regions_; }
  std::span<std::byte> flat() { return flat_; }
  std::size_t page_count() const { return page_bases_.size(); }

 private:
  // One 4- or 8-byte move, else a byte copy.
  static void copy_in_place(void* to, const void* from, std::size_t n) noexcept {
    if (n == 8) {
      std::memcpy(to, from, 8);
    } else if (n == 4) {
      std::memcpy(to, from, 4);
    } else if (n != 0) {
      std::memcpy(to, from, n);
    }
  }

  struct Piece;
  Piece locate(std::uint32_t address, std::size_t length) const;

  std::optional<quarbel_sim_meta::driver::PageMap> view_;
  std::vector<std::byte> flat_;
  std::vector<Region> regions_;
  std::vector<std::uint16_t> unit_pages_;
  std::vector<std::byte*> page_bases_;
  std::uint64_t map_units_ = 0;
};

// Rebuilds the region table and the page map of rt from the instance's records and its Layout
// (which the records' counts built), with the sizes of the areas behind the Layout. Negative
// counts are taken as 0; a region of length 0, without storage, or whose end would pass 2^32 is
// not added. The terminate word, the nonlinear failure word and the zero-crossing tolerance are
// the instance's own (support::term_word, nls::failure_slot, operators::zc_tolerance_slot),
// created here when the instance has none yet.
void build_regions(RtData& rt, SIM_DATA* data, const quarbel_sim_meta::Layout& layout,
                   const ExtraSizes& sizes);

// The region table that build_regions installs, unsorted.
std::vector<Region> instance_regions(SIM_DATA* data, const quarbel_sim_meta::Layout& layout,
                                     const ExtraSizes& sizes);

}  // namespace quarbel_simulation_runtime::data
