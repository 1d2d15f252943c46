// A C++ application of the installed class library: the include line, the class and the
// link must all resolve without the source tree.
#include <KorvelMivoSDK/MivoSDK.h>

#include <cstdio>

int main() {
    KorvelMivoSDK::MivoSDK sdk;
    if (!sdk.KV_VC_Init()) {
        std::fprintf(stderr, "consumer_cxx: KV_VC_Init failed\n");
        return 1;
    }
    const int ports = sdk.KV_VC_GetCommPortCount();
    std::printf("consumer_cxx: %d port(s)\n", ports);
    sdk.KV_VC_DeInit();
    return ports < 0 ? 1 : 0;
}
