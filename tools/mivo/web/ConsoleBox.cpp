// The console's box: what it sends goes into the hub, the bus modes the page sets, and the
// watch that tells when the box went away and takes it up again.
#include <unistd.h>

#include <cstdio>

#include "box/ErrorStatus.h"
#include "box/Obd2Pids.h"
#include "log/CanLog.h"
#include "output/Fields.h"
#include "web/Console.h"

namespace mivo::cli {

using namespace KorvelMivoSDK;
using nlohmann::json;

namespace {

// The width is a minimum: shorter values get leading zeros and longer ones print in full, so 0x0C
// with two digits gives "0C". A 32-bit value needs at most eight digits, which the buffer holds
// with room to spare.
std::string hexText(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// "can0: the answer to PID 0C (engine speed) from 7E8: 812.25 rpm".
std::string obd2Sentence(const OBD2_message_t& m) {
    const Obd2Reading r = obd2Reading(m);
    std::string text = interfaceName(m.port) + ": the answer to PID " + hexText(m.pid, 2);
    if (r.pid) text += std::string(" (") + r.pid->name + ")";
    // An identifier above 0x7FF does not fit in 11 bits, so it is shown with the eight digits of
    // an extended one: 0x7E8 gives "7E8", 0x18DAF110 gives "18DAF110".
    text += " from " + hexText(m.id, m.id > 0x7FF ? 8 : 3);
    // Tested before the value: an answer that lists supported PIDs is told as a count, even when
    // the PID also has a name.
    if (r.bitmap) {
        text += ": " + std::to_string(r.supported.size()) + " PIDs supported";
    } else if (r.pid) {
        char value[32];
        // %g keeps six significant digits and drops trailing zeros, so 812.25 stays "812.25" and
        // 90.0 becomes "90".
        std::snprintf(value, sizeof value, "%g", r.value);
        text += std::string(": ") + value + (r.pid->unit && *r.pid->unit ? " " : "") +
                (r.pid->unit ? r.pid->unit : "");
    } else {
        text += ", not decoded";
    }
    return text;
}

// "can1: the box reports bus off, 255 transmit and 0 receive errors (last error code 3)".
std::string canErrorSentence(const can_error_t& e) {
    const ErrorStatus s = decodeErrorStatus(e.err_status);
    return interfaceName(e.port) + ": the box reports " + busStateWords(s.state()) + ", " +
           std::to_string(s.txErrors) + " transmit and " + std::to_string(s.rxErrors) +
           " receive errors (last error code " + std::to_string(s.lastError) + ")";
}

}  // namespace

// Each callback reads until the SDK has nothing more to give, so one event may stand for several
// queued messages. The SDK is fetched through link_ and the data goes to hub_.
void WebConsole::attach() {
    MivoSDK& sdk = link_.sdk();
    sdk.pPortE->add_PortEvent([this] {
        {
            // Announcing under the mutex keeps the watcher from missing the loss: it cannot fall
            // between watch() testing its condition and going to sleep.
            std::lock_guard<std::mutex> lock(watchMutex_);
            box_.announce();
        }
        watchWake_.notify_all();
        return 0;
    });
    sdk.pCanE->add_CanEvent([this](MIVOSDK_CAN_EVENT_E type, int) {
        MivoSDK& s = link_.sdk();
        if (type == SDK_EVENT_RAWCAN) {
            can_message_t m;
            int64_t micros = 0;
            while (s.KV_VC_CAN_Read(m, micros)) {
                hub_.addCan(micros, m);
                if (!dbc_.empty() && dbc_.decode(m, decoded_))
                    hub_.addSignals(micros, m.port, decoded_);
                // record() drops record_ when a write fails, so this test also ends recording for
                // the frames after it.
                if (record_) record(micros, m);
            }
        } else if (type == SDK_EVENT_J1939) {
            J1939_message_t m;
            int64_t micros = 0;
            while (s.KV_VC_J1939_Read(m, micros)) {
                hub_.addJ1939(micros, m);
                j1939Signals_.take(micros, m);
            }
        } else if (type == SDK_EVENT_OBD2) {
            OBD2_message_t m;
            int64_t micros = 0;
            while (s.KV_VC_OBD2_Read(m, micros)) {
                JsonLine record;
                hub_.addEvent("obd2", addObd2Answer(record.addSeconds("timestamp", micros), m),
                              obd2Sentence(m));
            }
        }
        return 0;
    });
    sdk.pSensorE->add_SensorEvent([this](int, int) {
        sensor_ctrl_format_t s;
        int64_t micros = 0;
        while (link_.sdk().KV_VC_Sensor_Read(s, micros))
            hub_.addSensor(micros, s);
        return 0;
    });
    sdk.pJ1708E->add_J1708Event([this](int) {
        J1708_message_t m;
        int64_t micros = 0;
        while (link_.sdk().KV_VC_J1708_Read(m, micros))
            hub_.addJ1708(micros, m);
        return 0;
    });
    sdk.pAdrE->add_AdrEvent([this](int) {
        MivoSDK& s = link_.sdk();
        ADR_status_t r;
        int64_t micros = 0;
        while (s.KV_VC_ADR_State_Read(r, micros)) {
            hub_.addAdr(micros, r);
        }
        return 0;
    });
    sdk.pCanErrE->add_CanErrEvent([this](int) {
        MivoSDK& s = link_.sdk();
        // These reads carry no time of their own, unlike the others, so the hub gets the wall
        // clock at the moment of reading.
        while (s.KV_VC_CAN_Error_Read_Count() > 0) {
            can_error_t e;
            s.KV_VC_CAN_Error_Read(e);
            JsonLine record;
            hub_.addCanError(wallMicros(), e);
            hub_.addEvent("can_error", addCanError(record, e), canErrorSentence(e));
        }
        return 0;
    });
}

void WebConsole::readBitrates() {
    setting_info_t info;
    // When the settings cannot be read, the hub keeps the bit rates it had.
    if (!link_.sdk().KV_VC_Get_Setting_Info(info)) return;
    hub_.setBitrate(0, bitrateOf(info.port0_baudRate));
    hub_.setBitrate(1, bitrateOf(info.port1_baudRate));
}

// Needs record_ to be set; the CAN callback tests it before each call. Only Failure is caught
// here, any other exception passes through.
void WebConsole::record(int64_t micros, const can_message_t& m) {
    try {
        record_->writeLine(candumpLogLine(micros, m));
    } catch (const Failure& e) {
        // Closing comes first, so the message below is given once and not again for every
        // following frame.
        record_.reset();
        note(std::string("recording stopped: ") + e.what());
        hub_.setRecording(std::string("recording stopped: ") + e.what());
    }
}

bool WebConsole::setMode(uint8_t port, uint8_t mode) {
    MivoSDK& sdk = link_.sdk();
    // The J1939 port set-up is asked for only after the box took the mode, and both must succeed
    // for the result to count as set.
    const bool ok = sdk.KV_VC_ModeActive(port, mode) &&
                    (mode != ACT_MOD_J1939 || sdk.KV_VC_J1939Port_Config(port));
    // The hub learns a mode only on success. watch() and the reboot command read it back from
    // there to restore the ports, so a refused mode must not get in.
    if (ok) hub_.setMode(port, mode);
    hub_.addEvent(
        ok ? "info" : "error",
        JsonLine()
            .add("result", ok ? "mode set" : "mode refused")
            .add("interface", interfaceName(port))
            .add("mode", mode)
            .add("mode_name", modeName(mode)),
        ok ? interfaceName(port) + " is in " + modeName(mode) + " mode"
           : "the box refused " + std::string(modeName(mode)) + " mode on " + interfaceName(port));
    return ok;
}

// Each round sleeps under watchMutex_, lets it go, and only then takes commandMutex_ to look at
// the box. With the first mutex free, the port callback can announce a loss while a command is
// still running.
void WebConsole::watch() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(watchMutex_);
            if (box_.away()) {
                // With the box away there is no announcement to wait for, so only the next due
                // time or a stop ends this sleep.
                watchWake_.wait_until(lock, box_.due(), [this] { return stopping_.load(); });
            } else {
                watchWake_.wait(lock, [this] { return stopping_ || box_.announced(); });
            }
        }
        // Tested before the command lock and the look, so a stop during the sleep does not begin
        // another attempt at the port.
        if (stopping_) break;
        // Held to the end of the round: no command may use the SDK while the port is opened again,
        // and setMode() below requires it.
        std::lock_guard<std::mutex> command(commandMutex_);
        const BoxWatch::Change change = box_.look();
        if (change == BoxWatch::Change::Lost) {
            hub_.setBox(false, "the box went away (" + link_.portName() + ")");
            note("the box went away");
        }
        // Only a box that has just been opened needs the rest; after a loss or no change the loop
        // goes back to sleep.
        if (change != BoxWatch::Change::Back && change != BoxWatch::Change::Another) continue;
        // The callbacks go in before any mode is set, so that what the box sends in a new mode
        // already has a reader.
        attach();
        readBitrates();
        if (change == BoxWatch::Change::Back) {
            // Replays the hub's mode for ports 0 and 1. A refusal on the first does not keep the
            // second from its turn.
            for (uint8_t port = 0; port < 2; ++port)
                setMode(port, hub_.mode(port));
            hub_.setBox(true, "the box is back (" + link_.portName() + "): the same box (" +
                                  box_.identity().text() + "), its modes set again");
            note("the box is back");
        } else {
            // Another box: what it runs is its own business; the page shows its modes.
            setting_info_t info;
            // The fields of info are used only if this succeeds; otherwise both ports are shown as
            // ACT_NONE, not with the modes of the box before.
            const bool known = link_.sdk().KV_VC_Get_Setting_Info(info);
            // This is the hub's setMode, not the console's: it changes what the page shows and
            // sends nothing to the box.
            hub_.setMode(0, known ? info.port0_mode : static_cast<uint8_t>(ACT_NONE));
            hub_.setMode(1, known ? info.port1_mode : static_cast<uint8_t>(ACT_NONE));
            hub_.setBox(true, "another box is at " + link_.portName() + " (" +
                                  box_.identity().text() + "; it was " + box_.previous().text() +
                                  "): its modes are left as they are");
            note("another box is at " + link_.portName() + ": its modes are left as they are");
        }
    }
}

}  // namespace mivo::cli
