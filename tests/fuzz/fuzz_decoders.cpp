// Each decoder of the message families on payloads of any length and content. The first
// input byte picks the decoder, the rest is the payload (code first). Where the box's side has
// an encoder for the same answer, a decoded record encoded again and decoded again must give
// the same frame: what the host reads is what the box would have to send for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "core/messages/adr/AdrFrames.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/messages/sensors/SensorFrames.h"
#include "core/messages/settings/SettingsFrames.h"
#include "core/protocol/Frame.h"

namespace {

using mivo::Frame;
using mivo::Payload;

Payload payloadOf(const Frame& f) {
    return Payload(f.data() + 2, f.length() - 4);
}

// decode, encode, decode, encode: both frames must be byte for byte the same.
template <class Decode, class Encode>
void stable(const Payload& p, Decode decode, Encode encode) {
    const Frame first = encode(decode(p));
    const Frame again = encode(decode(payloadOf(first)));
    if (first.length() != again.length() ||
        std::memcmp(first.data(), again.data(), static_cast<std::size_t>(first.length())) != 0)
        std::abort();
}

using Check = std::function<void(const Payload&, int length)>;

template <class Decode>
Check decodeOnly(Decode decode) {
    return [decode](const Payload& p, int) { (void)decode(p); };
}

template <class Decode, class Encode>
Check roundTrip(Decode decode, Encode encode) {
    return [decode, encode](const Payload& p, int length) {
        stable(p, decode, [&](const auto& r) { return encode(r, length); });
    };
}

const std::vector<Check>& checks() {
    namespace K = KorvelMivoSDK;
    using namespace mivo;
    static const std::vector<Check> all = {
        roundTrip(can::decodeMessage, can::encodeMessageAnswer),
        roundTrip(can::decodeFilter, can::encodeFilterAnswer),
        decodeOnly(can::decodeError),
        decodeOnly(can::decodeConfig),
        decodeOnly(can::decodeFilterConfig),
        roundTrip([](const Payload& p) { return j1939::decodeMessage(p, 0); },
                  j1939::encodeMessageAnswer),
        roundTrip([](const Payload& p) { return j1939::decodeMessage(p, 1); },
                  j1939::encodeMessageAnswer),
        decodeOnly(j1939::decodeFilterCount),
        decodeOnly(j1939::decodeFilter),
        decodeOnly(j1939::decodeFilterAdd),
        decodeOnly(j1939::decodeFilterRead),
        roundTrip([](const Payload& p) { return obd2::decodeAnswer(p); }, obd2::encodeAnswer),
        decodeOnly(
            [](const Payload& p) { return obd2::decodeAnswer(p, obd2::Conversion::Integer); }),
        decodeOnly(obd2::decodeRequest),
        roundTrip(j1708::decodeWhole,
                  [](const K::J1708_message_t& m, int) { return j1708::encodeWholeAnswer(m); }),
        decodeOnly(j1708::decodeFilterCount),
        decodeOnly(j1708::decodeFilterEntry),
        decodeOnly(j1708::decodeFilterCommand),
        decodeOnly(j1708::decodeFilterIndex),
        roundTrip(adr::decodeStatus, adr::encodeStatusAnswer),
        roundTrip(adr::decodeSpeedSource, adr::encodeSpeedSourceAnswer),
        roundTrip(adr::decodeSpeed, adr::encodeSpeedAnswer),
        roundTrip(adr::decodeDirectionSource, adr::encodeDirectionSourceAnswer),
        decodeOnly(adr::decodeSpeedFeed),
        roundTrip(sensors::decodeSample, sensors::encodeSampleAnswer),
        decodeOnly(sensors::decodeFullScaleResult),
        decodeOnly(sensors::decodeFullScale),
        decodeOnly(sensors::decodeFullScaleSet),
        roundTrip(settings::decodeSettingInfo, settings::encodeSettingInfoAnswer),
        roundTrip(settings::decodeFbStatus, settings::encodeFbStatusAnswer),
        roundTrip(settings::decodeSku, settings::encodeSkuAnswer),
        decodeOnly(settings::decodeAutoRequest),
        decodeOnly(settings::decodeCommandByte),
        decodeOnly(settings::decodeBaudCode),
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& all = checks();
    const Check& check = all[data[0] % all.size()];
    const int n = static_cast<int>(size - 1);
    const Payload p(data + 1, n);
    // Re-encoded at the frame length the payload came in, the long one for anything longer
    // than a short payload.
    check(p, n > mivo::kShortPayload ? mivo::kLongFrame : mivo::kShortFrame);
    return 0;
}
