// Packs on one thread and on several: a cancelled unpacking leaves nothing, the decoders' memory
// stays within its budget, a file that changes while the pack is built never makes a pack that
// cannot be unpacked, and small groups of records (joins, scratch reuse, restarts) make the
// bytes one thread makes.
#include "compress_test_support.h"

#include "Crypt/AesFile.h"
#include "Crypt/Pack.h"
#include "Crypt/Ppmd.h"
#include "RecordingUiHooks.h"
#include "Sys/SysFile.h"
#include "VelmoraCommon/RcStrings/RcStrings.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

using namespace compress_test;
using coder_test::random_bytes;
using coder_test::text_bytes;
namespace fs = std::filesystem;

namespace {

const char* const THREADS_KEY = "pack threads test key 0123456789";

const RcStringRow kThreadRows[] = {
    {10101, "Operation failed", "Operation failed"},
    {10108, "Cancelled", "Cancelled"},
    {10502, "Open error (%s)", "Open error (%s)"},
    {10503, "Create error (%s)", "Create error (%s)"},
    {10504, "Memory error (%s)", "Memory error (%s)"},
    {10505, "Compress error (%s)", "Compress error (%s)"},
    {10511, "File %s not exist.", "File %s not exist."},
    {10332, "Can't read %s: %s.", "-"},
    {PACK_SIZE_MESSAGE, "Size cannot be true (%s)", "Size cannot be true (%s)"},
};

class PackThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_table_ = rc_installed_table();
        rc_install_table(kThreadRows, sizeof kThreadRows / sizeof *kThreadRows);
    }
    void TearDown() override { rc_install_table(saved_table_.rows, saved_table_.count); }

    static void make_list(xml& list, const std::vector<fs::path>& items, int method)
    {
        list.create_h0("filelist");
        list.set_text_h0("filelist/title", "Threads");
        list.set_text_h0("filelist/owner", "tester");
        list.set_int_h0("filelist/compress", method);
        for (const fs::path& p : items) {
            list.append_h0("filelist/file");
            list.set_text_h0("filelist/file/fullfilename", p.string().c_str());
        }
    }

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

    TempDir dir;
    ScopedRecordingHooks hooks;

private:
    RcTableView saved_table_{};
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
    const uint64_t model = ppmd_model_bytes(PPMD_MB_DEFAULT);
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

} // namespace
