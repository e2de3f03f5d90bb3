// Mapping a whole picture: each pixel's palette index through a cache of
// colours already searched, and for large pictures a job that maps row
// chunks on threads of its own while the writer takes the finished rows.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "quant.hpp"
#include "quant_internal.hpp"

namespace {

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
        if (slots_ == nullptr) throw MappingMemoryShortage{COLOUR_CACHE_SHORTAGE};
    }
    ~ColourCache() { std::free(slots_); }
    ColourCache(const ColourCache&) = delete;
    ColourCache& operator=(const ColourCache&) = delete;

    uint8_t index_of(uint32_t colour, const SearchTable& table,
                     const std::array<uint8_t, MAX_COLOURS>& remap)
    {
        const uint32_t mixed = (colour * MIX) & COLOUR_MASK;
        const uint32_t key = MARK | ((mixed & ((1u << tag_bits_) - 1)) << 8);
        std::atomic_ref<uint32_t> slot(slots_[mixed >> tag_bits_]);
        uint32_t entry = slot.load(std::memory_order_relaxed);
        if ((entry & ~INDEX_MASK) != key) {
            const int32_t found = search_table_index(table, static_cast<int32_t>(colour & 0xff),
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

    int32_t slot_bits_ = MIN_SLOT_BITS;
    int32_t tag_bits_ = COLOUR_BITS - MIN_SLOT_BITS;
    uint32_t* slots_ = nullptr;
};

// Maps `pixel_count` pixels: the previous pixel's colour is checked first,
// then the cache, then the search.
void map_span(const uint8_t* pixels, int64_t pixel_count, uint8_t* indices,
              const SearchTable& table, const std::array<uint8_t, MAX_COLOURS>& remap,
              ColourCache& cache)
{
    uint32_t previous_colour = 0xffffffff;   // no colour: forces the first lookup
    uint8_t previous_index = 0;
    for (int64_t k = 0; k < pixel_count; ++k) {
        const uint8_t* p = pixels + 3 * k;
        const uint32_t colour = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
        if (colour != previous_colour) {
            previous_colour = colour;
            previous_index = cache.index_of(colour, table, remap);
        }
        indices[k] = previous_index;
    }
}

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
// never stalls the writer.
struct MappingWork {
    MappingWork(const Network& net, const uint8_t* pixels_, int32_t width_, int32_t height_,
                const uint8_t* remap_, uint8_t* indices_)
        : pixels(pixels_), indices(indices_), width(width_), height(height_),
          cache(int64_t{width_} * height_)
    {
        std::copy(remap_, remap_ + MAX_COLOURS, remap.begin());
        snapshot_search_table(net, table);
        chunk_rows = static_cast<int32_t>(std::max<int64_t>(1, CHUNK_PIXELS / std::max(width, 1)));
        chunk_count = (height + chunk_rows - 1) / chunk_rows;
        while (chunk_count > MAX_CHUNKS) {
            chunk_rows *= 2;
            chunk_count = (height + chunk_rows - 1) / chunk_rows;
        }
    }

    void map_chunk(int32_t chunk)
    {
        const int64_t first_row = int64_t{chunk} * chunk_rows;
        const int64_t rows = std::min<int64_t>(chunk_rows, height - first_row);
        const int64_t first_pixel = first_row * width;
        map_span(pixels + 3 * first_pixel, rows * width, indices + first_pixel, table, remap, cache);
        std::atomic<uint8_t>& done = chunk_done[static_cast<std::size_t>(chunk)];
        done.store(1, std::memory_order_release);
        done.notify_all();
    }

    // Maps the next chunk nobody has taken; false when none is left.
    bool map_next_chunk()
    {
        const int32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunk_count) return false;
        map_chunk(chunk);
        return true;
    }

    void work()
    {
        while (!stopping.load(std::memory_order_relaxed) && map_next_chunk()) {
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
                if (!map_next_chunk()) done.wait(0, std::memory_order_acquire);
            }
        }
    }

    const uint8_t* pixels;
    uint8_t* indices;
    int32_t width;
    int32_t height;
    int32_t chunk_rows = 1;
    int32_t chunk_count = 0;
    std::array<uint8_t, MAX_COLOURS> remap{};
    SearchTable table{};
    // One cache for every thread of the job: its indices belong to the
    // job's palette.
    ColourCache cache;
    std::array<std::atomic<uint8_t>, MAX_CHUNKS> chunk_done{};
    std::atomic<int32_t> next_chunk{0};
    std::atomic<bool> stopping{false};
    int32_t chunks_seen_done = 0;   // the waiting thread's own: each wait starts there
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
                       const uint8_t* remap, uint8_t* indices, int32_t threads)
{
    // Aligned as the search table wants it, beyond what malloc promises.
    MappingWork* work = new (std::nothrow) MappingWork(net, pixels, width, height, remap, indices);
    if (work == nullptr) throw MappingMemoryShortage{MAPPING_JOB_SHORTAGE};
    work_.reset(work);

    MappingWork& w = *work_;
    const int64_t pixel_count = int64_t{width} * height;
    if (pixel_count < BACKGROUND_MIN_PIXELS) {
        w.wait_for_rows(height);   // maps everything here and now
        return;
    }
    // One core only: a thread of its own would take turns with the writer
    // on that core, which costs more than the writer mapping each chunk
    // when it needs it.
    const unsigned cores = usable_cores();
    const unsigned allowed = threads > 0 ? std::min(cores, static_cast<unsigned>(threads)) : cores;
    const unsigned wanted = std::min<unsigned>(MAX_WORKERS, allowed - 1);
    const bool idle_core = wanted > 0 && a_core_is_idle(cores);   // before our threads count
    for (unsigned t = 0; t < wanted; ++t) {
        try {
            w.workers[t] = std::thread(&MappingWork::work, &w);
        } catch (const std::system_error&) {
            break;   // no thread: the waiting side maps the rest itself
        }
        if (idle_core) keep_off_writer_core(w.workers[t]);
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
    ColourCache cache(length / 3);
    map_span(pixels, length / 3, indices, table, identity, cache);
}
