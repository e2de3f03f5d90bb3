// The library through its C interface only, as a program that links
// libcolornet calls it: the reference results, many threads at once, files
// and memory against the tool's bytes, exact colours for pictures of few
// colours, and every misuse ending in a status with a detail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>

#include "api_records.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

// Builds options holding the three settings that most tests here vary. It checks with EXPECT
// because gtest's ASSERT macros return from the function and so need a void one. A refused setting
// is recorded as a failure and the options still come back. The colour count has to be 1 to 256,
// since the misuse cases show 0 and 257 refused, while a sample factor out of range is clamped
// rather than refused.
Options make_options(int colors, int factor, int threads = 0)
{
    Options o(colornet_options_new());
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(colornet_options_set_colors(o.get(), colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_sample_factor(o.get(), factor), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_threads(o.get(), threads), COLORNET_OK);
    return o;
}

// A palette and its index plane, as colornet_quantize gives them.
struct Quantized {
    // Starts as a failure, so a slot that a thread never filled cannot equal a successful result.
    colornet_status status = COLORNET_INVALID_ARGUMENT;
    std::vector<uint8_t> palette;   // red, green, blue, darkest first
    // One byte per pixel, row after row with no padding, each the number of an entry in the
    // palette above.
    std::vector<uint8_t> indices;
    // Compares the status, the palette and the index plane together. Two failed runs with the same
    // status and empty vectors are equal too.
    bool operator==(const Quantized&) const = default;
};

// Runs colornet_quantize and copies what the result record holds into plain vectors, so the record
// can be freed on return and two runs can be compared with ==. On failure only the status is
// filled in.
Quantized quantize(const colornet_options* options, const uint8_t* pixels, int width, int height, std::size_t stride,
                   colornet_layout layout)
{
    Quantized q;
    colornet_result* raw = nullptr;
    q.status = colornet_quantize(options, pixels, width, height, stride, layout, &raw);
    // Takes ownership straight after the call, so the early return below frees the record as well.
    // `raw` stays usable as a borrowed pointer until this goes out of scope.
    const ResultPtr result(raw);
    if (q.status != COLORNET_OK) {
        // A failed call must hand back no record, or a C caller would not know whether there is
        // something to free.
        EXPECT_EQ(raw, nullptr);
        return q;
    }
    EXPECT_EQ(colornet_result_width(raw), width);
    EXPECT_EQ(colornet_result_height(raw), height);
    // Room for the largest palette, 256 entries of 3 bytes, because the number of entries is known
    // only once the call has returned.
    std::array<uint8_t, 768> palette{};
    const int entries = colornet_result_palette(raw, palette.data());
    // Keeps just the entries in use: with 6 entries the first 18 of the 768 bytes are copied, so
    // the unused tail takes no part in a comparison.
    q.palette.assign(palette.begin(), palette.begin() + 3 * entries);
    q.indices.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The row stride equals the width, which packs the plane without gaps and makes it comparable
    // to the decoded indices of a PNG.
    EXPECT_EQ(colornet_result_indices(raw, q.indices.data(), static_cast<std::size_t>(width)), COLORNET_OK);
    return q;
}

// Quantizes a decoded picture whose rows are packed at 3 bytes a pixel: a row of 100 pixels gives
// a stride of 300.
Quantized quantize_rgb(const colornet_options* options, const Decoded& picture)
{
    return quantize(options, picture.rgb.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
                    3 * std::size_t{picture.width}, COLORNET_RGB);
}

// Counts the cores this process may run on, not those of the machine, so a run pinned to one core
// is seen as such. If the mask cannot be read the answer is 1. OneThreadStartsNone uses it to
// decide whether a second thread is to be expected.
int usable_cores()
{
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

fs::path photo(const std::string& name)
{
    return shared_dir() / "corpus" / "photos" / name;
}

// A PNG converted in memory, as bytes; "" on failure.
std::string convert_memory(const colornet_options* options, const std::string& png, colornet_status* status = nullptr)
{
    void* out = nullptr;
    std::size_t size = 0;
    const colornet_status s = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    if (status != nullptr) *status = s;
    // The bytes are copied because the buffer belongs to the library and goes back through
    // colornet_free. A failed call leaves a null pointer and a size of 0, which
    // convert_memory_with checks, so the string is then empty.
    std::string bytes(static_cast<const char*>(out), size);
    colornet_free(out);
    return bytes;
}

// The tool's output for `input` with `args`, run in a folder of its own.
std::string tool_output(const fs::path& input, const std::vector<std::string>& args)
{
    // The tool writes its result beside the input, here in0.png for in.png, so the input is copied
    // to a temporary folder and the corpus stays unchanged. The result has to be read before this
    // object goes out of scope and takes the folder with it.
    TempDir dir;
    fs::copy_file(input, dir / "in.png");
    std::vector<std::string> full{"in.png"};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult run = run_tool(dir.path(), full);
    EXPECT_EQ(run.status, 0) << run.out;
    return slurp(dir / "in0.png");
}

}  // namespace

TEST(Api, VersionAndStatusTexts)
{
    EXPECT_STREQ(colornet_version(), COLORNET_PROJECT_VERSION);
    EXPECT_GE(colornet_output_revision(), 3);
    // Equal texts collapse in a set, so its size matches the number of statuses only if no two
    // share a text. The loop needs the status values to run without gaps from COLORNET_OK to
    // COLORNET_NOT_SMALLER. A status added after the last one has to become the new bound here.
    std::set<std::string> texts;
    for (int s = COLORNET_OK; s <= COLORNET_NOT_SMALLER; ++s)
        texts.insert(colornet_status_text(static_cast<colornet_status>(s)));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(COLORNET_NOT_SMALLER) + 1);   // each its own
    EXPECT_STREQ(colornet_status_text(static_cast<colornet_status>(999)), "unknown status");
}

// One instance per reference case. The case holds its arguments as text, as they would be typed
// for the tool, hence the std::stoi calls in the test.
class ApiGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ApiGolden, QuantizeGivesTheReferencePaletteAndIndexPlane)
{
    const GoldenCase& c = GetParam();
    const Decoded picture = read_truecolour(photo(c.input));
    const Options options = make_options(std::stoi(c.count), std::stoi(c.sfactor));
    const Quantized q = quantize_rgb(options.get(), picture);
    ASSERT_EQ(q.status, COLORNET_OK) << colornet_error_detail();
    // The palette is compared byte by byte, so a failure shows the colours, while the much larger
    // index plane is compared by its SHA-256 alone.
    EXPECT_EQ(q.palette, golden_palette(c.name));
    EXPECT_EQ(sha256_hex(q.indices.data(), q.indices.size()), c.index_sha256);
}

// Two argument sets for every photo: the defaults and the best learning.
std::vector<GoldenCase> api_golden_cases()
{
    std::vector<GoldenCase> cases = golden_cases();
    // The factor is text, so this matches the exact spelling "30". It drops the cases with that
    // factor and leaves the others.
    std::erase_if(cases, [](const GoldenCase& c) { return c.sfactor == "30"; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Photos, ApiGolden, ::testing::ValuesIn(api_golden_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Quantizes one picture from six memory arrangements and expects the result of the packed RGB one
// each time. The tight blue-green-red case is read in place and the others go through a copy, as
// the memory limit test below relies on, so both routes are covered.
TEST(Api, EveryLayoutAndStrideGivesTheSameResult)
{
    const Decoded picture = read_truecolour(photo("chelsea.png"));
    const int width = static_cast<int>(picture.width), height = static_cast<int>(picture.height);
    const Options options = make_options(64, 1);
    const Quantized expected = quantize_rgb(options.get(), picture);
    ASSERT_EQ(expected.status, COLORNET_OK);
    struct LayoutCase {
        colornet_layout layout;
        std::size_t pixel_bytes;
        bool reversed;         // blue first
        std::size_t padding;   // bytes after each row
    };
    const LayoutCase cases[] = {{COLORNET_RGB, 3, false, 5}, {COLORNET_RGBA, 4, false, 0}, {COLORNET_RGBA, 4, false, 3},
                                {COLORNET_BGR, 3, true, 0},  {COLORNET_BGR, 3, true, 7},   {COLORNET_BGRA, 4, true, 0}};
    for (const LayoutCase& c : cases) {
        // For example, 100 RGBA pixels with 3 bytes of padding give a stride of 403, which is not
        // a multiple of the pixel size. Code that took the stride for width times pixel bytes
        // would drift by 3 bytes a row.
        const std::size_t stride = c.pixel_bytes * picture.width + c.padding;
        // The padding keeps this non-zero filler, so reading it as pixels would bring in a colour
        // the picture may not have and shift all that follows.
        std::vector<uint8_t> pixels(stride * picture.height, 0xa5);
        for (std::size_t y = 0; y < picture.height; ++y) {
            for (std::size_t x = 0; x < picture.width; ++x) {
                const uint8_t* rgb = &picture.rgb[3 * (y * picture.width + x)];
                uint8_t* to = &pixels[y * stride + x * c.pixel_bytes];
                // Red and blue trade places for the blue-first layouts, so once the library has
                // read the layout the pixel is the same as in the RGB source.
                to[0] = c.reversed ? rgb[2] : rgb[0];
                to[1] = rgb[1];
                to[2] = c.reversed ? rgb[0] : rgb[2];
                if (c.pixel_bytes == 4) to[3] = static_cast<uint8_t>(x * 31 + y);   // alpha must not matter
            }
        }
        EXPECT_TRUE(quantize(options.get(), pixels.data(), width, height, stride, c.layout) == expected)
            << "layout " << c.layout << ", padding " << c.padding;
    }
}

// Computes each job's result alone first, then runs all jobs at once and compares. State shared
// between calls inside the library would show as a difference from the serial result.
TEST(Api, ThreadsGetTheSerialResults)
{
    // Different pictures and arguments on several threads at once, several
    // rounds, in memory and through quantize: each the same bytes as alone.
    struct Job {
        std::string photo;
        int colors;
        int factor;
    };
    // Sizes, colour counts and factors all differ, so threads are in different stages of the work
    // at the same time and a mixed-up buffer or setting would not go unnoticed.
    const Job jobs[] = {{"astronaut.png", 256, 15}, {"chelsea.png", 64, 1}, {"coffee.png", 16, 30},
                        {"rocket.png", 200, 5},     {"ihc.png", 256, 1},     {"logo.png", 32, 15}};
    constexpr std::size_t JOBS = std::size(jobs);
    std::vector<Decoded> pictures;
    std::vector<std::string> files;
    std::vector<Quantized> serial;
    std::vector<std::string> serial_png;
    for (const Job& j : jobs) {
        pictures.push_back(read_truecolour(photo(j.photo)));
        files.push_back(slurp(photo(j.photo)));
        const Options options = make_options(j.colors, j.factor);
        serial.push_back(quantize_rgb(options.get(), pictures.back()));
        serial_png.push_back(convert_memory(options.get(), files.back()));
        // The reference must be a success, since two equal failures would also compare as equal.
        ASSERT_EQ(serial.back().status, COLORNET_OK);
        ASSERT_FALSE(serial_png.back().empty());
    }
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        // Sized before the threads start: each thread writes only the slot of its own job and
        // nothing is resized meanwhile, so no lock is needed.
        std::vector<Quantized> got(JOBS);
        std::vector<std::string> got_png(JOBS);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < JOBS; ++k) {
            // `k` is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference, which holds because every thread is joined before the
            // round's variables go away.
            threads.emplace_back([&, k] {
                // Every round shifts which thread does which job, and one
                // thread in two maps without threads of its own.
                const std::size_t job = (k + static_cast<std::size_t>(round)) % JOBS;
                // The last argument is 0 or 1 by the parity of k. As the six jobs shift by one
                // each round, a job meets both settings: job 0 is done by k = 0, 5 and 4 in the
                // three rounds, with thread settings 0, 1 and 0.
                const Options options = make_options(jobs[job].colors, jobs[job].factor, static_cast<int>(k % 2));
                got[job] = quantize_rgb(options.get(), pictures[job]);
                got_png[job] = convert_memory(options.get(), files[job]);
            });
        }
        // Nothing in `got` or `got_png` may be read before all joins are done.
        for (std::thread& t : threads) t.join();
        for (std::size_t job = 0; job < JOBS; ++job) {
            EXPECT_TRUE(got[job] == serial[job]) << jobs[job].photo << ", round " << round;
            EXPECT_TRUE(got_png[job] == serial_png[job]) << jobs[job].photo << ", round " << round;
        }
    }
}

// The tool, the file call and the memory call must write the same bytes for the same settings.
// Without arguments the tool uses 256 colours and factor 15, and its two arguments are the colour
// count and the factor in that order.
TEST(Api, FilesAndMemoryGiveTheToolsBytes)
{
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"64", "1"}}) {
        const std::string expected = tool_output(photo("coffee.png"), args);
        ASSERT_FALSE(expected.empty());
        const Options options = args.empty() ? make_options(256, 15) : make_options(64, 1);
        // The photo's colour chunks, which the command never copies, are dropped.
        ASSERT_EQ(colornet_options_set_strip(options.get(), 1), COLORNET_OK);
        // The names become out0.png and out2.png from the number of arguments. They have to
        // differ, because the file call refuses an output that already exists.
        const fs::path out = dir / ("out" + std::to_string(args.size()) + ".png");
        ASSERT_EQ(colornet_convert_file(options.get(), photo("coffee.png").c_str(), out.c_str()), COLORNET_OK)
            << colornet_error_detail();
        EXPECT_TRUE(slurp(out) == expected);
        EXPECT_TRUE(convert_memory(options.get(), slurp(photo("coffee.png"))) == expected);
    }
    // NULL options are the defaults.
    const Options defaults(colornet_options_new());
    const std::string coffee = slurp(photo("coffee.png"));
    EXPECT_TRUE(convert_memory(nullptr, coffee) == convert_memory(defaults.get(), coffee));
}

TEST(Api, ExistingOutputStaysUntouched)
{
    TempDir dir;
    const Options options = make_options(16, 30);
    write_png(dir / "in.png", PngFixture{.width = 40, .height = 30});
    // A link whose target is missing looks absent to a check that follows links, and opening it
    // for writing would create the target. The link itself has to count as existing output.
    fs::create_symlink(dir / "nowhere", dir / "dangling.png");
    std::ofstream(dir / "taken.png") << "mine";
    for (const char* name : {"taken.png", "dangling.png"}) {
        EXPECT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), (dir / name).c_str()),
                  COLORNET_OUTPUT_EXISTS)
            << name;
        EXPECT_NE(std::string(colornet_error_detail()).find(name), std::string::npos) << colornet_error_detail();
    }
    EXPECT_EQ(slurp(dir / "taken.png"), "mine");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.png"));
    // Shows that nothing was written through the link; the checks above only cover the link and
    // the ordinary file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Api, FewColoursAreKeptExactly)
{
    // Six colours in a pattern, the first appearances in a known order; the
    // palette is those colours darkest first, every pixel keeps its own.
    const std::array<Rgb, 6> colours = {Rgb{255, 0, 0}, Rgb{0, 128, 255}, Rgb{18, 52, 86},
                                        Rgb{255, 255, 255}, Rgb{0, 0, 0}, Rgb{10, 0, 0}};
    // Gives runs of three equal pixels and moves on by five colours from row to row. Pixel (3, 0)
    // is index 1, {0, 128, 255}, and pixel (0, 1) is index 5, {10, 0, 0}. The colours are captured
    // by value, so each fixture carries its own table.
    const auto six = [colours](uint32_t x, uint32_t y) { return colours[(x / 3 + y * 5) % colours.size()]; };
    // The six colours as they must stand in the palette. Their channel sums rise as 0, 10, 156,
    // 255, 383 and 765, whereas in the pattern red comes first, so a palette left in order of
    // appearance would fail.
    const std::vector<uint8_t> darkest_first = {0, 0, 0, 10, 0, 0, 18, 52, 86, 255, 0, 0, 0, 128, 255, 255, 255, 255};
    struct FewCase {
        PngFixture fixture;
        int colors;
        std::size_t entries;   // written to PLTE
        bool exact = true;     // every pixel keeps its colour
    };
    // The same six colours are asked for with room to spare, with exactly enough entries and with
    // one too few, then again in an RGBA, a 16-bit and an interlaced file. The last case is the
    // smallest palette there is, one colour in one entry.
    const FewCase cases[] = {
        {PngFixture{.width = 64, .height = 64, .colour = six}, 256, 6},
        {PngFixture{.width = 64, .height = 64, .colour = six}, 6, 6},   // exactly the count
        {PngFixture{.width = 64, .height = 64, .colour = six}, 5, 5, false},   // one more than the count: learnt
        {PngFixture{.width = 64, .height = 64, .color_type = 6, .colour = six}, 6, 6},
        {PngFixture{.width = 64, .height = 64, .bit_depth = 16, .colour = six}, 6, 6},
        {PngFixture{.width = 64, .height = 64, .interlaced = true, .colour = six}, 6, 6},
        {PngFixture{.width = 7, .height = 3, .colour = [](uint32_t, uint32_t) { return Rgb{1, 2, 3}; }}, 1, 1},
    };
    TempDir dir;
    for (const FewCase& c : cases) {
        write_png(dir / "few.png", c.fixture);
        const Decoded in = read_truecolour(dir / "few.png");
        const Options options = make_options(c.colors, 15);
        const std::string png = convert_memory(options.get(), slurp(dir / "few.png"));
        ASSERT_FALSE(png.empty()) << colornet_error_detail();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before read_paletted opens it.
        std::ofstream(dir / "out.png", std::ios::binary) << png;
        const Decoded out = read_paletted(dir / "out.png");
        // PLTE holds 3 bytes an entry, so six colours give 18 bytes even when 256 were allowed:
        // the palette is not padded up to the count asked for.
        EXPECT_EQ(out.palette.size(), 3 * c.entries) << c.colors << " colours";
        // The pixel interface, given the decoded picture, has to agree with the PNG route in both
        // the palette and the index plane.
        const Quantized q = quantize_rgb(options.get(), in);
        EXPECT_EQ(q.palette, out.palette);
        EXPECT_EQ(q.indices, out.indices);
        if (c.exact) {
            EXPECT_EQ(out.rgb, in.rgb) << c.colors << " colours, type " << c.fixture.color_type;
            // Leaves out the case of a single colour, whose palette is not the list of six.
            if (c.entries == 6) {
                EXPECT_EQ(out.palette, darkest_first);
            }
        } else {
            EXPECT_NE(out.rgb, in.rgb) << "five entries cannot hold six colours";
            // With too few entries the colours cannot all survive, but each pixel must still get
            // the entry nearest to its own colour.
            EXPECT_EQ(count_non_nearest(in, out), 0u);
        }
    }
    // The tool writes the same file and says how many entries it saved.
    write_png(dir / "six.png", PngFixture{.width = 64, .height = 64, .colour = six});
    // Run without arguments, the tool allows 256 colours and yet has to report the 6 it really
    // wrote.
    const RunResult run = run_tool(dir.path(), {"six.png"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run), "Colornet method, six0.png, sFactor= 15, 6 colors saved.");
    EXPECT_TRUE(slurp(dir / "six0.png") == convert_memory(make_options(256, 15).get(), slurp(dir / "six.png")));
}

TEST(Api, WidePicturesAreMapped)
{
    // Rows wider than a mapping chunk: each chunk still holds whole rows.
    for (const auto& [width, height] : {std::pair{5000, 20}, std::pair{70000, 1}, std::pair{1, 70000}}) {
        // No PNG is written here. The fixture only supplies the size and its default colour
        // function, and the pixels are built directly in memory.
        const PngFixture noise{.width = static_cast<uint32_t>(width), .height = static_cast<uint32_t>(height)};
        Decoded in;
        in.width = noise.width;
        in.height = noise.height;
        for (uint32_t y = 0; y < noise.height; ++y) {
            for (uint32_t x = 0; x < noise.width; ++x) {
                // Folds a long row into pieces of 300 and moves each piece one row down in the
                // colour function. Pixel 69999 of row 0 takes the colour of (99, 233). The picture
                // thus gets the colours of an ordinary shape, however wide or tall it is.
                const Rgb c = noise.colour(x % 300, y + x / 300);
                in.rgb.insert(in.rgb.end(), {c.r, c.g, c.b});
            }
        }
        for (int threads : {0, 1}) {
            const Options options = make_options(256, 15, threads);
            const Quantized q = quantize_rgb(options.get(), in);
            ASSERT_EQ(q.status, COLORNET_OK) << width << "x" << height;
            // Holds only the palette and the index plane; the pixels to measure against come from
            // `in`.
            Decoded out;
            out.palette = q.palette;
            out.indices = q.indices;
            EXPECT_EQ(count_non_nearest(in, out), 0u) << width << "x" << height << ", threads " << threads;
        }
    }
}

TEST(Api, ProgressReachesTheEndOrStopsTheCall)
{
    TempDir dir;
    const std::string png = slurp(photo("mate_warm.png"));
    struct Seen {
        std::vector<int> percents;
        // Percents end at 100, so this default is out of reach and the callback never asks for a
        // stop.
        int stop_at = 101;   // never
    };
    // A lambda without captures converts to the plain function pointer the C interface takes, so
    // its state has to travel through `user`. A non-zero return asks the call to stop.
    const colornet_progress_fn record = [](void* user, int percent) {
        auto* seen = static_cast<Seen*>(user);
        seen->percents.push_back(percent);
        return percent >= seen->stop_at ? 1 : 0;
    };
    const Options options = make_options(256, 15);
    Seen whole;
    // The options keep the address of `whole`, so it must outlive every call made with them until
    // another callback is set.
    ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record, &whole), COLORNET_OK);
    EXPECT_FALSE(convert_memory(options.get(), png).empty());
    // With 0 first and 100 last, three entries mean at least one report from within the work.
    ASSERT_GE(whole.percents.size(), 3u);
    EXPECT_EQ(whole.percents.front(), 0);
    EXPECT_EQ(whole.percents.back(), 100);
    // Percents may repeat but must not go back.
    EXPECT_TRUE(std::is_sorted(whole.percents.begin(), whole.percents.end()));

    // Stopped half way through the writing: no file is left behind.
    Seen stopped{.percents = {}, .stop_at = 60};
    ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record, &stopped), COLORNET_OK);
    const fs::path out = dir / "out.png";
    EXPECT_EQ(colornet_convert_file(options.get(), photo("mate_warm.png").c_str(), out.c_str()), COLORNET_ABORTED);
    EXPECT_FALSE(fs::exists(out));
    ASSERT_FALSE(stopped.percents.empty()) << "the stopped call reported no progress";
    // The stop is asked for at the first percent of 60 or more, which need not be 60 itself.
    EXPECT_GE(stopped.percents.back(), 60);
    colornet_status status = COLORNET_OK;
    // The callback is still set, so the memory call, and the quantize call after it, reach 60 on
    // their own and must stop as well.
    EXPECT_TRUE(convert_memory(options.get(), png, &status).empty());
    EXPECT_EQ(status, COLORNET_ABORTED);
    const Decoded picture = read_truecolour(photo("mate_warm.png"));
    EXPECT_EQ(quantize_rgb(options.get(), picture).status, COLORNET_ABORTED);
}

// A stop the callback asks for is a stop at every percent it is shown, the
// last included: the call reports it and leaves no file behind.
TEST(Api, AStopAtAnyPercentLeavesNothing)
{
    TempDir dir;
    write_png(dir / "in.png", PngFixture{.width = 48, .height = 40});
    const std::string png = slurp(dir / "in.png");
    struct Stop {
        std::vector<int> percents;
        int at = -1;   // never
    };
    // Stops only when the percent is exactly `at`, unlike the callback of the test above, so a
    // report at any other percent lets the work go on.
    const colornet_progress_fn record = [](void* user, int percent) {
        auto* stop = static_cast<Stop*>(user);
        stop->percents.push_back(percent);
        return percent == stop->at ? 1 : 0;
    };
    const Options options = make_options(16, 1);
    // A full run records which percents are reported. They are the stopping points for the loop
    // below, which relies on later runs, from a file or from memory, reporting the same ones.
    Stop whole;
    ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record, &whole), COLORNET_OK);
    ASSERT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), (dir / "whole.png").c_str()),
              COLORNET_OK);
    ASSERT_TRUE(fs::exists(dir / "whole.png"));
    ASSERT_FALSE(whole.percents.empty()) << "the whole call reported no progress";
    ASSERT_EQ(whole.percents.back(), 100);

    for (const int percent : whole.percents) {
        Stop stop{.percents = {}, .at = percent};
        ASSERT_EQ(colornet_options_set_progress_callback(options.get(), record, &stop), COLORNET_OK);
        // The same name serves every round. That works because a stopped call leaves no file; a
        // leftover would make the next round end in COLORNET_OUTPUT_EXISTS.
        const fs::path out = dir / "out.png";
        EXPECT_EQ(colornet_convert_file(options.get(), (dir / "in.png").c_str(), out.c_str()), COLORNET_ABORTED)
            << percent;
        EXPECT_FALSE(fs::exists(out)) << percent;
        ASSERT_FALSE(stop.percents.empty()) << "a call to stop at " << percent << "% reported no progress";
        // No report may follow the one that asked for the stop. This is checked before the memory
        // call, which appends its own reports to the same record.
        EXPECT_EQ(stop.percents.back(), percent);
        colornet_status status = COLORNET_OK;
        EXPECT_TRUE(convert_memory(options.get(), png, &status).empty()) << percent;
        EXPECT_EQ(status, COLORNET_ABORTED) << percent;
    }
}

// A write the system refuses part way (here a file size limit, which fails
// the write as a full disk does) is an input/output error in the system's
// words, and the partly written file is gone. Small pictures fail at the
// final flush, larger ones inside the PNG library's own writes.
TEST(Api, RefusedWriteIsAnIoErrorAndLeavesNothing)
{
    constexpr rlim_t LIMIT = 200;   // bytes: past the signature and the header
    TempDir dir;
    struct Case {
        const char* name;
        uint32_t side;
    };
    for (const Case& c : {Case{"small", 6}, Case{"large", 300}}) {
        const fs::path input = dir / (std::string(c.name) + ".png");
        write_png(input, PngFixture{.width = c.side, .height = c.side, .colour = [](uint32_t x, uint32_t y) {
                                        // Hashed colours leave compression little to gain, so even
                                        // the 6x6 picture passes the limit. With 36 palette
                                        // entries the signature, IHDR and PLTE alone take 8 + 25 +
                                        // 120 = 153 bytes, before the pixels and IEND.
                                        const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
                                        return Rgb{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                                   static_cast<uint8_t>(h >> 16)};
                                    }});
        const fs::path out = dir / "out.png";
        colornet_status status = COLORNET_OK;
        std::string detail;
        {
            // The limit, and no signal for passing it, only while the call runs.
            struct rlimit before{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
            // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG
            // instead, which is the error the library has to report.
            const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = before;
            // Only the soft limit is lowered. The hard limit stays as it was, so the process may
            // raise the soft one again without privileges.
            limited.rlim_cur = LIMIT;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            status = colornet_convert_file(make_options(256, 1).get(), input.c_str(), out.c_str());
            // Copied before anything else calls the library, since the checks come only after the
            // limit is lifted.
            detail = colornet_error_detail();
            // The limit holds for every file the process writes, a redirected test log included,
            // so it is lifted before the expectations below can print.
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, old_handler);
        }
        EXPECT_EQ(status, COLORNET_IO_ERROR) << c.name << ": " << detail;
        EXPECT_NE(detail.find(std::strerror(EFBIG)), std::string::npos) << c.name << ": " << detail;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        // Without the limit the same call writes a file larger than it.
        ASSERT_EQ(colornet_convert_file(make_options(256, 1).get(), input.c_str(), out.c_str()), COLORNET_OK);
        EXPECT_GT(fs::file_size(out), LIMIT) << c.name;
        // Clears the name for the next case, which would otherwise be refused because its output
        // exists.
        fs::remove(out);
    }
}

// The memory limit counts what a call really allocates: a layout the
// engine cannot read in place is copied at 3 bytes a pixel, and with the
// indices that is 4 bytes a pixel before anything else. A limit below that
// is refused before any work; the tight blue-green-red layout is read in
// place and fits.
TEST(Api, MemoryLimitCountsTheCopyOfThePixels)
{
    constexpr int SIDE = 1024;
    constexpr std::size_t PIXELS_COUNT = std::size_t{SIDE} * SIDE;
    // The copy takes 3 bytes a pixel and the indices 1. For 1048576 pixels that is 4194304 bytes,
    // and the limit is one byte less. The tight blue-green-red layout needs only the 1048576 bytes
    // of indices out of it, which leaves the rest for the engine.
    constexpr std::size_t BELOW_COPY_AND_INDICES = 4 * PIXELS_COUNT - 1;
    constexpr std::size_t PADDING = 16;
    // One buffer serves every case, so its rows are as long as four bytes a pixel plus the
    // padding: 4112 bytes, against a largest stride of 4096 in the table.
    std::vector<uint8_t> pixels((4 * SIDE + PADDING) * SIDE);
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint8_t>(k * 31 % 253);
    struct Case {
        const char* name;
        colornet_layout layout;
        std::size_t stride;
        colornet_status expected;
    };
    const Case cases[] = {
        {"rgb", COLORNET_RGB, 3 * SIDE, COLORNET_OUT_OF_MEMORY},
        {"rgba", COLORNET_RGBA, 4 * SIDE, COLORNET_OUT_OF_MEMORY},
        {"bgra", COLORNET_BGRA, 4 * SIDE, COLORNET_OUT_OF_MEMORY},
        {"bgr_padded", COLORNET_BGR, 3 * SIDE + PADDING, COLORNET_OUT_OF_MEMORY},
        {"bgr_tight", COLORNET_BGR, 3 * SIDE, COLORNET_OK},
    };
    for (const Case& c : cases) {
        const Options limited = make_options(256, 30, 1);
        ASSERT_EQ(colornet_options_set_memory_limit(limited.get(), BELOW_COPY_AND_INDICES), COLORNET_OK);
        const Quantized q = quantize(limited.get(), pixels.data(), SIDE, SIDE, c.stride, c.layout);
        EXPECT_EQ(q.status, c.expected) << c.name << ": " << colornet_error_detail();
        if (c.expected != COLORNET_OK) {
            EXPECT_NE(std::string(colornet_error_detail()).find("memory limit"), std::string::npos) << c.name;
            // With room for the copy the same call goes through.
            const Options roomy = make_options(256, 30, 1);
            // Twice the tight limit, 8388606 bytes, shows that the refusal came from the limit and
            // not from the layout or the stride.
            ASSERT_EQ(colornet_options_set_memory_limit(roomy.get(), 2 * BELOW_COPY_AND_INDICES), COLORNET_OK);
            EXPECT_EQ(quantize(roomy.get(), pixels.data(), SIDE, SIDE, c.stride, c.layout).status, COLORNET_OK)
                << c.name << ": " << colornet_error_detail();
        }
    }
}

TEST(Api, LibpngLinesGoToTheCallback)
{
    // A text chunk with a wrong checksum, which libpng drops with a warning:
    // the callback gets the lines libpng's own handlers would print, without
    // their newlines, and the picture is converted.
    TempDir dir;
    write_png(dir / "plain.png", PngFixture{.width = 16, .height = 16});
    std::string png = slurp(dir / "plain.png");
    // The signature is 8 bytes and the IHDR chunk 25: length 4, type 4, data 13 and CRC 4. A chunk
    // inserted here stands between IHDR and whatever followed it.
    constexpr std::size_t AFTER_IHDR = 8 + 25;
    // The length field is 9, for "key", a zero byte and "value". The explicit count of 17 (4 + 4 +
    // 9) is needed because the bytes contain zeros, at which a plain string literal would end. The
    // last four bytes are the wrong checksum.
    const std::string text_chunk = std::string("\0\0\0\x09tEXtkey\0value", 17) + "\x12\x34\x56\x78";
    png.insert(AFTER_IHDR, text_chunk);
    std::ofstream(dir / "warned.png", std::ios::binary) << png;
    const LibraryReading expected = standard_library_reading(dir / "warned.png");
    ASSERT_FALSE(expected.refused);
    // Without a warning from libpng itself the comparisons below would pass on two empty texts and
    // show nothing.
    ASSERT_NE(expected.messages, "");

    std::string lines;
    const Options options = make_options(256, 15);
    ASSERT_EQ(colornet_options_set_message_callback(
                  options.get(),
                  [](void* user, const char* line) { *static_cast<std::string*>(user) += line + std::string("\n"); },
                  &lines),
              COLORNET_OK);
    EXPECT_FALSE(convert_memory(options.get(), png).empty()) << colornet_error_detail();
    EXPECT_EQ(lines, expected.messages);
    // The tool prints the same lines on standard error.
    const RunResult run = run_tool(dir.path(), {"warned.png"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, expected.messages);
}

TEST(Api, OneThreadStartsNone)
{
    // The progress callback runs on the calling thread while the pixels are
    // mapped: the process has no more threads then than before the call.
    const auto tasks = [] {
        // Linux lists one folder per thread of the process here, so the number of entries is the
        // number of threads running now.
        return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
    };
    struct Count {
        // Carries the counting function into the callback, which cannot capture anything. The
        // unary plus where `count` is set up turns the lambda into this function pointer.
        int (*tasks)();
        int most = 0;
    } count{+tasks};
    const Decoded picture = read_truecolour(photo("mate_warm.png"));
    // A first call with a thread, so that a sanitizer's own helper thread,
    // started at the process's first new thread, is there before counting.
    ASSERT_EQ(quantize_rgb(make_options(256, 15, 2).get(), picture).status, COLORNET_OK);
    const int before = tasks();
    for (int threads : {1, 2}) {
        count.most = 0;
        const Options options = make_options(256, 15, threads);
        colornet_options_set_progress_callback(
            options.get(),
            [](void* user, int) {
                auto* c = static_cast<Count*>(user);
                // Keeps the highest count over all reports, because the mapping thread exists for
                // only part of the call.
                c->most = std::max(c->most, c->tasks());
                return 0;
            },
            &count);
        ASSERT_EQ(quantize_rgb(options.get(), picture).status, COLORNET_OK);
        // Two threads: one mapping thread beside the caller.
        const int expected = threads == 1 || usable_cores() == 1 ? before : before + 1;
        // If one thread ran before, the expected peak is 1 with one thread and 2 with two. On a
        // single usable core two threads are expected to add none.
        EXPECT_EQ(count.most, expected) << threads << " threads";
        // A joined thread may stay listed for a moment after its join
        // returns (the kernel lets the caller go on before it removes the
        // thread; under an emulator the moment is long): a thread left
        // running stays listed.
        for (int wait = 0; wait < 200 && tasks() != before; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above gives up after 200 waits of 10 ms, about two seconds, so a thread that
        // never ended fails here instead of hanging the test.
        EXPECT_EQ(tasks(), before) << "every thread is joined before the call returns";
    }
}

namespace {

// One misuse: what it gives, and a word the detail must hold.
struct MisuseCase {
    const char* name;
    // Gets the test's own temporary folder for the files it needs. The library call under test has
    // to be the last to fail in it, because the detail is read after it returns.
    std::function<colornet_status(const fs::path& folder)> call;
    colornet_status expected;
    // Searched for as a part of the detail, so the case does not fix the whole wording.
    const char* detail;
};

// 64 bytes, enough for 4x4 pixels of four bytes. The case of 40000x20000 passes this buffer too,
// so that size has to be refused before any pixel is read.
const uint8_t PIXELS[4 * 4 * 4] = {1, 2, 3};

colornet_status quantize_with(const colornet_options* options, const uint8_t* pixels, int width, int height,
                              std::size_t stride, colornet_layout layout = COLORNET_RGB)
{
    // Points at itself only to be something other than null, so a call that fails without touching
    // the result pointer is noticed.
    colornet_result* result = reinterpret_cast<colornet_result*>(&result);   // must come back NULL
    const colornet_status status = colornet_quantize(options, pixels, width, height, stride, layout, &result);
    EXPECT_EQ(result, nullptr);
    colornet_result_free(result);
    return status;
}

colornet_status convert_memory_with(const colornet_options* options, const std::string& png)
{
    void* out = &out;   // must come back NULL with a size of 0
    std::size_t size = 7;
    const colornet_status status = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    return status;
}

// Converts into out.png of the given folder and checks that the failed call left no such file. It
// is meant for calls that must fail, as a success would leave one.
colornet_status convert_file_with(const colornet_options* options, const fs::path& folder, const fs::path& input)
{
    const colornet_status status = colornet_convert_file(options, input.c_str(), (folder / "out.png").c_str());
    EXPECT_FALSE(fs::exists(folder / "out.png"));
    return status;
}

// 100000 bytes are too few for the 200x200 picture of the case below: its copy takes 120000 and
// its indices another 40000.
Options tiny_memory_limit()
{
    Options o = make_options(256, 15);
    colornet_options_set_memory_limit(o.get(), 100000);
    return o;
}

// The lambdas run only when their test does. Options made inside one live until the setter has
// returned, and the detail outlasts them. The stride cases sit at the edge: four RGB pixels need
// 12 bytes and get 11, four RGBA pixels need 16 and get 12.
const MisuseCase MISUSE_CASES[] = {
    {"NullOptionsToSetters", [](const fs::path&) { return colornet_options_set_colors(nullptr, 16); },
     COLORNET_INVALID_ARGUMENT, "options"},
    {"NullOptionsToThreads", [](const fs::path&) { return colornet_options_set_threads(nullptr, 1); },
     COLORNET_INVALID_ARGUMENT, "options"},
    {"NullResultPointer",
     [](const fs::path&) { return colornet_quantize(nullptr, PIXELS, 4, 4, 12, COLORNET_RGB, nullptr); },
     COLORNET_INVALID_ARGUMENT, "result"},
    {"NullPixels", [](const fs::path&) { return quantize_with(nullptr, nullptr, 4, 4, 12); },
     COLORNET_INVALID_ARGUMENT, "pixels"},
    {"WidthZero", [](const fs::path&) { return quantize_with(nullptr, PIXELS, 0, 4, 12); },
     COLORNET_INVALID_ARGUMENT, "0x4"},
    {"HeightNegative", [](const fs::path&) { return quantize_with(nullptr, PIXELS, 4, -1, 12); },
     COLORNET_INVALID_ARGUMENT, "4x-1"},
    {"StrideShorterThanARow", [](const fs::path&) { return quantize_with(nullptr, PIXELS, 4, 4, 11); },
     COLORNET_INVALID_ARGUMENT, "stride 11"},
    {"StrideShorterThanAnRgbaRow",
     [](const fs::path&) { return quantize_with(nullptr, PIXELS, 4, 4, 12, COLORNET_RGBA); },
     COLORNET_INVALID_ARGUMENT, "stride 12"},
    {"UnknownLayout",
     [](const fs::path&) { return quantize_with(nullptr, PIXELS, 4, 4, 16, static_cast<colornet_layout>(9)); },
     COLORNET_INVALID_ARGUMENT, "layout"},
    {"PictureTooLarge", [](const fs::path&) { return quantize_with(nullptr, PIXELS, 40000, 20000, 120000); },
     COLORNET_PICTURE_TOO_LARGE, "40000x20000"},
    {"ColoursZero", [](const fs::path&) { return colornet_options_set_colors(make_options(16, 1).get(), 0); },
     COLORNET_INVALID_ARGUMENT, "colors is 0"},
    {"Colours257", [](const fs::path&) { return colornet_options_set_colors(make_options(16, 1).get(), 257); },
     COLORNET_INVALID_ARGUMENT, "colors is 257"},
    {"NegativeThreads", [](const fs::path&) { return colornet_options_set_threads(make_options(16, 1).get(), -1); },
     COLORNET_INVALID_ARGUMENT, "threads"},
    {"NullOptionsToRefine", [](const fs::path&) { return colornet_options_set_refine(nullptr, 2); },
     COLORNET_INVALID_ARGUMENT, "options"},
    {"RefineNegative", [](const fs::path&) { return colornet_options_set_refine(make_options(16, 1).get(), -1); },
     COLORNET_INVALID_ARGUMENT, "refine is -1"},
    {"Refine17", [](const fs::path&) { return colornet_options_set_refine(make_options(16, 1).get(), 17); },
     COLORNET_INVALID_ARGUMENT, "refine is 17, not 0..16"},
    {"NullOptionsToDither", [](const fs::path&) { return colornet_options_set_dither(nullptr, 50); },
     COLORNET_INVALID_ARGUMENT, "options"},
    {"DitherNegative", [](const fs::path&) { return colornet_options_set_dither(make_options(16, 1).get(), -1); },
     COLORNET_INVALID_ARGUMENT, "dither is -1"},
    {"Dither101", [](const fs::path&) { return colornet_options_set_dither(make_options(16, 1).get(), 101); },
     COLORNET_INVALID_ARGUMENT, "dither is 101, not 0..100"},
    {"TruncatedPngInMemory",
     [](const fs::path&) {
         const std::string png = slurp(photo("chelsea.png"));
         return convert_memory_with(nullptr, png.substr(0, png.size() / 2));
     },
     COLORNET_PNG_ERROR, "inside IDAT"},
    {"NotAPngInMemory", [](const fs::path&) { return convert_memory_with(nullptr, "GIF89a and then some"); },
     COLORNET_PNG_ERROR, "not a PNG: the first 8 bytes are not the PNG signature"},
    {"NotAPngFile",
     [](const fs::path& folder) {
         std::ofstream(folder / "text.png") << "only some text, not a picture\n";
         return convert_file_with(nullptr, folder, folder / "text.png");
     },
     COLORNET_PNG_ERROR, "not a PNG: the first 8 bytes are not the PNG signature"},
    {"TextModeTransferredPng",
     [](const fs::path&) { return convert_memory_with(nullptr, std::string("\x89PNG\n\x1a\n\0\0\0\rIHDR", 16)); },
     COLORNET_PNG_ERROR, "not a PNG: the first 8 bytes are not the PNG signature (line ends changed"},
    {"NullPngInMemory",
     [](const fs::path&) {
         // The output pointers are valid here, so only the null PNG pointer is left to be refused.
         void* out = nullptr;
         std::size_t size = 0;
         return colornet_convert_memory(nullptr, nullptr, 10, &out, &size);
     },
     COLORNET_INVALID_ARGUMENT, "png"},
    {"MissingInputFile",
     [](const fs::path& folder) { return convert_file_with(nullptr, folder, folder / "absent.png"); },
     COLORNET_IO_ERROR, "absent.png"},
    {"OutputFolderMissing",
     [](const fs::path& folder) {
         // The input is a real photo, so the failure can come only from the output's folder, which
         // does not exist.
         return colornet_convert_file(nullptr, photo("chelsea.png").c_str(), (folder / "no" / "out.png").c_str());
     },
     COLORNET_IO_ERROR, "No such file"},
    {"NullFileNames", [](const fs::path&) { return colornet_convert_file(nullptr, nullptr, "x.png"); },
     COLORNET_INVALID_ARGUMENT, "input_png"},
    {"MemoryCapTooSmallForQuantize",
     [](const fs::path&) {
         // Static, so the pixels are built once and remain after the lambda returns.
         static std::vector<uint8_t> pixels(3 * 200 * 200, 7);
         return quantize_with(tiny_memory_limit().get(), pixels.data(), 200, 200, 600);
     },
     COLORNET_OUT_OF_MEMORY, "memory limit"},
    {"MemoryCapTooSmallForAFile",
     [](const fs::path& folder) { return convert_file_with(tiny_memory_limit().get(), folder, photo("chelsea.png")); },
     COLORNET_OUT_OF_MEMORY, "memory limit"},
};

}  // namespace

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, GivesItsStatusAndDetail)
{
    const MisuseCase& c = GetParam();
    TempDir dir;
    EXPECT_EQ(c.call(dir.path()), c.expected) << colornet_error_detail();
    // Read on the same thread as the call, as the detail is kept per thread, and before any other
    // library call could replace it.
    EXPECT_NE(std::string(colornet_error_detail()).find(c.detail), std::string::npos) << colornet_error_detail();
    // Nothing written but the fixtures the case made itself.
    for (const std::string& name : files_in(dir.path())) EXPECT_NE(name, "out.png");
}

INSTANTIATE_TEST_SUITE_P(Cases, Misuse, ::testing::ValuesIn(MISUSE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// PNG data cut short: where it ends, and what the detail says. The fixture
// is the signature, IHDR (bytes 8 to 32), one IDAT from byte 33 and IEND
// (the last 12 bytes); a negative length keeps all but that many bytes.
struct CutCase {
    const char* name;
    // Offsets from the start serve for the parts at fixed places, and negative ones for the end,
    // where the position depends on how long the compressed data is.
    std::ptrdiff_t keep;
    const char* detail;   // {N}: the bytes kept
};

// IHDR has its length and type at bytes 8 to 15, its data at 16 to 28 and its CRC at 29 to 32. So
// 20 ends in the data and 31 in the CRC. At 37 the length of IDAT is there but not its type.
// Dropping 14 bytes takes IEND and two bytes of the CRC of IDAT.
const CutCase CUT_CASES[] = {
    {"Empty", 0, "empty input"},
    {"InsideTheSignature", 5, "not a PNG: only 5 bytes, fewer than the 8 of the PNG signature"},
    {"RightAfterTheSignature", 8, "the data ends after {N} bytes, right after the PNG signature"},
    {"InsideTheFirstChunkHeader", 11, "the data ends after {N} bytes, inside the length and type of the first chunk"},
    {"InsideIhdr", 20, "the data ends after {N} bytes, inside IHDR"},
    {"InsideTheCrcOfIhdr", 31, "the data ends after {N} bytes, inside the CRC of IHDR"},
    {"AfterIhdr", 33, "the data ends after {N} bytes, after the IHDR chunk, before IEND"},
    {"InsideTheIdatHeader", 37, "the data ends after {N} bytes, inside the length and type of the chunk after IHDR"},
    {"InsideIdat", 45, "the data ends after {N} bytes, inside IDAT"},
    {"InsideTheCrcOfIdat", -14, "the data ends after {N} bytes, inside the CRC of IDAT"},
    {"WithoutIend", -12, "the data ends after {N} bytes, after the IDAT chunk, before IEND"},
    {"InsideTheCrcOfIend", -2, "the data ends after {N} bytes, inside the CRC of IEND"},
};

}  // namespace

class CutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShort, DetailSaysWhereTheDataEnds)
{
    const CutCase& c = GetParam();
    TempDir dir;
    write_png(dir / "whole.png", PngFixture{});
    const std::string whole = slurp(dir / "whole.png");
    // These three checks pin the layout that the table counts on. If the fixture writer ever put
    // another chunk before IDAT, they would fail here instead of in a puzzling detail further
    // down.
    ASSERT_EQ(whole.substr(12, 4), "IHDR");
    ASSERT_EQ(whole.substr(37, 4), "IDAT");
    ASSERT_EQ(whole.substr(whole.size() - 8, 4), "IEND");
    // With a file of 500 bytes, -14 keeps 486. The sign is turned before the cast because the
    // sizes are unsigned.
    const std::size_t keep = c.keep >= 0 ? static_cast<std::size_t>(c.keep) : whole.size() - static_cast<std::size_t>(-c.keep);
    const std::string cut = whole.substr(0, keep);
    std::string expected = c.detail;
    // Details without the mark, such as the one for empty input, are left as they are.
    if (const std::size_t at = expected.find("{N}"); at != std::string::npos)
        expected.replace(at, 3, std::to_string(keep));

    EXPECT_EQ(convert_memory_with(nullptr, cut), COLORNET_PNG_ERROR);
    // The whole text is compared, not a part of it, so any change of wording in the library has to
    // be made in the table too.
    EXPECT_EQ(std::string(colornet_error_detail()), expected) << "from memory";

    std::ofstream(dir / "cut.png", std::ios::binary) << cut;
    EXPECT_EQ(convert_file_with(nullptr, dir.path(), dir / "cut.png"), COLORNET_PNG_ERROR);
    // The file call must give the very same words as the memory call, with no file name added.
    EXPECT_EQ(std::string(colornet_error_detail()), expected) << "from a file";
}

INSTANTIATE_TEST_SUITE_P(Cases, CutShort, ::testing::ValuesIn(CUT_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Api, FreeingNullAndReadingNullAreHarmless)
{
    colornet_options_free(nullptr);
    colornet_result_free(nullptr);
    colornet_free(nullptr);
    uint8_t palette[768];
    EXPECT_EQ(colornet_result_palette(nullptr, palette), 0);
    // The palette array is just some valid memory to pass: the null result has to be refused, not
    // read.
    EXPECT_EQ(colornet_result_indices(nullptr, palette, 16), COLORNET_INVALID_ARGUMENT);
    EXPECT_EQ(colornet_result_width(nullptr), 0);
    EXPECT_EQ(colornet_options_set_sample_factor(nullptr, 3), COLORNET_INVALID_ARGUMENT);
}

TEST(Api, DetailIsPerThread)
{
    EXPECT_EQ(colornet_options_set_colors(nullptr, 3), COLORNET_INVALID_ARGUMENT);
    std::string other;
    // The thread is joined within the same statement, so `other` is complete before it is read.
    std::thread([&other] { other = colornet_error_detail(); }).join();
    EXPECT_EQ(other, "");
    // The failure on this thread is still on record after the other thread has asked for its own
    // detail.
    EXPECT_STRNE(colornet_error_detail(), "");
}

TEST(Api, SampleFactorIsClampedAsTheToolClampsIt)
{
    const Decoded picture = read_truecolour(photo("chelsea.png"));
    // Values below 1 become 1 and values above 30 become 30. Each is compared with a run at the
    // limit itself: 31 must give exactly what 30 gives.
    for (const auto& [given, clamped] : {std::pair{0, 1}, std::pair{-5, 1}, std::pair{31, 30}, std::pair{1000, 30}}) {
        EXPECT_TRUE(quantize_rgb(make_options(64, given).get(), picture) == quantize_rgb(make_options(64, clamped).get(), picture))
            << given;
    }
}
