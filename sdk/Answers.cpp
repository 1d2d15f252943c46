// What the class library gives the one answer table (core/engine/SharedRows.h): capacities,
// the OBD-II conversion, the events it announces to the callback lists. The Got... decoders are
// the table's rows under their own names.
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
using mivo::engine::Slot;

// Copied from the constexpr profile, so the table's rows and the engine's profile cannot disagree
// on the conversion. The profile sets Classic, the floating one.
const mivo::obd2::Conversion console::Rows::kObd2Conversion = kClassLibraryProfile.obd2;

// Asks the engine instead of reading a clock here, so queueing and decoding delays do not shift
// the time a row gets.
int64_t console::Rows::arrival(console& e) {
    return e.link().engine.arrivalMicros();
}

// The capacities are process-wide atomics read on each call, so a change applies to every SDK
// object from its next lookup. Until one is set, the stream slots give 1000 and QA gives 5.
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
        // Not configurable: it leaves the switch for the fixed size below. With no default label,
        // the compiler can point out a new Slot that lacks a case.
        case Slot::Answer:
            break;
    }
    return kAnswerQueueSize;
}

// Events are raised on the receive thread. The read's stream records so far are published
// first: the callback can read the record it is told of, and no reader waits for the callback.
// An event nobody listens to is skipped.
template <typename List, typename Raise>
void console::Rows::announceTo(Impl* impl, const std::shared_ptr<List>& member, Raise&& raise) {
    // Non-null only while a ReadScope exists, that is, while the receive thread decodes one read.
    // A decoder called by name outside a read takes the other branch, which has no batch to
    // publish.
    console::Impl::ReadScope* read = impl->read;
    // Declared outside the branches because it must own the list until raise returns; list is only
    // a bare pointer into it.
    std::shared_ptr<List> loaded;
    const List* list;
    if (read) {
        TakenList<List>& taken = std::get<TakenList<List>>(read->lists);
        // A flag of its own, since a null list is also a valid result. Testing the pointer instead
        // would load the member again at each event when there is no list.
        if (!taken.taken) {
            taken.list = member;
            taken.taken = true;
        }
        list = taken.list.get();
    } else {
        loaded = member;
        list = loaded.get();
    }
    // Leaving before the publish keeps the batch whole when nobody listens, so a read without
    // listeners is not split up by its events.
    if (!list || list->size() == 0) return;
    if (read) read->batch.publish();
    raise(*list);
}

// Picks the list and the raise call for an event; n is passed on to the listeners as the count.
// The three CAN events share pCanE, and so one TakenList per read, and differ only in the
// SDK_EVENT_ value. The answer code reaches sensor listeners alone. announceTo finds the TakenList
// by type, so a new kind of list also needs its entry in ReadScope's tuple.
void console::Rows::announce(console& e, mivo::engine::Event event, uint8_t code, int n) {
    using mivo::engine::Event;
    Impl* impl = e.impl_.get();
    switch (event) {
        case Event::RawCan:
            return announceTo(impl, e.pCanE,
                              [n](auto& l) { l.raise_CanEvent(SDK_EVENT_RAWCAN, n); });
        case Event::Obd2:
            return announceTo(impl, e.pCanE, [n](auto& l) { l.raise_CanEvent(SDK_EVENT_OBD2, n); });
        case Event::J1939:
            return announceTo(impl, e.pCanE,
                              [n](auto& l) { l.raise_CanEvent(SDK_EVENT_J1939, n); });
        case Event::J1708:
            return announceTo(impl, e.pJ1708E, [n](auto& l) { l.raise_J1708Event(n); });
        case Event::Sensor:
            return announceTo(impl, e.pSensorE,
                              [code, n](auto& l) { l.raise_SensorEvent(code, n); });
        case Event::Adr:
            return announceTo(impl, e.pAdrE, [n](auto& l) { l.raise_AdrEvent(n); });
        case Event::CanError:
            return announceTo(impl, e.pCanErrE, [n](auto& l) { l.raise_CanErrEvent(n); });
        case Event::None:
            return;
    }
}

const mivo::engine::AnswerTable<console::Rows>& console::Rows::table() {
    return mivo::engine::SharedRows<Rows>::table();
}

// Null or empty input is refused before the table is reached. The row comes from the given code,
// not from the payload, which is how the Got... methods each fix their own row.
bool console::Rows::decode(console& e, uint8_t code, const uint8_t* data, int len) {
    if (!data || len <= 0) return false;
    return table().decodeAs(code, e, Payload(data, len));
}

// No code is passed here, so the table has to find the row from the payload itself. The caller is
// not told whether a record was queued.
void console::console_Analysize(const uint8_t* DataTmp, int leng) {
    if (!DataTmp) return;
    Rows::table().dispatch(*this, Payload(DataTmp, leng));
}

// The decoders under their given names.
bool console::GotRawCanData(const uint8_t* d, int n) {
    // For example, GotRawCanData(d, 8) runs row 0x81 on eight bytes, while GotRawCanData(d, 0)
    // returns false without looking up a row.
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
    // Messages split over two frames come as 0x85, then 0x86. The reassembly state in Impl is a
    // plain pointer and flag with no lock, so both halves belong on the same thread, in that
    // order.
    return Rows::decode(*this, 0x85, d, n);
}
bool console::GotJ1708Data_21_second(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x86, d, n);
}
bool console::GotJ1939FilterCount(const uint8_t* d, int n) {
    return Rows::decode(*this, 0x88, d, n);
}
bool console::GotPort1J1939Data(const uint8_t* d, int n) {
    // The port is told by the code alone: 0x89 here, 0x83 in GotPort0J1939Data.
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
    // The codes have gaps, here from 0x8C to 0x8E and later from 0x8F to 0x92, so a code cannot be
    // counted on from its neighbour.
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
    // 0xBC and 0xBD are the Dir counterparts of 0xB9 and 0xBA; the speed answer, 0xBB, sits
    // between the two pairs.
    return Rows::decode(*this, 0xBC, d, n);
}
bool console::GotRawCanAdrDirRequestData(const uint8_t* d, int n) {
    return Rows::decode(*this, 0xBD, d, n);
}

}  // namespace KorvelMivoSDK
