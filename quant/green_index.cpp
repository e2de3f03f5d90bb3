// Green index and pixel mapping: the trained network sorted by green, a
// table from each green value to where its search starts, and a search that
// walks outward from there until the green difference alone rules out a
// closer entry. Mapping a whole picture remembers searched colours and runs
// in row chunks on every core while the writer takes finished rows.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "driver/driver.hpp"
#include "quant.hpp"
#include "search_kernels.hpp"

std::array<int32_t, MAX_ENTRIES> green_index;

namespace {

constexpr int32_t GREEN_VALUES = 256;
constexpr int32_t FAR_DISTANCE = 1000;   // beyond the largest city-block distance, 3 x 255

}  // namespace

void build_green_index()
{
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

int32_t search_palette_index(int32_t b, int32_t g, int32_t r)
{
    int32_t best_distance = FAR_DISTANCE;
    int32_t best = -1;
    // An entry whose green lies `gap` away; it replaces the best only when
    // strictly closer, so of equally close entries the first met stays.
    auto consider = [&](const NetworkEntry& e, int32_t gap) {
        int32_t d = gap + std::abs(e.blue - b);
        if (d < best_distance) {
            d += std::abs(e.red - r);
            if (d < best_distance) {
                best_distance = d;
                best = e.index;
            }
        }
    };
    int32_t up = green_index[g];
    int32_t down = up - 1;
    while (up < entry_count || down >= 0) {
        if (up < entry_count) {
            const NetworkEntry& e = net_table[up];
            const int32_t gap = e.green - g;
            if (gap >= best_distance) {
                up = entry_count;   // every entry further up is at least as far
            } else {
                ++up;
                consider(e, std::abs(gap));
            }
        }
        if (down >= 0) {
            const NetworkEntry& e = net_table[down];
            const int32_t gap = g - e.green;
            if (gap >= best_distance) {
                down = -1;
            } else {
                --down;
                consider(e, std::abs(gap));
            }
        }
    }
    return best;
}

namespace {

SearchTable search_table;   // the sorted network as the mapping searches it

// Remembers the index of colours already searched; photos repeat colours a
// lot. Colours are mixed by an invertible multiplication modulo 2^24: the top
// bits choose the slot and the rest (the tag) is stored beside the index with
// a mark, so a slot tells its colour exactly. The table starts as untouched
// zero pages: an empty slot has no mark, and a cache costs nothing to set up.
// All mapping threads share it; a slot is one 32-bit atomic, so a reader sees
// either of two complete entries, each of them right.
class ColourCache {
public:
    // Sized to the picture: a slot for every few pixels, as fresh pages cost
    // more than a few repeated searches.
    explicit ColourCache(int64_t pixel_count)
    {
        while (slot_bits_ < MAX_SLOT_BITS && (int64_t{1} << slot_bits_) < pixel_count / PIXELS_PER_SLOT)
            ++slot_bits_;
        tag_bits_ = COLOUR_BITS - slot_bits_;
        slots_ = static_cast<uint32_t*>(std::calloc(std::size_t{1} << slot_bits_, sizeof(uint32_t)));
        if (slots_ == nullptr) fatal("no mem for the colour cache");
    }
    ~ColourCache() { std::free(slots_); }
    ColourCache(const ColourCache&) = delete;
    ColourCache& operator=(const ColourCache&) = delete;

    uint8_t index_of(uint32_t colour, const std::array<uint8_t, MAX_ENTRIES>& remap)
    {
        const uint32_t mixed = (colour * MIX) & COLOUR_MASK;
        const uint32_t key = MARK | ((mixed & ((1u << tag_bits_) - 1)) << 8);
        std::atomic_ref<uint32_t> slot(slots_[mixed >> tag_bits_]);
        uint32_t entry = slot.load(std::memory_order_relaxed);
        if ((entry & ~INDEX_MASK) != key) {
            const int32_t found = search_table_index(search_table, static_cast<int32_t>(colour & 0xff),
                                                     static_cast<int32_t>((colour >> 8) & 0xff),
                                                     static_cast<int32_t>(colour >> 16));
            entry = key | remap[static_cast<std::size_t>(found)];
            slot.store(entry, std::memory_order_relaxed);
        }
        return static_cast<uint8_t>(entry);
    }

private:
    static constexpr int32_t COLOUR_BITS = 24;
    static constexpr uint32_t COLOUR_MASK = (1u << COLOUR_BITS) - 1;
    static constexpr uint32_t MIX = 0x2c9277b5;            // odd: invertible modulo 2^24
    static constexpr int32_t MIN_SLOT_BITS = 14;
    static constexpr int32_t MAX_SLOT_BITS = 19;
    static constexpr int64_t PIXELS_PER_SLOT = 8;
    static constexpr uint32_t MARK = 0x80000000;           // set in every filled slot
    static constexpr uint32_t INDEX_MASK = 0xff;           // tag bits lie between index and mark

    int32_t slot_bits_ = MIN_SLOT_BITS;
    int32_t tag_bits_ = COLOUR_BITS - MIN_SLOT_BITS;
    uint32_t* slots_ = nullptr;
};

// Maps `pixel_count` pixels: the previous pixel's colour is checked first,
// then the cache, then the search.
void map_span(const uint8_t* pixels, int64_t pixel_count, uint8_t* indices,
              const std::array<uint8_t, MAX_ENTRIES>& remap, ColourCache& cache)
{
    uint32_t previous_colour = 0xffffffff;   // no colour: forces the first lookup
    uint8_t previous_index = 0;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + 3 * k;
        const uint32_t colour = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
        if (colour != previous_colour) {
            previous_colour = colour;
            previous_index = cache.index_of(colour, remap);
        }
        indices[k] = previous_index;
    }
}

std::array<uint8_t, MAX_ENTRIES> identity_remap()
{
    std::array<uint8_t, MAX_ENTRIES> remap;
    for (int32_t k = 0; k < MAX_ENTRIES; ++k) remap[k] = static_cast<uint8_t>(k);
    return remap;
}

// Background mapping, row chunk by row chunk. Workers take chunks in order;
// a thread that needs rows not yet mapped maps the next free chunk itself
// before it waits, so mapping uses every core and never stalls the writer.
constexpr int32_t MAX_CHUNKS = 4096;                 // at least the rows the loader accepts
constexpr int64_t CHUNK_PIXELS = 16384;              // mapped between two progress marks
constexpr int64_t BACKGROUND_MIN_PIXELS = 1 << 16;   // smaller pictures are mapped at once
constexpr unsigned MAX_WORKERS = 7;

struct MappingJob {
    const uint8_t* pixels = nullptr;
    uint8_t* indices = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t chunk_rows = 1;
    int32_t chunk_count = 0;
    std::array<uint8_t, MAX_ENTRIES> remap{};
};

MappingJob job;
std::atomic<int32_t> next_chunk{0};
std::atomic<int32_t> active_workers{0};
std::array<std::atomic<uint8_t>, MAX_CHUNKS> chunk_done{};

void map_chunk(int32_t chunk, ColourCache& cache)
{
    const int64_t first_row = int64_t{chunk} * job.chunk_rows;
    const int64_t rows = std::min<int64_t>(job.chunk_rows, job.height - first_row);
    const int64_t first_pixel = first_row * job.width;
    map_span(job.pixels + 3 * first_pixel, rows * job.width, job.indices + first_pixel, job.remap, cache);
    chunk_done[static_cast<std::size_t>(chunk)].store(1, std::memory_order_release);
    chunk_done[static_cast<std::size_t>(chunk)].notify_all();
}

// Maps the next chunk nobody has taken; false when none is left.
bool map_next_chunk(ColourCache& cache)
{
    const int32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job.chunk_count) return false;
    map_chunk(chunk, cache);
    return true;
}

// The job's cache, shared by every thread that maps; new for every job, as
// its indices belong to the job's palette. A plain pointer on purpose: an
// error exit while workers still map must not destroy it under them.
ColourCache* job_cache = nullptr;

void mapping_worker()
{
    while (map_next_chunk(*job_cache)) {
    }
    active_workers.fetch_sub(1, std::memory_order_release);
    active_workers.notify_all();
}

// Chunks the waiting thread has already seen done: each row wait starts there.
int32_t chunks_seen_done = 0;

}  // namespace

void map_pixels(const uint8_t* pixels, int32_t length, uint8_t* indices)
{
    build_search_table(search_table);
    auto cache = std::make_unique<ColourCache>(length / 3);
    map_span(pixels, length / 3, indices, identity_remap(), *cache);
}

void start_mapping(const uint8_t* pixels, int32_t width, int32_t height, const uint8_t* remap,
                   uint8_t* indices)
{
    // A previous job, if any, is complete and its workers are gone.
    wait_for_mapped_rows(job.height);
    for (int32_t left = active_workers.load(); left != 0; left = active_workers.load())
        active_workers.wait(left);
    job.pixels = pixels;
    job.indices = indices;
    job.width = width;
    job.height = height;
    std::copy(remap, remap + MAX_ENTRIES, job.remap.begin());
    build_search_table(search_table);
    const int64_t pixel_count = int64_t{width} * height;
    job.chunk_rows = static_cast<int32_t>(std::max<int64_t>(1, CHUNK_PIXELS / std::max(width, 1)));
    job.chunk_count = (height + job.chunk_rows - 1) / job.chunk_rows;
    while (job.chunk_count > MAX_CHUNKS) {
        job.chunk_rows *= 2;
        job.chunk_count = (height + job.chunk_rows - 1) / job.chunk_rows;
    }
    delete job_cache;   // its workers are gone
    job_cache = new ColourCache(pixel_count);
    for (int32_t c = 0; c < job.chunk_count; ++c) chunk_done[static_cast<std::size_t>(c)].store(0);
    chunks_seen_done = 0;
    next_chunk.store(0);

    if (pixel_count < BACKGROUND_MIN_PIXELS) {
        wait_for_mapped_rows(height);   // maps everything here and now
        return;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = std::min(MAX_WORKERS, cores > 1 ? cores - 1 : 1u);
    for (unsigned w = 0; w < workers; ++w) {
        active_workers.fetch_add(1);
        try {
            std::thread(mapping_worker).detach();
        } catch (const std::system_error&) {
            active_workers.fetch_sub(1);
            break;   // no thread: the waiting side maps the rest itself
        }
    }
}

void wait_for_mapped_rows(int32_t rows)
{
    if (rows > job.height) rows = job.height;
    if (rows <= 0) return;
    const int32_t last_chunk = (rows - 1) / job.chunk_rows;
    for (; chunks_seen_done <= last_chunk; ++chunks_seen_done) {
        std::atomic<uint8_t>& done = chunk_done[static_cast<std::size_t>(chunks_seen_done)];
        while (done.load(std::memory_order_acquire) == 0) {
            if (!map_next_chunk(*job_cache)) done.wait(0, std::memory_order_acquire);
        }
    }
}

void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor)
{
    learn_palette(pixels, colours, pixel_count, sampling_factor, QuantizedPalette);
    map_pixels(pixels, 3 * pixel_count, QuantizedPicture);
}

void learn_palette(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sampling_factor, uint8_t* palette)
{
    entry_count = colours;
    init_network(pixels, 3 * pixel_count, sampling_factor);
    learn_network();
    unbias_network();
    extract_palette(palette);
    build_green_index();
}
