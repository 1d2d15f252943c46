// The record layouts are the library's binary interface: a field that moves breaks every
// application built against an earlier copy.
#include <gtest/gtest.h>

#include <MivoSDK_New/MivoSDK_New.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Pins the memory layout of the library's records with two separate checks, one on total sizes and
// one on field offsets. Each table entry pairs the compiler's offsetof result with a literal and a
// printable name, and a single loop compares the two. The checks cover each other: swapping two
// fields of equal size leaves the total unchanged, while padding added after the last field moves
// no offset.
struct Field {
    std::string name;
    std::size_t offset;
    std::size_t expected;
};

// A macro is needed because offsetof takes the field as a token, which no function could accept.
// MIVO_FIELD(can_message_t, id, 4) yields the name "can_message_t.id", the compiler's offset of
// id, and 4.
#define MIVO_FIELD(type, field, off)                 \
    Field {                                          \
#type "." #field, offsetof(type, field), off \
    }

TEST(NativeRecords, SizesMatchTheInterface) {
    EXPECT_EQ(sizeof(can_message_t), 20u);
    EXPECT_EQ(sizeof(can_config_t), 8u);
    EXPECT_EQ(sizeof(can_filter_config_t), 12u);
    EXPECT_EQ(sizeof(J1939_message_t), 32u);
    EXPECT_EQ(sizeof(OBD2_message_t), 24u);
    EXPECT_EQ(sizeof(J1708_message_t), 22u);
    EXPECT_EQ(sizeof(can_fw_ver_t), 5u);
    EXPECT_EQ(sizeof(sensor_ctrl_format_t), 17u);
    EXPECT_EQ(sizeof(can_speed), 4u);
    // The language leaves the size of bool to the implementation, so it is pinned like the
    // records.
    EXPECT_EQ(sizeof(bool), 1u);
}

TEST(NativeRecords, FieldOffsetsMatchTheInterface) {
    // Gaps in the expected numbers are part of the layout: in J1939_message_t, sa is at 12 and pgn
    // at 16, with no listed field starting between them.
    const std::vector<Field> fields = {
        MIVO_FIELD(can_message_t, port, 0),
        MIVO_FIELD(can_message_t, id, 4),
        MIVO_FIELD(can_message_t, mode, 8),
        MIVO_FIELD(can_message_t, rtr, 9),
        MIVO_FIELD(can_message_t, dlc, 10),
        MIVO_FIELD(can_message_t, data, 11),
        MIVO_FIELD(can_config_t, port, 0),
        MIVO_FIELD(can_config_t, speed, 4),
        MIVO_FIELD(can_filter_config_t, type, 0),
        MIVO_FIELD(can_filter_config_t, port, 1),
        MIVO_FIELD(can_filter_config_t, bank, 2),
        MIVO_FIELD(can_filter_config_t, mode, 3),
        MIVO_FIELD(can_filter_config_t, filterId, 4),
        MIVO_FIELD(can_filter_config_t, filterMask, 8),
        MIVO_FIELD(J1939_message_t, port, 0),
        MIVO_FIELD(J1939_message_t, id, 4),
        MIVO_FIELD(J1939_message_t, p, 8),
        MIVO_FIELD(J1939_message_t, dp, 9),
        MIVO_FIELD(J1939_message_t, pf, 10),
        MIVO_FIELD(J1939_message_t, ps, 11),
        MIVO_FIELD(J1939_message_t, sa, 12),
        MIVO_FIELD(J1939_message_t, pgn, 16),
        MIVO_FIELD(J1939_message_t, dlc, 20),
        MIVO_FIELD(J1939_message_t, data, 21),
        MIVO_FIELD(OBD2_message_t, port, 0),
        MIVO_FIELD(OBD2_message_t, id, 4),
        MIVO_FIELD(OBD2_message_t, service, 8),
        MIVO_FIELD(OBD2_message_t, pid, 9),
        MIVO_FIELD(OBD2_message_t, mode, 10),
        MIVO_FIELD(OBD2_message_t, dlc, 11),
        MIVO_FIELD(OBD2_message_t, data, 12),
        MIVO_FIELD(OBD2_message_t, realdata, 20),
        MIVO_FIELD(J1708_message_t, mid, 0),
        MIVO_FIELD(J1708_message_t, p, 1),
        MIVO_FIELD(J1708_message_t, dlc, 2),
        MIVO_FIELD(J1708_message_t, data, 3),
        MIVO_FIELD(can_fw_ver_t, main, 0),
        MIVO_FIELD(can_fw_ver_t, revision, 1),
        MIVO_FIELD(can_fw_ver_t, beta, 2),
        MIVO_FIELD(can_fw_ver_t, year, 3),
        MIVO_FIELD(can_fw_ver_t, week, 4),
        MIVO_FIELD(sensor_ctrl_format_t, cmd, 0),
        MIVO_FIELD(sensor_ctrl_format_t, dlc_cfg, 1),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl1, 2),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl2, 3),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl3, 4),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl4, 5),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl5, 6),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl6, 7),
        MIVO_FIELD(sensor_ctrl_format_t, ctrl7, 8),
        MIVO_FIELD(sensor_ctrl_format_t, reserve, 9),
    };
    // EXPECT rather than ASSERT keeps the loop going, so one run names each field that moved.
    for (const Field& f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
}

}  // namespace
