// The standard OBD-II PIDs of services 1 (current data) and 2 (freeze frame): name, unit and
// the value as SAE J1979 scales it from the answer's data bytes A, B, C, D. The tool shows
// every answer it can through this table, whatever the library put in realdata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::cli {

struct Obd2Pid {
    uint8_t pid;
    const char* name;
    const char* unit;  // "" for counts, codes and ratios; null for the supported-PID bitmaps
    uint8_t bytes;     // data bytes the value is made of (0 for the bitmaps)
    uint8_t decimals;  // decimals worth showing in text
    double (*decode)(const uint8_t* bytes);  // null for the bitmaps
};

// Every PID the tool knows, in PID order.
const std::vector<Obd2Pid>& obd2Pids();
// The entry of `pid`; null for a PID the table does not hold.
const Obd2Pid* findObd2Pid(uint8_t pid);
// The value of `pid` from `count` data bytes; none for a bitmap, a PID the table does not
// hold, or fewer bytes than its value needs.
std::optional<double> decodeObd2(uint8_t pid, const uint8_t* data, std::size_t count);
// "01 04 05 ...": the PIDs with a value, in hex.
std::string obd2PidCodes();
// True for 0x00, 0x20, ... 0xE0: the bitmaps of the PIDs a controller supports.
bool isObd2Bitmap(uint8_t pid);

}  // namespace mivo::cli
