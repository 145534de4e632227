#pragma once
// The window rendered headless over cells a test fills: the actions record what the buttons
// start instead of starting tasks, and the DOM is read from the mounted tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ui_framework/headless.hpp"
#include "desktop/views/root_view.hpp"

namespace desktop::views::testing {

namespace uif = ui_framework;

struct Recorded {
    std::vector<bool> toggles;  // the connected state each status click carried
    int imports = 0;
    std::vector<std::string> copies;
    int refreshes = 0;
    std::vector<std::string> scripts;
    // The task threads the panel's handlers asked for, by name; none of them runs.
    std::vector<std::string> tasks;
};

// Makes the context the panel's handlers start their tasks with; by default one whose thread
// starts are recorded and never run (or refused while `refuse_tasks` holds an error).
using TaskContextMaker = std::function<UiTaskContext(const WindowState&)>;

class WindowHarness {
public:
    // The logs tab reads `helper_log` on the calling thread; the clock stands at `now_ms()`.
    explicit WindowHarness(bool has_profiles_at_start = true, std::vector<SurgeProfileEntry> surge_profiles = {},
                           std::filesystem::path helper_log = "/nonexistent/helper.log",
                           TaskContextMaker make_tasks = {}) {
        auto recorded = recorded_;
        auto now = now_;
        root_ = uif::Root::create(
            0,
            [this, has_profiles_at_start, surge_profiles, recorded, now, helper_log, make_tasks](uif::Render& r) {
                const WindowView& view = r.once<WindowView>([&] {
                    WindowView made;
                    made.has_profiles_at_start = has_profiles_at_start;
                    made.state = WindowState::create(r.cells());
                    made.status = ui::StatusPageCells::create(r.cells());
                    made.rule_modal = RuleModalCells::create(r.cells());
                    made.tasks = make_tasks ? make_tasks(made.state) : recording_context(made.state);
                    made.actions = {
                        .toggle_connection = [recorded](bool connected) { recorded->toggles.push_back(connected); },
                        .import_profile = [recorded] { ++recorded->imports; },
                        .copy_text = [recorded](std::string_view text) { recorded->copies.emplace_back(text); },
                        .refresh_diagnostics = [recorded] { ++recorded->refreshes; },
                        .run_script = [recorded](std::string script) { recorded->scripts.push_back(std::move(script)); },
                    };
                    // The log is read at once, on the rendering thread.
                    made.helper_log = std::make_shared<HelperLogTail>(
                        helper_log, r.cells().make(std::optional<std::string>{}),
                        [](std::string, TaskBody body) -> common::Result<void> {
                            body();
                            return {};
                        });
                    made.clock = [now] { return *now; };
                    made.list_surge_profiles = [surge_profiles] { return surge_profiles; };
                    view_ = made;
                    return made;
                });
                return render_window(view);
            },
            host_.root_options());
        root_->start();
    }

    const WindowState& state() const { return view_.state; }
    const WindowView& view() const { return view_; }
    const Recorded& recorded() const { return *recorded_; }
    uif::Root& root() { return *root_; }
    // The patches sent so far, one per render that changed something.
    const std::vector<std::string>& patches() const { return host_.patches; }
    // While set, the recording context refuses to start threads with this error.
    void refuse_tasks(std::optional<std::string> error) { *refusal_ = std::move(error); }
    // The clock of the renders.
    std::uint64_t& now_ms() { return *now_; }

    // Renders what the writes since the last call asked for.
    void settle() { host_.run_pending(); }

    template <class T>
    void set(const uif::Cell<T>& cell, T value) {
        cell.write(std::move(value));
        settle();
    }

    void set_model(const UiModel& model) { set(state().ui_model, model); }

    // The first node whose class list is exactly `cls`, or whose id is `id`.
    const uif::MountedNode* by_class(std::string_view cls) const {
        return root_->find_first([&](const uif::MountedNode& n) { return n.attr(uif::Attr::Class) == cls; });
    }
    const uif::MountedNode* by_id(std::string_view id) const {
        return root_->find_first([&](const uif::MountedNode& n) { return n.attr(uif::Attr::Id) == id; });
    }
    std::string text_of_class(std::string_view cls) const {
        const auto* node = by_class(cls);
        return node == nullptr ? std::string("(none)") : node->text_content();
    }
    // Classes of the element children of `node`, in order.
    static std::vector<std::string> child_classes(const uif::MountedNode& node) {
        std::vector<std::string> out;
        for (const auto& child : node.children) {
            if (child->kind == uif::Node::Kind::Element) {
                out.emplace_back(child->attr(uif::Attr::Class).value_or(""));
            }
        }
        return out;
    }
    void click(const uif::MountedNode* node) {
        ASSERT_NE(node, nullptr);
        root_->dispatch(node->id, uif::EventKind::Click);
        settle();
    }
    // Every mounted node whose class list is exactly `cls`, in document order.
    std::vector<const uif::MountedNode*> all_of_class(std::string_view cls) const {
        std::vector<const uif::MountedNode*> out;
        collect(root_->body(), cls, out);
        return out;
    }
    static void collect(const uif::MountedNode& node, std::string_view cls, std::vector<const uif::MountedNode*>& out) {
        if (node.attr(uif::Attr::Class) == cls) out.push_back(&node);
        for (const auto& child : node.children) collect(*child, cls, out);
    }
    void input(const uif::MountedNode* node, std::string value) {
        ASSERT_NE(node, nullptr);
        root_->dispatch(node->id, uif::EventKind::Input, std::move(value));
        settle();
    }

    void dispatch(const uif::MountedNode* node, uif::EventKind kind, std::string value = {}) {
        ASSERT_NE(node, nullptr);
        root_->dispatch(node->id, kind, std::move(value));
        settle();
    }

private:
    UiTaskContext recording_context(const WindowState& state) {
        UiTaskContext context;
        context.services.config_dir = "/nonexistent/zev";
        context.services.update = std::make_shared<SharedUpdateState>();
        context.cells = TaskCells::from(state);
        context.start_thread = [recorded = recorded_, refusal = refusal_](std::string name,
                                                                          TaskBody) -> common::Result<void> {
            recorded->tasks.push_back(std::move(name));
            if (*refusal) return common::fail(**refusal);
            return {};
        };
        return context;
    }

    std::shared_ptr<std::optional<std::string>> refusal_ = std::make_shared<std::optional<std::string>>();
    uif::HeadlessHost host_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    std::shared_ptr<std::uint64_t> now_ = std::make_shared<std::uint64_t>(1'800'000'000'000);
    WindowView view_;
    std::unique_ptr<uif::Root> root_;
};

// A model with one profile, so the status page shows.
inline UiModel model_with_profile() {
    UiModel model;
    model.profiles.push_back({});
    model.profiles.back().name = "main";
    return model;
}

}  // namespace desktop::views::testing
