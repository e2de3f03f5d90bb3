// Colour network learning: a one-dimensional chain of colour entries is pulled
// towards a fixed-stride sample of the pixels; the chain becomes the palette.
// All values are 32-bit fixed point; the scale of each is named below.
//
// The entries are kept as separate blue, green and red arrays of 16-bit
// values while learning so that the per-visit pass over all entries and the
// neighbour moves run many entries at a time on every CPU; every lane does
// exactly the scalar arithmetic, so the result is the same on every machine.
#include <cstdlib>

#include "learning_kernels.hpp"
#include "quant_internal.hpp"
#include "quant_testing.hpp"

namespace {

constexpr int32_t COLOUR_SHIFT = 4;                // colour fields carry 4 fraction bits
constexpr int32_t NET_SPAN = 256 << COLOUR_SHIFT;  // the initial ramp spans the byte range
constexpr int32_t FREQUENCY_ONE = 1 << 16;         // frequency 1.0
constexpr int32_t ALPHA_ONE = 1 << 10;             // learning rate 1.0
constexpr int32_t RADIUS_SHIFT = 6;                // radius carries 6 fraction bits
constexpr int32_t RADIUS_DECAY = 30;               // radius shrinks by 1/30 per decay
constexpr int32_t WEIGHT_SCALE = 256;              // neighbour falloff, 8 fraction bits
constexpr int32_t DECAYS = 100;                    // decays over one learning run
constexpr int32_t MIN_ALPHA_DECREMENT = 30;
constexpr int32_t PREFETCH_VISITS = 8;             // how far ahead pixels are fetched

// Byte steps between visited pixels: 3 x a prime near 500.
constexpr int32_t PRIME1 = 499;
constexpr int32_t PRIME2 = 491;
constexpr int32_t PRIME3 = 487;
constexpr int32_t PRIME4 = 503;

void fill_weights(LearningState& state, int32_t alpha, int32_t rad)
{
    const int32_t rad_squared = rad * rad;
    for (int32_t d = 0; d < MAX_RAD; ++d) {
        const int32_t weight =
            d < rad ? alpha * (((rad_squared - d * d) * WEIGHT_SCALE) / rad_squared) : 0;
        state.neighbour_weight[d] = weight;
    }
    state.alpha = alpha;
    spread_weights(state);
}

int32_t rad_of(int32_t radius)
{
    const int32_t rad = radius >> RADIUS_SHIFT;
    return rad <= 1 ? 0 : rad;
}

int32_t sample_step(int32_t length)
{
    if (length % PRIME1 != 0) return WORKING_PIXEL_BYTES * PRIME1;
    if (length % PRIME2 != 0) return WORKING_PIXEL_BYTES * PRIME2;
    if (length % PRIME3 != 0) return WORKING_PIXEL_BYTES * PRIME3;
    return WORKING_PIXEL_BYTES * PRIME4;
}

}  // namespace

void init_network(Network& net, const uint8_t* pixels, int32_t length, int32_t sample_factor)
{
    LearningState& state = net.learning;
    const int32_t entry_count = net.entry_count;
    net.picture_start = pixels;
    net.picture_length = length;
    // A picture of fewer pixels than the factor would see no pixel at all
    // and keep the grey ramp: it is learnt as with factor 1, every pixel once.
    net.sample_factor = length / 3 < sample_factor ? 1 : sample_factor;
    state.entries = entry_count;
    state.start_frequency = FREQUENCY_ONE / entry_count;
    for (int32_t i = 0; i < PADDED_ENTRIES; ++i) {
        // Slots past the entries are padding: the kernels leave them out of
        // the winner search.
        const bool used = i < entry_count;
        const int32_t grey = used ? (i * NET_SPAN) / entry_count : 0;
        state.blue[i] = state.green[i] = state.red[i] = static_cast<int16_t>(grey);
        set_frequency(state, i, used ? FREQUENCY_ONE / entry_count : 0);
        if (used) net.net_table[i] = NetworkEntry{grey, grey, grey, 0};
    }
    fill_weights(state, 0, 0);
}

void learn_network(Network& net)
{
    LearningTrace& trace = net.trace;
    LearningState& state = net.learning;
    const uint8_t* const picture_start = net.picture_start;
    const int32_t picture_length = net.picture_length;
    const int32_t sample_factor = net.sample_factor;
    trace = LearningTrace{};
    const int32_t alpha_decrement = MIN_ALPHA_DECREMENT + (sample_factor - 1) / 3;
    const int32_t sample_count = picture_length / (WORKING_PIXEL_BYTES * sample_factor);
    int32_t decay_interval = sample_count / DECAYS;
    if (decay_interval == 0) decay_interval = 1;   // tiny pictures decay every visit

    int32_t alpha = ALPHA_ONE;
    int32_t radius = (net.entry_count / 8) << RADIUS_SHIFT;
    int32_t rad = rad_of(radius);
    fill_weights(state, alpha, rad);
    const int32_t step = sample_step(picture_length);

    trace.alpha_decrement = alpha_decrement;
    trace.step = step;
    trace.sample_count = sample_count;
    trace.decay_interval = decay_interval;
    trace.initial_rad = rad;

    // The position stays inside the buffer: reduced modulo the length, which
    // for pictures of a step or more is one subtraction.
    auto advance = [step, picture_length](int64_t& at) {
        at += step;
        if (at >= picture_length) at %= picture_length;
    };
    int64_t position = 0;
    // Every visit reads a new cache line: it is fetched some visits ahead,
    // while the network work of the visits before it runs.
    int64_t ahead = 0;
    for (int32_t k = 0; k < PREFETCH_VISITS && sample_count > 0; ++k) advance(ahead);
    int32_t until_decay = decay_interval;
    for (int32_t i = 0; i < sample_count; ++i) {
        __builtin_prefetch(picture_start + ahead);
        advance(ahead);
        const uint8_t* pixel = picture_start + position;
        const int32_t b = pixel[WorkingPixel::BLUE] << COLOUR_SHIFT;
        const int32_t g = pixel[WorkingPixel::GREEN] << COLOUR_SHIFT;
        const int32_t r = pixel[WorkingPixel::RED] << COLOUR_SHIFT;
        const int32_t j = find_winner_in(state, b, g, r);
        move_entries_in(state, rad, j, b, g, r);

        advance(position);

        if (--until_decay == 0) {   // (i + 1) is a multiple of the interval
            until_decay = decay_interval;
            alpha -= alpha / alpha_decrement;
            radius -= radius / RADIUS_DECAY;
            const bool had_rad = rad != 0;
            rad = rad_of(radius);
            fill_weights(state, alpha, rad);
            ++trace.decays;
            if (had_rad && rad == 0 && trace.first_rad0_decay == 0) {
                trace.first_rad0_decay = trace.decays;
                trace.first_rad0_radius = radius;
            }
        }
    }
    trace.final_alpha = alpha;
    trace.final_radius = radius;
}

void unbias_network(Network& net)
{
    const LearningState& state = net.learning;
    for (int32_t i = 0; i < net.entry_count; ++i) {
        net.net_table[i] = NetworkEntry{state.blue[i] >> COLOUR_SHIFT, state.green[i] >> COLOUR_SHIFT,
                                        state.red[i] >> COLOUR_SHIFT, i};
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
