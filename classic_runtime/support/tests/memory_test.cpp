// Reference-counted blocks, the allocation tables, boxes and the process set-up. Run under
// AddressSanitizer: every block a test makes is released, so a leak fails the executable.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_box.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_simulation_runtime/support.h"

namespace {

// Pins down the contract of counted blocks from allocation to last release, then of what is built
// on them: the two slot tables, the typed array allocators, boxes and boxed arrays. The later
// cases turn to process-wide state, namely the thread-data key, the exported data and the two ways
// an allocation failure can end. A new block is expected to start with count one, so a case has to
// balance its retains with releases. Cases that store a pointer under the thread-data key or swap
// the assertion hook undo that before they end, because both outlive the case.
TEST(QbxRc, NewBlockHasCountOneAndReleaseFreesIt) {
  void* p = qbx_rc_alloc(24);
  EXPECT_EQ(qbx_rc_count(p), 1);
  EXPECT_EQ(qbx_rc_is_last(p), 1);
  EXPECT_EQ(qbx_rc_retain(p), p);
  EXPECT_EQ(qbx_rc_count(p), 2);
  EXPECT_EQ(qbx_rc_is_last(p), 0);
  qbx_rc_release(p);
  EXPECT_EQ(qbx_rc_count(p), 1);
  qbx_rc_release(p);  // freed: AddressSanitizer reports any later use, LSan any leak
}

TEST(QbxRc, ZeroedBlockIsCleared) {
  auto* p = static_cast<unsigned char*>(qbx_rc_alloc_zero(1000));
  // ASSERT stops at the first byte that is not zero and prints its index, where EXPECT could
  // report up to 1000 failures.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
  qbx_rc_release(p);
}

TEST(QbxRc, NullAndPersistentAreLeftAlone) {
  EXPECT_EQ(qbx_rc_retain(nullptr), nullptr);
  qbx_rc_release(nullptr);
  EXPECT_EQ(qbx_rc_is_last(nullptr), 0);
  // A persistent block written by hand: count -1 in front of the payload.
  static int64_t block[2] = {-1, 42};
  void* payload = &block[1];
  EXPECT_EQ(qbx_rc_retain(payload), payload);
  qbx_rc_release(payload);
  // The second release is what makes the check work. If the calls did count, retain and one
  // release would cancel out (-1, 0, -1) and go unnoticed; with two releases the count would end
  // at -2.
  qbx_rc_release(payload);
  EXPECT_EQ(block[0], -1);
  EXPECT_EQ(block[1], 42);
  EXPECT_EQ(qbx_rc_is_last(payload), 0);
}

TEST(QbxRc, StrdupCopiesTextAndZeroByte) {
  char* copy = qbx_rc_strdup("model.mo");
  EXPECT_STREQ(copy, "model.mo");
  EXPECT_EQ(qbx_rc_count(copy), 1);
  qbx_rc_release(copy);
  char* none = qbx_rc_strdup(nullptr);  // no text reads as ""
  EXPECT_STREQ(none, "");
  EXPECT_EQ(qbx_rc_count(none), 1);
  qbx_rc_release(none);
}

// Both tables hold the same ten functions in slot order.
TEST(QbxAlloc, TablesHaveTheSameTenSlots) {
  // With exactly ten pointers there is no padding, so the memcmp below compares slots and nothing
  // else.
  static_assert(sizeof(qbx_alloc_interface_t) == 10 * sizeof(void*));
  EXPECT_EQ(
      std::memcmp(&qbx_alloc_interface, &qbx_alloc_interface_rc, sizeof(qbx_alloc_interface_t)), 0);
  const qbx_alloc_interface_t& t = qbx_alloc_interface;
  t.init();
  EXPECT_EQ(t.collect_a_little(), 0);
  // Size zero gives null from this slot, unlike real_alloc(0) further down, which gives a block
  // that has to be released.
  EXPECT_EQ(t.malloc_uncollectable(0), nullptr);
  auto* plain = static_cast<unsigned char*>(t.malloc_uncollectable(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(plain[i], 0);
  t.free_uncollectable(plain);
  void* persistent = t.malloc_persistent(8);
  t.free_persistent(persistent);
  // These three slots take a size in bytes and return counted blocks, so they are given back with
  // qbx_rc_release and not through a free slot of the table.
  for (auto* slot : {t.alloc, t.alloc_data, t.alloc_string}) {
    auto* block = static_cast<unsigned char*>(slot(5));
    EXPECT_EQ(qbx_rc_count(block), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], 0);
    qbx_rc_release(block);
  }
  char* copy = t.strdup("abc");
  EXPECT_STREQ(copy, "abc");
  qbx_rc_release(copy);
}

TEST(QbxAlloc, TypedAllocatorsGiveZeroedCountedBlocksOfTheirSize) {
  double* r = real_alloc(3);
  int32_t* i = integer_alloc(3);
  int32_t* b = boolean_alloc(3);
  qbx_string_t* s = string_alloc(3);
  int32_t* z = size_alloc(3);
  int64_t* x = index_alloc(3);
  // Three elements of five bytes make 15 bytes, so g[14] below is the last one.
  auto* g = static_cast<unsigned char*>(generic_alloc(3, 5));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r[k], 0.0);
    EXPECT_EQ(i[k], 0);
    EXPECT_EQ(b[k], 0);
    EXPECT_EQ(s[k], nullptr);
    EXPECT_EQ(z[k], 0);
    EXPECT_EQ(x[k], 0);
  }
  // The last element of each is writable (AddressSanitizer checks the block size).
  r[2] = 1.0;
  x[2] = 1;
  g[14] = 1;
  // The list type is spelled out because the pointers have different types, from which no common
  // element type could be deduced.
  for (void* p : std::initializer_list<void*>{r, i, b, s, z, x, g}) {
    EXPECT_EQ(qbx_rc_count(p), 1);
    qbx_rc_release(p);
  }
  void* empty = real_alloc(0);
  EXPECT_NE(empty, nullptr);
  qbx_rc_release(empty);
}

TEST(QbxBox, BoxHoldsTheSignWidenedHeaderAndTheWords) {
  // The third word is the address of the variable being initialised. That is allowed, since only
  // its address is used and not its value, and it gives a word of pointer width to compare with.
  uint64_t* box = qbx_box_new_n(3, -5, uint64_t{7}, uint64_t{0xFFFFFFFFFFFFFFFF},
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&box)));
  EXPECT_EQ(static_cast<int64_t>(box[0]), -5);
  EXPECT_EQ(box[1], 7u);
  EXPECT_EQ(box[2], 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(box[3], reinterpret_cast<uintptr_t>(&box));
  qbx_rc_release(box);
  uint64_t* header_only = qbx_box_new_n(0, 12);
  EXPECT_EQ(header_only[0], 12u);
  qbx_rc_release(header_only);
}

TEST(QbxBox, BoxedScalars) {
  double* r = qbx_mk_rcon(-2.5);
  int32_t* i = qbx_mk_icon(-17);
  EXPECT_EQ(*r, -2.5);
  EXPECT_EQ(*i, -17);
  EXPECT_EQ(qbx_rc_count(r), 1);
  qbx_rc_release(r);
  qbx_rc_release(i);
}

TEST(QbxBox, BoxedArraySharesTheStorage) {
  base_array_s array{};
  simple_alloc_1d_real_array(&array, 4);
  put_real_element(3.5, 2, &array);
  // The box gets its own descriptor but the same elements pointer, so the count of the storage
  // goes from 1 to 2.
  base_array_s* box = qbx_box_array(&array);
  EXPECT_EQ(box->elements, array.elements);
  EXPECT_EQ(qbx_rc_count(array.elements), 2);
  EXPECT_EQ(static_cast<double*>(box->elements)[2], 3.5);
  qbx_array_release(&array);
  EXPECT_EQ(qbx_rc_count(box->elements), 1);  // the box keeps the storage alive
  qbx_array_release(box);
  // qbx_array_release gave back the storage the box referred to; the box is a counted block of its
  // own and needs this further release.
  qbx_rc_release(box);
}

TEST(KvtInit, KeyIsCreatedOnceFromManyThreads) {
  std::vector<std::thread> threads;
  // Both vectors have their full size before a thread starts, and a thread writes only to its own
  // index, so no lock is needed and no element moves.
  std::vector<int> results(8, -1);
  std::vector<pthread_key_t> keys(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      results[t] = kvt_init_nogc();
      keys[t] = kvt_thread_data_key;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kvt_init_nogc(), 0);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t], 0);
    EXPECT_EQ(keys[t], kvt_thread_data_key);
  }
  int marker = 0;
  ASSERT_EQ(pthread_setspecific(kvt_thread_data_key, &marker), 0);
  EXPECT_EQ(pthread_getspecific(kvt_thread_data_key), &marker);
  EXPECT_EQ(static_cast<void*>(qbw_thread_data()), &marker);
  // The marker is a local variable, so the key must not keep pointing at it after the case.
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

TEST(KvtInit, ExportedData) {
  EXPECT_EQ(kvt_init_once, 0);
  ASSERT_NE(kvt_GC_state, nullptr);
  const auto* area = static_cast<const unsigned char*>(kvt_GC_state);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(area[i], 0) << i;
}

TEST(KvtInitDeathTest, CollectorRequestExitsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
  // executable.
  EXPECT_EXIT(kvt_init(), ::testing::ExitedWithCode(1),
              "^Error: called kvt_init \\(requesting garbage collection\\) when QBX was compiled "
              "with a minimal runtime system\\.$");
}

// Sizes no block can have: the count word would not fit, or the product overflows.
TEST(KvtInitDeathTest, OutOfMemoryExitsWithStatusOne) {
  EXPECT_EXIT(qbx_rc_alloc(SIZE_MAX), ::testing::ExitedWithCode(1), "Out of memory!");
  // With 64-bit sizes this is 2^64 - 8; adding the 8-byte count word gives 2^64, which wraps to 0.
  EXPECT_EXIT(qbx_rc_alloc_zero(SIZE_MAX - 7), ::testing::ExitedWithCode(1), "Out of memory!");
  EXPECT_EXIT(real_alloc(-1), ::testing::ExitedWithCode(1), "Out of memory!");
  // Here the product wraps: SIZE_MAX / 2 + 1 is 2^63, and twice that is 2^64, which becomes 0.
  EXPECT_EXIT(generic_alloc(2, SIZE_MAX / 2 + 1), ::testing::ExitedWithCode(1), "Out of memory!");
}

// With the FMU hooks installed, exhausted memory inside a model call is an assertion: it jumps
// to the protected call's frame, which returns -1.
int allocate_too_much(void*, void*) {
  qbx_rc_alloc(SIZE_MAX);
  return 0;
}

TEST(KvtDoOutOfMemory, RaisesThroughTheAssertionHookIntoTheFrame) {
  THREAD_DATA td{};
  kvt_init_nogc();
  // The frame is found through the calling thread's data, so td has to be stored under the key
  // before the failing call.
  pthread_setspecific(kvt_thread_data_key, &td);
  const qbx_assert_fn previous = qbx_assert;
  qbx_assert = qbx_assert_simulation;
  EXPECT_EQ(qbw_protected_call(allocate_too_much, nullptr, &td, 0), -1);
  qbx_assert = previous;
  pthread_setspecific(kvt_thread_data_key, nullptr);
  // Both jump targets were null in the zeroed td and must be null again, or a later raise would
  // jump into a frame that has ended.
  EXPECT_EQ(td.sim_jumper, nullptr);
  EXPECT_EQ(td.global_jumper, nullptr);
}

}  // namespace
