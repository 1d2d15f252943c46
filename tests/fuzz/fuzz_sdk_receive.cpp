// The class library's receive path: any bytes in, with callbacks on every event, then every
// queue read out.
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
    // In two reads, as the port may hand them over, split in the middle.
    engine.feed(data, size / 2);
    engine.feed(data + size / 2, size - size / 2);
    engine.settle();
    engine.drain();
    return 0;
}
