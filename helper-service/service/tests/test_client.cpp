// A client of the helper socket for the service tests; the tests install it as the allowed
// program. Usage:
//   test_client <socket> requests <config_dir|@none> <request json|@none|@session|@dir=...|@wait=...>...
//       one frame per request ("@session" opens a session, "@dir=<dir|@none>" changes the
//       directory of the requests after it, "@wait=<path>" waits until that path exists),
//       prints "reply <inner json>" for each
//   test_client <socket> raw <file>
//       writes the file's bytes, ends its sending side, prints "frame <text>" per frame read
//   test_client <socket> hold <config_dir>
//       sends "status", prints its reply, then keeps the connection until it is killed
//   test_client <socket> flood <count>
//       connects and closes again <count> times, then prints "flooded <count>"
//   test_client <socket> exec <config_dir> <file>
//       sends "status", prints its reply, then execs /bin/sh with the connection as fd 3,
//       which writes the file's bytes to it and prints what comes back
// Prints "closed" and exits 3 when the helper closes the connection first.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_helper_ipc/frame.hpp"

namespace {

using Json = nlohmann::ordered_json;

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The socket file appears at bind, a moment before the socket listens.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (errno != ECONNREFUSED) break;
        ::usleep(10000);
    }
    std::printf("connect failed: %s\n", std::strerror(errno));
    std::exit(2);
}

int closed() {
    std::printf("closed\n");
    std::fflush(stdout);
    return 3;
}

// Sends one request and prints the reply's inner text; false when the helper closed.
bool exchange(int fd, int id, const std::string& config_dir, const std::string& request) {
    Json envelope = Json::object();
    envelope["id"] = id;
    envelope["method"] = request == "@session" ? "open_session" : "request";
    if (config_dir != "@none") envelope["config_dir"] = config_dir;
    if (request != "@none" && request != "@session") envelope["json"] = request;
    if (!desktop_helper_ipc::write_frame(fd, envelope.dump())) return false;
    auto reply = desktop_helper_ipc::read_frame(fd);
    if (!reply) return false;
    Json parsed = Json::parse(*reply);
    if (parsed.at("id") != id) {
        std::printf("wrong id %s\n", reply->c_str());
        std::exit(4);
    }
    std::printf("reply %s\n", parsed.at("json").get<std::string>().c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    std::string mode = argv[2];
    int fd = connect_to(argv[1]);
    if (mode == "requests") {
        std::string config_dir = argv[3];
        for (int i = 4; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg.starts_with("@dir=")) {
                config_dir = arg.substr(5);
                continue;
            }
            if (arg.starts_with("@wait=")) {
                for (int waited = 0; ::access(arg.c_str() + 6, F_OK) != 0; ++waited) {
                    if (waited == 12000) return 6;
                    ::usleep(10000);
                }
                continue;
            }
            if (!exchange(fd, i, config_dir, arg)) return closed();
        }
        return 0;
    }
    if (mode == "flood") {
        const long count = std::atol(argv[3]);
        ::close(fd);
        for (long i = 1; i < count; ++i) ::close(connect_to(argv[1]));
        std::printf("flooded %ld\n", count);
        return 0;
    }
    if (mode == "raw") {
        std::ifstream in(argv[3], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return closed();
        ::shutdown(fd, SHUT_WR);
        while (true) {
            auto frame = desktop_helper_ipc::read_frame(fd);
            if (!frame) return closed();
            std::printf("frame %s\n", frame->c_str());
        }
    }
    if (mode == "exec" && argc >= 5) {
        if (!exchange(fd, 1, argv[3], R"({"command":"status"})")) return closed();
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::dup2(copy, 3);  // a copy without close-on-exec
        ::execl("/bin/sh", "sh", "-c", "cat \"$0\" >&3; cat <&3; echo exec ended", argv[4], static_cast<char*>(nullptr));
        return 5;
    }
    if (mode == "hold") {
        if (!exchange(fd, 1, argv[3], R"({"command":"status"})")) return closed();
        while (true) ::pause();
    }
    return 64;
}
