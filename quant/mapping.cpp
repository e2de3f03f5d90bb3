// Mapping a whole picture: each pixel's palette index through a cache of
// colours already searched, and for large pictures a job that maps row
// chunks on threads of its own while the writer takes the finished rows.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "common/big_memory.hpp"
#include "kinds.hpp"
#include "quant.hpp"
#include "quant_internal.hpp"
#include "translucent.hpp"

namespace {

// Remembers the index of colours already searched; photos repeat colours a
// lot. Keys are 24 bits (opaque colours) or 32 (premultiplied points), each
// mixed by an invertible multiplication modulo 2^bits: the top
// bits choose the slot and the rest (the tag) is stored beside the index with
// a mark, so a slot tells its colour exactly. The table starts as untouched
// zero pages: an empty slot has no mark, and a cache costs nothing to set up.
// All mapping threads share it; a slot is one 32-bit atomic, so a reader sees
// either of two complete entries, each of them right.
class ColourCache {
public:
    // Sized to the picture: a slot for every few pixels, as fresh pages cost
    // more than a few repeated searches.
    ColourCache(int64_t pixel_count, int32_t key_bits)
        : key_mask_(static_cast<uint32_t>((uint64_t{1} << key_bits) - 1))
    {
        while (slot_bits_ < MAX_SLOT_BITS && (int64_t{1} << slot_bits_) < pixel_count / PIXELS_PER_SLOT)
            ++slot_bits_;
        tag_bits_ = key_bits - slot_bits_;
        slots_ = static_cast<uint32_t*>(std::calloc(std::size_t{1} << slot_bits_, sizeof(uint32_t)));
        if (slots_ == nullptr) throw MappingMemoryShortage{Shortage::ColourCache, COLOUR_CACHE_SHORTAGE};
    }
    ~ColourCache() { std::free(slots_); }
    ColourCache(const ColourCache&) = delete;
    ColourCache& operator=(const ColourCache&) = delete;

    // The final index of `colour`, from the cache or else from
    // search(colour).
    template <typename Search>
    uint8_t index_of(uint32_t colour, const Search& search)
    {
        const uint32_t mixed = (colour * MIX) & key_mask_;
        const uint32_t key = MARK | ((mixed & ((1u << tag_bits_) - 1)) << 8);
        std::atomic_ref<uint32_t> slot(slots_[mixed >> tag_bits_]);
        uint32_t entry = slot.load(std::memory_order_relaxed);
        if ((entry & ~INDEX_MASK) != key) {
            entry = key | search(colour);
            slot.store(entry, std::memory_order_relaxed);
        }
        return static_cast<uint8_t>(entry);
    }

private:
    static constexpr uint32_t MIX = 0x2c9277b5;            // odd: invertible modulo any 2^bits
    static constexpr int32_t MIN_SLOT_BITS = 14;
    // 256 KiB at most. The cache is read at random while the writer
    // deflates on the other core; where the cores share a cache (as the two
    // virtual cores of the machines measured here do) a table of 1 MiB or
    // more evicts the deflate window and slowed the writer by a tenth on a
    // 2.5-megapixel photo, far more than the extra searches of a smaller
    // table cost.
public:
    static constexpr int32_t MAX_SLOT_BITS = 16;

private:
    static constexpr int64_t PIXELS_PER_SLOT = 8;
    static constexpr uint32_t MARK = 0x80000000;           // set in every filled slot
    static constexpr uint32_t INDEX_MASK = 0xff;           // tag bits lie between index and mark
    static_assert(32 - MIN_SLOT_BITS + 8 < 31, "a 32-bit key's tag, the index and the mark fit a slot");

    uint32_t key_mask_;
    int32_t slot_bits_ = MIN_SLOT_BITS;
    int32_t tag_bits_ = 0;
    uint32_t* slots_ = nullptr;
};

// Maps `pixel_count` pixels: the previous pixel is checked first, then the
// cache, then the search.
template <typename Kind, typename Search>
void map_span(const uint8_t* pixels, int64_t pixel_count, uint8_t* indices, const Search& search,
              ColourCache& cache)
{
    uint64_t previous_pixel = UINT64_MAX;   // no pixel: forces the first lookup
    uint8_t previous_index = 0;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + Kind::PIXEL_BYTES * k;
        const uint32_t pixel = Kind::raw_key(p);
        if (pixel != previous_pixel) {
            previous_pixel = pixel;
            previous_index = cache.index_of(Kind::cache_key(p), search);
        }
        indices[k] = previous_index;
    }
}

// The closest entry of a premultiplied point (quant/kinds.hpp), the
// palette already in its final order. The answer of the search before (a
// pixel nearby, in the same thread) is the guess that may cut the search
// short; the answer does not depend on it.
struct TranslucentSearch {
    const TranslucentKind::Table& table;
    mutable int32_t last = -1;
    uint8_t operator()(uint32_t point) const
    {
        last = table.nearest(TranslucentKind::unpack(point), last);
        return static_cast<uint8_t>(last);
    }
};

// The network's search, its result passed through the palette ordering.
struct NetworkSearch {
    const SearchTable& table;
    const std::array<uint8_t, MAX_COLOURS>& remap;
    uint8_t operator()(uint32_t colour) const
    {
        const int32_t found = search_table_index(table, static_cast<int32_t>(colour & 0xff),
                                                 static_cast<int32_t>((colour >> 8) & 0xff),
                                                 static_cast<int32_t>(colour >> 16));
        return remap[static_cast<std::size_t>(found)];
    }
};

// The closest entry of a palette already in its final order, of equally
// close ones the lowest position (refinement's search). The answer of the
// search before (a pixel nearby, in the same thread) is the guess that may
// cut the search short; the answer does not depend on it.
struct PaletteSearch {
    const NearestTable& table;
    mutable int32_t last = -1;
    uint8_t operator()(uint32_t colour) const
    {
        last = nearest_index(table, static_cast<int32_t>(colour >> 16), static_cast<int32_t>((colour >> 8) & 0xff),
                             static_cast<int32_t>(colour & 0xff), last);
        return static_cast<uint8_t>(last);
    }
};

// Error diffusion with Floyd-Steinberg's weights, 7, 3, 5 and 1 sixteenths
// to the next pixel and the three below, rows alternating direction so
// that the error does not drift to one side.
// The error a pixel passes on keeps ERROR_FRACTION_BITS below the colour
// step, so that a weak share of a small error is not lost to rounding, and
// the diffused sums carry the weights' 4 bits more.
constexpr int32_t ERROR_FRACTION_BITS = 4;
constexpr int32_t DIFFUSION_SHIFT = 4 + ERROR_FRACTION_BITS;
constexpr int32_t DIFFUSION_HALF = 1 << (DIFFUSION_SHIFT - 1);
constexpr int32_t WEIGHT_AHEAD = 7;
constexpr int32_t WEIGHT_BELOW_BEHIND = 3;
constexpr int32_t WEIGHT_BELOW = 5;
constexpr int32_t WEIGHT_BELOW_AHEAD = 1;
constexpr int32_t PERCENT = 100;
// A pixel passes on its whole error (times the strength asked for) where
// no neighbour differs from it by more than CALM_BELOW levels summed over
// the channels, a quarter of it (BUSY_SHARE) in texture, from BUSY_FROM
// levels on, a share falling linearly between, and none next to a hard
// edge, a neighbour EDGE_FROM levels or more away; what reaches a pixel is
// always taken in there. Chosen with butteraugli on the shared photos at
// 256 and 64 colours (bench/quality.md): with palettes refined in the
// weighted distance, full strength passing on half in texture scored worse
// than no dithering on most photos, a quarter better on nine of ten.
constexpr int32_t CALM_FULL = 256;
constexpr int32_t BUSY_SHARE = 64;
constexpr int32_t CALM_BELOW = 3;
constexpr int32_t BUSY_FROM = 12;
constexpr int32_t EDGE_FROM = 160;
// How much farther than the closest entry the entry of the pixel before
// may be and still be taken (dither_row), in sixteenths, at a strength of
// 100 - RUN_FADE percent or less; less above, none at 100, where every
// pixel's error travels on whole and a run's extra error compounds. Chosen
// with butteraugli and file sizes on the shared photos (bench/quality.md).
constexpr int32_t SIXTEENTHS = 16;
constexpr int32_t RUN_SLACK = 8;
constexpr int32_t RUN_FADE = 40;
// The error a pixel passes on, per channel, in colour steps: beyond it an
// edge next to a colour the palette lacks would smear across the picture.
constexpr int32_t DITHER_ERROR_LIMIT = 64;

// Rows the calm map takes at once, at least: each band looks at the rows
// either side of it too.
constexpr int32_t CALM_BAND_ROWS = 16;

// A thread's scratch for the calm map: three rows of colours and two rows
// of differences between rows, three values a pixel each.
struct CalmScratch {
    static constexpr std::size_t ROWS = 5;
    std::unique_ptr<int16_t[]> block;
};
constexpr int32_t MAX_CHUNKS = 4096;      // a chunk holds a row or more; tall pictures get more rows a chunk
// Mapped between two progress marks. Small, as the writer can start only
// once the first chunk is done, and a first chunk meets an empty colour
// cache: 16384 pixels took it about half a millisecond.
constexpr int64_t CHUNK_PIXELS = 4096;
// Threads besides the one that writes. A cap rather than a tuned figure:
// the writer deflates the rows on its own, and past seven mappers the rows
// would be ready long before it takes them.
constexpr int32_t MAX_WORKERS = 7;

}  // namespace

// Everything one job needs, on storage of its own. Threads take chunks in
// order; the writing thread, when it needs rows not yet mapped, maps the
// next free chunk itself before it waits, so mapping uses every core and
// never stalls the writer. While a thread of the job dithers, the writing
// thread maps the calm of the chunks ahead instead.
struct MappingWork {
    // Opaque pixels, by the network's search or, with a palette, the closest
    // entry.
    MappingWork(const Network& net, const uint8_t* pixels_, int32_t width_, int32_t height_,
                const uint8_t* remap_, uint8_t* indices_, const MappingChoice& choice)
        : MappingWork(pixels_, width_, height_, indices_, choice.dither, OpaqueKind::KEY_BITS, choice.calm_map)
    {
        nearest = choice.nearest;
        if (!choice.keep_runs) run_slack = 0;
        std::copy(remap_, remap_ + MAX_COLOURS, remap.begin());
        snapshot_search_table(net, table);
        if (choice.palette != nullptr) {
            std::copy(choice.palette, choice.palette + 3 * choice.entries, palette.begin());
            if (choice.nearest) build_nearest_table(palette.data(), choice.entries, nearest_table);
            for (int32_t i = 0; i < choice.entries; ++i) {
                for (int32_t c = 0; c < 3; ++c)
                    shown[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = palette[static_cast<std::size_t>(3 * i + 2 - c)];
            }
        }
    }

    // Translucent pixels, to the closest entry of a palette in its final
    // order.
    MappingWork(const TranslucentPalette& palette_, const uint8_t* pixels_, int32_t width_, int32_t height_,
                uint8_t* indices_, int32_t dither_, bool calm_map)
        : MappingWork(pixels_, width_, height_, indices_, dither_, TranslucentKind::KEY_BITS, calm_map)
    {
        translucent = true;
        std::array<TranslucentKind::Colour, MAX_COLOURS> points{};
        for (int32_t i = 0; i < palette_.entries; ++i) {
            const auto k = static_cast<std::size_t>(i);
            points[k] = TranslucentKind::point_of_straight(palette_.rgba.data() + 4 * k);
            for (std::size_t c = 0; c < 3; ++c) shown[k][c] = points[k][c];
        }
        translucent_table.build(points.data(), palette_.entries);
    }

    MappingWork(const uint8_t* pixels_, int32_t width_, int32_t height_, uint8_t* indices_, int32_t dither_,
                int32_t key_bits, bool calm_map)
        : pixels(pixels_), indices(indices_), width(width_), height(height_), dither(dither_),
          cache(int64_t{width_} * height_, key_bits)
    {
        run_slack = RUN_SLACK * std::clamp(PERCENT - dither, 0, RUN_FADE) / RUN_FADE;
        if (dither > 0) {
            errors.reset(new (std::nothrow) int32_t[error_row_length() * 2]());
            if (errors == nullptr) throw MappingMemoryShortage{Shortage::MappingJob, MAPPING_JOB_SHORTAGE};
            calm_map_allowed = calm_map;
        }
        chunk_rows = static_cast<int32_t>(std::max<int64_t>(1, CHUNK_PIXELS / std::max(width, 1)));
        chunk_count = (height + chunk_rows - 1) / chunk_rows;
        while (chunk_count > MAX_CHUNKS) {
            chunk_rows *= 2;
            chunk_count = (height + chunk_rows - 1) / chunk_rows;
        }
        calm_band_rows = std::max(CALM_BAND_ROWS, chunk_rows);
        calm_bands = (height + calm_band_rows - 1) / calm_band_rows;
    }

    // Colour channels and one slot either side a row of diffused errors.
    std::size_t error_row_length() const { return 3 * (static_cast<std::size_t>(width) + 2); }

    template <typename Kind, typename Search>
    void map_rows(int64_t first_row, int64_t rows, const Search& search)
    {
        const int64_t first_pixel = first_row * width;
        if (dither == 0) {
            map_span<Kind>(pixels + Kind::PIXEL_BYTES * first_pixel, rows * width, indices + first_pixel, search,
                           cache);
            return;
        }
        for (int64_t y = first_row; y < first_row + rows; ++y) dither_row<Kind>(y, search);
    }

    // Row y with the error diffused from the rows above and the pixels
    // before it; the rows must come in order. The errors are blue, green,
    // red, as `shown` holds each entry. A pixel nobody sees takes its entry
    // and passes nothing on; a translucent pixel keeps its own alpha, only
    // its colour takes the error.
    template <typename Kind, typename Search>
    void dither_row(int64_t y, const Search& search)
    {
        const std::size_t length = error_row_length();
        int32_t* here = errors.get() + (y % 2) * length;
        int32_t* below = errors.get() + ((y + 1) % 2) * length;
        std::fill(below, below + length, 0);
        const bool forward = y % 2 == 0;
        const int32_t step = forward ? 1 : -1;
        for (int32_t n = 0; n < width; ++n) {
            const int32_t x = forward ? n : width - 1 - n;
            const int64_t k = y * width + x;
            const uint8_t* p = pixels + Kind::PIXEL_BYTES * k;
            if (!Kind::visible(p)) {
                indices[k] = cache.index_of(Kind::cache_key(p), search);
                continue;
            }
            int32_t* e = here + 3 * (x + 1);
            int32_t ceiling = 0;
            std::array<int32_t, 3> wanted = Kind::dither_base(p, ceiling);
            const int32_t strength = dither * calmness(busiest != nullptr ? busiest[k] : busiest_near<Kind>(x, y, wanted));
            for (int32_t c = 0; c < 3; ++c)
                wanted[c] = std::clamp(wanted[c] + ((e[c] + DIFFUSION_HALF) >> DIFFUSION_SHIFT), 0, ceiling);
            uint8_t index = cache.index_of(Kind::dither_key(wanted, p), search);
            if constexpr (std::is_same_v<Kind, OpaqueKind>) {
                if (n > 0 && strength > 0 && run_slack > 0) index = run_or_closest(index, indices[k - step], wanted);
            }
            indices[k] = index;
            const std::array<int32_t, 3>& chosen = shown[index];
            int32_t* ahead = e + 3 * step;
            int32_t* under = below + 3 * (x + 1);
            for (int32_t c = 0; c < 3; ++c) {
                const int32_t error =
                    std::clamp((wanted[c] - chosen[c]) * strength * (1 << ERROR_FRACTION_BITS) / (PERCENT * CALM_FULL),
                               -DITHER_ERROR_LIMIT << ERROR_FRACTION_BITS, DITHER_ERROR_LIMIT << ERROR_FRACTION_BITS);
                ahead[c] += WEIGHT_AHEAD * error;
                under[c - 3 * step] += WEIGHT_BELOW_BEHIND * error;
                under[c] += WEIGHT_BELOW * error;
                under[c + 3 * step] += WEIGHT_BELOW_AHEAD * error;
            }
        }
    }

    // The entry the pixel before took when it is nearly as close as the
    // closest (in weighted distance, at most RUN_SLACK sixteenths farther):
    // runs of one index deflate to a fraction of what scattered ones do, and
    // the diffused error carries the difference to the pixels after, so the
    // area keeps its colour. Only where error is diffused at all.
    uint8_t run_or_closest(uint8_t closest, uint8_t before, const std::array<int32_t, 3>& wanted) const
    {
        if (before == closest) return closest;
        auto distance = [&wanted](const std::array<int32_t, 3>& entry) {   // both blue, green, red
            return weighted_distance(entry[2] - wanted[2], entry[1] - wanted[1], entry[0] - wanted[0]);
        };
        const int64_t farther = int64_t{SIXTEENTHS} * distance(shown[before]);
        return farther <= int64_t{SIXTEENTHS + run_slack} * distance(shown[closest]) ? before : closest;
    }

    // How calm the picture is around a pixel, from CALM_FULL (smooth) down
    // to 0 (a hard edge), judged by the largest difference, summed over the
    // colour channels as dithering sees them, between the pixel and one of
    // its eight neighbours (busiest_near). Banding shows in smooth areas,
    // where diffused error breaks it up; in texture the detail hides much of
    // a pixel's error, and across a hard edge diffused error would only
    // fringe it.
    static int32_t calmness(int32_t busiest)
    {
        if (busiest <= CALM_BELOW) return CALM_FULL;
        if (busiest >= EDGE_FROM) return 0;
        if (busiest >= BUSY_FROM) return BUSY_SHARE;
        return BUSY_SHARE + (CALM_FULL - BUSY_SHARE) * (BUSY_FROM - busiest) / (BUSY_FROM - CALM_BELOW);
    }

    // The largest difference between pixel (x, y), of colour `centre` as
    // dithering sees it, and its neighbours, EDGE_FROM at most (all that
    // calmness tells apart, and a byte).
    template <typename Kind>
    int32_t busiest_near(int32_t x, int64_t y, const std::array<int32_t, 3>& centre) const
    {
        int32_t most = 0;
        for (int64_t v = std::max<int64_t>(0, y - 1); v <= std::min<int64_t>(height - 1, y + 1); ++v) {
            for (int32_t u = std::max(0, x - 1); u <= std::min(width - 1, x + 1); ++u) {
                int32_t ceiling = 0;
                const std::array<int32_t, 3> q = Kind::dither_base(pixels + Kind::PIXEL_BYTES * (v * width + u), ceiling);
                most = std::max(most, std::abs(q[0] - centre[0]) + std::abs(q[1] - centre[1]) +
                                          std::abs(q[2] - centre[2]));
            }
        }
        return std::min(most, EDGE_FROM);
    }

    // The calm map of a dithered job: each pixel's busiest_near, which
    // depends on the picture alone, worked out band by band ahead of the
    // error diffusion, which must go one pixel after the other. Whoever
    // waits takes the next band: the thread that waits for rows, or the one
    // that dithers when the band of its next chunk is not begun. Each
    // difference between a row and the one below it is taken once for the
    // pixels of both; `scratch` is the calling thread's own.
    template <typename Kind>
    void map_busiest(int32_t band, CalmScratch& scratch)
    {
        const std::size_t w = static_cast<std::size_t>(width);
        const int64_t first_row = int64_t{band} * calm_band_rows;
        const int64_t last_row = std::min<int64_t>(first_row + calm_band_rows, height);
        // A row's colours as dithering sees them: a column of the scratch
        // block per channel, a row of it per pixel.
        auto take_row = [&](int64_t y, int16_t* row) {
            for (std::size_t x = 0; x < w; ++x) {
                int32_t ceiling = 0;
                const std::array<int32_t, 3> c =
                    Kind::dither_base(pixels + Kind::PIXEL_BYTES * (y * width + static_cast<int64_t>(x)), ceiling);
                for (std::size_t ch = 0; ch < 3; ++ch) row[ch * w + x] = static_cast<int16_t>(c[ch]);
            }
        };
        auto apart = [w](const int16_t* a, std::size_t i, const int16_t* b, std::size_t j) {
            return std::abs(a[i] - b[j]) + std::abs(a[w + i] - b[w + j]) + std::abs(a[2 * w + i] - b[2 * w + j]);
        };
        // Between a row and the one below it: straight down, down to the
        // right, and from the pixel to the right down to this one (0 past
        // the last column).
        auto take_pair = [&](const int16_t* upper, const int16_t* lower, int16_t* pair) {
            int16_t* down = pair;
            int16_t* down_right = pair + w;
            int16_t* down_left = pair + 2 * w;
            for (std::size_t x = 0; x < w; ++x) down[x] = static_cast<int16_t>(apart(upper, x, lower, x));
            for (std::size_t x = 0; x + 1 < w; ++x) {
                down_right[x] = static_cast<int16_t>(apart(upper, x, lower, x + 1));
                down_left[x] = static_cast<int16_t>(apart(upper, x + 1, lower, x));
            }
            down_right[w - 1] = down_left[w - 1] = 0;
        };
        int16_t* above = scratch.block.get();
        int16_t* here = above + 3 * w;
        int16_t* below = here + 3 * w;
        int16_t* over = below + 3 * w;   // the pairs above and below the row
        int16_t* under = over + 3 * w;
        bool has_over = first_row > 0;
        if (has_over) take_row(first_row - 1, above);
        take_row(first_row, here);
        if (has_over) take_pair(above, here, over);
        for (int64_t y = first_row; y < last_row; ++y) {
            const bool has_under = y + 1 < height;
            if (has_under) {
                take_row(y + 1, below);
                take_pair(here, below, under);
            }
            for (std::size_t x = 0; x < w; ++x) {
                int32_t m = 0;
                if (x > 0) m = std::max(m, apart(here, x, here, x - 1));
                if (x + 1 < w) m = std::max(m, apart(here, x, here, x + 1));
                if (has_over) {
                    m = std::max<int32_t>(m, over[x]);
                    if (x > 0) m = std::max<int32_t>(m, over[w + x - 1]);
                    m = std::max<int32_t>(m, over[2 * w + x]);
                }
                if (has_under) {
                    m = std::max<int32_t>(m, under[x]);
                    m = std::max<int32_t>(m, under[w + x]);
                    if (x > 0) m = std::max<int32_t>(m, under[2 * w + x - 1]);
                }
                busiest[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(std::min(m, EDGE_FROM));
            }
            std::swap(here, below);
            std::swap(over, under);
            has_over = true;
        }
    }

    // Maps the next band's calm nobody has taken; false when none is left.
    bool map_next_calm(CalmScratch& scratch)
    {
        const int32_t band = next_calm.fetch_add(1, std::memory_order_relaxed);
        if (band >= calm_bands) return false;
        if (translucent) {
            map_busiest<TranslucentKind>(band, scratch);
        } else {
            map_busiest<OpaqueKind>(band, scratch);
        }
        std::atomic<uint8_t>& done = calm_done[static_cast<std::size_t>(band)];
        done.store(1, std::memory_order_release);
        done.notify_all();
        return true;
    }

    // Returns once the calm of every row of `chunk` is mapped, mapping the
    // bands nobody has begun up to it here.
    void wait_for_calm(int32_t chunk, CalmScratch& scratch)
    {
        const int64_t last_row = std::min<int64_t>((int64_t{chunk} + 1) * chunk_rows, height) - 1;
        for (auto band = static_cast<int32_t>(int64_t{chunk} * chunk_rows / calm_band_rows);
             band <= last_row / calm_band_rows; ++band) {
            std::atomic<uint8_t>& done = calm_done[static_cast<std::size_t>(band)];
            while (done.load(std::memory_order_acquire) == 0) {
                if (next_calm.load(std::memory_order_relaxed) <= band && map_next_calm(scratch)) continue;
                // Begun by another thread: waiting for it beats mapping one
                // further on.
                done.wait(0, std::memory_order_acquire);
            }
        }
    }

    void map_chunk(int32_t chunk, CalmScratch& scratch)
    {
        const int64_t first_row = int64_t{chunk} * chunk_rows;
        const int64_t rows = std::min<int64_t>(chunk_rows, height - first_row);
        if (busiest != nullptr) wait_for_calm(chunk, scratch);
        if (translucent) {
            map_rows<TranslucentKind>(first_row, rows, TranslucentSearch{translucent_table});
        } else if (nearest) {
            map_rows<OpaqueKind>(first_row, rows, PaletteSearch{nearest_table});
        } else {
            map_rows<OpaqueKind>(first_row, rows, NetworkSearch{table, remap});
        }
        std::atomic<uint8_t>& done = chunk_done[static_cast<std::size_t>(chunk)];
        done.store(1, std::memory_order_release);
        done.notify_all();
    }

    // Maps the next chunk nobody has taken; false when none is left. A
    // dithered chunk needs the error of the one before: the lock makes the
    // chunks go in order, one at a time, whichever thread takes them.
    bool map_next_chunk(CalmScratch& scratch)
    {
        std::unique_lock<std::mutex> in_order(dither_order, std::defer_lock);
        if (dither > 0) in_order.lock();
        const int32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunk_count) return false;
        map_chunk(chunk, scratch);
        return true;
    }

    void work()
    {
        while (!stopping.load(std::memory_order_relaxed) && map_next_chunk(worker_scratch)) {
        }
    }

    void wait_for_rows(int32_t rows)
    {
        if (rows > height) rows = height;
        if (rows <= 0) return;
        const int32_t last_chunk = (rows - 1) / chunk_rows;
        for (; chunks_seen_done <= last_chunk; ++chunks_seen_done) {
            std::atomic<uint8_t>& done = chunk_done[static_cast<std::size_t>(chunks_seen_done)];
            while (done.load(std::memory_order_acquire) == 0) {
                if (waiter_maps ? map_next_chunk(waiter_scratch) : busiest != nullptr && map_next_calm(waiter_scratch))
                    continue;
                done.wait(0, std::memory_order_acquire);
            }
        }
    }

    const uint8_t* pixels;
    uint8_t* indices;
    int32_t width;
    int32_t height;
    int32_t chunk_rows = 1;
    int32_t chunk_count = 0;
    bool nearest = false;
    bool translucent = false;
    int32_t dither;
    int32_t run_slack = 0;   // sixteenths, from the strength (RUN_SLACK, RUN_FADE)
    std::array<uint8_t, MAX_COLOURS> remap{};
    SearchTable table{};
    std::array<uint8_t, PALETTE_BYTES> palette{};   // the final palette, red, green, blue
    NearestTable nearest_table;
    TranslucentKind::Table translucent_table;
    // Each entry's colour as dithering compares it: blue, green, red, and
    // premultiplied for translucent pictures.
    std::array<std::array<int32_t, 3>, MAX_COLOURS> shown{};
    std::unique_ptr<int32_t[]> errors;   // two rows of diffused error, dithering only
    // Each pixel's busiest_near, when a thread of the job dithers and the
    // memory is given (start); else each pixel's is worked out as it is
    // dithered: the same indices. The scratch rows of the thread that
    // dithers and of the one that waits for rows.
    bool calm_map_allowed = false;
    std::unique_ptr<uint8_t[], FreeBlock> busiest;
    CalmScratch worker_scratch;
    CalmScratch waiter_scratch;
    int32_t calm_band_rows = 1;   // the calm map's rows a band
    int32_t calm_bands = 0;
    std::array<std::atomic<uint8_t>, MAX_CHUNKS> calm_done{};   // a band each
    std::atomic<int32_t> next_calm{0};
    std::mutex dither_order;
    // One cache for every thread of the job: its indices belong to the
    // job's palette.
    ColourCache cache;
    std::array<std::atomic<uint8_t>, MAX_CHUNKS> chunk_done{};
    std::atomic<int32_t> next_chunk{0};
    std::atomic<bool> stopping{false};
    int32_t chunks_seen_done = 0;   // the waiting thread's own: each wait starts there
    // Whether the waiting thread maps chunks itself; not while a thread of
    // the job dithers, which would only hand it the next chunk in turn.
    bool waiter_maps = true;
    std::array<std::thread, MAX_WORKERS> workers;
};

void MappingWorkRelease::operator()(MappingWork* work) const
{
    delete work;
}

int64_t mapping_job_bytes(int64_t pixel_count)
{
    (void)pixel_count;   // the colour cache grows with the picture up to its cap
    return int64_t{sizeof(MappingWork)} + alignof(MappingWork) +
           (int64_t{1} << ColourCache::MAX_SLOT_BITS) * int64_t{sizeof(uint32_t)};
}

int64_t dither_bytes(int32_t width)
{
    return 2 * 3 * (int64_t{width} + 2) * int64_t{sizeof(int32_t)};
}

int64_t calm_map_bytes(int32_t width, int64_t pixel_count)
{
    return pixel_count + 2 * CalmScratch::ROWS * 3 * int64_t{width} * int64_t{sizeof(int16_t)};
}

namespace {

void stop_threads(MappingWork& work)
{
    work.stopping.store(true, std::memory_order_relaxed);
    for (std::thread& worker : work.workers) {
        if (worker.joinable()) worker.join();
    }
}

}  // namespace

unsigned usable_cores()
{
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Whether fewer threads are ready to run, system-wide and counting this
// one, than this process has cores: the fourth field of /proc/loadavg is
// "running/total".
bool a_core_is_idle([[maybe_unused]] unsigned cores)
{
#ifdef __linux__
    // Read with plain system calls: through stdio this took 40 to 60 us.
    const int load = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (load < 0) return false;
    std::array<char, 128> text{};
    const ssize_t got = read(load, text.data(), text.size() - 1);
    close(load);
    if (got <= 0) return false;
    const char* field = text.data();
    for (int spaces = 0; spaces < 3 && *field != '\0'; ++field) {
        if (*field == ' ') ++spaces;
    }
    if (*field < '0' || *field > '9') return false;
    unsigned running = 0;
    for (; *field >= '0' && *field <= '9'; ++field) running = 10 * running + static_cast<unsigned>(*field - '0');
    return *field == '/' && running < cores;
#else
    return false;
#endif
}

// Keeps a mapping thread off the core the writer runs on when it starts.
// Left to itself the scheduler often starts the new thread on the writer's
// own core and moves it only some milliseconds later, although another
// core is idle; meanwhile the two share that core and the writer, the one
// that sets the pace, loses what the mapping takes (on a 512x512 photo the
// write took 16 ms instead of 12.6). The thread may still use every other
// allowed core, and the writer itself stays free to move. When no core is
// idle (several pictures converted at once) the scheduler is left to share
// the cores out: there the restriction made a batch slower.
void keep_off_writer_core([[maybe_unused]] std::thread& thread)
{
#ifdef __linux__
    const int writer_core = sched_getcpu();
    cpu_set_t allowed;
    if (writer_core < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    CPU_CLR(writer_core, &allowed);
    if (CPU_COUNT(&allowed) > 0) pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
#endif
}

}  // namespace

MappingJob::MappingJob(const Network& net, const uint8_t* pixels, int32_t width, int32_t height,
                       const uint8_t* remap, uint8_t* indices, int32_t threads, const MappingChoice& choice)
{
    // Aligned as the search table wants it, beyond what malloc promises.
    MappingWork* work = new (std::nothrow) MappingWork(net, pixels, width, height, remap, indices, choice);
    if (work == nullptr) throw MappingMemoryShortage{Shortage::MappingJob, MAPPING_JOB_SHORTAGE};
    work_.reset(work);
    start(threads);
}

MappingJob::MappingJob(const TranslucentPalette& palette, const uint8_t* bgra, int32_t width, int32_t height,
                       uint8_t* indices, int32_t threads, int32_t dither, bool calm_map)
{
    MappingWork* work = new (std::nothrow) MappingWork(palette, bgra, width, height, indices, dither, calm_map);
    if (work == nullptr) throw MappingMemoryShortage{Shortage::MappingJob, MAPPING_JOB_SHORTAGE};
    work_.reset(work);
    start(threads);
}

void MappingJob::start(int32_t threads)
{
    MappingWork& w = *work_;
    const int64_t pixel_count = int64_t{w.width} * w.height;
    if (pixel_count < BACKGROUND_MIN_PIXELS) {
        w.wait_for_rows(w.height);   // maps everything here and now
        return;
    }
    // One core only: a thread of its own would take turns with the writer
    // on that core, which costs more than the writer mapping each chunk
    // when it needs it.
    const unsigned cores = usable_cores();
    const unsigned allowed = threads > 0 ? std::min(cores, static_cast<unsigned>(threads)) : cores;
    // Dithered rows go one at a time: one thread maps them while the
    // writer encodes those done.
    const unsigned workers = w.dither > 0 ? 1 : MAX_WORKERS;
    const unsigned wanted = std::min<unsigned>(workers, allowed - 1);
    const bool idle_core = wanted > 0 && a_core_is_idle(cores);   // before our threads count
    if (w.dither > 0 && wanted > 0 && w.calm_map_allowed) {
        // All of it or none: without the memory, each pixel's calm is worked
        // out as it is dithered.
        w.busiest.reset(static_cast<uint8_t*>(big_malloc(static_cast<std::size_t>(pixel_count))));
        w.worker_scratch.block.reset(new (std::nothrow) int16_t[CalmScratch::ROWS * 3 * static_cast<std::size_t>(w.width)]);
        w.waiter_scratch.block.reset(new (std::nothrow) int16_t[CalmScratch::ROWS * 3 * static_cast<std::size_t>(w.width)]);
        if (w.worker_scratch.block == nullptr || w.waiter_scratch.block == nullptr) w.busiest.reset();
    }
    for (unsigned t = 0; t < wanted; ++t) {
        try {
            w.workers[t] = std::thread(&MappingWork::work, &w);
        } catch (const std::system_error&) {
            break;   // no thread: the waiting side maps the rest itself
        }
        if (idle_core) keep_off_writer_core(w.workers[t]);
        if (w.dither > 0) w.waiter_maps = false;
    }
}

MappingJob::~MappingJob()
{
    stop_threads(*work_);
}

void MappingJob::wait_for_rows(int32_t rows)
{
    work_->wait_for_rows(rows);
}

void map_pixels(const Network& net, const uint8_t* pixels, int32_t length, uint8_t* indices)
{
    std::array<uint8_t, MAX_COLOURS> identity;
    for (int32_t k = 0; k < MAX_COLOURS; ++k) identity[k] = static_cast<uint8_t>(k);
    SearchTable table;
    snapshot_search_table(net, table);
    ColourCache cache(length / 3, OpaqueKind::KEY_BITS);
    map_span<OpaqueKind>(pixels, length / 3, indices, NetworkSearch{table, identity}, cache);
}
