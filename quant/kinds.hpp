// The two kinds of pixel the engine quantizes, and what each brings to the
// parts written once for both (refinement, the mapping job with its cache,
// dithering, progress): its colour as a point, the distance between two
// points, the search for the closest palette entry and the mean of a
// cluster.
//
// Opaque pixels are points (red, green, blue) with the squared RGB distance
// weighted by each channel's share of brightness (red 3, green 6, blue 1).
//
// Translucent pixels (keep-alpha mode) are points (blue x alpha,
// green x alpha, red x alpha, alpha): colour premultiplied by alpha in byte
// units. The distance between two points is what the picture shows wrong
// once it is put over black and over white: over black a pixel shows its
// premultiplied colour p, over white p + 255 - alpha, so the summed squared
// error of the two is, over the three colours c,
//     d = sum_c (dp_c)^2 + (dp_c - dalpha)^2.
// Colour that no one can see (a faint pixel's) costs nearly nothing, and
// alpha costs as much as the colour difference it makes over a background.
// An opaque pixel only ever goes to an opaque entry when the palette has
// one, so that no opaque area lets the background through.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/limits.hpp"
#include "common/pixel.hpp"
#include "quant_internal.hpp"

constexpr int32_t BYTE_MAX = 255;

struct OpaqueKind {
    static constexpr int32_t PIXEL_BYTES = WORKING_PIXEL_BYTES;
    static constexpr int32_t KEY_BITS = 24;
    using Colour = std::array<int32_t, 3>;   // red, green, blue

    static bool visible(const uint8_t*) { return true; }
    // A colour as one number, as WorkingPixel::key gives it; NO_KEY is none.
    static uint32_t pack(const Colour& c)
    {
        return static_cast<uint32_t>(c[2]) | (static_cast<uint32_t>(c[1]) << 8) | (static_cast<uint32_t>(c[0]) << 16);
    }
    static Colour unpack(uint32_t key)
    {
        return {static_cast<int32_t>(key >> 16), static_cast<int32_t>((key >> 8) & 0xff),
                static_cast<int32_t>(key & 0xff)};
    }
    static constexpr uint32_t NO_KEY = 0xffffffff;

    // The mapping's view of a pixel: a number that tells pixels apart, the
    // key its colour is cached under, and the colour channels dithering
    // adjusts (blue, green, red, the working order) with their ceiling.
    static uint32_t raw_key(const uint8_t* pixel) { return WorkingPixel::key(pixel); }
    // The exact path: pixels with the same key are the same entry, written
    // as ENTRY_BYTES palette bytes.
    static constexpr int32_t ENTRY_BYTES = 3;
    static uint32_t exact_key(const uint8_t* pixel) { return WorkingPixel::key(pixel); }
    static void write_entry(const uint8_t* pixel, uint8_t* entry)
    {
        entry[0] = pixel[WorkingPixel::RED];
        entry[1] = pixel[WorkingPixel::GREEN];
        entry[2] = pixel[WorkingPixel::BLUE];
    }
    static uint32_t cache_key(const uint8_t* pixel) { return WorkingPixel::key(pixel); }
    static std::array<int32_t, 3> dither_base(const uint8_t* pixel, int32_t& ceiling)
    {
        ceiling = BYTE_MAX;
        return {pixel[WorkingPixel::BLUE], pixel[WorkingPixel::GREEN], pixel[WorkingPixel::RED]};
    }
    static uint32_t dither_key(const std::array<int32_t, 3>& wanted, const uint8_t*)
    {
        return static_cast<uint32_t>(wanted[0]) | (static_cast<uint32_t>(wanted[1]) << 8) |
               (static_cast<uint32_t>(wanted[2]) << 16);
    }
    static Colour colour_of(const uint8_t* pixel)
    {
        return {pixel[WorkingPixel::RED], pixel[WorkingPixel::GREEN], pixel[WorkingPixel::BLUE]};
    }
    // Weighted by each channel's share of brightness (quant_internal.hpp).
    static int32_t distance(const Colour& p, const Colour& q)
    {
        return weighted_distance(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
    }

    // The closest entry in weighted distance (refine.cpp's search).
    class Table {
    public:
        void build(const Colour* entries, int32_t count)
        {
            std::array<uint8_t, PALETTE_BYTES> bytes{};
            for (int32_t i = 0; i < count; ++i) {
                for (int32_t c = 0; c < 3; ++c)
                    bytes[static_cast<std::size_t>(3 * i + c)] = static_cast<uint8_t>(entries[i][static_cast<std::size_t>(c)]);
            }
            build_nearest_table(bytes.data(), count, table_);
        }
        int32_t nearest(const Colour& colour, int32_t guess) const
        {
            return nearest_index(table_, colour[0], colour[1], colour[2], guess);
        }

    private:
        NearestTable table_;
    };

    // A cluster's pixels summed; the mean rounded.
    struct Sums {
        std::array<int64_t, 3> sum{};
        // `weight` pixels of that colour.
        void add(const Colour& colour, int64_t weight)
        {
            for (std::size_t c = 0; c < 3; ++c) sum[c] += weight * colour[c];
        }
        void add(const Sums& other)
        {
            for (std::size_t c = 0; c < 3; ++c) sum[c] += other.sum[c];
        }
        Colour mean(int64_t count) const
        {
            Colour m{};
            for (std::size_t c = 0; c < 3; ++c) m[c] = static_cast<int32_t>((sum[c] + count / 2) / count);
            return m;
        }
    };
};

// A palette of red, green, blue bytes as the opaque kind's points.
inline std::array<OpaqueKind::Colour, MAX_COLOURS> opaque_points(const uint8_t* rgb, int32_t entries)
{
    std::array<OpaqueKind::Colour, MAX_COLOURS> points{};
    for (int32_t i = 0; i < entries; ++i) {
        for (std::size_t c = 0; c < 3; ++c)
            points[static_cast<std::size_t>(i)][c] = rgb[3 * i + static_cast<int32_t>(c)];
    }
    return points;
}

struct TranslucentKind {
    static constexpr int32_t PIXEL_BYTES = TranslucentPixel::BYTES;
    static constexpr int32_t KEY_BITS = 32;
    static constexpr std::size_t ALPHA = 3;
    // Alpha this close to 255 is written as 255: edge pixels that join an
    // opaque colour's cluster do not make the whole colour translucent.
    static constexpr int32_t OPAQUE_SNAP = 3;
    using Colour = std::array<int32_t, 4>;   // premultiplied blue, green, red; alpha

    static int32_t premultiply(int32_t colour, int32_t alpha) { return (colour * alpha + BYTE_MAX / 2) / BYTE_MAX; }

    static bool visible(const uint8_t* pixel) { return pixel[TranslucentPixel::ALPHA] != 0; }
    static Colour colour_of(const uint8_t* pixel)
    {
        const int32_t a = pixel[TranslucentPixel::ALPHA];
        return {premultiply(pixel[TranslucentPixel::BLUE], a), premultiply(pixel[TranslucentPixel::GREEN], a),
                premultiply(pixel[TranslucentPixel::RED], a), a};
    }
    // A point as one number (every channel is a byte); NO_KEY is none, as
    // no point has more colour than alpha.
    static uint32_t pack(const Colour& p)
    {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    static Colour unpack(uint32_t key)
    {
        return {static_cast<int32_t>(key & 0xff), static_cast<int32_t>((key >> 8) & 0xff),
                static_cast<int32_t>((key >> 16) & 0xff), static_cast<int32_t>(key >> 24)};
    }
    static constexpr uint32_t NO_KEY = 0x000000ff;

    // The mapping's view of a pixel, as OpaqueKind's: pixels are cached by
    // the point they show, and dithering adjusts the premultiplied colour
    // up to the pixel's own alpha, which it never changes.
    static uint32_t raw_key(const uint8_t* pixel) { return TranslucentPixel::key(pixel); }
    // The exact path: every pixel nobody sees is (0, 0, 0, 0).
    static constexpr int32_t ENTRY_BYTES = 4;
    static uint32_t exact_key(const uint8_t* pixel) { return visible(pixel) ? TranslucentPixel::key(pixel) : 0; }
    static void write_entry(const uint8_t* pixel, uint8_t* entry)
    {
        const bool seen = visible(pixel);
        entry[0] = seen ? pixel[TranslucentPixel::RED] : 0;
        entry[1] = seen ? pixel[TranslucentPixel::GREEN] : 0;
        entry[2] = seen ? pixel[TranslucentPixel::BLUE] : 0;
        entry[3] = pixel[TranslucentPixel::ALPHA];
    }
    static uint32_t cache_key(const uint8_t* pixel) { return pack(colour_of(pixel)); }
    static std::array<int32_t, 3> dither_base(const uint8_t* pixel, int32_t& ceiling)
    {
        const Colour point = colour_of(pixel);
        ceiling = point[ALPHA];
        return {point[0], point[1], point[2]};
    }
    static uint32_t dither_key(const std::array<int32_t, 3>& wanted, const uint8_t* pixel)
    {
        return pack({wanted[0], wanted[1], wanted[2], pixel[TranslucentPixel::ALPHA]});
    }
    static int32_t distance(const Colour& p, const Colour& q)
    {
        const int32_t da = p[ALPHA] - q[ALPHA];
        int32_t d = 0;
        for (std::size_t c = 0; c < ALPHA; ++c) {
            const int32_t dp = p[c] - q[c];
            d += dp * dp + (dp - da) * (dp - da);
        }
        return d;
    }
    // Brightness over white, less 3 x 255: the sum of the three p - alpha.
    static int32_t colour_sum(const Colour& p) { return p[0] + p[1] + p[2] - 3 * p[ALPHA]; }
    // A straight colour (red, green, blue, alpha, as a PNG palette holds
    // it) of a point.
    static std::array<uint8_t, 4> straight_of(const Colour& point)
    {
        const int32_t a = point[ALPHA];
        auto unmultiply = [a](int32_t p) {
            return static_cast<uint8_t>(a == 0 ? 0 : std::min(BYTE_MAX, (p * BYTE_MAX + a / 2) / a));
        };
        return {unmultiply(point[2]), unmultiply(point[1]), unmultiply(point[0]), static_cast<uint8_t>(a)};
    }
    // The point a palette entry (red, green, blue, alpha) shows.
    static Colour point_of_straight(const uint8_t* rgba)
    {
        const std::array<uint8_t, 4> pixel{rgba[2], rgba[1], rgba[0], rgba[3]};
        return colour_of(pixel.data());
    }

    // The entry of least distance; for an opaque point, the opaque entry of
    // least distance when there is one. The entries are walked outward from
    // the point's colour_sum: with s the sum of the three (dp - da), the sum
    // of (dp - da)^2 is at least s^2 / 3 and the sum of dp^2 at least
    // (s + 3 da)^2 / 3, so an entry s away is at least s^2 / 3 away, and
    // 2 s^2 / 3 when both are opaque (da = 0); each direction stops once that
    // bound passes the best distance. Ties go to the lowest position.
    //
    // The square root of the distance is a norm (the distance is a positive
    // definite quadratic form), so the triangle inequality holds: when four
    // times the distance to the best entry so far is below the distance from
    // that entry to its closest neighbour among the entries searched, every
    // other entry is farther, and the search stops there. A guess (the
    // answer for a nearby pixel, or of the pass before) is looked at first;
    // it only makes the search shorter: the answer is the same whatever it
    // is.
    class Table {
    public:
        void build(const Colour* entries, int32_t count)
        {
            for (int32_t i = 0; i < count; ++i) points_[static_cast<std::size_t>(i)] = entries[i];
            // Every entry for the pixels with alpha below 255, the opaque
            // ones alone for opaque pixels.
            all_.build(points_.data(), count, [](const Colour&) { return true; });
            opaque_.build(points_.data(), count, [](const Colour& e) { return e[ALPHA] == BYTE_MAX; });
            all_.set_neighbours(points_.data(), 1, all_neighbour_);
            opaque_.set_neighbours(points_.data(), 2, opaque_neighbour_);
        }

        int32_t nearest(const Colour& point, int32_t guess) const
        {
            const bool opaque_only = point[ALPHA] == BYTE_MAX && opaque_.count > 0;
            const Walk& walk = opaque_only ? opaque_ : all_;
            const std::array<int32_t, MAX_COLOURS>& neighbour = opaque_only ? opaque_neighbour_ : all_neighbour_;
            const int64_t bound_scale = opaque_only ? 2 : 1;   // the bound in units of s^2 / 3
            const int32_t sum = colour_sum(point);
            int32_t best = INT32_MAX;
            int32_t best_position = 0;
            // True once the best so far is the answer.
            auto consider = [&](int32_t i) {
                const int32_t d = distance(points_[static_cast<std::size_t>(i)], point);
                if (d < best || (d == best && i < best_position)) {
                    best = d;
                    best_position = i;
                    return 4 * int64_t{d} < neighbour[static_cast<std::size_t>(i)];
                }
                return false;
            };
            if (guess >= 0 && guess < all_.count &&
                (!opaque_only || points_[static_cast<std::size_t>(guess)][ALPHA] == BYTE_MAX) && consider(guess))
                return best_position;
            auto out_of_reach = [&](int32_t sorted_at) {
                const int64_t ds = walk.sorted_sum[static_cast<std::size_t>(sorted_at)] - sum;
                return bound_scale * ds * ds > 3 * int64_t{best};
            };
            const auto start = static_cast<int32_t>(
                std::lower_bound(walk.sorted_sum.begin(), walk.sorted_sum.begin() + walk.count, sum) -
                walk.sorted_sum.begin());
            int32_t up = start;
            int32_t down = start - 1;
            while (up < walk.count || down >= 0) {
                if (up < walk.count) {
                    if (out_of_reach(up)) {
                        up = walk.count;
                    } else if (consider(walk.by_sum[static_cast<std::size_t>(up++)])) {
                        break;
                    }
                }
                if (down >= 0) {
                    if (out_of_reach(down)) {
                        down = -1;
                    } else if (consider(walk.by_sum[static_cast<std::size_t>(down--)])) {
                        break;
                    }
                }
            }
            return best_position;
        }

        // The distance from entry i to the closest other entry.
        int32_t closest_other(int32_t i) const { return all_neighbour_[static_cast<std::size_t>(i)]; }

    private:
        // Some of the entries in order of colour_sum, and those sums.
        struct Walk {
            int32_t count = 0;
            std::array<int32_t, MAX_COLOURS> by_sum{};
            std::array<int32_t, MAX_COLOURS> sorted_sum{};

            template <typename Keep>
            void build(const Colour* points, int32_t entries, Keep keep)
            {
                count = 0;
                for (int32_t i = 0; i < entries; ++i) {
                    if (keep(points[i])) by_sum[static_cast<std::size_t>(count++)] = i;
                }
                std::stable_sort(by_sum.begin(), by_sum.begin() + count,
                                 [points](int32_t p, int32_t q) { return colour_sum(points[p]) < colour_sum(points[q]); });
                for (int32_t k = 0; k < count; ++k)
                    sorted_sum[static_cast<std::size_t>(k)] = colour_sum(points[by_sum[static_cast<std::size_t>(k)]]);
            }

            // For each entry of the walk, the distance to the closest other
            // one (INT32_MAX when it is alone), through the same bound
            // (`scale` in units of s^2 / 3) as the search.
            void set_neighbours(const Colour* points, int64_t scale, std::array<int32_t, MAX_COLOURS>& neighbour) const
            {
                for (int32_t k = 0; k < count; ++k) {
                    const Colour& p = points[by_sum[static_cast<std::size_t>(k)]];
                    const int32_t sum = sorted_sum[static_cast<std::size_t>(k)];
                    int32_t best = INT32_MAX;
                    for (int32_t j = k + 1; j < count; ++j) {
                        const int64_t ds = sorted_sum[static_cast<std::size_t>(j)] - sum;
                        if (scale * ds * ds > 3 * int64_t{best}) break;
                        best = std::min(best, distance(points[by_sum[static_cast<std::size_t>(j)]], p));
                    }
                    for (int32_t j = k - 1; j >= 0; --j) {
                        const int64_t ds = sum - sorted_sum[static_cast<std::size_t>(j)];
                        if (scale * ds * ds > 3 * int64_t{best}) break;
                        best = std::min(best, distance(points[by_sum[static_cast<std::size_t>(j)]], p));
                    }
                    neighbour[static_cast<std::size_t>(by_sum[static_cast<std::size_t>(k)])] = best;
                }
            }
        };

        std::array<Colour, MAX_COLOURS> points_{};
        Walk all_;
        Walk opaque_;
        // Each entry's distance to its closest neighbour among every entry
        // and, for the opaque ones, among the opaque ones.
        std::array<int32_t, MAX_COLOURS> all_neighbour_{};
        std::array<int32_t, MAX_COLOURS> opaque_neighbour_{};
    };

    // A cluster's pixels summed. A cluster that holds opaque pixels stays
    // opaque, at the mean of those: they can go to no translucent entry,
    // while its translucent pixels may find a closer one next time.
    struct Sums {
        std::array<int64_t, 4> sum{};
        std::array<int64_t, 3> opaque_sum{};
        int64_t opaque = 0;
        void add(const Colour& point, int64_t weight)
        {
            for (std::size_t c = 0; c < 4; ++c) sum[c] += weight * point[c];
            if (point[ALPHA] == BYTE_MAX) {
                for (std::size_t c = 0; c < 3; ++c) opaque_sum[c] += weight * point[c];
                opaque += weight;
            }
        }
        void add(const Sums& other)
        {
            for (std::size_t c = 0; c < 4; ++c) sum[c] += other.sum[c];
            for (std::size_t c = 0; c < 3; ++c) opaque_sum[c] += other.opaque_sum[c];
            opaque += other.opaque;
        }
        Colour mean(int64_t count) const
        {
            Colour m{};
            if (opaque > 0) {
                for (std::size_t c = 0; c < 3; ++c) m[c] = static_cast<int32_t>((opaque_sum[c] + opaque / 2) / opaque);
                m[ALPHA] = BYTE_MAX;
                return m;
            }
            for (std::size_t c = 0; c < 4; ++c) m[c] = static_cast<int32_t>((sum[c] + count / 2) / count);
            if (m[ALPHA] >= BYTE_MAX - OPAQUE_SNAP && m[ALPHA] < BYTE_MAX) {
                for (std::size_t c = 0; c < 3; ++c)
                    m[c] = std::min(BYTE_MAX, (m[c] * BYTE_MAX + m[ALPHA] / 2) / m[ALPHA]);
                m[ALPHA] = BYTE_MAX;
            }
            return m;
        }
    };
};
