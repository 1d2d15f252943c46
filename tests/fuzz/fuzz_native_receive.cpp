// The native library's receive path: any bytes through a pseudo-terminal into an open handle,
// then every queue read out.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "NativeEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's trace lines would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    mivo::fuzz::NativeEngine::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto& engine = mivo::fuzz::NativeEngine::instance();
    engine.feed(data, size);
    engine.drain();
    return 0;
}
