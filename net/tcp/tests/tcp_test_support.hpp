#pragma once
// Helpers of the connector tests: a resolver that plays a script, an observer that counts,
// and a blocking listener on loopback.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "dns/resolver/resolver.hpp"
#include "net/tcp/connector_gate.hpp"
#include "runtime/sleep.hpp"
#include "runtime_testing/loopback_listener.hpp"

namespace net::tcp::testing {

// Sends each item after its delay (counted from the previous one), then keeps the sender
// for `hold` before it lets go, which ends the resolution.
class ScriptedResolver final : public dns::Resolver {
public:
    struct Step {
        std::chrono::milliseconds after;
        dns::ResolveItem item;
    };

    explicit ScriptedResolver(std::vector<Step> steps, std::chrono::milliseconds hold = std::chrono::milliseconds(0))
        : steps_(std::move(steps)), hold_(hold) {}

    runtime::Task<void> resolve(std::string, std::uint16_t, dns::ResolveSender results) override {
        ++calls;
        for (const Step& step : steps_) {
            co_await runtime::sleep(step.after);
            (void)results.try_send(step.item);
        }
        co_await runtime::sleep(hold_);
    }
    runtime::Task<common::IoResult<std::vector<std::uint8_t>>> query_raw(std::vector<std::uint8_t>) override {
        co_return common::io_fail(common::IoErrorKind::Unsupported, "not scripted");
    }

    int calls = 0;

private:
    std::vector<Step> steps_;
    std::chrono::milliseconds hold_;
};

class RecordingObserver final : public connector_gate::ConnectorObserver {
public:
    void on_connected(std::optional<runtime::SocketAddr> local) override {
        std::lock_guard lock(mu);
        connected.push_back(local);
    }
    void on_dns_resolved(std::uint64_t us) override {
        std::lock_guard lock(mu);
        dns_waits.push_back(us);
    }

    std::mutex mu;
    std::vector<std::optional<runtime::SocketAddr>> connected;
    std::vector<std::uint64_t> dns_waits;
};

using runtime::testing::Listener;

// A loopback port with nothing listening: connects are refused at once.
inline runtime::SocketAddr refused_address() {
    Listener gone;
    const runtime::SocketAddr address = gone.address();
    return address;
}

}  // namespace net::tcp::testing
