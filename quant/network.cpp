// Learning of opaque pictures: the chain of quant/learning.hpp on the
// working pixels (blue, green, red), in the city-block distance.
//
// The entries are kept as separate blue, green and red arrays of 16-bit
// values while learning so that the per-visit pass over all entries and the
// neighbour moves run many entries at a time on every CPU; every lane does
// exactly the scalar arithmetic, so the result is the same on every machine.
#include <algorithm>

#include "common/pixel.hpp"
#include "kinds.hpp"
#include "learning.hpp"
#include "learning_kernels.hpp"
#include "quant_internal.hpp"
#include "quant_testing.hpp"

namespace {

using learning::VALUE_SHIFT;

// The opaque chain as learning_kernels.hpp keeps it: blue, green and red
// arrays of 16-bit values, searched and moved many entries at a time.
class OpaqueChain {
public:
    explicit OpaqueChain(LearningState& state) : state_(state) {}

    void set_falloff(const learning::Falloff& falloff)
    {
        std::copy(falloff.begin(), falloff.end(), state_.neighbour_weight.begin());
        state_.alpha = falloff[0] / learning::WEIGHT_SCALE;
        spread_weights(state_);
    }

    void visit(const uint8_t* pixel, int32_t rad)
    {
        const int32_t b = pixel[WorkingPixel::BLUE] << VALUE_SHIFT;
        const int32_t g = pixel[WorkingPixel::GREEN] << VALUE_SHIFT;
        const int32_t r = pixel[WorkingPixel::RED] << VALUE_SHIFT;
        const int32_t j = find_winner_in(state_, b, g, r);
        move_entries_in(state_, rad, j, b, g, r);
    }

private:
    LearningState& state_;
};

}  // namespace

void init_network(Network& net, const uint8_t* pixels, int32_t length, int32_t sample_factor)
{
    LearningState& state = net.learning;
    const int32_t entry_count = net.entry_count;
    net.picture_start = pixels;
    net.picture_length = length;
    // A picture of fewer pixels than the factor would see no pixel at all
    // and keep the grey ramp: it is learnt as with factor 1, every pixel once.
    net.sample_factor = length / WORKING_PIXEL_BYTES < sample_factor ? 1 : sample_factor;
    state.entries = entry_count;
    state.start_frequency = learning::FREQUENCY_ONE / entry_count;
    for (int32_t i = 0; i < PADDED_ENTRIES; ++i) {
        // Slots past the entries are padding: the kernels leave them out of
        // the winner search.
        const bool used = i < entry_count;
        const int32_t grey = used ? learning::ramp_value(i, entry_count) : 0;
        state.blue[i] = state.green[i] = state.red[i] = static_cast<int16_t>(grey);
        set_frequency(state, i, used ? learning::FREQUENCY_ONE / entry_count : 0);
        if (used) net.net_table[i] = NetworkEntry{grey, grey, grey, 0};
    }
    OpaqueChain(state).set_falloff(learning::falloff_of(0, 0));
}

void learn_network(Network& net)
{
    const int64_t pixel_count = net.picture_length / WORKING_PIXEL_BYTES;
    learning::Walk<OpaqueKind> walk(net.picture_start, pixel_count, pixel_count, net.sample_factor);
    OpaqueChain chain(net.learning);
    learning::learn_chain(chain, walk, net.entry_count, net.trace);
}

void unbias_network(Network& net)
{
    const LearningState& state = net.learning;
    for (int32_t i = 0; i < net.entry_count; ++i) {
        net.net_table[i] = NetworkEntry{state.blue[i] >> VALUE_SHIFT, state.green[i] >> VALUE_SHIFT,
                                        state.red[i] >> VALUE_SHIFT, i};
    }
}

void extract_palette(const Network& net, uint8_t* palette)
{
    for (int32_t i = 0; i < net.entry_count; ++i) {
        palette[3 * i] = static_cast<uint8_t>(net.net_table[i].red);
        palette[3 * i + 1] = static_cast<uint8_t>(net.net_table[i].green);
        palette[3 * i + 2] = static_cast<uint8_t>(net.net_table[i].blue);
    }
}
