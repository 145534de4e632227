// A FIN that carries data and an acknowledgment while our own FIN is out: the data reaches the
// reader, the read side ends and the reply acknowledges the data and the FIN together.

#include <gtest/gtest.h>

#include <ostream>

#include "tcb_fixture.hpp"

namespace net::tun::tcp::testing {
namespace {

constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kFin{.fin = true, .ack = true};

struct FinWaitCase {
    const char* name;
    bool our_fin_acked_first;  // the peer acknowledged our FIN before its own (FinWait2)
    bool fin_acks_ours;        // the peer's FIN acknowledges our FIN
    TcpState after;
};

void PrintTo(const FinWaitCase& c, std::ostream* os) { *os << c.name; }

class FinWaitReceive : public TcbFixture, public ::testing::WithParamInterface<FinWaitCase> {};

TEST_P(FinWaitReceive, FinWithDataIsDeliveredAndAcknowledged) {
    const FinWaitCase& c = GetParam();
    establish();
    request_close();
    ASSERT_EQ(tcb().state, TcpState::FinWait1);
    const std::uint32_t our_fin = iss() + 1;
    if (c.our_fin_acked_first) {
        receive(seg(kPeerIsn + 1, our_fin + 1, kAck));
        ASSERT_EQ(tcb().state, TcpState::FinWait2);
    }
    writer->take();

    receive(seg(kPeerIsn + 1, c.fin_acks_ours ? our_fin + 1 : our_fin, kFin, "last words"));
    EXPECT_EQ(tcb().state, c.after);
    EXPECT_TRUE(tcb().read_closed);
    EXPECT_EQ(text_of(handle->take_read_payload(100)), "last words");
    const auto sent = writer->take();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back().flags.ack);
    EXPECT_FALSE(sent.back().flags.fin);
    EXPECT_EQ(sent.back().ack, kPeerIsn + 1 + 10 + 1);  // the data and the FIN
}

INSTANTIATE_TEST_SUITE_P(Table, FinWaitReceive,
                         ::testing::Values(FinWaitCase{"FinWait1_acking_ours", false, true, TcpState::Closed},
                                           FinWaitCase{"FinWait1_not_acking_ours", false, false, TcpState::Closing},
                                           FinWaitCase{"FinWait2", true, true, TcpState::Closed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace net::tun::tcp::testing
