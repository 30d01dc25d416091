// The pack container: round trips of file lists through every method, the table of contents,
// refusals of unsafe or damaged packs, keys, limits, cancellation and nested use.
#include "compress_test_support.h"
#include "pack_test_support.h"

#include "Crypt/AES.h"
#include "Crypt/AesFile.h"
#include "Crypt/Pack.h"
#include "Crypt/Ppmd.h"
#include "RecordingUiHooks.h"
#include "Sys/OwnFile.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace compress_test;
using coder_test::mixed_bytes;
using coder_test::random_bytes;
using coder_test::text_bytes;
namespace fs = std::filesystem;

namespace {

const char* const KEY = "pack test key 0123456789";

bool ppmd_available()
{
    TempDir d;
    write_bytes(d / "a", text_bytes(1000, 1));
    return compress_file(U(d / "a").c_str(), U(d / "a.rec").c_str(), nullptr, {}, COMPRESS_PPMD) == 0;
}

std::vector<int> methods()
{
    std::vector<int> m = {COMPRESS_STORED, COMPRESS_LZSS, COMPRESS_LZARI};
    if (ppmd_available())
        m.push_back(COMPRESS_PPMD);
    return m;
}

// Length of an encrypted file's header: up to the end tag of its root.
std::size_t header_length(const fs::path& p)
{
    Bytes b = read_bytes(p);
    std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
    std::size_t end = v.find("</crypt>");
    return end == std::string_view::npos ? 0 : end + 8;
}

class PackTest : public pack_test::PackFixture {
protected:
    std::vector<fs::path> top_level(const fs::path& root)
    {
        std::vector<fs::path> v;
        for (auto& e : fs::directory_iterator(root))
            v.push_back(e.path());
        std::sort(v.begin(), v.end());
        return v;
    }

    // Builds a pack file by hand: the body from the records given, the table of contents from
    // the names given (with the sizes given, or else the size of the record at the same place),
    // encrypted under KEY.
    void craft_pack(const fs::path& pack, const std::vector<Bytes>& records, const std::vector<std::string>& names,
                    const std::vector<std::string>& sizes = {})
    {
        Bytes body;
        for (const Bytes& r : records) {
            uint32_t n = uint32_t(r.size());
            uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            body.insert(body.end(), len, len + 4);
            body.insert(body.end(), r.begin(), r.end());
        }
        body.insert(body.end(), 4, 0);
        write_bytes(dir / "crafted.body", body);
        std::string info = "<pack_info><owner/>x<title/>t<compress/>0";
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string size = i < sizes.size() ? sizes[i] : i < records.size() ? field_of(records[i], "size") : "3";
            info += "<file><name/>" + names[i] + "<size/>" + size + "<datetime/>2025-06-07T08:09:10Z</file>";
        }
        info += "</pack_info>";
        char* coded = nullptr;
        ASSERT_EQ(aes_encrypt_string(info.c_str(), &coded, KEY), 0);
        ASSERT_EQ(aes_encrypt_file(U(dir / "crafted.body").c_str(), U(pack).c_str(), KEY, coded, "x"), 0);
        mem_free(coded);
    }

    // A crafted pack of one small record under each name, its table listing the names.
    void craft_pack_of_names(const fs::path& pack, const std::vector<std::string>& names)
    {
        std::vector<Bytes> records;
        for (const std::string& name : names)
            records.push_back(make_record("n", name, "3", Bytes{'n', 'e', 'w'}));
        craft_pack(pack, records, names);
    }
};

struct ListCase {
    const char* label;
    Tree files;
};

std::vector<ListCase> list_cases()
{
    std::vector<ListCase> cases;
    cases.push_back({"one empty file", {{"empty.txt", {}}}});
    cases.push_back({"nested folders",
                     {{"b/x.txt", text_bytes(3000, 2)},
                      {"b/sub/y.txt", text_bytes(500, 3)},
                      {"b/sub/deeper/z.bin", random_bytes(700, 4)},
                      {"b/sub/zero", {}},
                      {"top.txt", text_bytes(100, 5)}}});
    cases.push_back({"unicode names",
                     {{"\xc3\xa1rv\xc3\xadzt\xc5\xb1r\xc5\x91.txt", text_bytes(900, 6)},
                      {"\xe6\x96\x87\xe4\xbb\xb6/\xf0\x9f\x93\x81 note.txt", text_bytes(400, 7)}}});
    Tree many;
    for (int i = 0; i < 300; ++i)
        many["many/f" + std::to_string(i) + ".txt"] = text_bytes(std::size_t(i % 37), uint32_t(i));
    cases.push_back({"many small files", many});
    cases.push_back({"large file", {{"big.bin", mixed_bytes(1536 * 1024, 8)}, {"small.txt", text_bytes(10, 9)}}});
    return cases;
}

TEST_F(PackTest, FileListsRoundTripThroughEveryMethod)
{
    for (int method : methods()) {
        for (const ListCase& c : list_cases()) {
            SCOPED_TRACE(std::string(c.label) + ", method " + std::to_string(method));
            TempDir src, out;
            write_tree(src.path(), c.files);
            xml list;
            make_list(list, top_level(src.path()), method);
            fs::path pack = dir / "test.pack";
            Recorder build, extract;
            {
                Pack p;
                ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, build.fn()), 0) << get_error_code();
            }
            ASSERT_TRUE(fs::exists(pack));
            char16_t first[PATH_BUF_UNITS];
            Pack x;
            ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(out.path()).c_str(), KEY, extract.fn(), first), 0)
                << get_error_code();
            EXPECT_EQ(read_tree(out.path()), c.files);
            EXPECT_EQ(x.state(), Pack::UNPACKED);
            EXPECT_TRUE(fs::exists(u16_to_utf8(first)));
            EXPECT_EQ(fs::path(u16_to_utf8(first)).parent_path().string().rfind(out.str(), 0), 0u);

            uint64_t total = 0;
            for (const auto& [n, b] : c.files)
                total += b.size();
            EXPECT_THAT(build.values(PROGRESS_COMPRESS_BEGIN), ::testing::ElementsAre(int64_t(total)));
            auto pos = build.values(PROGRESS_COMPRESS_POS);
            ASSERT_EQ(pos.size(), c.files.size());
            EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
            EXPECT_EQ(pos.back(), int64_t(total));
            EXPECT_THAT(extract.values(PROGRESS_DECOMPRESS_BEGIN), ::testing::ElementsAre(int64_t(total)));
            EXPECT_EQ(extract.values(PROGRESS_DECOMPRESS_POS).back(), int64_t(total));
            EXPECT_EQ(extract.values(PROGRESS_DECOMPRESS_DONE).size(), 1u);
            if (total > (1u << 20)) {
                EXPECT_FALSE(build.values(PROGRESS_ITEM_POS).empty());
                EXPECT_FALSE(extract.values(PROGRESS_ITEM_POS).empty());
            }
            EXPECT_TRUE(hooks.message_boxes.empty());
        }
    }
}

TEST_F(PackTest, TableOfContentsAndCompletedFileList)
{
    write_tree(dir / "src", {{"b/x.txt", text_bytes(100, 1)}, {"b/sub/y.txt", text_bytes(50, 2)},
                             {"one.txt", text_bytes(10, 3)}});
    xml list;
    make_list(list, {dir / "src/b", dir / "src/one.txt"}, COMPRESS_LZSS);
    list.set_attr_h0("filelist/file/dir", "yes"); // on the file: removed by the build
    fs::path pack = dir / "p.pack";
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);

    // The folder was listed and marked; the file lost its mark.
    ASSERT_EQ(list.first_h0("filelist/file"), 0);
    EXPECT_TRUE(list.get_attr_bool_h0("filelist/file/dir"));
    int n = 0;
    list.get_int_h0("filelist/file/no_of_dirfiles", &n);
    EXPECT_EQ(n, 2);
    list.get_int_h0("filelist/file/dirsize", &n);
    EXPECT_EQ(n, 150);
    ASSERT_EQ(list.next_h0("filelist/file"), 0);
    char attr[8];
    EXPECT_EQ(list.get_attr_h0("filelist/file/dir", attr, sizeof attr), 1);

    // The stored names start with the folder's own name; the header carries the owner and the
    // table of contents, encrypted under the pack key.
    std::vector<std::u16string> names;
    for (const auto& e : p.entries())
        names.push_back(e.stored_name);
    EXPECT_THAT(names, ::testing::ElementsAre(u"b/sub/y.txt", u"b/x.txt", u"one.txt"));
    xml header;
    std::string bytes = read_file_text(pack);
    ASSERT_EQ(header.parse_h0(bytes.c_str()), 0);
    char owner[32];
    ASSERT_EQ(header.get_text_h0("crypt/owner", owner, sizeof owner), 0);
    EXPECT_STREQ(owner, "tester");
    char* coded = nullptr;
    ASSERT_EQ(header.get_text_copy_h0("crypt/pack_info", &coded), 0);
    char* plain = nullptr;
    ASSERT_EQ(aes_decrypt_string(coded, &plain, KEY), 0);
    EXPECT_THAT(std::string(plain), ::testing::StartsWith("<pack_info><owner/>tester<title/>Test pack<compress/>2"
                                                         "<file><name/>b/sub/y.txt<size/>50<datetime/>"));
    mem_free(plain);
    mem_free(coded);
}

TEST_F(PackTest, MissingOrMinusOneMethodMeansPpmd)
{
    if (!ppmd_available())
        GTEST_SKIP() << "PPMd is not built in";
    write_bytes(dir / "a.txt", text_bytes(5000, 1));
    for (const char* method : {static_cast<const char*>(nullptr), "-1"}) {
        xml list;
        make_list(list, {dir / "a.txt"}, 0);
        if (method)
            list.set_text_h0("filelist/compress", method);
        else
            list.remove_h0("filelist/compress");
        fs::path pack = dir / "p.pack";
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        // The body's record carries the PPMd method string.
        Bytes body = read_bytes(u16_to_utf8(p.body_path()));
        EXPECT_NE(std::string(body.begin(), body.end()).find("<method/>d o16 m20"), std::string::npos);
        Pack x;
        ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, {}), 0);
        EXPECT_EQ(read_bytes(dir / "out/a.txt"), read_bytes(dir / "a.txt"));
        fs::remove_all(dir / "out");
    }
}

TEST_F(PackTest, BuildFailuresLeaveNothingBehind)
{
    write_bytes(dir / "a.txt", text_bytes(100, 1));
    fs::path pack = dir / "p.pack";
    struct Case {
        const char* label;
        std::vector<fs::path> items;
        int code;
        const char16_t* message; // start of the message shown, or null
    } cases[] = {
        {"empty list", {}, err::NO_DATA, u"Operation failed"},
        {"missing file", {dir / "a.txt", dir / "gone.txt"}, err::NOT_EXIST, u"File "},
        {"same name twice", {dir / "a.txt", dir / "a.txt"}, err::ALREADY_EXIST, nullptr},
    };
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            hooks.clear();
            xml list;
            make_list(list, c.items, COMPRESS_LZSS);
            std::u16string body;
            {
                Pack p;
                p.set_workers(workers);
                EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 1);
                EXPECT_EQ(get_error_code(), c.code);
                body = p.body_path();
            }
            EXPECT_FALSE(fs::exists(pack));
            EXPECT_TRUE(body.empty() || !file_exists(body.c_str()));
            if (c.message) {
                ASSERT_EQ(hooks.message_boxes.size(), 1u);
                EXPECT_EQ(hooks.message_boxes[0].text.rfind(c.message, 0), 0u);
            } else {
                EXPECT_TRUE(hooks.message_boxes.empty());
            }
        }
    }
    // The file name is shown as plain text, never read as a format.
    hooks.clear();
    Pack p;
    ASSERT_EQ(p.begin_pack(U(pack).c_str(), "t", "o", KEY), 0);
    EXPECT_EQ(p.add_file(U(dir / "no %s %n file").c_str(), nullptr, {}, 0), 1);
    EXPECT_EQ(get_error_code(), err::NOT_EXIST);
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_EQ(hooks.message_boxes[0].text, u"File " + U(dir / "no %s %n file") + u" not exist.");
}

TEST_F(PackTest, NoKeyIsRefused)
{
    write_bytes(dir / "a.txt", text_bytes(100, 1));
    xml list;
    make_list(list, {dir / "a.txt"}, COMPRESS_LZSS);
    fs::path pack = dir / "p.pack";
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        Pack p;
        EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), key, {}), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_EQ(p.begin_pack(U(pack).c_str(), "t", "o", key), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
        EXPECT_FALSE(fs::exists(pack));
    }
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        Pack x;
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), key, {}), 1);
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
    }
    // A pack made under the built-in key is not opened by passing no key either.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PackTest, WrongKeyFailsBeforeAnythingIsWritten)
{
    write_bytes(dir / "a.txt", text_bytes(100, 1));
    xml list;
    make_list(list, {dir / "a.txt"}, COMPRESS_LZARI);
    fs::path pack = dir / "p.pack";
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
    Pack x;
    EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), "another key", {}), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PackTest, UnsafeStoredNamesAreRefused)
{
    const char* const bad[] = {
        "../evil.txt", "..\\evil.txt", "a/../../evil.txt", "a\\..\\..\\evil.txt", "/tmp/evil.txt",
        "\\evil.txt", "C:\\evil.txt", "C:/evil.txt", "C:", "a/./b.txt", "./b.txt", "a//b.txt", "a/", ".", "..",
    };
    for (const char* name : bad)
        EXPECT_FALSE(pack_name_is_safe(utf8_to_u16(name))) << name;
    // A ':' elsewhere is a name character of this file system: such a name stays in its folder.
    for (const char* name : {"a.txt", "a/b/c.txt", "a\\b.txt", "..a", "a..", ".hidden", "C:evil.txt", "a/b:c"})
        EXPECT_TRUE(pack_name_is_safe(utf8_to_u16(name))) << name;

    // Crafted packs: the unsafe name in the table of contents, or only in the record itself.
    fs::path out = dir / "area" / "out";
    fs::create_directories(out);
    std::vector<std::string> crafted(std::begin(bad), std::end(bad));
    crafted.push_back((dir / "area" / "abs.txt").string()); // absolute, inside the watched area
    for (const std::string& name : crafted) {
        for (bool in_toc : {true, false}) {
            SCOPED_TRACE(name + (in_toc ? " in the table" : " in the record"));
            Bytes rec = make_record("n", name, "3", Bytes{'a', 'b', 'c'});
            fs::path pack = dir / "bad.pack";
            craft_pack(pack, {rec}, {in_toc ? name : std::string("fine.txt")});
            Pack x;
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), KEY, {}), 1);
            EXPECT_EQ(get_error_code(), err::BAD_DATA);
            EXPECT_EQ(read_tree(dir / "area"), Tree{});
            EXPECT_TRUE(x.body_path().empty());
        }
    }
    // An empty name cannot even be parsed as a record name.
    craft_pack(dir / "empty.pack", {make_record("n", "", "3", Bytes{'a', 'b', 'c'})}, {"x"});
    Pack x;
    EXPECT_EQ(x.extract_pack(U(dir / "empty.pack").c_str(), U(out).c_str(), KEY, {}), 1);
    EXPECT_EQ(read_tree(dir / "area"), Tree{});
}

TEST_F(PackTest, FirstPathNamesTheFileWritten)
{
    // The first path names the file of the first entry ("\\" and "/" both separate).
    Bytes rec = make_record("n", "sub\\real.txt", "3", Bytes{'a', 'b', 'c'});
    craft_pack(dir / "p.pack", {rec, make_record("n", "two.txt", "1", Bytes{'z'})}, {"sub/real.txt", "two.txt"});
    char16_t first[PATH_BUF_UNITS];
    Pack x;
    ASSERT_EQ(x.extract_pack(U(dir / "p.pack").c_str(), U(dir / "out").c_str(), KEY, {}, first), 0);
    EXPECT_EQ(std::u16string(first), U(dir / "out/sub/real.txt"));
    EXPECT_EQ(read_tree(dir / "out"), (Tree{{"sub/real.txt", {'a', 'b', 'c'}}, {"two.txt", {'z'}}}));
}

// Packs whose body does not match their table, or that would write through a link or over a
// folder, are refused: everything that was in the target before stays as it was, nothing made by
// the failed unpacking stays behind, and nothing outside the target is touched.
TEST_F(PackTest, HostilePacksAreRefusedAndLeaveTheTargetAsItWas)
{
    const Bytes abc = {'a', 'b', 'c'};
    auto rec = [&](const std::string& name) { return make_record("n", name, "3", abc); };
    auto damaged = [&](const std::string& name) {
        Bytes r = rec(name);
        r.back() ^= 1; // the checksum no longer matches
        return r;
    };
    struct Case {
        const char* label;
        std::vector<Bytes> records;
        std::vector<std::string> names;
        int code;
    } cases[] = {
        {"record stored under another name than listed", {rec(".ssh/authorized_keys")}, {"report.pdf"}, err::BAD_DATA},
        {"records in another order than listed", {rec("a.txt"), rec("b.txt")}, {"b.txt", "a.txt"}, err::BAD_DATA},
        {"table lists three files, body holds one", {rec("a.txt")}, {"a.txt", "b.txt", "c.txt"}, err::BAD_DATA},
        {"body holds a record the table does not list", {rec("a.txt"), rec("b.txt")}, {"a.txt"}, err::BAD_DATA},
        {"one name listed twice", {rec("a.txt"), rec("a.txt")}, {"a.txt", "a.txt"}, err::BAD_DATA},
        {"one name listed twice with either separator",
         {rec("new/a.txt"), rec("new\\a.txt")}, {"new/a.txt", "new\\a.txt"}, err::BAD_DATA},
        {"damaged record replacing an existing file", {damaged("keep.txt")}, {"keep.txt"}, err::CHECKSUM},
        {"damaged record after files and folders were made",
         {rec("new/deep/a.txt"), rec("old/b.txt"), damaged("c.txt")}, {"new/deep/a.txt", "old/b.txt", "c.txt"},
         err::CHECKSUM},
        {"link to a folder outside, inside the target", {rec("a.txt"), rec("link/x.txt")}, {"a.txt", "link/x.txt"},
         err::CREATE},
        {"link in place of the file", {rec("filelink")}, {"filelink"}, err::CREATE},
        {"link below a folder made by the unpacking", {rec("old/inner/x.txt")}, {"old/inner/x.txt"}, err::CREATE},
        {"existing folder in place of the file", {rec("old")}, {"old"}, err::CREATE},
        {"file in place of a folder", {rec("keep.txt/x.txt")}, {"keep.txt/x.txt"}, err::CREATE},
    };
    const fs::path target = dir / "target", outside = dir / "outside";
    // On one thread and on several: the same refusals.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            fs::remove_all(target);
            fs::remove_all(outside);
            write_tree(target, {{"keep.txt", {'k', 'e', 'p', 't'}}, {"old/o.txt", {'o'}}});
            write_tree(outside, {{"victim.txt", {'v'}}});
            fs::create_directory_symlink(outside, target / "link");
            fs::create_symlink(outside / "victim.txt", target / "filelink");
            fs::create_directory_symlink(outside, target / "old" / "inner");
            const Tree before = read_tree(dir.path());
            craft_pack(dir / "h.pack", c.records, c.names);
            set_error_code(0);
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(dir / "h.pack").c_str(), U(target).c_str(), KEY, {}), 1);
            EXPECT_EQ(get_error_code(), c.code);
            fs::remove(dir / "h.pack");
            fs::remove(dir / "crafted.body");
            EXPECT_EQ(read_tree(dir.path()), before);
            EXPECT_FALSE(fs::exists(target / "new"));
            EXPECT_TRUE(fs::is_symlink(target / "link"));
            EXPECT_TRUE(fs::is_symlink(target / "filelink"));
            EXPECT_TRUE(x.body_path().empty());
        }
    }
}

// A table that gives one name twice in any form (either separator, or a file's name that another
// name passes through as a folder) is refused as damaged, with one message naming the name, before
// anything is written, on one thread and on several. Names that only share a beginning are fine.
TEST_F(PackTest, ANameGivenTwiceInAnyFormIsRefusedAsDamagedBeforeAnythingIsWritten)
{
    struct Case {
        const char* label;
        std::vector<std::string> names;
        const char* told; // the name the message gives, null: the pack is fine
    } cases[] = {
        {"one name twice", {"a.txt", "b.txt", "a.txt"}, "a.txt"},
        {"one name with either separator", {"d/a.txt", "d\\a.txt"}, "d/a.txt"},
        {"a file, then a file in a folder of its name", {"x", "x/y"}, "x"},
        {"a file in a folder, then a file of the folder's name", {"x/y", "x"}, "x"},
        {"a file deep in a folder, then a file of the folder's name", {"p/q/r/s", "p/q"}, "p/q"},
        {"a file, then a file two folders below its name", {"p/q", "p/q/r/s"}, "p/q"},
        {"names that only share a beginning", {"x", "xy/z", "x.d/y", "d/x", "d/xy"}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        craft_pack_of_names(dir / "t.pack", c.names);
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            const fs::path target = dir / ("twice-" + std::to_string(++n));
            fs::create_directories(target);
            hooks.clear();
            set_error_code(0);
            Pack x;
            x.set_workers(workers);
            if (!c.told) {
                EXPECT_EQ(x.extract_pack(U(dir / "t.pack").c_str(), U(target).c_str(), KEY, {}), 0);
                EXPECT_TRUE(hooks.message_boxes.empty());
                continue;
            }
            bool written = false;
            ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
                written = written || code == PROGRESS_DECOMPRESS_BEGIN || code == PROGRESS_ITEM_RANGE;
                return true;
            };
            EXPECT_EQ(x.extract_pack(U(dir / "t.pack").c_str(), U(target).c_str(), KEY, progress), 1);
            EXPECT_EQ(get_error_code(), err::BAD_DATA);
            EXPECT_FALSE(written) << "refused only once the unpacking had begun";
            EXPECT_TRUE(fs::is_empty(target));
            ASSERT_EQ(hooks.message_boxes.size(), 1u);
            EXPECT_EQ(u16_to_utf8(hooks.message_boxes[0].text), "The pack is damaged: " + std::string(c.told) + " twice");
        }
    }
}

// The message of a table that gives one name as a file and as a folder names that name, whichever
// of the two comes first: the user who looks for it in the pack's file list finds it there as a
// file and as a folder, where a name below it is listed only once.
TEST_F(PackTest, ADamagedTableIsToldByTheNameItGivesAsAFileAndAsAFolder)
{
    struct Case {
        const char* label;
        std::vector<std::string> names;
        const char* told; // the name given as a file and as a folder
    } cases[] = {
        {"a file in a folder, then a file of the folder's name", {"x/y", "x"}, "x"},
        {"a file, then a file in a folder of its name", {"x", "x/y"}, "x"},
        {"a file, then a file two folders below its name", {"p/q", "p/q/r/s"}, "p/q"},
        {"the same one folder down", {"d/x", "d/x/y"}, "d/x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        craft_pack_of_names(dir / "f.pack", c.names);
        const fs::path target = dir / ("told-" + std::to_string(++n));
        fs::create_directories(target);
        hooks.clear();
        Pack x;
        EXPECT_EQ(x.extract_pack(U(dir / "f.pack").c_str(), U(target).c_str(), KEY, {}), 1);
        ASSERT_EQ(hooks.message_boxes.size(), 1u);
        EXPECT_EQ(u16_to_utf8(hooks.message_boxes[0].text), "The pack is damaged: " + std::string(c.told) + " twice");
    }
}

// A pack that holds a file and a folder of one name is refused whole, with nothing left behind,
// and the user hears the same about it on one thread as on several: which place could not be
// written and why, never a bare "Compress error".
TEST_F(PackTest, AFileAndAFolderOfOneNameAreRefusedAlikeOnAnyNumberOfThreads)
{
    struct Case {
        const char* label;
        std::vector<std::string> names;
    } cases[] = {
        {"the file first, then a file in a folder of its name", {"x", "x/y"}},
        {"a file in a folder, then a file of the folder's name", {"x/y", "x"}},
        {"the same one folder down", {"d/x", "d/x/y"}},
    };
    // The program's texts of the messages an unpacking may give here.
    static const RcStringRow rows[] = {
        {10333, "Can't write %s: %s. Choose a folder you may write to.", "-"},
        {10503, "Compress error (%s)", "-"},
        {10505, "Compress error (%s)", "-"},
    };
    const RcTableView saved = rc_installed_table();
    rc_install_table(rows, sizeof rows / sizeof *rows);
    struct Restore {
        RcTableView saved;
        ~Restore() { rc_install_table(saved.rows, saved.count); }
    } restore{saved};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        craft_pack_of_names(dir / "s.pack", c.names);
        std::map<unsigned, std::u16string> told;
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            const fs::path target = dir / ("same-name-" + std::to_string(++n));
            fs::create_directories(target);
            hooks.clear();
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(dir / "s.pack").c_str(), U(target).c_str(), KEY, {}), 1);
            EXPECT_TRUE(fs::is_empty(target)) << "nothing is left behind";
            ASSERT_EQ(hooks.message_boxes.size(), 1u);
            told[workers] = hooks.message_boxes[0].text;
            EXPECT_EQ(told[workers].find(u"Compress error"), std::u16string::npos) << u16_to_utf8(told[workers]);
        }
        EXPECT_EQ(u16_to_utf8(told[1]), u16_to_utf8(told[2])) << "the same message on one thread and on two";
    }
}

// While a pack is unpacked, another thread keeps swapping the folders it writes into for
// symbolic links to a folder outside the target, and back. Whether each unpacking succeeds,
// fails or is cancelled at its end (so that it takes away what it made), nothing outside the
// target is ever written or deleted.
TEST_F(PackTest, FoldersSwappedForLinksDuringTheUnpackingAreNeverFollowed)
{
    Tree files;
    for (int i = 0; i < 40; ++i) {
        files["d/f" + std::to_string(i)] = text_bytes(std::size_t(200 + i), uint32_t(i));
        files["d/sub/f" + std::to_string(i)] = text_bytes(std::size_t(300 + i), uint32_t(100 + i));
    }
    write_tree(dir / "src", files);
    xml list;
    make_list(list, {dir / "src" / "d"}, COMPRESS_STORED);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "r.pack").c_str(), KEY, {}), 0);

    // The folder outside holds files of the same names, so that a write or a deletion through a
    // link shows there.
    const fs::path outside = dir / "outside", target = dir / "target";
    Tree decoys;
    for (const auto& [name, bytes] : files) {
        decoys[name.substr(2)] = {'o', 'u', 't'};
        decoys["sub/" + name.substr(2)] = {'o', 'u', 't'};
    }
    write_tree(outside, decoys);
    const Tree outside_before = read_tree(outside);

    const std::string swapped[] = {(target / "d").string(), (target / "d" / "sub").string()};
    const int runs = sized_for_build(12, 5);
    int followed_runs = 0;
    for (int run = 0; run < runs; ++run) {
        fs::remove_all(target);
        fs::create_directories(target);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (unsigned n = 0; !stop.load(); ++n) {
                const std::string& place = swapped[n % 2];
                const std::string aside = place + ".aside";
                bool moved = ::rename(place.c_str(), aside.c_str()) == 0;
                bool linked = ::symlink(outside.c_str(), place.c_str()) == 0;
                std::this_thread::yield();
                if (linked)
                    ::unlink(place.c_str());
                if (moved)
                    ::rename(aside.c_str(), place.c_str());
            }
        });
        Recorder r;
        if (run % 2)
            r.refuse_code = PROGRESS_DECOMPRESS_POS, r.refuse_from = int(files.size()); // cancelled at the end
        Pack x;
        x.extract_pack(U(dir / "r.pack").c_str(), U(target).c_str(), KEY, r.fn());
        stop = true;
        swapper.join();
        if (read_tree(outside) != outside_before)
            ++followed_runs;
        fs::remove_all(outside);
        write_tree(outside, decoys);
    }
    EXPECT_EQ(followed_runs, 0) << "runs that wrote or deleted outside the target, of " << runs;
}

// The target check judges the folder the unpacking writes into: once it said yes, every file of
// the pack goes below that folder, and a failure takes away only what went there. Another
// program puts a folder of its own under the target's name after the first file was written
// (the judged folder moved aside, a real folder, no link, moved in): that folder gets nothing,
// and nothing of it is taken away when the unpacking is cancelled then.
TEST_F(PackTest, EveryFileGoesBelowTheFolderTheTargetCheckJudged)
{
    write_tree(dir / "src", {{"F/a.txt", text_bytes(300, 1)}, {"G/b.txt", text_bytes(400, 2)}});
    xml list;
    make_list(list, {dir / "src" / "F", dir / "src" / "G"}, COMPRESS_STORED);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "j.pack").c_str(), KEY, {}), 0);
    // The other program's folder holds a file under the name of the pack's first file.
    const Tree theirs = {{"F/a.txt", {'t', 'h', 'e', 'i', 'r', 's'}}, {"keep.txt", {'k'}}};
    struct Case {
        const char* label;
        bool target_exists; // the chosen folder is there already (else the unpacking makes it)
        unsigned workers;
        bool cancel; // the unpacking is cancelled right after the swap
    } cases[] = {
        {"an existing target, one file after the other", true, 1, false},
        {"an existing target, cancelled after the swap", true, 1, true},
        {"a target the unpacking makes, one file after the other", false, 1, false},
        {"a target the unpacking makes, on two threads", false, 2, false},
        {"a target the unpacking makes, cancelled after the swap", false, 1, true},
        {"a target the unpacking makes, on two threads, cancelled after the swap", false, 2, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path parent = dir / ("judged-" + std::to_string(++n));
        const fs::path target = parent / "new", theirs_at = dir / ("theirs-" + std::to_string(n));
        fs::create_directories(c.target_exists ? target : parent);
        write_tree(theirs_at, theirs);
        struct stat judged {};
        bool asked = false, swapped = false;
        Pack x;
        x.set_workers(c.workers);
        x.set_target_check([&](int fd) {
            asked = ::fstat(fd, &judged) == 0;
            return true;
        });
        ProgressFn progress = [&](unsigned, const char16_t*, int64_t) {
            if (!swapped && fs::is_regular_file(target / "F" / "a.txt")) {
                swapped = ::rename(target.c_str(), (parent / "judged").c_str()) == 0 &&
                          ::rename(theirs_at.c_str(), target.c_str()) == 0;
                return !c.cancel;
            }
            return !(swapped && c.cancel);
        };
        x.extract_pack(U(dir / "j.pack").c_str(), U(target).c_str(), KEY, progress);
        ASSERT_TRUE(asked) << "the target was judged";
        ASSERT_TRUE(swapped) << "the folder was swapped after the first file";
        struct stat st {};
        ASSERT_EQ(::stat((parent / "judged").c_str(), &st), 0);
        EXPECT_TRUE(st.st_dev == judged.st_dev && st.st_ino == judged.st_ino) << "the folder moved aside was judged";
        EXPECT_EQ(read_tree(target), theirs) << "the other program's folder is as it was";
    }
}

// The target check sees, on its own handle, every folder of the pack's paths that was there
// before and receives a file, and every folder made directly in a folder that was there and that
// it did not see, before anything goes into it (a folder the unpacking made, and what it makes in
// there, are its own);
// a folder it refuses gets nothing, the unpacking stops as cancelled with no message of its own
// (the check tells why), and what it made is taken away. On one thread and on two.
TEST_F(PackTest, EveryFolderThatWasThereIsJudgedBeforeAFileGoesIn)
{
    write_tree(dir / "src", {{"F/a.txt", text_bytes(300, 1)}, {"G/H/b.txt", text_bytes(400, 2)}});
    xml list;
    make_list(list, {dir / "src" / "F", dir / "src" / "G"}, COMPRESS_STORED);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "k.pack").c_str(), KEY, {}), 0);
    using Names = std::set<std::string>;
    struct Case {
        const char* label;
        std::vector<std::string> there; // folders in the target before
        std::string refuse;             // the folder the check refuses ("" none)
        unsigned workers;
        Names judged; // the folders the check saw, from the target ("." for the target)
    } cases[] = {
        {"none of the pack's folders there: the target alone", {}, "", 1, {"."}},
        {"the pack's folders there: those that receive, and one made in one", {"F", "G"}, "", 1, {".", "F", "G/H"}},
        {"the same on two threads", {"F", "G"}, "", 2, {".", "F", "G/H"}},
        {"a folder that was there refused", {"F", "G"}, "F", 1, {".", "F"}},
        {"a folder that was there refused, on two threads", {"F", "G"}, "F", 2, {".", "F"}},
        {"a folder made in one that was there refused", {"G"}, "G/H", 1, {".", "G/H"}},
        {"a folder made in one that was there refused, on two threads", {"G"}, "G/H", 2, {".", "G/H"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = dir / ("judge-" + std::to_string(++n));
        fs::create_directories(target);
        for (const std::string& f : c.there)
            fs::create_directories(target / f);
        write_tree(target, {{"mine.txt", {'m'}}});
        const Tree before = read_tree(target);
        const fs::path real = fs::canonical(target);
        Names judged;
        Pack x;
        x.set_workers(c.workers);
        x.set_target_check([&](int fd) {
            const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            const std::string rel = at.lexically_relative(real).string();
            judged.insert(rel);
            return rel != c.refuse;
        });
        hooks.message_boxes.clear();
        const int rc = x.extract_pack(U(dir / "k.pack").c_str(), U(target).c_str(), KEY, {});
        EXPECT_EQ(judged, c.judged);
        if (c.refuse.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(read_bytes(target / "G" / "H" / "b.txt"), text_bytes(400, 2));
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(get_error_code(), err::CANCELLED);
            EXPECT_EQ(read_tree(target), before) << "nothing written, what was made taken away";
            EXPECT_TRUE(hooks.message_boxes.empty()) << "the check tells why, the unpacking adds nothing";
            for (const std::string& f : c.there)
                EXPECT_TRUE(fs::is_directory(target / f)) << f << " was there before and stays";
        }
    }
}

// A cancel takes away only what the unpacking made: another program that moves a file or folder
// it made aside and puts its own under that name keeps its own, on one thread and on two.
TEST_F(PackTest, ACancelTakesAwayOnlyWhatTheUnpackingMade)
{
    write_tree(dir / "src", {{"F/a.txt", text_bytes(300, 1)}, {"F/b.txt", text_bytes(200, 3)},
                             {"G/c.txt", text_bytes(400, 2)}});
    xml list;
    make_list(list, {dir / "src" / "F", dir / "src" / "G"}, COMPRESS_STORED);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "u.pack").c_str(), KEY, {}), 0);
    struct Case {
        const char* label;
        bool target_exists;
        std::string swapped; // from the target: moved aside once F/a.txt is written
        bool folder;         // the other program puts an empty folder there (else a file)
        unsigned workers;
    } cases[] = {
        {"a file it made, another file put under its name", true, "F/a.txt", false, 1},
        {"a file it made, another file put under its name, on two threads", true, "F/a.txt", false, 2},
        {"a folder it made, another empty folder put under its name", true, "F", true, 1},
        {"a folder it made, another empty folder put under its name, on two threads", true, "F", true, 2},
        {"the target it made, another empty folder put under its name", false, "", true, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path parent = dir / ("undo-" + std::to_string(++n)), target = parent / "out";
        fs::create_directories(c.target_exists ? target : parent);
        const fs::path place = c.swapped.empty() ? target : target / c.swapped;
        bool swapped = false;
        ProgressFn progress = [&](unsigned, const char16_t*, int64_t) {
            if (!swapped && fs::is_regular_file(target / "F" / "a.txt")) {
                swapped = ::rename(place.c_str(), (parent / "moved").c_str()) == 0;
                if (c.folder)
                    fs::create_directory(place);
                else
                    write_bytes(place, {'t', 'h', 'e', 'i', 'r', 's'});
            }
            return !swapped;
        };
        Pack x;
        x.set_workers(c.workers);
        EXPECT_EQ(x.extract_pack(U(dir / "u.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        ASSERT_TRUE(swapped);
        if (c.folder)
            EXPECT_TRUE(fs::is_directory(place)) << "the other program's folder stays";
        else
            EXPECT_EQ(read_bytes(place), (Bytes{'t', 'h', 'e', 'i', 'r', 's'})) << "the other program's file stays";
    }
}

// A file another program puts under the name a record is being written under (the program's own
// ".part" name beside its place) while the unpacking is cancelled is not the unpacking's: it
// stays, whatever the record's method.
TEST_F(PackTest, ACancelWhileAFileIsWrittenKeepsAFileSwappedUnderItsTemporaryName)
{
    write_tree(dir / "src", {{"big.bin", mixed_bytes(3 * 1024 * 1024, 11)}});
    struct Case {
        const char* label;
        int method;
    } cases[] = {
        {"a stored record", COMPRESS_STORED},
        {"a record coded by LZSS", COMPRESS_LZSS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pack = dir / ("t" + std::to_string(++n) + ".pack");
        xml list;
        make_list(list, {dir / "src" / "big.bin"}, c.method);
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        const fs::path parent = dir / ("temp-" + std::to_string(n)), target = parent / "out";
        fs::create_directories(target);
        fs::path place;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            if (!place.empty())
                return false;
            if (code != PROGRESS_ITEM_POS)
                return true;
            for (auto& e : fs::directory_iterator(target))
                if (e.path().filename().string().find(".part") != std::string::npos)
                    place = e.path();
            if (place.empty())
                return true;
            // Another program takes the name: the unpacking's file goes aside, its own comes in.
            EXPECT_EQ(::rename(place.c_str(), (parent / "moved").c_str()), 0);
            write_bytes(place, {'t', 'h', 'e', 'i', 'r', 's'});
            return false;
        };
        Pack x;
        x.set_workers(1);
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(target).c_str(), KEY, progress), 1);
        ASSERT_FALSE(place.empty()) << "the record was never seen under a temporary name";
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted";
        if (fs::exists(place))
            EXPECT_EQ(read_bytes(place), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
    }
}

// On several threads a record that replaces a file (the overwrite question answered Yes) is left
// complete under its temporary name until the records before it are in place. A file another
// program puts under that name meanwhile (the replacement moved aside) is not the unpacking's:
// when the unpacking is cancelled, it stays, and so does the file that was to be replaced.
TEST_F(PackTest, ACancelKeepsAFileSwappedUnderTheNameOfAPendingReplacement)
{
    const Bytes old_b = {'o', 'l', 'd'}, theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"a.bin", mixed_bytes(sized_for_build<std::size_t>(24, 8) * 1024 * 1024, 12)}, {"b.txt", text_bytes(500, 13)}});
    struct Case {
        const char* label;
        int method; // of the first, long record
    } cases[] = {
        {"behind a stored record", COMPRESS_STORED},
        {"behind a record coded by LZSS", COMPRESS_LZSS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pack = dir / ("r" + std::to_string(++n) + ".pack");
        xml list;
        make_list(list, {dir / "src" / "a.bin", dir / "src" / "b.txt"}, c.method);
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        const fs::path parent = dir / ("pending-" + std::to_string(n)), target = parent / "out";
        fs::create_directories(target);
        write_bytes(target / "b.txt", old_b);
        fs::path place;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            if (code == PROGRESS_CONFIRM_OVERWRITE)
                return true; // Yes: replace b.txt
            if (!place.empty())
                return false;
            for (auto& e : fs::directory_iterator(target)) {
                const std::string name = e.path().filename().string();
                std::error_code ec;
                if (name.rfind("b.txt.", 0) == 0 && name.find(".part") != std::string::npos &&
                    fs::file_size(e.path(), ec) == 500)
                    place = e.path();
            }
            if (place.empty())
                return true;
            EXPECT_EQ(::rename(place.c_str(), (parent / "moved").c_str()), 0);
            write_bytes(place, theirs);
            return false;
        };
        Pack x;
        x.set_workers(2);
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(target).c_str(), KEY, progress), 1);
        ASSERT_FALSE(place.empty()) << "the replacement was never seen complete under a temporary name";
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted";
        if (fs::exists(place))
            EXPECT_EQ(read_bytes(place), theirs);
        EXPECT_EQ(read_bytes(target / "b.txt"), old_b) << "the file that was to be replaced stays";
    }
}

// On several threads the records are handed out ahead of their writing. A file another program
// puts in a record's place after that, before the record is written, is a file that was there:
// the overwrite question is asked for it, and the answer No keeps it.
TEST_F(PackTest, AFileThatTurnsUpInARecordsPlaceBeforeItIsWrittenIsAskedAbout)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    // Four long records ahead of b.txt on two threads: the first is told before b.txt begins.
    const std::size_t big = sized_for_build<std::size_t>(8, 3) * 1024 * 1024;
    Tree files = {{"b.txt", text_bytes(500, 16)}};
    std::vector<fs::path> sources;
    for (int k = 0; k < 4; ++k) {
        files["big" + std::to_string(k) + ".bin"] = mixed_bytes(big, uint32_t(20 + k));
        sources.push_back(dir / "src" / ("big" + std::to_string(k) + ".bin"));
    }
    sources.push_back(dir / "src" / "b.txt");
    write_tree(dir / "src", files);
    struct Case {
        const char* label;
        int method;
    } cases[] = {
        {"stored records", COMPRESS_STORED},
        {"records coded by LZSS", COMPRESS_LZSS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pack = dir / ("q" + std::to_string(++n) + ".pack");
        xml list;
        make_list(list, sources, c.method);
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        fs::path target;
        bool put = false, asked = false;
        // On a busy machine the workers may have put b.txt in place before the first record is
        // told: the unpacking then runs again into a fresh folder, a few times at most.
        for (int attempt = 0; attempt < 5 && !put; ++attempt) {
            target = dir / ("ask-" + std::to_string(n) + "-" + std::to_string(attempt));
            fs::create_directories(target);
            bool begun = false;
            ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
                begun = begun || code == PROGRESS_DECOMPRESS_BEGIN;
                if (code == PROGRESS_CONFIRM_OVERWRITE) {
                    asked = true;
                    return false; // No
                }
                // Once the first record is told (all of them handed out), b.txt's place is taken.
                if (begun && !put && code == PROGRESS_ITEM_POS && !fs::exists(target / "b.txt")) {
                    write_bytes(target / "b.txt", theirs);
                    put = true;
                }
                return true;
            };
            Pack x;
            x.set_workers(2);
            x.extract_pack(U(pack).c_str(), U(target).c_str(), KEY, progress);
        }
        ASSERT_TRUE(put) << "b.txt was in place before the first record was told, five times";
        EXPECT_TRUE(read_bytes(target / "b.txt") == theirs)
            << "the other program's b.txt was replaced" << (asked ? "" : " without the overwrite question");
    }
}

// A link that is already in the target where the pack puts a folder is refused before anything
// goes through it, and the unpacking takes away what it made.
TEST_F(PackTest, ExistingLinksInTheTargetAreRefused)
{
    const fs::path outside = dir / "outside", target = dir / "target";
    write_tree(outside, {{"a.txt", {'o'}}});
    struct Case {
        const char* label;
        const char* link; // made in the target, pointing to the folder outside
        std::vector<std::string> names;
    } cases[] = {
        {"link as the first folder", "d", {"first.txt", "d/a.txt"}},
        {"link below a real folder", "real/d", {"real/b.txt", "real/d/a.txt"}},
        {"link in place of the file", "a.txt", {"x.txt", "a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(target);
        fs::create_directories((target / c.link).parent_path());
        fs::create_directory_symlink(outside, target / c.link);
        std::vector<Bytes> records;
        for (const std::string& n : c.names)
            records.push_back(make_record("n", n, "3", {'n', 'e', 'w'}));
        craft_pack(dir / "l.pack", records, c.names);
        Pack x;
        EXPECT_EQ(x.extract_pack(U(dir / "l.pack").c_str(), U(target).c_str(), KEY, {}), 1);
        EXPECT_EQ(get_error_code(), err::CREATE);
        EXPECT_EQ(read_tree(outside), (Tree{{"a.txt", {'o'}}}));
        EXPECT_TRUE(fs::is_symlink(target / c.link));
        EXPECT_FALSE(fs::exists(target / c.names[0]));
    }
}

// The free room for an unpacking is judged by the sizes the table lists, so a record must decode
// to exactly its listed size and a listed size must be one a record can have: otherwise the pack
// is refused with a message naming the file, and nothing of it is written.
TEST_F(PackTest, SizesTheTableCannotBackAreRefused)
{
    // 8 MiB of zeros code into a small record.
    const std::size_t big = 8u << 20;
    write_bytes(dir / "zeros.bin", Bytes(big, 0));
    ASSERT_EQ(compress_file(U(dir / "zeros.bin").c_str(), U(dir / "zeros.rec").c_str(), nullptr, {}, COMPRESS_LZSS), 0);
    const Bytes zeros = read_bytes(dir / "zeros.rec");
    ASSERT_LT(zeros.size(), big / 8);
    const Bytes abc = make_record("n", "a.txt", "3", {'a', 'b', 'c'});
    struct Case {
        const char* label;
        std::vector<Bytes> records;
        std::vector<std::string> names, sizes;
        const char* named; // the file the message names
    } cases[] = {
        {"small record listed as smaller", {abc}, {"a.txt"}, {"1"}, "a.txt"},
        {"small record listed as larger", {abc}, {"a.txt"}, {"4"}, "a.txt"},
        {"8 MiB record listed as 1 byte, after a good one", {abc, zeros}, {"a.txt", "zeros.bin"}, {"3", "1"}, "zeros.bin"},
        {"a size no record can have", {abc}, {"a.txt"}, {"4294967296"}, "a.txt"},
        {"sizes that wrap a 64-bit sum", {abc, zeros},
         {"a.txt", "zeros.bin"}, {"18446744073709551615", "2"}, "a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        hooks.clear();
        fs::remove_all(dir / "out");
        craft_pack(dir / "s.pack", c.records, c.names, c.sizes);
        Pack x;
        EXPECT_EQ(x.extract_pack(U(dir / "s.pack").c_str(), U(dir / "out").c_str(), KEY, {}), 1);
        EXPECT_EQ(get_error_code(), err::BAD_DATA);
        ASSERT_EQ(hooks.message_boxes.size(), 1u);
        EXPECT_EQ(hooks.message_boxes[0].text, u"Size cannot be true (" + utf8_to_u16(c.named) + u")");
        EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
        EXPECT_TRUE(x.body_path().empty());
    }
}

// A target folder that does not exist yet is made, and taken away again when the unpacking fails.
TEST_F(PackTest, FailedUnpackingRemovesTheFoldersItMade)
{
    Bytes bad = make_record("n", "b.txt", "3", Bytes{'a', 'b', 'c'});
    bad.back() ^= 1;
    craft_pack(dir / "p.pack", {make_record("n", "d/a.txt", "3", Bytes{'a', 'b', 'c'}), bad}, {"d/a.txt", "b.txt"});
    Pack x;
    EXPECT_EQ(x.extract_pack(U(dir / "p.pack").c_str(), U(dir / "fresh" / "out").c_str(), KEY, {}), 1);
    EXPECT_FALSE(fs::exists(dir / "fresh"));
}

// Unpacking over files that exist replaces them; a file in the target that the pack does not
// name stays.
TEST_F(PackTest, ExistingFilesAreReplacedWhenTheUnpackingSucceeds)
{
    write_tree(dir / "out", {{"a.txt", {'o', 'l', 'd'}}, {"other.txt", {'x'}}});
    craft_pack(dir / "p.pack", {make_record("n", "a.txt", "3", Bytes{'n', 'e', 'w'})}, {"a.txt"});
    Pack x;
    ASSERT_EQ(x.extract_pack(U(dir / "p.pack").c_str(), U(dir / "out").c_str(), KEY, {}), 0);
    EXPECT_EQ(read_tree(dir / "out"), (Tree{{"a.txt", {'n', 'e', 'w'}}, {"other.txt", {'x'}}}));
}

// A pack of 30,000 small files: its table of contents takes several times the first MiB of the
// file (a pack of 11,000 used to be refused), and it builds and unpacks whole.
TEST_F(PackTest, ThirtyThousandSmallFilesBuildAndUnpack)
{
    // Under the sanitizers fewer files with longer names still make a large header (the full
    // build's spans several chunks).
    const int count = sized_for_build(30000, 1500);
    const std::string pad(sized_for_build(0, 200), 'n');
    Tree tree;
    for (int i = 0; i < count; ++i) {
        std::string name = "many/d" + std::to_string(i % 100) + "/file_" + pad + std::to_string(i) + ".txt";
        std::string text = std::to_string(i * 7919);
        tree[name] = Bytes(text.begin(), text.end());
    }
    write_tree(dir / "src", tree);
    xml list;
    make_list(list, {dir / "src" / "many"}, COMPRESS_STORED);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "many.pack").c_str(), KEY, {}), 0);
    EXPECT_GT(header_length(dir / "many.pack"), sized_for_build(3 * CRYPT_CHUNK_SIZE, CRYPT_CHUNK_SIZE / 4));
    Pack x;
    ASSERT_EQ(x.extract_pack(U(dir / "many.pack").c_str(), U(dir / "out").c_str(), KEY, {}), 0);
    EXPECT_EQ(x.entries().size(), std::size_t(count));
    EXPECT_EQ(read_tree(dir / "out"), tree);
}

// A header that does not end within the largest header a reader takes is refused after reading
// that much, whatever follows; nothing is written.
TEST_F(PackTest, EndlessHeadersAreRefused)
{
    std::string head = "<crypt><method/>AES<size/>16<checksum/>0000000000000000000000000000<pack_info/>";
    std::string endless = head + std::string(CRYPT_MAX_HEADER, 'A') + "</crypt>" + std::string(16, 'x');
    write_bytes(dir / "endless.pack", Bytes(endless.begin(), endless.end()));
    EXPECT_EQ(aes_verify_file(U(dir / "endless.pack").c_str()), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    Pack x;
    EXPECT_EQ(x.extract_pack(U(dir / "endless.pack").c_str(), U(dir / "out").c_str(), KEY, {}), 1);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PackTest, DamagedPacksFailCleanly)
{
    auto framed = [](const Bytes& r) {
        uint32_t n = uint32_t(r.size());
        Bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    Bytes rec = make_record("n", "a.txt", "3", Bytes{'a', 'b', 'c'});
    Bytes bad_sum = rec;
    bad_sum.back() ^= 1;
    Bytes terminated = framed(bad_sum);
    terminated.insert(terminated.end(), 4, 0);
    struct Case {
        const char* label;
        Bytes body;
    } cases[] = {
        {"length beyond the body", {0, 0, 1, 0, 0, 0, 0, 0}},
        {"no terminator", {0, 0, 0, 3}},
        {"record that is no record", {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}},
        {"record with a bad checksum", terminated},
        {"record cut short", Bytes(terminated.begin(), terminated.end() - 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_bytes(dir / "b.body", c.body);
        char* coded = nullptr;
        ASSERT_EQ(aes_encrypt_string("<pack_info><file><name/>a.txt<size/>3</file></pack_info>", &coded, KEY), 0);
        ASSERT_EQ(aes_encrypt_file(U(dir / "b.body").c_str(), U(dir / "b.pack").c_str(), KEY, coded, "x"), 0);
        mem_free(coded);
        Pack x;
        EXPECT_EQ(x.extract_pack(U(dir / "b.pack").c_str(), U(dir / "out").c_str(), KEY, {}), 1);
        EXPECT_FALSE(fs::exists(dir / "out/a.txt"));
        EXPECT_TRUE(x.body_path().empty());
    }
    // A pack file cut short, and one with a byte changed, fail in the decryption's checks.
    write_bytes(dir / "a.txt", text_bytes(5000, 1));
    xml list;
    make_list(list, {dir / "a.txt"}, COMPRESS_LZSS);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "good.pack").c_str(), KEY, {}), 0);
    Bytes good = read_bytes(dir / "good.pack");
    Bytes cut(good.begin(), good.end() - 100);
    Bytes flipped = good;
    flipped[flipped.size() - 10] ^= 0x40;
    for (const Bytes& b : {cut, flipped, Bytes(good.begin(), good.begin() + 40), Bytes{}}) {
        write_bytes(dir / "d.pack", b);
        Pack x;
        EXPECT_EQ(x.extract_pack(U(dir / "d.pack").c_str(), U(dir / "out2").c_str(), KEY, {}), 1);
        EXPECT_FALSE(fs::exists(dir / "out2/a.txt"));
    }
}

TEST_F(PackTest, RecordsAndBodiesBeyondTheLimitAreRefused)
{
    write_bytes(dir / "small.txt", text_bytes(200, 1));
    write_bytes(dir / "big.bin", random_bytes(5000, 2));
    fs::path pack = dir / "p.pack";
    Pack p;
    p.set_size_limit(3000);
    ASSERT_EQ(p.begin_pack(U(pack).c_str(), "t", "o", KEY), 0);
    ASSERT_EQ(p.add_file(U(dir / "small.txt").c_str(), nullptr, {}, COMPRESS_STORED), 0);
    uint64_t before = fs::file_size(u16_to_utf8(p.body_path()));
    EXPECT_EQ(p.add_file(U(dir / "big.bin").c_str(), nullptr, {}, COMPRESS_STORED), 1);
    EXPECT_EQ(get_error_code(), err::BAD_DATA);
    ASSERT_EQ(hooks.message_boxes.size(), 1u);
    EXPECT_EQ(hooks.message_boxes[0].text, u"Compress error (" + U(dir / "big.bin") + u")");
    // The refused record was cut off again: the pack holds what was added before.
    EXPECT_EQ(fs::file_size(u16_to_utf8(p.body_path())), before);
    ASSERT_EQ(p.end_pack(COMPRESS_STORED, {}), 0);
    Pack x;
    ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, {}), 0);
    EXPECT_EQ(read_tree(dir / "out"), (Tree{{"small.txt", read_bytes(dir / "small.txt")}}));
}

TEST_F(PackTest, CancellingStopsAndCleansUp)
{
    write_bytes(dir / "a.txt", text_bytes(3000, 1));
    write_bytes(dir / "big.bin", mixed_bytes(1536 * 1024, 2));
    fs::path pack = dir / "p.pack";
    // One thread or several: the same stops.
    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        for (unsigned code : {unsigned(PROGRESS_COMPRESS_POS), unsigned(PROGRESS_ITEM_POS)}) {
            SCOPED_TRACE(code);
            hooks.clear();
            xml list;
            make_list(list, {dir / "a.txt", dir / "big.bin"}, COMPRESS_STORED);
            Recorder r;
            r.refuse_code = code;
            std::u16string body;
            {
                Pack p;
                p.set_workers(workers);
                EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, r.fn()), 1);
                EXPECT_EQ(get_error_code(), err::CANCELLED);
                body = p.body_path();
            }
            EXPECT_FALSE(fs::exists(pack));
            EXPECT_TRUE(body.empty() || !file_exists(body.c_str()));
            if (code == PROGRESS_ITEM_POS) {
                ASSERT_EQ(hooks.message_boxes.size(), 1u);
                EXPECT_EQ(hooks.message_boxes[0].text, u"Cancelled");
                EXPECT_EQ(r.values(PROGRESS_COMPRESS_FAIL).size(), 1u);
            }
        }

        xml list;
        make_list(list, {dir / "a.txt", dir / "big.bin"}, COMPRESS_LZSS);
        Pack p;
        p.set_workers(workers);
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        for (unsigned code : {unsigned(PROGRESS_DECOMPRESS_BEGIN), unsigned(PROGRESS_DECOMPRESS_POS)}) {
            SCOPED_TRACE(code);
            Recorder r;
            r.refuse_code = code;
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, r.fn()), 1);
            EXPECT_EQ(get_error_code(), err::CANCELLED);
            EXPECT_TRUE(x.body_path().empty());
            EXPECT_FALSE(fs::exists(dir / "out/big.bin"));
        }
    }
}

// The records of a pack coded on several threads make the body one thread makes, byte for byte:
// text, runs, random files (stored after a coded attempt that did not pay, whose bytes past the
// stored record stay in the body, the last one's past the terminator), empty files and a file
// that exhausts the PPMd model, in every method.
TEST_F(PackTest, RecordsCodedOnSeveralThreadsMakeTheSameBody)
{
    // Under the sanitizers the file stays below the model's memory: coding that much there
    // takes minutes.
    const std::size_t big = sized_for_build<std::size_t>(3u << 20, 200000);
    Tree tree;
    tree["t/text.txt"] = text_bytes(150000, 1);
    tree["t/runs.bin"] = Bytes(120000, 'a');
    for (std::size_t i = 0; i < 30000; i += 7)
        tree["t/runs.bin"][i] = uint8_t(i);
    tree["t/random.bin"] = random_bytes(90000, 2);
    tree["t/empty"] = {};
    tree["t/sub/empty"] = {};
    tree["t/big.bin"] = random_bytes(big, 3);
    for (int i = 0; i < 24; ++i)
        tree["t/sub/f" + std::to_string(i) + ".txt"] = text_bytes(std::size_t(i) * 997, uint32_t(10 + i));
    tree["last.bin"] = random_bytes(5000, 4);
    write_tree(dir / "src", tree);
    if (!sanitizer_build()) {
        // The large file runs the model out of memory.
        ASSERT_EQ(compress_file(U(dir / "src/t/big.bin").c_str(), U(dir / "big.rec").c_str(), nullptr, {},
                                COMPRESS_PPMD),
                  0);
        EXPECT_GT(ppmd_last_restart_count(), 0u);
    }
    auto body_of = [&](int method, unsigned workers) {
        xml list;
        make_list(list, {dir / "src" / "t", dir / "src" / "last.bin"}, method);
        fs::path pack = dir / ("p" + std::to_string(workers) + ".pack");
        Pack p;
        p.set_workers(workers);
        EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        EXPECT_EQ(aes_decrypt_file(U(pack).c_str(), U(dir / "body").c_str(), KEY), 0);
        return read_bytes(dir / "body");
    };
    for (int method : methods()) {
        SCOPED_TRACE(method);
        Bytes one = body_of(method, 1);
        // Where the terminator ends: past it lie the leftovers of the last file's coded attempt.
        std::size_t at = 0;
        for (;;) {
            ASSERT_LE(at + 4, one.size());
            uint32_t n = uint32_t(one[at]) << 24 | uint32_t(one[at + 1]) << 16 | uint32_t(one[at + 2]) << 8 | one[at + 3];
            at += 4;
            if (n == 0)
                break;
            at += n;
        }
        if (method != COMPRESS_STORED)
            EXPECT_GT(one.size(), at) << "a stored fallback leaves bytes after the terminator";
        for (unsigned workers : sized_for_build(std::vector<unsigned>{2, 8}, std::vector<unsigned>{8})) {
            Bytes many = body_of(method, workers);
            EXPECT_TRUE(many == one) << workers << " workers: " << many.size() << " bytes against " << one.size();
        }
    }
}

// Records written on several threads: the files one thread writes, the overwrite question asked
// for each file that is there, in the table's order; a "No" or a cancel leaves no file this
// unpacking made, and files that were there keep their contents unless replaced whole.
TEST_F(PackTest, RecordsWrittenOnSeveralThreadsGiveTheSameFiles)
{
    Tree tree;
    const int count = sized_for_build(120, 24);
    for (int i = 0; i < count; ++i) {
        std::string name = "f/" + std::string(i % 3 ? "a/" : "b/c/") + "n" + std::to_string(i);
        tree[name] = i % 4 ? text_bytes(std::size_t(i) * 811, uint32_t(i)) : random_bytes(std::size_t(i) * 97, uint32_t(i));
    }
    tree["f/big.txt"] = text_bytes(sized_for_build<std::size_t>(1500000, 60000), 99);
    write_tree(dir / "src", tree);
    for (int method : methods()) {
        SCOPED_TRACE(method);
        xml list;
        make_list(list, {dir / "src" / "f"}, method);
        fs::path pack = dir / "p.pack";
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), KEY, {}), 0);
        for (unsigned workers : {1u, 8u}) {
            SCOPED_TRACE(workers);
            fs::remove_all(dir / "out");
            Pack x;
            x.set_workers(workers);
            char16_t first[PATH_BUF_UNITS];
            ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, {}, first), 0);
            EXPECT_EQ(read_tree(dir / "out"), tree);
            EXPECT_EQ(fs::path(u16_to_utf8(first)), dir / "out" / u16_to_utf8(x.entries().front().stored_name));

            // Unpacked again over the files: one question per file, in the table's order.
            Recorder again;
            Pack y;
            y.set_workers(workers);
            ASSERT_EQ(y.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, again.fn()), 0);
            std::vector<std::u16string> asked, listed;
            for (const Call& c : again.calls)
                if (c.code == PROGRESS_CONFIRM_OVERWRITE)
                    asked.push_back(c.text);
            for (const Pack::Entry& e : y.entries())
                listed.push_back(e.stored_name);
            EXPECT_EQ(asked, listed);
            EXPECT_EQ(read_tree(dir / "out"), tree);

            // "No" to the tenth question: the files that were there stay whole, nothing is added.
            fs::remove(dir / "out" / "f" / "big.txt");
            fs::remove_all(dir / "out" / "f" / "b");
            Tree before = read_tree(dir / "out");
            Recorder no;
            no.refuse_code = PROGRESS_CONFIRM_OVERWRITE;
            no.refuse_from = 10;
            Pack z;
            z.set_workers(workers);
            EXPECT_EQ(z.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), KEY, no.fn()), 1);
            EXPECT_EQ(get_error_code(), err::CANCELLED);
            EXPECT_EQ(read_tree(dir / "out"), before);

            // A cancel in the middle into an empty folder leaves nothing.
            Recorder stop;
            stop.refuse_code = PROGRESS_DECOMPRESS_POS;
            stop.refuse_from = count / 2;
            Pack w;
            w.set_workers(workers);
            EXPECT_EQ(w.extract_pack(U(pack).c_str(), U(dir / "empty").c_str(), KEY, stop.fn()), 1);
            EXPECT_EQ(get_error_code(), err::CANCELLED);
            EXPECT_FALSE(fs::exists(dir / "empty"));
        }
    }
}

TEST_F(PackTest, NestedPacksInsideTheProgressCallback)
{
    // While one pack is built and unpacked, the callback builds and unpacks another: neither
    // disturbs the other.
    Tree outer_files = {{"big.bin", mixed_bytes(1536 * 1024, 3)}, {"o.txt", text_bytes(4000, 4)}};
    Tree inner_files = {{"i.txt", text_bytes(70000, 5)}, {"j.bin", random_bytes(3000, 6)}};
    write_tree(dir / "outer", outer_files);
    write_tree(dir / "inner", inner_files);
    int nested = 0;
    bool inner_ok = true;
    ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_ITEM_POS && nested < 3) {
            ++nested;
            xml list;
            make_list(list, top_level(dir / "inner"), COMPRESS_LZARI);
            fs::path pack = dir / ("inner" + std::to_string(nested) + ".pack");
            fs::path out = dir / ("inner_out" + std::to_string(nested));
            Pack p, x;
            inner_ok = inner_ok && p.create_from_file_list(&list, U(pack).c_str(), "inner key", {}) == 0 &&
                       x.extract_pack(U(pack).c_str(), U(out).c_str(), "inner key", {}) == 0 &&
                       read_tree(out) == inner_files;
        }
        return true;
    };
    xml list;
    make_list(list, top_level(dir / "outer"), COMPRESS_LZSS);
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(dir / "outer.pack").c_str(), KEY, progress), 0);
    int during_build = nested;
    nested = 0;
    Pack x;
    ASSERT_EQ(x.extract_pack(U(dir / "outer.pack").c_str(), U(dir / "outer_out").c_str(), KEY, progress), 0);
    EXPECT_EQ(during_build, 3);
    EXPECT_EQ(nested, 3);
    EXPECT_TRUE(inner_ok);
    EXPECT_EQ(read_tree(dir / "outer_out"), outer_files);
}

// A build or an unpacking that fails or is cancelled takes away the pack file and the body it
// made only while their names still hold them: a file another program put under such a name
// meanwhile (the program's own moved aside) stays, on one thread and on two.
TEST_F(PackTest, AFailedBuildOrUnpackingKeepsFilesSwappedUnderItsOwnNames)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"big.bin", mixed_bytes(3 * 1024 * 1024, 41)}, {"small.txt", text_bytes(300, 42)}});
    xml made_list;
    make_list(made_list, {dir / "src" / "big.bin", dir / "src" / "small.txt"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&made_list, U(dir / "ready.pack").c_str(), KEY, {}), 0);
    }
    enum class Place { PACK, BODY };
    struct Case {
        const char* label;
        bool build;  // else unpacking, cancelled
        Place place; // the name another program takes
        unsigned workers;
    } cases[] = {
        {"a build whose encryption fails, a file put under the pack's name", true, Place::PACK, 1},
        {"a build whose encryption fails, a file put under the body's name", true, Place::BODY, 1},
        {"a build on two threads whose encryption fails, a file put under the body's name", true, Place::BODY, 2},
        {"a cancelled unpacking, a file put under the body's name", false, Place::BODY, 1},
        {"a cancelled unpacking on two threads, a file put under the body's name", false, Place::BODY, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pack = dir / ("own-" + std::to_string(++n) + ".pack");
        const fs::path target = dir / ("own-out-" + std::to_string(n));
        fs::path place, moved;
        bool began = false;
        auto x = std::make_unique<Pack>();
        x->set_workers(c.workers);
        // Once the body is encrypted or its records written, the other program takes the name:
        // the program's file goes aside beside it (cut short, so that a build's encryption fails).
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            began = began || code == (c.build ? PROGRESS_ENCRYPT_BEGIN : PROGRESS_DECOMPRESS_BEGIN);
            if (!began || code != PROGRESS_ITEM_POS || !place.empty())
                return place.empty();
            const fs::path body = u16_to_utf8(x->body_path());
            place = c.place == Place::PACK ? pack : body;
            if (c.place == Place::BODY) {
                moved = body.string() + ".moved";
                EXPECT_EQ(::rename(body.c_str(), moved.c_str()), 0);
            }
            write_bytes(place, theirs);
            if (c.build)
                fs::resize_file(moved.empty() ? body : moved, 1000);
            return false; // a build cannot be cancelled here; an unpacking is
        };
        if (c.build) {
            xml list;
            make_list(list, {dir / "src" / "big.bin", dir / "src" / "small.txt"}, COMPRESS_STORED);
            EXPECT_EQ(x->create_from_file_list(&list, U(pack).c_str(), KEY, progress), 1);
        } else {
            EXPECT_EQ(x->extract_pack(U(dir / "ready.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        }
        ASSERT_FALSE(place.empty()) << "the name was never taken";
        x.reset(); // a Pack that goes takes its body with it
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted";
        if (fs::exists(place))
            EXPECT_EQ(read_bytes(place), theirs);
        std::error_code ec;
        fs::remove(place, ec);
        if (!moved.empty())
            fs::remove(moved, ec);
    }
}

// The build makes its pack file first, to prove it can, and writes the pack there at the end.
// A file another program puts under that name while the pack is built (the file made removed or
// renamed away) is not the build's: it stays as it was, the build fails with ALREADY_EXIST and
// leaves nothing of its own behind. Untouched, the pack takes the place of the file made. On one
// thread and on two.
TEST_F(PackTest, AFileAnotherProgramPutsUnderThePacksNameWhileItIsBuiltStays)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"a.txt", text_bytes(3000, 71)}, {"b.bin", mixed_bytes(200 * 1024, 72)}});
    enum class Other { NONE, MADE, RENAMED_IN, WRITTEN_ANEW, FOLDER };
    struct Case {
        const char* label;
        Other other; // what another program does to the pack's name once the records are coded
    } cases[] = {
        {"nothing: the pack replaces the file the build made", Other::NONE},
        {"the file made removed, another made under the name", Other::MADE},
        {"the file made renamed away, another renamed in", Other::RENAMED_IN},
        {"the file made removed, another written anew under the freed number", Other::WRITTEN_ANEW},
        {"the file made removed, a folder made under the name", Other::FOLDER},
    };
    int n = 0;
    for (unsigned workers : {1u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (workers == 1 ? ", one thread" : ", two threads"));
            const fs::path folder = dir / ("packs-" + std::to_string(++n)), pack = folder / "p.pack";
            const fs::path away = dir / ("away-" + std::to_string(n));
            fs::create_directories(folder);
            bool acted = false, probe_seen = false;
            ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
                if (code != PROGRESS_COMPRESS_DONE || acted)
                    return true;
                acted = true;
                probe_seen = fs::is_regular_file(pack);
                std::error_code ec;
                switch (c.other) {
                case Other::NONE:
                    break;
                case Other::MADE:
                    fs::remove(pack, ec);
                    write_bytes(pack, theirs);
                    break;
                case Other::RENAMED_IN:
                    fs::rename(pack, away, ec);
                    write_bytes(folder / "theirs.tmp", theirs);
                    fs::rename(folder / "theirs.tmp", pack, ec);
                    break;
                case Other::WRITTEN_ANEW:
                    rewrite_under_freed_number(pack, std::string(theirs.begin(), theirs.end()));
                    break;
                case Other::FOLDER:
                    fs::remove(pack, ec);
                    fs::create_directory(pack, ec);
                    break;
                }
                return true;
            };
            xml list;
            make_list(list, {dir / "src" / "a.txt", dir / "src" / "b.bin"}, COMPRESS_LZSS);
            std::u16string body;
            int rc = 0, code = 0;
            bool pack_noted = false;
            {
                Pack p;
                p.set_workers(workers);
                set_error_code(0);
                rc = p.create_from_file_list(&list, U(pack).c_str(), KEY, progress);
                code = get_error_code();
                body = p.body_path();
                pack_noted = p.take_pack_file().noted();
            }
            ASSERT_TRUE(acted) << "the records were never done";
            EXPECT_TRUE(probe_seen) << "the build's own file was not under the pack's name";
            EXPECT_TRUE(body.empty() || !file_exists(body.c_str())) << "the body was left behind";
            EXPECT_EQ(names_in(folder), std::set<std::string>{"p.pack"}) << "the build left a file of its own";
            if (c.other == Other::NONE) {
                EXPECT_EQ(rc, 0) << code;
                EXPECT_TRUE(pack_noted);
                const fs::path out = dir / ("out-" + std::to_string(n));
                EXPECT_EQ(Pack().extract_pack(U(pack).c_str(), U(out).c_str(), KEY, {}), 0);
                EXPECT_EQ(read_bytes(out / "a.txt"), read_bytes(dir / "src" / "a.txt"));
                continue;
            }
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(code, err::ALREADY_EXIST);
            EXPECT_FALSE(pack_noted) << "a failed build gives no pack file";
            if (c.other == Other::FOLDER) {
                EXPECT_TRUE(fs::is_directory(pack)) << "the folder under the pack's name was taken away";
            } else {
                EXPECT_TRUE(fs::is_regular_file(pack)) << "the other program's file was taken away";
                if (fs::is_regular_file(pack))
                    EXPECT_EQ(read_bytes(pack), theirs) << "the other program's file was replaced";
            }
        }
    }
}

// The unpacking decrypts the pack's body under a name that was free when it was chosen. A file
// or folder another program puts there before the body is written is not the unpacking's: it
// stays as it was, the unpacking fails with ALREADY_EXIST and nothing is unpacked.
TEST_F(PackTest, AFileAnotherProgramPutsUnderTheBodysNameStays)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"a.txt", text_bytes(3000, 81)}});
    xml list;
    make_list(list, {dir / "src" / "a.txt"}, COMPRESS_LZSS);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "b.pack").c_str(), KEY, {}), 0);
    }
    struct Case {
        const char* label;
        bool folder; // else a file
    } cases[] = {
        {"a file under the body's name", false},
        {"a folder under the body's name", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = dir / ("body-out-" + std::to_string(++n));
        fs::path body;
        Pack x;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            if (code == PROGRESS_DECRYPT_BEGIN && body.empty()) {
                body = u16_to_utf8(x.body_path());
                if (c.folder)
                    fs::create_directory(body);
                else
                    write_bytes(body, theirs);
            }
            return true;
        };
        set_error_code(0);
        EXPECT_EQ(x.extract_pack(U(dir / "b.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        EXPECT_EQ(get_error_code(), err::ALREADY_EXIST);
        ASSERT_FALSE(body.empty()) << "the body's name was never seen";
        EXPECT_FALSE(fs::exists(target / "a.txt")) << "a file was unpacked";
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(body)) << "the folder under the body's name was taken away";
        } else {
            EXPECT_TRUE(fs::is_regular_file(body)) << "the other program's file was taken away";
            if (fs::is_regular_file(body))
                EXPECT_EQ(read_bytes(body), theirs) << "the other program's file was replaced";
        }
        std::error_code ec;
        fs::remove(body, ec);
    }
}

// A cancel takes away only what the build or the unpacking made, also when another program
// removed that file and wrote its own under the name: a file system that gives the freed inode
// number to the next file made gives it to the other program's, which still is not the
// program's and stays, on one thread and on two.
TEST_F(PackTest, ACancelKeepsAFileWrittenUnderItsNameAfterItsOwnWasRemoved)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"F/a.txt", text_bytes(300, 61)}, {"F/b.txt", text_bytes(200, 62)},
                             {"G/big.bin", mixed_bytes(3 * 1024 * 1024, 63)}});
    xml made_list;
    make_list(made_list, {dir / "src" / "F", dir / "src" / "G"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&made_list, U(dir / "ready.pack").c_str(), KEY, {}), 0);
    }
    struct Case {
        const char* label;
        bool build; // else unpacking
        unsigned workers;
    } cases[] = {
        {"a file the unpacking wrote, removed and written anew by another program", false, 1},
        {"a file the unpacking wrote on two threads, removed and written anew by another program", false, 2},
        {"the pack file of a build, removed and written anew by another program", true, 1},
        {"the pack file of a build on two threads, removed and written anew by another program", true, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pack = dir / ("anew-" + std::to_string(++n) + ".pack");
        const fs::path target = dir / ("anew-out-" + std::to_string(n));
        const fs::path place = c.build ? pack : target / "F" / "a.txt";
        bool rewritten = false, same_number = false;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            if (rewritten)
                return false;
            if (code != PROGRESS_ITEM_POS && code != PROGRESS_ITEM_END)
                return true;
            std::error_code ec;
            if (!fs::is_regular_file(place, ec))
                return true;
            same_number = rewrite_under_freed_number(place, std::string(theirs.begin(), theirs.end()));
            rewritten = true;
            return false; // Cancel
        };
        Pack x;
        x.set_workers(c.workers);
        if (c.build) {
            xml list;
            make_list(list, {dir / "src" / "F", dir / "src" / "G"}, COMPRESS_STORED);
            EXPECT_EQ(x.create_from_file_list(&list, U(pack).c_str(), KEY, progress), 1);
        } else {
            EXPECT_EQ(x.extract_pack(U(dir / "ready.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        }
        ASSERT_TRUE(rewritten) << "the name was never taken";
        EXPECT_TRUE(fs::exists(place)) << "the other program's file under " << place.filename() << " was deleted"
                                       << (same_number ? " (it had the number the removed file had)" : "");
        if (fs::exists(place))
            EXPECT_EQ(read_bytes(place), theirs);
    }
}

// The rows of the tests on a file system without handles: one thread and two, with the bound on
// held files as usual (-1) and reached (0).
struct OverlayCase {
    const char* label;
    unsigned workers;
    long pin_limit;
};
const OverlayCase kOverlayCases[] = {
    {"on one thread", 1, -1},
    {"on two threads", 2, -1},
    {"on one thread, the bound reached", 1, 0},
    {"on two threads, the bound reached", 2, 0},
};

// The same on a file system that gives no file handles and hands a freed inode number to the
// next file made at once (an overlay mount with its default options): a cancel takes away the
// files the unpacking made, held open while it may remove them, and another program's file
// written under the name of one it made, on the number that one had, stays. Where the bound on
// held files is reached, the unpacking's files are kept as well, and still the other's stays.
TEST_F(PackTest, ACancelOnAFileSystemWithoutHandlesKeepsAFileWrittenOnTheFreedNumber)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    write_tree(dir / "src", {{"F/a.txt", text_bytes(300, 71)}, {"F/b.txt", text_bytes(200, 72)},
                             {"G/c.txt", text_bytes(400, 73)}, {"H/big.bin", mixed_bytes(2 * 1024 * 1024, 74)}});
    xml list;
    make_list(list, {dir / "src" / "F", dir / "src" / "G", dir / "src" / "H"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "overlay.pack").c_str(), KEY, {}), 0);
    }
    int n = 0;
    for (const OverlayCase& c : kOverlayCases) {
        SCOPED_TRACE(c.label);
        set_file_pin_limit(c.pin_limit);
        const fs::path target = m.path() / ("out-" + std::to_string(++n));
        const fs::path place = target / "F" / "a.txt";
        bool rewritten = false, same_number = false;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            if (rewritten)
                return false;
            std::error_code ec;
            if ((code != PROGRESS_ITEM_POS && code != PROGRESS_ITEM_END) || !fs::is_regular_file(target / "G" / "c.txt", ec))
                return true;
            same_number = rewrite_under_freed_number(place, std::string(theirs.begin(), theirs.end()));
            rewritten = true;
            return false; // Cancel
        };
        Pack x;
        x.set_workers(c.workers);
        EXPECT_EQ(x.extract_pack(U(dir / "overlay.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        set_file_pin_limit(-1);
        ASSERT_TRUE(rewritten) << "the name was never taken";
        ASSERT_TRUE(fs::exists(place)) << "the other program's file was deleted"
                                       << (same_number ? " (it had the number the removed file had)" : "");
        EXPECT_EQ(read_bytes(place), theirs);
        if (c.pin_limit != 0) {
            EXPECT_EQ(names_in(target), (std::set<std::string>{"F"})) << "what the unpacking made is gone";
            EXPECT_EQ(names_in(target / "F"), (std::set<std::string>{"a.txt"}));
        } else {
            EXPECT_TRUE(fs::exists(target / "G" / "c.txt")) << "a file made without a pin is kept";
        }
        RecordProperty(std::string("same_number_") + std::to_string(n), same_number);
    }
}

// Where the file system gives no handles and the bound on held files is reached (a pack of more
// files than the bound), the files made beyond it are only kept where they would be removed: the
// unpacking itself goes on, through folders it made or passed before, on any number of threads.
TEST_F(PackTest, AnUnpackingOnAFileSystemWithoutHandlesGoesOnPastTheBoundOnHeldFiles)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    const Tree files = {{"b/x.txt", text_bytes(300, 81)},
                        {"b/sub/y.txt", text_bytes(200, 82)},
                        {"b/sub/deeper/z.txt", text_bytes(400, 83)},
                        {"b/w.txt", text_bytes(100, 84)}};
    write_tree(dir / "src", files);
    xml list;
    make_list(list, {dir / "src" / "b"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "nested.pack").c_str(), KEY, {}), 0);
    }
    // More files than the usual bound lets the unpacking hold, then folders reached twice.
    Tree many;
    for (long i = 0; i < FILE_PINS_MAX + 8; ++i)
        many["A/f" + std::to_string(i)] = Bytes{'a'};
    many["B/C/x.txt"] = text_bytes(100, 85);
    many["B/D/y.txt"] = text_bytes(100, 86);
    write_tree(dir / "many", many);
    make_list(list, {dir / "many" / "A", dir / "many" / "B"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "many.pack").c_str(), KEY, {}), 0);
    }
    struct Case {
        const char* label;
        unsigned workers;
        long pin_limit; // -1: the usual bound
        bool many;      // the pack of more files than the usual bound, else the nested one
    } cases[] = {
        {"on one thread", 1, -1, false},
        {"on two threads", 2, -1, false},
        {"on one thread, the bound reached before", 1, 0, false},
        {"on two threads, the bound reached before", 2, 0, false},
        {"on one thread, the bound reached on the way", 1, 2, false},
        {"on two threads, the bound reached on the way", 2, 2, false},
        {"more files than the usual bound, on two threads", 2, -1, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = m.path() / ("out-" + std::to_string(++n));
        set_file_pin_limit(c.pin_limit);
        Pack x;
        x.set_workers(c.workers);
        const int rc = x.extract_pack(U(dir / (c.many ? "many.pack" : "nested.pack")).c_str(), U(target).c_str(), KEY, {});
        const int code = get_error_code();
        set_file_pin_limit(-1);
        EXPECT_EQ(rc, 0) << "error " << code;
        EXPECT_TRUE(read_tree(target) == (c.many ? many : files)) << "not every file came out";
    }
}

// A pack's body in a work folder on a file system without handles holds every file of the pack in
// the clear: the body a build writes there (as an upload's build does, its pack beside it) and the
// body an unpacking decrypts there do not stay, even where the bound on held files is reached
// (another unpacking holding them all); the build still leaves its pack.
TEST_F(PackTest, ABodyInAWorkFolderOnAFileSystemWithoutHandlesDoesNotStayThere)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    write_tree(dir / "src", {{"b/x.txt", text_bytes(300, 91)}, {"b/w.txt", text_bytes(100, 92)}});
    xml list;
    make_list(list, {dir / "src" / "b"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "work-body.pack").c_str(), KEY, {}), 0);
    }
    char16_t saved[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(saved, PATH_BUF_UNITS), 0);
    const fs::path work = m.path() / "work";
    fs::create_directories(work);
    ASSERT_EQ(set_work_dir(U(work).c_str()), 0);
    struct Case {
        const char* label;
        bool build; // else an unpacking
        unsigned workers;
        long pin_limit; // -1: the usual bound; 0: reached
    } cases[] = {
        {"a build on one thread", true, 1, -1},
        {"a build on two threads", true, 2, -1},
        {"a build on one thread, the bound reached", true, 1, 0},
        {"a build on two threads, the bound reached", true, 2, 0},
        {"an unpacking on one thread", false, 1, -1},
        {"an unpacking on two threads", false, 2, -1},
        {"an unpacking on one thread, the bound reached", false, 1, 0},
        {"an unpacking on two threads, the bound reached", false, 2, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string pack = "built-" + std::to_string(++n) + ".pack";
        set_file_pin_limit(c.pin_limit);
        int rc = 0, code = 0;
        {
            Pack x;
            x.set_workers(c.workers);
            if (c.build)
                rc = x.create_from_file_list(&list, U(work / pack).c_str(), KEY, {});
            else
                x.extract_pack(U(dir / "work-body.pack").c_str(), U(dir / ("work-out-" + std::to_string(n))).c_str(),
                               KEY, {});
            code = get_error_code();
        }
        set_file_pin_limit(-1);
        if (c.build) {
            EXPECT_EQ(rc, 0) << "error " << code;
            EXPECT_EQ(names_in(work), std::set<std::string>{pack}) << "the body stayed beside the pack";
        } else {
            EXPECT_EQ(names_in(work), std::set<std::string>{}) << "the decrypted body stayed";
        }
        for (const std::string& left : names_in(work))
            fs::remove(work / left);
    }
    set_work_dir(saved);
}

// An unpacking into the program's own work folder (a pack opened for viewing: its private staging
// folder there) on a file system without handles, cancelled once its first file is in place: nothing it
// decrypted stays in the work folder (no file, no folder named as in the pack), whether the bound on held files is free or reached (another
// unpacking holding every pin), on one thread or several.
TEST_F(PackTest, ACancelledUnpackingIntoTheWorkFolderWithoutHandlesLeavesNothingDecrypted)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    write_tree(dir / "src", {{"v/a.txt", text_bytes(300, 101)},
                             {"v/sub/b.txt", text_bytes(200, 102)},
                             {"v/sub/c.bin", mixed_bytes(2 * 1024 * 1024, 103)}});
    xml list;
    make_list(list, {dir / "src" / "v"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "view.pack").c_str(), KEY, {}), 0);
    }
    char16_t saved[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(saved, PATH_BUF_UNITS), 0);
    const fs::path work = m.path() / "work";
    fs::create_directories(work);
    ASSERT_EQ(set_work_dir(U(work).c_str()), 0);
    int n = 0;
    for (const OverlayCase& c : kOverlayCases) {
        SCOPED_TRACE(c.label);
        const fs::path staging = work / ("view.unpack-" + std::to_string(++n));
        fs::create_directory(staging);
        bool one_done = false;
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t) {
            std::error_code ec;
            if ((code == PROGRESS_ITEM_POS || code == PROGRESS_ITEM_END) &&
                fs::is_regular_file(staging / "v" / "a.txt", ec))
                one_done = true; // a record is in place: Cancel
            return !one_done;
        };
        set_file_pin_limit(c.pin_limit);
        int rc = 0;
        {
            Pack x;
            x.set_workers(c.workers);
            rc = x.extract_pack(U(dir / "view.pack").c_str(), U(staging).c_str(), KEY, progress);
        }
        set_file_pin_limit(-1);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(one_done) << "the cancel never came";
        std::vector<std::string> files_left, folders_left;
        for (const auto& e : fs::recursive_directory_iterator(work))
            (e.is_directory() ? folders_left : files_left).push_back(fs::relative(e.path(), work).string());
        EXPECT_TRUE(files_left.empty()) << "decrypted files stayed in the work folder: "
                                        << ::testing::PrintToString(files_left);
        // The pack's folders, named as the user named them, are the staging folder's only folders.
        EXPECT_EQ(folders_left, std::vector<std::string>{staging.filename().string()})
            << "folders the unpacking made stayed in the work folder";
        fs::remove_all(staging);
    }
    set_work_dir(saved);
}

// An unpacking into the program's own work folder on a file system without handles that runs out
// of descriptors on the way (the process's limit of open files reached, whatever the bound on held
// files): it fails, and nothing it decrypted stays in the work folder, no file and no folder named
// as in the pack, wherever along the way the descriptors ran out, on one thread or several.
TEST_F(PackTest, AnUnpackingIntoTheWorkFolderOutOfDescriptorsLeavesNothingDecrypted)
{
    // The sanitizers' runtime needs descriptors of its own to report, and fails without them: this
    // runs in the normal build only.
    if (sanitizer_build())
        GTEST_SKIP() << "runs out of descriptors on purpose: the normal build only";
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    Tree files;
    for (int f = 0; f < 4; ++f) {
        std::string folder = "v";
        for (int d = 0; d <= f; ++d)
            folder += "/d" + std::to_string(d);
        files[folder + "/a.txt"] = text_bytes(200, 120 + f);
        files[folder + "/b.txt"] = text_bytes(100, 130 + f);
    }
    write_tree(dir / "src", files);
    xml list;
    make_list(list, {dir / "src" / "v"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "fds.pack").c_str(), KEY, {}), 0);
    }
    char16_t saved[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(saved, PATH_BUF_UNITS), 0);
    const fs::path work = m.path() / "work";
    fs::create_directories(work);
    ASSERT_EQ(set_work_dir(U(work).c_str()), 0);
    struct Case {
        const char* label;
        unsigned workers;
    } cases[] = {
        {"on one thread", 1},
        {"on two threads", 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (int spare = 0; spare < 48; ++spare) {
            SCOPED_TRACE(std::string(c.label) + ", descriptors to spare: " + std::to_string(spare));
            const fs::path staging = work / ("view.unpack-" + std::to_string(++n));
            fs::create_directory(staging);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Every descriptor below the highest one open is taken, so that the limit
                // leaves exactly spare more.
                long open_now = 0;
                for (int fd = 0; fd < 4096; ++fd)
                    if (::fcntl(fd, F_GETFD) != -1)
                        open_now = fd + 1;
                for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < open_now;
                     fd = ::open("/dev/null", O_RDONLY)) {
                }
                open_now = 0;
                for (int fd = 0; fd < 4096; ++fd)
                    if (::fcntl(fd, F_GETFD) != -1)
                        open_now = fd + 1;
                struct rlimit rl {};
                ::getrlimit(RLIMIT_NOFILE, &rl);
                rl.rlim_cur = rlim_t(open_now + spare);
                ::setrlimit(RLIMIT_NOFILE, &rl);
                Pack x;
                x.set_workers(c.workers);
                const int rc = x.extract_pack(U(dir / "fds.pack").c_str(), U(staging).c_str(), KEY, {});
                ::_exit(rc == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "the unpacking did not end";
            if (WEXITSTATUS(status) == 0) { // enough descriptors: all came out
                EXPECT_TRUE(read_tree(staging) == files);
                fs::remove_all(staging);
                continue;
            }
            std::vector<std::string> left;
            for (const auto& e : fs::recursive_directory_iterator(staging))
                left.push_back(fs::relative(e.path(), work).string());
            EXPECT_TRUE(left.empty()) << "what the failed unpacking decrypted stayed in the work folder: "
                                      << ::testing::PrintToString(left);
            fs::remove_all(staging);
        }
    }
    set_work_dir(saved);
}

// The id an unpacking hands back for each file it wrote (what an exported password file's write-back
// compares before it writes the file over) proves that file on a file system without handles, also
// where the bound on held files is reached (another unpacking holding them all), on one thread or
// several: a file the unpacking wrote is not taken for another program's.
TEST_F(PackTest, AnUnpackedFilesIdProvesItOnAFileSystemWithoutHandlesWhateverTheBound)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    write_tree(dir / "src", {{"password_file.xml", text_bytes(500, 111)}});
    xml list;
    make_list(list, {dir / "src" / "password_file.xml"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "one.pack").c_str(), KEY, {}), 0);
    }
    int n = 0;
    for (const OverlayCase& c : kOverlayCases) {
        SCOPED_TRACE(c.label);
        const fs::path target = m.path() / ("export-" + std::to_string(++n));
        set_file_pin_limit(c.pin_limit);
        Pack::Entry first;
        int rc = 0, code = 0;
        {
            Pack x;
            x.set_workers(c.workers);
            rc = x.extract_pack(U(dir / "one.pack").c_str(), U(target).c_str(), KEY, {});
            code = get_error_code();
            if (!x.entries().empty())
                first = x.entries().front();
        }
        set_file_pin_limit(-1);
        ASSERT_EQ(rc, 0) << "error " << code;
        const fs::path file = target / "password_file.xml";
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(same_file(first.written, file_id_at(AT_FDCWD, file.string())))
            << "the file the unpacking wrote is not proved its own";
    }
}

// The names a file is moved aside under while it is compared before its removal cannot be told in
// advance: another program that takes every name of the form it might guess beforehand neither
// stops a cancel from taking away what the unpacking made nor loses a file of its own.
TEST_F(PackTest, ACancelTakesAwayWhatItMadeWhateverNamesBesideItAreTaken)
{
    write_tree(dir / "src", {{"a.txt", text_bytes(300, 51)}, {"b.txt", text_bytes(200, 52)}});
    xml list;
    make_list(list, {dir / "src" / "a.txt", dir / "src" / "b.txt"}, COMPRESS_STORED);
    {
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(dir / "g.pack").c_str(), KEY, {}), 0);
    }
    constexpr unsigned TAKEN = 4096;
    struct Case {
        const char* label;
        unsigned workers;
    } cases[] = {
        {"one thread", 1},
        {"two threads", 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = dir / ("guessed-" + std::to_string(++n));
        fs::create_directories(target);
        for (unsigned k = 0; k < TAKEN; ++k)
            write_bytes(target / (".~undo." + std::to_string(::getpid()) + "." + std::to_string(k)), {'g'});
        // Cancelled once both files are in place.
        ProgressFn progress = [&](unsigned code, const char16_t*, int64_t value) {
            return !(code == PROGRESS_DECOMPRESS_POS && value == 500);
        };
        Pack x;
        x.set_workers(c.workers);
        EXPECT_EQ(x.extract_pack(U(dir / "g.pack").c_str(), U(target).c_str(), KEY, progress), 1);
        EXPECT_FALSE(fs::exists(target / "a.txt")) << "what the unpacking made is taken away";
        EXPECT_FALSE(fs::exists(target / "b.txt")) << "what the unpacking made is taken away";
        std::size_t others = 0;
        for (auto& e : fs::directory_iterator(target))
            others += read_bytes(e.path()) == Bytes{'g'};
        EXPECT_EQ(others, TAKEN) << "every file of the other program's stays";
        EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(target), fs::directory_iterator())), TAKEN)
            << "nothing else is left";
    }
}

} // namespace


