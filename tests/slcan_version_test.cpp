// What the slcan gateway answers to V and v, for any firmware version the box reports.
#include <gtest/gtest.h>

#include "slcan/Slcan.h"

namespace {

using namespace mivo::cli::slcan;

TEST(SlcanVersion, DecimalDigitsAsClientsReadThem) {
    struct Case {
        unsigned main, revision;
        const char* v;     // V: hardware 1.0, then one decimal digit each (python-can: int())
        const char* soft;  // v: two decimal digits each
    } cases[] = {
        {1, 4, "1014", "0104"}, {1, 12, "1019", "0112"},    {12, 3, "1093", "1203"},
        {0, 0, "1000", "0000"}, {255, 255, "1099", "9999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.main) + "." + std::to_string(c.revision));
        EXPECT_EQ(versionDigits(c.main, c.revision), c.v);
        EXPECT_EQ(softwareDigits(c.main, c.revision), c.soft);
    }
}

}  // namespace
