// The initialisation behind Next on the containers page, on its plain class: folder refusals that
// touch nothing, a leftover service registration, failures after the data were written (settings,
// service start) that leave nothing behind, and a successful run with two containers and the tray
// program.
#include "WizardFixture.h"

#include "../server/ServerHarness.h"
#include "StoreModule/DirContainer.h"
#include "Win/WinSettings.h"
#include "serverinit/wizard/WizardLogic.h"
#include "xml/xml.h"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

namespace {

using namespace wizard_test;

class WizardInit : public WizardFixture {
protected:
    // Builds the wizard's inputs with a fixed organisation and password and a free port asked of
    // the harness. Empty folders stay unused. wizard_path lies in data/W, so programs found beside
    // it (the tray program) come from there. The server program is the build's own.
    wizard::InitValues values(std::u16string primary, std::u16string second = {}, std::u16string third = {})
    {
        wizard::InitValues v;
        v.organisation_name = u"Morvane Kft";
        v.password = u"secret1";
        v.port = utf8_to_u16(std::to_string(harness::free_port()));
        v.folders[0] = std::move(primary);
        v.folders[1] = std::move(second);
        v.folders[2] = std::move(third);
        v.wizard_path = data16("W/osmundel-serverinit");
        v.server_program = utf8_to_u16(OSM_SERVER_PROGRAM);
        return v;
    }

    bool setting_exists(const char16_t* name)
    {
        char16_t buf[PATH_BUF_UNITS] = {};
        // Only a return of 0 means the setting is stored.
        return reg_load_string(name, buf, PATH_BUF_UNITS, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false) == 0;
    }
};

TEST_F(WizardInit, FolderRefusalsTouchNothing)
{
    const struct {
        const char* name;
        std::function<void(WizardInit&)> prepare;
        std::u16string folders[3];
        uint32_t id;
        std::u16string named; // the folder (or path) in the message
    } cases[] = {
        {"same folder twice", nullptr, {u"new/deep", u"new/deep", u""}, 6066, u"new/deep"},
        {"primary holds a container",
         [](WizardInit& t) { write_new_file(t.data() / "p/OsmundelContainer/kept.txt", "kept"); },
         {u"p", u"", u""}, 6066, u"p"},
        {"second holds a container",
         [](WizardInit& t) { write_new_file(t.data() / "s/OsmundelContainer/kept.txt", "kept"); },
         {u"a", u"s", u""}, 6069, u"s"},
        {"inside the wizard's folder", nullptr, {u"a", u"W/OSMUNDEL-SERVERINIT/x", u""}, 6066,
         u"W/OSMUNDEL-SERVERINIT/x"},
        {"a folder that cannot be made",
         [](WizardInit& t) { write_new_file(t.data() / "file", "x"); },
         {u"new/one", u"new/two", u"file/x"}, 6066, u"file/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare(*this);
        hooks_.clear();
        std::u16string f[3];
        for (int i = 0; i < 3; ++i)
            f[i] = c.folders[i].empty() ? u"" : data16(u16_to_utf8(c.folders[i]));
        // The snapshot is taken after prepare, so the prepared files count as already there.
        auto before = snapshot();
        wizard::ServerInitializer init(values(f[0], f[1], f[2]));
        EXPECT_EQ(init.run(), 1);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << show(texts());
        // The message names the offending folder by its absolute path under data().
        EXPECT_EQ(hooks_.message_boxes[0].text, rc_format_args(c.id, {data16(u16_to_utf8(c.named))}));
        EXPECT_EQ(hooks_.message_boxes[0].type, mb::OK | mb::ICONEXCLAMATION);
        EXPECT_EQ(snapshot(), before) << "nothing made, nothing deleted";
        EXPECT_FALSE(service_registered());
        EXPECT_FALSE(setting_exists(u"Port"));
    }
    EXPECT_EQ(read_file_text(data() / "p/OsmundelContainer/kept.txt"), "kept");
}

TEST_F(WizardInit, AnEarlierServerHomeIsNeverReplaced)
{
    fs::path home = root() / "var/lib/osmundel/OsmundelServer";
    // A key in the server's home makes the run refuse with message 10510 naming that home, and the
    // key is kept.
    write_new_file(home / "server.key", "earlier key");
    auto before = snapshot();
    wizard::ServerInitializer init(values(data16("c")));
    EXPECT_EQ(init.run(), 1);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], rc_format_args(10510, {utf8_to_u16(home.string())}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file_text(home / "server.key"), "earlier key");
}

TEST_F(WizardInit, ALeftoverRegistrationIsReportedNotReused)
{
    fs::path entry = fs::path(ServiceManager::table_dir()) / "OsmundelServer.service";
    // A table entry that runs some other program must be reported with 6073, not taken over.
    write_new_file(entry, "user=nobody\narg=/usr/bin/other-program\n");
    auto before = snapshot();
    wizard::ServerInitializer init(values(data16("c")));
    EXPECT_EQ(init.run(), 1);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], std::u16string(rc_text(6073)));
    EXPECT_EQ(read_file_text(entry), "user=nobody\narg=/usr/bin/other-program\n");
    EXPECT_EQ(snapshot(), before);
    // Removing the entry keeps TearDown from calling delete_server_service on an entry this test
    // wrote.
    fs::remove(entry);
}

// Failures after the data files were written: each is reported and everything goes again.
TEST_F(WizardInit, FailuresAfterTheDataLeaveNothingBehind)
{
    // Captured by reference so the socket bound by the port case can be closed after its run.
    int busy_fd = -1;
    const struct {
        const char* name;
        std::function<void(WizardInit&, wizard::InitValues&)> prepare;
        uint32_t id;
        std::string detail_start;
    } cases[] = {
        {"settings cannot be written",
         [](WizardInit& t, wizard::InitValues&) {
             // A non-empty folder stands where the Port setting would be stored, so writing the
             // settings fails after the data files exist.
             fs::create_directories(t.root() / "etc/osmundel/OsmundelServer/Settings/Port/in-the-way");
         },
         6067, "setting Port"},
        {"the server ends at once",
         [](WizardInit&, wizard::InitValues& v) { v.server_program = u"/bin/false"; }, 6068,
         "the server program has ended"},
        {"the server program is missing",
         [](WizardInit& t, wizard::InitValues& v) { v.server_program = t.data16("no-such-server"); }, 6068, ""},
        {"the port is taken",
         [&busy_fd](WizardInit&, wizard::InitValues& v) {
             // A loopback listener on the chosen port makes the server's start fail. A failed
             // ASSERT here returns only from the lambda.
             busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in sa{};
             sa.sin_family = AF_INET;
             sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             sa.sin_port = htons(uint16_t(std::stoi(u16_to_utf8(v.port))));
             ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
             ASSERT_EQ(::listen(busy_fd, 1), 0);
         },
         6068, "port "},
    };
    // A pack counter from an earlier installation is put back as it was.
    ASSERT_EQ(reg_save_string(u"PackId", u"7", SETTINGS_MACHINE, SERVER_SETTINGS_KEY), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks_.clear();
        // The primary folder lies under new/, which does not exist yet, so the run must make it
        // and also remove it again.
        wizard::InitValues v = values(data16("new/primary"), data16("copy"));
        c.prepare(*this, v);
        auto before = snapshot();
        wizard::ServerInitializer init(v);
        // This only sets the wait for the server's start, so each start case fails within a
        // bounded time.
        init.set_start_timeout(30);
        EXPECT_EQ(init.run(), 1);
        ASSERT_EQ(hooks_.message_boxes.size(), 1u) << show(texts());
        // Only the first 30 units of the message are compared, formatted with an empty detail,
        // because the detail after them differs from case to case.
        std::u16string prefix = std::u16string(rc_format_args(c.id, {u""})).substr(0, 30);
        EXPECT_EQ(hooks_.message_boxes[0].text.substr(0, prefix.size()), prefix) << show(texts());
        if (!c.detail_start.empty()) {
            // The detail stands in parentheses after the fixed text. The missing-program case
            // checks no detail.
            EXPECT_NE(hooks_.message_boxes[0].text.find(utf8_to_u16("(" + c.detail_start)), std::u16string::npos)
                << show(texts());
        }
        EXPECT_EQ(snapshot(), before) << "no data, settings, temporary files or folders remain";
        EXPECT_FALSE(service_registered());
        EXPECT_EQ(service_manager().running_pid(), 0);
        // The listener is closed only after the run, and busy_fd is reset so later cases close
        // nothing.
        if (busy_fd >= 0)
            ::close(busy_fd);
        busy_fd = -1;
        char16_t pack_id[16] = {};
        EXPECT_EQ(reg_load_string(u"PackId", pack_id, 16, SETTINGS_MACHINE, SERVER_SETTINGS_KEY), 0);
        // The PackId of 7 written before the loop is back after every failed run.
        EXPECT_EQ(std::u16string(pack_id), u"7");
        // The Port folder is removed so that the next case can write its settings; otherwise every
        // later case would fail with 6067 instead of the failure it tests.
        fs::remove_all(root() / "etc/osmundel/OsmundelServer/Settings/Port");
    }
}

TEST_F(WizardInit, ASuccessfulRunStartsTheServerAndTheTrayProgram)
{
    // A tray program beside the wizard that leaves a mark.
    fs::path tray = data() / "W/osmundel-server-tray";
    // The script writes a mark file, so the test can see that the tray program ran.
    write_new_file(tray, "#!/bin/sh\necho ran > '" + (data() / "tray-ran").string() + "'\n");
    ::chmod(tray.c_str(), 0755);
    // The trailing slash on the primary folder is dropped; the PrimaryContainer setting read below
    // has none.
    wizard::InitValues v = values(data16("primary/"), data16("second"));
    // Each ő is two bytes in UTF-8, so 40 of them make 80 bytes.
    v.organisation_name = std::u16string(40, u'\u0151'); // 80 bytes of UTF-8
    v.tray_program = utf8_to_u16(tray.string());
    wizard::ServerInitializer init(v);
    ASSERT_EQ(init.run(), 0) << show(texts());
    EXPECT_TRUE(hooks_.message_boxes.empty()) << show(texts());
    EXPECT_TRUE(init.tray_started());
    // The tray program runs in a process of its own, so its mark is awaited (at most 20 seconds).
    EXPECT_TRUE(eventually([&] { return fs::exists(data() / "tray-ran"); }));

    // The store in both containers; the settings; the running service.
    for (const char* folder : {"primary", "second"})
        for (const char* name : {"store-catalog-00.dat", "authent-database-00.adb", "userstate-table-00.dat",
                                 "admin-00.ldk", "Osmundel-00.ldv"}) {
            char16_t path[PATH_BUF_UNITS];
            ASSERT_TRUE(DirContainerHandler::make_file_path(data16(std::string(folder) + "/OsmundelContainer").c_str(),
                                                            name, path, PATH_BUF_UNITS));
            EXPECT_TRUE(file_exists(path)) << folder << "/" << name;
        }
    // The user's copy of the client name has a cap of 64 bytes: cut between two letters.
    {
        char16_t path[PATH_BUF_UNITS];
        ASSERT_TRUE(DirContainerHandler::make_file_path(data16("primary/OsmundelContainer").c_str(),
                                                        "authent-database-00.adb", path, PATH_BUF_UNITS));
        xml db;
        ASSERT_EQ(db.load_from_encrypted_file_h0(path, "authent_database", nullptr), 0) << get_error_code();
        const char* cut = nullptr;
        ASSERT_EQ(db.get_text_ptr_h0("authent_database/users/user/ledrin/client_name", &cut), 0);
        // The 64-byte cap holds 32 two-byte letters exactly, so the cut falls between two letters.
        // The organisation's own name is kept whole.
        EXPECT_EQ(utf8_to_u16(cut), std::u16string(32, u'\u0151'));
        ASSERT_EQ(db.get_text_ptr_h0("authent_database/ledrins/ledrin/client/name", &cut), 0);
        EXPECT_EQ(utf8_to_u16(cut), v.organisation_name);
    }
    char16_t buf[PATH_BUF_UNITS] = {};
    ASSERT_EQ(reg_load_string(u"Port", buf, PATH_BUF_UNITS, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false), 0);
    EXPECT_EQ(std::u16string(buf), v.port);
    // One setting decides where the server listens, whoever starts it: every interface.
    ASSERT_EQ(reg_load_string(u"Address", buf, PATH_BUF_UNITS, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false), 0);
    EXPECT_EQ(std::u16string(buf), u"0.0.0.0");
    ASSERT_EQ(reg_load_string(u"PrimaryContainer", buf, PATH_BUF_UNITS, SETTINGS_MACHINE, SERVER_SETTINGS_KEY, false),
              0);
    EXPECT_EQ(std::u16string(buf), data16("primary/OsmundelContainer"));
    EXPECT_GT(service_manager().running_pid(), 0);

    // The registration runs the server program from an argument vector, never as root.
    std::string entry = read_file_text(fs::path(ServiceManager::table_dir()) / "OsmundelServer.service");
    EXPECT_NE(entry.find("arg=" + std::string(OSM_SERVER_PROGRAM) + "\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("user=root"), std::string::npos) << entry;
    // The Uid line of /proc/PID/status lists the real uid first. Adding 4 skips "Uid:", and atoi
    // skips the tab that follows.
    std::string status = read_file_text("/proc/" + std::to_string(service_manager().running_pid()) + "/status");
    std::size_t uid_at = status.find("Uid:");
    ASSERT_NE(uid_at, std::string::npos);
    EXPECT_NE(std::atoi(status.c_str() + uid_at + 4), 0) << "the server runs unprivileged";

    // Neither temporary copy (key file, vault catalog) stays in the temporary folder.
    char16_t temp[PATH_BUF_UNITS];
    ASSERT_EQ(get_temp_dir(temp, PATH_BUF_UNITS), 0);
    // Both temporary copies made during the run must be gone from the temporary folder.
    EXPECT_TRUE(names_in(u16_to_utf8(temp)).empty());

    // Removing the service stops the server, so no running process remains.
    EXPECT_EQ(delete_server_service(), 0);
    EXPECT_EQ(service_manager().running_pid(), 0);
}

} // namespace

// Run by root, the service table makes the service account when it is missing, hands it the data
// and runs the server as that account; a failure takes the account, the data and the folders the
// run made (the service table's among them) away again.
class WizardInitAsRoot : public WizardInit {
protected:
    void SetUp() override
    {
        // Without root the test is skipped, and TearDown then undoes nothing.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the run makes a system account";
        WizardInit::SetUp();
        // The process id in the name keeps the account distinct from other runs; a name that
        // already exists stops the test.
        account_ = "osmundel-t" + std::to_string(::getpid());
        ASSERT_EQ(::getpwnam(account_.c_str()), nullptr) << account_ << " exists already";
        service_manager().set_user(account_);
        // A fresh machine root: no service table and no settings folders yet (the run makes them
        // private, and the account must still reach its settings).
        fs::remove(ServiceManager::table_dir());
        fs::remove(root() / "var/lib/osmundel");
        fs::remove(root() / "var/lib");
        fs::remove(root() / "var");
        fs::remove(root() / "etc");
    }
    void TearDown() override
    {
        if (::geteuid() != 0)
            return;
        WizardInit::TearDown();
        // The account is deleted only when it still exists, for example after the successful run,
        // which keeps it.
        if (::getpwnam(account_.c_str()))
            ServiceManager::run_command({"userdel", account_}, nullptr);
    }

    std::string account_;
};

TEST_F(WizardInitAsRoot, MakesTheServiceAccountAndRunsTheServerAsIt)
{
    wizard::ServerInitializer init(values(data16("primary")));
    ASSERT_EQ(init.run(), 0) << show(texts());
    EXPECT_TRUE(hooks_.message_boxes.empty()) << show(texts());
    passwd* account = ::getpwnam(account_.c_str());
    ASSERT_NE(account, nullptr) << "the service account was made";
    EXPECT_NE(account->pw_uid, 0u);
    const uid_t uid = account->pw_uid;
    std::string entry = read_file_text(fs::path(ServiceManager::table_dir()) / "OsmundelServer.service");
    EXPECT_NE(entry.find("user=" + account_ + "\n"), std::string::npos) << entry;
    pid_t pid = service_manager().running_pid();
    ASSERT_GT(pid, 0);
    std::string status = read_file_text("/proc/" + std::to_string(pid) + "/status");
    std::size_t uid_at = status.find("Uid:");
    ASSERT_NE(uid_at, std::string::npos);
    // The real uid of the server process must be the account's, not root's.
    EXPECT_EQ(uid_t(std::atoi(status.c_str() + uid_at + 4)), uid) << "the server runs as the service account";
    struct stat st {};
    ASSERT_EQ(::stat((data() / "primary/OsmundelContainer").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the account owns the container";
    ASSERT_EQ(::stat((root() / "var/lib/osmundel/OsmundelServer").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the account owns the server's home";
    // A later removal keeps the account that the successful run made.
    EXPECT_EQ(delete_server_service(), 0);
    // The account made by the run stays after the service is removed.
    EXPECT_NE(::getpwnam(account_.c_str()), nullptr);
}

TEST_F(WizardInitAsRoot, AFailureLeavesNoAccountDataOrServiceFolder)
{
    // SetUp took away the service table and settings folders, so an equal snapshot after the
    // failure shows that the run removed the folders it made, too.
    auto before = snapshot();
    wizard::InitValues v = values(data16("primary"));
    v.server_program = u"/bin/false";
    wizard::ServerInitializer init(v);
    init.set_start_timeout(30);
    EXPECT_EQ(init.run(), 1);
    ASSERT_EQ(hooks_.message_boxes.size(), 1u) << show(texts());
    EXPECT_NE(hooks_.message_boxes[0].text.find(u"(the server program has ended"), std::u16string::npos)
        << show(texts());
    EXPECT_EQ(snapshot(), before) << "no data, settings, service table or folders remain";
    // The account made during the run is deleted again after the failure.
    EXPECT_EQ(::getpwnam(account_.c_str()), nullptr) << "the account made by the run is gone";
}
