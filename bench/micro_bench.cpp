// Micro-benchmarks of the quantizer stages on a real photo, per megapixel:
// learning at sFactor 15 and 1, building the green index and the brightness
// order, refinement (one thread and two), and mapping (one thread, and in the
// background on every core); and the pixel search alone, per kernel.
// The results are checked against the reference palette and a brute-force
// nearest-colour scan before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "pngio/pngio.hpp"
#include "quant/quant.hpp"
#include "quant/kernel_choice.hpp"
#include "quant/quant_internal.hpp"
#include "quant/search_kernels.hpp"

namespace {

// Also names the reference palette: a different photo needs both its PNG under corpus/photos and
// its _c256_s15.palette under golden.
constexpr const char* PHOTO = "mate_warm";

struct Photo {
    const uint8_t* bgr = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    // Multiplied in 32 bits, and callers go on to form 3 * pixels() in 32 bits too, so the photo
    // has to stay under INT32_MAX / 3 pixels, about 715 million.
    int32_t pixels() const { return width * height; }
    double megapixels() const { return pixels() / 1e6; }
};

const Photo& photo()
{
    // Decoded once, on the first call. main reaches that call through check_results, so no file
    // reading falls inside a timed loop.
    static Photo loaded = [] {
        const std::string name = std::string(COLORNET_SHARED_DIR) + "/corpus/photos/" + PHOTO + ".png";
        std::FILE* file = std::fopen(name.c_str(), "rb");
        if (file == nullptr) std::abort();
        static DecodedPicture picture;   // lives as long as the benchmarks
        Failure failure;
        const Status status = read_png(PngInput{.file = file}, ReadHooks{}, MessageSink{}, picture, failure);
        std::fclose(file);
        if (status != Status::Ok) std::abort();
        // Photo only borrows the pixels that picture owns. Were picture an ordinary local of this
        // lambda, the pointer would dangle on return.
        return Photo{picture.pixels.get(), picture.header.width, picture.header.height};
    }();
    return loaded;
}

// The network every benchmark here trains and searches.
Network net;

// Ends the process instead of returning; the checks rely on that and carry on without handling the
// failure.
void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

// The palette learned with 256 entries at sFactor 15, in brightness order,
// must be the reference palette, and every mapped pixel must be nearest.
void check_results()
{
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    std::array<uint8_t, 256> remap{};
    learn_palette(net, p.bgr, 256, p.pixels(), 15, palette.data());
    std::vector<uint8_t> indices(static_cast<std::size_t>(p.pixels()));
    map_pixels(net, p.bgr, 3 * p.pixels(), indices.data());
    // The mapped indices refer to entries in network order, and order_palette rearranges the
    // palette in place. The nearest-colour scan below therefore needs this copy, taken before the
    // sort.
    const std::array<uint8_t, 768> network_order = palette;
    order_palette(palette.data(), 256, remap.data());

    std::ifstream reference(std::string(COLORNET_SHARED_DIR) + "/golden/" + PHOTO + "_c256_s15.palette");
    for (int32_t k = 0; k < 256; ++k) {
        std::string line;
        if (!std::getline(reference, line)) fail("reference palette missing");
        // Each reference line holds one entry as six hex digits, red first: "1a2b3c" must match
        // palette bytes 0x1a, 0x2b and 0x3c.
        for (int c = 0; c < 3; ++c)
            if (std::stoi(line.substr(2 * static_cast<std::size_t>(c), 2), nullptr, 16) != palette[3 * k + c])
                fail("palette differs from the reference");
    }
    // The scan costs 256 distances a pixel, so one pixel in seven is checked.
    for (int32_t k = 0; k < p.pixels(); k += 7) {
        const uint8_t* px = p.bgr + 3 * k;
        // Larger than any real distance, which is at most 3 * 255 = 765.
        int least = 1 << 30;
        // Pixels are blue, green, red but entries are red, green, blue, hence entry byte 2 against
        // pixel byte 0.
        for (int32_t e = 0; e < 256; ++e)
            least = std::min(least, std::abs(network_order[3 * e + 2] - px[0]) + std::abs(network_order[3 * e + 1] - px[1]) +
                                        std::abs(network_order[3 * e] - px[2]));
        // Distances are compared, not indices, so either of two equally near entries passes.
        const uint8_t* chosen = &network_order[3 * indices[static_cast<std::size_t>(k)]];
        if (std::abs(chosen[2] - px[0]) + std::abs(chosen[1] - px[1]) + std::abs(chosen[0] - px[2]) != least)
            fail("a pixel is not mapped to its nearest entry");
    }
}

// The counter multiplies the megapixels by the iterations and divides by the time, and kInvert
// turns that into seconds per megapixel. With a photo of 12 megapixels, 10 iterations in 6 s give
// 120 / 6 = 20, shown as 0.05.
void per_megapixel(benchmark::State& state)
{
    state.counters["s/MP"] = benchmark::Counter(photo().megapixels(),
                                                benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Learn(benchmark::State& state)
{
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    for (auto _ : state) {
        learn_palette(net, p.bgr, 256, p.pixels(), static_cast<int32_t>(state.range(0)), palette.data());
        benchmark::DoNotOptimize(palette.data());
    }
    per_megapixel(state);
}
// Both factors are divided by the megapixels of the whole photo, not of the pixels sampled, so the
// two figures compare directly.
BENCHMARK(BM_Learn)->Arg(15)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IndexAndOrder(benchmark::State& state)
{
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    std::array<uint8_t, 768> ordered{};
    std::array<uint8_t, 256> remap{};
    learn_palette(net, p.bgr, 256, p.pixels(), 15, palette.data());
    for (auto _ : state) {
        build_green_index(net);
        // order_palette sorts in place, so each iteration starts from the learnt order; otherwise
        // all but the first would time an already sorted palette. The 768-byte copy is part of the
        // measured time.
        ordered = palette;
        order_palette(ordered.data(), 256, remap.data());
        benchmark::DoNotOptimize(remap.data());
    }
}
// No per-megapixel counter here: both steps work on the network and its 256 entries, not on the
// picture.
BENCHMARK(BM_IndexAndOrder)->Unit(benchmark::kMicrosecond);

void BM_MapOneThread(benchmark::State& state)
{
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    learn_palette(net, p.bgr, 256, p.pixels(), 15, palette.data());
    // Allocated and zeroed before the loop, so the first touch of its pages is not timed.
    std::vector<uint8_t> indices(static_cast<std::size_t>(p.pixels()));
    for (auto _ : state) {
        map_pixels(net, p.bgr, 3 * p.pixels(), indices.data());
        benchmark::DoNotOptimize(indices.data());
    }
    per_megapixel(state);
}
BENCHMARK(BM_MapOneThread)->Unit(benchmark::kMillisecond);

// Eight passes of refinement of the palette learnt at factor 10, on one
// thread and on two.
void BM_Refine(benchmark::State& state)
{
    const Photo& p = photo();
    std::array<uint8_t, 768> learnt{};
    learn_palette(net, p.bgr, 256, p.pixels(), 10, learnt.data());
    for (auto _ : state) {
        // Refinement overwrites the palette, so every iteration gets a fresh copy and does the
        // same work.
        std::array<uint8_t, 768> palette = learnt;
        refine_palette(p.bgr, p.pixels(), 8, palette.data(), 256, static_cast<int32_t>(state.range(0)));
        benchmark::DoNotOptimize(palette.data());
    }
    per_megapixel(state);
}
// Wall time, because the default CPU time covers just the calling thread and would leave out work
// done on a second one.
BENCHMARK(BM_Refine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MapAllCores(benchmark::State& state)
{
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    std::array<uint8_t, 256> remap{};
    learn_palette(net, p.bgr, 256, p.pixels(), 15, palette.data());
    // Called for remap, which the job takes; the sorted palette itself is not used afterwards.
    order_palette(palette.data(), 256, remap.data());
    std::vector<uint8_t> indices(static_cast<std::size_t>(p.pixels()));
    for (auto _ : state) {
        // Built inside the loop, so setting the job up and tearing it down count towards the time.
        // Waiting for p.height rows means waiting for the whole picture.
        MappingJob job(net, p.bgr, p.width, p.height, remap.data(), indices.data());
        job.wait_for_rows(p.height);
        benchmark::DoNotOptimize(indices.data());
    }
    per_megapixel(state);
}
BENCHMARK(BM_MapAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pixel search alone, once for each distinct colour of the photo (as
// the mapping searches, its colour cache sparing the repeats), with the
// kernel given as the argument (its number in Kernel).
void BM_Search(benchmark::State& state)
{
    const auto kernel = static_cast<Kernel>(state.range(0));
    // Treats every kernel numbered up to best_kernel() as runnable, so the order of the values in
    // Kernel matters here.
    if (static_cast<int>(kernel) > static_cast<int>(best_kernel())) {
        state.SkipWithError("kernel not built in or not on this CPU");
        return;
    }
    const Photo& p = photo();
    std::array<uint8_t, 768> palette{};
    learn_palette(net, p.bgr, 256, p.pixels(), 15, palette.data());
    build_green_index(net);
    static SearchTable table;
    // The table is taken from the network after learning and indexing, and the kernel is set last
    // so that the benchmark's argument decides which one runs.
    snapshot_search_table(net, table);
    table.kernel = kernel;
    std::vector<uint32_t> colours(static_cast<std::size_t>(p.pixels()));
    for (std::size_t k = 0; k < colours.size(); ++k)
        colours[k] = static_cast<uint32_t>(p.bgr[3 * k] | p.bgr[3 * k + 1] << 8 | p.bgr[3 * k + 2] << 16);
    // std::unique drops only adjacent repeats, so the colours must be sorted first. Blue sits in
    // the low byte: blue 1, green 2, red 3 pack to 0x030201.
    std::sort(colours.begin(), colours.end());
    colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
    for (auto _ : state) {
        // Adding up the indices uses every result, so the compiler cannot drop a search.
        int32_t sum = 0;
        for (uint32_t c : colours)
            sum += search_table_index(table, static_cast<int32_t>(c & 0xff), static_cast<int32_t>((c >> 8) & 0xff),
                                      static_cast<int32_t>(c >> 16));
        benchmark::DoNotOptimize(sum);
    }
    // Counts searches, one per distinct colour, so this is the time of one search and not of one
    // pixel.
    state.counters["s/search"] = benchmark::Counter(static_cast<double>(colours.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// DenseRange includes both ends; kernels this machine cannot run are reported as skipped.
BENCHMARK(BM_Search)->DenseRange(static_cast<int>(Kernel::Scalar), static_cast<int>(Kernel::Avx512))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Initialize takes the benchmark flags out of argv. The checks come next, and a failed one
    // exits before any timing is printed.
    benchmark::Initialize(&argc, argv);
    check_results();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
