/*
 * Tests the server configuration document. Most checks read the global g_config, which the
 * ServerConfigTest fixture provides, through path queries that take printf-style indices and
 * attribute selectors such as "shared[id=%s]". Other checks call Config::build_server_config on
 * local xml documents. They cover the program settings, the main store's primary container, five
 * modules whose home folders collapse onto three directories, and shared tables named after their
 * ids. They also cover how port text is parsed, and that building a second time replaces the
 * document instead of adding to it.
 */
#include "serverinit/ServerConfig.h"

#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

TEST_F(ServerConfigTest, DocumentHoldsProgramStoreModulesAndSharedTables)
{
    const std::string home = root_.str() + "/var/lib/osmundel/OsmundelServer";
    EXPECT_STREQ(g_config.get("program/name"), "Osmundel");
    EXPECT_EQ(std::string(g_config.get("program/home_dir")), home);
    char16_t work[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
    EXPECT_EQ(std::string(g_config.get("program/temp_dir")), u16_to_utf8(work));
    EXPECT_STREQ(g_config.get("program/port"), "22200");
    EXPECT_STREQ(g_config.get("holder/holder_name"), "Org");
    EXPECT_STREQ(g_config.get("main_store/store_id"), "00");
    EXPECT_STREQ(g_config.get("main_store/container/path"), "/data/c1");
    EXPECT_STREQ(g_config.get("main_store/container/primary"), "yes");

    // Each row is a module's name and the folder its home_dir must end in; Store and Authent share
    // Control's folder.
    const char* modules[5][2] = {{"Log", "Log"}, {"Store", "Control"}, {"Authent", "Control"},
                                 {"Control", "Control"}, {"State", "State"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(g_config.get("module[%d]/name", i), modules[i][0]);
        EXPECT_EQ(std::string(g_config.get("module[%d]/home_dir", i)), home + "/" + modules[i][1]);
    }
    // Only the three distinct folders are made.
    std::vector<std::string> made;
    // Only folders that were created on disk show up here, so a module sharing a folder adds
    // nothing to the listing.
    for (auto& e : std::filesystem::directory_iterator(home))
        made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"Control", "Log", "State"}));

    int shared = 0;
    g_config.document().count_h0("Config/shared", &shared);
    EXPECT_EQ(shared, SHARED_TABLE_COUNT);
    for (int i = 0; i < SHARED_TABLE_COUNT; ++i) {
        const std::string id = SHARED_TABLE_IDS[i];
        EXPECT_EQ(std::string(g_config.get("shared[%d]/id", i)), id);
        // The semaphore name is "/Osmundel_" + id + ".sem"; for example, StoreCatalog gives
        // "/Osmundel_StoreCatalog.sem".
        EXPECT_EQ(std::string(g_config.get("shared[id=%s]/semaphore/name", id.c_str())), "/Osmundel_" + id + ".sem");
        // LogFile has no memory node, and get on the absent path yields empty text, as the
        // exists_h0 check below confirms.
        EXPECT_EQ(std::string(g_config.get("shared[id=%s]/memory/name", id.c_str())),
                  id == "LogFile" ? "" : "/Osmundel_" + id + ".mem");
    }
    EXPECT_FALSE(g_config.document().exists_h0("Config/shared[id=LogFile]/memory"));
    EXPECT_STREQ(g_config.get("shared[id=StoreCatalog]/memory/name"), "/Osmundel_StoreCatalog.mem");
}

TEST_F(ServerConfigTest, PortTextIsReadUpToTheFirstNonDigit)
{
    struct Case {
        const char16_t* port;
        const char* stored;
    } cases[] = {{u"22200", "22200"}, {u"8080abc", "8080"}, {u"x1", "0"}, {nullptr, "0"}};
    for (const Case& c : cases) {
        xml doc;
        // Holder and container path are null; only the port node is inspected.
        Config::build_server_config(&doc, "P", "H", nullptr, nullptr, c.port);
        char buf[32] = {};
        doc.get_text_h0("Config/program/port", buf, sizeof buf);
        EXPECT_STREQ(buf, c.stored);
    }
}

TEST_F(ServerConfigTest, BuildingTwiceLeavesOneSet)
{
    xml doc;
    // A document with another root, "Old", shows that the build replaces everything, including the
    // root name.
    doc.create_h0("Old");
    Config::build_server_config(&doc, "Osmundel", "OsmundelServer", u"A", u"/c", u"1");
    Config::build_server_config(&doc, "Osmundel", "OsmundelServer", u"B", u"/c", u"2");
    int modules = 0, shared = 0, programs = 0;
    doc.count_h0("Config/module", &modules);
    doc.count_h0("Config/shared", &shared);
    doc.count_h0("Config/program", &programs);
    // After two builds each set appears once, and the holder comes from the second call.
    EXPECT_EQ(modules, 5);
    EXPECT_EQ(shared, 9);
    EXPECT_EQ(programs, 1);
    char holder[8] = {};
    doc.get_text_h0("Config/holder/holder_name", holder, sizeof holder);
    EXPECT_STREQ(holder, "B");
    char root[16] = {};
    doc.get_root_name_h0(root, sizeof root);
    EXPECT_STREQ(root, "Config");
}
