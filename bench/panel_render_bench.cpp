// The connections list at scale: render plus reconciliation per diagnostics refresh at 500
// and 5,000 rows, when nothing changed, when 10 rows changed and when only the clock moved
// on by a second, and the size of the patch each sends. Prints the times, the operation
// counts and the 5,000/500 ratio from one run. As in the application, each refresh's rows
// are decoded on a poll thread of their own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ui_framework/headless.hpp"
#include "desktop/views/connections_list.hpp"
#include "desktop/views/window_state.hpp"

namespace uif = desktop::ui_framework;
namespace views = desktop::views;
using desktop::ConnectionRow;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;

std::vector<ConnectionRow> make_rows(std::size_t n) {
    std::vector<ConnectionRow> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        ConnectionRow& r = rows[i];
        r.connection_id = i + 1;
        r.target = "host-" + std::to_string(i) + ".example.com:443";
        r.rule_label = i % 3 == 0 ? "Final" : "Streaming";
        r.exit_label = i % 2 == 0 ? "DIRECT" : "hk-0" + std::to_string(i % 7);
        r.created_at_ms = kNow - 1000 * i;
        r.last_tx_at_ms = r.last_rx_at_ms = kNow - 500 * i;
        r.lifecycle = i % 5 == 0 ? 2 : 1;
        r.protocol = 1;
        r.tx_bytes = 1000 + i;
        r.rx_bytes = 50'000 + 7 * i;
    }
    return rows;
}

// The runtime poll's thread, which decodes every refresh in the application. The rows'
// memory then comes from that thread's allocator arena, and freeing the previous list on the
// rendering thread costs what it costs there; rows made on the rendering thread itself would
// charge the render with allocator work the application does not do in it.
class PollThread {
public:
    PollThread() : thread_([this] { serve(); }) {}
    ~PollThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // Runs `job` on the poll thread and waits for it.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [&] { return job_ == nullptr; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || job_ != nullptr; });
            if (job_ == nullptr) return;
            (*job_)();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

struct Figures {
    double unchanged_ms = 0;
    double changed_ms = 0;
    double clock_ms = 0;
    std::size_t unchanged_ops = 0;
    std::size_t changed_ops = 0;
    // The most operations a clock step sent, and whether each step sent exactly one per row
    // whose age text changed.
    std::size_t clock_ops = 0;
    bool clock_ops_are_ages = true;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::size_t op_count(const std::vector<std::string>& patches, std::size_t before) {
    if (patches.size() == before) return 0;
    return nlohmann::json::parse(patches.back()).size();
}

Figures measure(std::size_t n, int rounds) {
    uif::HeadlessHost host;
    struct State {
        uif::Cell<desktop::DiagnosticsModel> diagnostics;
        views::ConnectionsListCells cells;
        // Kept between renders, as the window keeps it.
        views::ConnectionOrder order;
        std::uint64_t now = kNow;
    };
    auto state = std::make_shared<std::optional<State>>();
    auto root = uif::Root::create(
        0,
        [state](uif::Render&) {
            State& s = **state;
            std::vector<uif::Node> out;
            out.push_back(views::connections_list(s.diagnostics.read(), s.cells, [] {}, s.now, &s.order));
            return out;
        },
        host.root_options());
    const auto& c = root->cells();
    *state = State{c.make(desktop::DiagnosticsModel{}),
                   {c.make(desktop::ConnectionFilter{}), c.make(false), c.make(views::ConnectionSortMode::RecentActivity),
                    c.make(false), c.make(std::optional<ConnectionRow>{}), c.make(std::optional<views::RuleCandidate>{})}};
    root->start();
    host.run_pending();

    auto rows = make_rows(n);
    PollThread poll;
    const auto refresh = [&](const std::vector<ConnectionRow>& shown) {
        desktop::DiagnosticsModel model;
        model.traffic = desktop::TrafficCounters{.active_connections = n};
        // A refresh decodes new rows: a new list every time, as the poll's would be.
        poll.run([&] { model.connections = std::make_shared<const std::vector<ConnectionRow>>(shown); });
        const std::size_t before = host.patches.size();
        const auto start = std::chrono::steady_clock::now();
        (*state)->diagnostics.write(std::move(model));
        host.run_pending();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        return std::pair(took.count(), op_count(host.patches, before));
    };
    refresh(rows);  // the first fill

    // The rows whose age text differs between two clock readings.
    const auto ages_changed = [&](std::uint64_t from, std::uint64_t to) {
        std::size_t count = 0;
        for (const auto& r : rows) count += desktop::time_text(r.created_at_ms, from) != desktop::time_text(r.created_at_ms, to);
        return count;
    };

    Figures out;
    std::vector<double> unchanged;
    std::vector<double> changed;
    std::vector<double> clock;
    for (int round = 0; round < rounds; ++round) {
        auto [ms, ops] = refresh(rows);
        unchanged.push_back(ms);
        out.unchanged_ops = std::max(out.unchanged_ops, ops);
        // Ten rows spread over the list move more bytes; their order (by lifecycle and
        // creation) stays.
        for (std::size_t k = 0; k < 10; ++k) rows[k * (n / 10)].tx_bytes += 4096 * (round + 1);
        auto [ms2, ops2] = refresh(rows);
        changed.push_back(ms2);
        out.changed_ops = std::max(out.changed_ops, ops2);
        // The same rows a second later: only ages move.
        const std::uint64_t before = (*state)->now;
        (*state)->now += 1000;
        auto [ms3, ops3] = refresh(rows);
        clock.push_back(ms3);
        out.clock_ops = std::max(out.clock_ops, ops3);
        if (ops3 != ages_changed(before, (*state)->now)) out.clock_ops_are_ages = false;
    }
    out.unchanged_ms = median(unchanged);
    out.changed_ms = median(changed);
    out.clock_ms = median(clock);
    return out;
}

}  // namespace

int main() {
    constexpr int kRounds = 15;
    const Figures small = measure(500, kRounds);
    const Figures large = measure(5000, kRounds);
    std::printf("%-7s %-22s %-22s %-18s %-14s %-14s %-14s\n", "rows", "unchanged refresh ms", "10 rows changed ms",
                "clock +1 s ms", "ops unchanged", "ops changed", "ops clock");
    for (const auto& [n, f] : {std::pair{500, small}, std::pair{5000, large}}) {
        std::printf("%-7d %-22.2f %-22.2f %-18.2f %-14zu %-14zu %-14zu\n", n, f.unchanged_ms, f.changed_ms, f.clock_ms,
                    f.unchanged_ops, f.changed_ops, f.clock_ops);
    }
    std::printf("ratio 5000/500: unchanged %.2f, changed %.2f, clock %.2f (row ratio 10)\n",
                large.unchanged_ms / small.unchanged_ms, large.changed_ms / small.changed_ms,
                large.clock_ms / small.clock_ms);
    // The patch bounds the list promises: nothing for an unchanged refresh, at most the
    // changed rows' texts (one operation each) otherwise, and for a refresh where only the
    // clock moved exactly the ages whose text changed.
    const bool bounded = small.unchanged_ops == 0 && large.unchanged_ops == 0 && small.changed_ops <= 10 &&
                         large.changed_ops <= 10 && small.clock_ops_are_ages && large.clock_ops_are_ages;
    std::printf("patch bounds %s\n", bounded ? "hold" : "BROKEN");
    return bounded ? 0 : 1;
}
