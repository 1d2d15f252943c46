// Accelerometer and gyroscope of the simulated box.
//
// A data request (0x51 accelerometer, 0x41 gyroscope) starts that sensor streaming, or keeps
// it going, for Options::sensorStreamMs at Options::sensorRateHz. Accelerometer samples come
// as 0x8A, gyroscope samples as 0x91: dlc_cfg 7, then X, Y, Z as signed 16-bit values high
// byte first in ctrl1 .. ctrl6, and a sample counter in ctrl7. The accelerometer reports mg
// (about 1000 on Z, the box lying flat on a gently rocking vehicle), the gyroscope 0.01 °/s.
//
// The settings answers mirror what was last set: 0x8B the bytes of the last 0x43 threshold
// command, 0x8C those of the last 0x45 duration command, 0x92 those of the last 0x53
// interrupt data command (its ctrl bytes hold the accelerometer's threshold and duration).
// Full scale accepts 2, 4, 8 and 16 (g); other values are refused with status 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "Families.h"
#include "core/messages/sensors/SensorFrames.h"

namespace mivo::sim {
namespace {

using KorvelMivoSDK::sensor_ctrl_format_t;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr uint8_t kAccSample = 0x8A;
constexpr uint8_t kGyroSample = 0x91;

struct SensorState {
    Clock::time_point accUntil{};
    Clock::time_point gyroUntil{};
    uint8_t accCount = 0;
    uint8_t gyroCount = 0;
    sensor_ctrl_format_t gyroThs;
    sensor_ctrl_format_t gyroDur;
    sensor_ctrl_format_t accIntData;
    sensor_ctrl_format_t accIntConfig;
    sensor_ctrl_format_t gyroIntConfig;
    uint8_t fullScale = 2;
    int calibrations = 0;
};

sensor_ctrl_format_t sample(uint8_t code, int16_t x, int16_t y, int16_t z, uint8_t counter) {
    sensor_ctrl_format_t s;
    s.cmd = code;
    s.dlc_cfg = 7;
    s.ctrl1 = static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8);
    s.ctrl2 = static_cast<uint8_t>(x);
    s.ctrl3 = static_cast<uint8_t>(static_cast<uint16_t>(y) >> 8);
    s.ctrl4 = static_cast<uint8_t>(y);
    s.ctrl5 = static_cast<uint8_t>(static_cast<uint16_t>(z) >> 8);
    s.ctrl6 = static_cast<uint8_t>(z);
    s.ctrl7 = counter;
    return s;
}

int16_t wave(double t, double amplitude, double periodS, double phase = 0) {
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * t / periodS + phase)));
}

// Settings commands keep their fields; the answer carries them under its own code.
sensor_ctrl_format_t kept(const Command& cmd) {
    return sensors::decodeSample(cmd.payload());
}

Frame answer(sensor_ctrl_format_t s, uint8_t code) {
    s.cmd = code;
    return sensors::encodeSampleAnswer(s, kShortFrame);
}

}  // namespace

void installSensorFamily(SimBox& box) {
    auto state = std::make_shared<SensorState>();
    const auto start = Clock::now();
    const auto streamFor = std::chrono::milliseconds(box.options().sensorStreamMs);

    box.onCommand(sensors::kAccDataRequest, [state, streamFor](SimBox& b, const Command&) {
        std::lock_guard<std::mutex> lock(b.stateMutex());
        state->accUntil = Clock::now() + streamFor;
    });
    box.onCommand(sensors::kGyroDataRequest, [state, streamFor](SimBox& b, const Command&) {
        std::lock_guard<std::mutex> lock(b.stateMutex());
        state->gyroUntil = Clock::now() + streamFor;
    });

    // Settings that are set and acknowledged.
    auto keepAndAck = [state](sensor_ctrl_format_t SensorState::*field) {
        return [state, field](SimBox& b, const Command& cmd) {
            const uint8_t status = b.ackStatus();
            if (status == 0) {  // a refusing box keeps what it had
                std::lock_guard<std::mutex> lock(b.stateMutex());
                (*state).*field = kept(cmd);
            }
            b.sendAck(status);
        };
    };
    box.onCommand(0x43, keepAndAck(&SensorState::gyroThs));
    box.onCommand(0x45, keepAndAck(&SensorState::gyroDur));
    box.onCommand(0x49, keepAndAck(&SensorState::gyroIntConfig));
    box.onCommand(0x53, keepAndAck(&SensorState::accIntData));
    box.onCommand(0x54, keepAndAck(&SensorState::accIntConfig));
    auto calibrate = [state](SimBox& b, const Command&) {
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            ++state->calibrations;
        }
        b.sendAck();
    };
    box.onCommand(0x46, calibrate);
    box.onCommand(0x55, calibrate);

    // Settings that are read back.
    auto report = [state](sensor_ctrl_format_t SensorState::*field, uint8_t code) {
        return [state, field, code](SimBox& b, const Command&) {
            Frame f;
            {
                std::lock_guard<std::mutex> lock(b.stateMutex());
                f = answer((*state).*field, code);
            }
            b.send(f);
        };
    };
    box.onCommand(0x42, report(&SensorState::gyroThs, 0x8B));
    box.onCommand(0x44, report(&SensorState::gyroDur, 0x8C));
    box.onCommand(0x52, report(&SensorState::accIntData, 0x92));

    box.onCommand(0x5F, [state](SimBox& b, const Command& cmd) {
        const uint8_t scale = sensors::decodeFullScaleSet(cmd.payload());
        const bool accepted = scale == 2 || scale == 4 || scale == 8 || scale == 16;
        if (accepted) {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            state->fullScale = scale;
        }
        b.send(sensors::encodeFullScaleResultAnswer(accepted ? 0 : 1, kShortFrame));
    });
    box.onCommand(0x60, [state](SimBox& b, const Command&) {
        uint8_t scale;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            scale = state->fullScale;
        }
        b.send(sensors::encodeFullScaleAnswer(scale, kShortFrame));
    });

    const int rate = box.options().sensorRateHz;
    if (rate <= 0) return;
    const auto period = std::chrono::milliseconds(std::max(1, 1000 / rate));
    box.every(period, [state, start](SimBox& b) {
        const auto now = Clock::now();
        const double t = std::chrono::duration<double>(now - start).count();
        bool acc, gyro;
        uint8_t accN, gyroN;
        {
            std::lock_guard<std::mutex> lock(b.stateMutex());
            acc = now < state->accUntil;
            gyro = now < state->gyroUntil;
            accN = acc ? state->accCount++ : 0;
            gyroN = gyro ? state->gyroCount++ : 0;
        }
        if (acc) {
            b.send(sensors::encodeSampleAnswer(
                sample(kAccSample, wave(t, 40, 3.1), wave(t, 25, 4.7, 1.0),
                       static_cast<int16_t>(1000 + wave(t, 15, 1.3)), accN),
                kShortFrame));
        }
        if (gyro) {
            b.send(
                sensors::encodeSampleAnswer(sample(kGyroSample, wave(t, 120, 4.7, 2.0),
                                                   wave(t, 80, 3.1, 0.5), wave(t, 300, 9.0), gyroN),
                                            kShortFrame));
        }
    });
}

}  // namespace mivo::sim
