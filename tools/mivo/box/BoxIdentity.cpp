#include "box/BoxIdentity.h"

#include "output/Fields.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;

std::string BoxIdentity::text() const {
    return "SKU " + (sku.empty() ? std::string("(no answer)") : sku) + ", firmware " +
           (firmware.empty() ? std::string("(no answer)") : firmware);
}

std::string versionNumber(const fw_ver_t& ver) {
    return std::to_string(ver.main) + "." + std::to_string(ver.revision) + "." +
           std::to_string(ver.beta);
}

std::string firmwareText(const fw_ver_t& ver) {
    return versionNumber(ver) + " (year " + std::to_string(ver.year) + ", week " +
           std::to_string(ver.week) + ")";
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
