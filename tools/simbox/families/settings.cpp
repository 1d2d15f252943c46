// The simulated box's own settings and maintenance commands.
//
// The box holds its settings twice: the ones in use and the stored ones. 0xFA 01 stores the
// settings in use together with both ports' bus modes; 0xFA 02 puts the factory defaults in
// both places (the bus modes follow at the next reboot); 0xFE 01 goes silent for
// Options::rebootSilenceMs and comes back with the stored settings and bus modes, as a
// rebooted box would. None of the three is answered, nor is 0x20 (its baud-rate code is only
// remembered and reported: the simulated line keeps its speed).
//
// The summary 0xB1 reports the UART code, the CAN ports' bit rates as last configured (0x02;
// at start the rates their buses run at), both ports' bus modes, the J1708
// mode that follows them (3 or 8 when a port runs J1708 whole or split, else 9 = off), a retry
// count of 3 and the period of the last automatic request (0x12) as CanToAdr_periodTime.
// FB: 0x6D sets EnableFlag; the box starts with calibration data (Calibration 1), 0x6C clears
// it. The SKU reads "MIVO-SIM".
#include <memory>

#include "CanBus.h"
#include "Families.h"
#include "core/messages/settings/SettingsFrames.h"
#include "core/records/records.h"

namespace mivo::sim {
namespace {

using namespace KorvelMivoSDK;

struct Settings {
    uint8_t uart = 0;
    uint8_t uart5 = 0;
    uint8_t nmea = 1;
    FB_status_t fb{0, 1};
    settings::AutoRequest autoRequest{0, 0, 1000};
    std::array<uint8_t, 2> modes{ACT_MOD_RAW_CAN, ACT_MOD_RAW_CAN};
};

struct SettingsState {
    Settings live;
    Settings stored;
};

constexpr uint8_t kRetryTimes = 3;

// An acknowledged setting: applied only when the box accepts it.
template <typename Apply>
SimBox::Handler acknowledged(std::shared_ptr<SettingsState> state, Apply apply) {
    return [state, apply](SimBox& b, const Command& cmd) {
        const uint8_t status = b.ackStatus();
        if (status == 0) {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            apply(state->live, cmd.payload());
        }
        b.sendAck(status);
    };
}

}  // namespace

void installSettingsFamily(SimBox& box) {
    auto state = std::make_shared<SettingsState>();

    box.onCommand(0x12, acknowledged(state, [](Settings& s, const Payload& p) {
                      s.autoRequest = settings::decodeAutoRequest(p);
                  }));
    box.onCommand(0x21, acknowledged(state, [](Settings& s, const Payload& p) {
                      s.uart5 = settings::decodeBaudCode(p);
                  }));
    box.onCommand(0x2A, acknowledged(state, [](Settings& s, const Payload& p) {
                      s.nmea = settings::decodeCommandByte(p);
                  }));
    box.onCommand(0x6D, acknowledged(state, [](Settings& s, const Payload& p) {
                      s.fb.EnableFlag = settings::decodeCommandByte(p);
                  }));
    box.onCommand(0x6C,
                  acknowledged(state, [](Settings& s, const Payload&) { s.fb.Calibration = 0; }));

    box.onCommand(0x20, [state](SimBox& b, const Command& cmd) {
        std::lock_guard<std::mutex> lock(b.stateMutex());
        state->live.uart = settings::decodeBaudCode(cmd.payload());
    });

    const std::shared_ptr<CanBus> bus = canBusOf(box);
    box.onCommand(0x15, [state, bus](SimBox& b, const Command&) {
        setting_info_t info;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            info.uart_baudRate = state->live.uart;
            info.CanToAdr_periodTime = state->live.autoRequest.period;
        }
        {
            std::lock_guard<std::mutex> lock(bus->mutex);
            info.port0_baudRate = static_cast<uint8_t>(bus->ports[0].config.speed);
            info.port1_baudRate = static_cast<uint8_t>(bus->ports[1].config.speed);
        }
        info.port0_mode = b.mode(0);
        info.port1_mode = b.mode(1);
        info.J1708_mode = j1708Mode(b);
        info.J1708_retryTimes = kRetryTimes;
        b.send(settings::encodeSettingInfoAnswer(info, kShortFrame));
    });
    box.onCommand(0x6E, [state](SimBox& b, const Command&) {
        FB_status_t fb;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            fb = state->live.fb;
        }
        b.send(settings::encodeFbStatusAnswer(fb, kShortFrame));
    });
    box.onCommand(0x71, [](SimBox& b, const Command&) {
        SKU_t sku;
        const char* text = "MIVO-SIM";
        for (std::size_t i = 0; i < sku.sku.size(); ++i)
            sku.sku[i] = static_cast<uint8_t>(text[i]);
        b.send(settings::encodeSkuAnswer(sku, kShortFrame));
    });

    box.onCommand(0xFA, [state](SimBox& b, const Command& cmd) {
        const uint8_t sub = settings::decodeCommandByte(cmd.payload());
        std::lock_guard<std::mutex> lock(b.stateMutex());
        if (sub == 0x01) {
            state->stored = state->live;
            state->stored.modes = {b.mode(0), b.mode(1)};
        } else if (sub == 0x02) {
            state->live = state->stored = Settings{};
        }
    });
    box.onCommand(0xFE, [state](SimBox& b, const Command& cmd) {
        if (settings::decodeCommandByte(cmd.payload()) != 0x01) return;
        b.silenceFor(std::chrono::milliseconds(b.options().rebootSilenceMs));
        std::lock_guard<std::mutex> lock(b.stateMutex());
        state->live = state->stored;
        for (uint8_t port = 0; port < 2; ++port)
            b.setMode(port, state->stored.modes[port]);
    });
}

}  // namespace mivo::sim
