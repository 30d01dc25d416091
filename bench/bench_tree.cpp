// The directory tree's rules on a large map, as a refresh runs them: each node's parent, the
// children's order by name and the plan that restores the expanded nodes and the selection, for
// 100,001 directories under one parent (listed after its children) and for a chain of 3,000
// directories each inside the one before (every path holds the ids above it, so a chain grows
// with the square of its depth). Beside them the parent lookup as it was (every node scanned for
// each node) on a tenth of the flat map, where it already takes a while: the ratio at the end is
// of whole calls, the indexed lookup doing ten times the nodes.
#include "client/ViewRules.h"
#include "bench_ratio.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace view_rules;

namespace {

TreeNode node(const std::string& id, const std::string& path)
{
    return {id, path, (path == "/" ? "" : path) + "/" + id, std::u16string(id.begin(), id.end())};
}

std::vector<TreeNode> flat(std::size_t count)
{
    std::vector<TreeNode> nodes;
    for (std::size_t i = 1; i < count; ++i)
        nodes.push_back(node("f" + std::to_string(i), "/P"));
    nodes.push_back(node("P", "/"));
    return nodes;
}

std::vector<TreeNode> chain(std::size_t count)
{
    std::vector<TreeNode> nodes;
    std::string path = "/";
    for (std::size_t i = 0; i < count; ++i) {
        nodes.push_back(node("d" + std::to_string(i), path));
        path = nodes.back().pack_long_id;
    }
    return nodes;
}

// The parent lookup as it was: for each node, a scan of all nodes.
std::vector<int> scanned_parents(const std::vector<TreeNode>& nodes)
{
    std::vector<int> out(nodes.size(), -1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].path == "/" || nodes[i].path.empty())
            continue;
        for (std::size_t j = 0; j < nodes.size(); ++j)
            if (j != i && nodes[j].pack_long_id == nodes[i].path) {
                out[i] = int(j);
                break;
            }
    }
    return out;
}

// What a refresh computes from the map.
void refresh_rules(const std::vector<TreeNode>& nodes, const TreeState& state)
{
    std::vector<int> parents = tree_parents(nodes);
    std::vector<std::vector<std::size_t>> children(nodes.size() + 1);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        children[parents[i] < 0 ? nodes.size() : std::size_t(parents[i])].push_back(i);
    for (const auto& list : children) {
        std::vector<std::u16string> names;
        for (std::size_t c : list)
            names.push_back(nodes[c].name);
        benchmark::DoNotOptimize(order_by_text(names));
    }
    benchmark::DoNotOptimize(plan_tree_restore(state, nodes));
}

TreeState expand_all(const std::vector<TreeNode>& nodes)
{
    TreeState s;
    for (const TreeNode& n : nodes)
        s.expanded.push_back(n.pack_id);
    s.selected = nodes.back().pack_id;
    return s;
}

void BM_Refresh(benchmark::State& state, bool deep)
{
    const std::vector<TreeNode> nodes = deep ? chain(3000) : flat(100001);
    const TreeState s = expand_all(nodes);
    for (auto _ : state)
        refresh_rules(nodes, s);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(nodes.size()));
}

// The indexed lookup on the whole flat map against the scan on a tenth of it.
void BM_ParentsAgainstScan(benchmark::State& state)
{
    const std::vector<TreeNode> big = flat(100001), small = flat(10001);
    bench_ratio::paired(state, "tree_parents/100001_flat", "scanned_parents/10001_flat", 1,
                        [&] {
                            benchmark::DoNotOptimize(tree_parents(big));
                            return std::size_t(0);
                        },
                        [&] {
                            benchmark::DoNotOptimize(scanned_parents(small));
                            return std::size_t(0);
                        });
}

BENCHMARK_CAPTURE(BM_Refresh, flat_100001, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Refresh, chain_3000, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParentsAgainstScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_ratio::run(argc, argv); }
