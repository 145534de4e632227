// The fake helper as a program, for tests that need it in another process (another user):
//   tarvo_fake_helper --socket PATH [--protocol-version N]
// Answers as the helper does until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/fake_helper/fake_helper.hpp"

int main(int argc, char** argv) {
    std::string_view socket;
    unsigned long version = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--socket") {
            socket = argv[i + 1];
        } else if (option == "--protocol-version") {
            version = std::strtoul(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (socket.empty()) {
        std::fprintf(stderr, "usage: tarvo_fake_helper --socket PATH [--protocol-version N]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto helper = shell::fake_helper::FakeHelper::start(std::string(socket));
    if (!helper) {
        std::fprintf(stderr, "%s\n", helper.error().what().c_str());
        return 1;
    }
    (*helper)->set_protocol_version(static_cast<std::uint32_t>(version));
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
