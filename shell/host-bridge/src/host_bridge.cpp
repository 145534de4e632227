/*
 * Carries the C calls of the desktop core to one process-wide helper client. Each call takes its
 * own shared reference to the client from a mutex-guarded slot, turns borrowed C strings into
 * owned ones and wraps the callback with its context. Replacing the client swaps the slot, while
 * calls already running keep the client they took.
 */
#include "shell/host_bridge/host_bridge.h"

#include <mutex>
#include <string>

#include "common/utf8.hpp"
#include "desktop_helper_ipc/paths.hpp"
#include "shell/host_bridge/shared_client.hpp"

namespace shell {
namespace {

// The client slot lives as long as the process: detached UI tasks may still be inside a
// request while `main` returns and static objects are destroyed.
struct ClientSlot {
    std::mutex mutex;
    std::shared_ptr<HelperClient> client;
};

ClientSlot& client_slot() {
    static auto* slot = new ClientSlot;
    return *slot;
}

std::shared_ptr<HelperClient> current_client() {
    auto& slot = client_slot();
    std::lock_guard lock(slot.mutex);
    // Built under the lock, so two first callers can't each make a client.
    if (!slot.client) slot.client = std::make_shared<HelperClient>(default_helper_client_options());
    return slot.client;
}

// The caller's text, or `fallback` when it is null or not UTF-8.
std::string borrowed_text(const char* text, const char* fallback) {
    if (text == nullptr) return fallback;
    std::string copy(text);
    // A bad text is replaced whole, not repaired: "st\xff" as a request becomes "{}".
    return common::is_valid_utf8(copy) ? copy : fallback;
}

Completion to_callback(void* context, HostBridgeCallback callback) {
    // `reply` belongs to this call, which is why the pointer dies when the callback returns.
    return [context, callback](std::string reply) { callback(reply.c_str(), context); };
}

}  // namespace

HelperClientOptions default_helper_client_options() {
    HelperClientOptions options;
    options.socket_path = desktop_helper_ipc::helper_socket_path();
    options.service_manager = std::make_shared<SystemdServiceManager>(std::string(kHelperSocketUnit));
    return options;
}

// The reference holds no ownership, so it must not be used across a replacement.
HelperClient& shared_helper_client() { return *current_client(); }

void replace_shared_helper_client(HelperClientOptions options) {
    auto fresh = std::make_shared<HelperClient>(std::move(options));
    // Declared outside the block so that a last reference is dropped after the lock is released;
    // callbacks run by that destruction may enter the bridge again and need the mutex.
    std::shared_ptr<HelperClient> old;
    {
        auto& slot = client_slot();
        std::lock_guard lock(slot.mutex);
        old = std::exchange(slot.client, std::move(fresh));
    }
}

}  // namespace shell

extern "C" void host_bridge_request(const char* config_dir, const char* request_json, void* context,
                                    HostBridgeCallback callback) {
    if (callback == nullptr) return;
    shell::current_client()->request(shell::borrowed_text(request_json, "{}"), shell::borrowed_text(config_dir, ""),
                                     shell::to_callback(context, callback));
}

extern "C" void host_bridge_install(void* context, HostBridgeCallback callback) {
    if (callback == nullptr) return;
    shell::current_client()->install(shell::to_callback(context, callback));
}

extern "C" void host_bridge_recycle(void) { shell::current_client()->recycle(); }
