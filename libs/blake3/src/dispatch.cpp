// Run-time choice of the instruction-set path, and the batching over its kernels.
#include <atomic>

#include "kernels.hpp"
#include "zolva/blake3/detail/backend.hpp"

namespace zolva::blake3::detail {
namespace {

// Picks the widest instruction set the processor supports and spreads batches of inputs over the
// kernels it allows. The probe result seeds one process-wide atomic, which set_backend can replace
// and hash_many reads once per call. From there hash_many works from the widest kernel down, and
// whatever is left over goes to the portable loop.
bool cpu_has(Backend backend) noexcept {
#if defined(ZOLVA_BLAKE3_X86)
  __builtin_cpu_init();
  // The vector paths hand inputs narrower than their lanes to the narrower ones, so each
  // requires everything below it. The compiler's checks include the operating system's
  // support for the wider register state.
  const bool sse41 = __builtin_cpu_supports("sse4.1") != 0;
  const bool avx2 = sse41 && __builtin_cpu_supports("avx2") != 0;
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") != 0;
  switch (backend) {
    case Backend::portable: return true;
    case Backend::sse41: return sse41;
    case Backend::avx2: return avx2;
    case Backend::avx512: return avx512;
  }
  return false;
#else
  return backend == Backend::portable;
#endif
}

Backend detect() noexcept {
  for (Backend b : {Backend::avx512, Backend::avx2, Backend::sse41}) {
    if (cpu_has(b)) return b;
  }
  return Backend::portable;
}

// A function-local static is built on first use, with the language guarding against two threads
// doing it at once, so even a static initialiser elsewhere finds it ready.
std::atomic<Backend>& active() noexcept {
  static std::atomic<Backend> backend{detected_backend()};
  return backend;
}

}  // namespace

std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::portable: return "portable";
    case Backend::sse41: return "sse4.1";
    case Backend::avx2: return "avx2";
    case Backend::avx512: return "avx512";
  }
  return "unknown";
}

bool backend_available(Backend backend) noexcept { return cpu_has(backend); }

Backend detected_backend() noexcept {
  static const Backend detected = detect();
  return detected;
}

Backend active_backend() noexcept { return active().load(std::memory_order_relaxed); }

// Relaxed order is enough because the value guards no other data. A hash_many call already past
// its load finishes on the old path.
bool set_backend(Backend backend) noexcept {
  if (!backend_available(backend)) return false;
  active().store(backend, std::memory_order_relaxed);
  return true;
}

void hash_many(HashMany job, std::size_t count) noexcept {
#if defined(ZOLVA_BLAKE3_X86)
  const Backend backend = active_backend();
  // Advances the by-value copy of the job past each full batch. With 61 inputs on avx512 the
  // batches are 32, 16, 8 and 4, and the portable loop takes the last input.
  const auto run = [&](std::size_t lanes, void (*kernel)(const HashMany&)) {
    while (count >= lanes) {
      job.following = count - lanes;
      kernel(job);
      job.inputs += lanes;
      if (job.increment_counter) job.counter += lanes;
      job.out += 32 * lanes;
      count -= lanes;
    }
  };
  if (backend >= Backend::avx512) {
    run(32, hash32_avx512);
    run(16, hash16_avx512);
  }
  if (backend >= Backend::avx2) {
    run(16, hash16_avx2);
    run(8, hash8_avx2);
  }
  if (backend >= Backend::sse41) run(4, hash4_sse41);
#endif
  hash_many_portable(job, count);
}

}  // namespace zolva::blake3::detail
