// Feeds GCC's own coverage instrumentation into afl++'s edge map.
//
// GCC compiles the targets with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at the start of every basic block; this hook
// turns consecutive blocks into an edge of afl++'s classic map, the way
// afl-gcc-fast's pass would. (Debian's afl-gcc-fast plugin refuses to load
// into a GCC whose package revision differs from the one it was built with.)
// afl++'s runtime, linked beside it, owns the map, the fork server and the
// persistent loop of libAFLDriver.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {

constexpr uintptr_t kMapMask = (1u << 16) - 1;  // afl++'s default 64 KiB map
thread_local uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  uintptr_t block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  block = ((block >> 4) ^ (block << 8)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
