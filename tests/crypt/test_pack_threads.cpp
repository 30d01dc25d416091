// Packs on one thread and on several: a cancelled unpacking leaves nothing, the decoders' memory
// stays within its budget, a file that changes while the pack is built never makes a pack that
// cannot be unpacked, a file that cannot be read once its group comes is named with why, and small
// groups of records (joins, scratch reuse, restarts) make the bytes one thread makes.
#include "pack_test_support.h"

#include "Crypt/AesFile.h"
#include "Crypt/Ppmd.h"
#include "Sys/SysFile.h"
#include "Sys/SysMem.h"
#include "xml/StrUtil.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace compress_test;
using coder_test::random_bytes;
using coder_test::text_bytes;
namespace fs = std::filesystem;

namespace {

// Whether the record of name is being written in folder: a file under its temporary name
// ("<name>.<mark>.part") beside its place.
bool written_under_temporary_name(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    for (const fs::directory_entry& f : fs::directory_iterator(folder, ec)) {
        const std::string n = f.path().filename().string();
        if (n.rfind(name + ".", 0) == 0 && n.find(".part") != std::string::npos)
            return true;
    }
    return false;
}

const char* const THREADS_KEY = "pack threads test key 0123456789";

class PackThreadsTest : public pack_test::PackFixture {
protected:
    // Builds a pack of the items on the given number of threads; 0 on success.
    int build(const std::vector<fs::path>& items, int method, const fs::path& pack, unsigned workers,
              const ProgressFn& progress = {})
    {
        xml list;
        make_list(list, items, method);
        Pack p;
        p.set_workers(workers);
        return p.create_from_file_list(&list, U(pack).c_str(), THREADS_KEY, progress);
    }
};

// A "no" to the end of the first file: the file is in place by then, and it goes again with
// everything else this unpacking made, on one thread or several.
TEST_F(PackThreadsTest, ACancelAtTheEndOfAFileLeavesNothing)
{
    write_tree(dir / "src", {{"a.txt", text_bytes(2000, 1)}, {"f/b.txt", text_bytes(3000, 2)},
                             {"f/sub/c.txt", text_bytes(500, 3)}});
    struct Case {
        const char* label;
        std::vector<fs::path> items;
    } cases[] = {
        {"one file", {dir / "src" / "a.txt"}},
        {"a folder of two files", {dir / "src" / "f"}},
    };
    for (const Case& c : cases) {
        fs::path pack = dir / "p.pack";
        ASSERT_EQ(build(c.items, COMPRESS_LZSS, pack, 1), 0) << c.label;
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
            hooks.clear();
            fs::remove_all(dir / "out");
            Recorder r;
            r.refuse_code = PROGRESS_ITEM_END;
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out" / "deeper").c_str(), THREADS_KEY, r.fn()), 1);
            EXPECT_EQ(get_error_code(), err::CANCELLED);
            EXPECT_FALSE(fs::exists(dir / "out")) << "left: " << read_tree(dir / "out").size() << " files";
            EXPECT_TRUE(x.body_path().empty());
        }
    }
}

// The records of a pack's body: where each one's bytes begin (after its length) and how many.
std::vector<std::pair<std::size_t, std::size_t>> record_spans(const Bytes& body)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t at = 0; at + 4 <= body.size();) {
        const std::size_t length = std::size_t(body[at]) << 24 | std::size_t(body[at + 1]) << 16 |
                                   std::size_t(body[at + 2]) << 8 | std::size_t(body[at + 3]);
        if (length == 0 || length > body.size() - at - 4)
            break; // the terminator
        spans.emplace_back(at + 4, length);
        at += 4 + length;
    }
    return spans;
}

// Changes the pack's body as edit says (given the body and its records' spans, taken before the
// change) and encrypts the pack again with its own table.
void edit_body(const fs::path& pack, const fs::path& scratch,
               const std::function<void(Bytes&, const std::vector<std::pair<std::size_t, std::size_t>>&)>& edit)
{
    ASSERT_EQ(aes_decrypt_file(U(pack).c_str(), U(scratch).c_str(), THREADS_KEY), 0);
    std::string head;
    ASSERT_EQ(aes_read_header(U(pack).c_str(), &head), 0);
    xml header;
    char* table = nullptr;
    ASSERT_EQ(header.parse(nullptr, head.data(), head.size(), nullptr), 0);
    ASSERT_EQ(header.get_text_copy_h0("crypt/pack_info", &table), 0);
    Bytes body = read_bytes(scratch);
    edit(body, record_spans(body));
    write_bytes(scratch, body);
    EXPECT_EQ(aes_encrypt_file(U(scratch).c_str(), U(pack).c_str(), THREADS_KEY, table, "tester"), 0);
    mem_free(table);
    fs::remove(scratch);
}

// Damages the record at index in the pack's body (its last byte flipped: the checksum no longer
// matches).
void damage_record(const fs::path& pack, std::size_t index, const fs::path& scratch)
{
    edit_body(pack, scratch, [index](Bytes& body, const auto& spans) {
        ASSERT_LT(index, spans.size());
        body[spans[index].first + spans[index].second - 1] ^= 1;
    });
}

// An unpacking that stops at the 7th of 12 records, damaged or cancelled while it is written,
// into a folder that holds the user's own f10.bin (the overwrite question answered yes): on
// several threads the workers have written f10.bin ahead by then, yet it keeps the user's bytes
// as on one thread, the new files and every temporary file are gone, and nothing outside the
// target is touched.
TEST_F(PackThreadsTest, AnUnpackingStoppedEarlyLeavesLaterExistingFilesAsOneThreadDoes)
{
    Tree files;
    for (int i = 1; i <= 12; ++i) {
        std::size_t size = i == 7 ? sized_for_build<std::size_t>(1u << 20, 100000) : 20000;
        files[(i < 10 ? "f0" : "f") + std::to_string(i) + ".bin"] = text_bytes(size, uint32_t(i));
    }
    write_tree(dir / "src", files);
    std::vector<fs::path> items;
    for (const auto& [name, bytes] : files)
        items.push_back(dir / "src" / name);
    const fs::path out = dir / "out";
    const Bytes users = text_bytes(5000, 99), packed = files["f10.bin"];
    // A worker has written the pack's f10.bin: in its place, or complete under a name beside it.
    auto written_ahead = [&] {
        std::error_code ec;
        for (const fs::directory_entry& f : fs::directory_iterator(out, ec))
            if (f.path().filename().string().rfind("f10.bin", 0) == 0 && read_bytes(f.path()) == packed)
                return true;
        return false;
    };
    struct Case {
        const char* label;
        bool damaged; // else cancelled at the 7th record's first position
    } cases[] = {{"the 7th record damaged", true}, {"cancelled during the 7th record", false}};
    for (const Case& c : cases) {
        fs::path pack = dir / "p.pack";
        ASSERT_EQ(build(items, COMPRESS_STORED, pack, 1), 0);
        if (c.damaged)
            damage_record(pack, 6, dir / "body");
        for (unsigned workers : {1u, 2u, 8u}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
            fs::remove_all(out);
            write_tree(out, {{"f10.bin", users}});
            const Tree before = read_tree(dir.path());
            std::u16string current;
            int finished = 0;
            ProgressFn progress = [&](unsigned code, const char16_t* text, int64_t) {
                if (code == PROGRESS_ITEM_RANGE)
                    current = text ? text : u"";
                const bool stop = c.damaged ? code == PROGRESS_DECOMPRESS_POS && ++finished == 6
                                            : code == PROGRESS_ITEM_POS && current == u"f07.bin";
                if (stop && workers > 1) {
                    // Every record is handed out by now: the workers go on ahead of this one.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!written_ahead() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    EXPECT_TRUE(written_ahead()) << "no worker wrote f10.bin ahead";
                }
                return !(stop && !c.damaged);
            };
            hooks.clear();
            Pack x;
            x.set_workers(workers);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), THREADS_KEY, progress), 1);
            EXPECT_EQ(get_error_code(), c.damaged ? int(err::CHECKSUM) : int(err::CANCELLED));
            EXPECT_TRUE(read_bytes(out / "f10.bin") == users) << "the user's own file was replaced";
            std::string left;
            for (const auto& [name, bytes] : read_tree(out))
                left += " " + name;
            EXPECT_TRUE(read_tree(dir.path()) == before) << "in the target:" << left;
            EXPECT_TRUE(x.body_path().empty());
        }
        fs::remove(pack);
    }
}

// A file another program puts in a record's place while the record is written (after the place
// was found free, the record's bytes going into its temporary file) is replaced only after the
// user's Yes, asked once, on one thread and on several. No keeps the file and takes away what the
// unpacking made; after a Yes, a cancel at the end takes away what the unpacking made and keeps
// the replacement, which took the place of a file that was there.
TEST_F(PackThreadsTest, AFileThatTakesARecordsPlaceWhileItIsWrittenIsReplacedOnlyAfterYes)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    // b.txt slow enough to decode that it is still written when a.bin's position is told (at
    // least once, however soon a.bin is done), and long enough for its decoder to tell positions.
    const std::size_t size = sized_for_build<std::size_t>(3u << 20, 1u << 20);
    const Tree files = {{"a.bin", text_bytes(1000, 1)}, {"b.txt", text_bytes(size, 2)}};
    write_tree(dir / "src", files);
    const fs::path pack = dir / "p.pack";
    ASSERT_EQ(build({dir / "src" / "a.bin", dir / "src" / "b.txt"}, COMPRESS_PPMD, pack, 1), 0);
    const fs::path out = dir / "out";
    auto being_written = [&] { return written_under_temporary_name(out, "b.txt"); };
    struct Case {
        const char* label;
        unsigned workers;
        bool yes;
    } cases[] = {
        {"one thread, No", 1, false},
        {"one thread, Yes, then a cancel", 1, true},
        {"two threads, No", 2, false},
        {"two threads, Yes, then a cancel", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out);
        fs::create_directories(out);
        bool put = false;
        int ends = 0;
        std::vector<std::u16string> asked;
        bool unpacking = false;
        ProgressFn progress = [&](unsigned code, const char16_t* text, int64_t) {
            unpacking = unpacking || code == PROGRESS_DECOMPRESS_BEGIN;
            if (code == PROGRESS_CONFIRM_OVERWRITE) {
                asked.push_back(text ? text : u"");
                return c.yes;
            }
            if (!unpacking)
                return true;
            if (code == PROGRESS_ITEM_END)
                ++ends;
            if (code == PROGRESS_DECOMPRESS_POS && ends == 2)
                return false; // the cancel at the end
            if (code != PROGRESS_ITEM_POS || put)
                return true;
            // On several threads b.txt is written while a.bin is watched: waited for here. On
            // one it is written after a.bin, when this is called for it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c.workers > 1 ? 30 : 0);
            while (!being_written() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (being_written()) {
                const int fd = ::open((out / "b.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                EXPECT_GE(fd, 0) << "b.txt was in place before its record was complete";
                if (fd >= 0) {
                    EXPECT_EQ(::write(fd, theirs.data(), theirs.size()), ssize_t(theirs.size()));
                    ::close(fd);
                }
                put = true;
            }
            return true;
        };
        Pack x;
        x.set_workers(c.workers);
        EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(out).c_str(), THREADS_KEY, progress), 1);
        EXPECT_EQ(get_error_code(), err::CANCELLED);
        ASSERT_TRUE(put) << "b.txt's record was never seen being written";
        EXPECT_EQ(asked, std::vector<std::u16string>{u"b.txt"}) << "one question, for b.txt";
        const Tree left = read_tree(out);
        const Tree expected = {{"b.txt", c.yes ? files.at("b.txt") : theirs}};
        EXPECT_TRUE(left == expected) << left.size() << " files left, b.txt "
                                      << (left.count("b.txt") ? left.at("b.txt").size() : 0) << " bytes";
    }
}

// The overwrite questions come in the table's order on any number of threads, each once every
// file before it is in place, as one thread asks them: an answer, "Yes to all" among them, never
// covers a file before the one it answered that was not asked about. The folder holds the user's
// c.txt; another program writes b.txt, which comes before c.txt, while the question for c.txt is
// open (where b.txt is not yet in place) or while b.txt's record is written. "Yes to all" is
// kept as the program's window keeps it: every later question is answered Yes unasked.
TEST_F(PackThreadsTest, TheOverwriteQuestionsComeInTheTablesOrderOnAnyNumberOfThreads)
{
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'}, users = {'u', 's', 'e', 'r'};
    // Long records first, more than there are threads; b.txt long enough for its decoder to tell
    // positions while it is written.
    const std::size_t big = sized_for_build<std::size_t>(2u << 20, 1u << 18);
    const std::size_t b_size = sized_for_build<std::size_t>(2u << 20, 1u << 20);
    Tree files = {{"b.txt", text_bytes(b_size, 2)}, {"c.txt", text_bytes(300, 3)}};
    std::vector<fs::path> items;
    for (int k = 0; k < 3; ++k) {
        const std::string name = "a" + std::to_string(k) + ".bin";
        files[name] = text_bytes(big, uint32_t(10 + k));
        items.push_back(dir / "src" / name);
    }
    items.push_back(dir / "src" / "b.txt");
    items.push_back(dir / "src" / "c.txt");
    write_tree(dir / "src", files);
    const fs::path pack = dir / "p.pack";
    ASSERT_EQ(build(items, COMPRESS_PPMD, pack, 1), 0);
    const fs::path out = dir / "out";
    auto being_written = [&] { return written_under_temporary_name(out, "b.txt"); };
    enum Answer { YES_TO_ALL, YES, NO };
    struct Case {
        const char* label;
        bool at_question; // b.txt written while the question for c.txt is open, else while its record is written
        Answer first;     // the answer to the first question
        Answer later;     // to any question after it
    } cases[] = {
        {"b.txt written while c.txt is asked about, Yes to all", true, YES_TO_ALL, YES},
        {"b.txt written while its record is written, Yes to all", false, YES_TO_ALL, YES},
        {"b.txt written while its record is written, Yes to each", false, YES, YES},
        {"b.txt written while its record is written, No", false, NO, NO},
    };
    // One thread, the order the others keep, runs in the normal build only.
    const std::vector<unsigned> thread_counts = sized_for_build<std::vector<unsigned>>({1u, 2u}, {2u});
    for (const Case& c : cases) {
        for (unsigned workers : thread_counts) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " threads");
            fs::remove_all(out);
            write_tree(out, {{"c.txt", users}});
            bool put = false, all = false, unpacking = false;
            std::vector<std::string> asked;
            auto put_b = [&] {
                const int fd = ::open((out / "b.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    put = ::write(fd, theirs.data(), theirs.size()) == ssize_t(theirs.size());
                    ::close(fd);
                }
            };
            ProgressFn progress = [&](unsigned code, const char16_t* text, int64_t) {
                unpacking = unpacking || code == PROGRESS_DECOMPRESS_BEGIN;
                if (code == PROGRESS_CONFIRM_OVERWRITE) {
                    if (all)
                        return true;
                    asked.push_back(u16_to_utf8(text ? text : u""));
                    if (c.at_question && asked.back() == "c.txt" && !put)
                        put_b();
                    const Answer a = asked.size() == 1 ? c.first : c.later;
                    all = a == YES_TO_ALL;
                    return a != NO;
                }
                if (c.at_question || !unpacking || put || code != PROGRESS_ITEM_POS)
                    return true;
                // On several threads b.txt is written while a record before it is watched: waited
                // for here. On one it is written when this is called for it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(workers > 1 ? 60 : 0);
                while (!being_written() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (being_written())
                    put_b();
                return true;
            };
            Pack x;
            x.set_workers(workers);
            const int rc = x.extract_pack(U(pack).c_str(), U(out).c_str(), THREADS_KEY, progress);
            std::string questions;
            for (const std::string& q : asked)
                questions += " " + q;
            if (!c.at_question)
                ASSERT_TRUE(put) << "b.txt's record was never seen being written";
            // Each file asked about once, in the table's order: b.txt, if at all, before c.txt.
            const std::vector<std::string> in_order = put ? std::vector<std::string>{"b.txt", "c.txt"}
                                                          : std::vector<std::string>{"c.txt"};
            const std::size_t shown = c.first == YES_TO_ALL ? 1 : c.first == NO ? 1 : in_order.size();
            EXPECT_EQ(asked, std::vector<std::string>(in_order.begin(), in_order.begin() + shown))
                << "the questions:" << questions;
            const Tree left = read_tree(out);
            if (c.first == NO) {
                EXPECT_EQ(rc, 1);
                EXPECT_TRUE(left == (Tree{{"b.txt", theirs}, {"c.txt", users}}))
                    << "No keeps the files there and takes away what the unpacking made";
                continue;
            }
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(left == files) << "every file of the pack in place after Yes";
            if (put)
                EXPECT_NE(std::find(asked.begin(), asked.end(), "b.txt"), asked.end())
                    << "the other program's b.txt was replaced without a question that names it; the questions:"
                    << questions;
        }
    }
}

// A record refused before it is written (its place is a folder or passes a link, its length in
// the body is damaged, its header lists another size than the table, a file holds its place in
// the program's own work folder) fails after the questions about the records before it, as on
// one thread: the user is asked about b.txt, which is there, and the answer does what it does on
// one thread before the refusal is told, with the messages one thread shows; the folder is left
// as one thread leaves it. A pack whose every file is there is asked about as one thread asks
// it, whatever the answers.
TEST_F(PackThreadsTest, AnExistingFileBeforeARefusedRecordIsAskedAboutAsOneThreadAsks)
{
    const Tree files = {{"a.txt", text_bytes(3000, 1)},
                        {"b.txt", text_bytes(2000, 2)},
                        {"sub/c.txt", text_bytes(300, 3)},
                        {"d.txt", text_bytes(1000, 4)}};
    write_tree(dir / "src", files);
    enum Refusal {
        NONE,
        PLACE_IS_A_FOLDER,
        PLACE_PASSES_A_LINK,
        LENGTH_DAMAGED,
        SIZE_DAMAGED,
        IN_THE_WORK_FOLDER,
        FOLDER_JUDGED_AND_REFUSED
    };
    std::map<Refusal, fs::path> packs;
    for (Refusal r : {NONE, LENGTH_DAMAGED, SIZE_DAMAGED}) {
        const fs::path pack = dir / ("p" + std::to_string(int(r)) + ".pack");
        ASSERT_EQ(build({dir / "src" / "a.txt", dir / "src" / "b.txt", dir / "src" / "sub", dir / "src" / "d.txt"},
                        COMPRESS_LZSS, pack, 1),
                  0);
        // sub/c.txt is the third record.
        if (r == LENGTH_DAMAGED)
            edit_body(pack, dir / "body", [](Bytes& body, const auto& spans) {
                ASSERT_EQ(spans.size(), 4u);
                const std::size_t at = spans[2].first - 4;
                body[at] = 0x7f; // far beyond the body's end
            });
        if (r == SIZE_DAMAGED)
            edit_body(pack, dir / "body", [](Bytes& body, const auto& spans) {
                ASSERT_EQ(spans.size(), 4u);
                const std::string record(body.begin() + std::ptrdiff_t(spans[2].first),
                                         body.begin() + std::ptrdiff_t(spans[2].first + spans[2].second));
                const std::size_t at = record.find("<size/>300<");
                ASSERT_NE(at, std::string::npos);
                body[spans[2].first + at + 9] = '1'; // 301 bytes, where the table lists 300
            });
        packs[r] = pack;
    }
    for (Refusal r : {PLACE_IS_A_FOLDER, PLACE_PASSES_A_LINK, IN_THE_WORK_FOLDER, FOLDER_JUDGED_AND_REFUSED})
        packs[r] = packs[NONE];
    enum Answer { YES, YES_TO_ALL, NO_TO_THE_FIRST, NO_TO_THE_SECOND, CANCEL_AFTER_THE_FIRST };
    const std::vector<std::string> every = {"a.txt", "b.txt", "sub/c.txt", "d.txt"};
    struct Case {
        const char* label;
        Refusal refusal;
        std::vector<std::string> existing; // the user's files in the folder
        Answer answer;
        std::vector<std::string> asked;    // the questions, in their order
        int code;                          // the unpacking's failure; 0: none
        std::vector<std::string> replaced; // the user's files the pack's replaced
    } cases[] = {
        {"sub/c.txt's place a folder, Yes", PLACE_IS_A_FOLDER, {"b.txt"}, YES, {"b.txt"}, err::CREATE, {"b.txt"}},
        {"sub/c.txt's place a folder, No", PLACE_IS_A_FOLDER, {"b.txt"}, NO_TO_THE_FIRST, {"b.txt"}, err::CANCELLED,
         {}},
        {"sub a link, Yes", PLACE_PASSES_A_LINK, {"b.txt"}, YES, {"b.txt"}, err::CREATE, {"b.txt"}},
        {"sub a link, No", PLACE_PASSES_A_LINK, {"b.txt"}, NO_TO_THE_FIRST, {"b.txt"}, err::CANCELLED, {}},
        {"sub/c.txt's length damaged, Yes", LENGTH_DAMAGED, {"b.txt"}, YES, {"b.txt"}, err::BAD_DATA, {"b.txt"}},
        {"sub/c.txt's length damaged, No", LENGTH_DAMAGED, {"b.txt"}, NO_TO_THE_FIRST, {"b.txt"}, err::CANCELLED, {}},
        {"sub/c.txt's size damaged, Yes", SIZE_DAMAGED, {"b.txt"}, YES, {"b.txt"}, err::BAD_DATA, {"b.txt"}},
        {"sub/c.txt's size damaged, No", SIZE_DAMAGED, {"b.txt"}, NO_TO_THE_FIRST, {"b.txt"}, err::CANCELLED, {}},
        {"sub/c.txt there in the work folder", IN_THE_WORK_FOLDER, {"sub/c.txt"}, YES, {}, err::ALREADY_EXIST, {}},
        // The judge of the folders (Export's check of a folder of the program's) refuses sub, which
        // was there: it tells the user itself, after the question about b.txt.
        {"sub refused by the folders' judge, Yes", FOLDER_JUDGED_AND_REFUSED, {"b.txt"}, YES,
         {"b.txt", "the judge refused sub"}, err::CANCELLED, {"b.txt"}},
        {"sub refused by the folders' judge, No", FOLDER_JUDGED_AND_REFUSED, {"b.txt"}, NO_TO_THE_FIRST, {"b.txt"},
         err::CANCELLED, {}},
        // A cancel after the first record comes before any refusal of a later one is told.
        {"sub/c.txt's place a folder, cancelled after the first", PLACE_IS_A_FOLDER, {"b.txt"},
         CANCEL_AFTER_THE_FIRST, {}, err::CANCELLED, {}},
        {"sub a link, cancelled after the first", PLACE_PASSES_A_LINK, {"b.txt"}, CANCEL_AFTER_THE_FIRST, {},
         err::CANCELLED, {}},
        {"sub/c.txt's length damaged, cancelled after the first", LENGTH_DAMAGED, {"b.txt"}, CANCEL_AFTER_THE_FIRST,
         {}, err::CANCELLED, {}},
        {"sub/c.txt's size damaged, cancelled after the first", SIZE_DAMAGED, {"b.txt"}, CANCEL_AFTER_THE_FIRST, {},
         err::CANCELLED, {}},
        {"sub/c.txt there in the work folder, cancelled after the first", IN_THE_WORK_FOLDER, {"sub/c.txt"},
         CANCEL_AFTER_THE_FIRST, {}, err::CANCELLED, {}},
        {"sub refused by the folders' judge, cancelled after the first", FOLDER_JUDGED_AND_REFUSED, {"b.txt"},
         CANCEL_AFTER_THE_FIRST, {}, err::CANCELLED, {}},
        {"every file there, Yes to each", NONE, every, YES, every, 0, every},
        {"every file there, Yes to all", NONE, every, YES_TO_ALL, {"a.txt"}, 0, every},
        {"every file there, No to the second", NONE, every, NO_TO_THE_SECOND, {"a.txt", "b.txt"}, err::CANCELLED,
         {"a.txt"}},
        {"every file there, cancelled after the first", NONE, every, CANCEL_AFTER_THE_FIRST, {"a.txt"},
         err::CANCELLED, {"a.txt"}},
    };
    const Bytes users = {'u', 's', 'e', 'r'}, theirs = {'k', 'e', 'e', 'p'};
    const fs::path out = dir / "out", elsewhere = dir / "elsewhere";
    for (const Case& c : cases) {
        std::vector<std::u16string> one_threads_messages;
        for (unsigned workers : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
            fs::remove_all(out);
            fs::remove_all(elsewhere);
            fs::create_directories(out);
            Tree expected;
            for (const std::string& name : c.existing)
                expected[name] = users;
            if (c.refusal == PLACE_IS_A_FOLDER)
                expected["sub/c.txt/inner.txt"] = theirs;
            write_tree(out, expected);
            if (c.refusal == FOLDER_JUDGED_AND_REFUSED)
                fs::create_directories(out / "sub");
            if (c.refusal == PLACE_PASSES_A_LINK) {
                write_tree(elsewhere, {{"keep.txt", theirs}});
                fs::create_directory_symlink(elsewhere, out / "sub");
            }
            for (const std::string& name : c.replaced)
                expected[name] = files.at(name);
            if (c.code == 0)
                expected = files;
            std::vector<std::string> asked;
            bool all = false, unpacking = false, cancelled = false;
            ProgressFn progress = [&](unsigned code, const char16_t* text, int64_t) {
                unpacking = unpacking || code == PROGRESS_DECOMPRESS_BEGIN;
                if (code == PROGRESS_DECOMPRESS_POS && unpacking && c.answer == CANCEL_AFTER_THE_FIRST &&
                    !cancelled) {
                    cancelled = true;
                    return false;
                }
                if (code != PROGRESS_CONFIRM_OVERWRITE || all)
                    return true;
                asked.push_back(u16_to_utf8(text ? text : u""));
                all = c.answer == YES_TO_ALL;
                return !(c.answer == NO_TO_THE_FIRST && asked.size() == 1) &&
                       !(c.answer == NO_TO_THE_SECOND && asked.size() == 2);
            };
            hooks.clear();
            char16_t work[PATH_BUF_UNITS];
            ASSERT_EQ(get_work_dir(work, PATH_BUF_UNITS), 0);
            if (c.refusal == IN_THE_WORK_FOLDER)
                ASSERT_EQ(set_work_dir(U(dir.path()).c_str()), 0);
            Pack x;
            x.set_workers(workers);
            if (c.refusal == FOLDER_JUDGED_AND_REFUSED)
                x.set_target_check([&](int fd) {
                    struct stat seen {}, sub {};
                    if (::fstat(fd, &seen) != 0 || ::stat((out / "sub").c_str(), &sub) != 0 || seen.st_ino != sub.st_ino)
                        return true;
                    asked.push_back("the judge refused sub");
                    return false;
                });
            const int rc = x.extract_pack(U(packs.at(c.refusal)).c_str(), U(out).c_str(), THREADS_KEY, progress);
            const int code = rc ? get_error_code() : 0;
            set_work_dir(work);
            EXPECT_EQ(code, c.code);
            std::string questions;
            for (const std::string& q : asked)
                questions += " " + q;
            EXPECT_EQ(asked, c.asked) << "the questions:" << questions;
            std::string left;
            for (const auto& [name, bytes] : read_tree(out))
                left += " " + name + (bytes == users ? " (the user's)" : "");
            EXPECT_TRUE(read_tree(out) == expected) << "left:" << left;
            if (c.refusal == PLACE_PASSES_A_LINK) {
                EXPECT_TRUE(fs::is_symlink(out / "sub"));
                EXPECT_TRUE(read_tree(elsewhere) == (Tree{{"keep.txt", theirs}}));
            }
            std::vector<std::u16string> messages;
            for (const auto& m : hooks.message_boxes)
                messages.push_back(m.text);
            if (c.refusal != NONE && c.refusal != FOLDER_JUDGED_AND_REFUSED && c.answer == YES)
                EXPECT_EQ(messages.size(), 1u) << "the refusal is told once";
            if (c.refusal == SIZE_DAMAGED && c.answer == YES && !messages.empty())
                EXPECT_EQ(messages[0], u"Size cannot be true (sub/c.txt)");
            if (workers == 1)
                one_threads_messages = messages;
            else
                EXPECT_EQ(messages, one_threads_messages) << "the messages one thread shows";
            EXPECT_TRUE(x.body_path().empty());
        }
    }
}

// However many threads unpack, the model blocks of the decoders in use at once stay within the
// budget (one record alone always runs), and every file comes back.
TEST_F(PackThreadsTest, DecoderModelsStayWithinTheBudget)
{
    Tree tree;
    for (int i = 0; i < 8; ++i)
        tree["m/f" + std::to_string(i) + ".txt"] = text_bytes(sized_for_build<std::size_t>(60000, 20000), uint32_t(i));
    write_tree(dir / "src", tree);
    fs::path pack = dir / "p.pack";
    ASSERT_EQ(build({dir / "src" / "m"}, COMPRESS_PPMD, pack, 1), 0);
    // The model of a decoder: the size the pack's records name, the same in every record.
    ASSERT_EQ(aes_decrypt_file(U(pack).c_str(), U(dir / "body").c_str(), THREADS_KEY), 0);
    const Bytes body = read_bytes(dir / "body");
    std::set<int> sizes;
    for (const auto& [at, length] : record_spans(body)) {
        int coder = 0, order = 0, mb = 0;
        const Bytes record(body.begin() + std::ptrdiff_t(at), body.begin() + std::ptrdiff_t(at + length));
        ASSERT_EQ(compress_parse_method(field_of(record, "method").c_str(), &coder, &order, &mb), 0);
        ASSERT_EQ(coder, COMPRESS_PPMD);
        sizes.insert(mb);
    }
    ASSERT_EQ(sizes.size(), 1u) << "records of " << tree.size() << " files";
    const uint64_t model = ppmd_model_bytes(*sizes.begin());
    struct Case {
        unsigned workers;
        uint64_t budget;
    } cases[] = {
        {4, model + model / 2}, // one model at a time
        {8, 3 * model},
        {4, 1},                 // less than one model: one record at a time still runs
        {1, model},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, budget " + std::to_string(c.budget));
        fs::remove_all(dir / "out");
        Pack x;
        x.set_workers(c.workers);
        x.set_decoder_budget(c.budget);
        const uint64_t before = ppmd_block_bytes_live();
        ppmd_reset_block_peak();
        ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), THREADS_KEY, {}), 0);
        EXPECT_LE(ppmd_block_bytes_peak() - before, std::max(c.budget, model));
        EXPECT_EQ(read_tree(dir / "out"), tree);
        EXPECT_LE(ppmd_block_bytes_live(), before) << "the workers keep no model after the unpacking";
    }
}

// A file that grows or shrinks while the pack is built (at the first position report, while the
// large files before it are coded): the pack holds what the coder read and unpacks, or the build
// fails naming the file. Never a pack that reports success and cannot be unpacked.
TEST_F(PackThreadsTest, AFileChangedDuringTheBuildNeverMakesAPackThatCannotBeUnpacked)
{
    const std::size_t big = sized_for_build<std::size_t>(3u << 20, 300000);
    const Bytes a = text_bytes(big, 1), b = text_bytes(big, 2), small = text_bytes(100, 3);
    struct Case {
        const char* label;
        std::size_t changed_size;
    } cases[] = {{"grows by 10 bytes", 110}, {"shrinks to 50", 50}};
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 2u, 8u}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
            fs::remove_all(dir / "src");
            fs::remove_all(dir / "out");
            write_tree(dir / "src", {{"folder/a_big.txt", a}, {"folder/b_big.txt", b}, {"folder/c_small.txt", small}});
            Bytes changed = text_bytes(c.changed_size, 4);
            bool done = false;
            ProgressFn change = [&](unsigned code, const char16_t*, int64_t) {
                if (code == PROGRESS_ITEM_POS && !done) {
                    done = true;
                    write_bytes(dir / "src" / "folder" / "c_small.txt", changed);
                }
                return true;
            };
            hooks.clear();
            fs::path pack = dir / "p.pack";
            int rc = build({dir / "src" / "folder"}, COMPRESS_LZSS, pack, workers, change);
            EXPECT_TRUE(done);
            if (rc != 0) {
                // Refused, saying which file changed and that the pack is to be made again.
                ASSERT_EQ(hooks.message_boxes.size(), 1u);
                EXPECT_EQ(get_error_code(), COMPRESS_SOURCE_CHANGED);
                const std::u16string& text = hooks.message_boxes[0].text;
                EXPECT_NE(text.find(u"c_small.txt"), std::u16string::npos) << u16_to_utf8(text);
                EXPECT_NE(text.find(u"changed while the pack was made"), std::u16string::npos) << u16_to_utf8(text);
                EXPECT_FALSE(fs::exists(pack));
                continue;
            }
            Pack x;
            x.set_workers(workers);
            ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), THREADS_KEY, {}), 0)
                << "a pack that reported success cannot be unpacked: "
                << (hooks.message_boxes.empty() ? std::string() : u16_to_utf8(hooks.message_boxes.back().text));
            Tree out = read_tree(dir / "out");
            EXPECT_EQ(out["folder/a_big.txt"], a);
            EXPECT_EQ(out["folder/b_big.txt"], b);
            const Bytes& got = out["folder/c_small.txt"];
            EXPECT_TRUE(got == small || got == changed) << got.size() << " bytes";
        }
    }
}

// A file cut short while its own record is coded (at its first position report): on one thread
// the build is refused with the text that names the file and says it changed, whatever the
// method; on several the coder may have read it whole before the cut, and then the pack holds
// what it read.
TEST_F(PackThreadsTest, AFileCutShortWhileItIsReadIsRefusedNamingIt)
{
    const std::size_t size = sized_for_build<std::size_t>(3u << 20, 1536u << 10);
    const Bytes whole = text_bytes(size, 7);
    for (int method : {int(COMPRESS_LZSS), int(COMPRESS_STORED)}) {
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(workers) + " workers");
            fs::remove_all(dir / "src");
            fs::remove_all(dir / "out");
            write_tree(dir / "src", {{"log.txt", whole}});
            bool cut = false;
            ProgressFn cut_short = [&](unsigned code, const char16_t*, int64_t) {
                if (code == PROGRESS_ITEM_POS && !cut) {
                    cut = true;
                    fs::resize_file(dir / "src" / "log.txt", size / 3);
                }
                return true;
            };
            hooks.clear();
            fs::path pack = dir / "p.pack";
            int rc = build({dir / "src" / "log.txt"}, method, pack, workers, cut_short);
            ASSERT_TRUE(cut);
            if (workers == 1)
                ASSERT_EQ(rc, 1) << "one thread reads the file after the cut";
            if (rc != 0) {
                EXPECT_EQ(get_error_code(), COMPRESS_SOURCE_CHANGED);
                ASSERT_EQ(hooks.message_boxes.size(), 1u);
                const std::u16string& text = hooks.message_boxes[0].text;
                EXPECT_NE(text.find(u"log.txt changed while the pack was made"), std::u16string::npos)
                    << u16_to_utf8(text);
                EXPECT_FALSE(fs::exists(pack));
                continue;
            }
            Pack x;
            ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), THREADS_KEY, {}), 0);
            EXPECT_EQ(read_tree(dir / "out")["log.txt"], whole);
        }
    }
}

// A file of the list that stops being one the build can read after the build checked every
// entry, before its coder opens it (the records go group by group, so a later group's files are
// opened after the earlier groups are done): removed, replaced with a pipe or with a folder. The
// build stops, one message names the file and why, and no pack is left.
TEST_F(PackThreadsTest, AFileThatStopsBeingReadableAfterTheCheckIsNamedWithWhy)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> spoil;
        std::string told; // the message, with %s for the file
    } cases[] = {
        {"removed", [](const fs::path& f) { fs::remove(f); }, "File %s not exist."},
        {"replaced with a pipe",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "Can't read %s: not a file. Remove it."},
        {"replaced with a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directories(f);
         },
         "Can't read %s: " + std::string(std::strerror(EISDIR)) + ". Remove it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "src");
        write_tree(dir / "src", {{"a.bin", text_bytes(5000, 1)}, {"b.bin", text_bytes(3000, 2)}});
        const fs::path spoiled = dir / "src" / "b.bin";
        bool spoilt = false;
        ProgressFn spoil_after_first = [&](unsigned code, const char16_t*, int64_t) {
            if (code == PROGRESS_ITEM_END && !spoilt) {
                spoilt = true;
                c.spoil(spoiled);
            }
            return true;
        };
        xml list;
        make_list(list, {dir / "src" / "a.bin", spoiled}, COMPRESS_LZSS);
        const fs::path pack = dir / "p.pack";
        Pack p;
        p.set_workers(2);
        p.set_group_bytes(1);
        hooks.clear();
        EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), THREADS_KEY, spoil_after_first), 1);
        ASSERT_TRUE(spoilt);
        ASSERT_EQ(hooks.message_boxes.size(), 1u);
        std::string told = c.told;
        told.replace(told.find("%s"), 2, spoiled.string());
        EXPECT_EQ(u16_to_utf8(hooks.message_boxes[0].text), told);
        EXPECT_FALSE(fs::exists(pack));
    }
}

// Groups of a few KB: the records are coded and laid out group after group (threads joined and
// started again, scratch files emptied and reused, records larger than a group alone), and the
// pack is byte for byte the one a single thread makes, in every method; it unpacks on one
// thread and on several.
TEST_F(PackThreadsTest, SmallGroupsMakeTheBodyOneThreadMakes)
{
    Tree tree;
    for (int i = 0; i < sized_for_build(40, 16); ++i) {
        std::size_t size = std::size_t(i % 5 == 0 ? 9000 + 300 * i : 97 * i);
        tree["g/f" + std::to_string(100 + i) + ".bin"] =
            i % 3 ? text_bytes(size, uint32_t(i)) : random_bytes(size, uint32_t(i));
    }
    write_tree(dir / "src", tree);
    auto body_of = [&](int method, unsigned workers, uint64_t group) {
        xml list;
        make_list(list, {dir / "src" / "g"}, method);
        fs::path pack = dir / "p.pack";
        Pack p;
        p.set_workers(workers);
        p.set_group_bytes(group);
        EXPECT_EQ(p.create_from_file_list(&list, U(pack).c_str(), THREADS_KEY, {}), 0);
        for (unsigned w : sized_for_build(std::vector<unsigned>{1, 4}, std::vector<unsigned>{4})) {
            fs::remove_all(dir / "out");
            Pack x;
            x.set_workers(w);
            EXPECT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), THREADS_KEY, {}), 0);
            EXPECT_EQ(read_tree(dir / "out"), tree) << w << " workers unpacking";
        }
        EXPECT_EQ(aes_decrypt_file(U(pack).c_str(), U(dir / "body").c_str(), THREADS_KEY), 0);
        return read_bytes(dir / "body");
    };
    for (int method : {int(COMPRESS_STORED), int(COMPRESS_LZSS), int(COMPRESS_LZARI), int(COMPRESS_PPMD)}) {
        SCOPED_TRACE(method);
        const Bytes one = body_of(method, 1, PACK_GROUP_BYTES);
        for (unsigned workers : sized_for_build(std::vector<unsigned>{2, 8}, std::vector<unsigned>{8}))
            for (uint64_t group : sized_for_build(std::vector<uint64_t>{4096, 20000}, std::vector<uint64_t>{4096})) {
                EXPECT_TRUE(body_of(method, workers, group) == one) << workers << " workers, groups of " << group;
            }
    }
}

// The position of a job as the progress window derives it, after each report that moves it: the
// phases count in the order they begin, each at the fraction of the total its begin named that its
// last position report and the position of the item in it (once an item is ranged) make; its end
// puts a phase at its total.
std::vector<double> window_positions(const std::vector<Call>& calls)
{
    std::vector<double> out;
    int phase = -1;
    int64_t total = 0, done = 0;
    bool ranged = false;
    auto at = [&](int64_t pos) { return phase + (total > 0 ? double(pos) / double(total) : 1.0); };
    for (const Call& c : calls) {
        if (c.code >= PROGRESS_COMPRESS_BEGIN && c.code <= PROGRESS_DECOMPRESS_FAIL) {
            unsigned step = (c.code - PROGRESS_COMPRESS_BEGIN) % 4;
            if (step == 0) {
                ++phase;
                total = c.value;
                done = 0;
                out.push_back(at(0));
            } else if (step == 1) {
                done = c.value;
                out.push_back(at(done));
            } else if (step == 2) {
                out.push_back(phase + 1);
            }
        } else if (c.code == PROGRESS_ITEM_RANGE) {
            ranged = true;
        } else if (c.code == PROGRESS_ITEM_POS && ranged) {
            out.push_back(at(done + c.value));
        }
    }
    return out;
}

// Whether the positions only grow (a phase past its total goes back at the next phase's begin)
// and end with the last of the given number of phases at its total; the first step back is named.
::testing::AssertionResult grows_to_the_end(const std::vector<double>& positions, int phases)
{
    for (std::size_t k = 1; k < positions.size(); ++k)
        if (positions[k] < positions[k - 1])
            return ::testing::AssertionFailure() << "report " << k << " of " << positions.size() << " goes back from "
                                                 << positions[k - 1] << " to " << positions[k];
    if (positions.empty() || positions.back() != double(phases))
        return ::testing::AssertionFailure() << "the job ends at " << (positions.empty() ? -1.0 : positions.back())
                                             << ", not at the end of phase " << phases;
    return ::testing::AssertionSuccess();
}

// A build and an unpacking of many files, on one thread and on several: the position the
// progress window shows only grows, from the first phase to the end of the last, and the
// position reports of the records' phase end at its total (the workers' bytes together, never
// one worker's place).
TEST_F(PackThreadsTest, TheWindowsPositionOnlyGrowsOnAnyNumberOfThreads)
{
    // Small files first and a few large ones after them: on several threads the large ones are
    // coded first, while the small ones are laid out.
    Tree tree;
    const std::size_t large = sized_for_build<std::size_t>(3u << 19, 1u << 20);
    for (int i = 0; i < sized_for_build(60, 30); ++i) {
        std::size_t size = i % 12 == 11 ? large + 1000 * std::size_t(i) : 1500 + 700 * std::size_t(i);
        tree["many/f" + std::to_string(100 + i) + ".txt"] = text_bytes(size, uint32_t(i));
    }
    write_tree(dir / "src", tree);
    const fs::path pack = dir / "p.pack";
    for (unsigned workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        Recorder built;
        ASSERT_EQ(build({dir / "src" / "many"}, COMPRESS_LZSS, pack, workers, built.fn()), 0);
        EXPECT_TRUE(grows_to_the_end(window_positions(built.calls), 2)) << "building";
        ASSERT_FALSE(built.values(PROGRESS_COMPRESS_POS).empty());
        EXPECT_EQ(built.values(PROGRESS_COMPRESS_POS).back(), built.values(PROGRESS_COMPRESS_BEGIN).at(0));

        fs::remove_all(dir / "out");
        Recorder unpacked;
        Pack x;
        x.set_workers(workers);
        ASSERT_EQ(x.extract_pack(U(pack).c_str(), U(dir / "out").c_str(), THREADS_KEY, unpacked.fn()), 0);
        EXPECT_TRUE(grows_to_the_end(window_positions(unpacked.calls), 2)) << "unpacking";
        ASSERT_FALSE(unpacked.values(PROGRESS_DECOMPRESS_POS).empty());
        EXPECT_EQ(unpacked.values(PROGRESS_DECOMPRESS_POS).back(), unpacked.values(PROGRESS_DECOMPRESS_BEGIN).at(0));
        EXPECT_EQ(read_tree(dir / "out"), tree);
    }
}

// The bytes this process has handed to the system to write so far (0 where it cannot tell).
uint64_t bytes_written()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// The record laid out next is coded straight into the body: a large file is written once into
// the body (and once encrypted into the pack), never also into a scratch file and copied, on
// however many threads.
TEST_F(PackThreadsTest, TheRecordLaidOutNextIsWrittenOnce)
{
    if (bytes_written() == 0 && !std::ifstream("/proc/self/io"))
        GTEST_SKIP() << "this system does not count the bytes a process writes";
    const std::size_t big = sized_for_build<std::size_t>(8u << 20, 2u << 20);
    write_tree(dir / "src", {{"w/a_large.bin", random_bytes(big, 1)}, {"w/b_small.txt", text_bytes(3000, 2)}});
    for (unsigned workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        fs::path pack = dir / "p.pack";
        const uint64_t before = bytes_written();
        ASSERT_EQ(build({dir / "src" / "w"}, COMPRESS_STORED, pack, workers), 0);
        const uint64_t written = bytes_written() - before;
        // The body once, the pack once, and a little besides (the small file, the table).
        EXPECT_LT(written, 2 * big + big / 4) << written << " bytes written for a file of " << big;
        fs::remove(pack);
    }
}

} // namespace
