// Which instruction set the hasher uses. Chosen automatically from the processor; tests and
// the benchmark override it to check and measure every path. Not for production callers.
#pragma once

#include <string_view>

namespace zolva::blake3::detail {

// Ordered: each path may fall back to the ones below it for inputs narrower than its lanes.
enum class Backend { portable, sse41, avx2, avx512 };

inline constexpr Backend all_backends[] = {Backend::portable, Backend::sse41, Backend::avx2,
                                           Backend::avx512};

std::string_view backend_name(Backend backend) noexcept;

// Whether this build and this processor can run `backend`.
bool backend_available(Backend backend) noexcept;

// The widest available path: what is used unless overridden.
Backend detected_backend() noexcept;

// The path used now, by every thread.
Backend active_backend() noexcept;

// Uses `backend` from now on; false (and no change) when it is not available.
bool set_backend(Backend backend) noexcept;

}  // namespace zolva::blake3::detail
