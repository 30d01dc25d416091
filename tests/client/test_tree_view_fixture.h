// The views' tests against a real vault server: a fresh machine root whose admin key file holds
// a real vault key (so directories can be made), the server program started on it, and admin
// logged in with the client's data areas open, as the client does after its login dialog.
#pragma once

#include "../server/ClientServerFixture.h"

#include <QCoreApplication>

#include <functional>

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

} // namespace view_test
