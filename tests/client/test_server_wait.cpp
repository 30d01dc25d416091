// Waiting for a server that accepts the connection and then says nothing: the login and re-login
// dialogs and the keep-alive ping of a running job show the progress window, whose Cancel ends the
// wait without a message and leaves the dialog open; the idle deadline ends it with one message.
// The silent server is a scripted TLS peer; the real server answers where a session is needed.
#include "../server/ClientServerFixture.h"
#include "TlsTestPeer.h"
#include "client/Progress.h"
#include "client/SharedControls.h"
#include "client/dialogs/LoginDlg.h"
#include "client/dialogs/ProgressDlg.h"
#include "client/dialogs/ReLoginDlg.h"
#include "Sys/SysError.h"
#include "VelmoraCommon/ServerInterface/Remote/CommMan.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace {


const std::u16string SILENT_TEXT = u"The server did not answer in time. The connection was closed.";

// The client's idle deadline changed for the life of the object.
struct IdleTimeout {
    explicit IdleTimeout(int ms) { CommMan::set_idle_timeout(ms); }
    ~IdleTimeout() { CommMan::set_idle_timeout(CommMan::IDLE_TIMEOUT_MS); }
};

// Looks at the event loop that the wait's own reports run, as a user would: once a progress
// window is up, see() is called with it (every time the loop turns).
class WindowWatcher {
public:
    explicit WindowWatcher(std::function<CProgressDlg*()> find, std::function<void(CProgressDlg*)> see)
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [find = std::move(find), see = std::move(see)] {
            if (CProgressDlg* w = find(); w && w->isVisible())
                see(w);
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

class ServerWaitTest : public client_server_test::ClientServerFixture<> {
protected:
    void SetUp() override
    {
        ClientServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        certificate_.emplace(TestCertificate::make(dir_.path(), "silent"));
        peer_ = std::make_unique<TlsTestPeer>(*certificate_);
        // A known peer: each exchange is one connection (no first contact's question).
        ASSERT_EQ(CommMan::pin_certificate("127.0.0.1", peer_->port(), certificate_->fingerprint), 0);
        // Time moves a second per look at the clock once the peer holds the whole request, so
        // the window's delay passes only while the server is silent, never before.
        progress_session::set_clock([this] {
            if (request_read_.load())
                now_ += 1000;
            return now_;
        });
    }

    void TearDown() override
    {
        progress_session::set_clock({});
        if (peer_)
            peer_->join();
        peer_.reset();
        ClientServerFixture::TearDown();
    }

    // The next connection takes the request and then sends nothing until the client goes.
    void serve_silently()
    {
        request_read_ = false;
        peer_->serve([this](PeerConnection& conn) {
            RecordedRequest r;
            if (!conn.read_request(&r))
                return;
            request_read_ = true;
            std::string header;
            while (conn.read_header(&header)) {
            }
        });
    }

    void fill(CLoginDlg& dlg, int port, const char* password)
    {
        dlg.user_combo()->setEditText("alice");
        dlg.password_field()->setText(password);
        dlg.server_combo()->setEditText("127.0.0.1");
        dlg.port_field()->setText(QString::number(port));
    }

    std::optional<TestCertificate> certificate_;
    std::unique_ptr<TlsTestPeer> peer_;
    std::atomic<bool> request_read_{false};
    int64_t now_ = 0;
};

TEST_F(ServerWaitTest, LoginToASilentServerShowsTheProgressWindowAndEndsByCancelOrDeadline)
{
    struct Case {
        const char* name;
        bool cancel;
        int idle_ms;
        int code;
        std::vector<std::u16string> boxes;
    } cases[] = {
        {"Cancel in the progress window", true, CommMan::IDLE_TIMEOUT_MS, err::CANCELLED, {}},
        {"the idle deadline", false, 2000, err::SERVER_SILENT, {SILENT_TEXT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks_.message_boxes.clear();
        IdleTimeout idle(c.idle_ms);
        serve_silently();
        int connections = peer_->connections();
        CLoginDlg dlg;
        dlg.show();
        fill(dlg, peer_->port(), "secret");
        QString seen_title;
        bool seen_cancel = false;
        WindowWatcher watcher([&dlg] { return dlg.findChild<CProgressDlg*>(); }, [&](CProgressDlg* w) {
            if (!seen_title.isEmpty())
                return;
            seen_title = w->windowTitle();
            seen_cancel = w->cancel_button()->isVisible() && w->cancel_button()->isEnabled();
            // While the server is awaited a second OK starts nothing and closing waits.
            dlg.ok_button()->click();
            dlg.reject();
            if (c.cancel)
                w->cancel_button()->click();
        });
        dlg.OnOK();
        peer_->join();
        EXPECT_EQ(seen_title, dlg.windowTitle()) << "the progress window showed over the dialog";
        EXPECT_TRUE(seen_cancel);
        EXPECT_EQ(get_error_code(), c.code);
        EXPECT_EQ(client_server_test::box_texts(hooks_), c.boxes);
        EXPECT_TRUE(dlg.isVisible()) << "the login dialog stays for another try";
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_FALSE(dlg.waiting());
        EXPECT_EQ(dlg.password_field()->text(), "secret");
        EXPECT_EQ(dlg.findChild<CProgressDlg*>(), nullptr) << "the window went with the wait";
        EXPECT_FALSE(DataMan::is_logged_in());
        EXPECT_EQ(peer_->connections(), connections + 1) << "the OK pressed during the wait sent nothing";
    }

    // A fresh dialog then logs in to the real server without a message.
    hooks_.message_boxes.clear();
    request_read_ = false;
    CLoginDlg dlg;
    dlg.show();
    fill(dlg, port_, "secret");
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(DataMan::is_logged_in());
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

TEST_F(ServerWaitTest, ReloginToASilentServerIsCancelledIntoTheOpenDialog)
{
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
    g_config.set_session(nullptr, nullptr, nullptr, "stale");
    serve_silently();
    CommMan::set_server(u"127.0.0.1", peer_->port());
    CReLoginDlg dlg(nullptr, u"alice", u"Name of alice");
    dlg.show();
    dlg.password_field()->setText("secret");
    bool seen = false;
    {
        WindowWatcher watcher([&dlg] { return dlg.findChild<CProgressDlg*>(); }, [&](CProgressDlg* w) {
            seen = true;
            dlg.reject();
            w->cancel_button()->click();
        });
        dlg.OnOK();
        peer_->join();
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_TRUE(hooks_.message_boxes.empty());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_TRUE(DataMan::is_logged_in()) << "a cancelled re-login keeps the session as it was";
    char vault[Config::SESSION_BUF], user[Config::SESSION_BUF], id[Config::SESSION_BUF],
        password[Config::SESSION_PASSWORD_BUF];
    g_config.get_session(vault, user, id, password);
    EXPECT_STREQ(password, "stale");

    // Another try on the answering server renews the session.
    request_read_ = false;
    CommMan::set_server(u"127.0.0.1", port_);
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    g_config.get_session(vault, user, id, password);
    EXPECT_STREQ(password, "secret");
    EXPECT_TRUE(hooks_.message_boxes.empty());
}

// The keep-alive ping of a running job waits in the job's own window: its Cancel stops the ping
// and the job together, with no message.
TEST_F(ServerWaitTest, CancelInAJobWindowStopsItsKeepAlivePing)
{
    ASSERT_EQ(login(u"alice", u"secret"), 0) << get_error_code();
    progress_session::reset_thresholds();
    serve_silently();
    CommMan::set_server(u"127.0.0.1", peer_->port());
    QWidget owner;
    ProgressJob job(&owner, 1);
    int64_t job_clock = int64_t(1) << 50; // past any tick an earlier job of the process left
    // Half a minute of work per look at the clock: a tick at every report, the ping due after 25.
    progress_session::set_clock([&job_clock] { return job_clock += 30000; });
    ASSERT_TRUE(ProgressCallback(PROGRESS_COMPRESS_BEGIN, nullptr, 1 << 30));
    ASSERT_NE(progress_session::window(), nullptr);
    WindowWatcher watcher([] { return progress_session::window(); }, [this](CProgressDlg* w) {
        if (request_read_.load())
            w->cancel_button()->click();
    });
    bool answer = true;
    for (int i = 0; i < 100 && answer; ++i)
        answer = ProgressCallback(PROGRESS_COMPRESS_POS, nullptr, i);
    peer_->join();
    EXPECT_TRUE(request_read_.load()) << "the ping reached the silent server";
    EXPECT_FALSE(answer) << "the job stops with the ping";
    EXPECT_EQ(get_error_code(), err::CANCELLED);
    EXPECT_TRUE(hooks_.message_boxes.empty());
    EXPECT_TRUE(DataMan::is_logged_in());
}

} // namespace
