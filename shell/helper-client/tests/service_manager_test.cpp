#include "shell/helper_client/service_manager.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing_support/temp_dir.hpp"

namespace shell {
namespace {

TEST(SystemctlShowTest, PropertiesMapToStatuses) {
    struct Case {
        const char* output;
        ServiceStatus status;
    };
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
    void SetUp() override {
        write_script("systemctl", "echo \"systemctl $*\" >> '" + log() + "'\ncat '" + (dir_.path() / "show").string() + "'\n");
        write_script("pkexec", "echo \"pkexec $*\" >> '" + log() + "'\nexit $(cat '" +
                                   (dir_.path() / "pkexec-exit").string() + "')\n");
        set_show("LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n");
        set_pkexec_exit(0);
    }

    void write_script(const std::string& name, const std::string& body) {
        auto path = dir_.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    void set_show(const std::string& text) { std::ofstream(dir_.path() / "show") << text; }
    void set_pkexec_exit(int code) { std::ofstream(dir_.path() / "pkexec-exit") << code; }
    std::string log() const { return (dir_.path() / "log").string(); }
    std::string logged() { return testing_support::read_file(log()).value_or(""); }

    SystemdServiceManager manager() {
        return SystemdServiceManager("helper.socket", {.systemctl = (dir_.path() / "systemctl").string(),
                                                       .pkexec = (dir_.path() / "pkexec").string()});
    }

    testing_support::TempDir dir_;
};

TEST_F(SystemdServiceManagerTest, StatusAndRegistrationRunTheirArgumentVectors) {
    auto systemd = manager();
    EXPECT_EQ(systemd.status(), ServiceStatus::NotRegistered);
    ASSERT_TRUE(systemd.register_service());
    set_show("LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n");
    EXPECT_EQ(systemd.status(), ServiceStatus::Enabled);
    std::string systemctl = (dir_.path() / "systemctl").string();
    EXPECT_EQ(logged(), "systemctl show --property=LoadState,UnitFileState,ActiveState -- helper.socket\n"
                        "pkexec " + systemctl + " enable --now -- helper.socket\n"
                        "systemctl show --property=LoadState,UnitFileState,ActiveState -- helper.socket\n");
}

TEST_F(SystemdServiceManagerTest, DismissedAuthenticationAsksForApprovalUntilARegistrationWorks) {
    auto systemd = manager();
    set_pkexec_exit(126);
    ASSERT_TRUE(systemd.register_service());
    EXPECT_EQ(systemd.status(), ServiceStatus::RequiresApproval);
    set_pkexec_exit(0);
    ASSERT_TRUE(systemd.register_service());
    EXPECT_EQ(systemd.status(), ServiceStatus::NotRegistered);
}

TEST_F(SystemdServiceManagerTest, FailedRegistrationAndMissingProgramsAreReported) {
    auto systemd = manager();
    set_pkexec_exit(127);
    auto failed = systemd.register_service();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), "systemctl enable helper.socket: exit status 127");

    SystemdServiceManager missing("helper.socket", {.systemctl = (dir_.path() / "none").string(),
                                                    .pkexec = (dir_.path() / "none").string()});
    EXPECT_EQ(missing.status(), ServiceStatus::Unknown);
    EXPECT_FALSE(missing.register_service());
}

}  // namespace
}  // namespace shell
