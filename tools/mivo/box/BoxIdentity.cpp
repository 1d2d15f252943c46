#include "box/BoxIdentity.h"

#include <cstdio>

#include "output/Fields.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

std::string BoxIdentity::text() const {
    return "SKU " + (sku.empty() ? std::string("(no answer)") : sku) + ", firmware " +
           (firmware.empty() ? std::string("(no answer)") : firmware);
}

std::string firmwareText(const fw_ver_t& ver) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u (year %u, week %u)", ver.main, ver.revision,
                  ver.beta, ver.year, ver.week);
    return text;
}

BoxIdentity readBoxIdentity(MivoSDK& sdk) {
    BoxIdentity id;
    SKU_t sku;
    if (sdk.KV_VC_Read_SKU(sku)) id.sku = skuText(sku);
    fw_ver_t ver;
    if (sdk.KV_VC_GetFWVer(ver)) {
        id.firmware = firmwareText(ver);
        id.version = ver;
    }
    return id;
}

}  // namespace mivo::cli
