// Green index: the trained network sorted by green, a table from each green
// value to where the search (search_kernels.cpp) starts walking outward, and
// the snapshot of both that the search reads.
#include <utility>

#include "quant_internal.hpp"

void build_green_index(Network& net)
{
    auto& net_table = net.net_table;
    auto& green_index = net.green_index;
    const int32_t entry_count = net.entry_count;
    int32_t previous = 0;
    int32_t start = 0;
    for (int32_t i = 0; i < entry_count; ++i) {
        int32_t smallest = i;
        for (int32_t k = i + 1; k < entry_count; ++k) {
            if (net_table[k].green < net_table[smallest].green) smallest = k;
        }
        if (smallest != i) std::swap(net_table[i], net_table[smallest]);
        const int32_t v = net_table[i].green;
        if (v != previous) {
            green_index[previous] = (start + i) >> 1;
            for (int32_t x = previous + 1; x < v; ++x) green_index[x] = i;
            previous = v;
            start = i;
        }
    }
    green_index[previous] = (start + entry_count - 1) >> 1;
    for (int32_t x = previous + 1; x < GREEN_VALUES; ++x) green_index[x] = entry_count - 1;
}

void snapshot_search_table(const Network& net, SearchTable& table)
{
    const auto& net_table = net.net_table;
    const int32_t entry_count = net.entry_count;
    table.entries = entry_count;
    table.kernel = net.learning.kernel;
    for (int32_t p = 0; p < MAX_COLOURS; ++p) {
        const bool used = p < entry_count;
        const NetworkEntry& e = net_table[static_cast<std::size_t>(used ? p : 0)];
        // Colours are 0 ... 255: 16 bits hold them.
        table.blue[p] = static_cast<int16_t>(used ? e.blue : FAR_COLOUR);
        table.green[p] = static_cast<int16_t>(used ? e.green : FAR_COLOUR);
        table.red[p] = static_cast<int16_t>(used ? e.red : FAR_COLOUR);
        table.index[p] = static_cast<uint8_t>(used ? e.index : 0);
    }
    for (int32_t v = 0; v < GREEN_VALUES; ++v) table.start[v] = net.green_index[v];
}
