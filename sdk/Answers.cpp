// The class library's answer table: every answer code the box sends, with its decoder, queue,
// capacity and event. The Got... decoders are the same rows under their own names.
#include "EngineState.h"

#include <memory>
#include <tuple>
#include <type_traits>

#include "KorvelMivoSDK/console.h"
#include "core/engine/AnswerTable.h"
#include "core/engine/SharedRows.h"
#include "core/messages/adr/AdrFrames.h"
#include "core/messages/can/CanFrames.h"
#include "core/messages/j1708/J1708Frames.h"
#include "core/messages/j1939/J1939Frames.h"
#include "core/messages/obd2/Obd2Frames.h"
#include "core/messages/sensors/SensorFrames.h"
#include "core/messages/settings/SettingsFrames.h"
#include "core/protocol/Version.h"

namespace KorvelMivoSDK {

using mivo::Payload;
using Row = mivo::engine::AnswerRow<console>;
using mivo::engine::Slot;

const mivo::obd2::Conversion console::Rows::kObd2Conversion = mivo::obd2::Conversion::Classic;

int64_t console::Rows::arrival(console& e) {
    return e.link().engine.arrivalMicros();
}

std::size_t console::Rows::capacity(Slot slot) {
    const Capacities& caps = capacities();
    switch (slot) {
        case Slot::RawCan:
            return caps.rawCan;
        case Slot::Obd2:
            return caps.obd2;
        case Slot::J1939:
            return caps.j1939;
        case Slot::J1708:
            return caps.j1708;
        case Slot::Sensor:
            return caps.sensor;
        case Slot::QA:
            return caps.qA;
        case Slot::Answer:
            break;
    }
    return kAnswerQueueSize;
}

const mivo::engine::AnswerTable<console>& console::Rows::table() {
    using Shared = mivo::engine::SharedRows<Rows>;
    // Events are raised on the receive thread. The read's stream records so far are published
    // first: the callback can read the record it is told of, and no reader waits for the
    // callback. An event nobody listens to is skipped.
    static constexpr auto announce = [](console& e, const auto& member, auto&& raise) {
        using List = typename std::decay_t<decltype(member)>::element_type;
        Impl::ReadScope* read = e.impl_->read;
        std::shared_ptr<List> loaded;
        const List* list;
        if (read) {
            TakenList<List>& taken = std::get<TakenList<List>>(read->lists);
            if (!taken.taken) {
                taken.list = member;
                taken.taken = true;
            }
            list = taken.list.get();
        } else {
            loaded = member;
            list = loaded.get();
        }
        if (!list || list->size() == 0) return;
        if (read) read->batch.publish();
        raise(*list);
    };
    constexpr auto rawCanEvent = [](console& e, uint8_t, int n) {
        announce(e, e.pCanE, [n](auto& l) { l.raise_CanEvent(SDK_EVENT_RAWCAN, n); });
    };
    constexpr auto obd2Event = [](console& e, uint8_t, int n) {
        announce(e, e.pCanE, [n](auto& l) { l.raise_CanEvent(SDK_EVENT_OBD2, n); });
    };
    constexpr auto j1939Event = [](console& e, uint8_t, int n) {
        announce(e, e.pCanE, [n](auto& l) { l.raise_CanEvent(SDK_EVENT_J1939, n); });
    };
    constexpr auto j1708Event = [](console& e, uint8_t, int n) {
        announce(e, e.pJ1708E, [n](auto& l) { l.raise_J1708Event(n); });
    };
    constexpr auto sensorEvent = [](console& e, uint8_t code, int n) {
        announce(e, e.pSensorE, [code, n](auto& l) { l.raise_SensorEvent(code, n); });
    };
    static const Row rows[] = {
        // Bus traffic and reports, announced by their events.
        {0x81, Shared::rawCan, rawCanEvent},
        {0x82, Shared::obd2, obd2Event},
        {0x83, Shared::j1939Port0, j1939Event},
        {0x89, Shared::j1939Port1, j1939Event},
        {0x84, Shared::j1708Whole, j1708Event},
        {0x85, [](console& e, const Payload& p) { return j1708Part(e, p, false); }, j1708Event},
        {0x86, [](console& e, const Payload& p) { return j1708Part(e, p, true); }, j1708Event},
        // The code tells accelerometer from gyroscope samples; its meaning is the box's.
        {0x8A, Shared::sensorSample, sensorEvent},
        {0x91, Shared::sensorSample, sensorEvent},
        {0xB7,
         [](console& e, const Payload& p) {
             return e.impl_->GetAdrQueue.push(mivo::adr::decodeStatus(p), capacity(Slot::Answer),
                                              arrival(e));
         },
         [](console& e, uint8_t, int n) {
             announce(e, e.pAdrE, [n](auto& l) { l.raise_AdrEvent(n); });
         }},
        {0xB8, Shared::canError,
         [](console& e, uint8_t, int n) {
             announce(e, e.pCanErrE, [n](auto& l) { l.raise_CanErrEvent(n); });
         }},

        // Answers to requests, read by the request cycle.
        {0xA0, Shared::ack, nullptr},
        {0xA1, Shared::version, nullptr},
        {0xA2, Shared::canFilter, nullptr},
        {0x88, Shared::j1939FilterCount, nullptr},
        {0xA3, Shared::j1939Filter, nullptr},
        {0xA4, Shared::j1708FilterCount, nullptr},
        {0xA5, Shared::j1708FilterEntry, nullptr},
        {0x8B,
         [](console& e, const Payload& p) {
             return e.impl_->GetGyroThsQueue.push(mivo::sensors::decodeSample(p),
                                                  capacity(Slot::Answer));
         },
         nullptr},
        {0x8C,
         [](console& e, const Payload& p) {
             return e.impl_->GetGyroDurQueue.push(mivo::sensors::decodeSample(p),
                                                  capacity(Slot::Answer));
         },
         nullptr},
        {0x8E,
         [](console& e, const Payload& p) {
             return e.impl_->SetAccFullScaleResultQueue.push(
                 mivo::sensors::decodeFullScaleResult(p), capacity(Slot::Answer));
         },
         nullptr},
        {0x8F,
         [](console& e, const Payload& p) {
             return e.impl_->AccFullScaleQueue.push(mivo::sensors::decodeFullScale(p),
                                                    capacity(Slot::Answer));
         },
         nullptr},
        {0x92,
         [](console& e, const Payload& p) {
             return e.impl_->AccDurDataQueue.push(mivo::sensors::decodeSample(p),
                                                  capacity(Slot::QA));
         },
         nullptr},
        {0xB1,
         [](console& e, const Payload& p) {
             return e.impl_->SettingInfoQueue.push(mivo::settings::decodeSettingInfo(p),
                                                   capacity(Slot::Answer));
         },
         nullptr},
        {0xB5,
         [](console& e, const Payload& p) {
             return e.impl_->GetFBDataQueue.push(mivo::settings::decodeFbStatus(p),
                                                 capacity(Slot::Answer));
         },
         nullptr},
        {0xB6,
         [](console& e, const Payload& p) {
             return e.impl_->GetSkuQueue.push(mivo::settings::decodeSku(p), capacity(Slot::Answer));
         },
         nullptr},
        {0xB9,
         [](console& e, const Payload& p) {
             return e.impl_->GetRawCanAdrInfoQueue.push(mivo::adr::decodeSpeedSource(p),
                                                        capacity(Slot::Answer));
         },
         nullptr},
        {0xBA,
         [](console& e, const Payload& p) {
             return e.impl_->GetRawCanAdrRequestQueue.push(mivo::can::decodeMessage(p),
                                                           capacity(Slot::Answer));
         },
         nullptr},
        {0xBB,
         [](console& e, const Payload& p) {
             return e.impl_->GetSpeedQueue.push(mivo::adr::decodeSpeed(p), capacity(Slot::Answer));
         },
         nullptr},
        {0xBC,
         [](console& e, const Payload& p) {
             return e.impl_->GetRawCanAdrDirInfoQueue.push(mivo::adr::decodeDirectionSource(p),
                                                           capacity(Slot::Answer));
         },
         nullptr},
        {0xBD,
         [](console& e, const Payload& p) {
             return e.impl_->GetRawCanAdrDirRequestQueue.push(mivo::can::decodeMessage(p),
                                                              capacity(Slot::Answer));
         },
         nullptr},
    };
    static const mivo::engine::AnswerTable<console> answers(rows);
    return answers;
}

bool console::Rows::decode(console& e, uint8_t code, const uint8_t* data, int len) {
    if (!data || len <= 0) return false;
    return table().decodeAs(code, e, Payload(data, len));
}

void console::console_Analysize(const uint8_t* DataTmp, int leng) {
    if (!DataTmp) return;
    Rows::table().dispatch(*this, Payload(DataTmp, leng));
}

// The decoders under their given names.
bool console::GotRawCanData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x81, d, n);
}
bool console::GotObd2Data(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x82, d, n);
}
bool console::GotPort0J1939Data(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x83, d, n);
}
bool console::GotJ1708Data(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x84, d, n);
}
bool console::GotJ1708Data_21_first(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x85, d, n);
}
bool console::GotJ1708Data_21_second(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x86, d, n);
}
bool console::GotJ1939FilterCount(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x88, d, n);
}
bool console::GotPort1J1939Data(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x89, d, n);
}
bool console::GotSensorData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x8A, d, n);
}
bool console::GotGyroThsData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x8B, d, n);
}
bool console::GotGyroDurData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x8C, d, n);
}
bool console::GotSetAccFullScaleResult(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x8E, d, n);
}
bool console::GotAccFullScaleData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x8F, d, n);
}
bool console::GotAccDurData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x92, d, n);
}
bool console::GotAck(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA0, d, n);
}
bool console::GotVersion(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA1, d, n);
}
bool console::GotCanFilterCfg(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA2, d, n);
}
bool console::GotJ1939Filter(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA3, d, n);
}
bool console::GotJ1708FilterCnt(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA4, d, n);
}
bool console::GotJ1708Filter(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xA5, d, n);
}
bool console::GotSettingInfoData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB1, d, n);
}
bool console::GotFBStatusData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB5, d, n);
}
bool console::GotSkuData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB6, d, n);
}
bool console::GotAdrData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB7, d, n);
}
bool console::GotCanErrorData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB8, d, n);
}
bool console::GotRawCanAdrInfoData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xB9, d, n);
}
bool console::GotRawCanAdrRequestData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xBA, d, n);
}
bool console::GotSpeedData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xBB, d, n);
}
bool console::GotRawCanAdrDirInfoData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xBC, d, n);
}
bool console::GotRawCanAdrDirRequestData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xBD, d, n);
}

}  // namespace KorvelMivoSDK
