// The two libraries behind one small face, so that each soak program runs the same load on
// both: open, close, a version request, a raw CAN write, and the raw CAN queue.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>
#include <MivoSDK_New/MivoSDK_New.h>

#include <memory>
#include <string>

namespace mivo::soak {

// Lets a load drive either library through an Engine reference without knowing which one it has.
// Each engine owns its library instance from construction to destruction, while open and close act
// on the port within that lifetime. forBothLibraries builds the engines in turn and passes each to
// the same callable.
class Engine {
  public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    virtual bool open(const std::string& path) = 0;
    virtual bool close() = 0;
    virtual bool portLost() = 0;
    virtual bool requestVersion() = 0;
    virtual bool writeCan() = 0;
    virtual int canQueued() = 0;
    virtual int drainCan() = 0;
};

class SdkEngine : public Engine {
  public:
    SdkEngine() { sdk_.KV_VC_Init(); }
    ~SdkEngine() override { sdk_.KV_VC_DeInit(); }
    const char* name() const override { return "class library"; }
    bool open(const std::string& path) override { return sdk_.KV_VC_OpenPort(path, 921600); }
    bool close() override { return sdk_.KV_VC_ClosePort(); }
    bool portLost() override { return sdk_.KV_VC_IsPortLost(); }
    bool requestVersion() override {
        KorvelMivoSDK::fw_ver_t v;
        // Needs both an answer and main version 1, which is what SoakBox sends (1.2.3); v is
        // looked at only after the call succeeds.
        return sdk_.KV_VC_GetFWVer(v) && v.main == 1;
    }
    bool writeCan() override {
        KorvelMivoSDK::can_message_t m;
        m.id = 0x123;
        m.dlc = 1;
        return sdk_.KV_VC_CAN_Write(m);
    }
    int canQueued() override { return sdk_.KV_VC_CAN_Read_Count(); }
    int drainCan() override {
        int n = 0;
        KorvelMivoSDK::can_message_t m;
        // Stops at the first failed read, so frames that arrive during the loop are counted too
        // and the result can exceed an earlier canQueued().
        while (sdk_.KV_VC_CAN_Read(m))
            ++n;
        return n;
    }

  private:
    KorvelMivoSDK::MivoSDK sdk_;
};

class NativeEngine : public Engine {
  public:
    NativeEngine() : h_(CreateKVSDKClass()) {}
    ~NativeEngine() override { DisposeKVSDKClass(h_); }
    const char* name() const override { return "native library"; }
    // Here KV_VC_Init takes the path and opens the port, whereas SdkEngine initialises once in its
    // constructor; the handle outlives close() and is released only by the destructor.
    bool open(const std::string& path) override { return KV_VC_Init(h_, path.c_str(), 921600); }
    bool close() override { return KV_VC_DeInit(h_); }
    bool portLost() override { return KV_VC_IsPortLost(h_); }
    bool requestVersion() override {
        can_fw_ver_t v{};
        return KV_VC_GetFWVer(h_, &v) && v.main == 1;
    }
    bool writeCan() override {
        ::can_message_t m{};
        m.id = 0x123;
        m.dlc = 1;
        return KV_VC_CAN_Write(h_, m);
    }
    int canQueued() override { return KV_VC_CAN_Read_Count(h_); }
    int drainCan() override {
        int n = 0;
        ::can_message_t m{};
        uint32_t dw = 0;
        while (KV_VC_CAN_Read(h_, &m, &dw))
            ++n;
        return n;
    }

  private:
    MivoSDK_B* h_;
};

// Both libraries, one after the other.
template <class Run>
void forBothLibraries(Run run) {
    {
        // The inner scope destroys this engine before the native one is created, so the two never
        // exist side by side.
        SdkEngine e;
        run(static_cast<Engine&>(e));
    }
    {
        NativeEngine e;
        run(static_cast<Engine&>(e));
    }
}

}  // namespace mivo::soak
