// The driver's hex dump as a reader of the trace meets it: each line led by the offset of its first byte, the
// bytes from column 10, and a dump with a head count jumping to its tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbb_driver.h"
#include "wpp/recorder.h"

namespace {

std::vector<std::string> DumpLines(ULONG length, ULONG head, ULONG tail) {
    std::vector<UCHAR> bytes(length);
    for (ULONG i = 0; i < length; i++)
        bytes[i] = static_cast<UCHAR>(i + 1);
    model::wpp::Clear();
    TraceHexDump("dump", bytes.data(), length, head, tail);
    std::vector<std::string> lines;
    for (const auto& r : model::wpp::Records()) {
        const size_t body = r.text.find(": "); // after the function's name
        lines.push_back(body == std::string::npos ? r.text : r.text.substr(body + 2));
    }
    return lines;
}

TEST(HexDumpTest, LinesAreLedByTheOffsetOfTheirFirstByte) {
    const auto lines = DumpLines(400, 0, 0); // 25 lines: the last past the labels of the first 24
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[1].substr(0, 13), "0   ->>   01 ");
    EXPECT_EQ(lines[2].substr(0, 13), "16        11 ");
    EXPECT_EQ(lines[24].substr(0, 13), "368       71 ");
    EXPECT_EQ(lines[25].substr(0, 13), "384       81 ");
    for (const auto& l : lines)
        EXPECT_LE(l.size(), 127u) << l;
}

TEST(HexDumpTest, AHeadCountJumpsToTheTailAndTheLineSaysWhere) {
    const auto lines = DumpLines(100, 20, 3); // 20 bytes, then the last 4 from offset 96
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].substr(0, 10), "0   ->>   ");
    EXPECT_EQ(lines[2].substr(0, 13), "16        11 ");
    EXPECT_EQ(lines[3], "{{");
    EXPECT_EQ(lines[4].substr(0, 13), "96        61 ");
}

TEST(HexDumpTest, AnEmptyOrZeroLedBufferTracesOnlyItsLabel) {
    EXPECT_EQ(DumpLines(0, 0, 0).size(), 1u);
    UCHAR zero[4] = {0, 1, 2, 3};
    model::wpp::Clear();
    TraceHexDump("dump", zero, sizeof zero, 0, 0);
    EXPECT_EQ(model::wpp::Records().size(), 1u);
}

} // namespace
