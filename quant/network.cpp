// Colour network learning: a one-dimensional chain of colour entries is pulled
// towards a fixed-stride sample of the pixels; the chain becomes the palette.
// All values are 32-bit fixed point; the scale of each is named below.
#include <cstdlib>

#include "quant.hpp"

std::array<NetworkEntry, MAX_ENTRIES> net_table;
int32_t entry_count = MAX_ENTRIES;

namespace {

constexpr int32_t COLOUR_SHIFT = 4;              // colour fields carry 4 fraction bits
constexpr int32_t NET_SPAN = 256 << COLOUR_SHIFT; // the initial ramp spans the colour range
constexpr int32_t FREQUENCY_ONE = 1 << 16;        // frequency 1.0
constexpr int32_t BIAS_SHIFT = 12;                // bias (16 bits) to distance scale (4 bits)
constexpr int32_t FREQUENCY_DECAY_SHIFT = 10;     // frequency shrinks by 1/1024 per visit
constexpr int32_t BETA = FREQUENCY_ONE >> 10;     // frequency gain of a winner: 1/1024
constexpr int32_t BETA_GAMMA = FREQUENCY_ONE;     // bias cost of a winner: 1024 x BETA
constexpr int32_t ALPHA_ONE = 1 << 10;            // learning rate 1.0
constexpr int32_t RADIUS_SHIFT = 6;               // radius carries 6 fraction bits
constexpr int32_t RADIUS_DECAY = 30;              // radius shrinks by 1/30 per decay
constexpr int32_t WEIGHT_SCALE = 256;             // neighbour falloff, 8 fraction bits
constexpr int32_t WEIGHT_ONE = 1 << 18;           // neighbour weight 1.0 (alpha x falloff)
constexpr int32_t DECAYS = 100;                   // decays over one learning run
constexpr int32_t MAX_RAD = MAX_ENTRIES / 8;
constexpr int32_t MIN_ALPHA_DECREMENT = 30;
constexpr int32_t NO_DISTANCE = 2147483647;

// Byte steps between visited pixels: 3 x a prime near 500.
constexpr int32_t PRIME1 = 499;
constexpr int32_t PRIME2 = 491;
constexpr int32_t PRIME3 = 487;
constexpr int32_t PRIME4 = 503;

std::array<int32_t, MAX_ENTRIES> bias;
std::array<int32_t, MAX_ENTRIES> frequency;
std::array<int32_t, MAX_RAD> neighbour_weight;

const uint8_t* picture_start = nullptr;
int32_t picture_length = 0;
int32_t sampling = 1;
LearningTrace trace;

void fill_weights(int32_t alpha, int32_t rad)
{
    const int32_t rad_squared = rad * rad;
    for (int32_t d = 0; d < rad; ++d)
        neighbour_weight[d] = alpha * (((rad_squared - d * d) * WEIGHT_SCALE) / rad_squared);
}

int32_t rad_of(int32_t radius)
{
    const int32_t rad = radius >> RADIUS_SHIFT;
    return rad <= 1 ? 0 : rad;
}

int32_t sample_step(int32_t length)
{
    if (length % PRIME1 != 0) return 3 * PRIME1;
    if (length % PRIME2 != 0) return 3 * PRIME2;
    if (length % PRIME3 != 0) return 3 * PRIME3;
    return 3 * PRIME4;
}

void move_towards(NetworkEntry& e, int32_t weight, int32_t b, int32_t g, int32_t r)
{
    e.blue += (weight * (b - e.blue)) / WEIGHT_ONE;
    e.green += (weight * (g - e.green)) / WEIGHT_ONE;
    e.red += (weight * (r - e.red)) / WEIGHT_ONE;
}

}  // namespace

void init_network(const uint8_t* pixels, int32_t length, int32_t sampling_factor)
{
    picture_start = pixels;
    picture_length = length;
    sampling = sampling_factor;
    for (int32_t i = 0; i < entry_count; ++i) {
        const int32_t grey = (i * NET_SPAN) / entry_count;
        net_table[i] = NetworkEntry{grey, grey, grey, 0};
        frequency[i] = FREQUENCY_ONE / entry_count;
        bias[i] = 0;
    }
    neighbour_weight.fill(0);
}

int32_t find_winner(int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = NO_DISTANCE;
    int32_t best_biased_distance = NO_DISTANCE;
    int32_t best_position = -1;
    int32_t best_biased_position = -1;
    for (int32_t i = 0; i < entry_count; ++i) {
        const NetworkEntry& e = net_table[i];
        const int32_t distance = std::abs(e.blue - b) + std::abs(e.green - g) + std::abs(e.red - r);
        if (distance < best_distance) {
            best_distance = distance;
            best_position = i;
        }
        const int32_t biased = distance - (bias[i] >> BIAS_SHIFT);
        if (biased < best_biased_distance) {
            best_biased_distance = biased;
            best_biased_position = i;
        }
        const int32_t share = frequency[i] >> FREQUENCY_DECAY_SHIFT;
        frequency[i] -= share;
        bias[i] += share * ALPHA_ONE;
    }
    frequency[best_position] += BETA;
    bias[best_position] -= BETA_GAMMA;
    return best_biased_position;
}

void move_winner(int32_t alpha, int32_t j, int32_t b, int32_t g, int32_t r)
{
    NetworkEntry& e = net_table[j];
    e.blue += (alpha * (b - e.blue)) / ALPHA_ONE;
    e.green += (alpha * (g - e.green)) / ALPHA_ONE;
    e.red += (alpha * (r - e.red)) / ALPHA_ONE;
}

void move_neighbours(int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r)
{
    const int32_t lo = j - rad < -1 ? -1 : j - rad;
    const int32_t hi = j + rad > entry_count ? entry_count : j + rad;
    int32_t up = j + 1;
    int32_t down = j - 1;
    int32_t d = 1;
    while (up < hi || down > lo) {
        const int32_t weight = neighbour_weight[d++];
        if (up < hi) move_towards(net_table[up++], weight, b, g, r);
        if (down > lo) move_towards(net_table[down--], weight, b, g, r);
    }
}

void learn_network()
{
    trace = LearningTrace{};
    const int32_t alpha_decrement = MIN_ALPHA_DECREMENT + (sampling - 1) / 3;
    const int32_t sample_count = picture_length / (3 * sampling);
    int32_t decay_interval = sample_count / DECAYS;
    if (decay_interval == 0) decay_interval = 1;   // tiny pictures decay every visit

    int32_t alpha = ALPHA_ONE;
    int32_t radius = (entry_count / 8) << RADIUS_SHIFT;
    int32_t rad = rad_of(radius);
    fill_weights(alpha, rad);
    const int32_t step = sample_step(picture_length);

    trace.alpha_decrement = alpha_decrement;
    trace.step = step;
    trace.sample_count = sample_count;
    trace.decay_interval = decay_interval;
    trace.initial_rad = rad;

    // The position stays inside the buffer: reduced modulo the length, which
    // for pictures of a step or more is one subtraction.
    int64_t position = 0;
    for (int32_t i = 0; i < sample_count;) {
        const uint8_t* pixel = picture_start + position;
        const int32_t b = pixel[0] << COLOUR_SHIFT;
        const int32_t g = pixel[1] << COLOUR_SHIFT;
        const int32_t r = pixel[2] << COLOUR_SHIFT;
        const int32_t j = find_winner(b, g, r);
        move_winner(alpha, j, b, g, r);
        if (rad != 0) move_neighbours(rad, j, b, g, r);

        position += step;
        if (position >= picture_length) position %= picture_length;

        ++i;
        if (i % decay_interval == 0) {
            alpha -= alpha / alpha_decrement;
            radius -= radius / RADIUS_DECAY;
            const bool had_rad = rad != 0;
            rad = rad_of(radius);
            fill_weights(alpha, rad);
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

void unbias_network()
{
    for (int32_t i = 0; i < entry_count; ++i) {
        NetworkEntry& e = net_table[i];
        e.blue >>= COLOUR_SHIFT;
        e.green >>= COLOUR_SHIFT;
        e.red >>= COLOUR_SHIFT;
        e.index = i;
    }
}

void extract_palette(uint8_t* palette)
{
    for (int32_t i = 0; i < entry_count; ++i) {
        palette[3 * i] = static_cast<uint8_t>(net_table[i].red);
        palette[3 * i + 1] = static_cast<uint8_t>(net_table[i].green);
        palette[3 * i + 2] = static_cast<uint8_t>(net_table[i].blue);
    }
}

const LearningTrace& learning_trace()
{
    return trace;
}

const std::array<int32_t, 32>& neighbour_weights()
{
    return neighbour_weight;
}

int32_t bias_of(int32_t i)
{
    return bias[i];
}

int32_t frequency_of(int32_t i)
{
    return frequency[i];
}
