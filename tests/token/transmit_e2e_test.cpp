// ORV_Transmit on a virtual token: a raw command reaches the card and its answer comes back with
// the status word after it, and a raw SELECT changes where the library's later calls find the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv/skf.h"
#include "token/virtual_token.h"

namespace orv::test {
namespace {

class TransmitE2e : public VirtualToken {
  protected:
    // The card's whole answer to a command in hex: data, then SW1 SW2.
    std::vector<uint8_t> Raw(const std::string& commandHex) {
        std::vector<uint8_t> command = HexBytes(commandHex);
        std::vector<uint8_t> answer(300);
        ULONG length = static_cast<ULONG>(answer.size());
        EXPECT_EQ(ORV_Transmit(dev_, command.data(), static_cast<ULONG>(command.size()),
                               answer.data(), &length),
                  SAR_OK);
        answer.resize(length <= answer.size() ? length : 0);
        return answer;
    }
    static std::vector<uint8_t> StatusWord(const std::vector<uint8_t>& answer) {
        if (answer.size() < 2) return {};
        return {answer.end() - 2, answer.end()};
    }
};

TEST_F(TransmitE2e, GetChallengeGivesEightFreshBytesAndTheStatusWord) {
    const std::vector<uint8_t> first = Raw("0084000008");
    const std::vector<uint8_t> second = Raw("0084000008");
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(StatusWord(first), HexBytes("9000"));
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 8),
              std::vector<uint8_t>(second.begin(), second.begin() + 8));
    // A command the card refuses is answered all the same: only its status word.
    EXPECT_EQ(Raw("00A40000027F7F"), HexBytes("6A82"));
}

// The token application is selected when the device is connected, and not again: after a raw
// SELECT of the management application the device calls find no label file, until a raw SELECT
// of the token application brings the card back.
TEST_F(TransmitE2e, RawSelectOfAnotherInstanceHoldsUntilTheTokenIsSelectedAgain) {
    DEVINFO info{};
    ASSERT_EQ(ORV_GetDevInfo(dev_, &info), SAR_OK);
    EXPECT_EQ(StatusWord(Raw("00A4040006A00000003000")), HexBytes("9000"));
    EXPECT_NE(ORV_GetDevInfo(dev_, &info), SAR_OK);
    EXPECT_EQ(StatusWord(Raw("00A4040006A00000003001")), HexBytes("9000"));
    EXPECT_EQ(ORV_GetDevInfo(dev_, &info), SAR_OK);
}

}  // namespace
}  // namespace orv::test
