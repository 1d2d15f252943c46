// mivo can send --every: one frame sent again and again at a steady period.
#pragma once

#include <KorvelMivoSDK/records.h>

#include "box/Connection.h"

namespace mivo::cli {

// Sends `m` every `periodMs` milliseconds, `count` times (0: until Ctrl-C), each send due at
// the start plus a whole number of periods, so the period does not drift; a send that comes
// later than its next one was due skips the missed ones (counted) rather than sending a
// burst. Prints what was sent when it ends; Ctrl-C is a normal end (status 0).
int runPeriodicSend(const ConnectionOptions& link, const KorvelMivoSDK::can_message_t& m,
                    int periodMs, int count);

}  // namespace mivo::cli
