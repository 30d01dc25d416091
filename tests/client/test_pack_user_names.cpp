// Names of files and folders are the user's own text: every character the file system allows
// (markup characters, quotes, "]]>", non-ASCII, spaces, leading dots) goes into a pack from the
// main window and comes back out unchanged through the real server (":", "?" and "*" among them), as title, as the names in
// the pack's details and as the exported files, byte for byte. A failing upload on that path
// shows its message.
#include "test_tree_view_fixture.h"

#include "client/MainFrame.h"
#include "client/MainFramePackCommands.h"
#include "Sys/SysFile.h"

#include <QMimeData>
#include <QUrl>

#include <memory>
#include <set>

namespace {

namespace fs = std::filesystem;
using view_test::FrameServerTest;

class PackUserNamesTest : public FrameServerTest {
protected:
    // The main frame must be started with start_frame before this is used.
    CMainFramePackCommands& commands() { return *frame_->PackCommands(); }

    // The short names of the files the current pack's details list.
    std::set<std::u16string> detail_names()
    {
        // Needs the current pack opened first; each file is opened in turn and its short name read
        // into a zeroed buffer. A set makes the order of files irrelevant.
        std::set<std::u16string> out;
        int count = 0;
        EXPECT_EQ(DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count), 0);
        for (int i = 0; i < count; ++i) {
            char16_t name[PATH_BUF_UNITS] = {};
            EXPECT_EQ(DataMan::open_cur_pack_file(i), 0);
            EXPECT_EQ(DataMan::get_file_short_name(DataMan::EntryFile::CUR_PACK_FILE, name, PATH_BUF_UNITS), 0);
            out.insert(name);
        }
        return out;
    }
};

struct NameCase {
    const char* label;
    const char* name; // UTF-8
};

// Each label also names the case's own source and export folder, so the labels keep to plain text.
const NameCase kNames[] = {
    {"an element start", "<i>note.txt"},
    {"a tag with an attribute", "<tag attr=\"v\">.txt"},
    {"an ampersand", "Tom & Jerry.txt"},
    {"an entity look-alike", "&amp;&lt;.txt"},
    {"double and single quotes", "say \"hi\" 'there'.txt"},
    {"a cdata end", "x]]>y.txt"},
    {"a cdata start", "<![CDATA[z.txt"},
    {"non-ASCII", "Fjörð ünïcødé ✓ 日本.txt"},
    {"spaces at both ends", "  spaced  .txt "},
    {"a leading dot", ".hidden"},
    {"a greater sign", ">gt"},
    {"a comment look-alike", "<!-- c -->.txt"},
    {"a question mark", "what?.txt"},
    {"a star", "a*b.txt"},
    {"a colon", "a:b.txt"},
    {"all three", "x :?* y"},
};

// After a line naming the file come 300 bytes from (i * 37 + length) & 0xff, so the content
// reaches zero and high bytes and differs with the name's length: a 10-byte name starts 10, 47,
// 84.
std::string content_for(const std::string& name)
{
    std::string s = "content of " + name + "\n";
    for (int i = 0; i < 300; ++i)
        s += char((i * 37 + name.size()) & 0xff);
    return s;
}

TEST_F(PackUserNamesTest, EveryFileNameComesBackUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.label);
        // Each case drops from its own folder, so no file from an earlier case is picked up.
        fs::path src = dir_.path() / "src" / c.label;
        fs::create_directories(src);
        fs::path file = src / fs::u8path(c.name);
        write_file_text(file, content_for(c.name));
        hooks_.message_boxes.clear();
        std::unique_ptr<QMimeData> data(uri_list({file}));
        ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), "")) << get_error_code();
        EXPECT_TRUE(hooks_.message_boxes.empty());
        std::u16string title = utf8_to_u16(c.name);
        // The pack of a single dropped file is looked up by that file's name as title; an empty id
        // means no such pack.
        std::string id = pack_titled(title);
        ASSERT_FALSE(id.empty()) << "no pack titled with the name";
        ASSERT_EQ(DataMan::select_pack(id.c_str()), 0);
        ASSERT_EQ(DataMan::open_cur_pack(), 0);
        EXPECT_EQ(detail_names(), std::set<std::u16string>{title});
        fs::path out = dir_.path() / "out" / c.label;
        fs::create_directories(out);
        ASSERT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0) << get_error_code();
        std::map<std::string, std::string> expected{{fs::u8path(c.name).string(), content_for(c.name)}};
        // files_below maps paths to contents, so a single entry equal to expected proves both the
        // name and every byte.
        EXPECT_EQ(files_below(out), expected);
        // Each case's pack is deleted once checked, before the next name is dropped.
        DataMan::delete_cur_pack();
    }
}

TEST_F(PackUserNamesTest, AFolderOfMarkupNamesComesBackUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(start_frame());
    fs::path folder = dir_.path() / "src" / fs::u8path("<Folder> & \"Co\" ]]>");
    // Every name gives a file and a "name dir" folder holding a file of the same name, so the 16
    // names make the 32 files counted below.
    for (const NameCase& c : kNames) {
        fs::create_directories(folder / fs::u8path(c.name + std::string(" dir")));
        write_file_text(folder / fs::u8path(c.name), content_for(c.name));
        write_file_text(folder / fs::u8path(c.name + std::string(" dir")) / fs::u8path(c.name), c.label);
    }
    std::unique_ptr<QMimeData> data(uri_list({folder}));
    ASSERT_TRUE(commands().UploadDroppedFiles(data.get(), "")) << get_error_code();
    EXPECT_TRUE(hooks_.message_boxes.empty());
    std::string id = pack_titled(utf8_to_u16("<Folder> & \"Co\" ]]>"));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(DataMan::select_pack(id.c_str()), 0);
    ASSERT_EQ(DataMan::open_cur_pack(), 0);
    int count = 0;
    DataMan::get_entry_file_count(DataMan::Entry::CUR_PACK, &count);
    EXPECT_EQ(count, int(2 * std::size(kNames)));
    fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    ASSERT_EQ(frame_->ExportPackToFolder(utf8_to_u16(out.string())), 0) << get_error_code();
    // The export recreates the folder under out by its own name, and the two whole trees must
    // match.
    EXPECT_EQ(files_below(out / folder.filename()), files_below(folder));
}

TEST_F(PackUserNamesTest, ANameThePackRefusesIsToldAndLeavesNothing)
{
    // Only a control character keeps a name out of a pack; the message names the file.
    ASSERT_NO_FATAL_FAILURE(start_frame());
    struct Case {
        const char* label;
        std::vector<std::string> names; // the first is dropped; any further ones go inside it as a folder
        const char* named;               // the name the message shows
    } cases[] = {
        {"a control character inside a dropped folder", {"Folder", "fine.txt", "tab\there.txt"}, "tab\there.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path src = dir_.path() / "refused" / c.label;
        fs::create_directories(src);
        fs::path dropped = src / c.names[0];
        // A single name is dropped as a file; more names make the first a folder holding the rest.
        if (c.names.size() == 1) {
            write_file_text(dropped, "text");
        } else {
            fs::create_directories(dropped);
            for (std::size_t i = 1; i < c.names.size(); ++i)
                write_file_text(dropped / c.names[i], "text");
        }
        // Comparing the pack count before and after shows that a refused upload leaves no partial
        // pack behind.
        std::size_t before = packs().size();
        hooks_.message_boxes.clear();
        std::unique_ptr<QMimeData> data(uri_list({dropped}));
        EXPECT_FALSE(commands().UploadDroppedFiles(data.get(), ""));
        std::vector<std::u16string> texts = client_server_test::box_texts(hooks_);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(utf8_to_u16(c.named)), std::u16string::npos) << u16_to_utf8(texts[0]);
        EXPECT_NE(texts[0].find(u"control character"), std::u16string::npos) << u16_to_utf8(texts[0]);
        EXPECT_EQ(packs().size(), before);
    }
}

} // namespace
