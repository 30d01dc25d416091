// The anchors of the benchmark programs: each program measures our code and a reference (a
// library or a program such as a compressor) in the same run, and after the usual table prints
// one line per comparison: our speed over the reference's (above 1 means ours is faster) and,
// where both report one, our coded size over theirs. A comparison that a filter left out is
// left out; one whose reference failed or is missing is told loudly and the program exits with
// 1, so that no ratio goes missing unseen.
//
// paired() measures a pair the fair way: rounds of ours and the reference in turn (the order
// swapped every round) on the wall clock, so that a machine shared with other work weighs on
// both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

// Whether a comparison or a pair lacked its reference; the program then exits with 1.
inline bool& anchor_missing()
{
    static bool missing = false;
    return missing;
}

// The outcome of one paired() measurement.
struct PairResult {
    std::string name, anchor;
    double ours_s = 0, anchor_s = 0; // total wall-clock seconds of all rounds
    double bytes = 0;                // input bytes of one round
    double ours_size = 0, anchor_size = 0;
    int rounds = 0;
    std::string missing; // why the reference could not run
};

inline std::vector<PairResult>& pair_results()
{
    static std::vector<PairResult> list;
    return list;
}

// One pair: every iteration of the benchmark is a round of ours and the anchor, in turn. Each
// side returns its coded size (0 when it has none) or throws std::runtime_error when it fails;
// an anchor that cannot run is named by anchor_unavailable (non-empty: the reason).
inline void paired(benchmark::State& state, const std::string& name, const std::string& anchor_name,
                   std::size_t bytes, const std::function<std::size_t()>& ours,
                   const std::function<std::size_t()>& anchor, const std::string& anchor_unavailable = {})
{
    PairResult r;
    r.name = name;
    r.anchor = anchor_name;
    r.bytes = double(bytes);
    if (!anchor_unavailable.empty()) {
        r.missing = anchor_unavailable;
        pair_results().push_back(r);
        anchor_missing() = true;
        state.SkipWithError(("reference missing: " + anchor_unavailable).c_str());
        for (auto _ : state) {
        }
        return;
    }
    using clock = std::chrono::steady_clock;
    auto timed = [](const std::function<std::size_t()>& f, double* seconds, double* size) {
        auto t0 = clock::now();
        *size = double(f());
        *seconds += std::chrono::duration<double>(clock::now() - t0).count();
    };
    try {
        for (auto _ : state) {
            if (r.rounds % 2 == 0) {
                timed(ours, &r.ours_s, &r.ours_size);
                timed(anchor, &r.anchor_s, &r.anchor_size);
            } else {
                timed(anchor, &r.anchor_s, &r.anchor_size);
                timed(ours, &r.ours_s, &r.ours_size);
            }
            ++r.rounds;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        r.missing = e.what();
        anchor_missing() = true;
        pair_results().push_back(r);
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["ours_MB/s"] = r.ours_s > 0 ? r.bytes * r.rounds / r.ours_s / 1e6 : 0;
    state.counters["anchor_MB/s"] = r.anchor_s > 0 ? r.bytes * r.rounds / r.anchor_s / 1e6 : 0;
    state.counters["speed"] = r.ours_s > 0 ? r.anchor_s / r.ours_s : 0;
    pair_results().push_back(r);
}

class Reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that redirected output stays plain text.
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            if (r.error_occurred) {
                failed_[r.run_name.function_name] = r.error_message;
                continue;
            }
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
            if (a != speed_.end() && (b == speed_.end() || b->second <= 0)) {
                // Ours ran and its reference did not: never a silent gap in the ratios.
                auto why = failed_.find(c.anchor);
                std::printf("\nREFERENCE MISSING: %s has no %s (%s)\n", c.ours.c_str(), c.anchor.c_str(),
                            why != failed_.end() ? why->second.c_str() : "it did not run");
                anchor_missing() = true;
                continue;
            }
            if (a == speed_.end() || b == speed_.end())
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
        bool pair_header = false;
        for (const PairResult& r : pair_results()) {
            if (!r.missing.empty()) {
                std::printf("\nREFERENCE MISSING: %s has no %s (%s)\n", r.name.c_str(), r.anchor.c_str(),
                            r.missing.c_str());
                continue;
            }
            if (r.rounds == 0 || r.ours_s <= 0 || r.anchor_s <= 0)
                continue;
            if (!pair_header) {
                std::printf("\nAlternating rounds (ours and the reference in turn, wall clock):\n");
                std::printf("%-36s %-32s %6s %10s %10s %8s %8s\n", "ours", "anchor", "rounds", "ours MB/s", "anchor",
                            "speed", "size");
                pair_header = true;
            }
            std::printf("%-36s %-32s %6d %10.1f %10.1f %7.3fx", r.name.c_str(), r.anchor.c_str(), r.rounds,
                        r.bytes * r.rounds / r.ours_s / 1e6, r.bytes * r.rounds / r.anchor_s / 1e6,
                        r.anchor_s / r.ours_s);
            if (r.ours_size > 0 && r.anchor_size > 0)
                std::printf(" %7.4fx", r.ours_size / r.anchor_size);
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> speed_, size_;
    std::map<std::string, std::string> failed_;
};

inline int run(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (anchor_missing()) {
        std::fprintf(stderr, "A reference was missing or failed: its ratios are not measured.\n");
        return 1;
    }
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
