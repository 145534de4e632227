#pragma once
// The connections tab: the engine's connections under its traffic counters, narrowed by
// state, rule and exit, in one of four orders; a click on a row opens its detail page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/model/model.hpp"
#include "desktop/ui_framework/cell.hpp"
#include "desktop/ui_framework/node.hpp"
#include "desktop/views/window_state.hpp"

namespace desktop::views {

// "最近活动", "流量大小", "创建时间", "持续时长".
std::string_view sort_mode_label(ConnectionSortMode mode);
// "活跃", "卡住", "已关闭", "失败".
std::string_view state_class_label(ConnectionStateClass state);

// The order of the rows a list showed last. A refresh whose rows still stand in that order
// (one pass checks it) is not sorted again: the order is the same either way.
struct ConnectionOrder {
    // Each shown row as its place among the rows that were sorted.
    std::vector<std::size_t> places;
};

// A stable sort by `mode`: equal keys keep their order. The ages of `Duration` are all taken
// at `now_ms`, one clock reading for the whole sort. With `last`, the order found is kept
// there, and the one kept is tried first.
void sort_connections(std::vector<ConnectionRow>& rows, ConnectionSortMode mode, std::uint64_t now_ms,
                      ConnectionOrder* last = nullptr);

// The rows that pass `filter`, in model order.
std::vector<ConnectionRow> filter_connections(const std::vector<ConnectionRow>& rows, const ConnectionFilter& filter,
                                              std::uint64_t now_ms);

// The distinct non-empty rule and exit labels of all rows, in order of first appearance.
struct FilterChoices {
    std::vector<std::string> rules;
    std::vector<std::string> exits;
};
FilterChoices filter_choices(const std::vector<ConnectionRow>& rows);

// The sibling keys of connection rows: the connection id, made unique should the engine ever
// repeat one, so a refresh matches each row to its own node.
class ConnectionKeys {
public:
    // Room for `expected` ids without growing.
    explicit ConnectionKeys(std::size_t expected = 0);
    std::string next(std::uint64_t connection_id);

private:
    // Open addressing, one allocation per growth: a list builds thousands of keys per
    // refresh. A slot whose count is 0 is free.
    struct Seen {
        std::uint64_t id = 0;
        unsigned count = 0;
    };
    std::vector<Seen> slots_;
    std::size_t used_ = 0;
};

struct ConnectionsListCells {
    ui_framework::Cell<ConnectionFilter> filter;
    ui_framework::Cell<bool> filter_popover_open;
    ui_framework::Cell<ConnectionSortMode> sort_mode;
    ui_framework::Cell<bool> sort_popover_open;
    ui_framework::Cell<std::optional<ConnectionRow>> selected;
    ui_framework::Cell<std::optional<RuleCandidate>> rule_from_connection;
};

// The tab's content at `now_ms`, or the selected connection's detail page. Each row's age is
// taken at `now_ms` (`time_text`), so it moves on with every render, refreshed or not. Reads
// the cells (the render subscribes); `refresh` starts a diagnostics refresh. `last_order`, kept from one
// render to the next, spares sorting rows whose order did not change.
ui_framework::Node connections_list(const DiagnosticsModel& model, const ConnectionsListCells& cells,
                                    const std::function<void()>& refresh, std::uint64_t now_ms,
                                    ConnectionOrder* last_order = nullptr);

}  // namespace desktop::views
