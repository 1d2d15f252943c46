// The same few calls on either library, so that one test runs through the class library and
// the native one alike: open, the version request, a raw CAN write, reads of the streams and
// the last error.
#pragma once

#include <gtest/gtest.h>

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mivo::test {

// Puts two SDK libraries behind one abstract interface, so that a test written against Library
// runs unchanged on either. Each wrapper holds its own SDK object from construction on, fills that
// library's message types for requests, and turns what it reads back into plain bytes, J1708Record
// values or strings. The take calls read until the library reports nothing more, so a second call
// returns only what was queued since. Factories, not finished objects, are handed to the tests, so
// every call of one builds a fresh instance.
struct J1708Record {
    uint8_t mid = 0;
    uint8_t p = 0;
    uint8_t dlc = 0;
    std::array<uint8_t, 19> data{};
};

class Library {
  public:
    // Instances are held as unique_ptr<Library>; only a virtual destructor lets deletion through
    // that pointer reach NativeLibrary's, which disposes the handle.
    virtual ~Library() = default;
    virtual const char* name() const = 0;
    virtual bool open(const std::string& path) = 0;
    virtual bool close() = 0;
    virtual bool getVersion() = 0;
    virtual bool canWrite(uint8_t first) = 0;
    // A CAN port configuration, answered by an acknowledgement.
    virtual bool canConfig() = 0;
    virtual bool isPortLost() = 0;
    // First data bytes of the raw CAN frames queued now, in order; the queue is emptied.
    virtual std::vector<uint8_t> takeCan() = 0;
    virtual std::vector<J1708Record> takeJ1708() = 0;
    virtual std::string lastError() = 0;
};

class ClassLibrary : public Library {
  public:
    // Initialised once here, because open() only opens the port; the native library takes path and
    // speed in its init call instead.
    ClassLibrary() { sdk.KV_VC_Init(); }
    const char* name() const override { return "class library"; }
    bool open(const std::string& path) override { return sdk.KV_VC_OpenPort(path, 921600); }
    bool close() override { return sdk.KV_VC_ClosePort(); }
    bool getVersion() override {
        KorvelMivoSDK::fw_ver_t v;
        // The version itself is dropped; only the success of the request is reported.
        return sdk.KV_VC_GetFWVer(v);
    }
    bool canWrite(uint8_t first) override {
        KorvelMivoSDK::can_message_t m;
        m.id = 0x123;
        m.dlc = 1;
        // The one data byte marks the frame: takeCan() reports this same position, so frames
        // starting with 1, 2, 3 read back as {1, 2, 3}.
        m.data[0] = first;
        return sdk.KV_VC_CAN_Write(m);
    }
    bool canConfig() override {
        KorvelMivoSDK::can_config_t cfg;
        cfg.port = 0;
        cfg.speed = KorvelMivoSDK::CAN_SPEED_500K;
        return sdk.KV_VC_CAN_Config(cfg);
    }
    bool isPortLost() override { return sdk.KV_VC_IsPortLost(); }
    std::vector<uint8_t> takeCan() override {
        std::vector<uint8_t> out;
        KorvelMivoSDK::can_message_t m;
        while (sdk.KV_VC_CAN_Read(m))
            out.push_back(m.data[0]);
        // The length is not looked at, so a frame with dlc 0 still adds one entry.
        return out;
    }
    std::vector<J1708Record> takeJ1708() override {
        std::vector<J1708Record> out;
        KorvelMivoSDK::J1708_message_t m;
        while (sdk.KV_VC_J1708_Read(m))
            out.push_back({m.mid, m.p, m.dlc, m.data});
        return out;
    }
    std::string lastError() override { return sdk.KV_VC_GetLastError(); }

    KorvelMivoSDK::MivoSDK sdk;
};

class NativeLibrary : public Library {
  public:
    NativeLibrary() : h(CreateKVSDKClass()) {}
    // The wrapper owns the handle from CreateKVSDKClass until here.
    ~NativeLibrary() override { DisposeKVSDKClass(h); }
    const char* name() const override { return "native library"; }
    bool open(const std::string& path) override { return KV_VC_Init(h, path.c_str(), 921600); }
    bool close() override { return KV_VC_DeInit(h); }
    bool getVersion() override {
        can_fw_ver_t v{};
        return KV_VC_GetFWVer(h, &v);
    }
    bool canWrite(uint8_t first) override {
        // Value-initialised, so fields not set below do not hold stack garbage.
        can_message_t m{};
        m.id = 0x123;
        m.dlc = 1;
        m.data[0] = first;
        return KV_VC_CAN_Write(h, m);
    }
    bool canConfig() override {
        can_config_t cfg{};
        cfg.port = 0;
        cfg.speed = CAN_SPEED_500K;
        return KV_VC_CAN_Config(h, cfg);
    }
    bool isPortLost() override { return KV_VC_IsPortLost(h); }
    std::vector<uint8_t> takeCan() override {
        std::vector<uint8_t> out;
        can_message_t m{};
        // Filled by the read call but not used here.
        uint32_t dw = 0;
        while (KV_VC_CAN_Read(h, &m, &dw))
            out.push_back(m.data[0]);
        return out;
    }
    std::vector<J1708Record> takeJ1708() override {
        std::vector<J1708Record> out;
        J1708_message_t m{};
        while (KV_VC_J1708_Read(h, &m, nullptr)) {
            J1708Record r{m.mid, m.p, m.dlc, {}};
            // Copies all 19 bytes whatever dlc says, as the class library's wrapper does, so
            // records from both compare alike.
            for (std::size_t i = 0; i < r.data.size(); ++i)
                r.data[i] = m.data[i];
            out.push_back(r);
        }
        return out;
    }
    std::string lastError() override {
        // Zeroed first, so the result is an empty string if the call writes nothing.
        char buf[256] = {};
        KV_VC_GetLastError(h, buf, sizeof buf);
        return buf;
    }

    MivoSDK_B* h;
};

using LibraryFactory = std::function<std::unique_ptr<Library>()>;

inline std::vector<LibraryFactory> bothLibraries() {
    return {[] { return std::make_unique<ClassLibrary>(); },
            [] { return std::make_unique<NativeLibrary>(); }};
}

// For INSTANTIATE_TEST_SUITE_P: names the case after its library.
inline std::string libraryName(const ::testing::TestParamInfo<LibraryFactory>& info) {
    // Relies on the order in bothLibraries(). The name() texts would not do, since gtest allows no
    // spaces in case names.
    return info.index == 0 ? "ClassLibrary" : "NativeLibrary";
}

}  // namespace mivo::test
