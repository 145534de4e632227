/*
 * Renders the Logs tab and keeps the tail of the helper's log file up to date without reading the
 * file during a render. HelperLogTail::refresh starts a worker, which compares the file's stat
 * data with the last look and calls read_helper_log only on a change; the result goes into a text
 * cell, whose value logs_tab receives as an argument. The worker and the HelperLogTail object
 * share one mutex-guarded state, in which busy admits a single worker and again asks it for
 * another round.
 */
#include "desktop/views/logs_tab.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/ui/format.hpp"
#include "desktop/views/connection_detail.hpp"
#include "desktop/views/connections_list.hpp"
#include "desktop_helper/logging/logging.hpp"

namespace desktop::views {

namespace uif = ui_framework;

std::filesystem::path helper_log_path() { return desktop_helper::logging::helper_log_dir() / "helper.log"; }

// Returns the last kHelperLogTailLines lines, with CRLF turned into LF between them and no final
// line ending. Only one closing line ending is dropped, so a blank last line survives. Were the
// limit 2, "a\nb\nc" would give newline 3, then newline 1, so start is 2 and the result "b\nc".
std::string log_tail(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    if (text.empty()) return {};
    // Walk back over the last lines only: the file may be megabytes long.
    std::size_t start = 0;
    std::size_t lines = 0;
    // Each round finds the newline before end and counts the line after it. When the text opens
    // with a newline, end reaches 0 and the loop stops with start still 0, which keeps that empty
    // first line.
    for (std::size_t end = text.size(); end > 0;) {
        const std::size_t newline = text.rfind('\n', end - 1);
        if (++lines == kHelperLogTailLines || newline == std::string_view::npos) {
            start = newline == std::string_view::npos ? 0 : newline + 1;
            break;
        }
        end = newline;
    }
    std::string out;
    out.reserve(text.size() - start);
    for (std::size_t pos = start;;) {
        const std::size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos) {
            // The last piece has no newline after it and is appended as it is; its CR was removed
            // above if a line ending closed the text.
            out.append(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, newline - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.append(line).push_back('\n');
        pos = newline + 1;
    }
    return out;
}

namespace {

std::string unreadable(const std::filesystem::path& path, std::string_view why) {
    return "（无法读取日志：read " + path.string() + ": " + std::string(why) + "）";
}

}  // namespace

// Failures come back as text to be shown in place of the log, so the caller has no separate error
// path. A missing file gets its own wording, since the helper may simply not have started yet.
std::string read_helper_log(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once because building the message, or close further down, may
        // overwrite it.
        const int error = errno;
        if (error == ENOENT) return "（" + path.string() + " 暂未生成 — helper 尚未启动或没有写入权限）";
        return unreadable(path, std::generic_category().message(error));
    }
    std::string content;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered data; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return unreadable(path, std::generic_category().message(error));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The whole file is checked before it is cut, so a bad byte in an old line also yields the
    // message. Given a length, g_utf8_validate rejects zero bytes too.
    if (!g_utf8_validate(content.data(), static_cast<gssize>(content.size()), nullptr)) {
        return unreadable(path, "stream did not contain valid UTF-8");
    }
    return log_tail(content);
}

// Compares field by field, as timespec has no equality operator. The error is part of the stamp,
// so a file that appears, vanishes or fails differently counts as changed, while one that stays
// missing is not read again.
bool HelperLogTail::Stamp::operator==(const Stamp& o) const {
    return error == o.error && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

HelperLogTail::HelperLogTail(std::filesystem::path path, uif::Cell<std::optional<std::string>> text,
                             ThreadStarter start_thread)
    : path_(std::move(path)), text_(std::move(text)), start_thread_(std::move(start_thread)) {}

// Counts the rounds that found a change, the first look included; the count goes up just before
// the file is read.
std::uint64_t HelperLogTail::reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reads;
}

HelperLogTail::Stamp HelperLogTail::look(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Stamp{.error = errno};
    // The change time moves with a change of owner or mode, which can make the file readable.
    return Stamp{.device = st.st_dev,
                 .inode = st.st_ino,
                 .size = st.st_size,
                 .modified = st.st_mtim,
                 .changed = st.st_ctim};
}

// Runs on the worker thread and touches no HelperLogTail member, only the shared state and its own
// copies. The lock is not held while the file is examined or read, so refresh never waits for the
// disk.
void HelperLogTail::work(const std::shared_ptr<Shared>& shared, const std::filesystem::path& path,
                         const uif::Cell<std::optional<std::string>>& text) {
    for (;;) {
        // The look comes before the read: a write in between is found by the next look.
        const Stamp stamp = look(path);
        bool changed = false;
        {
            std::lock_guard lock(shared->mutex);
            // The looked flag forces a read in the first round, even if the stamp happens to equal
            // the initial value of last.
            changed = !shared->looked || !(stamp == shared->last);
            shared->looked = true;
            shared->last = stamp;
            if (changed) ++shared->reads;
        }
        if (changed) {
            std::string shown = read_helper_log(path);
            // A new stamp need not mean a new tail, for instance after a change of mode; equal
            // text is not written again.
            if (text.peek() != shown) text.write(std::move(shown));
        }
        // again is tested and busy cleared under one lock. Between two locks, a refresh could
        // still see busy, set again and return, and its request would be left without a worker.
        std::lock_guard lock(shared->mutex);
        if (!shared->again) {
            shared->busy = false;
            return;
        }
        shared->again = false;
    }
}

// Starts a worker or, while one runs, only leaves a request. Three calls during one round set the
// same flag and cost one extra round, which is enough because that round looks at the file after
// all of them.
void HelperLogTail::refresh() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->busy) {
            shared_->again = true;
            return;
        }
        shared_->busy = true;
    }
    // The captures are copies, and the shared pointer keeps the state alive, so the worker may
    // outlast this object.
    auto started = start_thread_("zev-ui-helper-log", [shared = shared_, path = path_, text = text_] {
        work(shared, path, text);
    });
    if (!started) {
        // Tried again at the next render.
        std::lock_guard lock(shared_->mutex);
        // Without this, busy would stay set with no worker to clear it, and later calls would do
        // nothing but set again.
        shared_->busy = false;
    }
}

namespace {

uif::Node metric(std::string_view label, std::string value) {
    return uif::div("z-logs-metric")
        .add(uif::div("z-logs-metric-label").text(std::string(label)))
        .add(uif::div("z-logs-metric-value").text(std::move(value)));
}

uif::Node section_label(std::string text) { return uif::div("z-logs-section-label").text(std::move(text)); }

struct SocketLook {
    std::string_view dot;
    std::string_view state;
};

SocketLook socket_look(ConnectionStateClass state) {
    switch (state) {
        case ConnectionStateClass::Active: return {"z-dot green", "活跃"};
        case ConnectionStateClass::Stalled: return {"z-dot orange", "卡住"};
        case ConnectionStateClass::Closed: return {"z-dot", "已关闭"};
        case ConnectionStateClass::Failed: return {"z-dot red", "失败"};
    }
    return {"z-dot", "已关闭"};
}

// What one socket line shows: it is rendered again only when this differs from the last
// render's.
struct SocketInput {
    // Shared ownership keeps the snapshot alive for as long as a remembered input refers to it, so
    // the next render can still compare old rows with new.
    std::shared_ptr<const std::vector<ConnectionRow>> rows;
    std::size_t position = 0;
    ConnectionStateClass state = ConnectionStateClass::Active;
    // The age at the render's clock, as in the connections list.
    std::string age;

    // position must be a valid index into rows; it is not checked here.
    const ConnectionRow& row() const { return (*rows)[position]; }
    // Everything `socket_line` reads.
    bool operator==(const SocketInput& other) const {
        // Compares row contents, not snapshot or position: a socket that moves from index 3 to 4
        // in a new snapshot, with the same values, still counts as equal. A field newly read by
        // socket_line must be added here, or its line would go stale.
        const ConnectionRow& a = row();
        const ConnectionRow& b = other.row();
        return state == other.state && a.protocol == b.protocol && a.tx_bytes == b.tx_bytes &&
               a.rx_bytes == b.rx_bytes && a.target == b.target && a.rule_label == b.rule_label &&
               a.exit_label == b.exit_label && age == other.age;
    }
};

// Draws from the input alone and reads no clock; age and state were worked out beforehand, which
// is what lets the comparison above decide about rendering.
uif::Node socket_line(const SocketInput& in) {
    const ConnectionRow& row = in.row();
    const SocketLook look = socket_look(in.state);
    return uif::div("z-logs-socket")
        .add(uif::span(std::string(look.dot)))
        .add(uif::div("z-logs-socket-body")
                 .add(uif::div("z-logs-socket-line1")
                          .text(std::string(look.state) + "  " + std::string(protocol_name(row.protocol)) + "  " +
                                row.target))
                 .add(uif::div("z-logs-socket-line2")
                          .text("↑ " + ui::format_bytes(row.tx_bytes) + "  ↓ " + ui::format_bytes(row.rx_bytes) +
                                "  · " + row.rule_label + "  · " + row.exit_label)))
        .add(uif::div("z-logs-socket-time").text(in.age));
}

}  // namespace

// Builds the metrics, DNS, socket and log sections in that order. model.connections and
// model.dns_servers are dereferenced unchecked and must not be null, whereas traffic may be absent
// and then counts as 0 active connections.
uif::Node logs_tab(const DiagnosticsModel& model, const std::optional<std::string>& log_text, std::uint64_t now_ms,
                   const std::function<void(std::string)>& run_script) {
    const auto& rows = *model.connections;
    const auto& dns = *model.dns_servers;
    uif::Node tab = uif::div("z-logs-tab");
    tab.add(uif::div("z-logs-metrics")
                .add(metric("活跃连接", std::to_string(model.traffic ? model.traffic->active_connections : 0)))
                .add(metric("记录连接", std::to_string(rows.size()))));

    tab.add(section_label("活跃 DNS（" + std::to_string(dns.size()) + "）"));
    uif::Node dns_block = uif::div("z-logs-dns z-mono");
    for (const auto& server : dns) dns_block.add(uif::div("z-logs-dns-entry").text(server));
    if (dns.empty()) dns_block.add(uif::div("z-logs-empty").text("暂无 DNS 服务器"));
    tab.add(std::move(dns_block));

    tab.add(section_label("活动 socket（" + std::to_string(rows.size()) + "）"));
    // Newest first; the order goes through indices so the rows are not copied.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so sockets created in the same millisecond keep their snapshot order and don't swap
    // places between renders of the same rows.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a].created_at_ms > rows[b].created_at_ms; });
    uif::Node sockets = uif::div("z-logs-sockets z-mono");
    uif::MemoList<SocketInput> lines(sockets, order.size(), socket_line);
    ConnectionKeys keys(order.size());
    for (std::size_t i : order) {
        // State and age are derived from the same now_ms, so the parts of a line agree with each
        // other.
        lines.add(keys.next(rows[i].connection_id),
                  SocketInput{model.connections, i, connection_state_class(rows[i], now_ms),
                              time_text(rows[i].created_at_ms, now_ms)});
    }
    if (rows.empty()) sockets.add(uif::div("z-logs-empty").text("暂无 socket 记录"));
    tab.add(std::move(sockets));

    tab.add(section_label("Helper 日志"));
    // No value means that no log text has been supplied yet, and only the heading appears. An
    // empty string still produces the box, and error messages from read_helper_log are shown in it
    // like log text.
    if (log_text) {
        tab.add(uif::pre("z-logs-pre z-mono")
                    .id("zev-helper-log-pre")
                    .text(*log_text)
                    .on_mounted([run_script](const uif::Event&) { run_script(std::string(kHelperLogScrollScript)); }));
    }
    return tab;
}

}  // namespace desktop::views
