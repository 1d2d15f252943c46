// The class library's receive path: any bytes in, then every queue read out.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "SdkEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine's trace lines would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    mivo::fuzz::SdkEngine::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto& engine = mivo::fuzz::SdkEngine::instance();
    engine.feed(data, size);
    engine.settle();
    engine.drain();
    return 0;
}
