// Stand-alone runner for the LLVMFuzzerTestOneInput targets, so the same
// target files build under AFL++ (persistent, shared-memory input) and, with
// arguments, replay saved inputs under any compiler. libFuzzer builds leave
// this file out and bring their own main.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// An exact-size heap copy, so that AddressSanitizer flags any read past the
// input's end.
void runOne(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size) std::copy(data, data + size, copy.get());
  LLVMFuzzerTestOneInput(copy.get(), size);
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Persistent mode needs the runtime of AFL++'s compiler plugins; the classic
// assembler instrumentation has none and runs one input per forked process.
#if defined(TQ_FUZZ_PERSISTENT) && defined(__AFL_FUZZ_INIT)
#define TQ_AFL_LOOP 1
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv) {
  if (argc > 1) {
    // Replay: each argument is a saved input.
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot open %s\n", argv[i]);
        return 2;
      }
      std::string bytes = readAll(f);
      std::fprintf(stderr, "running %s (%zu bytes)\n", argv[i], bytes.size());
      runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    return 0;
  }
#ifdef TQ_AFL_LOOP
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(100000)) {
    size_t len = __AFL_FUZZ_TESTCASE_LEN;
    runOne(buf, len);
  }
#else
  std::string bytes = readAll(std::cin);
  runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
#endif
  return 0;
}
