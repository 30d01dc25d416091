// Shared by the client application and main window tests: UI hooks that record like the test
// recorder but let Qt handle its events while a server exchange waits, and a fixture with a
// fresh machine root, user settings and temporary folder, and the real vault server.
#pragma once

#include "../server/ClientServerFixture.h"
#include "Win/WinSettings.h"

#include <QApplication>
#include <QElapsedTimer>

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

// A main window test without server: its own user settings and temporary folder, the client's
// text table in English, recording UI hooks.
class OfflineClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        env_.set("TMPDIR", dir_.str());
        saved_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
    }
    void TearDown() override
    {
        rc_set_language(0);
        rc_install_table(saved_.rows, saved_.count);
    }
    TempDir dir_;
    ScopedEnv env_;
    RcTableView saved_{};
    ScopedRecordingHooks hooks_;
};

// The tests start the server themselves (start_server) and install their own PumpingHooks. The
// application under test keeps its own folder (trace log, lock) in the temporary folder and points
// the trace log there, so the trace goes back to the test's own at the end.
class ClientServerTest : public client_server_test::ClientServerFixture<> {
protected:
    ClientServerTest() { check_left_behind_ = false; }

    void TearDown() override
    {
        ClientServerFixture::TearDown();
        restore_test_trace();
    }

    // As the login dialog does: the server, the session fields, then DataMan's login.
    int login(const char16_t* user, const char16_t* password)
    {
        CommMan::set_server(u"127.0.0.1", port_);
        return ClientServerFixture::login(user, password);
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
};
