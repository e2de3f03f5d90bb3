// The library in one process, for a list of PNGs:
//   - colornet_convert_file, file to file into a scratch folder, and
//   - colornet_quantize on pixels decoded beforehand (blue-green-red rows,
//     as the colornet command reads them), decoding outside the timing.
//
//   colornet_library_bench [--rounds N] [--warmup N] [--factor F]
//                          [--tool PATH [--check K]] --scratch DIR input.png...
//
// With --tool, the first K inputs (3 unless told) are first run through the
// colornet command in the scratch folder: colornet_convert_file must write
// its exact bytes, and colornet_quantize its palette and indices, or the
// program stops before any timing.
//
// Every round converts and quantizes every input once, in the order given.
// Prints tab-separated lines, seconds:
//   file <name> <convert median> <quantize median>     medians over the rounds
//   round <k> <convert wall> <convert cpu> <quantize wall> <quantize cpu>
//        sums over the inputs of one round; cpu is the whole process's
//        (every thread's) user + system time
//   total <inputs> <convert per picture> <quantize per picture>
//        medians over the rounds of a round's sum over the number of inputs
#include <colornet.h>
#include <png.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times the library's file conversion and its in-memory quantizer side by side on the same
// pictures. main decodes every input up front, optionally lets check compare the library with the
// command on the first few, and then runs warm-up and measured rounds over one shared options
// object. Clock readings are taken around each library call, and the times of the measured rounds
// go through median for the report. Nothing is printed to standard output until the checks are
// over. An error anywhere ends the process through die, without clean-up.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "colornet_library_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Picture {
    // Kept beside the pixels because the two timed calls take the same picture in different forms:
    // colornet_convert_file the path, colornet_quantize the rows.
    fs::path path;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgr;   // width x 3 bytes a row, no padding
};

// libpng's warnings (an sRGB profile it knows to be wrong, ...) are not
// this program's business; errors still end it.
void ignore_warning(png_structp, png_const_charp) {}

// Reads as the colornet command does: 8 bits, alpha dropped, blue first.
Picture decode(const fs::path& path)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) die("cannot open " + path.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr) die("out of memory");
    Picture picture;
    picture.path = path;
    std::vector<png_bytep> rows;
    // The vectors are built before this point, so a jump back from libpng skips no constructor,
    // and the branch ends the process.
    if (setjmp(png_jmpbuf(png))) die("libpng failed reading " + path.string());
    png_init_io(png, in);
    png_read_info(png, info);
    const int colour_type = png_get_color_type(png, info);
    // Grey and palette pictures are refused, since the steps below would not bring them to three
    // bytes a pixel.
    if (colour_type != PNG_COLOR_TYPE_RGB && colour_type != PNG_COLOR_TYPE_RGB_ALPHA)
        die(path.string() + " is not an RGB or RGBA picture");
    png_set_bgr(png);
    // This and the next step do nothing to a picture without alpha or 16-bit samples, so they need
    // no test of the input.
    png_set_strip_alpha(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    picture.width = static_cast<int>(png_get_image_width(png, info));
    picture.height = static_cast<int>(png_get_image_height(png, info));
    const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 3;
    // The rows are laid out at exactly this stride, so a wider libpng row would run into the next
    // one and, at the last row, past the buffer. The size is asked after png_read_update_info
    // because only then does it reflect the steps above.
    if (png_get_rowbytes(png, info) != row_bytes) die("unexpected row size in " + path.string());
    picture.bgr.resize(row_bytes * static_cast<std::size_t>(picture.height));
    rows.resize(static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) rows[static_cast<std::size_t>(y)] = picture.bgr.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return picture;
}

struct Paletted {
    // Flattened to three bytes an entry, the form check compares with the array filled by
    // colornet_result_palette.
    std::vector<uint8_t> palette;   // red, green, blue
    std::vector<uint8_t> indices;   // width x height
};

Paletted read_paletted(const fs::path& path)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) die("cannot open " + path.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr) die("out of memory");
    Paletted result;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) die("libpng failed reading " + path.string());
    png_init_io(png, in);
    png_read_info(png, info);
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) == 0) die("no palette in " + path.string());
    // The entries belong to `info`, so they are copied before it is destroyed.
    for (int k = 0; k < count; ++k) {
        result.palette.push_back(entries[k].red);
        result.palette.push_back(entries[k].green);
        result.palette.push_back(entries[k].blue);
    }
    // A small palette may be stored at fewer than 8 bits a pixel, while the library's indices are
    // compared one byte each.
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t width = png_get_image_width(png, info);
    const std::size_t height = png_get_image_height(png, info);
    result.indices.resize(width * height);
    rows.resize(height);
    for (std::size_t y = 0; y < height; ++y) rows[y] = result.indices.data() + y * width;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return result;
}

std::vector<char> file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void require(colornet_status status, const char* call, const fs::path& path)
{
    // The timing loop calls this after its clock readings, so neither the test nor the message is
    // timed.
    if (status != COLORNET_OK)
        die(std::string(call) + " failed on " + path.string() + ": " + colornet_status_text(status) + " (" +
            colornet_error_detail() + ")");
}

// The colornet command on `input` in `folder` (quietly); its file's name.
fs::path run_tool(const std::string& tool, const fs::path& input, const fs::path& folder, int factor)
{
    // Left-overs of an earlier check have to go: create_symlink fails on an existing name, and an
    // old v0.png could pass for the command's output if it wrote none.
    fs::remove(folder / "v.png");
    fs::remove(folder / "v0.png");
    // The link's target is made absolute because a relative one is resolved from the link's
    // folder: photos/a.png would be sought inside the check folder.
    fs::create_symlink(fs::absolute(input), folder / "v.png");
    const std::string factor_text = std::to_string(factor);
    // Nothing has been printed to standard output yet, so the child inherits no buffered text that
    // would come out twice.
    const pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        // The command works in this folder, so `tool` has to be absolute by now; main sees to that
        // while reading the options. Each failure in the child leaves by _exit, which skips the
        // exit handlers and buffers inherited from the parent, and its 127 is caught by the
        // parent's test.
        if (chdir(folder.c_str()) != 0) _exit(127);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(127);
        execl(tool.c_str(), tool.c_str(), "v.png", "256", factor_text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // The order matters: WEXITSTATUS means something only after WIFEXITED holds. A command ended
    // by a signal counts as failed too.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the colornet command failed on " + input.string());
    return folder / "v0.png";
}

void check(const std::string& tool, const Picture& picture, const fs::path& scratch, const colornet_options* options,
           int factor)
{
    // A folder of its own keeps these files apart from the numbered outputs of the timing rounds.
    const fs::path folder = scratch / "check";
    fs::create_directories(folder);
    const fs::path expected = run_tool(tool, picture.path, folder, factor);
    const fs::path converted = folder / "library.png";
    // An old file from an earlier run cannot then be taken for this conversion's output.
    fs::remove(converted);
    require(colornet_convert_file(options, picture.path.c_str(), converted.c_str()), "colornet_convert_file",
            picture.path);
    if (file_bytes(converted) != file_bytes(expected))
        die("colornet_convert_file and the colornet command wrote different bytes for " + picture.path.string());

    colornet_result* result = nullptr;
    require(colornet_quantize(options, picture.bgr.data(), picture.width, picture.height,
                              static_cast<std::size_t>(picture.width) * 3, COLORNET_BGR, &result),
            "colornet_quantize", picture.path);
    // Room for 256 entries of three bytes.
    uint8_t palette[768];
    const int entries = colornet_result_palette(result, palette);
    std::vector<uint8_t> indices(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
    require(colornet_result_indices(result, indices.data(), static_cast<std::size_t>(picture.width)),
            "colornet_result_indices", picture.path);
    // Palette and indices have been copied out by now, so the result is no longer needed for the
    // comparison.
    colornet_result_free(result);
    const Paletted file = read_paletted(expected);
    // The size test guards std::equal, which reads as many bytes from the array as the file's
    // palette holds.
    if (file.palette.size() != static_cast<std::size_t>(entries) * 3 ||
        !std::equal(file.palette.begin(), file.palette.end(), palette) || file.indices != indices)
        die("colornet_quantize and the colornet command differ on " + picture.path.string());
}

// Grows with the work of all threads, so its differences can exceed the wall time: four threads
// busy for 0.1 s add about 0.4 s.
double process_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wall_seconds()
{
    // The clock's starting point is arbitrary, so only the difference of two readings means
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty, or n
// / 2 - 1 would wrap round; main ensures this by demanding at least one round. For 3, 1, 2 and 10
// the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int number_after(int& k, int argc, char** argv)
{
    if (k + 1 >= argc) die(std::string(argv[k]) + " needs a number");
    char* end = nullptr;
    // Moves the caller's `k` on to the number, so main's loop does not take it for an input, and
    // argv[k - 1] below is then the option's name.
    const long value = std::strtol(argv[++k], &end, 10);
    // "12x" is refused because reading stops at the x. A number too big for long comes back as the
    // largest one and fails the upper limit, which also keeps the cast to int in range.
    if (*end != '\0' || value < 0 || value > 1000000) die(std::string("bad number after ") + argv[k - 1]);
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int warmup = 1;
    int factor = 15;
    int checks = 3;
    std::string tool;
    fs::path scratch;
    std::vector<fs::path> inputs;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rounds") rounds = number_after(k, argc, argv);
        else if (arg == "--warmup") warmup = number_after(k, argc, argv);
        else if (arg == "--factor") factor = number_after(k, argc, argv);
        else if (arg == "--check") checks = number_after(k, argc, argv);
        else if (arg == "--tool" && k + 1 < argc) tool = fs::absolute(argv[++k]).string();
        else if (arg == "--scratch" && k + 1 < argc) scratch = argv[++k];
        else if (arg.starts_with("--")) die("unknown option " + arg);
        else inputs.emplace_back(arg);
    }
    // A median needs at least one measured round, while zero warm-up rounds are allowed.
    if (inputs.empty() || scratch.empty() || rounds < 1)
        die("usage: colornet_library_bench [--rounds N] [--warmup N] [--factor F] [--tool PATH [--check K]] "
            "--scratch DIR input.png...");
    fs::create_directories(scratch);

    colornet_options* options = colornet_options_new();
    if (options == nullptr) die("out of memory");
    require(colornet_options_set_sample_factor(options, factor), "colornet_options_set_sample_factor", "");

    // All pictures stay decoded in memory for the whole run, so memory use grows with the list of
    // inputs.
    std::vector<Picture> pictures;
    pictures.reserve(inputs.size());
    for (const fs::path& input : inputs) pictures.push_back(decode(input));
    if (!tool.empty())
        for (std::size_t k = 0; k < pictures.size() && k < static_cast<std::size_t>(checks); ++k)
            check(tool, pictures[k], scratch, options, factor);

    const std::size_t n = pictures.size();
    std::vector<fs::path> outputs(n);
    // Numbered rather than named after the inputs, so two files of the same name from different
    // folders do not share an output.
    for (std::size_t k = 0; k < n; ++k) outputs[k] = scratch / ("out" + std::to_string(k) + ".png");
    std::vector<std::vector<double>> convert_times(n), quantize_times(n);
    std::vector<double> convert_rounds, quantize_rounds;
    // Warm-up rounds do the same work, but their times are dropped. With one warm-up and five
    // rounds there are six passes; pass 0 is left out and the others are printed as 1 to 5.
    for (int round = 0; round < warmup + rounds; ++round) {
        // Done outside the clocks, so each conversion creates its file and none has to replace an
        // old one.
        for (const fs::path& output : outputs) fs::remove(output);
        double convert_wall = 0, convert_cpu = 0, quantize_wall = 0, quantize_cpu = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const Picture& picture = pictures[k];
            // The wall clock is read inside the processor clock on both sides, so the wall time
            // does not include the processor clock's own calls.
            const double cpu0 = process_cpu_seconds();
            const double wall0 = wall_seconds();
            const colornet_status converted =
                colornet_convert_file(options, picture.path.c_str(), outputs[k].c_str());
            const double wall1 = wall_seconds();
            const double cpu1 = process_cpu_seconds();
            require(converted, "colornet_convert_file", picture.path);

            colornet_result* result = nullptr;
            const double cpu2 = process_cpu_seconds();
            const double wall2 = wall_seconds();
            const colornet_status quantized =
                colornet_quantize(options, picture.bgr.data(), picture.width, picture.height,
                                  static_cast<std::size_t>(picture.width) * 3, COLORNET_BGR, &result);
            const double wall3 = wall_seconds();
            const double cpu3 = process_cpu_seconds();
            require(quantized, "colornet_quantize", picture.path);
            // Freed after the last clock reading, so releasing the result is not part of the
            // quantizer's time.
            colornet_result_free(result);

            convert_wall += wall1 - wall0;
            convert_cpu += cpu1 - cpu0;
            quantize_wall += wall3 - wall2;
            quantize_cpu += cpu3 - cpu2;
            if (round >= warmup) {
                convert_times[k].push_back(wall1 - wall0);
                quantize_times[k].push_back(wall3 - wall2);
            }
        }
        if (round >= warmup) {
            std::printf("round\t%d\t%.6f\t%.6f\t%.6f\t%.6f\n", round - warmup + 1, convert_wall, convert_cpu,
                        quantize_wall, quantize_cpu);
            // Per picture: a round of 2.5 s over ten inputs enters as 0.25 s.
            convert_rounds.push_back(convert_wall / static_cast<double>(n));
            quantize_rounds.push_back(quantize_wall / static_cast<double>(n));
        }
    }
    for (std::size_t k = 0; k < n; ++k)
        std::printf("file\t%s\t%.6f\t%.6f\n", pictures[k].path.filename().c_str(), median(convert_times[k]),
                    median(quantize_times[k]));
    // These are medians of whole rounds, so they need not equal the mean of the medians on the
    // file lines.
    std::printf("total\t%zu\t%.6f\t%.6f\n", n, median(convert_rounds), median(quantize_rounds));
    // Only the timed outputs are removed; the scratch folder and its check folder stay.
    for (const fs::path& output : outputs) fs::remove(output);
    colornet_options_free(options);
    return 0;
}
