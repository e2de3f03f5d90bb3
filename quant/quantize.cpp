// The quantizer's entry points: the network record, and the palette, either
// the picture's own colours when it has few enough or a trained network's.
#include <array>
#include <new>

#include "quant.hpp"
#include "quant_internal.hpp"

void NetworkRelease::operator()(Network* net) const
{
    delete net;
}

NetworkPtr new_network()
{
    return NetworkPtr(new (std::nothrow) Network);
}

namespace {

// Open addressing over twice the most colours ever counted (257), keyed by
// colour + 1 so that 0 marks a free slot.
constexpr int32_t COUNT_SLOTS = 1024;
static_assert(COUNT_SLOTS >= 2 * (MAX_COLOURS + 1) && (COUNT_SLOTS & (COUNT_SLOTS - 1)) == 0);
constexpr uint32_t COUNT_MIX = 0x9e3779b1;   // spreads nearby colours over the slots

}  // namespace

int32_t exact_colours(const uint8_t* pixels, int64_t pixel_count, int32_t colours, uint8_t* palette)
{
    std::array<uint32_t, COUNT_SLOTS> slots{};
    int32_t found = 0;
    uint32_t previous = 0;   // no colour: every key is at least 1
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + WORKING_PIXEL_BYTES * k;
        const uint32_t key = WorkingPixel::key(p) + 1;
        if (key == previous) continue;
        previous = key;
        uint32_t slot = (key * COUNT_MIX) >> 22;   // the top 10 bits
        while (slots[slot] != 0 && slots[slot] != key) slot = (slot + 1) & (COUNT_SLOTS - 1);
        if (slots[slot] == key) continue;
        if (found == colours) return 0;   // one more than asked for
        slots[slot] = key;
        palette[3 * found] = p[WorkingPixel::RED];
        palette[3 * found + 1] = p[WorkingPixel::GREEN];
        palette[3 * found + 2] = p[WorkingPixel::BLUE];
        ++found;
    }
    return found;
}

void set_network(Network& net, const uint8_t* palette, int32_t entries)
{
    net.entry_count = entries;
    for (int32_t i = 0; i < entries; ++i) {
        net.net_table[i] = NetworkEntry{palette[3 * i + 2], palette[3 * i + 1], palette[3 * i], i};
    }
}

void train_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sampling_factor, uint8_t* palette)
{
    net.entry_count = colours;
    init_network(net, pixels, WORKING_PIXEL_BYTES * pixel_count, sampling_factor);
    learn_network(net);
    unbias_network(net);
    extract_palette(net, palette);
}

int32_t learn_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor, uint8_t* palette, bool* exact)
{
    int32_t entries = exact_colours(pixels, pixel_count, colours, palette);
    if (exact != nullptr) *exact = entries > 0;
    if (entries > 0) {
        set_network(net, palette, entries);
    } else {
        entries = colours;
        train_palette(net, pixels, colours, pixel_count, sampling_factor, palette);
    }
    build_green_index(net);
    return entries;
}
