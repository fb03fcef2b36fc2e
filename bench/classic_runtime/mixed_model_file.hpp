// The init file of a mixed model with a given number of variables, written once to a temporary
// file named after the benchmark and the process, and removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <quarbel_testkit/init_writer.hpp>
#include <string>

namespace classic_bench {

class MixedModelFile {
 public:
  MixedModelFile(const std::string& stem, int variables)
      : path_(std::filesystem::temp_directory_path() /
              (stem + "_" + std::to_string(::getpid()) + "_init.bin")) {
    namespace w = quarbel_testkit::init_writer;
    w::Contents contents = w::mixed_model(variables);
    guid_ = contents.model.guid;
    if (!w::write_file(path_.string(), w::write(contents))) std::abort();
    size_ = std::int64_t(std::filesystem::file_size(path_));
  }
  ~MixedModelFile() { std::filesystem::remove(path_); }
  MixedModelFile(const MixedModelFile&) = delete;
  MixedModelFile& operator=(const MixedModelFile&) = delete;

  const char* path() const { return path_.c_str(); }
  const char* guid() const { return guid_.c_str(); }
  std::int64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::string guid_;
  std::int64_t size_ = 0;
};

}  // namespace classic_bench
