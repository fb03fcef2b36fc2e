// A small classic model instance for the solver tests: the records an instance is made of, the
// captured messages of the classic runtime and running a call that may raise.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime/solver_services.h"
#include "classic_runtime_support/qbx_init.h"

namespace classic_test {

// One delivered message: "type stream text", with the block it opened and its index list.
struct Message {
  int type;
  int stream;
  int opens;
  std::string text;
  std::vector<int> indexes;
};

inline std::vector<Message>& messages() {
  static std::vector<Message> list;
  return list;
}

inline int capture(int type, int stream, int indentNext, const char* text, int, const int* indexes,
                   FILE_INFO) {
  Message m{type, stream, indentNext, text, {}};
  if (indexes != nullptr) m.indexes.assign(indexes, indexes + 1 + indexes[0]);
  messages().push_back(m);
  return 0;
}

inline void capture_close(int stream) {
  messages().push_back(Message{-1, stream, 0, "<close>", {}});
}

// The texts delivered on a stream, in order ("<close>" for a closed block).
inline std::vector<std::string> texts(int stream) {
  std::vector<std::string> out;
  for (const Message& m : messages())
    if (m.stream == stream) out.push_back(m.text);
  return out;
}

inline int count_text(const std::string& text) {
  int n = 0;
  for (const Message& m : messages()) n += m.text == text;
  return n;
}

inline bool has_prefix(const std::string& prefix) {
  for (const Message& m : messages())
    if (m.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Captures every message and sets the stream switches for the test's lifetime.
class Capture {
 public:
  explicit Capture(std::initializer_list<int> active = {}) {
    std::memcpy(saved_streams_, qbx_useStream, sizeof saved_streams_);
    saved_fn_ = messageFunction;
    saved_close_ = messageClose;
    saved_warnings_ = qbx_showAllWarnings;
    for (int s : active) qbx_useStream[s] = 1;
    messageFunction = capture;
    messageClose = capture_close;
    messages().clear();
  }
  ~Capture() {
    std::memcpy(qbx_useStream, saved_streams_, sizeof saved_streams_);
    messageFunction = saved_fn_;
    messageClose = saved_close_;
    qbx_showAllWarnings = saved_warnings_;
    messages().clear();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  int saved_streams_[QBX_LOG_STREAM_COUNT];
  qbx_message_fn saved_fn_;
  void (*saved_close_)(int);
  int saved_warnings_;
};

// The records of one instance, zero-filled; counts and arrays are set by each test.
struct Instance {
  SIM_SLOT slot{};
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  MODEL_DATA model{};
  SIM_STATE state{};
  SIM_DATA data{};
  THREAD_DATA td{};
  Instance() {
    data.slots = slots;
    data.model = &model;
    data.state = &state;
    td.simData = &data;
    state.warningLimit = 100;
    state.mixedSolverSelector = 1;
  }
};

// Runs call() with the calling thread's record published and a simulation frame installed; the
// raised error text, or "" when nothing was raised. call must own nothing that needs destruction.
template <class F>
std::string raised(F&& call) {
  static thread_local THREAD_DATA td;
  static thread_local std::jmp_buf frame;
  td = THREAD_DATA{};
  td.sim_jumper = &frame;
  kvt_init_nogc();
  void* previous = pthread_getspecific(kvt_thread_data_key);
  pthread_setspecific(kvt_thread_data_key, &td);
  volatile bool jumped = false;
  if (setjmp(frame) == 0) {
    call();
  } else {
    jumped = true;
  }
  pthread_setspecific(kvt_thread_data_key, previous);
  std::string text;
  if (jumped) {
    const char* pending = qbx_error_pending();
    text = pending != nullptr ? pending : "(no text)";
    qbx_error_take(nullptr);
  }
  return text;
}

}  // namespace classic_test
