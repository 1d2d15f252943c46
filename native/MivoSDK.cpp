/*
 * Builds the engine object; its constructor adds only a trace line.
 */
#include "MivoSDK.h"

#include "core/protocol/Trace.h"

namespace MivoSDK_New {

MivoSDK::MivoSDK() {
    mivo::trace("SDK Instructure");
}

}  // namespace MivoSDK_New
