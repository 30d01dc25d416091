// Document files: the four stored forms, the layer checks on loading, safe replacement of the
// previous file, damaged files and the text forms of write_file.
#include "docfiles_test_support.h"

#include "Crypt/AesFile.h"
#include "Crypt/Compress.h"
#include "Sys/OwnFile.h"
#include "Sys/SysError.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/XmlFiles.h"
#include "xml/xml.h"
#include "XmlTestSupport.h"

#include <gmock/gmock.h>

#include <fstream>
#include <algorithm>
#include <atomic>
#include <thread>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace docfiles_test;
namespace fs = std::filesystem;

using xml_test::compact;

namespace {

const char* const KEY = "document key";

// A document of some size with names and texts that need escaping.
void make_doc(xml& d, int items)
{
    d.create_h0("KeyFile");
    d.set_text_h0("KeyFile/owner", "\xc3\x81rp\xc3\xa1\x64 <&> \"q\"");
    for (int i = 0; i < items; ++i) {
        d.append_h0("KeyFile/item");
        d.set_int_h0("KeyFile/item/id", i);
        d.set_text_h0("KeyFile/item/text", ("value number " + std::to_string(i) + " of the list").c_str());
    }
}

std::string trace_text()
{
    auto p = fs::temp_directory_path() / ("osmtest-trace-" + std::to_string(getpid()) + ".log");
    return fs::exists(p) ? read_file_text(p) : std::string();
}

// This process's temporary files (other test processes may share the folder).
std::set<std::string> own_temp_files()
{
    char16_t w[PATH_BUF_UNITS];
    EXPECT_EQ(get_work_dir(w, PATH_BUF_UNITS), 0);
    std::set<std::string> mine;
    const std::string prefix = std::to_string(getpid()) + "_";
    for (const std::string& n : names_in(u16_to_utf8(w)))
        if (n.rfind(prefix, 0) == 0)
            mine.insert(n);
    return mine;
}

// The flags a test can save with: the compressed forms need PPMd.
std::vector<unsigned> save_flags()
{
    std::vector<unsigned> f = {0, xml::SAVE_ENCRYPT};
    if (ppmd_available()) {
        f.push_back(xml::SAVE_COMPRESS);
        f.push_back(xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT);
    }
    return f;
}

// A layered file made directly with the Crypt functions (any compression method).
void make_layered(const fs::path& dir, xml& d, const fs::path& target, bool compress, bool encrypt, int method,
                  const char* key)
{
    ASSERT_EQ(d.write_file_h0(U(dir / "layer.plain").c_str(), 0), 0);
    fs::path current = dir / "layer.plain";
    if (compress) {
        ASSERT_EQ(compress_file(U(current).c_str(), U(dir / "layer.pcm").c_str(), nullptr, {}, method), 0);
        current = dir / "layer.pcm";
    }
    if (encrypt) {
        ASSERT_EQ(aes_encrypt_file(U(current).c_str(), U(dir / "layer.enc").c_str(), key), 0);
        current = dir / "layer.enc";
    }
    fs::copy_file(current, target, fs::copy_options::overwrite_existing);
}

class XmlFilesTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(XmlFilesTest, EveryFormLoadsBack)
{
    xml doc;
    make_doc(doc, 2000); // well above the staging and coder buffers
    const std::string expected = compact(doc);
    auto before = own_temp_files();
    for (unsigned flags : save_flags()) {
        SCOPED_TRACE(flags);
        fs::path file = dir / ("doc" + std::to_string(flags) + ".xml");
        ASSERT_EQ(doc.save_h0(U(file).c_str(), flags, KEY), 0) << get_error_code();
        std::string head = read_file_text(file).substr(0, 10);
        EXPECT_EQ(head.rfind((flags & xml::SAVE_ENCRYPT) ? "<crypt>" : (flags ? "<compress>" : "<KeyFile>"), 0), 0u)
            << head;
        xml back;
        xml::handle_t h = 99;
        ASSERT_EQ(back.load_from_encrypted_file(&h, U(file).c_str(), "KeyFile", KEY), 0) << get_error_code();
        EXPECT_EQ(h, 0);
        EXPECT_EQ(compact(back), expected);
    }
    // Compressed layers of the other methods load too.
    for (int method : {COMPRESS_STORED, COMPRESS_LZSS, COMPRESS_LZARI}) {
        for (bool encrypt : {false, true}) {
            make_layered(dir.path(), doc, dir / "layered.xml", true, encrypt, method, KEY);
            xml back;
            ASSERT_EQ(back.load_from_encrypted_file_h0(U(dir / "layered.xml").c_str(), nullptr, KEY), 0);
            EXPECT_EQ(compact(back), expected);
        }
    }
    // No temporary file is left in the working folder.
    EXPECT_EQ(own_temp_files(), before);
}

TEST_F(XmlFilesTest, LayerChecksOnLoading)
{
    xml doc;
    make_doc(doc, 3);
    fs::path plain = dir / "plain.xml", enc = dir / "enc.xml", comp = dir / "comp.xml";
    ASSERT_EQ(doc.save_h0(U(plain).c_str(), 0, nullptr), 0);
    ASSERT_EQ(doc.save_h0(U(enc).c_str(), xml::SAVE_ENCRYPT, KEY), 0);
    make_layered(dir.path(), doc, comp, true, false, COMPRESS_LZSS, nullptr);

    struct Case {
        const char* label;
        fs::path file;
        const char* expected_root;
        const char* key;
        unsigned options;
        int code; // 0: loads
        const char* traced;
    } cases[] = {
        {"encrypted required and given", enc, "KeyFile", KEY, xml::LOAD_REQUIRE_ENCRYPTED, 0, nullptr},
        {"plain refused when encryption is required", plain, "KeyFile", KEY, xml::LOAD_REQUIRE_ENCRYPTED,
         err::BAD_DATA, "Not encrypted"},
        {"compressed only refused when encryption is required", comp, "KeyFile", nullptr,
         xml::LOAD_REQUIRE_ENCRYPTED, err::BAD_DATA, "Not encrypted"},
        {"another root", plain, "Settings", nullptr, 0, err::BAD_DATA, "xml root error (expected=Settings,actual=KeyFile)"},
        {"wrong key", enc, "KeyFile", "not the key", 0, -1, "Decrypt error (file="},
        {"built-in key for a keyed file", enc, "KeyFile", nullptr, 0, -1, "Decrypt error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        xml back;
        back.create_h0("old");
        int rc = back.load_from_encrypted_file_h0(U(c.file).c_str(), c.expected_root, c.key, c.options);
        if (c.code == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(compact(back), compact(doc));
            continue;
        }
        EXPECT_EQ(rc, 1);
        if (c.code > 0) {
            EXPECT_EQ(get_error_code(), c.code);
        }
        EXPECT_FALSE(back.is_valid_h0()); // left empty
        EXPECT_THAT(trace_text(), ::testing::HasSubstr(c.traced));
    }

    // A plain document whose root happens to be "crypt" fails in the decryption.
    write_file_text(dir / "fake.xml", "<crypt><method/>AES<size/>10</crypt>");
    xml back;
    EXPECT_EQ(back.load_from_encrypted_file_h0(U(dir / "fake.xml").c_str(), nullptr, KEY), 1);
    EXPECT_FALSE(back.is_valid_h0());

    // A file that cannot be read keeps the document.
    back.create_h0("kept");
    EXPECT_EQ(back.load_from_encrypted_file_h0(U(dir / "missing.xml").c_str(), nullptr, KEY), 1);
    EXPECT_TRUE(back.is_valid_h0());
}

TEST_F(XmlFilesTest, DamagedFilesFailCleanly)
{
    // Every layered form carries a checksum: a file cut short or with a byte changed fails and
    // leaves an empty document and no temporary file. (A plain document has no checksum.)
    xml doc;
    make_doc(doc, 500);
    auto before = own_temp_files();
    std::vector<std::string> files;
    for (unsigned flags : save_flags()) {
        if (flags == 0)
            continue;
        ASSERT_EQ(doc.save_h0(U(dir / "d.xml").c_str(), flags, KEY), 0);
        files.push_back(read_file_text(dir / "d.xml"));
    }
    for (bool encrypt : {false, true}) {
        make_layered(dir.path(), doc, dir / "d.xml", true, encrypt, COMPRESS_LZSS, KEY);
        files.push_back(read_file_text(dir / "d.xml"));
    }
    for (const std::string& good : files) {
        std::string flipped = good;
        flipped[good.size() - 20] ^= 0x21;
        for (const std::string& bad : {good.substr(0, good.size() / 2), good.substr(0, 30), flipped}) {
            SCOPED_TRACE(good.substr(0, 10) + " / " + std::to_string(bad.size()));
            fs::path file = dir / "d.xml";
            write_file_text(file, bad);
            xml back;
            back.create_h0("old");
            EXPECT_EQ(back.load_from_encrypted_file_h0(U(file).c_str(), "KeyFile", KEY), 1);
            EXPECT_FALSE(back.is_valid_h0());
            EXPECT_EQ(read_file_text(file), bad); // loading never changes the file
        }
    }
    EXPECT_EQ(own_temp_files(), before);
}

TEST_F(XmlFilesTest, FailedSaveKeepsThePreviousFile)
{
    xml small, big;
    make_doc(small, 2);
    make_doc(big, 20000); // about 1 MB
    fs::path sub = dir / "docs";
    fs::create_directories(sub);
    fs::path file = sub / "doc.xml";
    for (unsigned flags : save_flags()) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(small.save_h0(U(file).c_str(), flags, KEY), 0);
        const std::string old = read_file_text(file);
        {
            FileSizeLimit limit(64 * 1024);
            EXPECT_EQ(big.save_h0(U(file).c_str(), flags, KEY), 1);
        }
        EXPECT_EQ(read_file_text(file), old);
        EXPECT_EQ(names_in(sub), std::set<std::string>{"doc.xml"});
        xml back;
        ASSERT_EQ(back.load_from_encrypted_file_h0(U(file).c_str(), "KeyFile", KEY), 0);
        EXPECT_EQ(compact(back), compact(small));
    }
    // A target that is a folder is refused and left alone.
    fs::create_directories(sub / "folder.xml");
    EXPECT_EQ(small.write_file_h0(U(sub / "folder.xml").c_str(), 0), 1);
    EXPECT_TRUE(fs::is_directory(sub / "folder.xml"));
    EXPECT_EQ(names_in(sub), (std::set<std::string>{"doc.xml", "folder.xml"}));
}

// A replacement not committed takes away only the file it made: another program that moves the
// new file aside and puts one of its own under the temporary name keeps that file, whichever way
// the replacement ends; untouched, the new file goes and the folder is as it was.
TEST_F(XmlFilesTest, AnUncommittedReplacementKeepsAFileAnotherProgramPutUnderItsName)
{
    struct Case {
        const char* what;
        bool swapped;         // another program takes the temporary name
        bool written_by_aes;  // the encrypted writer puts its own file under the name first
        bool by_scope;        // ended by going out of scope, else by discard()
    } cases[] = {
        {"discarded, nothing swapped: the file made goes", false, false, false},
        {"discarded after another program took the name", true, false, false},
        {"out of scope after another program took the name", true, false, true},
        {"the writer's file, discarded after another program took the name", true, true, false},
        {"the writer's file, discarded, nothing swapped: it goes", false, true, false},
    };
    const fs::path sub = dir / "replaced";
    fs::create_directories(sub);
    const fs::path target = sub / "settings.xml";
    write_file_text(target, "<old/>");
    write_file_text(dir / "plain.txt", "<new/>");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path temp;
        const fs::path moved = dir / ("moved-" + std::to_string(++n));
        {
            FileReplacement r;
            ASSERT_EQ(r.begin(U(target).c_str()), 0);
            temp = fs::path(u16_to_utf8(r.temp_path()));
            if (c.written_by_aes) {
                FileId written;
                ASSERT_EQ(aes_encrypt_file(U(dir / "plain.txt").c_str(), r.temp_path(), KEY, nullptr, nullptr, {},
                                           CryptTarget::durable, &written),
                          0);
                r.replaced(written);
            }
            if (c.swapped) {
                fs::rename(temp, moved);
                write_file_text(temp, "theirs");
            }
            if (!c.by_scope)
                r.discard();
        }
        EXPECT_EQ(read_file_text(target), "<old/>");
        if (c.swapped) {
            EXPECT_TRUE(fs::exists(temp)) << "the other program's file was deleted";
            if (fs::exists(temp)) {
                EXPECT_EQ(read_file_text(temp), "theirs");
            }
            EXPECT_EQ(names_in(sub), (std::set<std::string>{"settings.xml", temp.filename().string()}));
            fs::remove(temp);
        } else {
            EXPECT_EQ(names_in(sub), std::set<std::string>{"settings.xml"}) << "the file made stayed";
        }
    }
}

// A replacement puts in place only the file it made: another program's file under its temporary
// name, put there before the encrypted writer writes there (as an encrypted save does) or before
// the commit, is never written over nor renamed over the target. The write or the commit fails
// with ALREADY_EXIST, the target keeps its content and the other file stays, also once the
// replacement is gone. Untouched, the encrypted file replaces the target.
TEST_F(XmlFilesTest, AReplacementCommitsOnlyTheFileItMade)
{
    enum class When { NEVER, BEFORE_ENCRYPTED_WRITE, BEFORE_COMMIT };
    enum class How { SWAPPED, WRITTEN_ANEW }; // the file made renamed away, or removed, and another put there
    struct Case {
        const char* what;
        bool encrypted; // written by the encrypted writer, else through handle()
        When when;
        How how;
    } cases[] = {
        {"nothing done: the encrypted file replaces the target", true, When::NEVER, How::SWAPPED},
        {"swapped before the encrypted write", true, When::BEFORE_ENCRYPTED_WRITE, How::SWAPPED},
        {"written anew before the encrypted write", true, When::BEFORE_ENCRYPTED_WRITE, How::WRITTEN_ANEW},
        {"the encrypted file swapped before the commit", true, When::BEFORE_COMMIT, How::SWAPPED},
        {"the encrypted file written anew before the commit", true, When::BEFORE_COMMIT, How::WRITTEN_ANEW},
        {"the plain file swapped before the commit", false, When::BEFORE_COMMIT, How::SWAPPED},
        {"the plain file written anew before the commit", false, When::BEFORE_COMMIT, How::WRITTEN_ANEW},
    };
    write_file_text(dir / "plain.txt", "<new/>");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sub = dir / ("settings-" + std::to_string(++n)), target = sub / "settings.xml";
        const fs::path moved = dir / ("moved-" + std::to_string(n));
        fs::create_directories(sub);
        write_file_text(target, "<old/>");
        fs::path temp;
        int rc = 0;
        {
            FileReplacement r;
            ASSERT_EQ(r.begin(U(target).c_str()), 0);
            temp = fs::path(u16_to_utf8(r.temp_path()));
            auto take_name = [&] {
                if (c.how == How::SWAPPED) {
                    std::error_code ec;
                    fs::rename(temp, moved, ec);
                    EXPECT_FALSE(ec) << "the file made was not under its name to be renamed away";
                    write_file_text(temp, "theirs");
                } else {
                    rewrite_under_freed_number(temp, "theirs");
                }
            };
            if (c.when == When::BEFORE_ENCRYPTED_WRITE)
                take_name();
            if (c.encrypted) {
                FileId written;
                rc = aes_encrypt_file(U(dir / "plain.txt").c_str(), r.temp_path(), KEY, nullptr, nullptr, {},
                                      CryptTarget::durable, &written, &r.temp_id());
                if (rc == 0)
                    r.replaced(written);
            } else {
                ASSERT_EQ(::write(r.handle().fd(), "<new/>", 6), 6);
            }
            if (rc == 0 && c.when == When::BEFORE_COMMIT)
                take_name();
            if (rc == 0)
                rc = r.commit();
        }
        if (c.when == When::NEVER) {
            EXPECT_EQ(rc, 0);
            xml back;
            ASSERT_EQ(back.load_from_encrypted_file_h0(U(target).c_str(), "new", KEY), 0);
            EXPECT_EQ(names_in(sub), std::set<std::string>{"settings.xml"});
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(get_error_code(), err::ALREADY_EXIST);
        EXPECT_EQ(read_file_text(target), "<old/>") << "the target was replaced";
        EXPECT_TRUE(fs::exists(temp)) << "the other program's file was deleted";
        if (fs::exists(temp))
            EXPECT_EQ(read_file_text(temp), "theirs") << "the other program's file was written over";
        EXPECT_EQ(names_in(sub), (std::set<std::string>{"settings.xml", temp.filename().string()}))
            << "the replacement left a file of its own";
    }
}

// An encrypted document loaded where the work folder is on a file system without handles: its
// decrypted copy, the document in the clear, is taken away again and the document loads, also where
// the bound on held files is reached (an unpacking holding them all).
TEST_F(XmlFilesTest, AnEncryptedFileLoadedThroughAWorkFolderWithoutHandlesLeavesNoCopyInTheClear)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    struct Case {
        const char* label;
        unsigned flags;
        long pin_limit; // -1: the usual bound; 0: reached
    } cases[] = {
        {"encrypted", xml::SAVE_ENCRYPT, -1},
        {"encrypted, the bound reached", xml::SAVE_ENCRYPT, 0},
        {"compressed and encrypted", xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, -1},
        {"compressed and encrypted, the bound reached", xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, 0},
    };
    char16_t saved[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(saved, PATH_BUF_UNITS), 0);
    const fs::path work = m.path() / "work";
    fs::create_directories(work);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if ((c.flags & xml::SAVE_COMPRESS) && !ppmd_available())
            continue;
        xml d;
        make_doc(d, 20);
        const fs::path file = dir / ("keys-" + std::to_string(++n) + ".xml");
        ASSERT_EQ(d.save_h0(U(file).c_str(), c.flags, KEY), 0);
        ASSERT_EQ(set_work_dir(U(work).c_str()), 0);
        set_file_pin_limit(c.pin_limit);
        xml back;
        const int rc = back.load_from_encrypted_file_h0(U(file).c_str(), "KeyFile", KEY);
        const int code = get_error_code();
        set_file_pin_limit(-1);
        set_work_dir(saved);
        EXPECT_EQ(rc, 0) << "error " << code;
        EXPECT_EQ(names_in(work), std::set<std::string>{}) << "a decrypted copy stayed";
        for (const std::string& left : names_in(work))
            fs::remove(work / left);
    }
}

// A compressed and encrypted document loaded through a work folder on a file system without
// handles: a file another program puts under the name of the document's decompressed copy, once
// that copy is in place, is not taken away when the copy is cleaned up.
TEST_F(XmlFilesTest, ALoadKeepsAFileAnotherProgramPutUnderTheDecompressedCopysName)
{
    if (!ppmd_available())
        GTEST_SKIP() << "no PPMd";
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    char16_t saved[PATH_BUF_UNITS];
    ASSERT_EQ(get_work_dir(saved, PATH_BUF_UNITS), 0);
    const fs::path work = m.path() / "work";
    fs::create_directories(work);
    xml d;
    make_doc(d, 100000); // large enough that its reading takes a while
    const fs::path file = dir / "keys.xml";
    ASSERT_EQ(d.save_h0(U(file).c_str(), xml::SAVE_COMPRESS | xml::SAVE_ENCRYPT, KEY), 0);
    const std::string theirs_text = "another program's file";
    write_file_text(work / "theirs", theirs_text);

    // The other program: once the second temporary file of this process (the decompressed copy,
    // after the decrypted one) is moved into place, its own file takes that name.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<bool> stop{false};
    std::string swapped;
    std::thread other([&] {
        std::vector<std::string> seen;
        alignas(inotify_event) char buf[8192];
        while (!stop.load() && swapped.empty()) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t got = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".~~~") != 0)
                    continue;
                if (std::find(seen.begin(), seen.end(), name) == seen.end())
                    seen.push_back(name);
                if (seen.size() == 2 && name == seen[1] && (e->mask & IN_MOVED_TO) && swapped.empty()) {
                    if (::rename((work / "theirs").c_str(), (work / name).c_str()) == 0)
                        swapped = name;
                }
            }
        }
    });
    ASSERT_EQ(set_work_dir(U(work).c_str()), 0);
    xml back;
    back.load_from_encrypted_file_h0(U(file).c_str(), "KeyFile", KEY);
    set_work_dir(saved);
    stop = true;
    other.join();
    ::close(watch);
    ASSERT_FALSE(swapped.empty()) << "the decompressed copy never came into place";
    EXPECT_EQ(names_in(work), std::set<std::string>{swapped}) << "the other program's file was taken away";
    std::error_code ec;
    if (fs::exists(work / swapped, ec))
        EXPECT_EQ(read_file_text(work / swapped), theirs_text);
}

// A document saved into a folder on a file system without handles replaces the previous one and
// leaves nothing beside it, in every form, also where the bound on held files is reached (an
// unpacking holding them all).
TEST_F(XmlFilesTest, ASaveOnAFileSystemWithoutHandlesReplacesThePreviousFile)
{
    OverlayMount m;
    if (!m.mounted())
        GTEST_SKIP() << m.why();
    int n = 0;
    for (long pin_limit : {-1L, 0L}) {
        for (unsigned flags : save_flags()) {
            SCOPED_TRACE("flags " + std::to_string(flags) + (pin_limit == 0 ? ", the bound reached" : ""));
            const fs::path sub = m.path() / ("settings-" + std::to_string(++n)), target = sub / "settings.xml";
            fs::create_directories(sub);
            write_file_text(target, "<old/>");
            xml d;
            make_doc(d, 5);
            set_file_pin_limit(pin_limit);
            const int rc = d.save_h0(U(target).c_str(), flags, KEY);
            const int code = get_error_code();
            set_file_pin_limit(-1);
            EXPECT_EQ(rc, 0) << "error " << code;
            EXPECT_EQ(names_in(sub), std::set<std::string>{"settings.xml"});
            xml back;
            EXPECT_EQ(back.load_from_encrypted_file_h0(U(target).c_str(), "KeyFile", KEY), 0) << "the previous file stayed";
        }
    }
}

TEST_F(XmlFilesTest, WriteFileTextForms)
{
    xml doc;
    make_doc(doc, 1000);
    fs::path f1 = dir / "std.xml", f0 = dir / "compact.xml";
    ASSERT_EQ(doc.write_file_h0(U(f1).c_str(), xml::MODE_STANDARD), 0);
    ASSERT_EQ(doc.write_file_h0(U(f0).c_str(), 7), 0); // any other mode is compact
    std::string s1 = read_file_text(f1), s0 = read_file_text(f0);
    EXPECT_EQ(s1.rfind("<?xml", 0), 0u);
    EXPECT_EQ(s0.find_first_of("\r\n"), std::string::npos);
    std::string expected;
    doc.to_std_string(0, nullptr, &expected, xml::MODE_STANDARD);
    EXPECT_EQ(s1, expected);
    EXPECT_EQ(s0, compact(doc));
    EXPECT_GT(s0.size(), 16384u);
    EXPECT_EQ(run_command("xmllint --noout '" + f1.string() + "'"), 0);

    // A second handle writes its own root; a handle out of range is refused.
    xml::handle_t h;
    ASSERT_EQ(doc.open_handle_h0(&h, "KeyFile/item[3]"), 0);
    ASSERT_EQ(doc.write_file(h, U(dir / "item.xml").c_str(), 0), 0);
    EXPECT_EQ(read_file_text(dir / "item.xml"), "<item><id/>3<text/>value number 3 of the list</item>");
    EXPECT_EQ(doc.write_file(40, U(dir / "x.xml").c_str(), 0), 1);
    EXPECT_EQ(get_error_code(), err::BAD_PARAMETER);
}

TEST_F(XmlFilesTest, LoadAndSubtrees)
{
    // load ignores what follows the root element and leaves a plain root.
    write_file_text(dir / "a.xml", "<r><a/>1</r>trailing bytes \x01\x02");
    xml doc;
    ASSERT_EQ(doc.load_h0(U(dir / "a.xml").c_str()), 0);
    EXPECT_EQ(compact(doc), "<r><a/>1</r>");

    xml part;
    make_doc(part, 2);
    ASSERT_EQ(part.save_h0(U(dir / "part.enc").c_str(), xml::SAVE_ENCRYPT, KEY), 0);
    ASSERT_EQ(doc.add_subtree_from_encrypted_file(0, "r/keys", U(dir / "part.enc").c_str(), "KeyFile", KEY), 0);
    int n = 0;
    ASSERT_EQ(doc.count_h0("r/keys/KeyFile/item", &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(doc.add_subtree_from_encrypted_file(0, "r/bad", U(dir / "part.enc").c_str(), "Other", KEY), 1);
    EXPECT_FALSE(doc.exists_h0("r/bad/KeyFile"));

    write_file_text(dir / "sub.xml", "<s><v/>x</s>");
    ASSERT_EQ(doc.add_subtree_from_file(0, "r/more", U(dir / "sub.xml").c_str()), 0);
    char v[8];
    ASSERT_EQ(doc.get_text_h0("r/more/s/v", v, sizeof v), 0);
    EXPECT_STREQ(v, "x");
}

} // namespace
