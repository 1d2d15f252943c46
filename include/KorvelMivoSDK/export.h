// Symbol visibility of the class library: everything is hidden unless marked.
#pragma once

#if defined(KORVELMIVOSDK_BUILDING)
#define MIVO_API __attribute__((visibility("default")))
#else
#define MIVO_API
#endif
