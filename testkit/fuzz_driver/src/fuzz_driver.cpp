// Stand-alone replacement for libFuzzer's main, used when the tree is built with g++.
//
// Usage: <target> [-runs=N] [-seed=S] [file-or-directory...]
// Every given file (directories are read one level deep) is run once as it is, then N inputs
// made by deterministic random mutations of those files (or of short random strings when none
// is given) are run. Crashes and sanitizer reports fail the process as they would under
// libFuzzer; the same arguments always replay the same inputs.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void run(const Bytes& input) {
  // A fresh heap copy of exactly the input's size, so reads past the end are caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

const uint64_t interesting[] = {0,          1,          0x7f,       0x80,       0xff,
                                0x7fff,     0x8000,     0xffff,     0x7fffffff, 0x80000000,
                                0xffffffff, 0xfffffffe, 0x100000000ull, ~0ull};

void mutate(Bytes& b, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
  int rounds = 1 + int(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 8) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // random byte
        if (!b.empty()) b[pick(b.size())] = uint8_t(rng());
        break;
      case 2: {  // interesting little-endian value of 1, 2, 4 or 8 bytes
        if (b.empty()) break;
        size_t width = size_t{1} << (rng() % 4);
        size_t at = pick(b.size());
        uint64_t v = interesting[pick(std::size(interesting))];
        for (size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (8 * i));
        break;
      }
      case 3:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 4: {  // insert random bytes
        size_t at = pick(b.size() + 1);
        size_t n = 1 + pick(16);
        Bytes ins(n);
        for (auto& c : ins) c = uint8_t(rng());
        b.insert(b.begin() + long(at), ins.begin(), ins.end());
        break;
      }
      case 5: {  // erase a range
        if (b.empty()) break;
        size_t at = pick(b.size());
        size_t n = 1 + pick(std::min<size_t>(32, b.size() - at));
        b.erase(b.begin() + long(at), b.begin() + long(at + n));
        break;
      }
      case 6: {  // copy a block within the input
        if (b.size() < 2) break;
        size_t from = pick(b.size()), to = pick(b.size());
        size_t n = 1 + pick(std::min(b.size() - from, b.size() - to));
        std::memmove(b.data() + to, b.data() + from, n);
        break;
      }
      default:  // add or subtract a small amount from one byte
        if (!b.empty()) b[pick(b.size())] += uint8_t(int(rng() % 33) - 16);
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 10000;
  uint64_t seed = 12345;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) {
      runs = std::strtol(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-", 0) == 0) {
      // other libFuzzer options are accepted and ignored
    } else if (std::filesystem::is_directory(a)) {
      for (auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) seeds.push_back(read_file(e.path()));
    } else {
      seeds.push_back(read_file(a));
    }
  }
  for (auto& s : seeds) run(s);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    Bytes b;
    if (!seeds.empty()) {
      b = seeds[rng() % seeds.size()];
    } else {
      b.resize(rng() % 64);
      for (auto& c : b) c = uint8_t(rng());
    }
    mutate(b, rng);
    run(b);
  }
  std::printf("fuzz replay: %zu seeds, %ld mutated inputs, no failure\n", seeds.size(), runs);
  return 0;
}
