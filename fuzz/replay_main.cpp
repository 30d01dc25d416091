// Runs a fuzz target over every file of the given folders (and files), so that the stored inputs
// stay a regression test in builds without libFuzzer. An input after which the process has held
// more memory than the fuzz runs allow is a finding here too.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The peak memory an input may take the process to (a quarter of what the fuzz runs allow: the
// stored inputs are small, and a replay has no other inputs to blame).
constexpr long PEAK_RSS_LIMIT_KB = 512 * 1024;

static long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

static int run_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long before = peak_rss_kb();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (before <= PEAK_RSS_LIMIT_KB && peak_rss_kb() > PEAK_RSS_LIMIT_KB) {
        std::fprintf(stderr, "%s took the process to %ld MB\n", path.c_str(), peak_rss_kb() / 1024);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    int failures = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) {
                    failures += run_file(entry.path());
                    ++count;
                }
        } else {
            failures += run_file(arg);
            ++count;
        }
    }
    // An empty input is always worth one run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %d inputs\n", count);
    return failures == 0 ? 0 : 1;
}
