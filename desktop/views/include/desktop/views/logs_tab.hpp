#pragma once
// The logs tab: the engine's connection counters, the DNS servers, every connection as one
// socket line, and the tail of the helper's log. The log is read on a task thread, and read
// again only when the file changed.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/model.hpp"
#include "desktop/tasks/task_context.hpp"
#include "desktop/ui_framework/cell.hpp"
#include "desktop/ui_framework/node.hpp"

namespace desktop::views {

inline constexpr std::size_t kHelperLogTailLines = 2000;

// Scrolls the log block to its end; run once each time the block is inserted.
inline constexpr std::string_view kHelperLogScrollScript =
    "requestAnimationFrame(() => { const el = document.getElementById('zev-helper-log-pre'); if (el) el.scrollTop = "
    "el.scrollHeight; });";

// `helper.log` in the helper's log directory.
std::filesystem::path helper_log_path();

// The last `kHelperLogTailLines` lines of `text`, joined by "\n": lines end at "\n", one
// "\r" before it is dropped, a final line end makes no empty last line.
std::string log_tail(std::string_view text);

// What the tab shows for the log at `path`: its tail, or the not-found or unreadable text
// (text that is not UTF-8 is unreadable).
std::string read_helper_log(const std::filesystem::path& path);

// Keeps the shown log text in `text` (none until the first read ends). `refresh` (UI thread)
// looks at the file on a task thread; the file is read only when its identity, size or times
// changed since the last look, and `text` is written only when what it shows changed.
class HelperLogTail {
public:
    HelperLogTail(std::filesystem::path path, ui_framework::Cell<std::optional<std::string>> text,
                  ThreadStarter start_thread = start_ui_thread);

    void refresh();
    const ui_framework::Cell<std::optional<std::string>>& text() const { return text_; }
    // How many times the file was read (not only looked at).
    std::uint64_t reads() const;

private:
    struct Stamp {
        int error = 0;  // errno of the look, 0 when the file is there
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const;
    };
    struct Shared {
        std::mutex mutex;
        bool busy = false;
        bool again = false;
        bool looked = false;
        Stamp last;
        std::uint64_t reads = 0;
    };
    static Stamp look(const std::filesystem::path& path);
    static void work(const std::shared_ptr<Shared>& shared, const std::filesystem::path& path,
                     const ui_framework::Cell<std::optional<std::string>>& text);

    std::filesystem::path path_;
    ui_framework::Cell<std::optional<std::string>> text_;
    ThreadStarter start_thread_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The tab at `now_ms` (the socket lines' ages are taken there), showing `log_text`;
// `run_script` runs the scroll script when the log block is inserted. The block waits for the
// text, so that it is inserted with the text it scrolls to the end of.
ui_framework::Node logs_tab(const DiagnosticsModel& model, const std::optional<std::string>& log_text,
                            std::uint64_t now_ms,
                            const std::function<void(std::string)>& run_script);

}  // namespace desktop::views
