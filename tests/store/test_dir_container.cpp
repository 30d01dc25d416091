/*
 * Tests the directory container layer: which store file names and container paths are accepted,
 * how a file name maps to a three-level folder path, and the file and container operations of
 * ContainerHandler on a real temporary folder. Each operation test builds a one-store catalog with
 * OneContainer and passes the document plus a handle on its container element. The handler
 * therefore reads the container's path and type from the catalog, not from arguments. Operations
 * report failure by returning 1 and leaving a code readable through get_error_code, which the
 * tests check right after each call.
 */
#include "StoreModule/DirContainer.h"

#include "xml/MemBuf.h"
#include "store_fixture.h"

namespace {

// A catalog with one container element, read through a handle rooted at it.
struct OneContainer {
    xml doc{0};
    xml::handle_t h = xml::NO_HANDLE;
    // Builds store_catalog/store with store id "00" and one container whose path is the given
    // folder. The type attribute is written only when a type is passed, so the default case is a
    // container with no type at all. The handle is opened last, once every element it points into
    // exists.
    OneContainer(const fs::path& folder, const char* type = nullptr)
    {
        doc.create_h0("store_catalog");
        doc.set_text_h0("store_catalog/store/store_id", "00");
        doc.set_text_h0("store_catalog/store/container/path", folder.string().c_str());
        if (type)
            doc.set_attr_h0("store_catalog/store/container/type", type);
        doc.open_handle_h0(&h, "store_catalog/store/container");
    }
};

} // namespace

// Expected rules, case by case: at least three characters ("ab" fails, "a_b" passes), no separator
// of either kind, no leading dot, no "..", no "$" or space, ASCII only, and null is refused.
// container_file_name_valid accepts the "-$" working-copy suffix on a valid store name but still
// refuses a path or an empty stem.
TEST(StoreFileNames, OnlyPlainNamesOfThreeOrMoreCharacters)
{
    const std::pair<const char*, bool> cases[] = {
        {"admin-00.ldk", true}, {"store-catalog-00.dat", true}, {"a_b", true}, {"x1-00.pck", true},
        {"ab", false}, {"", false}, {".hidden-00", false}, {"a/b-00.ldk", false}, {"a\\b-00.ldk", false},
        {"..-00.ldk", false}, {"ab..-00", false}, {"abc$", false}, {"ab c-00", false}, {"\xC3\xA9t\xC3\xA9-00", false},
        {nullptr, false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(store_file_name_valid(name), ok) << (name ? name : "(null)");
    // A name one byte over STORE_NAME_MAX fails.
    EXPECT_FALSE(store_file_name_valid(std::string(STORE_NAME_MAX + 1, 'a').c_str()));
    EXPECT_TRUE(container_file_name_valid("admin-00.ldk-$"));
    EXPECT_FALSE(container_file_name_valid("../x-$"));
    EXPECT_FALSE(container_file_name_valid("-$"));
}

// A valid path is absolute with either separator, has no "." or ".." part and no trailing
// separator, and ends in exactly "OsmundelContainer". The lower-case variant fails, so the last
// part is compared case-sensitively.
TEST(ContainerPaths, AbsoluteWithoutDotPartsEndingInTheContainerFolder)
{
    const std::pair<const char16_t*, bool> cases[] = {
        {u"/srv/a/OsmundelContainer", true},
        {u"\\srv\\a\\OsmundelContainer", true},
        {u"/OsmundelContainer", true},
        {u"srv/OsmundelContainer", false},
        {u"/srv/../etc/OsmundelContainer", false},
        {u"/srv/./OsmundelContainer", false},
        {u"/srv/OsmundelContainer/..", false},
        {u"/srv/OsmundelContainer/", false},
        {u"/srv/other", false},
        {u"/srv/osmundelcontainer", false},
        {u"", false},
        {nullptr, false},
    };
    for (const auto& [path, ok] : cases)
        EXPECT_EQ(container_path_valid(path), ok) << (path ? u16_to_utf8(path) : "(null)");
}

TEST(DirContainerLayout, PathBuildersHashByTheFirstCharacters)
{
    char16_t out[PATH_BUF_UNITS];
    // The layout hashes by the first one, two and three characters of the name:
    // "store-catalog-00.dat" goes to s/st/sto under the container root.
    ASSERT_NE(DirContainerHandler::make_file_path(u"/c", "store-catalog-00.dat", out, PATH_BUF_UNITS), nullptr);
    EXPECT_EQ(std::u16string(out), u"/c/s/st/sto/store-catalog-00.dat");
    // A trailing separator on the root is not doubled, and the name keeps its case ("Admin" gives
    // A/Ad/Adm). make_dir_path stops at the folder and leaves out the file name.
    ASSERT_NE(DirContainerHandler::make_dir_path(u"/c/", "Admin-00.ldk", out, PATH_BUF_UNITS), nullptr);
    EXPECT_EQ(std::u16string(out), u"/c/A/Ad/Adm");
    // Too long, or a name that is not a store file name: no path at all.
    std::u16string longdir = u"/" + std::u16string(1010, u'd');
    EXPECT_EQ(DirContainerHandler::make_file_path(longdir.c_str(), "abcdef", out, PATH_BUF_UNITS), nullptr);
    // On failure the output buffer is left as an empty string, not as a partial path.
    EXPECT_EQ(out[0], 0);
    // The name is checked against the store file name rules before any path is built, so a
    // traversal or a two-character name also gives nullptr.
    EXPECT_EQ(DirContainerHandler::make_file_path(u"/c", "../../etc/passwd", out, PATH_BUF_UNITS), nullptr);
    EXPECT_EQ(DirContainerHandler::make_file_path(u"/c", "ab", out, PATH_BUF_UNITS), nullptr);
}

TEST(DirContainer, FileOperationsOnAContainerWithoutType)
{
    TempDir dir;
    OneContainer c(dir / "OsmundelContainer");
    xml* cat = &c.doc;
    // The folder does not exist yet, so container_exists stays false until create_container makes
    // it.
    EXPECT_FALSE(ContainerHandler::container_exists(cat, c.h));
    ASSERT_EQ(ContainerHandler::create_container(cat, c.h), 0);
    EXPECT_TRUE(ContainerHandler::container_exists(cat, c.h));
    EXPECT_EQ(ContainerHandler::create_container(cat, c.h), 1) << "an existing folder is never reused";
    EXPECT_EQ(get_error_code(), err::CREATE);
    // check_container succeeds here without leaving a "container.check" file behind in the folder.
    EXPECT_EQ(ContainerHandler::check_container(cat, c.h), 0);
    EXPECT_FALSE(fs::exists(dir / "OsmundelContainer/container.check"));

    write_file_text(dir / "local", "payload");
    // Both names share their first three characters, so both land in the same a/ad/adm folder.
    ASSERT_EQ(ContainerHandler::put_container_file(w(dir / "local").c_str(), cat, c.h, "admin-00.ldk"), 0);
    ASSERT_EQ(ContainerHandler::put_container_file(w(dir / "local").c_str(), cat, c.h, "admirable-00.dat"), 0);
    EXPECT_EQ(files_in(dir / "OsmundelContainer"),
              (std::vector<std::string>{"a/ad/adm/admin-00.ldk", "a/ad/adm/admirable-00.dat"}));
    uint64_t size = 0;
    EXPECT_EQ(ContainerHandler::get_container_file_size(cat, c.h, "admin-00.ldk", &size), 0);
    // "payload" is 7 bytes.
    EXPECT_EQ(size, 7u);
    // A missing file is a failure with NO_DATA, not a zero size.
    EXPECT_EQ(ContainerHandler::get_container_file_size(cat, c.h, "absent-00.ldk", &size), 1);
    EXPECT_EQ(get_error_code(), err::NO_DATA);
    EXPECT_TRUE(ContainerHandler::container_file_exists(cat, c.h, "admin-00.ldk"));
    // The "back" folder was never created, so this copy-out must make the missing parent folder of
    // the local path.
    ASSERT_EQ(ContainerHandler::get_container_file(w(dir / "back/copy").c_str(), cat, c.h, "admin-00.ldk"), 0);
    EXPECT_EQ(read_file_text(dir / "back/copy"), "payload");

    // Opening an existing file replaces it with an empty new one.
    ContainerFileHandle* rec = nullptr;
    ASSERT_EQ(ContainerHandler::open_container_file(&rec, cat, c.h, "admin-00.ldk"), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(ContainerHandler::get_container_file_size(cat, c.h, "admin-00.ldk", &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ContainerHandler::write_container_file(rec, "abc", 3), 0);
    EXPECT_EQ(ContainerHandler::flush_container_file(rec), 0);
    EXPECT_EQ(ContainerHandler::close_container_file(rec), 0);
    EXPECT_EQ(read_file_text(dir / "OsmundelContainer/a/ad/adm/admin-00.ldk"), "abc");
    // A null handle fails with BAD_PARAMETER.
    EXPECT_EQ(ContainerHandler::write_container_file(nullptr, "x", 1), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);

    // Rename replaces the target in one step, into the new name's own folder.
    EXPECT_EQ(ContainerHandler::rename_container_file(cat, c.h, "admin-00.ldk", "zeta-00.ldk"), 0);
    // The renamed file moves to the hashed folder of its new name, z/ze/zet, not the folder of the
    // old name.
    EXPECT_EQ(read_file_text(dir / "OsmundelContainer/z/ze/zet/zeta-00.ldk"), "abc");
    // The target exists now, so this rename overwrites it and the content becomes "payload".
    EXPECT_EQ(ContainerHandler::rename_container_file(cat, c.h, "admirable-00.dat", "zeta-00.ldk"), 0);
    EXPECT_EQ(read_file_text(dir / "OsmundelContainer/z/ze/zet/zeta-00.ldk"), "payload");
    // A missing source makes the rename fail with RENAME.
    EXPECT_EQ(ContainerHandler::rename_container_file(cat, c.h, "absent-00.ldk", "zeta-00.ldk"), 1);
    EXPECT_EQ(get_error_code(), err::RENAME);
    EXPECT_EQ(ContainerHandler::delete_container_file(cat, c.h, "zeta-00.ldk"), 0);
    EXPECT_EQ(ContainerHandler::delete_container_file(cat, c.h, "zeta-00.ldk"), 0) << "absent counts as deleted";

    // Names that would leave their folder never reach the disk.
    for (const char* bad : {"../../escape-00", "a/b-00.ldk", ".x-00", "ab"}) {
        // Each name breaks the store file name rules, so put fails with BAD_PARAMETER before any
        // path is formed. The check after the loop makes sure nothing was written next to the
        // container.
        EXPECT_EQ(ContainerHandler::put_container_file(w(dir / "local").c_str(), cat, c.h, bad), 1) << bad;
        EXPECT_EQ(get_error_code(), err::BAD_PARAMETER) << bad;
    }
    EXPECT_FALSE(fs::exists(dir / "escape-00"));

    // delete_container removes the whole folder, including whatever hashed subfolders remain after
    // the deletes.
    EXPECT_EQ(ContainerHandler::delete_container(cat, c.h), 0);
    EXPECT_FALSE(fs::exists(dir / "OsmundelContainer"));
}

TEST(DirContainer, OtherKindsAreRefusedWithTheirCodes)
{
    TempDir dir;
    fs::create_directories(dir / "OsmundelContainer");
    write_file_text(dir / "local", "x");
    // The folder exists but the container's type is "tape", so every operation below is expected
    // to be refused for that type.
    OneContainer c(dir / "OsmundelContainer", "tape");
    xml* cat = &c.doc;
    const fs::path local = dir / "local";
    MemBuf arena(8192);
    FileEntry* first = nullptr;
    uint64_t size = 0;
    ContainerFileHandle* rec = nullptr;
    // Each case pairs one call with the error code it must leave. The codes follow the kind of
    // operation: read, write, delete, rename or create.
    const std::pair<std::function<int()>, int> cases[] = {
        {[&] { return ContainerHandler::get_container_file(w(local).c_str(), cat, c.h, "abc-00"); }, err::READ},
        {[&] { return ContainerHandler::put_container_file(w(local).c_str(), cat, c.h, "abc-00"); }, err::WRITE},
        {[&] { return ContainerHandler::open_container_file(&rec, cat, c.h, "abc-00"); }, err::WRITE},
        {[&] { return ContainerHandler::delete_container_file(cat, c.h, "abc-00"); }, err::DELETE},
        {[&] { return ContainerHandler::rename_container_file(cat, c.h, "abc-00", "abd-00"); }, err::RENAME},
        {[&] { return ContainerHandler::get_container_file_size(cat, c.h, "abc-00", &size); }, err::READ},
        {[&] { return ContainerHandler::check_container(cat, c.h); }, err::WRITE},
        {[&] { return ContainerHandler::create_container(cat, c.h); }, err::CREATE},
        {[&] { return ContainerHandler::delete_container(cat, c.h); }, err::DELETE},
        {[&] { return ContainerHandler::list_container_files(cat, c.h, &arena, &first); }, err::READ},
        {[&] { return ContainerHandler::get_container_statistics(cat, c.h, nullptr, nullptr, nullptr, nullptr, nullptr); },
         err::READ},
        {[&] { return ContainerHandler::copy_container(cat, c.h, c.h); }, err::READ},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Clearing the code first proves that the code checked was set by this call and not left
        // over from the previous case.
        set_error_code(0);
        EXPECT_EQ(cases[i].first(), 1) << i;
        EXPECT_EQ(get_error_code(), cases[i].second) << i;
    }
    // The refused open leaves the out-pointer null. The existence queries answer false for this
    // type even though the folder is on disk, and nothing was written into it.
    EXPECT_EQ(rec, nullptr);
    EXPECT_FALSE(ContainerHandler::container_exists(cat, c.h));
    EXPECT_FALSE(ContainerHandler::container_file_exists(cat, c.h, "abc-00"));
    EXPECT_TRUE(files_in(dir / "OsmundelContainer").empty());
    EXPECT_TRUE(fs::exists(dir / "OsmundelContainer"));

    OneContainer empty_path(fs::path(""));
    // A container whose path is empty is refused by check_container with BAD_PARAMETER.
    EXPECT_EQ(ContainerHandler::check_container(&empty_path.doc, empty_path.h), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST(DirContainer, StatisticsAndCopySkippingWorkingCopies)
{
    TempDir dir;
    OneContainer src(dir / "a/OsmundelContainer");
    ASSERT_EQ(ContainerHandler::create_container(&src.doc, src.h), 0);
    // Three files of 600000 bytes each, 1800000 bytes in all.
    write_file_text(dir / "local", std::string(600000, 'x'));
    for (const char* name : {"one-00.dat", "two-00.dat", "three-00.dat"})
        ASSERT_EQ(ContainerHandler::put_container_file(w(dir / "local").c_str(), &src.doc, src.h, name), 0);
    uint32_t total = 0, free = 0, used = 0, rest = 0, count = 0;
    // The expected values match 1800000 = 1 × 1048576 + 751424, with used as the whole
    // 1048576-byte units and rest as what is left. count is the number of files.
    ASSERT_EQ(ContainerHandler::get_container_statistics(&src.doc, src.h, &total, &free, &used, &rest, &count), 0);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(rest, 751424u);
    EXPECT_EQ(count, 3u);
    EXPECT_GT(total, 0u);

    // A working copy with the "-$" suffix sits next to one-00.dat; the copy must leave it out.
    write_file_text(dir / "a/OsmundelContainer/o/on/one/one-00.dat-$", "partial");
    OneContainer dst(dir / "b/OsmundelContainer");
    ASSERT_EQ(ContainerHandler::create_container(&dst.doc, dst.h), 0);
    // Both containers in one catalog, as the store handler has them.
    xml::handle_t target = xml::NO_HANDLE;
    // A second container element is appended to the source catalog so that both handles come from
    // one document; index [1] is the appended element.
    src.doc.append_h0("store_catalog/store/container");
    src.doc.set_text_h0("store_catalog/store/container/path", (dir / "b/OsmundelContainer").string().c_str());
    src.doc.open_handle_h0(&target, "store_catalog/store/container[1]");
    // copy_container copies the first handle's folder into the second's and keeps the hashed
    // layout. The expected list holds no "-$" file.
    ASSERT_EQ(ContainerHandler::copy_container(&src.doc, src.h, target), 0);
    EXPECT_EQ(files_in(dir / "b/OsmundelContainer"),
              (std::vector<std::string>{"o/on/one/one-00.dat", "t/th/thr/three-00.dat", "t/tw/two/two-00.dat"}));
}
