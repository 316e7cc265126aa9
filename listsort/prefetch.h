// Asking for memory ahead of its use.
#pragma once

namespace quorvane {

// Starts bringing the cache line at address into the cache, where the
// compiler can; a hint only, so any address may be given.
inline void prefetch(const char* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace quorvane
