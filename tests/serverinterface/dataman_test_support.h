// Shared set-up of the DataMan tests: a private temporary folder, the client's text table, the
// recording UI hooks, and builders for server documents and replies.
#pragma once

#include "wire_test_support.h"

#include "Crypt/AesFile.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "VelmoraCommon/RcStrings/RcTables.h"
#include "VelmoraCommon/ServerInterface/Config.h"
#include "VelmoraCommon/ServerInterface/DataMan.h"
#include "VelmoraCommon/ServerInterface/DataManState.h"

#include <string>
#include <vector>

namespace dataman_test {

namespace fs = std::filesystem;

// The ledrin key of the tests. standard_session installs it, and encrypt_info and entry encrypt
// under it by default, so the installed key and the encrypted catalog entries match.
constexpr const char* kKey = "0123456789ABCDEFGHJKLMNPQRSTUVWX";

using xml_test::text_of;

// The decrypted title of a cached catalog entry.
inline std::string catalog_title(const std::string& id)
{
    // Reads from the in-memory DataMan document, so it only works after a catalog has been
    // processed.
    std::string path = "DataMan/cur_ledrin/ledrin_catalog/pack[pack_id=" + id + "]/pack_info/title";
    return text_of(DataMan::document(), path.c_str());
}

// The encrypted-string form of a pack information text under key.
inline std::string encrypt_info(const std::string& info, const char* key = kKey)
{
    // aes_encrypt_string allocates its output, which is released with mem_free. A nonzero result
    // marks the test failed, and a null output yields an empty string.
    char* out = nullptr;
    EXPECT_EQ(aes_encrypt_string(info.c_str(), &out, key), 0);
    std::string s = out ? out : "";
    mem_free(out);
    return s;
}

inline std::string pack_info(const std::string& title, const std::string& files = "")
{
    return "<pack_info><title>" + title + "</title>" + files + "</pack_info>";
}

// A catalog entry as the server sends it.
inline std::string entry(const std::string& id, const std::string& path, const std::string& type,
                         const std::string& size, const std::string& info, const char* key = kKey)
{
    // Every entry has the same created_on and created_by values and the subtype "sub-" + id, so
    // tests can predict these fields from the id alone.
    return "<pack><pack_id>" + id + "</pack_id><path>" + path + "</path><pack_type>" + type +
           "</pack_type><pack_subtype>sub-" + id + "</pack_subtype><size>" + size +
           "</size><created_on>2026-01-02T03:04:05Z</created_on><created_by>maker</created_by>"
           "<encrypted_pack_info>" + encrypt_info(info, key) + "</encrypted_pack_info></pack>";
}

// The key stamp element appears only when a stamp is given, and always before the entries.
inline std::string catalog(const std::vector<std::string>& entries, const std::string& stamp = "")
{
    std::string s = "<ledrin_catalog>";
    if (!stamp.empty())
        s += "<ledrin_key_stamp>" + stamp + "</ledrin_key_stamp>";
    for (const auto& e : entries)
        s += e;
    return s + "</ledrin_catalog>";
}

// The standard catalog of the tests, in the byte order of the long ids:
// /D1 (folder "Docs"), /D1/D2 (folder "Inner"), /D1/P1 (pack "Report", 100 bytes, two files),
// /P2 (pack "Top", 1 byte, empty path).
inline std::vector<std::string> standard_entries()
{
    return {
        entry("D1", "/", "folder", "0", pack_info("Docs")),
        entry("D2", "/D1", "folder", "0", pack_info("Inner")),
        entry("P1", "/D1", "pack", "100",
              pack_info("Report", "<compress>3</compress><file><name>a\\b/c.txt</name><size>10</size>"
                                  "<datetime>2026-02-03T04:05:06Z</datetime></file>"
                                  "<file><name>plain.txt</name><size>5</size></file>")),
        entry("P2", "", "pack", "1", pack_info("Top")),
    };
}

// The ledrin L1 with users U1 and U2.
inline const char* kLedrin =
    "<ledrin><ledrin_id>L1</ledrin_id><ledrin_login_name>acme</ledrin_login_name><client><name>Acme Ltd</name>"
    "</client><ledrin_quota>1</ledrin_quota><user><user_id>U1</user_id><user_login_name>ann</user_login_name>"
    "</user><user><user_id>U2</user_id><user_login_name>bob</user_login_name></user></ledrin>";
// U1, a member of both L1 and L9.
inline const char* kUser =
    "<user><user_id>U1</user_id><user_login_name>ann</user_login_name><name>Ann Smith</name>"
    "<ledrin><ledrin_id>L1</ledrin_id></ledrin><ledrin><ledrin_id>L9</ledrin_id></ledrin></user>";
// U1 has admin rights on L9 only. On L1 it is key manager with write rights, plus pack rights of
// read on D1, write on D2 and an empty right on P2. P1 has no pack_right.
inline const char* kRights =
    "<rights><user_id>U1</user_id>"
    "<user_rights><user_id>U1</user_id><ledrin_id>L9</ledrin_id><admin_right>yes</admin_right>"
    "<ledrin_right>r</ledrin_right></user_rights>"
    "<user_rights><user_id>U1</user_id><ledrin_id>L1</ledrin_id><admin_right>no</admin_right>"
    "<key_manager_right>YES</key_manager_right><ledrin_right>w</ledrin_right>"
    "<pack_right><pack_id>D1</pack_id><right>r</right></pack_right>"
    "<pack_right><pack_id>D2</pack_id><right>w</right></pack_right>"
    "<pack_right><pack_id>P2</pack_id><right></right></pack_right></user_rights></rights>";

// Each test runs with TMPDIR on its private tmp folder, the client's text table in language 0, and
// no DataMan session or key. TearDown ends the session, removes the key, reinstalls the table that
// was active before and clears the config session.
class DataManTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders must exist before TMPDIR points at one and before file_of writes into the
        // other.
        fs::create_directories(dir_.path() / "tmp");
        fs::create_directories(dir_.path() / "files");
        tmpdir_.emplace("TMPDIR", (dir_.path() / "tmp").string());
        previous_table_ = rc_installed_table();
        rc_install_table(client_rc_rows, client_rc_row_count);
        rc_set_language(0);
        // Ends any session still open so each test starts from none.
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
    }
    void TearDown() override
    {
        DataMan::detail::end_session();
        DataMan::put_ledrin_key(nullptr);
        rc_install_table(previous_table_.rows, previous_table_.count);
        g_config.set_session("", "", "", "");
    }

    // A document file as the server sends it: compressed and encrypted under the built-in key
    // (plain when asked).
    std::string file_of(const std::string& text, bool plain = false)
    {
        xml doc;
        EXPECT_EQ(doc.parse_h0(text.c_str()), 0) << text;
        // files_ numbers the files att1, att2 and so on, so the attachments of one reply do not
        // overwrite each other.
        fs::path p = dir_.path() / "files" / ("att" + std::to_string(++files_));
        EXPECT_EQ(doc.save_h0(utf8_to_u16(p.string()).c_str(), plain ? 0 : xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT,
                              nullptr),
                  0);
        return p.string();
    }

    // A reply built piece by piece.
    struct Reply {
        std::string body;
        // Each builder appends to body and returns *this, so calls chain in the order the elements
        // should appear.
        Reply& message(int type, const std::string& p1 = "", const std::string& p2 = "")
        {
            body += "<message><type>" + std::to_string(type) + "</type><p1>" + p1 + "</p1><p2>" + p2 + "</p2></message>";
            return *this;
        }
        Reply& form(int type, const std::string& p1, const char* mandatory = nullptr)
        {
            // The mandatory attribute is written only when a value is given.
            body += std::string("<form") + (mandatory ? std::string(" mandatory=\"") + mandatory + "\"" : "") +
                    "><type>" + std::to_string(type) + "</type><p1>" + p1 + "</p1></form>";
            return *this;
        }
        Reply& attachment(const std::string& type, const std::string& file)
        {
            body += "<attachment><type>" + type + "</type><file_name>" + file + "</file_name></attachment>";
            return *this;
        }
    };

    void process(const Reply& r, bool is_update)
    {
        xml reply;
        std::string text = "<Envelope><Header/><Body>" + r.body + "</Body></Envelope>";
        // ASSERT_EQ returns only from process on a parse failure; the calling test keeps running,
        // with the failure recorded.
        ASSERT_EQ(reply.parse_h0(text.c_str()), 0) << text;
        DataMan::process_reply(&reply, is_update);
    }

    // A logged-in session as the login leaves it, with the records and the standard catalog.
    void standard_session()
    {
        // The session and key are set before the reply is processed, the state the login leaves
        // behind.
        DataMan::detail::begin_session("acme");
        ASSERT_EQ(DataMan::put_ledrin_key(kKey), 0);
        process(Reply()
                    .attachment("ledrin", file_of(kLedrin))
                    .attachment("user", file_of(kUser))
                    .attachment("user_rights", file_of(kRights))
                    .attachment("ledrin_catalog", file_of(catalog(standard_entries(), "STAMP"))),
                false);
        // ASSERT stops the set-up at the first open that does not return 0.
        for (auto open : {DataMan::open_catalog, DataMan::open_cur_ledrin, DataMan::open_cur_user, DataMan::open_admin})
            ASSERT_EQ(open(), 0);
    }

    // The pack_ids of the cached catalog in order.
    std::vector<std::string> catalog_ids()
    {
        std::vector<std::string> ids;
        xml& d = DataMan::document();
        const char* list = "DataMan/cur_ledrin/ledrin_catalog/pack";
        // Iterates while first_h0 and next_h0 return 0, reading pack_id at each step. The final
        // nonzero result sets an error code, which set_error_code(0) clears so it does not leak
        // into the test's next checks.
        for (int w = d.first_h0(list); w == 0; w = d.next_h0(list))
            ids.push_back(text_of(d, "DataMan/cur_ledrin/ledrin_catalog/pack/pack_id"));
        set_error_code(0);
        return ids;
    }

    // For example, catalog_text("P1", "size") gives the cached size text of P1.
    std::string catalog_text(const std::string& id, const std::string& field)
    {
        xml& d = DataMan::document();
        std::string path = "DataMan/cur_ledrin/ledrin_catalog/pack[pack_id=" + id + "]/" + field;
        return text_of(d, path.c_str());
    }

    // Declared first, so it is built before the other members and destroyed after them, outliving
    // tmpdir_.
    TempDir dir_;
    std::optional<ScopedEnv> tmpdir_;
    ScopedRecordingHooks hooks_;
    // The text table active before SetUp, reinstalled by TearDown.
    RcTableView previous_table_{};
    int files_ = 0;
};

} // namespace dataman_test
