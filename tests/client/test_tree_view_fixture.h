// The views' tests against a real vault server: a fresh machine root whose admin key file holds
// a real vault key (so directories can be made), the server program started on it, and admin
// logged in with the client's data areas open, as the client does after its login dialog.
#pragma once

#include "../server/ClientServerFixture.h"

#include "client/MainFrame.h"
#include "client/VelmoraListView.h"
#include "client/VelmoraTreeView.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace view_test {

// Recording hooks whose tree refresh does what the main window's does.
class ViewHooks : public ScopedRecordingHooks {
public:
    void refresh_tree() override
    {
        ScopedRecordingHooks::refresh_tree();
        if (on_refresh_tree)
            on_refresh_tree();
    }
    std::function<void()> on_refresh_tree;
};

// Types text into the open label editor of view and presses Return. The delegate commits through
// a queued call and the view renames through another, so the events are run until both did.
inline void commit_label_edit(QWidget* view, const QString& text)
{
    auto* edit = view->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setText(text);
    QTest::keyClick(edit, Qt::Key_Return);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ViewServerTest : public client_server_test::ClientServerFixture<ViewHooks> {
protected:
    void TearDown() override
    {
        hooks_.on_refresh_tree = nullptr;
        ClientServerFixture::TearDown();
    }

    // The installation with a real vault key, the server started, admin logged in, the areas
    // open and the root directory selected.
    void start_and_login()
    {
        ASSERT_NO_FATAL_FAILURE(start(true));
        ASSERT_EQ(login_with_areas(u"admin", u"PASSWORD"), 0) << get_error_code();
        ASSERT_EQ(DataMan::select_dir(nullptr), 0);
        ASSERT_EQ(DataMan::open_cur_dir(), 0);
    }
};

// The main window over the logged-in session, its tree refresh wired as the program does it.
class FrameServerTest : public ViewServerTest {
protected:
    void TearDown() override
    {
        frame_.reset();
        ViewServerTest::TearDown();
    }

    void start_frame()
    {
        ASSERT_NO_FATAL_FAILURE(start_and_login());
        open_frame();
    }

    // A new main window over the logged-in session.
    void open_frame()
    {
        frame_ = std::make_unique<CMainFrame>();
        ASSERT_EQ(frame_->OnCreate(), 0);
        frame_->show();
        hooks_.on_refresh_tree = [this] { frame_->RefreshTree(); };
        frame_->RefreshTree();
        frame_->UpdateActions();
    }

    // The program started again by user after its window closed. These windows run without the
    // program object, so no login dialog follows a logout: the window closes afterwards, as the
    // program's does when no one logs in next (later still when a job is running). A test that
    // went on in that window would find it closing under it, at a moment the load decides.
    void start_again_as(const char16_t* user, const char16_t* password)
    {
        if (!DataMan::is_logged_in())
            ASSERT_TRUE(QTest::qWaitFor([this] { return frame_->IsDestroyed(); }, LOGOUT_LIMIT_MS))
                << "the window closed after the logout";
        if (!DataMan::is_logged_in()) {
            ASSERT_EQ(login_with_areas(user, password), 0) << get_error_code();
            ASSERT_EQ(DataMan::select_dir(nullptr), 0);
            ASSERT_EQ(DataMan::open_cur_dir(), 0);
        }
        frame_.reset();
        ASSERT_NO_FATAL_FAILURE(open_frame());
    }

    // How long a logout may take: it asks the server, which on a busy two-core machine running the
    // sanitizer build can take several seconds.
    static constexpr int LOGOUT_LIMIT_MS = 60000;

    // File > Logout chosen with the mouse: the menu bar's File title, then the command.
    void click_file_logout()
    {
        QAction* logout = frame_->action(20232);
        QMenu* file_menu = nullptr;
        QAction* file_title = nullptr;
        for (QAction* top : frame_->menuBar()->actions())
            if (top->menu() && top->menu()->actions().contains(logout)) {
                file_menu = top->menu();
                file_title = top;
            }
        ASSERT_NE(file_menu, nullptr);
        QApplication::setActiveWindow(frame_.get());
        QTest::mouseClick(frame_->menuBar(), Qt::LeftButton, {}, frame_->menuBar()->actionGeometry(file_title).center());
        ASSERT_TRUE(QTest::qWaitFor([&] { return file_menu->isVisible(); })) << "the File menu opened";
        QTest::mouseClick(file_menu, Qt::LeftButton, {}, file_menu->actionGeometry(logout).center());
    }

    CVelmoraListView* list() { return qobject_cast<CVelmoraListView*>(frame_->GetListView()); }
    CVelmoraTreeView* tree() { return qobject_cast<CVelmoraTreeView*>(frame_->GetTreeView()); }

    // Every pack of the catalog: id -> title.
    std::map<std::string, std::u16string> packs()
    {
        std::map<std::string, std::u16string> out;
        xml cat;
        EXPECT_EQ(DataMan::copy_catalog(&cat), 0);
        for (int r = cat.first_h0("ledrin_catalog/pack"); r == 0; r = cat.next_h0("ledrin_catalog/pack")) {
            char id[64] = {}, type[16] = {};
            cat.get_text_h0("ledrin_catalog/pack/pack_id", id, sizeof id);
            cat.get_text_h0("ledrin_catalog/pack/pack_type", type, sizeof type);
            if (std::string(type) != "pack")
                continue;
            char16_t title[256] = {};
            DataMan::get_pack_title(id, title, 256);
            out[id] = title;
        }
        return out;
    }

    // The id of the pack with the title ("" when none).
    std::string pack_titled(const std::u16string& title)
    {
        for (const auto& [id, t] : packs())
            if (t == title)
                return id;
        return "";
    }

    // The paths as a drag or the clipboard carries them: a URI list.
    static QMimeData* uri_list(const std::vector<std::filesystem::path>& paths)
    {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const auto& p : paths)
            urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        data->setUrls(urls);
        return data;
    }

    // Every file below root: its relative path -> its bytes.
    static std::map<std::string, std::string> files_below(const std::filesystem::path& root)
    {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out[std::filesystem::relative(e.path(), root).string()] = read_file_text(e.path());
        return out;
    }

    std::unique_ptr<CMainFrame> frame_;
};

} // namespace view_test
