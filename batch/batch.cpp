// The batch: options, the list of names, worker threads that each take the
// next picture and convert it through the library under a temporary name
// beside its output, the move of each result to its final name, progress and
// the summary.
//
// Only the main thread prints. The stop signals (interrupt, terminate,
// hang-up) are blocked in every thread and read by the main thread from a
// signalfd, so no handler runs and nothing is interrupted half-way: the main
// thread records the stop in the batch's record, the conversions see it from
// their progress callback and end, and the library removes what they had
// created.
#include "batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "colornet.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "colornet-batch";
constexpr const char* VERSION = COLORNET_BATCH_VERSION;   // the project's, from the build
// A result is written under this prefix, the process id and a count in its
// output's folder, then moved to its name; hidden, and never a name the
// batch gives a result.
constexpr const char* TEMPORARY_PREFIX = ".colornet-batch-";
constexpr int32_t TEMPORARY_ATTEMPTS = 100;   // names tried when one is taken
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);

constexpr const char* USAGE =
    "Usage: colornet-batch [options] FILE...\n"
    "       colornet-batch [options] --files-from LIST\n"
    "       colornet-batch [options] -            (one PNG from standard input to standard output)\n"
    "Converts each PNG to a paletted PNG; with --fast, for a truecolour one, the bytes colornet writes for it.\n"
    "\n"
    "  -c, --colors N         palette entries, 1..256 (default 256)\n"
    "  -s, --sample N         learn from one pixel in N, clamped to 1..30 (default 10, 15 with --fast; 1 is best)\n"
    "  -a, --keep-alpha       keep transparency: palette with alpha, tRNS (default: alpha dropped)\n"
    "  -r, --refine PASSES    refine the palette for the picture, 0..16 passes (default 8, 0 with --fast)\n"
    "  -d, --dither PERCENT   error diffusion, most in smooth areas, 0..100 (default 60, 0 with --fast)\n"
    "      --best             the quality preset, the default, by name (not with -s, -r or --fast)\n"
    "      --fast             no refinement, at colornet's sample factor, effort 0 and no colour chunks:\n"
    "                         its bytes, quicker\n"
    "  -Q, --quality MIN-TARGET  the fewest colours (up to -c) that reach TARGET, 0..100; a file that\n"
    "                         stays below MIN is not written (TARGET alone: MIN is 0)\n"
    "      --skip-if-larger   write no file that would not be smaller than its input\n"
    "      --strip            drop the colour chunks (default: copy gAMA, cHRM, sRGB, iCCP, pHYs; --fast drops them)\n"
    "      --effort N         effort for a small file, 0..3 (default 1, 0 with --fast: colornet's encoding)\n"
    "  -o, --output-dir DIR   write the results into DIR (default: beside each input)\n"
    "      --suffix TEXT      added to the input's stem (default -<N>c: a.png gives a-256c.png)\n"
    "  -j, --jobs N           conversions at once (default: one per core)\n"
    "  -f, --force            replace existing outputs (default: skip them, untouched)\n"
    "  -q, --quiet            no progress line and no summary\n"
    "      --files-from LIST  read names from LIST, one a line (- is standard input)\n"
    "  -h, --help             this text\n"
    "      --version          the version\n"
    "\n"
    "Exit status: 0 every file converted, 1 some file failed or was skipped,\n"
    "2 bad usage (nothing converted), 98 some file not smaller (--skip-if-larger) and\n"
    "99 some file below the quality minimum (-Q), the others converted, 128+signal when interrupted.\n";

constexpr const char* PIPE_ALONE = "'-' converts the one picture on standard input: give no other names with it";

bool parse_number(const std::string& text, int32_t low, int32_t high, int32_t& value)
{
    int32_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || stop != end || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// The names are held in the table itself, not pointed to, so the table is
// constant data that needs no relocation.
struct OptionForm {
    std::array<char, 3> short_name;   // "" when there is none
    std::array<char, 20> long_name;
    bool takes_value;
};

constexpr std::array<OptionForm, 20> OPTIONS = {{
    {{"-c"}, {"--colors"}, true},     {{"-s"}, {"--sample"}, true},  {{"-o"}, {"--output-dir"}, true},
    {{"-a"}, {"--keep-alpha"}, false}, {{"-r"}, {"--refine"}, true}, {{"-d"}, {"--dither"}, true},
    {{""}, {"--best"}, false},        {{""}, {"--fast"}, false},
    {{""}, {"--suffix"}, true},       {{"-j"}, {"--jobs"}, true},    {{"-f"}, {"--force"}, false},
    {{"-q"}, {"--quiet"}, false},     {{"-h"}, {"--help"}, false},   {{""}, {"--version"}, false},
    {{""}, {"--files-from"}, true},   {{""}, {"--"}, false},
    {{"-Q"}, {"--quality"}, true},    {{""}, {"--skip-if-larger"}, false},
    {{""}, {"--strip"}, false},       {{""}, {"--effort"}, true},
}};

// -Q's value: "MIN-TARGET" or "TARGET" (minimum 0), whole numbers; the
// library judges their range and order.
bool parse_quality(const std::string& text, int32_t& minimum, int32_t& target)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        minimum = 0;
        return parse_number(text, INT32_MIN, INT32_MAX, target);
    }
    return parse_number(text.substr(0, dash), INT32_MIN, INT32_MAX, minimum) &&
           parse_number(text.substr(dash + 1), INT32_MIN, INT32_MAX, target);
}

// Applies one recognised option; returns an error text or "".
std::string apply_option(const std::string& name, const std::string& value, BatchOptions& options)
{
    if (name == "--colors") {
        if (!parse_number(value, INT32_MIN, INT32_MAX, options.colours))
            return "colour count must be a whole number, not '" + value + "'";
    } else if (name == "--sample") {
        // Clamped to 1..30 by the library, as colornet and every front end clamp it.
        if (!parse_number(value, INT32_MIN, INT32_MAX, options.sample_factor))
            return "sample factor must be a whole number, not '" + value + "'";
        options.sample_factor_given = true;
    } else if (name == "--refine") {
        if (!parse_number(value, INT32_MIN, INT32_MAX, options.refine))
            return "refinement passes must be a whole number, not '" + value + "'";
        options.refine_given = true;
    } else if (name == "--dither") {
        if (!parse_number(value, INT32_MIN, INT32_MAX, options.dither))
            return "dither must be a whole number, not '" + value + "'";
        options.dither_given = true;
    } else if (name == "--quality") {
        if (!parse_quality(value, options.quality_minimum, options.quality_target))
            return "quality must be MIN-TARGET or TARGET, whole numbers, not '" + value + "'";
    } else if (name == "--effort") {
        if (!parse_number(value, INT32_MIN, INT32_MAX, options.effort))
            return "effort must be a whole number, not '" + value + "'";
        options.effort_given = true;
    } else if (name == "--skip-if-larger") {
        options.skip_if_larger = true;
    } else if (name == "--strip") {
        options.strip = true;
    } else if (name == "--keep-alpha") {
        options.keep_alpha = true;
    } else if (name == "--best") {
        options.best = true;
    } else if (name == "--fast") {
        options.fast = true;
    } else if (name == "--jobs") {
        if (!parse_number(value, 1, MAX_JOBS, options.jobs))
            return "jobs must be a whole number from 1 to 1024, not '" + value + "'";
    } else if (name == "--output-dir") {
        if (value.empty()) return "the output folder name is empty";
        options.output_dir = value;
    } else if (name == "--suffix") {
        if (value.find('/') != std::string::npos) return "the suffix may not contain '/'";
        options.suffix = value;
        options.suffix_given = true;
    } else if (name == "--files-from") {
        options.lists.push_back(value);
    } else if (name == "--force") {
        options.force = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--help") {
        options.help = true;
    } else if (name == "--version") {
        options.version = true;
    }
    return "";
}

// Asks the library for what the options say; the first refusal's status
// (its reason in colornet_error_detail). Without --fast, -s and -r that is
// the quality preset; given alone, a sample factor or a refinement keeps
// the preset's other value, and --fast the library's defaults. The file is
// written at effort 1 with the input's colour chunks, or as the colornet
// command writes it with --fast.
colornet_status apply_settings(const BatchOptions& options, colornet_options* library)
{
    colornet_status status = colornet_options_set_colors(library, options.colours);
    if (status == COLORNET_OK) status = colornet_options_set_keep_alpha(library, options.keep_alpha ? 1 : 0);
    if (status == COLORNET_OK) {
        const int32_t dither = options.dither_given ? options.dither : options.fast ? 0 : COLORNET_PRESET_DITHER;
        status = colornet_options_set_dither(library, dither);
    }
    const bool preset = !options.fast && !options.sample_factor_given && !options.refine_given;
    if (status == COLORNET_OK && (options.best || preset)) status = colornet_options_set_best(library, 1);
    // With --best a sample factor or a refinement given is a mistake the
    // library tells; otherwise a value not given is the preset's, or with
    // --fast the library's default.
    const bool spelled = !options.best && !preset;
    if (status == COLORNET_OK && (options.sample_factor_given || spelled)) {
        const int32_t factor = options.sample_factor_given ? options.sample_factor
                               : options.fast              ? COLORNET_DEFAULT_SAMPLE_FACTOR
                                                           : COLORNET_BEST_SAMPLE_FACTOR;
        status = colornet_options_set_sample_factor(library, factor);
    }
    if (status == COLORNET_OK && (options.refine_given || spelled)) {
        const int32_t passes = options.refine_given ? options.refine : options.fast ? 0 : COLORNET_BEST_REFINE;
        status = colornet_options_set_refine(library, passes);
    }
    if (status == COLORNET_OK)
        status = colornet_options_set_quality(library, options.quality_minimum, options.quality_target);
    if (status == COLORNET_OK) status = colornet_options_set_skip_if_larger(library, options.skip_if_larger ? 1 : 0);
    // --fast writes the colornet command's file: no colour chunk, effort 0.
    if (status == COLORNET_OK) status = colornet_options_set_strip(library, options.strip || options.fast ? 1 : 0);
    if (status == COLORNET_OK) {
        const int32_t effort = options.effort_given ? options.effort : options.fast ? 0 : COLORNET_PRESET_EFFORT;
        status = colornet_options_set_effort(library, effort);
    }
    return status;
}

// The library's reason for refusing the options, or "".
std::string library_refusal(const BatchOptions& options)
{
    if (options.best && options.fast) return "--best and --fast ask for opposite settings: give one of them";
    const std::unique_ptr<colornet_options, decltype(&colornet_options_free)> probe(colornet_options_new(),
                                                                                  colornet_options_free);
    if (probe == nullptr) return "no memory for the options";
    if (apply_settings(options, probe.get()) != COLORNET_OK) return colornet_error_detail();
    return "";
}

}  // namespace

ParsedArguments parse_batch_arguments(const std::vector<std::string>& args)
{
    ParsedArguments parsed;
    bool options_done = false;
    for (std::size_t k = 0; k < args.size() && parsed.error.empty(); ++k) {
        const std::string& arg = args[k];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            if (arg == "-" && !options_done && parsed.options.piped)
                parsed.error = PIPE_ALONE;
            else if (arg == "-" && !options_done)
                parsed.options.piped = true;
            else
                parsed.options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // "--name=value", "--name value", "-x value" and "-xvalue".
        const OptionForm* form = nullptr;
        std::string value;
        bool value_attached = false;
        for (const OptionForm& candidate : OPTIONS) {
            const std::string long_name = candidate.long_name.data();
            const std::string short_name = candidate.short_name.data();
            if (arg == long_name || (candidate.takes_value && arg.rfind(long_name + "=", 0) == 0)) {
                form = &candidate;
                if (arg.size() > long_name.size()) {
                    value = arg.substr(long_name.size() + 1);
                    value_attached = true;
                }
                break;
            }
            if (!short_name.empty() && arg.rfind(short_name, 0) == 0 &&
                (arg.size() == 2 || candidate.takes_value)) {
                form = &candidate;
                if (arg.size() > 2) {
                    value = arg.substr(2);
                    value_attached = true;
                }
                break;
            }
        }
        if (form == nullptr) {
            parsed.error = "unknown option '" + arg + "'";
            break;
        }
        if (form->takes_value && !value_attached) {
            if (k + 1 >= args.size()) {
                parsed.error = "option '" + arg + "' needs a value";
                break;
            }
            value = args[++k];
        }
        parsed.error = apply_option(form->long_name.data(), value, parsed.options);
    }
    BatchOptions& options = parsed.options;
    if (parsed.error.empty() && options.piped) {
        if (!options.files.empty() || !options.lists.empty())
            parsed.error = PIPE_ALONE;
        else if (!options.output_dir.empty() || options.suffix_given)
            parsed.error = "'-' writes to standard output: -o and --suffix name files, not a pipe";
    }
    if (parsed.error.empty()) parsed.error = library_refusal(options);
    return parsed;
}

std::string output_file_name(const std::string& input, const BatchOptions& options)
{
    std::string name = fs::path(input).stem().string();
    if (options.suffix_given) {
        name += options.suffix;
    } else {
        name += '-';
        name += std::to_string(options.colours);
        name += 'c';
    }
    return name + ".png";
}

namespace {

// One picture of the batch once its output is known.
struct Task {
    std::string input;   // as given
    fs::path output;     // final name
};

// QualityTooLow and NotSmaller are told and counted as a failure and a
// skip, and give the run their own exit status when nothing else failed.
enum class Outcome { Converted, Failed, Skipped, Stopped, QualityTooLow, NotSmaller };

// What a worker tells the main thread about one picture.
struct Settled {
    Outcome outcome = Outcome::Converted;
    std::string text;   // the line after "colornet-batch: "; empty when converted or stopped
};

struct Tally {
    std::size_t total = 0;
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t quality_too_low = 0;   // of the failed
    std::size_t not_smaller = 0;       // of the skipped
    std::size_t done() const { return converted + failed + skipped; }
};

// A file descriptor closed when its record ends.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor()
    {
        if (descriptor_ >= 0) close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

using LibraryOptions = std::unique_ptr<colornet_options, decltype(&colornet_options_free)>;

// Everything one run of the batch shares between its threads.
struct Batch {
    Batch(const BatchOptions& batch_options, const std::vector<std::string>& batch_names,
          const std::set<std::string>& batch_inputs, const colornet_options* library_options, int wake_descriptor)
        : options(batch_options), names(batch_names), inputs(batch_inputs), library(library_options),
          wake(wake_descriptor)
    {
    }

    const BatchOptions& options;
    const std::vector<std::string>& names;
    const std::set<std::string>& inputs;   // never an output, even with --force
    const colornet_options* library;       // shared, never changed while workers run
    int wake;                              // eventfd: a picture settled or a worker ended

    std::atomic<int> stop_signal{0};       // set once by the main thread
    std::atomic<uint64_t> temporary_count{0};

    std::mutex mutex;                      // guards what follows
    std::size_t next = 0;                  // the next name to take
    std::set<std::string> claimed;         // outputs of earlier names
    std::vector<Settled> settled;          // not yet reported
    std::size_t workers_ended = 0;
};

// Console reporting: one updating progress line on a terminal, and messages
// that clear it first so the two never mix. Used by the main thread alone.
struct Console {
    bool progress = false;
    bool line_shown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw{};
    std::size_t last_done = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void clear_progress(Console& console)
{
    if (console.line_shown) std::fputs("\r\033[K", stderr);
    console.line_shown = false;
}

void draw_progress(Console& console, const Tally& tally, bool now)
{
    if (!console.progress) return;
    const auto at = std::chrono::steady_clock::now();
    // Every change of the counts is shown; the clock alone ticks more slowly.
    if (!now && tally.done() == console.last_done && at - console.last_draw < PROGRESS_EVERY) return;
    console.last_draw = at;
    console.last_done = tally.done();
    const double elapsed = seconds_since(console.start);
    std::fprintf(stderr, "\r\033[K%zu/%zu done, %zu failed, %.1f s, %.1f files/s", tally.done(),
                 tally.total, tally.failed, elapsed,
                 elapsed > 0 ? static_cast<double>(tally.done()) / elapsed : 0.0);
    std::fflush(stderr);
    console.line_shown = true;
}

void report(Console& console, const Tally& tally, const std::string& text)
{
    clear_progress(console);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
    draw_progress(console, tally, true);
}

int32_t available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(CPU_COUNT(&set), MAX_JOBS);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(std::min<long>(online, MAX_JOBS)) : 1;
}

// getline's buffer, which it grows as it needs.
struct LineBuffer {
    LineBuffer() = default;
    ~LineBuffer() { std::free(text); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    char* text = nullptr;
    std::size_t capacity = 0;
};

// Appends the names in `list` ("-": standard input), one a line, blank lines skipped.
bool read_names(const std::string& list, std::vector<std::string>& names)
{
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        list == "-" ? nullptr : std::fopen(list.c_str(), "r"), std::fclose);
    if (list != "-" && file == nullptr) return false;
    std::FILE* in = list == "-" ? stdin : file.get();
    LineBuffer line;
    for (ssize_t length; (length = getline(&line.text, &line.capacity, in)) >= 0;) {
        std::string name(line.text, static_cast<std::size_t>(length));
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
    }
    return std::ferror(in) == 0;
}

// Empty when the input can be read as a file, else why not.
std::string unreadable(const std::string& input)
{
    // Non-blocking, so a named pipe given by mistake does not hang a worker.
    const int descriptor = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::string("cannot read: ") + std::strerror(errno);
    struct stat info{};
    const bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    close(descriptor);
    if (!regular) return "not a regular file";
    return "";
}

// One form for every spelling of a name: the folder part absolute, with its
// links and its "." and ".." steps resolved as the system resolves them
// (a step up from a linked folder leads out of the folder linked to); the
// last part as given, since a link there is an entry of its own, which a
// result would replace.
std::string normal_form(const fs::path& file)
{
    const fs::path whole = fs::absolute(file);
    std::error_code error;
    fs::path folder = fs::weakly_canonical(whole.parent_path(), error);
    if (error) folder = whole.parent_path().lexically_normal();
    return (folder / whole.filename()).string();
}

// The output of one input, or how the input settled without converting.
// Called under the batch's lock, in the order of the names, so an earlier
// name claims a shared output first.
std::optional<Settled> prepare(Batch& batch, Task& task)
{
    const std::string problem = unreadable(task.input);
    if (!problem.empty()) return Settled{Outcome::Failed, task.input + ": " + problem};
    const BatchOptions& options = batch.options;
    const fs::path folder = options.output_dir.empty() ? fs::path(task.input).parent_path()
                                                       : fs::path(options.output_dir);
    task.output = folder / output_file_name(task.input, options);
    const std::string skipped = task.input + ": skipped: ";
    if (batch.inputs.count(normal_form(task.output)) != 0)
        return Settled{Outcome::Skipped, skipped + task.output.string() + " is an input of this batch; left alone"};
    if (!batch.claimed.insert(normal_form(task.output)).second)
        return Settled{Outcome::Skipped,
                       skipped + "an earlier file of this batch has the output " + task.output.string()};
    struct stat existing{};
    if (!options.force && lstat(task.output.c_str(), &existing) == 0)
        return Settled{Outcome::Skipped,
                       skipped + task.output.string() + " exists; left alone (--force replaces it)"};
    return std::nullopt;
}

// Moves the finished file to its final name: with `force` whatever is there
// is replaced, otherwise nothing that exists is touched.
std::string move_result(const fs::path& from, const fs::path& to, bool force)
{
    if (force) {
        if (rename(from.c_str(), to.c_str()) == 0) return "";
        return "cannot write " + to.string() + ": " + std::strerror(errno);
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return "";
    if (errno == EINVAL || errno == ENOSYS) {   // file systems without the no-replace flag
        if (link(from.c_str(), to.c_str()) == 0) {
            unlink(from.c_str());
            return "";
        }
    }
    if (errno == EEXIST) return "exists";
    return "cannot write " + to.string() + ": " + std::strerror(errno);
}

// The library's words for a failure, with the temporary name (which the user
// never asked for) told as the output it stands for.
std::string failure_text(colornet_status status, const fs::path& temporary, const fs::path& output)
{
    std::string detail = colornet_error_detail();
    const std::string hidden = temporary.string();
    for (std::size_t at = detail.find(hidden); at != std::string::npos; at = detail.find(hidden, at)) {
        detail.replace(at, hidden.size(), output.string());
        at += output.string().size();
    }
    std::string text = colornet_status_text(status);
    return detail.empty() ? text : text + ": " + detail;
}

// Converts one picture under a fresh temporary name, then gives the result
// its final name.
Settled convert(Batch& batch, const Task& task)
{
    const fs::path folder = task.output.parent_path();   // empty: the working folder, as the output's
    fs::path temporary;
    colornet_status status = COLORNET_OUTPUT_EXISTS;
    // The library creates the name exclusively and refuses a taken one; a
    // leftover of an earlier process with the same id only costs a retry.
    for (int32_t attempt = 0; attempt < TEMPORARY_ATTEMPTS && status == COLORNET_OUTPUT_EXISTS; ++attempt) {
        temporary = folder / (TEMPORARY_PREFIX + std::to_string(getpid()) + "-" +
                              std::to_string(batch.temporary_count.fetch_add(1)) + ".png");
        status = colornet_convert_file(batch.library, task.input.c_str(), temporary.c_str());
    }
    if (status == COLORNET_ABORTED && batch.stop_signal.load() != 0) return Settled{Outcome::Stopped, ""};
    if (status == COLORNET_OUTPUT_EXISTS)
        return Settled{Outcome::Failed, task.input + ": no free temporary name in " +
                                            (folder.empty() ? std::string(".") : folder.string())};
    if (status != COLORNET_OK) {
        const Outcome outcome = status == COLORNET_QUALITY_TOO_LOW ? Outcome::QualityTooLow
                                : status == COLORNET_NOT_SMALLER   ? Outcome::NotSmaller
                                                                   : Outcome::Failed;
        return Settled{outcome, task.input + ": " + failure_text(status, temporary, task.output)};
    }
    // A stop from here on still lets this result reach its name: it is whole.
    const std::string problem = move_result(temporary, task.output, batch.options.force);
    if (problem.empty()) return Settled{Outcome::Converted, ""};
    unlink(temporary.c_str());
    if (problem == "exists")
        return Settled{Outcome::Skipped,
                       task.input + ": skipped: " + task.output.string() + " appeared meanwhile; left alone"};
    return Settled{Outcome::Failed, task.input + ": " + problem};
}

// Asks a running conversion to end once a stop signal has come; the library
// then removes the file the conversion created, at any percent.
int keep_going(void* user, int)
{
    const auto* batch = static_cast<const Batch*>(user);
    return batch->stop_signal.load() != 0 ? 1 : 0;
}

void wake_main_thread(const Batch& batch)
{
    const uint64_t one = 1;
    // The count only wakes the main thread; a full counter already does.
    const ssize_t ignored = write(batch.wake, &one, sizeof one);
    static_cast<void>(ignored);
}

// A worker: takes the next name until none is left or a stop has come.
void work(Batch& batch)
{
    for (;;) {
        Task task;
        std::optional<Settled> settled;
        {
            const std::lock_guard lock(batch.mutex);
            if (batch.next >= batch.names.size() || batch.stop_signal.load() != 0) break;
            task.input = batch.names[batch.next++];
            settled = prepare(batch, task);
        }
        if (!settled) settled = convert(batch, task);
        if (settled->outcome == Outcome::Stopped) break;
        {
            const std::lock_guard lock(batch.mutex);
            batch.settled.push_back(std::move(*settled));
        }
        wake_main_thread(batch);
    }
    {
        const std::lock_guard lock(batch.mutex);
        ++batch.workers_ended;
    }
    wake_main_thread(batch);
}

// Reports what the workers settled since the last call; true once every
// worker has ended.
bool report_settled(Batch& batch, Console& console, Tally& tally)
{
    std::vector<Settled> settled;
    bool all_ended = false;
    {
        const std::lock_guard lock(batch.mutex);
        settled.swap(batch.settled);
        all_ended = batch.workers_ended == static_cast<std::size_t>(batch.options.jobs);
    }
    for (const Settled& one : settled) {
        if (one.outcome == Outcome::Converted) ++tally.converted;
        if (one.outcome == Outcome::Failed || one.outcome == Outcome::QualityTooLow) ++tally.failed;
        if (one.outcome == Outcome::Skipped || one.outcome == Outcome::NotSmaller) ++tally.skipped;
        if (one.outcome == Outcome::QualityTooLow) ++tally.quality_too_low;
        if (one.outcome == Outcome::NotSmaller) ++tally.not_smaller;
        if (!one.text.empty()) report(console, tally, one.text);
    }
    return all_ended;
}

// 0 when every file was converted; 1 when some file failed or was skipped
// for any reason but these two; else 99 when some file stayed below the
// quality minimum, and 98 when the rest were not smaller than their inputs.
int exit_status(const Tally& tally)
{
    if (tally.converted == tally.total) return EXIT_ALL_CONVERTED;
    if (tally.failed + tally.skipped > tally.quality_too_low + tally.not_smaller) return EXIT_NOT_ALL_CONVERTED;
    return tally.quality_too_low > 0 ? EXIT_QUALITY_TOO_LOW : EXIT_NOT_SMALLER;
}

// A piped picture's status for a failure of the library.
int pipe_failure_status(colornet_status status)
{
    if (status == COLORNET_QUALITY_TOO_LOW) return EXIT_QUALITY_TOO_LOW;
    if (status == COLORNET_NOT_SMALLER) return EXIT_NOT_SMALLER;
    return EXIT_NOT_ALL_CONVERTED;
}

void usage_error(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, text.c_str(), PROGRAM);
}

// The library's options for every conversion of this run; null (with the
// reason told) when they cannot be set.
LibraryOptions library_options(const BatchOptions& options, int32_t threads)
{
    LibraryOptions library(colornet_options_new(), colornet_options_free);
    if (library == nullptr || apply_settings(options, library.get()) != COLORNET_OK ||
        colornet_options_set_threads(library.get(), threads) != COLORNET_OK) {
        std::fprintf(stderr, "%s: cannot set up the conversions: %s\n", PROGRAM, colornet_error_detail());
        library.reset();
    }
    return library;
}

// The stop signals a piped conversion watches: those not ignored, blocked
// while it converts, so that one arriving there only ends the conversion.
// While it reads or writes they act as they always do.
struct PipeSignals {
    sigset_t watched;
};

// The first stop signal pending, or 0.
int pending_stop(const PipeSignals& signals)
{
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&signals.watched, signal_number) == 1 && sigismember(&pending, signal_number) == 1)
            return signal_number;
    return 0;
}

int stop_when_signalled(void* user, int)
{
    return pending_stop(*static_cast<const PipeSignals*>(user)) != 0 ? 1 : 0;
}

// Reads all of a descriptor; false (errno set) when a read fails.
bool read_all(int descriptor, std::string& bytes)
{
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = read(descriptor, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

bool write_all(int descriptor, const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = write(descriptor, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// "-": the PNG on standard input converted to standard output, the bytes a
// file of it gives; on any failure nothing at all reaches standard output.
int convert_pipe(const BatchOptions& options)
{
    if (isatty(STDIN_FILENO) == 1) {
        usage_error("'-' reads a PNG from standard input, which is a terminal");
        return EXIT_BAD_USAGE;
    }
    if (isatty(STDOUT_FILENO) == 1) {
        usage_error("'-' writes a PNG to standard output, which is a terminal");
        return EXIT_BAD_USAGE;
    }
    // Every core maps the one picture.
    const LibraryOptions library = library_options(options, 0);
    if (library == nullptr) return EXIT_NOT_ALL_CONVERTED;
    // A reader that goes away is a failed write, told as such.
    std::signal(SIGPIPE, SIG_IGN);
    std::string png;
    if (!read_all(STDIN_FILENO, png)) {
        std::fprintf(stderr, "%s: cannot read standard input: %s\n", PROGRAM, std::strerror(errno));
        return EXIT_NOT_ALL_CONVERTED;
    }

    PipeSignals signals{};
    sigemptyset(&signals.watched);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current{};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&signals.watched, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &signals.watched, nullptr);
    colornet_options_set_progress_callback(library.get(), stop_when_signalled, &signals);
    void* converted = nullptr;
    std::size_t size = 0;
    const colornet_status status = colornet_convert_memory(library.get(), png.data(), png.size(), &converted, &size);
    const std::unique_ptr<void, decltype(&colornet_free)> result(converted, colornet_free);
    if (const int stop_signal = pending_stop(signals); stop_signal != 0) {
        std::fprintf(stderr, "%s: interrupted: nothing written\n", PROGRAM);
        return EXIT_SIGNAL_BASE + stop_signal;
    }
    pthread_sigmask(SIG_UNBLOCK, &signals.watched, nullptr);
    if (status != COLORNET_OK) {
        const std::string detail = colornet_error_detail();
        std::fprintf(stderr, "%s: standard input: %s%s%s\n", PROGRAM, colornet_status_text(status),
                     detail.empty() ? "" : ": ", detail.c_str());
        return pipe_failure_status(status);
    }
    if (!write_all(STDOUT_FILENO, static_cast<const uint8_t*>(result.get()), size)) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", PROGRAM, std::strerror(errno));
        return EXIT_NOT_ALL_CONVERTED;
    }
    return EXIT_ALL_CONVERTED;
}

}  // namespace

int run_batch(int argc, char** argv)
{
    ParsedArguments parsed = parse_batch_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        usage_error(parsed.error);
        return EXIT_BAD_USAGE;
    }
    BatchOptions& options = parsed.options;
    if (options.help) {
        std::fputs(USAGE, stdout);
        return EXIT_ALL_CONVERTED;
    }
    if (options.version) {
        std::printf("%s %s\n", PROGRAM, VERSION);
        return EXIT_ALL_CONVERTED;
    }
    if (options.piped) return convert_pipe(options);
    std::vector<std::string> names = options.files;
    for (const std::string& list : options.lists) {
        if (!read_names(list, names)) {
            usage_error("cannot read the list of names '" + list + "'");
            return EXIT_BAD_USAGE;
        }
    }
    if (names.empty()) {
        usage_error("no pictures named");
        return EXIT_BAD_USAGE;
    }
    if (!options.output_dir.empty()) {
        struct stat info{};
        if (stat(options.output_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            usage_error("output folder '" + options.output_dir + "' does not exist");
            return EXIT_BAD_USAGE;
        }
        if (access(options.output_dir.c_str(), W_OK | X_OK) != 0) {
            usage_error("cannot write into the output folder '" + options.output_dir + "': " +
                        std::strerror(errno));
            return EXIT_BAD_USAGE;
        }
    }
    // More workers than pictures would only wait.
    if (options.jobs == 0) options.jobs = available_cores();
    options.jobs = static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(options.jobs), names.size()));

    // The workers share the cores: each conversion maps and refines on its
    // share (one thread when there are as many workers as cores; all of
    // them for a single picture). The bytes are the same at any count.
    const int32_t threads_each = std::max<int32_t>(1, available_cores() / options.jobs);
    const LibraryOptions library = library_options(options, threads_each);
    if (library == nullptr) return EXIT_NOT_ALL_CONVERTED;

    // The stop signals are blocked before any worker starts, so every thread
    // inherits the mask and they reach the signalfd only. A stop signal the
    // batch was started with ignored (nohup, a shell's background job) stays
    // ignored.
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current{};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watched, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    // A closed pipe on standard error must not end the batch with temporary
    // files left behind.
    std::signal(SIGPIPE, SIG_IGN);
    const Descriptor signals(signalfd(-1, &watched, SFD_CLOEXEC));
    const Descriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (signals.get() < 0 || wake.get() < 0) {
        std::fprintf(stderr, "%s: cannot watch for signals: %s\n", PROGRAM, std::strerror(errno));
        return EXIT_NOT_ALL_CONVERTED;
    }

    std::set<std::string> inputs;
    for (const std::string& name : names) {
        inputs.insert(normal_form(name));
        // An input that is a link: the file it leads to is read, and kept, too.
        std::error_code error;
        const fs::path target = fs::canonical(name, error);
        if (!error) inputs.insert(target.string());
    }
    Batch batch(options, names, inputs, library.get(), wake.get());
    colornet_options_set_progress_callback(library.get(), keep_going, &batch);

    Console console;
    console.progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    Tally tally;
    tally.total = names.size();
    draw_progress(console, tally, true);

    std::vector<std::jthread> workers;
    try {
        for (int32_t k = 0; k < options.jobs; ++k) workers.emplace_back(work, std::ref(batch));
    } catch (const std::system_error& error) {
        if (workers.empty()) {
            clear_progress(console);
            std::fprintf(stderr, "%s: cannot start a worker: %s\n", PROGRAM, error.what());
            return EXIT_NOT_ALL_CONVERTED;
        }
        // Fewer workers do the same work.
        const std::lock_guard lock(batch.mutex);
        batch.workers_ended += static_cast<std::size_t>(options.jobs) - workers.size();
    }

    std::array<pollfd, 2> watch = {{{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
    const int timeout = console.progress ? static_cast<int>(PROGRESS_EVERY.count()) : -1;
    int stop_signal = 0;
    while (!report_settled(batch, console, tally)) {
        draw_progress(console, tally, false);
        if (poll(watch.data(), watch.size(), timeout) < 0) continue;   // EINTR after a stop and continue
        if ((watch[0].revents & POLLIN) != 0) {
            signalfd_siginfo received{};
            if (read(signals.get(), &received, sizeof received) == sizeof received && stop_signal == 0) {
                stop_signal = static_cast<int>(received.ssi_signo);
                batch.stop_signal.store(stop_signal);
            }
        }
        if ((watch[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            const ssize_t ignored = read(wake.get(), &count, sizeof count);
            static_cast<void>(ignored);
        }
    }
    workers.clear();   // every worker has ended; this joins them
    draw_progress(console, tally, false);   // the last files may have settled with the last worker

    clear_progress(console);
    if (stop_signal != 0) {
        std::fprintf(stderr, "%s: interrupted: %zu of %zu converted, the rest not started or stopped\n",
                     PROGRAM, tally.converted, tally.total);
        return EXIT_SIGNAL_BASE + stop_signal;
    }
    if (!options.quiet) {
        const double elapsed = seconds_since(console.start);
        std::fprintf(stderr, "%s: %zu converted, %zu failed, %zu skipped, %.1f s (%.1f files/s)\n",
                     PROGRAM, tally.converted, tally.failed, tally.skipped, elapsed,
                     elapsed > 0 ? static_cast<double>(tally.done()) / elapsed : 0.0);
    }
    return exit_status(tally);
}
