// The engine object a handle drives: the protocol engine and nothing more.
#pragma once

#include "console.h"

namespace MivoSDK_New {

class MivoSDK : public console {
  public:
    // "SDK Instructure".
    MivoSDK();
};

}  // namespace MivoSDK_New
