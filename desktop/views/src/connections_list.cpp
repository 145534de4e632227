/*
 * Builds the connections list: it filters and sorts the model's rows, renders them as memoised
 * buttons and adds the traffic totals, the toolbar and two popovers. The rows stay in the model's
 * shared vector, while filtering and sorting work on positions into it. A selected row replaces
 * the whole list with its detail page. Handlers change state only through cells, and the order
 * found by one render is handed to the next, so that an order that still holds costs no sort. One
 * clock reading serves the filter, the sort keys, the states and the ages.
 */
#include "desktop/views/connections_list.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "desktop/ui/format.hpp"
#include "desktop/views/connection_detail.hpp"

namespace desktop::views {

namespace uif = ui_framework;

// The switch has no default, which lets compilers warn about an enumerator left out. The return
// after it covers a number outside the enumeration.
std::string_view sort_mode_label(ConnectionSortMode mode) {
    switch (mode) {
        case ConnectionSortMode::RecentActivity: return "最近活动";
        case ConnectionSortMode::Traffic: return "流量大小";
        case ConnectionSortMode::CreatedAt: return "创建时间";
        case ConnectionSortMode::Duration: return "持续时长";
    }
    return "最近活动";
}

std::string_view state_class_label(ConnectionStateClass state) {
    switch (state) {
        case ConnectionStateClass::Active: return "活跃";
        case ConnectionStateClass::Stalled: return "卡住";
        case ConnectionStateClass::Closed: return "已关闭";
        case ConnectionStateClass::Failed: return "失败";
    }
    return "活跃";
}

namespace {

// The positions in `rows` of the rows that pass `filter`, in model order.
std::vector<std::size_t> filtered_positions(const std::vector<ConnectionRow>& rows, const ConnectionFilter& filter,
                                            std::uint64_t now_ms) {
    // Reserved for the case that every row passes. The positions come out ascending, and that is
    // the order ties fall back to in `sort_positions`.
    std::vector<std::size_t> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (connection_passes(rows[i], filter, now_ms)) out.push_back(i);
    }
    return out;
}

// Orders `positions` (into `rows`) by `mode`, stably. The rows themselves are not moved: the
// keys are read once into a small table that is sorted instead. With `last`, its order is
// checked first and kept when it still holds: ordered by key, ties by place, no row twice, it
// is the one order a stable sort gives.
void sort_positions(std::vector<std::size_t>& positions, const std::vector<ConnectionRow>& rows,
                    ConnectionSortMode mode, std::uint64_t now_ms, ConnectionOrder* last) {
    // Each order is descending on one key (or two); a comparator that reads the clock itself
    // would be inconsistent across a clock step, which the sort must never see.
    struct Entry {
        // The larger key sorts to the front; `second` only decides between equal `first` values.
        std::uint64_t first;
        std::uint64_t second;
        std::size_t place;  // place before the sort: ties keep it
    };
    // Maps every mode to the same pair of numbers, so one comparator serves them all. Modes with a
    // single key leave the second at 0, which makes it a tie and passes the decision on to the
    // place.
    const auto key = [&](const ConnectionRow& r) -> std::pair<std::uint64_t, std::uint64_t> {
        switch (mode) {
            case ConnectionSortMode::RecentActivity: return {r.lifecycle, r.created_at_ms};
            // Both counters are below 2^63 in any real connection; the sum is taken as the
            // engine reports it, wrapping like the counters would.
            case ConnectionSortMode::Traffic: return {r.tx_bytes + r.rx_bytes, 0};
            case ConnectionSortMode::CreatedAt: return {r.created_at_ms, 0};
            // With now at 10000, a row created at 4000 has key 6000 and precedes one created at
            // 9000 with key 1000. A creation time ahead of the clock is held at 0; wrapped around,
            // it would jump to the top.
            case ConnectionSortMode::Duration: return {now_ms > r.created_at_ms ? now_ms - r.created_at_ms : 0, 0};
        }
        // A mode outside the enumeration gives all rows equal keys, so they stay in model order.
        return {0, 0};
    };
    // Places are distinct, so no two entries ever compare equal. That gives std::sort, which is
    // not stable by itself, exactly one possible result.
    const auto before = [](const Entry& a, const Entry& b) {
        if (a.first != b.first) return a.first > b.first;
        if (a.second != b.second) return a.second > b.second;
        return a.place < b.place;
    };
    std::vector<Entry> entries;
    entries.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto [first, second] = key(rows[positions[i]]);
        // At this point entries[i].place equals i, so a place indexes `entries` and `positions`
        // alike.
        entries.push_back(Entry{first, second, i});
    }
    // Looks entries up by place, so it must run before std::sort rearranges them. It takes one
    // linear pass. With keys 5, 3, 9 the places 2, 0, 1 still hold; if the 3 becomes 7, the pair
    // 5, 7 is out of order and a full sort follows. `last` must not be null here.
    const auto kept_order_holds = [&] {
        const std::vector<std::size_t>& places = last->places;
        if (places.size() != entries.size()) return false;
        std::vector<char> seen(entries.size(), 0);
        for (std::size_t i = 0; i < places.size(); ++i) {
            // The remembered places may come from a different set of rows that happens to have the
            // same length. The bounds test has to precede the lookup in `seen`, and a repeated
            // place means some row would be missing.
            if (places[i] >= entries.size() || seen[places[i]] != 0) return false;
            seen[places[i]] = 1;
            // Comparing neighbours is enough, because the ordering is transitive.
            if (i > 0 && !before(entries[places[i - 1]], entries[places[i]])) return false;
        }
        return true;
    };
    std::vector<std::size_t> sorted(positions.size());
    // The null test comes first since the check dereferences `last`. When the order holds, `last`
    // already contains the right places and is left alone.
    if (last != nullptr && kept_order_holds()) {
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = positions[last->places[i]];
    } else {
        std::sort(entries.begin(), entries.end(), before);
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = positions[entries[i].place];
        // Stored are places within the filtered list, not positions in the model's rows; the next
        // call reads them the same way.
        if (last != nullptr) {
            last->places.resize(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) last->places[i] = entries[i].place;
        }
    }
    positions = std::move(sorted);
}

}  // namespace

void sort_connections(std::vector<ConnectionRow>& rows, ConnectionSortMode mode, std::uint64_t now_ms,
                      ConnectionOrder* last) {
    // Starts from the identity order, so ties keep the order in which the caller passed the rows.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    sort_positions(order, rows, mode, now_ms, last);
    std::vector<ConnectionRow> sorted;
    sorted.reserve(rows.size());
    // Every position occurs exactly once in `order`, so no row is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

// Copies the passing rows in their given order. `connections_list` avoids these copies by using
// the positions directly.
std::vector<ConnectionRow> filter_connections(const std::vector<ConnectionRow>& rows, const ConnectionFilter& filter,
                                              std::uint64_t now_ms) {
    std::vector<ConnectionRow> out;
    for (std::size_t i : filtered_positions(rows, filter, now_ms)) out.push_back(rows[i]);
    return out;
}

// Labels are listed in order of first appearance, and empty ones are skipped.
FilterChoices filter_choices(const std::vector<ConnectionRow>& rows) {
    FilterChoices out;
    // The sets hold views into the strings of `rows`, which is not modified while they live. An
    // insert reports true only for a label's first occurrence, and only then is the string copied
    // out.
    std::unordered_set<std::string_view> rules;
    std::unordered_set<std::string_view> exits;
    for (const auto& row : rows) {
        if (!row.rule_label.empty() && rules.insert(row.rule_label).second) out.rules.push_back(row.rule_label);
        if (!row.exit_label.empty() && exits.insert(row.exit_label).second) out.exits.push_back(row.exit_label);
    }
    return out;
}

namespace {

constexpr std::array<ConnectionStateClass, 4> kStates = {ConnectionStateClass::Active, ConnectionStateClass::Stalled,
                                                         ConnectionStateClass::Closed, ConnectionStateClass::Failed};
constexpr std::array<ConnectionSortMode, 4> kSortModes = {ConnectionSortMode::RecentActivity, ConnectionSortMode::Traffic,
                                                          ConnectionSortMode::CreatedAt, ConnectionSortMode::Duration};

std::string_view dot_class(ConnectionStateClass state) {
    switch (state) {
        case ConnectionStateClass::Active: return "z-dot green";
        case ConnectionStateClass::Stalled: return "z-dot orange";
        case ConnectionStateClass::Closed: return "z-dot gray";
        case ConnectionStateClass::Failed: return "z-dot red";
    }
    return "z-dot";
}

// "rule · exit · bytes", built in one string.
std::string row_sub_text(const ConnectionRow& row) {
    static constexpr std::string_view kSeparator = " · ";
    const std::string bytes = ui::format_bytes(row.tx_bytes + row.rx_bytes);
    std::string out;
    out.reserve(row.rule_label.size() + row.exit_label.size() + bytes.size() + 2 * kSeparator.size());
    out.append(row.rule_label).append(kSeparator).append(row.exit_label).append(kSeparator).append(bytes);
    return out;
}

// What all rows of one refresh have in common; the row list keeps it as long as any row's
// input lives, so the inputs point into it and each row's input stays small.
struct RowsShared {
    std::shared_ptr<const std::vector<ConnectionRow>> rows;
    uif::Cell<std::optional<ConnectionRow>> selected;
};

// What one row of the list shows: it is rendered again only when this differs from the last
// render's. The row's click opens the row of the latest refresh.
struct RowInput {
    // Not owned: the pointer must be set, and its target alive, before `row` or the comparison is
    // used.
    const RowsShared* shared = nullptr;
    // An index into the shared rows, not the place on screen. It may differ between two inputs
    // that compare equal.
    std::size_t position = 0;
    ConnectionStateClass state = ConnectionStateClass::Active;
    // The age at the render's clock, not the refresh's: the text moves on with every render,
    // and a row whose text stayed the same is not rendered again.
    std::string age;

    const ConnectionRow& row() const { return (*shared->rows)[position]; }
    // Everything `connection_row` reads.
    bool operator==(const RowInput& other) const {
        // Compares the contents shown, not the pointers, so a refresh that brings a new vector
        // with the same texts causes no new rendering.
        const ConnectionRow& a = row();
        const ConnectionRow& b = other.row();
        // The row shows only the sum of both directions, so 100 + 50 and 70 + 80 bytes count as
        // equal.
        return state == other.state && a.tx_bytes + a.rx_bytes == b.tx_bytes + b.rx_bytes && a.target == b.target &&
               a.rule_label == b.rule_label && a.exit_label == b.exit_label && age == other.age &&
               shared->selected.same_cell(other.shared->selected);
    }
};

uif::Node connection_row(const RowInput& in) {
    const ConnectionRow& row = in.row();
    uif::Node title = uif::div("z-row-title").text(row.target);
    if (in.state == ConnectionStateClass::Stalled) title.add(uif::span("z-badge-stalled").text("卡住"));
    return uif::button("z-row z-row-button")
        .add(uif::span(std::string(dot_class(in.state))))
        .add(uif::div("z-row-content").add(std::move(title)).add(uif::div("z-row-sub").text(row_sub_text(row))))
        .add(uif::span("z-row-time").text(in.age))
        .on_click([](const uif::Event& event) {
            // A row that was not rendered again keeps its old handler. The handler therefore
            // captures nothing and takes the input from the event at click time, rather than
            // holding a pointer into an earlier refresh.
            if (const auto* current = event.input<RowInput>()) current->shared->selected.write(current->row());
        });
}

uif::Node traffic_cell(std::string_view label, std::string value) {
    return uif::div("z-traffic-cell")
        .add(uif::div("z-traffic-label").text(std::string(label)))
        .add(uif::div("z-traffic-value").text(std::move(value)));
}

template <class T>
void toggle(std::set<T>& values, const T& value) {
    // erase returns how many elements it removed; 0 means the value was absent and has to be
    // inserted.
    if (!values.erase(value)) values.insert(value);
}

// One chip of the filter popover; `change` flips its value in the filter.
uif::Node filter_chip(std::string label, bool active, const uif::Cell<ConnectionFilter>& filter,
                      std::function<void(ConnectionFilter&)> change) {
    // The click applies `change` to the filter in the cell, not to the copy this render was drawn
    // from, so a toggle keeps choices made in between.
    return uif::button(active ? "z-chip active" : "z-chip")
        .text(std::move(label))
        .on_click([filter, change = std::move(change)](const uif::Event&) { filter.modify(change); });
}

uif::Node chip_section(std::string_view title, uif::Node chips) {
    return uif::div("z-popover-section")
        .add(uif::div("z-popover-title").text(std::string(title)))
        .add(std::move(chips));
}

uif::Node filter_popover(const ConnectionFilter& filter, const FilterChoices& choices,
                         const ConnectionsListCells& cells) {
    // `f` is the cell the handlers change, while `filter` is the value read for this render and
    // only decides which chips look active.
    const auto& f = cells.filter;
    uif::Node states = uif::div("z-chip-row");
    for (ConnectionStateClass state : kStates) {
        states.add(filter_chip(std::string(state_class_label(state)), filter.states.contains(state), f,
                               [state](ConnectionFilter& v) { toggle(v.states, state); }));
    }
    // The box lies inside the backdrop, whose click handler closes the popover. Without
    // `stop_clicks`, choosing a chip would close it too.
    uif::Node box = uif::div("z-popover").stop_clicks().add(chip_section("状态", std::move(states)));
    // Serves rules and exits with the same code: `selected` is the set to draw from, and the
    // member pointer names the set that a click toggles in the cell's filter.
    const auto label_section = [&](std::string_view title, const std::vector<std::string>& labels,
                                   const std::set<std::string>& selected, std::set<std::string> ConnectionFilter::*set) {
        if (labels.empty()) return;
        uif::Node row = uif::div("z-chip-row");
        for (const auto& label : labels) {
            // The label is captured by value because `choices` is a temporary of the caller and
            // does not live until the click.
            row.add(filter_chip(label, selected.contains(label), f,
                                [label, set](ConnectionFilter& v) { toggle(v.*set, label); }));
        }
        box.add(chip_section(title, std::move(row)));
    };
    label_section("规则", choices.rules, filter.rules, &ConnectionFilter::rules);
    label_section("出口", choices.exits, filter.exits, &ConnectionFilter::exits);
    box.add(uif::div("z-popover-footer")
                .add(uif::button("z-link").text("重置").on_click([f](const uif::Event&) {
                    // Clears the three sets at once and leaves the popover open, since the open
                    // cell is not touched.
                    f.write(ConnectionFilter{});
                })));
    return uif::div("z-popover-backdrop")
        .key("filter-popover")
        .on_click([open = cells.filter_popover_open](const uif::Event&) { open.write(false); })
        .add(std::move(box));
}

uif::Node sort_popover(ConnectionSortMode current, const ConnectionsListCells& cells) {
    uif::Node box = uif::div("z-popover z-popover-narrow")
                        .stop_clicks()
                        .add(uif::div("z-popover-title pad").text("排序方式"));
    for (ConnectionSortMode mode : kSortModes) {
        const bool active = mode == current;
        uif::Node row = uif::button(active ? "z-popover-row active" : "z-popover-row")
                            .add(uif::span().text(std::string(sort_mode_label(mode))))
                            .on_click([sort_mode = cells.sort_mode, open = cells.sort_popover_open,
                                       mode](const uif::Event&) {
                                // Choosing a mode also closes this popover, whereas the filter
                                // chips leave theirs open for further choices.
                                sort_mode.write(mode);
                                open.write(false);
                            });
        if (active) row.add(uif::span("z-row-check").text("·"));
        box.add(std::move(row));
    }
    return uif::div("z-popover-backdrop")
        .key("sort-popover")
        .on_click([open = cells.sort_popover_open](const uif::Event&) { open.write(false); })
        .add(std::move(box));
}

}  // namespace

ConnectionKeys::ConnectionKeys(std::size_t expected) {
    if (expected == 0) return;
    // Sizes are powers of two, so that size - 1 works as a bit mask. The loop leaves room for
    // `expected` ids at no more than half load: 31 gives 64 slots, 32 needs 66 and so gives 128.
    // With up to that many calls, `next` never has to grow the table.
    std::size_t size = 64;
    while (size < (expected + 1) * 2) size *= 2;
    slots_.assign(size, Seen{});
}

// Makes keys unique when an id repeats: the calls for id 7 return "7", "7#1", "7#2". Since the
// suffix counts calls, rows sharing an id are told apart by their order in the list.
std::string ConnectionKeys::next(std::uint64_t connection_id) {
    // Keeps at least half the slots free, so every probe below reaches a free slot and ends. It
    // also allocates the first 64 slots of an empty table, before `slots_.size() - 1` is used as a
    // mask.
    if ((used_ + 1) * 2 > slots_.size()) {
        std::vector<Seen> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, old.size() * 2), Seen{});
        for (const Seen& seen : old) {
            // A count of 0 marks a free slot; the id cannot serve for that, as 0 may be an id
            // itself.
            if (seen.count == 0) continue;
            // The mask changes with the size, so each entry is placed anew. Its count moves along,
            // and the numbering continues where it was.
            std::size_t slot = std::hash<std::uint64_t>{}(seen.id) & (slots_.size() - 1);
            while (slots_[slot].count != 0) slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = seen;
        }
    }
    // Linear probing: where std::hash returns the number itself, ids 6 and 70 both start at slot 6
    // of 64, and the later one moves on to slot 7.
    std::size_t slot = std::hash<std::uint64_t>{}(connection_id) & (slots_.size() - 1);
    while (slots_[slot].count != 0 && slots_[slot].id != connection_id) slot = (slot + 1) & (slots_.size() - 1);
    Seen& seen = slots_[slot];
    if (seen.count == 0) {
        seen.id = connection_id;
        ++used_;
    }
    // `n` is the count before this call, so the first use of an id gets no suffix.
    const unsigned n = seen.count++;
    return n == 0 ? std::to_string(connection_id) : std::to_string(connection_id) + "#" + std::to_string(n);
}

uif::Node connections_list(const DiagnosticsModel& model, const ConnectionsListCells& cells,
                           const std::function<void()>& refresh, std::uint64_t now_ms, ConnectionOrder* last_order) {
    // The detail page is drawn from the row stored in the cell, not looked up in the model, so it
    // stays available after the row has left the list.
    if (auto selected = cells.selected.read()) {
        return connection_detail(*selected, cells.selected, cells.rule_from_connection, now_ms).key("detail");
    }
    const ConnectionFilter filter = cells.filter.read();
    const ConnectionSortMode sort_mode = cells.sort_mode.read();
    const bool filter_open = cells.filter_popover_open.read();
    const bool sort_open = cells.sort_popover_open.read();

    // The shown rows as positions in the model's list, which the rows' inputs share.
    const std::shared_ptr<const std::vector<ConnectionRow>>& model_rows = model.connections;
    // The pointer must not be null: having no connections is expressed by an empty vector.
    const std::vector<ConnectionRow>& all = *model_rows;
    // Filtering comes first, so the remembered order covers only visible rows. A filter that
    // changes their number makes the kept order fail its first check.
    std::vector<std::size_t> visible = filtered_positions(all, filter, now_ms);
    sort_positions(visible, all, sort_mode, now_ms, last_order);

    uif::Node list = uif::div("z-connections").key("list");
    // These totals come from the model and do not follow the filter, unlike the count in the
    // toolbar.
    if (model.traffic) {
        list.add(uif::div("z-traffic-summary")
                     .add(traffic_cell("↑ 总上行", ui::format_bytes(model.traffic->tx_bytes)))
                     .add(traffic_cell("↓ 总下行", ui::format_bytes(model.traffic->rx_bytes)))
                     .add(traffic_cell("活跃", std::to_string(model.traffic->active_connections))));
    }
    // Counts chosen values over all three sets: two states and one rule show as 3 on the button
    // and highlight it.
    const std::size_t selected_values = filter.states.size() + filter.rules.size() + filter.exits.size();
    list.add(
        uif::div("z-toolbar")
            .add(uif::span("z-toolbar-count").text(std::to_string(visible.size()) + " 条连接"))
            .add(uif::div("z-toolbar-actions")
                     .add(uif::button(selected_values == 0 ? "z-toolbar-btn" : "z-toolbar-btn primary")
                              .text(selected_values == 0 ? std::string("筛选")
                                                         : "筛选 · " + std::to_string(selected_values))
                              .on_click([f = cells.filter_popover_open, s = cells.sort_popover_open](const uif::Event&) {
                                  // The handler flips the value the cell has at the click, using
                                  // `peek` as no render is reading here. Closing the other popover
                                  // in the same click keeps these two buttons from leaving both
                                  // open.
                                  f.write(!f.peek());
                                  s.write(false);
                              }))
                     .add(uif::button("z-toolbar-btn ghost")
                              .text(std::string(sort_mode_label(sort_mode)) + " ▾")
                              .on_click([f = cells.filter_popover_open, s = cells.sort_popover_open](const uif::Event&) {
                                  s.write(!s.peek());
                                  f.write(false);
                              }))
                     .add(uif::button("z-toolbar-btn ghost").text("刷新").on_click([refresh](const uif::Event&) {
                         // `refresh` must hold a callable, since calling an empty std::function
                         // throws std::bad_function_call.
                         refresh();
                     }))));

    // The same text covers a model without connections and a filter that rejects them all.
    if (visible.empty()) {
        list.add(uif::div("z-empty").text("暂无连接"));
    } else {
        uif::Node rows = uif::div("z-section");
        // The row inputs carry only the raw pointer, so `shared` is also handed to the memo list,
        // which keeps it alive for them.
        auto shared = std::make_shared<const RowsShared>(RowsShared{model_rows, cells.selected});
        uif::MemoList<RowInput> memos(rows, visible.size(), connection_row, shared);
        ConnectionKeys keys(visible.size());
        for (const std::size_t position : visible) {
            const ConnectionRow& row = all[position];
            // The key follows the connection id, not the position, so a row that moves in the
            // order can still be matched with its previous input.
            memos.add(keys.next(row.connection_id), RowInput{shared.get(), position, connection_state_class(row, now_ms),
                                                             time_text(row.created_at_ms, now_ms)});
        }
        list.add(std::move(rows));
    }
    // The choices come from all rows, not the visible ones; otherwise a narrow filter would remove
    // the very chips needed to widen it.
    if (filter_open) list.add(filter_popover(filter, filter_choices(all), cells));
    if (sort_open) list.add(sort_popover(sort_mode, cells));
    return list;
}

}  // namespace desktop::views
