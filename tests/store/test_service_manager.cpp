/*
 * Tests ServiceManager, which registers, starts and removes the server as a background service.
 * The TABLE backend keeps a registration file "<name>.service" of user= and arg= lines, plus a pid
 * file, in a services folder under the machine root. The SYSTEMD backend writes a unit file and
 * issues systemctl and useradd commands through an injectable runner. Calls follow create_service,
 * start_service, delete_service; each returns 0 or 1 and sets an error code on failure: 6072 for
 * nothing registered or a failed start, 6073 for an existing registration, and 6074 for a failed
 * creation. Only creation failures show a message box, collected in the fixture's ui_.
 */
#include "serverinit/ServiceManager.h"

#include "store_fixture.h"

#include <chrono>
#include <csignal>
#include <pwd.h>
#include <thread>

namespace {

// Reads /proc/<pid>/stat, which has the form "pid (comm) S ...". The state letter sits two
// characters after the last ')', and rfind is used because comm can itself contain ')'. A state of
// 'Z' (zombie) counts as gone, and a file that cannot be read means no process.
bool process_alive(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    std::size_t p = stat.rfind(')');
    return !stat.empty() && p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

bool wait_gone(pid_t pid)
{
    // Polls up to 250 times with 20 ms between polls, so it gives up after about 5 seconds.
    for (int i = 0; i < 250 && process_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !process_alive(pid);
}

} // namespace

class ServiceTable : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // The backend is set explicitly, although a default manager also picks TABLE under the
        // fixture's root, as the first test shows.
        manager_.set_backend(ServiceManager::Backend::TABLE);
        manager_.set_program({"/bin/sleep", "300"});
        manager_.set_user("nobody");
    }
    void TearDown() override
    {
        // A service still running after a failed assertion is killed, so no "sleep 300" process
        // outlives the test.
        if (pid_t pid = manager_.running_pid())
            kill(pid, SIGKILL);
        StoreFixture::TearDown();
    }
    fs::path services() const { return root_.path() / "var/lib/osmundel/services"; }
    ServiceManager manager_;
};

TEST_F(ServiceTable, TheBackendFollowsTheMachineRoot)
{
    ServiceManager automatic;
    // A default-constructed manager picks TABLE because the fixture moves the machine root.
    EXPECT_EQ(automatic.backend(), ServiceManager::Backend::TABLE);
    EXPECT_EQ(ServiceManager::table_dir(), root_.str() + "/var/lib/osmundel/services");
}

// Create, start (detached, unprivileged, seen by the real ps), start again, delete (stopped).
TEST_F(ServiceTable, CreateStartAndDeleteTheService)
{
    ASSERT_EQ(manager_.create_service(), 0);
    // The registration holds one user line, then each program argument on its own arg= line in
    // order.
    EXPECT_EQ(read_file_text(services() / "OsmundelServer.service"), "user=nobody\narg=/bin/sleep\narg=300\n");
    EXPECT_EQ(manager_.running_pid(), 0);
    ASSERT_EQ(manager_.start_service(), 0) << get_error_code();
    pid_t pid = manager_.running_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_file_text(services() / "OsmundelServer.pid"), std::to_string(pid) + "\n");
    std::string out;
    ASSERT_EQ(run_command("ps -o user=,args=,sid= -p " + std::to_string(pid), &out), 0);
    // The user column is checked only when the test runs as root, because an unprivileged process
    // cannot switch to the nobody account.
    const std::string expected_user = geteuid() == 0 ? "nobody" : "";
    if (!expected_user.empty())
        EXPECT_EQ(out.substr(0, expected_user.size()), expected_user) << out;
    EXPECT_NE(out.find("/bin/sleep 300"), std::string::npos) << out;
    // A session id that differs from this process's own shows the service was started in a new
    // session, detached from the test.
    EXPECT_NE(getsid(pid), getsid(0)) << "a session of its own";
    EXPECT_NE(getppid(), pid);

    // A second start while the recorded pid is alive returns 0 and leaves the same process
    // running.
    ASSERT_EQ(manager_.start_service(), 0);
    EXPECT_EQ(manager_.running_pid(), pid) << "a running service is not started twice";

    ASSERT_EQ(manager_.delete_service(), 0);
    // delete_service stops the process as well as removing both the registration and the pid file.
    EXPECT_TRUE(wait_gone(pid));
    EXPECT_FALSE(fs::exists(services() / "OsmundelServer.service"));
    EXPECT_FALSE(fs::exists(services() / "OsmundelServer.pid"));
    EXPECT_TRUE(ui_.message_boxes.empty());
}

// A registration left by a crashed run is reported with its text and never taken over.
TEST_F(ServiceTable, LeftoverRegistrationIsReportedNotReused)
{
    fs::create_directories(services());
    write_file_text(services() / "OsmundelServer.service", "user=nobody\narg=/bin/true\n");
    // The existing registration makes create fail with 6073 and one OK/exclamation box, and the
    // file's text stays as it was.
    EXPECT_EQ(manager_.create_service(), 1);
    EXPECT_EQ(get_error_code(), 6073);
    ASSERT_EQ(ui_.message_boxes.size(), 1u);
    EXPECT_EQ(ui_.message_boxes[0].text,
              u"There is already a service called OsmundelServer in the service manager. Please, remove it "
              u"before continuing the installation!");
    EXPECT_EQ(ui_.message_boxes[0].type, unsigned(mb::OK | mb::ICONEXCLAMATION));
    EXPECT_EQ(read_file_text(services() / "OsmundelServer.service"), "user=nobody\narg=/bin/true\n");
}

TEST_F(ServiceTable, FailuresCarryTheirCodes)
{
    struct Case {
        const char* what;
        std::vector<std::string> program;
        std::string user;
        bool create_ok;
        int start_code; // 0: starts
    };
    // A relative program and an argument containing a line break (which would add a user= line to
    // the line-based registration) fail at create with 6074. A missing program passes create but
    // fails start with 6072. Asking for root fails create only when the test itself runs as root.
    // An unknown account is created and removed again.
    const Case cases[] = {
        {"relative program", {"sleep", "1"}, "nobody", false, 0},
        {"line break in an argument", {"/bin/sleep", "1\nuser=root"}, "nobody", false, 0},
        {"missing program", {"/nonexistent/osmundel-server"}, "nobody", true, 6072},
        // Registered by root, the service never names root, and a missing account is made (and
        // removed again with the registration).
        {"root account", {"/bin/sleep", "300"}, "root", geteuid() != 0, 0},
        {"unknown account", {"/bin/sleep", "300"}, "no-such-user-osm", true, 0},
    };
    for (const Case& c : cases) {
        ui_.clear();
        ServiceManager m;
        m.set_backend(ServiceManager::Backend::TABLE);
        m.set_program(c.program);
        m.set_user(c.user);
        if (!c.create_ok) {
            EXPECT_EQ(m.create_service(), 1) << c.what;
            EXPECT_EQ(get_error_code(), 6074) << c.what;
            ASSERT_EQ(ui_.message_boxes.size(), 1u) << c.what;
            // rfind with position 0 is a starts-with test on the message text.
            EXPECT_EQ(ui_.message_boxes[0].text.rfind(u"Creating the service OsmundelServer", 0), 0u) << c.what;
            EXPECT_FALSE(fs::exists(services() / "OsmundelServer.service")) << c.what;
            continue;
        }
        ASSERT_EQ(m.create_service(), 0) << c.what;
        int rc = m.start_service();
        if (c.start_code) {
            EXPECT_EQ(rc, 1) << c.what;
            EXPECT_EQ(get_error_code(), c.start_code) << c.what;
            EXPECT_FALSE(fs::exists(services() / "OsmundelServer.pid")) << c.what;
        } else {
            EXPECT_EQ(rc, 0) << c.what;
        }
        EXPECT_TRUE(ui_.message_boxes.empty()) << c.what;
        pid_t pid = m.running_pid();
        EXPECT_EQ(m.delete_service(), 0) << c.what;
        if (pid)
            EXPECT_TRUE(wait_gone(pid)) << c.what;
        // After every case the temporary account must be gone again.
        EXPECT_EQ(getpwnam("no-such-user-osm"), nullptr) << c.what;
    }
    // Nothing registered: start and delete fail quietly.
    ui_.clear();
    // manager_ has registered nothing in this test, so start and delete both return 1 with 6072
    // and show no box.
    EXPECT_EQ(manager_.start_service(), 1);
    EXPECT_EQ(get_error_code(), 6072);
    EXPECT_EQ(manager_.delete_service(), 1);
    EXPECT_EQ(get_error_code(), 6072);
    EXPECT_TRUE(ui_.message_boxes.empty());
}

// The systemd backend, with the commands recorded instead of run.
TEST_F(ServiceTable, SystemdBackendWritesAUnitAndRunsSystemctlFromVectors)
{
    TempDir units;
    std::vector<std::vector<std::string>> calls;
    int fail_on = -1;
    ServiceManager m;
    m.set_backend(ServiceManager::Backend::SYSTEMD);
    m.set_unit_dir(units.str());
    m.set_program({"/opt/osm/bin/osmundel-server", "--home", "/var/lib/osmundel/Osm Server", "50%$\"\\"});
    m.set_user("nobody");
    // The runner records each argv, hands back "recorded" as the command's output, and fails only
    // the call whose zero-based index equals fail_on; -1 fails none.
    m.set_command_runner([&](const std::vector<std::string>& argv, std::string* out) {
        calls.push_back(argv);
        if (out)
            *out = "recorded";
        return int(calls.size()) - 1 == fail_on ? 1 : 0;
    });
    ASSERT_EQ(m.create_service(), 0);
    const std::string unit = read_file_text(units / "OsmundelServer.service");
    EXPECT_NE(unit.find("ExecStart=\"/opt/osm/bin/osmundel-server\" \"--home\" \"/var/lib/osmundel/Osm Server\" "
                        "\"50%%$$\\\"\\\\\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nUser=nobody\n"), std::string::npos);
    EXPECT_NE(unit.find("\nNoNewPrivileges=yes\n"), std::string::npos);
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    using V = std::vector<std::string>;
    // create reloads the systemd configuration first, then enables the unit, in exactly this
    // order.
    EXPECT_EQ(calls, (std::vector<V>{V{"systemctl", "daemon-reload"}, V{"systemctl", "enable", "OsmundelServer.service"}}));

    // A unit that exists already is reported and kept.
    calls.clear();
    // An existing unit is refused before any command runs.
    EXPECT_EQ(m.create_service(), 1);
    EXPECT_EQ(get_error_code(), 6073);
    EXPECT_TRUE(calls.empty());

    ASSERT_EQ(m.start_service(), 0);
    ASSERT_EQ(m.delete_service(), 0);
    // delete uses disable --now, which stops and disables the unit in one call, then reloads; the
    // unit file goes too.
    EXPECT_EQ(calls, (std::vector<V>{V{"systemctl", "start", "OsmundelServer.service"},
                                     V{"systemctl", "disable", "--now", "OsmundelServer.service"},
                                     V{"systemctl", "daemon-reload"}}));
    EXPECT_FALSE(fs::exists(units / "OsmundelServer.service"));

    // A missing account is created as a system user; a failed enable leaves no unit behind.
    calls.clear();
    ui_.clear();
    m.set_user("osm-missing-account");
    // The new account makes useradd call 0, and call 2 is the enable, which fails here. The unit
    // is then removed, and the box text includes the runner's output.
    fail_on = 2;
    EXPECT_EQ(m.create_service(), 1);
    EXPECT_EQ(get_error_code(), 6074);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].front(), "useradd");
    EXPECT_EQ(calls[0].back(), "osm-missing-account");
    EXPECT_EQ(calls[2], (V{"systemctl", "enable", "OsmundelServer.service"}));
    EXPECT_FALSE(fs::exists(units / "OsmundelServer.service"));
    ASSERT_EQ(ui_.message_boxes.size(), 1u);
    EXPECT_NE(ui_.message_boxes[0].text.find(u"recorded"), std::u16string::npos);

    // Starting fails with 6072 when systemctl does.
    fail_on = int(calls.size());
    EXPECT_EQ(m.start_service(), 1);
    EXPECT_EQ(get_error_code(), 6072);
}
