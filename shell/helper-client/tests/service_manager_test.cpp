/*
 * Checks the mapping of systemctl output and the systemd service manager without touching the
 * machine's own units. The fixture writes shell scripts in place of systemctl and pkexec; each
 * appends its arguments to a shared log and takes its result from a small file, so a test changes
 * the outcome by rewriting that file between calls. Tests compare the returned status and, where
 * the commands matter, the whole log. The group cases read the machine's real group database, and
 * the socket cases bind real Unix sockets.
 */
#include "shell/helper_client/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common/owned_fd.hpp"
#include "testing_support/temp_dir.hpp"

namespace shell {
namespace {

TEST(SystemctlShowTest, PropertiesMapToStatuses) {
    struct Case {
        const char* output;
        ServiceStatus status;
    };
    // The second case lists the properties in another order, since the parser looks them up by
    // name. A disabled unit that is active is still NotRegistered, while a failed one is Unknown.
    const Case cases[] = {
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", ServiceStatus::Enabled},
        {"ActiveState=active\nUnitFileState=static\nLoadState=loaded\n", ServiceStatus::Enabled},
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", ServiceStatus::NotRegistered},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=active\n", ServiceStatus::NotRegistered},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", ServiceStatus::NotRegistered},
        {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", ServiceStatus::NotFound},
        {"LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n", ServiceStatus::Unknown},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=failed\n", ServiceStatus::Unknown},
        {"", ServiceStatus::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(status_from_systemctl_show(c.output), c.status);
    }
}

// Stand-ins for systemctl and pkexec that record their arguments and read their answers
// from files the test writes.
class SystemdServiceManagerTest : public ::testing::Test {
protected:
    // The starting point is a unit that is loaded but disabled, and a pkexec that succeeds. Both
    // answer files must exist before a script runs, because the scripts read them at run time.
    void SetUp() override {
        // "$*" joins the arguments with spaces, so each run leaves one line in the log. The paths
        // are quoted for the shell in case the temporary directory contains spaces.
        write_script("systemctl", "echo \"systemctl $*\" >> '" + log() + "'\ncat '" + (dir_.path() / "show").string() + "'\n");
        write_script("pkexec", "echo \"pkexec $*\" >> '" + log() + "'\nexit $(cat '" +
                                   (dir_.path() / "pkexec-exit").string() + "')\n");
        set_show("LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n");
        set_pkexec_exit(0);
    }

    void write_script(const std::string& name, const std::string& body) {
        auto path = dir_.path() / name;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    // Opening the file this way truncates it, so each call replaces the whole answer.
    void set_show(const std::string& text) { std::ofstream(dir_.path() / "show") << text; }
    void set_pkexec_exit(int code) { std::ofstream(dir_.path() / "pkexec-exit") << code; }
    std::string log() const { return (dir_.path() / "log").string(); }
    // When no script has run there is no log file, and the result is an empty string.
    std::string logged() { return testing_support::read_file(log()).value_or(""); }

    // `systemd_runtime_dir` exists (systemd is the init) unless the test names another.
    SystemdServiceManager manager(std::optional<uid_t> user = 0, std::string group = "tarvo",
                                  std::filesystem::path systemd_runtime_dir = {}) {
        // Any existing directory passes for the systemd runtime directory, because the manager
        // checks only that it is one. The helper path need not exist either: the pkexec script
        // logs it without running it. The default user 0 skips the group lookup, so "tarvo" need
        // not be a real group.
        return SystemdServiceManager("helper.socket", {.systemd_runtime_dir = systemd_runtime_dir.empty()
                                                                                  ? dir_.path()
                                                                                  : systemd_runtime_dir,
                                                       .socket = dir_.path() / "helper.sock",
                                                       .systemctl = (dir_.path() / "systemctl").string(),
                                                       .pkexec = (dir_.path() / "pkexec").string(),
                                                       .helper = "/usr/lib/tarvo/helper",
                                                       .group = std::move(group),
                                                       .user = user});
    }

    testing_support::TempDir dir_;
};

TEST_F(SystemdServiceManagerTest, StatusAndRegistrationRunTheirArgumentVectors) {
    auto systemd = manager();
    EXPECT_EQ(systemd.status(), ServiceStatus::NotRegistered);
    ASSERT_TRUE(systemd.register_service());
    set_show("LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n");
    EXPECT_EQ(systemd.status(), ServiceStatus::Enabled);
    // The exact log shows one command per call, in order, and that the second status asks
    // systemctl again and does not reuse the first answer.
    EXPECT_EQ(logged(), "systemctl show --property=LoadState,UnitFileState,ActiveState -- helper.socket\n"
                        "pkexec /usr/lib/tarvo/helper --register\n"
                        "systemctl show --property=LoadState,UnitFileState,ActiveState -- helper.socket\n");
}

// A listening socket is not enough: a user the helper would refuse still has to register,
// which adds them to the group. Membership is read from the group database each time.
TEST_F(SystemdServiceManagerTest, AUserOutsideTheHelpersGroupIsNotRegistered) {
    // The unit itself is ready in every case below, so group membership alone decides the result.
    set_show("LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n");
    struct Case {
        uid_t user;
        std::string group;
        ServiceStatus status;
    };
    const Case cases[] = {
        {0, "no-such-group", ServiceStatus::Enabled},         // root is always served
        {65534, "nogroup", ServiceStatus::Enabled},           // nobody's primary group
        {65534, "no-such-group", ServiceStatus::NotRegistered},
        {65534, "root", ServiceStatus::NotRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // A new manager for each case, so no remembered refusal carries over.
        EXPECT_EQ(manager(c.user, c.group).status(), c.status);
    }
}

TEST_F(SystemdServiceManagerTest, DismissedAuthenticationAsksForApprovalUntilARegistrationWorks) {
    auto systemd = manager();
    set_pkexec_exit(126);
    // Exit status 126 counts as a dismissed dialog, so the call succeeds and only the status
    // changes.
    ASSERT_TRUE(systemd.register_service());
    EXPECT_EQ(systemd.status(), ServiceStatus::RequiresApproval);
    set_pkexec_exit(0);
    ASSERT_TRUE(systemd.register_service());
    // The show file still says disabled, so clearing the refusal brings back NotRegistered and not
    // Enabled.
    EXPECT_EQ(systemd.status(), ServiceStatus::NotRegistered);
}

TEST_F(SystemdServiceManagerTest, FailedRegistrationAndMissingProgramsAreReported) {
    auto systemd = manager();
    // Unlike 126, this status is an error. The script prints nothing to its error stream, so the
    // message falls back to the exit status.
    set_pkexec_exit(127);
    auto failed = systemd.register_service();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "/usr/lib/tarvo/helper --register: exit status 127");

    // The runtime directory exists, so the manager does try to run systemctl, at a path where
    // there is no program.
    SystemdServiceManager missing("helper.socket", {.systemd_runtime_dir = dir_.path(),
                                                    .systemctl = (dir_.path() / "none").string(),
                                                    .pkexec = (dir_.path() / "none").string(),
                                                    .helper = (dir_.path() / "none").string()});
    EXPECT_EQ(missing.status(), ServiceStatus::Unknown);
    EXPECT_FALSE(missing.register_service());
}

// Without systemd as the init there is no unit to ask: the socket served by hand is enabled
// while something listens on it, and systemctl is never run. The socket is only looked at:
// a connection would start a socket-activated helper.
TEST_F(SystemdServiceManagerTest, WithoutSystemdAsInitAListeningSocketIsEnabled) {
    const auto socket_path = dir_.path() / "helper.sock";
    // The returned descriptor owns the socket: while it is held the socket stays open, and
    // dropping it closes the socket but leaves its file on disk.
    const auto bind_socket = [](const std::filesystem::path& path, bool listen) {
        common::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        if (listen) {
            EXPECT_EQ(::listen(fd.get(), 1), 0);
        }
        return fd;
    };
    enum class Socket { Listening, BoundOnly, Closed, RegularFile, Absent };
    struct Case {
        const char* name;
        Socket socket;
        uid_t user;
        std::string group;
        ServiceStatus status;
    };
    // A listener alone is not enough here either: user 65534 outside the group gets NotRegistered.
    // The cases without a listener give Unknown, whatever is at the path.
    const Case cases[] = {
        {"listening", Socket::Listening, 0, "tarvo", ServiceStatus::Enabled},
        {"listening, user outside the group", Socket::Listening, 65534, "no-such-group", ServiceStatus::NotRegistered},
        {"bound, not listening", Socket::BoundOnly, 0, "tarvo", ServiceStatus::Unknown},
        {"left behind by a listener that is gone", Socket::Closed, 0, "tarvo", ServiceStatus::Unknown},
        {"a plain file", Socket::RegularFile, 0, "tarvo", ServiceStatus::Unknown},
        {"absent", Socket::Absent, 0, "tarvo", ServiceStatus::Unknown},
    };
    // A listener on another file does not count for the helper's socket.
    const common::OwnedFd elsewhere = bind_socket(dir_.path() / "other.sock", true);
    // If the manager asked systemctl by mistake, this answer would give Enabled in the cases that
    // expect Unknown.
    set_show("LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Binding to an existing path fails, and earlier cases leave their file behind.
        std::filesystem::remove(socket_path);
        // Lives for one round, so a socket bound for this case stays open during the status read
        // and closes before the next case.
        common::OwnedFd held;
        switch (c.socket) {
            case Socket::Listening: held = bind_socket(socket_path, true); break;
            case Socket::BoundOnly: held = bind_socket(socket_path, false); break;
            // The discarded descriptor closes at once, leaving a socket file that nothing listens
            // on.
            case Socket::Closed: (void)bind_socket(socket_path, true); break;
            case Socket::RegularFile: std::ofstream(socket_path) << "not a socket"; break;
            case Socket::Absent: break;
        }
        // The "no-systemd" directory is never created, which sends the manager to the socket
        // lookup.
        EXPECT_EQ(manager(c.user, c.group, dir_.path() / "no-systemd").status(), c.status);
    }
    EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace shell
