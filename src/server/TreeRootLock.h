// A handle of this thread on a root element of a shared xml tree, locked for the object's
// lifetime: no other thread works anywhere in that root meanwhile. Opening and closing leave the
// thread's error code as it was.
#pragma once

#include "VelmoraCommon/ServerInterface/KeepErrorCode.h"
#include "serverinit/STreeTable.h"

namespace server {

class TreeRootLock {
public:
    TreeRootLock(STreeTable& t, const char* root) : t_(t)
    {
        KeepErrorCode keep;
        if (t_.open_handle(&h_, 0, root) == 0) {
            ok_ = true;
            t_.lock_handle(h_);
        }
    }
    ~TreeRootLock()
    {
        if (ok_) {
            KeepErrorCode keep;
            t_.unlock_handle(h_);
            t_.close_handle(h_);
        }
    }
    TreeRootLock(const TreeRootLock&) = delete;
    TreeRootLock& operator=(const TreeRootLock&) = delete;
    // False when the root could not be opened.
    bool ok() const { return ok_; }
    STreeTable::handle_t h() const { return h_; }

private:
    STreeTable& t_;
    STreeTable::handle_t h_ = xml::NO_HANDLE;
    bool ok_ = false;
};

} // namespace server
