// J1708: messages sent whole or split over two frames, received whole or in two parts, and the
// box's MID filter list. Decoders return true only when they queued a record, so a first part
// that waits for its second part gives false.
#include <memory>

#include "KorvelMivoSDK/MivoSDK.h"
#include "RequestCycle.h"
#include "core/messages/j1708/J1708Frames.h"

namespace KorvelMivoSDK {

using mivo::Payload;
namespace j1708 = mivo::j1708;

namespace {

template <typename T>
T takeOr(BoundedQueue<T>& queue, T none) {
    auto entry = queue.pop();
    return entry ? *entry : none;
}

}  // namespace

// ---- Engine: writers --------------------------------------------------------------------------

bool console::writeQJ1708Data(const J1708_message_t& J1708data) {
    return sendFrame(j1708::encodeWhole(J1708data));
}

bool console::writeQJ1708Data_21B(const J1708_message_t& J1708data) {
    try {
        const j1708::SplitFrames frames = j1708::encodeSplit(J1708data);
        if (!sendFrame(frames.first)) return false;
        return !frames.second.valid() || sendFrame(frames.second);
    } catch (...) {
        return false;
    }
}

bool console::writeQJ1708FilterCfg(uint8_t type, uint8_t mid, int leng) {
    return type == 3 ? VC_J1708Filter_ResetAll(leng) : VC_J1708Filter_Add(mid, leng);
}

bool console::VC_J1708Filter_Add(uint8_t mid, int leng) {
    return sendFrame(j1708::encodeFilterAdd(mid, leng));
}

bool console::VC_J1708Filter_ResetAll(int leng) {
    return sendFrame(j1708::encodeFilterReset(leng));
}

bool console::writJ1708GetFilterCount(int leng) {
    return sendFrame(j1708::encodeFilterCountRead(leng));
}

bool console::writJ1708GetFilter(uint8_t index, int leng) {
    return sendFrame(j1708::encodeFilterRead(index, leng));
}

// ---- Engine: decoders -------------------------------------------------------------------------

// The two halves of a split message; the second queues the whole message.
int console::Rows::j1708Part(console& e, const Payload& p, bool second) {
    Impl& s = *e.impl_;
    if (!s.j1708data_21_keep) {
        if (second) return 0;  // no first part was ever seen
        // Normally made by the open; an engine fed without one assembles all the same.
        s.j1708data_21_keep = std::make_unique<J1708_message_t>();
    }
    j1708::Reassembler parts{*s.j1708data_21_keep, s.J1708_DataFirstComing};
    const auto done = second ? parts.second(p) : parts.first(p);
    return done ? s.j1708dataQueue.push(*done, capacities().j1708, arrival(e)) : 0;
}
// ---- Engine: queue readers --------------------------------------------------------------------

std::optional<J1708_message_t> console::GotQJ1708Data() {
    return impl_->j1708dataQueue.pop();
}
int console::GotQJ1708Data_count() {
    return impl_->j1708dataQueue.count();
}
int console::GotQJ1708filterTotal() {
    return takeOr(impl_->j1708filterCntQueue, 0);
}
int console::GotQJ1708filter_QCnt() {
    return impl_->j1708filterCntQueue.count();
}
uint8_t console::GotQJ1708filterData() {
    return takeOr<uint8_t>(impl_->j1708FilterQueue, 0);
}
int console::GotQJ1708filterData_count() {
    return impl_->j1708FilterQueue.count();
}

// ---- SDK operations ---------------------------------------------------------------------------

// The message frames have fixed lengths, so the current frame length is not used.
bool MivoSDK::KV_VC_J1708_Write(const J1708_message_t& J1708data) {
    return writeOnly([&](int) { return writeQJ1708Data(J1708data); });
}

// Both parts go out inside one hold of the write lock, so no other command lands between them.
bool MivoSDK::KV_VC_J1708_Write_21(const J1708_message_t& J1708data) {
    return writeOnly([&](int) { return writeQJ1708Data_21B(J1708data); });
}

bool MivoSDK::KV_VC_J1708_Read(J1708_message_t& J1708data) {
    auto m = GotQJ1708Data();
    if (!m) return false;
    J1708data = *m;
    return true;
}

int MivoSDK::KV_VC_J1708_Read_Count() {
    return GotQJ1708Data_count();
}

bool MivoSDK::KV_VC_J1708_Read(J1708_message_t& J1708data, int64_t& arrivalMicros) {
    return takeArrived(impl_->j1708dataQueue, J1708data, arrivalMicros);
}

bool MivoSDK::KV_VC_J1708Filter_Config(uint8_t type, uint8_t mid) {
    return requestAck([&](int leng) { return writeQJ1708FilterCfg(type, mid, leng); });
}

// The box may answer more than once; the wait always runs its full length and keeps the last
// count, so a late answer to an earlier request is not taken for this one's.
uint8_t MivoSDK::KV_VC_J1708_get_filter_count() {
    uint8_t count = 0;
    return KV_VC_J1708_get_filter_count(count) ? count : 0;
}

bool MivoSDK::KV_VC_J1708_get_filter_count(uint8_t& count) {
    int last = 0;
    if (!requestAnswer([this](int leng) { return writJ1708GetFilterCount(leng); },
                       impl_->j1708filterCntQueue, last, true))
        return false;
    count = static_cast<uint8_t>(last);
    return true;
}

bool MivoSDK::KV_VC_J1708Filter_Get(uint8_t index, uint8_t& mid) {
    return requestAnswer([&](int leng) { return writJ1708GetFilter(index, leng); },
                         impl_->j1708FilterQueue, mid);
}

}  // namespace KorvelMivoSDK
