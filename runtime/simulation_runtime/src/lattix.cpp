// The worker pool, its rounds, the plan runner and the solver lock's guard (see lattix.hpp).
#include "quarbel_simulation_runtime/lattix.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sysstat.hpp"

// The byte size of generated code's THREAD_DATA, defined by the generated code; weak, so that a
// program without generated code links (its address is then null).
extern "C" const std::size_t qbx_fmu_threadDataSize __attribute__((weak));

namespace quarbel_simulation_runtime::lattix {

namespace log = quarbel_solvers::qbxlog;
namespace drv = quarbel_sim_meta::driver;
using quarbel_sim_meta::lattix::Plan;
using quarbel_solvers::LOG_STDOUT;

// ---- Tasks under the call stage.

namespace {

// The smallest worker thread-data block: the THREAD_DATA record as generated code lays it out.
constexpr std::size_t min_thread_data_bytes = 88;
// The words of a caller's thread data that a worker's block mirrors: its SIM_DATA pointer and the
// two words after it.
constexpr std::size_t mirrored_offset = offsetof(THREAD_DATA, simData);
constexpr std::size_t mirrored_bytes = 3 * sizeof(std::uint64_t);
static_assert(mirrored_offset + mirrored_bytes <= offsetof(THREAD_DATA, global_jumper));

bool direct_stage(std::uint32_t stage) { return stage >= 1 && stage <= 4; }

// Whether task `index` of the record may be called: 1 call it, 0 success without a call (no
// record, or one without a name), -1 failure without a call (not loaded, or outside the list).
int callable(const ModelRecord* record, std::uint32_t index) {
  if (record == nullptr || !record->name) return 0;
  if (record->functions == nullptr || !record->tasks || index >= record->tasks->size()) return -1;
  return 1;
}

// The tasks of one call: what the body run inside a protected call reads. Plain data, so that a
// jump out of a task function may skip the body's frame.
struct TaskBatch {
  const ModelRecord* record;
  const std::uint32_t* tasks;
  std::size_t count;
  THREAD_DATA* td;
  bool refused;  // a task could not be called
};

void run_batch(TaskBatch& batch) {
  for (std::size_t k = 0; k < batch.count; ++k) {
    const std::uint32_t index = batch.tasks[k];
    switch (callable(batch.record, index)) {
      case 1:
        batch.record->functions[index](batch.record->data, batch.td);
        break;
      case -1:
        batch.refused = true;
        break;
      default:
        break;
    }
  }
}

void run_batch_body(void* argument) { run_batch(*static_cast<TaskBatch*>(argument)); }

// Runs the tasks on the calling thread under call stage `stage`: at stages 1 to 4 each task
// with td's error stage set to the stage, then a pending model error is taken; at any other
// stage all of them in one protected call. True when a task failed.
//
// At stages 1 to 4 the bridge installs no frame, and a frame the thread has belongs to an outer
// call: a jump to it would cross the pool's frames (its locks and shared graph) or leave a
// worker, which has none, without a frame at all. Each task therefore runs under an absorbing
// frame that stands in for every jump frame of the thread, and a jump out of it is a failure.
bool run_under_stage(const ModelRecord* record, const std::uint32_t* tasks, std::size_t count,
                     std::uint32_t stage, THREAD_DATA* td) {
  bool failed = false;
  if (direct_stage(stage)) {
    for (std::size_t k = 0; k < count; ++k) {
      TaskBatch batch{record, tasks + k, 1, td, false};
      if (td != nullptr) {
        if (qbx_run_absorbing_jump(td, &run_batch_body, &batch,
                                   static_cast<std::int32_t>(stage)) != 0) {
          failed = true;
        }
        if (qbx_error_take(td) != 0) failed = true;
      } else {
        run_batch(batch);
      }
      failed = failed || batch.refused;
    }
    return failed;
  }
  TaskBatch batch{record, tasks, count, td, false};
  if (qbw_protected(&run_batch_body, &batch, td, static_cast<std::int32_t>(stage)) == -1) {
    failed = true;
  }
  if (td != nullptr && qbx_error_take(td) != 0) failed = true;
  return failed || batch.refused;
}

}  // namespace

int run_task(const void* instance, std::uint32_t index, std::uint32_t stage, THREAD_DATA* td) {
  const std::shared_ptr<ModelRecord> record = find_model(instance);
  if (!record || !record->name || !record->tasks) return 0;
  return run_under_stage(record.get(), &index, 1, stage, td) ? -1 : 0;
}

// ---- The pool.

// The dependency graph of one plan, shared between the pool and every thread in its round.
struct Graph {
  std::vector<std::vector<std::uint32_t>> clusters;
  std::vector<std::uint32_t> parents;                // predecessor count per cluster
  std::vector<std::vector<std::uint32_t>> children;  // successors per cluster

  // The plan's predecessor lists must name earlier clusters only (checked by the caller).
  static std::shared_ptr<const Graph> from(const Plan& plan) {
    auto graph = std::make_shared<Graph>();
    const std::size_t k = plan.tasks.size();
    graph->clusters = plan.tasks;
    graph->parents.resize(k);
    graph->children.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      graph->parents[i] = static_cast<std::uint32_t>(plan.preds[i].size());
      for (const std::int32_t p : plan.preds[i]) {
        graph->children[static_cast<std::size_t>(p)].push_back(static_cast<std::uint32_t>(i));
      }
    }
    return graph;
  }
};

// What a round hands to the workers beside its graph (set under the ready lock).
struct RoundContext {
  std::shared_ptr<ModelRecord> record;
  std::array<std::byte, mirrored_bytes> words{};  // the caller's SIM_DATA pointer and two words
  std::uint8_t hold = 0;                           // the caller's assertion hold
  bool quiet = false;                              // and quiet state
  std::uint32_t stage = 1;
  // The caller's host logger and category logger: messages raised on a worker during the round
  // reach the host of the instance whose call runs it.
  const quarbel_simulation_runtime::fmi_native::Logger* host = nullptr;
  quarbel_fmi3_wasm::Logger logger;
};

class Pool {
 public:
  std::mutex graph_lock;
  std::shared_ptr<const Graph> graph = std::make_shared<Graph>();
  std::uint64_t plan_id = 0;  // under graph_lock

  std::atomic<std::uint64_t> round{0};
  std::atomic<std::uint64_t> remaining{0};
  std::atomic<std::uint64_t> ready_count{0};  // a hint, read without the lock

  std::mutex ready_lock;
  std::vector<std::uint32_t> waiting;    // under ready_lock
  std::vector<std::uint64_t> ready;      // under ready_lock, last in first out
  RoundContext context;                  // under ready_lock
  std::optional<std::string> held_text;  // under ready_lock: a text noted on a worker

  std::atomic<std::uint32_t> wake{0};
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<std::uint32_t> busy{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};

  // One round at a time: held by the thread that runs a plan from installing its graph until
  // its round has ended.
  std::mutex turn;
  std::vector<std::thread> workers;
  pid_t process = getpid();  // the process whose threads the workers are
};

namespace {

// The owner of the pool; its destructor stops the pool when the library is unloaded or the
// process ends.
struct PoolOwner {
  std::mutex lock;  // creation and release
  std::shared_ptr<Pool> pool;
  ~PoolOwner();
};
PoolOwner OWNER;

void pause_once() { __builtin_ia32_pause(); }

// The pauses an idle worker spins between rounds before it sleeps, the same whether or not the
// trial has settled on parallel evaluation. A trial alternates parallel and sequential
// evaluations, so its parallel rounds are measured after a sequential one: were the workers to
// sleep sooner while the trial measures, every measured round would first wait for them to wake,
// and the trial would compare the sequential function with a slower pool than the settled
// evaluation gets (back-to-back rounds find the workers still spinning).
constexpr std::uint32_t WORKER_SPINS = 20000;

// Wakes every sleeping worker.
void wake_all(Pool& pool) {
  {
    std::lock_guard<std::mutex> hold(pool.ready_lock);
    pool.wake.fetch_add(1);
  }
  pool.wake.notify_all();
}

std::string stall_details(Pool& pool, const Graph& graph) {
  std::string text;
  std::lock_guard<std::mutex> hold(pool.ready_lock);
  int listed = 0;
  for (std::size_t c = 0; c < pool.waiting.size() && listed < 8; ++c) {
    if (pool.waiting[c] == 0) continue;
    const std::uint32_t parents = c < graph.parents.size() ? graph.parents[c] : 0;
    text += fmt::format(" c{} waits for {} of {}", c, pool.waiting[c], parents);
    ++listed;
  }
  return text;
}

// Executes clusters of round r on the calling thread until the round is over. A worker hands a
// held-assertion text noted while it ran a cluster to the round.
void run_round(Pool& pool, const Graph& graph, THREAD_DATA* td, std::uint64_t r,
               const ModelRecord* record, std::uint32_t stage, bool worker) {
  using steady = std::chrono::steady_clock;
  if (pool.remaining.load() == 0) return;
  std::uint64_t idle = 0;
  std::optional<steady::time_point> stall;
  for (;;) {
    if (pool.round.load() != r) return;
    if (pool.ready_count.load(std::memory_order_relaxed) != 0) {
      std::optional<std::uint64_t> cluster;
      {
        std::lock_guard<std::mutex> hold(pool.ready_lock);
        if (pool.round.load() != r) return;
        if (!pool.ready.empty()) {
          cluster = pool.ready.back();
          pool.ready.pop_back();
          pool.ready_count.store(pool.ready.size(), std::memory_order_relaxed);
        }
      }
      if (!cluster) {
        pause_once();
      } else {
        pool.busy.fetch_add(1);
        const std::vector<std::uint32_t>& tasks = graph.clusters[*cluster];
        if (run_under_stage(record, tasks.data(), tasks.size(), stage, td)) pool.failed.store(true);
        std::optional<std::string> noted;
        if (worker && drv::stores().held_reason) {
          noted = std::move(drv::stores().held_reason);
          drv::stores().held_reason.reset();
        }
        {
          std::lock_guard<std::mutex> hold(pool.ready_lock);
          for (const std::uint32_t child : graph.children[*cluster]) {
            if (--pool.waiting[child] == 0) pool.ready.push_back(child);
          }
          pool.ready_count.store(pool.ready.size(), std::memory_order_relaxed);
          if (noted && !pool.held_text) pool.held_text = std::move(noted);
        }
        pool.remaining.fetch_sub(1);
        pool.busy.fetch_sub(1);
        idle = 0;
        stall.reset();
      }
    } else if (++idle <= 4000) {
      pause_once();
    } else {
      std::this_thread::yield();
      if (pool.busy.load() != 0) {
        stall.reset();
      } else if (!stall) {
        stall = steady::now();
      } else if (steady::now() - *stall >= std::chrono::seconds(10)) {
        stall = steady::now();
        if (log::warning_shown(LOG_STDOUT)) {
          log::warning(LOG_STDOUT, false,
                       fmt::format("lattixauto: nothing is running and no cluster is ready, with "
                                   "{} of {} left: the task graph's parent counts do not add "
                                   "up.{}",
                                   pool.remaining.load(), graph.clusters.size(),
                                   stall_details(pool, graph)));
        }
      }
    }
    if (pool.remaining.load() == 0) return;
  }
}

// A worker's zeroed thread-data block, stored under the thread-data key and in CURRENT_TD while
// the worker runs.
struct WorkerBlock {
  THREAD_DATA* td = nullptr;
  explicit WorkerBlock(const std::array<std::byte, mirrored_bytes>& words) {
    std::size_t bytes = min_thread_data_bytes;
    if (&qbx_fmu_threadDataSize != nullptr) bytes = std::max(bytes, qbx_fmu_threadDataSize);
    td = static_cast<THREAD_DATA*>(std::calloc(1, bytes));
    if (td == nullptr) throw std::bad_alloc();
    mirror(words);
    kvt_init_nogc();
    pthread_setspecific(kvt_thread_data_key, td);
    CURRENT_TD = td;
  }
  ~WorkerBlock() {
    CURRENT_TD = nullptr;
    pthread_setspecific(kvt_thread_data_key, nullptr);
    std::free(td);
  }
  void mirror(const std::array<std::byte, mirrored_bytes>& words) {
    std::memcpy(reinterpret_cast<std::byte*>(td) + mirrored_offset, words.data(), mirrored_bytes);
  }
  WorkerBlock(const WorkerBlock&) = delete;
  WorkerBlock& operator=(const WorkerBlock&) = delete;
};

// The worker loop: waits for the next round, joins it, until the pool stops.
void work(std::shared_ptr<Pool> pool, quarbel_solvers::simflags::SimFlags flags,
          std::array<std::byte, mirrored_bytes> words) {
  quarbel_solvers::simflags::set_flags(std::move(flags));
  WorkerBlock block(words);
  std::uint64_t seen = 0;
  // Kept across rounds, so that copying the caller's logger reuses its text's storage.
  RoundContext context;
  for (;;) {
    for (std::uint32_t i = 0;
         i < WORKER_SPINS && pool->round.load() == seen && !pool->stopping.load(); ++i) {
      pause_once();
    }
    if (pool->round.load() == seen && !pool->stopping.load()) {
      std::unique_lock<std::mutex> hold(pool->ready_lock);
      pool->sleepers.fetch_add(1);
      while (pool->round.load() == seen && !pool->stopping.load()) {
        const std::uint32_t sequence = pool->wake.load();
        hold.unlock();
        pool->wake.wait(sequence);
        hold.lock();
      }
      pool->sleepers.fetch_sub(1);
    }
    if (pool->stopping.load()) return;

    {
      std::lock_guard<std::mutex> hold(pool->ready_lock);
      seen = pool->round.load();
      context = pool->context;
    }
    std::shared_ptr<const Graph> graph;
    {
      std::lock_guard<std::mutex> hold(pool->graph_lock);
      graph = pool->graph;
    }
    block.mirror(context.words);
    drv::stores().assert_hold = context.hold;
    drv::set_assert_quiet(context.quiet);
    drv::stores().held_reason.reset();
    quarbel_fmi3_wasm::logger() = context.logger;
    quarbel_simulation_runtime::fmi_native::set_current(context.host);
    run_round(*pool, *graph, block.td, seen, context.record.get(), context.stage, true);
    quarbel_simulation_runtime::fmi_native::set_current(nullptr);
    context.record.reset();
  }
}

std::array<std::byte, mirrored_bytes> mirrored_words(const THREAD_DATA* td) {
  std::array<std::byte, mirrored_bytes> words{};
  if (td != nullptr) {
    std::memcpy(words.data(), reinterpret_cast<const std::byte*>(td) + mirrored_offset,
                mirrored_bytes);
  }
  return words;
}

// The pool, created on first use with num_threads() - 1 workers, each with a copy of the
// calling thread's flag set and the creator's mirrored thread-data words.
std::shared_ptr<Pool> ensure_pool(const THREAD_DATA* creator) {
  std::lock_guard<std::mutex> hold(OWNER.lock);
  if (OWNER.pool) return OWNER.pool;
  auto pool = std::make_shared<Pool>();
  const quarbel_solvers::simflags::SimFlags flags = quarbel_solvers::simflags::flags();
  const unsigned n = quarbel_sim_meta::lattix::num_threads();
  const std::array<std::byte, mirrored_bytes> words = mirrored_words(creator);
  for (unsigned i = 1; i < n; ++i) {
    try {
      pool->workers.emplace_back(work, pool, flags, words);
    } catch (const std::system_error&) {
      break;  // the pool runs with the workers it has
    }
  }
  OWNER.pool = pool;
  POOL.store(pool.get(), std::memory_order_release);
  return pool;
}

// Stops and releases the pool. With `wait` false nothing is done while a round is in progress
// (the process is ending and the round's threads may be the one calling).
void stop_pool(bool wait) {
  std::unique_lock<std::mutex> hold(OWNER.lock, std::defer_lock);
  if (wait) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return;
  }
  if (!OWNER.pool) return;
  Pool& pool = *OWNER.pool;
  if (pool.process != getpid()) {
    // A forked child ending: the workers are threads of the parent. Keep the pool reachable and
    // leave it alone.
    [[maybe_unused]] static std::shared_ptr<Pool>* forked = nullptr;
    forked = new std::shared_ptr<Pool>(std::move(OWNER.pool));
    POOL.store(nullptr, std::memory_order_release);
    return;
  }
  std::unique_lock<std::mutex> turn(pool.turn, std::defer_lock);
  if (wait) {
    turn.lock();
  } else if (!turn.try_lock()) {
    return;
  }
  POOL.store(nullptr, std::memory_order_release);
  pool.stopping.store(true);
  wake_all(pool);
  for (std::thread& worker : pool.workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  pool.workers.clear();
  turn.unlock();
  OWNER.pool.reset();
}

PoolOwner::~PoolOwner() { stop_pool(false); }

// Whether every cluster has a predecessor list naming earlier clusters only.
bool in_order(const Plan& plan) {
  if (plan.preds.size() != plan.tasks.size()) return false;
  for (std::size_t i = 0; i < plan.preds.size(); ++i) {
    for (const std::int32_t p : plan.preds[i]) {
      if (p < 0 || static_cast<std::size_t>(p) >= i) return false;
    }
  }
  return true;
}

bool run_sequentially(const Plan& plan, const ModelRecord* record, std::uint32_t stage,
                      THREAD_DATA* td) {
  bool failed = false;
  for (const std::vector<std::uint32_t>& cluster : plan.tasks) {
    for (const std::uint32_t index : cluster) {
      if (run_under_stage(record, &index, 1, stage, td)) failed = true;
    }
  }
  return failed;
}

// Runs one round of the plan on the pool; true when a task failed. A held-assertion text noted
// on a worker is handed to the calling thread's note.
bool run_on_pool(const Plan& plan, const std::shared_ptr<ModelRecord>& record,
                 std::uint32_t stage, THREAD_DATA* td) {
  const std::shared_ptr<Pool> pool = ensure_pool(td);
  std::unique_lock<std::mutex> turn(pool->turn);
  const std::size_t k = plan.tasks.size();
  std::shared_ptr<const Graph> graph;
  {
    std::lock_guard<std::mutex> hold(pool->graph_lock);
    const std::uint64_t previous = std::exchange(pool->plan_id, plan.id);
    // A plan that reuses an id but not the graph's size is rebuilt as well: the old graph's
    // counts could never finish its round.
    if (previous != plan.id || pool->graph->clusters.size() != k) pool->graph = Graph::from(plan);
    graph = pool->graph;
  }
  std::uint64_t r = 0;
  {
    std::lock_guard<std::mutex> hold(pool->ready_lock);
    pool->waiting = graph->parents;
    pool->ready.clear();
    for (std::size_t c = 0; c < k; ++c) {
      if (graph->parents[c] == 0) pool->ready.push_back(c);
    }
    pool->ready_count.store(pool->ready.size(), std::memory_order_relaxed);
    pool->context.record = record;
    pool->context.words = mirrored_words(td);
    pool->context.hold = drv::assert_hold();
    pool->context.quiet = drv::assert_quiet();
    pool->context.stage = stage;
    pool->context.host = quarbel_simulation_runtime::fmi_native::current();
    pool->context.logger = quarbel_fmi3_wasm::logger();
    pool->held_text.reset();
    pool->failed.store(false);
    pool->remaining.store(k);
    r = pool->round.fetch_add(1) + 1;
  }
  if (pool->sleepers.load() != 0) wake_all(*pool);
  run_round(*pool, *graph, td, r, record.get(), stage, false);
  std::optional<std::string> noted;
  {
    std::lock_guard<std::mutex> hold(pool->ready_lock);
    noted = std::move(pool->held_text);
    pool->held_text.reset();
    pool->context.record.reset();
  }
  const bool failed = pool->failed.load();
  turn.unlock();
  if (noted) drv::note_held_assert(std::move(*noted));
  return failed;
}

}  // namespace

void release_pool() { stop_pool(true); }

unsigned pool_workers() {
  std::lock_guard<std::mutex> hold(OWNER.lock);
  return OWNER.pool ? static_cast<unsigned>(OWNER.pool->workers.size()) : 0;
}

unsigned pool_sleepers() {
  std::lock_guard<std::mutex> hold(OWNER.lock);
  return OWNER.pool ? OWNER.pool->sleepers.load() : 0;
}

quarbel::Status run_plan(PlanEngine& engine, const Plan& plan, bool /*decided*/) {
  const std::uint32_t stage = engine.publish();
  THREAD_DATA* td = engine.thread_data();
  const std::shared_ptr<ModelRecord> record = find_model(engine.instance());
  bool failed = false;
  if (plan.tasks.size() < 2) {
    failed = run_sequentially(plan, record.get(), stage, td);
  } else if (!in_order(plan)) {
    static std::atomic<bool> SAID{false};
    if (!SAID.exchange(true)) {
      log::warning(LOG_STDOUT, false,
                   "lattixauto: the scheduler handed over a task graph whose dependencies are not "
                   "in order; evaluating sequentially.");
    }
    failed = run_sequentially(plan, record.get(), stage, td);
  } else {
    failed = run_on_pool(plan, record, stage, td);
  }
  return engine.absorb(failed ? -1 : 0);
}

bool can_parallel() {
  static const bool CAN = quarbel_sim_meta::lattix::num_threads() >= 2;
  return CAN;
}

// ---- The solver lock.

void SolverGuard::take() {
  if (quarbel_solvers::sysstat::TABLE.enabled.load(std::memory_order_relaxed) &&
      POOL.load(std::memory_order_acquire) != nullptr) {
    counted = true;
    if (SOLVER_DEPTH++ == 0) {
      lock->lock();
      holds = true;
    }
  }
}

void SolverGuard::release() {
  if (counted) --SOLVER_DEPTH;
  if (holds) lock->unlock();
  counted = holds = false;
}

}  // namespace quarbel_simulation_runtime::lattix
