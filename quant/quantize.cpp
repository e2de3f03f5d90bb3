// The quantizer's entry points: the network record, and the palette, either
// the picture's own colours when it has few enough or a trained network's.
#include <array>
#include <new>

#include "engine.hpp"
#include "kinds.hpp"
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
// key + 1 so that 0 marks a free slot.
constexpr int32_t COUNT_SLOTS = 1024;
static_assert(COUNT_SLOTS >= 2 * (MAX_COLOURS + 1) && (COUNT_SLOTS & (COUNT_SLOTS - 1)) == 0);
constexpr uint32_t COUNT_MIX = 0x9e3779b1;   // spreads nearby colours over the slots

}  // namespace

template <typename Kind>
int32_t exact_entries(const uint8_t* pixels, int64_t pixel_count, int32_t colours, uint8_t* palette,
                      uint8_t* indices)
{
    std::array<uint64_t, COUNT_SLOTS> slots{};
    std::array<uint8_t, COUNT_SLOTS> positions{};
    int32_t found = 0;
    uint64_t previous = 0;   // no pixel: every stored key is at least 1
    uint8_t previous_position = 0;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + Kind::PIXEL_BYTES * k;
        const uint64_t key = uint64_t{Kind::exact_key(p)} + 1;
        if (key != previous) {
            previous = key;
            uint32_t slot = (static_cast<uint32_t>(key) * COUNT_MIX) >> 22;   // the top 10 bits
            while (slots[slot] != 0 && slots[slot] != key) slot = (slot + 1) & (COUNT_SLOTS - 1);
            if (slots[slot] != key) {
                if (found == colours) return 0;   // one more than asked for
                slots[slot] = key;
                positions[slot] = static_cast<uint8_t>(found);
                Kind::write_entry(p, palette + Kind::ENTRY_BYTES * found);
                ++found;
            }
            previous_position = positions[slot];
        }
        if (indices != nullptr) indices[k] = previous_position;
    }
    return found;
}

template int32_t exact_entries<OpaqueKind>(const uint8_t*, int64_t, int32_t, uint8_t*, uint8_t*);
template int32_t exact_entries<TranslucentKind>(const uint8_t*, int64_t, int32_t, uint8_t*, uint8_t*);

int32_t exact_colours(const uint8_t* pixels, int64_t pixel_count, int32_t colours, uint8_t* palette)
{
    return exact_entries<OpaqueKind>(pixels, pixel_count, colours, palette, nullptr);
}

void set_network(Network& net, const uint8_t* palette, int32_t entries)
{
    net.entry_count = entries;
    for (int32_t i = 0; i < entries; ++i) {
        net.net_table[i] = NetworkEntry{palette[3 * i + 2], palette[3 * i + 1], palette[3 * i], i};
    }
}

void train_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sample_factor, uint8_t* palette)
{
    net.entry_count = colours;
    init_network(net, pixels, WORKING_PIXEL_BYTES * pixel_count, sample_factor);
    learn_network(net);
    unbias_network(net);
    extract_palette(net, palette);
}

int32_t learn_palette(Network& net, const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sample_factor, uint8_t* palette, bool* exact)
{
    int32_t entries = exact_colours(pixels, pixel_count, colours, palette);
    if (exact != nullptr) *exact = entries > 0;
    if (entries > 0) {
        set_network(net, palette, entries);
    } else {
        entries = colours;
        train_palette(net, pixels, colours, pixel_count, sample_factor, palette);
    }
    build_green_index(net);
    return entries;
}
