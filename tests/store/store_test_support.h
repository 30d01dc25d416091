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
        root_env_.emplace("OSMUNDEL_ROOT", root_.str());
        Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org", u"/data/c1", u"22200");
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(g_config.lock());
            g_config.document().clear();
        }
        root_env_.reset();
        SemaphoreTableTest::TearDown();
    }
    TempDir root_;
    std::optional<ScopedEnv> root_env_;
};
