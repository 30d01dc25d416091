// Helpers of the store tests: a fresh semaphore table per test, a server configuration in the
// global Config, and a reusable barrier.
#pragma once

#include "serverinit/SemaphoreTable.h"
#include "serverinit/ServerConfig.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The semaphore table exists for the test's duration.
class SemaphoreTableTest : public ::testing::Test {
protected:
    void SetUp() override { SemaphoreTable::create(); }
    void TearDown() override { SemaphoreTable::destroy(); }
};

// The global configuration holds the server document for program "Osmundel", with the machine
// root in a temporary folder.
class ServerConfigTest : public SemaphoreTableTest {
protected:
    void SetUp() override
    {
        SemaphoreTableTest::SetUp();
        const char* old = std::getenv("OSMUNDEL_ROOT");
        had_root_ = old != nullptr;
        if (old)
            old_root_ = old;
        setenv("OSMUNDEL_ROOT", root_.str().c_str(), 1);
        Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org", u"/data/c1", u"22200");
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        if (had_root_)
            setenv("OSMUNDEL_ROOT", old_root_.c_str(), 1);
        else
            unsetenv("OSMUNDEL_ROOT");
        SemaphoreTableTest::TearDown();
    }
    TempDir root_;
    bool had_root_ = false;
    std::string old_root_;
};
