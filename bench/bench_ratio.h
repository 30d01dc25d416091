// The anchors of the benchmark programs: each program measures our code and a reference (a
// library or a program such as a compressor) in the same run, and after the usual table prints
// one line per comparison: our speed over the reference's (above 1 means ours is faster) and,
// where both report one, our coded size over theirs. A comparison whose side did not run (a
// filter, a missing reference) is left out.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace bench_ratio {

struct Comparison {
    std::string ours;
    std::string anchor;
};

inline std::vector<Comparison>& comparisons()
{
    static std::vector<Comparison> list;
    return list;
}

// Registers a comparison between two benchmarks by name (the name given to BENCHMARK, with its
// capture or Name()); both must report bytes processed.
inline bool compare(const std::string& ours, const std::string& anchor)
{
    comparisons().push_back({ours, anchor});
    return true;
}

class Reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that redirected output stays plain text.
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            auto speed = r.counters.find("bytes_per_second");
            if (speed != r.counters.end())
                speed_[r.run_name.function_name] = speed->second.value;
            auto size = r.counters.find("ratio");
            if (size != r.counters.end())
                size_[r.run_name.function_name] = size->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const Comparison& c : comparisons()) {
            auto a = speed_.find(c.ours), b = speed_.find(c.anchor);
            if (a == speed_.end() || b == speed_.end() || b->second <= 0)
                continue;
            if (!header) {
                std::printf("\n%-36s %-32s %10s %10s %8s %8s\n", "ours", "anchor", "ours MB/s", "anchor", "speed",
                            "size");
                header = true;
            }
            std::printf("%-36s %-32s %10.1f %10.1f %7.3fx", c.ours.c_str(), c.anchor.c_str(), a->second / 1e6,
                        b->second / 1e6, a->second / b->second);
            auto sa = size_.find(c.ours), sb = size_.find(c.anchor);
            if (sa != size_.end() && sb != size_.end() && sb->second > 0)
                std::printf(" %7.4fx", sa->second / sb->second);
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> speed_, size_;
};

inline int run(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// ---- Reference programs ---------------------------------------------------------------------

// True when the program is on the PATH.
inline bool have_program(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a fixed shell command line of the benchmark's own (never outside text); true on exit 0.
inline bool shell(const std::string& cmd)
{
    int rc = std::system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// A private folder for the reference programs' files, removed at exit.
inline const std::string& scratch_dir()
{
    static const std::string dir = [] {
        // The name outlives the string, for the clean-up at exit.
        static char name[] = "/tmp/osm-bench-XXXXXX";
        if (!mkdtemp(name))
            return std::string("/tmp");
        std::atexit([] { shell(std::string("rm -rf '") + name + "'"); });
        return std::string(name);
    }();
    return dir;
}

// Writes bytes to a file in the scratch folder once and returns its path.
inline std::string scratch_file(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::string path = scratch_dir() + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Size of a file, 0 when missing.
inline long long file_size(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? static_cast<long long>(f.tellg()) : 0;
}

} // namespace bench_ratio

namespace bench_ratio {

// A reference compressor as a program: `compress` reads the input file and writes coded_path,
// `decompress` reads coded_path and writes the bytes to /dev/null. Timed on the wall clock
// (register with UseRealTime()).
inline void program_compress(benchmark::State& state, const char* program, const std::string& compress,
                             const std::string& coded_path, std::size_t input_size)
{
    if (!have_program(program)) {
        state.SkipWithError("reference program not installed");
        return;
    }
    for (auto _ : state) {
        shell("rm -f '" + coded_path + "'");
        if (!shell(compress)) {
            state.SkipWithError("reference program failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input_size));
    state.counters["ratio"] = double(file_size(coded_path)) / double(input_size);
}

inline void program_decompress(benchmark::State& state, const char* program, const std::string& compress,
                               const std::string& decompress, const std::string& coded_path, std::size_t input_size)
{
    if (!have_program(program)) {
        state.SkipWithError("reference program not installed");
        return;
    }
    shell("rm -f '" + coded_path + "'");
    if (!shell(compress)) {
        state.SkipWithError("reference program failed");
        return;
    }
    for (auto _ : state)
        if (!shell(decompress)) {
            state.SkipWithError("reference program failed");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input_size));
    state.counters["ratio"] = double(file_size(coded_path)) / double(input_size);
}

} // namespace bench_ratio
