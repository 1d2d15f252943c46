/* A C11 application of the installed native library: no C++ compiler, no source tree. */
#include <MivoSDK_New/MivoSDK_New.h>

#include <stdio.h>

int main(void) {
    MivoSDK_B* h = CreateKVSDKClass();
    if (h == NULL) {
        fprintf(stderr, "consumer_c: CreateKVSDKClass failed\n");
        return 1;
    }
    const int ports = KV_VC_GetCommPortCount(h);
    printf("consumer_c: %d port(s)\n", ports);
    DisposeKVSDKClass(h);
    return ports < 0 ? 1 : 0;
}
