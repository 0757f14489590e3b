// Stand-alone runner for the LLVMFuzzerTestOneInput targets. Under AFL++ it
// runs persistent mode with the input in shared memory; given arguments it
// replays saved inputs; otherwise it runs stdin once. libFuzzer builds leave
// this file out and bring their own main.
//
// Debian's AFL++ compiler plugin does not load into every gcc point release,
// and its assembler instrumentation has no persistent mode. So the AFL build
// (TQ_FUZZ_AFL_RT) compiles with gcc's -fsanitize-coverage=trace-pc, the
// callback below turns each call into an AFL edge, and AFL++'s own runtime
// (afl-compiler-rt.o: fork server, shared-memory input, persistent loop) is
// linked in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef TQ_FUZZ_AFL_RT
extern "C" {
// From afl-compiler-rt.o.
extern uint8_t* __afl_area_ptr;
extern uint8_t* __afl_fuzz_ptr;
extern uint32_t* __afl_fuzz_len;
int __afl_persistent_loop(unsigned int max_cnt);
void __afl_manual_init();
// Read by the runtime: take the input from shared memory, not stdin.
int __afl_sharedmem_fuzzing = 1;
}

namespace {
// afl-fuzz looks for these markers in the binary to choose its mode.
[[gnu::used]] volatile const char* const kPersistentSig = "##SIG_AFL_PERSISTENT##";
[[gnu::used]] volatile const char* const kDeferSig = "##SIG_AFL_DEFER_FORKSRV##";
constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL's default 64 KiB map
thread_local uintptr_t prevLoc = 0;
}  // namespace

// Called by gcc at every instrumented basic block: the classic AFL edge
// (previous block, this block) counter.
extern "C" [[gnu::no_sanitize_coverage, gnu::no_sanitize_address]] void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  cur = (cur >> 8) & kMapMask;
  __afl_area_ptr[cur ^ prevLoc]++;
  prevLoc = cur >> 1;
}
#endif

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
#ifdef TQ_FUZZ_AFL_RT
  (void)kPersistentSig;
  (void)kDeferSig;
  __afl_manual_init();
  // Outside afl-fuzz the loop runs once and there is no shared memory.
  while (__afl_persistent_loop(100000)) {
    if (__afl_fuzz_ptr != nullptr) {
      runOne(__afl_fuzz_ptr, *__afl_fuzz_len);
    } else {
      std::string bytes = readAll(std::cin);
      runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    prevLoc = 0;
  }
#else
  std::string bytes = readAll(std::cin);
  runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
#endif
  return 0;
}
