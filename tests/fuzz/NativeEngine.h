// The native library as the fuzz targets drive it: a handle open on a pseudo-terminal, bytes
// written to the terminal's far end so that they take the library's own receive path, then
// every queue read out through the C interface. The only place the targets touch the native
// library.
#pragma once

#include <MivoSDK_New/MivoSDK_New.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/PtyPeer.h"
#include "support/WireBytes.h"

namespace mivo::fuzz {

class NativeEngine {
  public:
    static NativeEngine& instance() {
        static NativeEngine engine;
        return engine;
    }

    // Writes the bytes, then filler that ends any half-received frame and a raw CAN answer
    // numbered for this input; drain() knows the input was decoded when it reads that one.
    void feed(const uint8_t* bytes, std::size_t count) {
        std::vector<uint8_t> out(bytes, bytes + count);
        out.insert(out.end(), 27, 0x55);
        ++marker_;
        mivo::test::Bytes fields = {0, 0, 0, 0x07, 0xE8, 0, 0, 8};
        for (int shift = 56; shift >= 0; shift -= 8)
            fields.push_back(static_cast<uint8_t>(marker_ >> shift));
        const mivo::test::Bytes answer = mivo::test::frame(0x81, fields);
        out.insert(out.end(), answer.begin(), answer.end());
        if (!peer_.send(out)) std::abort();
    }

    // Reads every queue until this input's marker answer comes out; aborts when it does not
    // come within 10 s, which is a hang of the receive path.
    std::size_t drain() {
        std::size_t n = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            uint32_t dw = 0;
            can_message_t can;
            while (KV_VC_CAN_Read(h_, &can, &dw)) {
                ++n;
                if (isMarker(can)) return n + drainOthers();
            }
            n += drainOthers();
            if (std::chrono::steady_clock::now() > deadline) std::abort();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

  private:
    NativeEngine() {
        h_ = CreateKVSDKClass();
        if (!h_ || !KV_VC_Init(h_, peer_.path().c_str(), 921600)) std::abort();
    }

    bool isMarker(const can_message_t& m) const {
        if (m.id != 0x7E8 || m.dlc != 8) return false;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | m.data[i];
        return v == marker_;
    }

    std::size_t drainOthers() {
        std::size_t n = 0;
        uint32_t dw = 0;
        J1939_message_t j1939;
        while (KV_VC_J1939_Read(h_, &j1939, &dw))
            ++n;
        OBD2_message_t obd2;
        while (KV_VC_OBD2_Read(h_, &obd2, &dw))
            ++n;
        J1708_message_t j1708;
        while (KV_VC_J1708_Read(h_, &j1708, &dw))
            ++n;
        sensor_ctrl_format_t sensor;
        while (KV_VC_Sensor_Read(h_, &sensor, &dw))
            ++n;
        return n;
    }

    mivo::test::PtyPeer peer_;
    MivoSDK_B* h_ = nullptr;
    uint64_t marker_ = 0;
};

}  // namespace mivo::fuzz
