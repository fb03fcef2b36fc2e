/*
 * Maps a 32-bit linear address space onto the simulation's native C structures and a flat byte
 * store. instance_regions lists which address range belongs to which array or record, and install
 * sorts those regions and builds a page map over them where their alignment and order allow it.
 * Reads and writes that reach the slow paths are cut into pieces by locate, and each piece is
 * copied directly or translated field by field when the native record is laid out differently. The
 * regions and the page map hold raw pointers into the instance, so the regions have to be built
 * again whenever that storage moves.
 */
#include "quarbel_simulation_runtime/rt_data.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/operators.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/sync.hpp"

namespace quarbel_simulation_runtime::data {

using quarbel_sim_meta::Layout;

namespace {

// One past the last 32-bit address, kept in 64 bits so that address plus length can be compared
// with it without wrapping.
constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;
// The map stores page numbers in 16 bits, so pages are numbered 0 to 65534 at most.
constexpr std::uint64_t MAX_PAGES = 65535;

constexpr const char* READ_RANGE = "SimData read out of range";
constexpr const char* WRITE_RANGE = "SimData write out of range";
constexpr const char* SAMPLE_READ = "SimData sample read is not a whole number of 8-byte slots";
constexpr const char* SAMPLE_WRITE = "SimData sample write is not a whole number of 8-byte slots";
constexpr const char* START_READ = "SimData start read is not a whole number of 8-byte slots";
constexpr const char* START_WRITE = "SimData start write is not a whole number of 8-byte slots";
constexpr const char* CLOCK_FIELD = "SimData clock access is not a whole clock field";

// A negative count becomes 0 here; a plain cast would turn it into a huge length.
std::uint64_t count(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0u; }

// ---- Clock views: the field at a position of a record's view, or a 4-byte hole.

struct ClockField {
  std::size_t size;    // 8 or 4
  std::ptrdiff_t at;   // byte offset in the record; -1 for a hole
};

// The 40-byte view holds three 8-byte reals at 0, 8 and 16, three 4-byte integers at 24, 28 and
// 32, and a hole at 36. Going through offsetof keeps the view independent of the native record's
// field order and padding.
ClockField base_clock_field(std::uint64_t p) {
  switch (p) {
    case 0: return {8, offsetof(BASECLOCK_DATA, clockReal0)};
    case 8: return {8, offsetof(BASECLOCK_DATA, clockReal1)};
    case 16: return {8, offsetof(BASECLOCK_DATA, clockReal2)};
    // The view puts clockInt2 ahead of clockInt0 and clockInt1, so these three cannot be copied as
    // one block in index order.
    case 24: return {4, offsetof(BASECLOCK_DATA, clockInt2)};
    case 28: return {4, offsetof(BASECLOCK_DATA, clockInt0)};
    case 32: return {4, offsetof(BASECLOCK_DATA, clockInt1)};
    default: return {4, -1};  // the hole, or a step that starts inside an 8-byte field
  }
}

// The 24-byte view has 20 bytes of fields and a 4-byte hole at 20.
ClockField sub_clock_field(std::uint64_t p) {
  switch (p) {
    case 0: return {8, offsetof(SUBCLOCK_DATA, subReal0)};
    case 8: return {8, offsetof(SUBCLOCK_DATA, subReal1)};
    case 16: return {4, offsetof(SUBCLOCK_DATA, subInt0)};
    default: return {4, -1};
  }
}

// Walks [offset, offset + n) of a clock view field by field; move(record byte, view byte, size)
// moves one field, hole(view byte) one hole. A field cut by the end of the range fails.
template <class Move, class Hole>
quarbel::Status walk_clock(const Region& r, std::uint64_t offset, std::size_t n, Move&& move,
                           Hole&& hole) {
  const bool base = r.kind == RegionKind::BaseClockView;
  // The stride in the view and the size of the native record are separate numbers; the first
  // divides the address, the second steps through storage.
  const std::uint64_t stride = base ? 40 : 24;
  const std::size_t record_size = base ? sizeof(BASECLOCK_DATA) : sizeof(SUBCLOCK_DATA);
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t o = offset + done;
    // For a base clock, offset 64 is record 64 / 40 = 1 at position 64 % 40 = 24, which is
    // clockInt2 of the second record.
    const ClockField f = base ? base_clock_field(o % stride) : sub_clock_field(o % stride);
    // Fields before the cut one have already been moved when this fails, so a failed write can be
    // partly done.
    if (f.size > n - done) return quarbel::fail(CLOCK_FIELD);
    if (f.at < 0) {
      hole(done);
    } else {
      std::byte* record = static_cast<std::byte*>(r.storage) + (o / stride) * record_size;
      move(record + f.at, done, f.size);
    }
    done += f.size;
  }
  return {};
}

// ---- Real start view.

// The element count of an attribute array (sizes below 0 count as 0, saturating); 0 when absent.
std::uint64_t elements_of(const AttributeArray& a) {
  if (a.elements == nullptr || a.dimSizes == nullptr || a.dimCount < 1) return 0;
  std::uint64_t total = 1;
  for (std::int32_t i = 0; i < a.dimCount; ++i) {
    const std::uint64_t size = a.dimSizes[i] > 0 ? static_cast<std::uint64_t>(a.dimSizes[i]) : 0;
    // Testing by division avoids the overflow itself. A later dimension of 0 still brings a
    // saturated total back to 0.
    if (size != 0 && total > std::numeric_limits<std::uint64_t>::max() / size) {
      total = std::numeric_limits<std::uint64_t>::max();
    } else {
      total *= size;
    }
  }
  return total;
}

// Reads one start value through the element map, whose entries are pairs of variable record and
// element within it. The record number is used unchecked; element_map_valid vouches for it before
// the region is added.
double start_word(const Region& r, std::uint64_t entry) {
  const auto* records = static_cast<const STATIC_REAL_DATA*>(r.storage);
  const std::int64_t variable = r.element_map[2 * entry];
  const std::int64_t element = r.element_map[2 * entry + 1];
  const AttributeArray& start = records[variable].start;
  const std::uint64_t total = elements_of(start);
  // A variable without a start array reads as 0.0.
  if (total == 0) return 0.0;
  // One start value serves every element of the variable.
  const std::uint64_t index = total == 1 ? 0 : static_cast<std::uint64_t>(element);
  // With a single start value the element number is irrelevant, even a negative one; otherwise a
  // negative element reads as 0.0.
  if (element < 0 && total != 1) return 0.0;
  return index < total ? static_cast<const double*>(start.elements)[index] : 0.0;
}

// Writes one start value, first growing or shrinking the variable's array to its scalar count so
// that the element has a place of its own. An element outside the resulting array is dropped
// without an error.
void set_start_word(const Region& r, std::uint64_t entry, double value) {
  auto* records = static_cast<STATIC_REAL_DATA*>(r.storage);
  const std::int64_t variable = r.element_map[2 * entry];
  const std::int64_t element = r.element_map[2 * entry + 1];
  STATIC_REAL_DATA& record = records[variable];
  const std::uint64_t have = elements_of(record.start);
  // The resize takes an int count and raises beyond it: sizes it cannot take are left alone.
  const auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // For example, a variable with 4 scalars and 1 start value is resized to 4, while one that
  // already has 4 is written directly.
  if (record.scalarCount > 0 && have != static_cast<std::uint64_t>(record.scalarCount) &&
      static_cast<std::uint64_t>(record.scalarCount) <= int_max && have <= int_max) {
    // A single start value served every element: the elements the resize adds keep it.
    const double single = have == 1 ? static_cast<const double*>(record.start.elements)[0] : 0.0;
    real_array_ensure_size(&record.start, record.scalarCount);
    // With start {2.5} and 4 scalars, the array becomes {2.5, 2.5, 2.5, 2.5} before the write, so
    // setting element 2 to 7 leaves the other three reading 2.5 as before.
    if (have == 1) {
      auto* grown = static_cast<double*>(record.start.elements);
      const std::uint64_t now = elements_of(record.start);
      for (std::uint64_t k = 1; k < now; ++k) grown[k] = single;
    }
  }
  // Counted again because the resize may have changed the size, or may have been skipped.
  const std::uint64_t total = elements_of(record.start);
  if (element >= 0 && static_cast<std::uint64_t>(element) < total) {
    static_cast<double*>(record.start.elements)[element] = value;
  }
}

}  // namespace

// ---- The region table and the page map.

RtData::RtData(std::size_t flat_length) : flat_(flat_length) {}

// Takes over the regions and tries to build the page map from them. Each 4-byte unit of the flat
// length gets a page number, and each page has a base to which the full address is added. An early
// return leaves no view, but regions_ is already set, so locate still works.
void RtData::install(std::vector<Region> regions) {
  std::stable_sort(regions.begin(), regions.end(),
                   [](const Region& a, const Region& b) { return a.start < b.start; });
  regions_ = std::move(regions);
  // The old view is dropped before the arrays it points into, and before any return below, so that
  // no stale map outlives its regions.
  view_.reset();
  unit_pages_.clear();
  page_bases_.clear();
  map_units_ = 0;

  const std::uint64_t units = flat_.size() / 4;
  std::vector<std::uint16_t> map(units, 0);
  std::vector<std::byte*> pages;
  std::uint64_t cursor = 0;
  std::uint64_t length = units;
  bool too_many = false;
  // A new page over [from, to) with that base.
  auto page = [&](std::uint64_t from, std::uint64_t to, std::byte* base) {
    if (from >= to) return;
    if (pages.size() >= MAX_PAGES) {
      too_many = true;
      return;
    }
    // One page covers a whole run of units whatever its length, so the page count follows the
    // number of regions and gaps, not the size of the data.
    std::fill(map.begin() + static_cast<std::ptrdiff_t>(from),
              map.begin() + static_cast<std::ptrdiff_t>(to),
              static_cast<std::uint16_t>(pages.size()));
    pages.push_back(base);
  };
  bool stopped = false;
  for (const Region& r : regions_) {
    // Units are 4 bytes, so an edge that is not a multiple of 4 cannot be mapped. Overlapping
    // regions are refused as well, since a unit can belong to one page only.
    if (r.start % 4 != 0 || r.end % 4 != 0 || r.start / 4 < cursor || r.end < r.start) return;
    const std::uint64_t first = r.start / 4, end = r.end / 4;
    if (end > units) {
      // The map is cut short at a region that runs past the flat length. With 100 units, 20 of
      // them covered, and a region over units 30 to 110, the gap 20 to 30 is still mapped and the
      // map ends at 30.
      const std::uint64_t to = std::min(first, units);
      page(cursor, to, flat_.data());
      length = std::max(cursor, to);
      stopped = true;
      break;
    }
    page(cursor, first, flat_.data());
    // Views keep a null base, because their bytes do not exist in native memory in that form.
    std::byte* base = nullptr;
    if (r.kind == RegionKind::Plain) {
      // The region's start is subtracted in advance, so base plus address lands in storage:
      // storage 5000 and start 200 give 4800, and address 208 gives 5008. Integers are used
      // because the base itself may lie outside the array.
      base = reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(r.storage) -
                                          std::uintptr_t{r.start});
    }
    page(first, end, base);
    cursor = std::max(cursor, end);
    if (too_many) return;
  }
  // The tail after the last region belongs to the flat store, unless the map was cut short.
  if (!stopped) page(cursor, units, flat_.data());
  if (too_many || length == 0) return;
  map.resize(length);
  unit_pages_ = std::move(map);
  page_bases_ = std::move(pages);
  map_units_ = length;
  // The view points into the two member vectors, so it is made only after they have received their
  // final buffers.
  view_ = quarbel_sim_meta::driver::PageMap{unit_pages_.data(), map_units_, page_bases_.data()};
}

// A piece of a range: its length and the region it lies in (null: the flat store).
struct RtData::Piece {
  std::size_t length;
  const Region* region;
};

// Finds the longest piece from address that stays in one region or in one gap between regions. It
// relies on the regions being sorted and not overlapping, so that their ends ascend too.
RtData::Piece RtData::locate(std::uint32_t address, std::size_t length) const {
  // The first region whose end lies beyond the address.
  std::size_t lo = 0, hi = regions_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (regions_[mid].end > address) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const std::uint64_t end = std::uint64_t{address} + length;
  // Nothing ends beyond the address, so the whole remainder is flat.
  if (lo == regions_.size()) return {length, nullptr};
  const Region& r = regions_[lo];
  // With a region over 100 to 120, 16 bytes from 112 give a piece of 8 in the region.
  if (address >= r.start) return {static_cast<std::size_t>(std::min<std::uint64_t>(end, r.end) - address), &r};
  // In a gap the piece stops at the next region: 16 bytes from 92 before a region at 100 give 8
  // flat bytes first, and the caller asks again from 100.
  return {static_cast<std::size_t>(std::min<std::uint64_t>(end, r.start) - address), nullptr};
}

// Reads a range piece by piece. On failure the pieces before the bad one are already in the
// destination.
quarbel::Status RtData::read_slow(std::uint32_t address, std::span<std::byte> destination) const {
  std::uint64_t a = address;
  std::size_t done = 0;
  const std::size_t n = destination.size();
  // The test comes last so that an empty range is still checked once against the bounds.
  do {
    // The position is 64 bits wide, so a range running past the last address is caught here and
    // does not wrap to 0.
    if (a >= ADDRESS_SPACE) return quarbel::fail(READ_RANGE);
    const auto at = static_cast<std::uint32_t>(a);
    const Piece piece = locate(at, n - done);
    std::byte* out = destination.data() + done;
    if (std::byte* p = fast(at, piece.length)) {
      copy_in_place(out, p, piece.length);
    } else if (piece.region == nullptr) {
      // The flat store may be shorter than the address space, so the end of each flat piece is
      // checked against it.
      if (a + piece.length > flat_.size()) return quarbel::fail(READ_RANGE);
      copy_in_place(out, flat_.data() + a, piece.length);
    } else {
      const Region& r = *piece.region;
      const std::uint64_t offset = a - r.start;
      switch (r.kind) {
        case RegionKind::Plain:
          copy_in_place(out, static_cast<const std::byte*>(r.storage) + offset, piece.length);
          break;
        case RegionKind::SampleView: {
          // Both the position within the view and the piece length must be multiples of 8, since
          // each slot is one field of a SAMPLE_INFO.
          if (piece.length % 8 != 0 || offset % 8 != 0) return quarbel::fail(SAMPLE_READ);
          const auto* samples = static_cast<const SAMPLE_INFO*>(r.storage);
          for (std::size_t k = 0; k < piece.length; k += 8) {
            const std::uint64_t p = offset + k;
            const SAMPLE_INFO& s = samples[p / 16];
            // Each sample takes 16 bytes in the view, start then interval: offset 40 is sample 2,
            // and 40 % 16 = 8 picks its interval.
            std::memcpy(out + k, p % 16 == 0 ? &s.start : &s.interval, 8);
          }
          break;
        }
        case RegionKind::BaseClockView:
        case RegionKind::SubClockView: {
          auto status = walk_clock(
              r, offset, piece.length,
              [&](const std::byte* field, std::size_t k, std::size_t size) {
                std::memcpy(out + k, field, size);
              },
              [&](std::size_t k) { std::memset(out + k, 0, 4); });
          if (!status) return status;
          break;
        }
        case RegionKind::RealStartView: {
          if (piece.length % 8 != 0 || offset % 8 != 0) return quarbel::fail(START_READ);
          for (std::size_t k = 0; k < piece.length; k += 8) {
            const double v = start_word(r, (offset + k) / 8);
            std::memcpy(out + k, &v, 8);
          }
          break;
        }
        // These addresses have a place in the layout but no native data behind them, so they read
        // as zero.
        case RegionKind::ZeroView:
        default:
          if (piece.length != 0) std::memset(out, 0, piece.length);
          break;
      }
    }
    done += piece.length;
    a += piece.length;
  } while (done < n);
  return {};
}

// The counterpart of read_slow, with the same pieces and checks. Nothing is rolled back: pieces
// written before a failure stay written.
quarbel::Status RtData::write_slow(std::uint32_t address, std::span<const std::byte> source) {
  std::uint64_t a = address;
  std::size_t done = 0;
  const std::size_t n = source.size();
  do {
    if (a >= ADDRESS_SPACE) return quarbel::fail(WRITE_RANGE);
    const auto at = static_cast<std::uint32_t>(a);
    const Piece piece = locate(at, n - done);
    const std::byte* in = source.data() + done;
    if (std::byte* p = fast(at, piece.length)) {
      copy_in_place(p, in, piece.length);
    } else if (piece.region == nullptr) {
      if (a + piece.length > flat_.size()) return quarbel::fail(WRITE_RANGE);
      copy_in_place(flat_.data() + a, in, piece.length);
    } else {
      const Region& r = *piece.region;
      const std::uint64_t offset = a - r.start;
      switch (r.kind) {
        case RegionKind::Plain:
          copy_in_place(static_cast<std::byte*>(r.storage) + offset, in, piece.length);
          break;
        case RegionKind::SampleView: {
          if (piece.length % 8 != 0 || offset % 8 != 0) return quarbel::fail(SAMPLE_WRITE);
          auto* samples = static_cast<SAMPLE_INFO*>(r.storage);
          for (std::size_t k = 0; k < piece.length; k += 8) {
            const std::uint64_t p = offset + k;
            SAMPLE_INFO& s = samples[p / 16];
            std::memcpy(p % 16 == 0 ? &s.start : &s.interval, in + k, 8);
          }
          break;
        }
        case RegionKind::BaseClockView:
        case RegionKind::SubClockView: {
          // Bytes aimed at a hole are skipped, but they still count towards the range, so a whole
          // record can be written back as it was read.
          auto status = walk_clock(
              r, offset, piece.length,
              [&](std::byte* field, std::size_t k, std::size_t size) {
                std::memcpy(field, in + k, size);
              },
              [](std::size_t) {});
          if (!status) return status;
          break;
        }
        case RegionKind::RealStartView: {
          if (piece.length % 8 != 0 || offset % 8 != 0) return quarbel::fail(START_WRITE);
          for (std::size_t k = 0; k < piece.length; k += 8) {
            double v;
            std::memcpy(&v, in + k, 8);
            // Each slot is written on its own, as the first write to a variable may resize its
            // start array.
            set_start_word(r, (offset + k) / 8, v);
          }
          break;
        }
        // Writes to addresses without native data are accepted and dropped.
        case RegionKind::ZeroView:
        default:
          break;
      }
    }
    done += piece.length;
    a += piece.length;
  } while (done < n);
  return {};
}

// Gives a direct pointer to the range, or null when its bytes are not contiguous in native memory.
// Callers need to handle null, for instance by going through a read or write that translates.
std::byte* RtData::span(std::uint32_t address, std::size_t length) {
  if (std::byte* p = fast(address, length)) return p;
  const std::uint64_t end = std::uint64_t{address} + length;
  const Piece piece = locate(address, length);
  if (piece.length != length) return nullptr;  // the range leaves its region or the flat store
  if (piece.region != nullptr) {
    // A view's bytes are produced on access, so there is no memory to point at.
    if (piece.region->kind != RegionKind::Plain) return nullptr;
    return static_cast<std::byte*>(piece.region->storage) + (address - piece.region->start);
  }
  if (end > flat_.size()) return nullptr;
  return flat_.data() + address;
}

// ---- The areas behind the Layout.

JACOBIAN_DATA* jacobian_at(const SIM_DATA* data, std::int64_t index) {
  const SIM_STATE* s = data->state;
  if (index < 0 || s->jacobians == nullptr) return nullptr;
  // The limit is at least 1, so index 0 passes even when the model counts no Jacobians.
  if (index >= std::max<std::int64_t>(data->model->numberOfJacobians, 1)) return nullptr;
  return &s->jacobians[index];
}

// Computes the starts of the eleven areas that follow the Layout, plus the end of the last one. A
// model's counts and the given sizes fix every start, so all users have to pass the same sizes to
// agree on the addresses.
ExtraStarts extra(const Layout& layout, const MODEL_DATA* model, const ExtraSizes& sizes) {
  const auto matrix = [](const std::array<std::uint32_t, 2>& shape) {
    return std::uint64_t{shape[0]} * shape[1];
  };
  std::array<std::uint64_t, 11> words{};
  // With no model the first five areas have length 0 and the rest keep their sizes.
  if (model != nullptr) {
    words[0] = count(model->numberOfInputVariables);
    words[1] = count(model->numberOfOutputVariables);
    words[2] = count(model->numberOfDataReconciliationVariables);
    words[3] = count(model->numberOfSetcVariables);
    words[4] = count(model->numberOfSetbVariables);
  }
  words[5] = matrix(sizes.recon_shape[0]);
  words[6] = matrix(sizes.recon_shape[1]);
  words[7] = sizes.optimization_words[0];
  words[8] = sizes.optimization_words[1];
  words[9] = sizes.optimization_words[2];
  words[10] = sizes.adjoint_words;
  ExtraStarts starts{};
  starts[0] = std::uint64_t{layout.context_off} + 16;
  // Every area is counted in 8-byte words. With context_off 1000, 2 inputs and 1 output, the
  // starts are 1016, 1032 and 1040.
  for (std::size_t i = 0; i < words.size(); ++i) starts[i + 1] = starts[i] + 8 * words[i];
  return starts;
}

namespace {

// Collects the regions of one instance; a region of length 0, without storage or passing 2^32
// is left out.
class Regions {
 public:
  void add(std::uint64_t start, std::uint64_t length, void* storage,
           RegionKind kind = RegionKind::Plain, const std::int64_t* element_map = nullptr) {
    if (length == 0 || start + length > ADDRESS_SPACE) return;
    // A null array is left out, so its addresses fall to the flat store; a zero view has no
    // storage by design and is kept.
    if (storage == nullptr && kind != RegionKind::ZeroView) return;
    regions_.push_back(Region{kind, storage, element_map, static_cast<std::uint32_t>(start),
                              static_cast<std::uint32_t>(start + length)});
  }
  void zero(std::uint64_t start, std::uint64_t length) {
    add(start, length, nullptr, RegionKind::ZeroView);
  }
  std::vector<Region> take() { return std::move(regions_); }

 private:
  std::vector<Region> regions_;
};

// A Jacobian's forward seeds and results packed from start, when both exist and fit before the
// area's end.
void add_forward(Regions& out, const JACOBIAN_DATA* j, std::uint64_t start, std::uint64_t end) {
  if (j == nullptr || j->forwardSeeds == nullptr || j->forwardResults == nullptr) return;
  const std::uint64_t seeds = 8 * j->columnCount, results = 8 * j->rowCount;
  // The products above may have wrapped for a huge count, so the counts are tested before the
  // products are used. Within the limit the sum fits easily in 64 bits.
  if (j->columnCount > ADDRESS_SPACE || j->rowCount > ADDRESS_SPACE ||
      start + seeds + results > end) {
    return;
  }
  // Seeds take the first 8 bytes per column and results follow; jac hands out addresses by the
  // same rule.
  out.add(start, seeds, j->forwardSeeds);
  out.add(start + seeds, results, j->forwardResults);
}

// Every real scalar's entry of the element map names a real variable record.
bool element_map_valid(const MODEL_DATA* m, const std::int64_t* map, std::uint64_t scalars) {
  if (map == nullptr || m->realVarInfo == nullptr) return false;
  const std::int64_t records = m->numberOfRealVariables;
  for (std::uint64_t i = 0; i < scalars; ++i) {
    // Only the record half of each pair is tested. The element half is compared with the array's
    // size on each access.
    if (map[2 * i] < 0 || map[2 * i] >= records) return false;
  }
  return true;
}

}  // namespace

// Lists where every native array of the instance appears in the address space. Absent arrays
// simply add nothing, and the result is unsorted, as install does the sorting.
std::vector<Region> instance_regions(SIM_DATA* data, const Layout& l, const ExtraSizes& sizes) {
  Regions out;
  if (data == nullptr || data->model == nullptr || data->state == nullptr) return out.take();
  MODEL_DATA* m = data->model;
  SIM_STATE* s = data->state;
  SIM_SLOT* now = data->slots != nullptr ? data->slots[0] : nullptr;
  // The second ring slot is touched only when the ring has more than one.
  SIM_SLOT* previous = data->slots != nullptr && SIZERINGBUFFER > 1 ? data->slots[1] : nullptr;
  const std::uint64_t reals = count(m->realScalarCount), ints = count(m->integerScalarCount),
                      bools = count(m->booleanScalarCount);

  // Values, parameters and pre values.
  if (now != nullptr) {
    out.add(0, 8, &now->time);
    out.add(l.real_off, 8 * reals, now->realValues);
    out.add(l.int_var_off, 4 * ints, now->integerValues);
    out.add(l.bool_var_off, 4 * bools, now->booleanValues);
  }
  out.add(l.real_param_off, 8 * count(m->realParamScalarCount), s->realParamValues);
  out.add(l.int_param_off, 4 * count(m->integerParamScalarCount), s->integerParamValues);
  out.add(l.bool_param_off, 4 * count(m->booleanParamScalarCount), s->booleanParamValues);
  // Strings and external objects take 4 bytes each here and are shown as zero, so their native
  // values are not reachable through these addresses.
  out.zero(l.string_var_off, 4 * count(m->stringScalarCount));
  out.zero(l.string_param_off, 4 * count(m->stringParamScalarCount));
  out.zero(l.ext_object_off, 4 * count(m->numberOfExternalObjects));
  out.add(l.pre_real_off, 8 * reals, s->realPreValues);
  out.add(l.pre_int_off, 4 * ints, s->integerPreValues);
  out.add(l.pre_bool_off, 4 * bools, s->booleanPreValues);
  // Without the old-real option the Layout gives that copy no room.
  if (previous != nullptr && l.options.old_real != 0) {
    out.add(l.old_real_off, 8 * reals, previous->realValues);
  }

  // The control block.
  out.add(l.terminate_off, 4, support::term_word(data));
  out.add(std::uint64_t{l.terminate_off} + 4, 4, &s->firstDriverFlag);
  out.add(l.initial_off, 4, &s->initialPhaseFlag);
  out.add(std::uint64_t{l.terminate_off} + 40, 4, &s->secondDriverFlag);
  out.add(l.lambda_off, 8, &s->lambda);
  out.add(l.failed_nls_off, 4, nls::failure_slot(data));

  // Samples, zero crossings and relations.
  const std::uint64_t samples = std::min<std::uint64_t>(l.sample_count, count(m->numberOfTimeEvents));
  out.add(l.sample_off, 16 * samples, m->sampleSpecs, RegionKind::SampleView);
  out.add(l.sample_active_off, 4 * samples, s->sampleDueFlags);
  const std::uint64_t zc = std::min<std::uint64_t>(l.zc_count, count(m->numberOfEventIndicators));
  out.add(l.zc_off, 8 * zc, s->zeroCrossingValues);
  out.add(l.zc_pre_off, 8 * zc, s->zeroCrossingPreValues);
  out.add(l.zc_spare_off, 8 * zc, s->zeroCrossingSavedValues);
  const std::uint64_t rel = std::min<std::uint64_t>(l.relation_count, count(m->numberOfRelations));
  out.add(l.relation_off, 4 * rel, s->relationValues);
  out.add(l.relation_stored_off, 4 * rel, s->relationSavedValues);
  out.add(l.relation_pre_off, 4 * rel, s->relationPreValues);
  out.add(l.relation_settled_off, 4 * rel, s->fourthRelationArray);
  out.add(l.relation_marked_off, 4 * rel, s->fifthRelationArray);
  out.add(l.relation_mark_off, 4, &s->thirdDriverFlag);

  // Jacobian vectors: the state sets' packed in set order, then the ODE Jacobian.
  std::uint64_t at = l.state_set_jac_off;
  const std::uint64_t state_set_end = l.jac_a_off;
  if (s->stateSets != nullptr) {
    for (std::int64_t i = 0; i < m->numberOfStateSets; ++i) {
      const JACOBIAN_DATA* j = jacobian_at(data, s->stateSets[i].jacobianIndex);
      if (j == nullptr) continue;
      add_forward(out, j, at, state_set_end);
      // The position advances even if add_forward left the set out, so that later sets keep their
      // addresses. A set with 2 columns and 3 rows moves it by 40 bytes.
      at += 8 * (j->columnCount + j->rowCount);
    }
  }
  if (data->callbacks != nullptr) {
    add_forward(out, jacobian_at(data, data->callbacks->odeJacobianIndex), l.jac_a_off,
                l.math_event_off);
  }

  out.add(l.math_event_off,
          8 * std::min<std::uint64_t>(l.math_event_count, count(m->numberOfMathEvents)),
          s->eventOperandValues);
  out.add(l.zc_tolerance_off, 8, operators::zc_tolerance_slot(data));
  // start_word and set_start_word index the records without a check, so the whole map is verified
  // once before the view is offered.
  if (element_map_valid(m, s->realElementMap, reals)) {
    out.add(l.real_start_off, 8 * reals, m->realVarInfo, RegionKind::RealStartView,
            s->realElementMap);
  }
  if (l.dae_residual_count != 0 && s->daeData != nullptr) {
    out.add(l.dae_residual_off, 8 * std::uint64_t{l.dae_residual_count}, s->daeData->residuals);
    out.add(l.dae_extra_off, 8 * std::uint64_t{l.dae_extra_count}, s->daeData->auxiliaryValues);
  }

  // Clocks: the base clocks, each one's sub-clocks packed in clock order, the fire flags.
  const std::uint64_t clocks =
      std::min<std::uint64_t>(l.base_clock_count, count(m->numberOfBaseClocks));
  if (clocks > 0 && s->baseClocks != nullptr) {
    out.add(l.base_clock_off, 40 * clocks, s->baseClocks, RegionKind::BaseClockView);
    const std::uint64_t sub_end = std::uint64_t{l.subclock_off} + 24 * std::uint64_t{l.subclock_count};
    std::uint64_t sub = l.subclock_off;
    for (std::uint64_t i = 0; i < clocks; ++i) {
      const BASECLOCK_DATA& c = s->baseClocks[i];
      const std::uint64_t n = count(c.subClockCount);
      // The count is bounded before it is multiplied, and the packed block has to fit in the room
      // for all sub-clocks.
      if (n > 0 && n <= ADDRESS_SPACE && sub + 24 * n <= sub_end) {
        out.add(sub, 24 * n, c.subClocks, RegionKind::SubClockView);
      }
      // A clock whose block was left out still takes its space; capping the count keeps the step
      // from overflowing.
      sub += 24 * std::min(n, ADDRESS_SPACE);
    }
  }
  if (clocks > 0) out.add(l.clock_fire_off, 4 * clocks, sync::fire_flags(data));
  out.add(l.context_off, 4, &s->evalContext);

  // The areas behind the Layout.
  const ExtraStarts e = extra(l, m, sizes);
  double* const values[5] = {s->inputValues, s->outputValues, s->dataReconciliationValues,
                             s->setcValues, s->setbValues};
  // Each length is the distance to the next start, so the five arrays must be listed in the order
  // in which extra counts them.
  for (std::size_t i = 0; i < 5; ++i) out.add(e[i], e[i + 1] - e[i], values[i]);
  if (data->callbacks != nullptr) {
    const std::int32_t optimization[3] = {data->callbacks->optJacobianIndexB,
                                          data->callbacks->optJacobianIndexC,
                                          data->callbacks->optJacobianIndexD};
    for (std::size_t i = 0; i < 3; ++i) {
      add_forward(out, jacobian_at(data, optimization[i]), e[7 + i], e[8 + i]);
    }
    const JACOBIAN_DATA* adj = jacobian_at(data, data->callbacks->adjointJacobianIndex);
    if (adj != nullptr && adj->reverseSeeds != nullptr && adj->reverseResults != nullptr &&
        adj->reverseColumnFunction != nullptr && adj->rowCount <= ADDRESS_SPACE &&
        adj->columnCount <= ADDRESS_SPACE && adj->reverseTmpCount <= ADDRESS_SPACE) {
      // The reverse direction swaps the roles: seeds have one entry per row and results one per
      // column.
      const std::uint64_t seeds = 8 * adj->rowCount, results = 8 * adj->columnCount;
      const std::uint64_t tmps = adj->reverseTmps != nullptr ? 8 * adj->reverseTmpCount : 0;
      // All three parts fit or none is added. With 3 rows, 2 columns and 4 temporaries the area
      // needs 24 + 16 + 32 = 72 bytes.
      if (e[10] + seeds + results + tmps <= e[11]) {
        out.add(e[10], seeds, adj->reverseSeeds);
        out.add(e[10] + seeds, results, adj->reverseResults);
        out.add(e[10] + seeds + results, tmps, adj->reverseTmps);
      }
    }
  }
  return out.take();
}

void build_regions(RtData& rt, SIM_DATA* data, const Layout& layout, const ExtraSizes& sizes) {
  rt.install(instance_regions(data, layout, sizes));
}

}  // namespace quarbel_simulation_runtime::data
