// One instance of a kit model set up the way an instance's set-up runs, for tests that need a
// model's records.
//
// The order: the zeroed records and the thread data (published under kvt_thread_data_key for
// the calling thread); the model's generated set-up; the init file (written into a directory of
// the caller) read by the classic glue and by the init-file reader, whose static system data go
// to STATIC_DATA and whose model attributes give the counts; the experiment; the information
// arrays and their attribute arrays; the scalar counts; the information records; the data
// structures; the start values of parameters and variables. Destruction frees everything, the
// contents of Jacobian records filled by initJacobian included.
//
//   testkit::TempDir dir;
//   auto ball = KitInstance::create(qbx_kit_bouncing_ball, dir.path());
//   ASSERT_TRUE(ball) << ball.error().message;
//   (*ball)->reals()[0];  // h
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quarbel/result.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_testkit/init_writer.hpp"
#include "quarbel_testkit/kit_model.h"

namespace quarbel_testkit::models {

class KitInstance {
 public:
  // Writes the model's init file (contents when given, else init_contents(model)) into dir and
  // sets the instance up; the set-up's error text on failure (a raise inside the set-up gives
  // "the model could not be set up: " and the raised text).
  static quarbel::Result<std::unique_ptr<KitInstance>> create(
      const qbx_kit_model& model, const std::string& dir,
      std::optional<init_writer::Contents> contents = std::nullopt);
  // The set-up up to the information records, without the data structures and start values
  // (set_up_data completes it): for measuring the last steps alone.
  static quarbel::Result<std::unique_ptr<KitInstance>> prepare(
      const qbx_kit_model& model, const std::string& dir,
      std::optional<init_writer::Contents> contents = std::nullopt);
  // The data structures and the start values; the error text of a raise inside them.
  quarbel::Status set_up_data();
  // The set-up's next step for models with linear systems: initializeLinearSystems, inside a
  // protected call; fails with "the linear systems could not be set up" after a raise.
  quarbel::Status set_up_linear_systems();
  // The same for the nonlinear systems (initializeNonlinearSystems); the raised text after
  // "the nonlinear systems could not be set up: ".
  quarbel::Status set_up_nonlinear_systems();
  ~KitInstance();
  KitInstance(const KitInstance&) = delete;
  KitInstance& operator=(const KitInstance&) = delete;

  SIM_DATA* data() const { return data_; }
  THREAD_DATA* td() const { return td_; }
  MODEL_DATA* model() const { return data_->model; }
  SIM_STATE* state() const { return data_->state; }
  const qbx_kit_model& kit() const { return kit_; }
  double* reals() const { return data_->slots[0]->realValues; }
  int32_t* integers() const { return data_->slots[0]->integerValues; }
  int32_t* booleans() const { return data_->slots[0]->booleanValues; }
  // A model function of the kit model by name, cast to its generated signature (null when the
  // model has none).
  qbx_model_fn function(const char* name) const;
  // Publishes this instance's thread data under kvt_thread_data_key for the calling thread.
  void enter() const;

 private:
  explicit KitInstance(const qbx_kit_model& model);
  const qbx_kit_model& kit_;
  SIM_DATA* data_ = nullptr;
  THREAD_DATA* td_ = nullptr;
};

}  // namespace quarbel_testkit::models
