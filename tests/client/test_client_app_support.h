// Shared by the client application and main window tests: UI hooks that record like the test
// recorder but let Qt handle its events while a server exchange waits, and a fixture with a
// fresh machine root, user settings and temporary folder, and the real vault server.
#pragma once

#include "../server/ServerHarness.h"
#include "RecordingUiHooks.h"
#include "TestSupport.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"
#include "VelmoraCommon/ServerInterface/RequestEnvelope.h"
#include "Win/WinSettings.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <optional>

// Records every hook call; the message pump really handles Qt's events.
class PumpingHooks : public RecordingUiHooks {
public:
    PumpingHooks() : previous_(install_ui_hooks(this)) { accept_server_certificate = true; }
    ~PumpingHooks() override { install_ui_hooks(previous_); }
    void pump_messages() override
    {
        ++pumps;
        QApplication::processEvents();
    }

private:
    UiHooks* previous_;
};

// Processes events until pred holds or timeout_ms passed; the result of pred.
template <class F>
bool process_until(F pred, int timeout_ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A user settings value of the client ("" when missing).
inline std::u16string client_setting(const char16_t* name)
{
    std::vector<char16_t> buf(SETTINGS_VALUE_MAX, 0);
    if (reg_load_string(name, buf.data(), buf.size()) != 0)
        return {};
    return buf.data();
}

class ClientServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        ::chmod(dir_.path().c_str(), 0755); // the server may run as another user
        fs::create_directories(dir_.path() / "root/var/lib/osmundel");
        fs::create_directories(dir_.path() / "config");
        fs::create_directories(dir_.path() / "tmp");
        ::chmod((dir_.path() / "tmp").c_str(), 0777);
        env_.set("OSMUNDEL_ROOT", (dir_.path() / "root").string());
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        env_.set("TMPDIR", (dir_.path() / "tmp").string());
        saved_table_ = rc_installed_table();
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        RequestEnvelope::reset_session();
    }

    void TearDown() override
    {
        DataMan::logout();
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        DataMan::exit();
        RequestEnvelope::reset_session();
        g_config.set_session("", "", "", "");
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (server_.pid() > 0)
            server_.stop(nullptr);
        rc_install_table(saved_table_.rows, saved_table_.count);
        rc_set_language(0);
        restore_test_trace();
    }

    // The installation of the harness and the server program on it.
    void start_server()
    {
        rc_install_table(serverinit_rc_rows, serverinit_rc_row_count);
        std::string error;
        int port = harness::free_port();
        ASSERT_EQ(harness::prepare_root(root(), port, true, &error), 0) << error;
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        ASSERT_EQ(server_.start(OSM_SERVER_PROGRAM), 0) << server_.output;
        port_ = server_.port;
    }

    // As the login dialog does: the server, the session fields, then DataMan's login.
    int login(const char16_t* user, const char16_t* password)
    {
        CommMan::set_server(u"127.0.0.1", port_);
        g_config.set_session("Osmundel", u16_to_utf8(user).c_str(), nullptr, u16_to_utf8(password).c_str());
        return DataMan::login(user, password, u"Osmundel");
    }

    // Takes the admin right away from the logged-in user in the DataMan document (the harness's
    // users all have it in their vault).
    static void drop_admin_right()
    {
        xml& doc = DataMan::document();
        const char* list = "DataMan/cur_user/rights/user_rights";
        for (int w = doc.first_h0(list); w == 0; w = doc.next_h0(list))
            doc.set_text_h0("DataMan/cur_user/rights/user_rights/admin_right", "false");
    }

    std::filesystem::path root() const { return dir_.path() / "root"; }

    TempDir dir_;
    ScopedEnv env_;
    RcTableView saved_table_{};
    harness::ServerProcess server_;
    int port_ = 0;
};
