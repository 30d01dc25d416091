// Writing a store file: put_store_file of a 100 MB file into a store of three containers (read
// once, written to all three, flushed to disk and renamed into place). Throughput counts the
// bytes of the file. The machine root is a temporary folder (OSMUNDEL_BENCH_DIR names another
// parent folder, to measure a particular disk).
#include "StoreModule/StoreHandler.h"
#include "Sys/SysError.h"
#include "serverinit/InitData.h"
#include "serverinit/ServerConfig.h"
#include "xml/StrUtil.h"
#include "xml/xml.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Decimal bytes (100,000,000), not MiB; the reported throughput counts exactly this many per
// iteration.
constexpr std::size_t FILE_BYTES = 100u * 1000u * 1000u;

// Builds a machine root with one ledrin, one user and store "00" over three containers, starts
// StoreHandler on it and writes the source file; one instance lives from the first benchmark run
// to program exit.
struct StoreSetup {
    fs::path root;
    fs::path local;

    StoreSetup()
    {
        const char* parent = std::getenv("OSMUNDEL_BENCH_DIR");
        // An unset or empty OSMUNDEL_BENCH_DIR falls back to the system temporary folder.
        std::string pattern = ((parent && *parent) ? fs::path(parent) : fs::temp_directory_path()).string() +
                              "/osmbench-store-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        setenv("OSMUNDEL_ROOT", root.c_str(), 1);
        fs::create_directories(root / "var/lib/osmundel");

        xml init(0);
        init.create_h0("init");
        init.set_text_h0("init/program_name", "Osmundel");
        init.set_text_h0("init/program/home_dir", (root / "var/lib/osmundel/OsmundelServer").c_str());
        init.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_id", "ledrin01");
        init.set_text_h0("init/authent_database/ledrins/ledrin/ledrin_login_name", "vault");
        init.set_text_h0("init/authent_database/ledrins/ledrin/client/name", "Org");
        init.set_text_h0("init/authent_database/users/user/user_id", "admin01");
        init.set_text_h0("init/authent_database/users/user/user_login_name", "admin");
        init.set_text_h0("init/authent_database/users/user/name", "Administrator");
        init.set_text_h0("init/authent_database/users/user/authentication/password", "bench");
        init.set_text_h0("init/store_catalog/store/store_id", "00");
        // Each pass appends a container element and sets the path of the one just appended, giving
        // c0, c1 and c2 under the root.
        for (int i = 0; i < 3; ++i) {
            init.append_h0("init/store_catalog/store/container");
            init.set_text_h0("init/store_catalog/store/container/path", container(i).c_str());
        }
        if (init_from_document(&init) != 0)
            throw std::runtime_error("init_from_document failed: " + std::to_string(get_error_code()));
        Config::build_server_config(nullptr, "Osmundel", "OsmundelServer", u"Org",
                                    utf8_to_u16(container(0).string()).c_str(), u"22200");
        if (StoreHandler::init() != 0)
            throw std::runtime_error("StoreHandler::init failed: " + std::to_string(get_error_code()));

        local = root / "local.bin";
        // The fixed seed makes the file's bytes the same on every run.
        std::mt19937_64 gen(7);
        std::vector<uint64_t> block(1 << 17);
        std::ofstream out(local, std::ios::binary);
        for (std::size_t written = 0; written < FILE_BYTES;) {
            for (auto& v : block)
                v = gen();
            // Blocks are 131072 × 8 = 1,048,576 bytes, so 95 full blocks write 99,614,720 bytes
            // and the last write is trimmed to the remaining 385,280.
            std::size_t n = std::min(block.size() * sizeof(uint64_t), FILE_BYTES - written);
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
            written += n;
        }
    }
    // StoreHandler is shut down before the folder holding its containers is removed.
    ~StoreSetup()
    {
        StoreHandler::exit();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // For example, container(0) is <root>/c0/OsmundelContainer.
    fs::path container(int i) const { return root / ("c" + std::to_string(i)) / "OsmundelContainer"; }
};

void BM_PutStoreFile100MB_ThreeContainers(benchmark::State& state)
{
    // Static, so the setup and its 100 MB file are made once, before the timed loop begins.
    static StoreSetup setup;
    const std::u16string local = utf8_to_u16(setup.local.string());
    for (auto _ : state) {
        // Every iteration writes the same store file name; a failure ends the loop and marks the
        // run as failed.
        if (StoreHandler::put_store_file(local.c_str(), "bench-00.pck") != 0) {
            state.SkipWithError("put_store_file failed");
            break;
        }
    }
    // For example, 4 iterations report 400,000,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_BYTES));
}
// Wall-clock time is used because the work is disk writing, which CPU time would not count.
BENCHMARK(BM_PutStoreFile100MB_ThreeContainers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
