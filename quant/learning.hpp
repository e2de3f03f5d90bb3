// Learning, written once for both pixel kinds (quant/kinds.hpp): a chain of
// entries, a grey ramp at first, is pulled towards a fixed-stride walk over
// the picture's visible pixels. At each visit the winner (the entry
// closest in the kind's learning distance less a bias that favours entries
// seldom won) moves towards the pixel by the learning rate, and the entries
// within the radius of it along the chain by a share of the rate that falls
// with the square of their offset. Rate and radius shrink by about 1/30 at
// each of the run's hundred decays. The chain becomes the palette.
//
// What a kind brings is its chain: how its entries are stored while
// learning, the winner search and the moves (quant/learning_kernels.hpp for
// opaque pictures, many entries at a time; quant/translucent.cpp in four
// channels), and how the learnt values become palette entries. Everything
// is integer arithmetic in a fixed order: the same chain on every CPU.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "learning_kernels.hpp"
#include "quant_internal.hpp"

namespace learning {

constexpr int32_t VALUE_SHIFT = 4;                 // learnt values carry 4 fraction bits
constexpr int32_t RAMP_SPAN = 256 << VALUE_SHIFT;  // the starting ramp spans the byte range
constexpr int32_t FREQUENCY_ONE = 1 << 16;         // frequency 1.0
constexpr int32_t RATE_ONE = 1 << 10;              // learning rate 1.0
constexpr int32_t RADIUS_SHIFT = 6;                // radius carries 6 fraction bits
constexpr int32_t RADIUS_DECAY = 30;               // radius shrinks by 1/30 a decay
constexpr int32_t WEIGHT_SCALE = 256;              // neighbour falloff, 8 fraction bits
constexpr int32_t DECAYS = 100;                    // decays over one learning run
constexpr int32_t MIN_RATE_DECREMENT = 30;
constexpr int32_t PREFETCH_VISITS = 8;             // how far ahead the walk fetches pixels
// Pixel steps of the walk: the first of these primes that does not divide
// the pixel count (no picture the engine takes is a multiple of all four).
constexpr std::array<int32_t, 4> WALK_PRIMES = {499, 491, 487, 503};

// Entry i of n on the starting grey ramp, in learnt units.
constexpr int32_t ramp_value(int32_t i, int32_t n)
{
    return (i * RAMP_SPAN) / n;
}

// A radius (6 fraction bits) as the whole offset it reaches; 1 reaches no
// neighbour, as 0 does.
constexpr int32_t rad_of(int32_t radius)
{
    const int32_t rad = radius >> RADIUS_SHIFT;
    return rad <= 1 ? 0 : rad;
}

// The pull at each offset d from the winner, rate x falloff (18 fraction
// bits): the whole rate at d = 0, none from rad on.
using Falloff = std::array<int32_t, MAX_RAD>;

inline Falloff falloff_of(int32_t rate, int32_t rad)
{
    Falloff weight{};
    const int32_t rad_squared = rad * rad;
    weight[0] = rate * WEIGHT_SCALE;
    for (int32_t d = 1; d < rad && d < MAX_RAD; ++d)
        weight[static_cast<std::size_t>(d)] = rate * (((rad_squared - d * d) * WEIGHT_SCALE) / rad_squared);
    return weight;
}

// The walk over a picture of the kind: one visible pixel in `factor`, each
// step a prime number of pixels, so that it meets every pixel once before
// it repeats. A picture with fewer visible pixels than the factor is walked
// as with factor 1. `min_samples`, when above the count that gives, walks a
// small picture round more than once, up to `max_laps` times.
template <typename Kind>
class Walk {
public:
    Walk(const uint8_t* pixels, int64_t pixel_count, int64_t visible, int32_t sample_factor, int64_t min_samples = 0,
         int64_t max_laps = 1)
        : pixels_(pixels), pixel_count_(pixel_count)
    {
        factor_ = visible < sample_factor ? 1 : sample_factor;
        samples_ = std::max(visible / factor_, std::min(min_samples, max_laps * visible));
        for (const int32_t prime : WALK_PRIMES) {
            if (pixel_count % prime != 0) {
                step_ = prime;
                break;
            }
        }
        if (samples_ > 0) {
            for (int32_t k = 0; k < PREFETCH_VISITS; ++k) advance(ahead_);
        }
    }

    int64_t samples() const { return samples_; }
    int32_t factor() const { return factor_; }
    int32_t step() const { return step_; }

    // The next visible pixel of the walk; the pixel some steps further is
    // fetched meanwhile, as every visit reads a new cache line.
    const uint8_t* next()
    {
        for (;;) {
            __builtin_prefetch(pixels_ + Kind::PIXEL_BYTES * ahead_);
            advance(ahead_);
            const uint8_t* pixel = pixels_ + Kind::PIXEL_BYTES * position_;
            advance(position_);
            if (Kind::visible(pixel)) return pixel;
        }
    }

private:
    // The position stays inside the picture: reduced modulo the count,
    // which for pictures of a step or more is one subtraction.
    void advance(int64_t& at) const
    {
        at += step_;
        if (at >= pixel_count_) at %= pixel_count_;
    }

    const uint8_t* pixels_;
    int64_t pixel_count_;
    int64_t samples_ = 0;
    int64_t position_ = 0;
    int64_t ahead_ = 0;
    int32_t factor_ = 1;
    int32_t step_ = 1;
};

// Learns `entries` entries of `chain` on the walk's samples. The chain
// gives set_falloff(falloff), the pull at each offset for the rate and
// radius now, and visit(pixel, rad): the winner search, its reward and the
// moves of the winner and its neighbours within rad. `trace` gets what the
// run did.
template <typename Kind, typename Chain>
void learn_chain(Chain& chain, Walk<Kind>& walk, int32_t entries, LearningTrace& trace)
{
    trace = LearningTrace{};
    const int64_t samples = walk.samples();
    const int32_t rate_decrement = MIN_RATE_DECREMENT + (walk.factor() - 1) / 3;
    const int64_t decay_interval = std::max<int64_t>(1, samples / DECAYS);   // tiny pictures decay every visit
    int32_t rate = RATE_ONE;
    int32_t radius = (entries / 8) << RADIUS_SHIFT;
    int32_t rad = rad_of(radius);
    chain.set_falloff(falloff_of(rate, rad));

    trace.alpha_decrement = rate_decrement;
    trace.step = Kind::PIXEL_BYTES * walk.step();
    trace.sample_count = static_cast<int32_t>(std::min<int64_t>(samples, INT32_MAX));
    trace.decay_interval = static_cast<int32_t>(std::min<int64_t>(decay_interval, INT32_MAX));
    trace.initial_rad = rad;

    int64_t until_decay = decay_interval;
    for (int64_t i = 0; i < samples; ++i) {
        chain.visit(walk.next(), rad);
        if (--until_decay == 0) {
            until_decay = decay_interval;
            rate -= rate / rate_decrement;
            radius -= radius / RADIUS_DECAY;
            const bool had_rad = rad != 0;
            rad = rad_of(radius);
            chain.set_falloff(falloff_of(rate, rad));
            ++trace.decays;
            if (had_rad && rad == 0 && trace.first_rad0_decay == 0) {
                trace.first_rad0_decay = trace.decays;
                trace.first_rad0_radius = radius;
            }
        }
    }
    trace.final_alpha = rate;
    trace.final_radius = radius;
}

}  // namespace learning
