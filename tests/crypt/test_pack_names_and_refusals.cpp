// A pack and this file system: every name the file system holds (":", "?", "*" and the markup
// characters among them) packs and comes back unchanged, and when the system refuses to let a
// source be read or a target be written the message names the file and the system's reason
// instead of a compress error. Run as root, the refusals are met as the unprivileged "nobody".
#include "compress_test_support.h"

#include "Crypt/Pack.h"
#include "Crypt/PackParts.h"
#include "RecordingUiHooks.h"
#include "Sys/OwnFile.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace compress_test;
using coder_test::text_bytes;
namespace fs = std::filesystem;

namespace {

const char* const NAMES_KEY = "pack names test key 0123456789";

const RcStringRow kNameRows[] = {
    {10101, "Operation failed", "Operation failed"},
    {10502, "Compress error (%s)", "Compress error (%s)"},
    {10503, "Compress error (%s)", "Compress error (%s)"},
    {10505, "Compress error (%s)", "Compress error (%s)"},
    {10511, "File %s not exist.", "File %s not exist."},
    {10332, "Can't read %s: %s. Check that you may read it, or leave it out.", "-"},
    {10333, "Can't write %s: %s. Choose a folder you may write to.", "-"},
    {PACK_NAME_TOO_LONG_MESSAGE,
     "%s\ncannot be made: its name %s is %d bytes long, and the file system of that folder takes names of at most %d "
     "bytes. Unpack the pack into a folder on a file system that takes longer names.",
     "-"},
    {COMPRESS_NO_PENDING_NAME,
     "%s\nwas not unpacked: it is written first beside its place under a name of the program's own ending in "
     "\".part\", and the %d such names tried are all taken by other files, which were left as they are. Move away "
     "the files ending in \".part\" in that folder that no program is writing, and try again.",
     "-"},
};

// While it lives, the process acts as "nobody" when it runs as root, so that file modes bind.
class AsUnprivileged {
public:
    AsUnprivileged()
    {
        if (::geteuid() == 0) {
            dropped_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
        }
    }
    ~AsUnprivileged()
    {
        if (dropped_) {
            (void)::seteuid(0);
            (void)::setegid(0);
        }
    }

private:
    bool dropped_ = false;
};

class PackNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_table_ = rc_installed_table();
        rc_install_table(kNameRows, sizeof kNameRows / sizeof *kNameRows);
        // Everything below is reachable for the unprivileged user; the work folder holds the
        // pack's temporary body.
        fs::permissions(dir.path(), fs::perms::all);
        fs::create_directories(dir / "work");
        fs::permissions(dir / "work", fs::perms::all);
        get_work_dir(saved_work_, PATH_BUF_UNITS);
        ASSERT_EQ(set_work_dir(U(dir / "work").c_str()), 0);
    }
    void TearDown() override
    {
        set_work_dir(saved_work_);
        rc_install_table(saved_table_.rows, saved_table_.count);
    }

    void make_list(xml& list, const std::vector<fs::path>& items)
    {
        list.create_h0("filelist");
        list.set_text_h0("filelist/title", "Names");
        list.set_text_h0("filelist/owner", "tester");
        list.set_int_h0("filelist/compress", COMPRESS_LZSS);
        for (const fs::path& p : items) {
            list.append_h0("filelist/file");
            list.set_text_h0("filelist/file/fullfilename", p.string().c_str());
        }
    }

    TempDir dir;
    ScopedRecordingHooks hooks;
    RcTableView saved_table_{};
    char16_t saved_work_[PATH_BUF_UNITS] = {};
};

// Makes the pack at path with one file, source, under the name stored, coded by method; 0 when
// made, else the error code.
int make_one_file_pack(const fs::path& pack, const fs::path& source, const std::string& stored, int method)
{
    Pack p;
    if (p.begin_pack(U(pack).c_str(), "Names", "tester", NAMES_KEY) ||
        p.add_file(U(source).c_str(), utf8_to_u16(stored).c_str(), {}, method) || p.end_pack(method, {}))
        return get_error_code() ? get_error_code() : 1;
    return 0;
}

// base with folders of up to 200 characters below it, until base/name is room UTF-16 units
// shorter than the program's path limit.
fs::path folder_leaving(fs::path base, const std::string& name, std::size_t room)
{
    const std::size_t name_units = utf8_to_u16(name).size() + 1;
    while (utf8_to_u16(base.string()).size() + name_units + room < PATH_MAX_UNITS) {
        const std::size_t left = PATH_MAX_UNITS - room - name_units - utf8_to_u16(base.string()).size() - 1;
        base /= std::string(std::min<std::size_t>(200, left), 'd');
    }
    return base;
}

// Files of another's, holding "theirs", in out under the next count names after pending, the
// name a record's file was seen written under ("<name>.~<process>_<n>.part"); empty when
// pending is no such name.
std::vector<fs::path> put_in_the_way(const fs::path& out, const std::string& pending, unsigned count)
{
    std::vector<fs::path> made;
    const std::size_t mark = pending.rfind('_');
    if (mark == std::string::npos)
        return made;
    const unsigned seen = unsigned(std::stoul(pending.substr(mark + 1)));
    for (unsigned next = seen + 1; next <= seen + count; ++next) {
        made.push_back(out / (pending.substr(0, mark + 1) + std::to_string(next) + ".part"));
        write_bytes(made.back(), {'t', 'h', 'e', 'i', 'r', 's'});
    }
    return made;
}

// Unpacks pack (one file, named name) into out on one thread and gives the name its file takes
// while it is written, as seen at a report of its position; empty when none was seen.
std::string pending_name_seen(const fs::path& pack, const fs::path& out, const std::string& name)
{
    std::string pending;
    Pack x;
    x.set_workers(1);
    ProgressFn watch = [&](unsigned code, const char16_t*, int64_t) {
        if (code == PROGRESS_ITEM_POS && pending.empty() && fs::exists(out))
            for (auto& e : fs::directory_iterator(out))
                if (e.path().filename() != name)
                    pending = e.path().filename().string();
        return true;
    };
    EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, watch), 0) << get_error_code();
    return pending;
}

// What the tests of long and pending names pack: a source file of size bytes of text (seeded by
// seed) in dir/src, and a name as long as the file system takes, 85 characters of three bytes
// (255 bytes).
struct NameSetUp {
    fs::path source;
    std::string name_at_limit;
};
NameSetUp name_set_up(const fs::path& dir, std::size_t size, int seed)
{
    NameSetUp s{dir / "src" / "in.txt", {}};
    for (int i = 0; i < 85; ++i)
        s.name_at_limit += "\xe6\x96\x87";
    fs::create_directories(s.source.parent_path());
    write_bytes(s.source, text_bytes(size, seed));
    return s;
}

TEST_F(PackNamesTest, EveryNameThisFileSystemHoldsPacksAndComesBackUnchanged)
{
    const std::vector<std::string> names = {
        "a:b.txt", "what?.txt", "star*.txt", "C:x", "all :?* <|> \"here\".txt", "dir:1/in?ner/deep*.bin",
    };
    fs::path src = dir / "src";
    std::map<std::string, Bytes> sent;
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::create_directories((src / names[i]).parent_path());
        sent[names[i]] = text_bytes(200 + i, int(i));
        write_bytes(src / names[i], sent[names[i]]);
    }
    std::vector<fs::path> items;
    for (auto& e : fs::directory_iterator(src))
        items.push_back(e.path());
    xml list;
    make_list(list, items);
    fs::path pack = dir / "names.pack";
    Pack p;
    ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), NAMES_KEY, {}), 0) << get_error_code();
    EXPECT_TRUE(hooks.message_boxes.empty());
    Pack x;
    ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), NAMES_KEY, {}), 0) << get_error_code();
    std::map<std::string, Bytes> back;
    for (auto& e : fs::recursive_directory_iterator(dir / "out"))
        if (e.is_regular_file())
            back[fs::relative(e.path(), dir / "out").string()] = read_bytes(e.path());
    EXPECT_EQ(back, sent);
}

TEST_F(PackNamesTest, ARefusedSourceOrTargetIsNamedWithTheSystemsReason)
{
    // A pack of one file to unpack, and a source no one but its owner may read.
    fs::path src = dir / "src";
    fs::create_directories(src);
    fs::permissions(src, fs::perms::all);
    write_bytes(src / "fine.txt", text_bytes(300, 1));
    fs::permissions(src / "fine.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write_bytes(src / "secret.txt", text_bytes(300, 2));
    fs::path pack = dir / "fine.pack";
    {
        xml list;
        make_list(list, {src / "fine.txt"});
        Pack p;
        ASSERT_EQ(p.create_from_file_list(&list, U(pack).c_str(), NAMES_KEY, {}), 0);
        fs::permissions(pack, fs::perms::all);
    }
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const bool was_root = ::geteuid() == 0;
    if (!was_root)
        fs::permissions(src / "secret.txt", fs::perms::none);
    else
        fs::permissions(src / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);

    // One thread or several: the same message.
    using Run = std::function<int(unsigned workers)>;
    auto pack_of = [&](std::vector<fs::path> items) -> Run {
        return [this, items](unsigned workers) {
            xml list;
            make_list(list, items);
            Pack p;
            p.set_workers(workers);
            return p.create_from_file_list(&list, U(dir / "work" / "secret.pack").c_str(), NAMES_KEY, {});
        };
    };
    struct Case {
        const char* name;
        Run run;
        fs::path named; // the file the message names
    } cases[] = {
        {"an unreadable source", pack_of({src / "secret.txt"}), src / "secret.txt"},
        {"an unreadable source beside a readable one", pack_of({src / "fine.txt", src / "secret.txt"}),
         src / "secret.txt"},
        {"a target folder that may not be written",
         [&](unsigned workers) {
             Pack x;
             x.set_workers(workers);
             return x.extract_pack(U(pack).c_str(), U(dir / "locked" / "out").c_str(), NAMES_KEY, {});
         },
         dir / "locked" / "out" / "fine.txt"},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            hooks.clear();
            int rc = 0;
            {
                AsUnprivileged as;
                rc = c.run(workers);
            }
            EXPECT_EQ(rc, 1) << c.name;
            ASSERT_EQ(hooks.message_boxes.size(), 1u) << c.name;
            const std::string text = u16_to_utf8(hooks.message_boxes[0].text);
            EXPECT_NE(text.find(c.named.string()), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find("Permission denied"), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.find("Compress error"), std::string::npos) << c.name << ": " << text;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "locked" / "out"));
    EXPECT_FALSE(fs::exists(dir / "work" / "secret.pack"));
}

// A file named as long as the file system allows comes back, new or replacing a file of that
// name, on one thread or several, and nothing else is left beside it. A stored name longer than
// that is refused with a message that names it and the limit, and nothing is left.
TEST_F(PackNamesTest, ANameAtTheFileSystemsLimitComesBackAndALongerOneIsNamedInTheRefusal)
{
    const NameSetUp set_up = name_set_up(dir.path(), 700, 3);
    const std::string& cjk = set_up.name_at_limit;
    auto pack_named = [&](const std::string& stored) {
        fs::path pack = dir / "work" / "long.pack";
        Pack p;
        EXPECT_EQ(p.begin_pack(U(pack).c_str(), "Long", "tester", NAMES_KEY), 0);
        EXPECT_EQ(p.add_file(U(set_up.source).c_str(), utf8_to_u16(stored).c_str(), {}, COMPRESS_LZSS), 0);
        EXPECT_EQ(p.end_pack(COMPRESS_LZSS, {}), 0) << get_error_code();
        return pack;
    };
    struct Case {
        const char* what;
        std::string name;
        bool existing; // a file of that name is there already
    } cases[] = {
        {"255 bytes of three-byte characters, new", cjk, false},
        {"255 bytes of three-byte characters, replacing a file", cjk, true},
        {"255 bytes of ASCII, new", std::string(251, 'a') + ".txt", false},
        {"255 bytes of ASCII, replacing a file", std::string(251, 'a') + ".txt", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(c.name.size(), 255u) << c.what;
        const fs::path pack = pack_named(c.name);
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            const fs::path out = dir / ("out-" + std::to_string(++n));
            fs::create_directories(out);
            if (c.existing)
                write_bytes(out / c.name, text_bytes(10, 9));
            hooks.clear();
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, {}), 0) << c.what;
            EXPECT_TRUE(hooks.message_boxes.empty()) << c.what;
            EXPECT_EQ(read_bytes(out / c.name), text_bytes(700, 3)) << c.what;
            std::size_t names = 0;
            for (auto& e : fs::directory_iterator(out))
                names += e.path() != out / c.name ? 1 : 0;
            EXPECT_EQ(names, 0u) << c.what << ": nothing else beside it";
        }
    }
    const std::string longer = cjk + "\xe6\x96\x87";
    const fs::path pack = pack_named(longer);
    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        const fs::path out = dir / ("out-" + std::to_string(++n));
        fs::create_directories(out);
        hooks.clear();
        Pack x;
        x.set_workers(workers);
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, {}), 1);
        ASSERT_EQ(hooks.message_boxes.size(), 1u);
        const std::string text = u16_to_utf8(hooks.message_boxes[0].text);
        EXPECT_NE(text.find((out / longer).string()), std::string::npos) << text;
        EXPECT_NE(text.find("is 258 bytes long"), std::string::npos) << text;
        EXPECT_NE(text.find("at most 255 bytes"), std::string::npos) << text;
        EXPECT_EQ(text.find("Compress error"), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(out)) << "nothing is left in the folder";
    }
}

} // namespace

namespace {

// Names at the file system's limit in every width of character, in folders of the pack as well
// as in its files, and a file whose whole path just fits the program's path limit: each comes
// back under its own name with nothing beside it; a folder's name longer than the limit is
// refused with a message that names it, its length and the limit, and nothing is left.
TEST_F(PackNamesTest, NamesAtTheLimitInEveryCharacterWidthAndPlaceComeBack)
{
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const NameSetUp set_up = name_set_up(dir.path(), 700, 3);
    const std::string two = repeat("\xc3\xa1", 127) + "x";          // 255 bytes, 128 characters
    const std::string& three = set_up.name_at_limit;                // 255 bytes
    const std::string four = repeat("\xf0\x9f\x93\x81", 63) + "abc"; // 255 bytes, 66 characters
    const std::string over = three + "\xe6\x96\x87";              // 258 bytes
    struct Case {
        const char* what;
        std::string stored;   // the name in the pack
        std::size_t room = 0; // when not 0: the target folder's path is made this many UTF-16 units
                              // shorter than the program's path limit
        const char* refused = nullptr; // the name the refusal gives, when it is refused
    } cases[] = {
        {"255 bytes of two-byte characters", two},
        {"255 bytes of four-byte characters", four},
        {"a folder of 255 bytes holding a file of 255 bytes", three + "/" + two},
        {"a short name whose whole path just fits the program's limit", "a.txt", 8},
        {"a long name whose whole path just fits the program's limit", three, 5},
        {"a folder's name of 258 bytes", over + "/in.txt", 0, "is 258 bytes long"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pack = dir / "work" / "limit.pack";
        ASSERT_EQ(make_one_file_pack(pack, set_up.source, c.stored, COMPRESS_LZSS), 0);
        fs::path out = dir / ("limit-" + std::to_string(++n));
        if (c.room) {
            out = folder_leaving(out, c.stored, c.room);
            ASSERT_EQ(utf8_to_u16((out / c.stored).string()).size() + c.room, PATH_MAX_UNITS);
        }
        fs::create_directories(out);
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            hooks.clear();
            fs::remove_all(out);
            fs::create_directories(out);
            Pack x;
            x.set_workers(workers);
            const int rc = x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, {});
            if (!c.refused) {
                EXPECT_EQ(rc, 0) << get_error_code();
                EXPECT_TRUE(hooks.message_boxes.empty())
                    << (hooks.message_boxes.empty() ? "" : u16_to_utf8(hooks.message_boxes[0].text));
                EXPECT_EQ(read_bytes(out / c.stored), text_bytes(700, 3));
                std::size_t files = 0;
                for (auto& e : fs::recursive_directory_iterator(out))
                    files += e.is_regular_file() ? 1 : 0;
                EXPECT_EQ(files, 1u) << "nothing else beside it";
            } else {
                EXPECT_EQ(rc, 1);
                ASSERT_EQ(hooks.message_boxes.size(), 1u);
                const std::string text = u16_to_utf8(hooks.message_boxes[0].text);
                EXPECT_NE(text.find(c.refused), std::string::npos) << text;
                EXPECT_NE(text.find("at most 255 bytes"), std::string::npos) << text;
                EXPECT_TRUE(fs::is_empty(out)) << "nothing is left in the folder";
            }
        }
    }
}

} // namespace

namespace {

// The file a record is written to first takes a name of the program's beside the target. A file
// that already carries such a name (one an earlier run left when it stopped, or another
// program's) is not the program's to replace or to trip over: it stays as it is, and the record
// comes back under its own name all the same, with a short name and with one at the limit.
TEST_F(PackNamesTest, AFileUnderThePendingNameStaysAndTheRecordComesBackAllTheSame)
{
    const NameSetUp set_up = name_set_up(dir.path(), 200000, 5);
    const std::string& cjk = set_up.name_at_limit;
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"a short name", "notes.txt"},
        {"255 bytes of three-byte characters", cjk},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pack = dir / "work" / "pending.pack";
        ASSERT_EQ(make_one_file_pack(pack, set_up.source, c.name, COMPRESS_STORED), 0);
        // A first unpacking shows the name its file takes while it is written.
        const std::string pending = pending_name_seen(pack, dir / ("probe-" + std::to_string(++n)), c.name);
        // The names the next unpackings' files take are there already.
        const fs::path out = dir / ("pending-" + std::to_string(n));
        fs::create_directories(out);
        const std::vector<fs::path> theirs = put_in_the_way(out, pending, 8);
        ASSERT_FALSE(theirs.empty()) << "the pending name was seen: " << pending;
        hooks.clear();
        Pack x;
        x.set_workers(1);
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, {}), 0)
            << (hooks.message_boxes.empty() ? "" : u16_to_utf8(hooks.message_boxes[0].text));
        EXPECT_EQ(read_bytes(out / c.name), text_bytes(200000, 5));
        for (const fs::path& f : theirs)
            EXPECT_EQ(read_bytes(f), (Bytes{'t', 'h', 'e', 'i', 'r', 's'})) << f.filename();
    }
}

} // namespace

namespace {

// The name a record's file is written under before it takes its own: within the file system's
// name limit, within the program's path limit where a cut of the target's name can make it so
// (at least the first character stays), and never a name another file has. When every name
// tried is taken, the message names the file and the number of names tried; the files in the way
// stay as they are and nothing of the record is left.
TEST_F(PackNamesTest, ThePendingNameFitsTheLimitsAndNeverTakesAnotherFilesName)
{
    const NameSetUp set_up = name_set_up(dir.path(), 200000, 7);
    const std::string& cjk = set_up.name_at_limit;
    const Bytes theirs{'t', 'h', 'e', 'i', 'r', 's'};
    struct Case {
        const char* what;
        std::string name;
        std::size_t room = 0;   // when not 0: the whole path is this many UTF-16 units short of the limit
        bool all_taken = false; // every pending name the unpacking tries is taken already
        std::size_t cut_to = 0; // when not 0: the pending name keeps this many bytes of the name
    } cases[] = {
        {"a long name at the path limit: its pending name is cut to fit it", cjk, 5, false, 0},
        {"a short name at the path limit: the first character stays", "a.txt", 8, false, 1},
        {"every pending name of a short name is taken", "notes.txt", 0, true},
        {"every pending name of a name at the limit is taken", cjk, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pack = dir / "work" / "pending-names.pack";
        ASSERT_EQ(make_one_file_pack(pack, set_up.source, c.name, COMPRESS_STORED), 0);
        fs::path out = dir / ("names-" + std::to_string(++n));
        if (c.room) {
            out = folder_leaving(out, c.name, c.room);
            ASSERT_EQ(utf8_to_u16((out / c.name).string()).size() + c.room, PATH_MAX_UNITS);
        }
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(workers);
            fs::remove_all(out);
            fs::create_directories(out);
            // An unpacking shows the name its file takes while it is written.
            const std::string pending = pending_name_seen(pack, out, c.name);
            if (pending.empty()) {
                ADD_FAILURE() << "the pending name was not seen";
                continue;
            }
            EXPECT_LE(pending.size(), 255u);
            if (c.room && !c.cut_to)
                EXPECT_LT(utf8_to_u16((out / pending).string()).size(), PATH_MAX_UNITS) << pending;
            if (c.cut_to)
                EXPECT_EQ(pending.substr(0, c.cut_to + 2), c.name.substr(0, c.cut_to) + ".~") << pending;
            if (!c.all_taken)
                continue;
            fs::remove_all(out);
            fs::create_directories(out);
            const std::vector<fs::path> in_the_way = put_in_the_way(out, pending, COMPRESS_PENDING_NAME_TRIES);
            ASSERT_FALSE(in_the_way.empty()) << pending;
            hooks.clear();
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), NAMES_KEY, {}), 1);
            ASSERT_EQ(hooks.message_boxes.size(), 1u);
            const std::string text = u16_to_utf8(hooks.message_boxes[0].text);
            EXPECT_NE(text.find((out / c.name).string() + "\nwas not unpacked"), std::string::npos) << text;
            EXPECT_NE(text.find("the " + std::to_string(COMPRESS_PENDING_NAME_TRIES) + " such names"), std::string::npos)
                << text;
            for (const fs::path& f : in_the_way)
                EXPECT_EQ(read_bytes(f), theirs) << f.filename();
            EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(out), fs::directory_iterator())),
                      in_the_way.size())
                << "nothing of the record is left";
        }
    }
}

} // namespace

namespace {

// A file of the unpacking's is taken aside from under its name only when it is that very file
// (device, inode and handle): a file of the same bytes or a link put under the name instead, also
// one written there after the file was removed and given its inode number, is put back under it
// as it was, and a name with nothing under it moves nothing. Nothing else is left beside.
TEST_F(PackNamesTest, AFileIsTakenAsideOnlyWhenItIsTheVeryFileCompared)
{
    enum class Under { SAME, COPY, LINK, NOTHING, ANEW };
    struct Case {
        const char* what;
        Under under;
        OwnAside result;
    } cases[] = {
        {"the very file is under the name", Under::SAME, OwnAside::SAME},
        {"another file of the same bytes is under the name", Under::COPY, OwnAside::PUT_BACK},
        {"a link to the file is under the name", Under::LINK, OwnAside::PUT_BACK},
        {"nothing is under the name", Under::NOTHING, OwnAside::NOT_MOVED},
        {"the file was removed and another of the same bytes written under the name, given the inode number "
         "it had",
         Under::ANEW, OwnAside::PUT_BACK},
    };
    const Bytes mine{'m', 'i', 'n', 'e'};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / ("aside-" + std::to_string(++n));
        fs::create_directories(folder);
        write_bytes(folder / "file.txt", mine);
        UniqueFd made(::open((folder / "file.txt").c_str(), O_RDONLY | O_CLOEXEC));
        const FileId id = file_id_of_fd(made.fd());
        made.reset();
        ASSERT_TRUE(id.known());
        if (c.under == Under::ANEW)
            rewrite_under_freed_number(folder / "file.txt", std::string(mine.begin(), mine.end()));
        else if (c.under != Under::SAME)
            fs::rename(folder / "file.txt", folder / "moved.txt");
        if (c.under == Under::COPY)
            fs::copy_file(folder / "moved.txt", folder / "file.txt");
        if (c.under == Under::LINK)
            fs::create_symlink(folder / "moved.txt", folder / "file.txt");
        const std::set<std::string> before = names_in(folder);
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd.is_open());
        std::string aside;
        errno = 0;
        const OwnAside got = move_aside_if_same(fd.fd(), "file.txt", id, &aside);
        const int error = errno;
        EXPECT_EQ(int(got), int(c.result));
        if (c.result == OwnAside::SAME) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "file.txt")));
            EXPECT_EQ(read_bytes(folder / aside), mine) << aside;
            EXPECT_EQ(names_in(folder), (std::set<std::string>{aside}));
            continue;
        }
        if (c.result == OwnAside::NOT_MOVED)
            EXPECT_EQ(error, ENOENT);
        EXPECT_EQ(names_in(folder), before) << "what was there is there as it was, and nothing beside";
        EXPECT_EQ(fs::is_symlink(folder / "file.txt"), c.under == Under::LINK);
        EXPECT_EQ(read_bytes(folder / (c.under == Under::ANEW ? "file.txt" : "moved.txt")), mine);
    }
}

} // namespace
