// A small disk (tmpfs) mounted at a folder for as long as it lives: a disk that fills up, or a
// second file system beside the test's folder. mounted is false where that is not possible (not
// root, no tmpfs).
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

struct SmallDisk {
    std::filesystem::path at;
    bool mounted = false;
    std::string why_not;
    SmallDisk(std::filesystem::path where, const char* size) : at(std::move(where))
    {
        std::filesystem::create_directories(at);
        if (::geteuid() != 0) {
            why_not = "mounting a small disk needs root";
            return;
        }
        std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not = std::string("no tmpfs mount here: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};
