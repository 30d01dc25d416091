// Large packs against the real server: a pack of more than 64 MiB of incompressible data and packs
// with file tables of thousands of files go up, come back byte for byte and keep their file
// tables in the catalog (also after a restart); a pack whose header would not end within the
// bound every reader keeps is refused by the client before anything is sent.
#include "PackTestSupport.h"
#include "VelmoraCommon/ServerInterface/Remote/CommManWire.h"

#include <gtest/gtest.h>

namespace {

using namespace packtest;

class BigPackTest : public PackServerTest {
protected:
    // count small files, each named and filled after its number.
    // count small files; pad lengthens every name (fewer files with longer names give the same
    // size of file table).
    static std::map<std::string, std::string> many_files(int count, const std::string& tag, std::size_t pad = 0)
    {
        std::map<std::string, std::string> content;
        const std::string padding(pad, 'p');
        for (int i = 0; i < count; ++i)
            content[tag + padding + "-file-" + std::to_string(i) + ".txt"] =
                tag + " line " + std::to_string(i * 7919) + "\n";
        return content;
    }

    static int file_count()
    {
        int count = -1;
        EXPECT_EQ(DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count), 0);
        return count;
    }

    // The length of the "crypt/pack_info" text of a pack file's header.
    static std::size_t info_length(const fs::path& pack)
    {
        std::string text;
        EXPECT_EQ(aes_read_header(utf8_to_u16(pack.string()).c_str(), &text), 0);
        xml header;
        const char* end = nullptr;
        const char* info = nullptr;
        EXPECT_EQ(header.parse(nullptr, text.data(), text.size(), &end), 0);
        EXPECT_EQ(header.get_text_ptr_h0("crypt/pack_info", &info), 0);
        return info ? std::strlen(info) : 0;
    }
};

TEST_F(BigPackTest, PackOfMoreThan64MiBOfRandomBytesGoesUpAndComesBackByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    // Under the sanitizers the pack still crosses many blocks and half as many again as the window
    // of blocks in flight; the normal build sends the full 64 MiB.
    const std::size_t big =
        sized_for_build(std::size_t(64) << 20, std::size_t(CommMan::BLOCK_MAX * CommMan::BLOCK_WINDOW * 3 / 2));
    std::map<std::string, std::string> content = {{"random.bin", random_bytes(big + 12345, 11)},
                                                  {"tail.txt", "after the big one\n"}};
    std::string bytes;
    fs::path pack = build_pack(content, "Huge", &bytes);
    ASSERT_GT(bytes.size(), big);
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(pack.string()).c_str(), "", nullptr), 0) << get_error_code();
    std::string id = id_of("Huge");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(cached()[id], "pack|/|Huge|" + std::to_string(bytes.size()));
    ASSERT_EQ(select_pack(id), 0);
    std::string got = download();
    EXPECT_TRUE(got == bytes) << got.size() << " bytes came back of " << bytes.size();
    write_all(files() / "down.pck", got);
    EXPECT_TRUE(extract(files() / "down.pck") == content);
    uint64_t stored = 0;
    for (const auto& [name, size] : container_files())
        if (fs::path(name).filename() == id + ".pck")
            stored = size;
    EXPECT_EQ(stored, bytes.size()) << "the store holds the whole pack";
    EXPECT_TRUE(hooks_.message_boxes.empty()) << u16_to_utf8(box_texts().front());
}

// Packs whose file tables are far longer than the 1 MiB block of the wire: new, replaced and
// renamed, the tables reach the catalog whole and stay there over a restart.
TEST_F(BigPackTest, PacksOfThousandsOfFilesGoUpWithTheirWholeFileTables)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    // Under the sanitizers fewer files with longer names: both tables still pass the server's old
    // limit of 64 KiB; the table beyond one wire block is the normal build's.
    const int first_count = sized_for_build(3000, 600), second_count = sized_for_build(12000, 700);
    std::map<std::string, std::string> first = many_files(first_count, "first", sized_for_build(0, 150));
    std::map<std::string, std::string> second = many_files(second_count, "second", sized_for_build(0, 150));
    std::string first_bytes, second_bytes;
    fs::path first_pack = build_pack(first, "Thousands", &first_bytes);
    fs::path second_pack = build_pack(second, "More", &second_bytes);
    EXPECT_GT(info_length(first_pack), std::size_t(64) << 10) << "beyond the old limit of the server";
    EXPECT_GT(info_length(second_pack), sized_for_build(std::size_t(1) << 20, std::size_t(64) << 10))
        << "beyond one wire block (in the normal build)";

    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(first_pack.string()).c_str(), "", nullptr), 0) << get_error_code();
    std::string id = id_of("Thousands");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_EQ(file_count(), first_count);
    EXPECT_TRUE(download() == first_bytes);

    ASSERT_EQ(DataMan::replace_pack(utf8_to_u16(second_pack.string()).c_str()), 0) << get_error_code();
    EXPECT_EQ(cached()[id], "pack|/|More|" + std::to_string(second_bytes.size()));
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_EQ(file_count(), second_count);
    std::string got = download();
    EXPECT_TRUE(got == second_bytes);
    write_all(files() / "down.pck", got);
    EXPECT_TRUE(extract(files() / "down.pck") == second);

    ASSERT_EQ(DataMan::rename_pack(u"Renamed"), 0) << get_error_code();
    EXPECT_EQ(cached()[id], "pack|/|Renamed|" + std::to_string(second_bytes.size()));
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_EQ(file_count(), second_count) << "renaming keeps the file table";

    std::map<std::string, std::string> before = cached();
    DataMan::logout();
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    EXPECT_EQ(cached(), before);
    ASSERT_EQ(select_pack(id), 0);
    EXPECT_EQ(file_count(), second_count);
    EXPECT_TRUE(hooks_.message_boxes.empty()) << u16_to_utf8(box_texts().front());
}

// A pack file whose header runs on past the bound of every reader: its pack information could
// never be taken by the server, so the client says so and sends nothing.
TEST_F(BigPackTest, PackWhoseInformationOutgrowsTheServersLimitIsRefusedBeforeSending)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string kept_bytes;
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"k.txt", "kept\n"}}, "Kept", &kept_bytes).string()).c_str(),
                                "", nullptr),
              0);
    std::string kept = id_of("Kept");
    ASSERT_FALSE(kept.empty());

    struct Case {
        const char* name;
        std::function<int(const char16_t*)> send;
    };
    const Case cases[] = {
        {"new pack", [](const char16_t* p) { return DataMan::new_pack(p, "", nullptr); }},
        {"replacement", [](const char16_t* p) { return DataMan::replace_pack(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks_.clear();
        ASSERT_EQ(select_pack(kept), 0);
        char16_t path[PATH_BUF_UNITS];
        ASSERT_EQ(make_temp_file_name(path, PATH_BUF_UNITS), 0);
        // The compact header form, its pack information as long as the bound itself.
        std::string header = "<crypt><method/>AES<size/>16<checksum/>" + std::string(28, '0') + "<owner/>admin<pack_info/>";
        write_all(u16_to_utf8(path), header + std::string(CRYPT_MAX_HEADER, 'A') + "</crypt>" + std::string(16, '\x5a'));
        std::map<std::string, std::string> before = cached();
        EXPECT_EQ(c.send(path), 1);
        EXPECT_EQ(get_error_code(), err::PACK_INFO_TOO_LARGE);
        EXPECT_EQ(box_texts(), (std::vector<std::u16string>{
                                   u"The pack lists too many files for the vault server. Split it into smaller packs."}));
        EXPECT_EQ(cached(), before);
        ASSERT_EQ(DataMan::get_ledrin_catalog(), 0) << get_error_code();
        EXPECT_EQ(cached(), before) << "the server's catalog is unchanged";
        ASSERT_EQ(select_pack(kept), 0);
        EXPECT_TRUE(download() == kept_bytes);
        std::error_code ec;
        fs::remove(u16_to_utf8(path), ec);
    }
}

// A renamed pack's information may grow by a new title, not beyond the pack's size by more than a
// directory's information may take: the catalog stays within what the quota counts.
TEST_F(BigPackTest, RenameMayNotGrowAPacksInformationFarBeyondThePacksSize)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
    std::string bytes;
    ASSERT_EQ(DataMan::new_pack(utf8_to_u16(build_pack({{"s.txt", "small\n"}}, "Small", &bytes).string()).c_str(), "",
                                nullptr),
              0);
    std::string id = id_of("Small");
    ASSERT_FALSE(id.empty());
    const std::size_t bound = bytes.size() + (64u << 10);
    struct Case {
        const char* name;
        std::size_t length;
        int rc, code;
    };
    const Case cases[] = {
        {"one byte beyond the bound", bound + 1, 1, 11002},
        {"a wire block beyond it", bound + (1u << 20), 1, 11002},
        {"at the bound", bound, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xml request, response;
        ASSERT_EQ(RequestEnvelope::create(&request, &response, "rename_pack"), 0);
        request.set_text_h0("Envelope/Body/rename_pack/pack_id", id.c_str());
        request.set_text_h0("Envelope/Body/rename_pack/path", "/");
        ASSERT_EQ(DataMan::detail::attach_temp(request, "pack_info", std::string(c.length, 'Q')), 0);
        EXPECT_EQ(RequestEnvelope::send(&request, &response, {}), c.rc);
        if (c.rc)
            EXPECT_EQ(get_error_code(), c.code);
        RequestEnvelope::delete_attachments(&request, &response);
        DataMan::logout();
        ASSERT_EQ(enter("admin", "PASSWORD"), 0) << get_error_code();
        ASSERT_EQ(select_pack(id), 0);
        // The title is gone only when the server took the (undecryptable) information.
        EXPECT_EQ(cached()[id], std::string("pack|/|") + (c.rc ? "Small" : "") + "|" + std::to_string(bytes.size()));
    }
}

} // namespace
