// The batch: options, the list of names, one colornet process per picture in
// a scratch folder of its own, at most `jobs` of them at once, the move of each
// result to its final name, progress and the summary.
//
// The process stays single-threaded: the signals that matter (child ended,
// interrupt, terminate, hang-up) are blocked and collected with sigtimedwait,
// so an interrupt never lands between "checked" and "acted" and every scratch
// folder is removed on the way out.
#include "batch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "colornet-batch";
constexpr const char* VERSION = COLORNET_BATCH_VERSION;   // the project's, from the build
constexpr const char* SCRATCH_PATTERN = ".colornet-batch-XXXXXX";
constexpr const char* SCRATCH_INPUT = "in.png";     // short and dotted: colornet names
constexpr const char* SCRATCH_OUTPUT = "in0.png";   // its output in0.png in an empty folder
constexpr const char* SCRATCH_LOG = "log";
constexpr int32_t EXEC_FAILED = 127;
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(200);
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);

constexpr const char* USAGE =
    "Usage: colornet-batch [options] FILE...\n"
    "       colornet-batch [options] -            (names from standard input, one a line)\n"
    "       colornet-batch [options] --files-from LIST\n"
    "Converts each truecolour PNG to a paletted PNG by running colornet on it.\n"
    "\n"
    "  -c, --colors N         palette entries, 1..256 (default 256)\n"
    "  -s, --sample N         learn from one pixel in N, 1..30 (default 15; 1 is best)\n"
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
    "2 bad usage (nothing converted), 128+signal when interrupted.\n";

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

struct OptionForm {
    const char* short_name;   // nullptr when there is none
    const char* long_name;
    bool takes_value;
};

constexpr std::array<OptionForm, 11> OPTIONS = {{
    {"-c", "--colors", true},     {"-s", "--sample", true},  {"-o", "--output-dir", true},
    {nullptr, "--suffix", true},  {"-j", "--jobs", true},    {"-f", "--force", false},
    {"-q", "--quiet", false},     {"-h", "--help", false},   {nullptr, "--version", false},
    {nullptr, "--files-from", true}, {nullptr, "--", false},
}};

// Applies one recognised option; returns an error text or "".
std::string apply_option(const std::string& name, const std::string& value, BatchOptions& options)
{
    if (name == "--colors") {
        if (!parse_number(value, MIN_COLORS, MAX_COLOURS, options.colors))
            return "colour count must be a whole number from 1 to 256, not '" + value + "'";
    } else if (name == "--sample") {
        if (!parse_number(value, MIN_SFACTOR, MAX_SFACTOR, options.sample))
            return "sample factor must be a whole number from 1 to 30, not '" + value + "'";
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

}  // namespace

ParsedArguments parse_batch_arguments(const std::vector<std::string>& args)
{
    ParsedArguments parsed;
    bool options_done = false;
    for (std::size_t k = 0; k < args.size() && parsed.error.empty(); ++k) {
        const std::string& arg = args[k];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            if (arg == "-" && !options_done)
                parsed.options.lists.push_back("-");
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
            const std::string long_name = candidate.long_name;
            if (arg == long_name || (candidate.takes_value && arg.rfind(long_name + "=", 0) == 0)) {
                form = &candidate;
                if (arg.size() > long_name.size()) {
                    value = arg.substr(long_name.size() + 1);
                    value_attached = true;
                }
                break;
            }
            if (candidate.short_name != nullptr && arg.rfind(candidate.short_name, 0) == 0 &&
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
        parsed.error = apply_option(form->long_name, value, parsed.options);
    }
    return parsed;
}

std::string output_file_name(const std::string& input, const BatchOptions& options)
{
    std::string name = fs::path(input).stem().string();
    if (options.suffix_given) {
        name += options.suffix;
    } else {
        name += '-';
        name += std::to_string(options.colors);
        name += 'c';
    }
    return name + ".png";
}

std::string colornet_failure(const std::string& captured)
{
    constexpr std::string_view ERROR_PREFIX = "=== Error: ";
    constexpr std::string_view LIBRARY_PREFIX = "libpng error: ";
    std::string message;
    std::string library;
    std::istringstream lines(captured);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(ERROR_PREFIX, 0) == 0) {
            message = line.substr(ERROR_PREFIX.size());
            if (!message.empty() && message.back() == '!') message.pop_back();
        } else if (line.rfind(LIBRARY_PREFIX, 0) == 0 && library.empty()) {
            library = line;
        }
    }
    if (message.empty()) return library;
    return library.empty() ? message : message + " (" + library + ")";
}

namespace {

// One picture of the batch.
struct Task {
    std::string input;   // as given
    fs::path output;     // final name
    fs::path scratch;    // set while colornet runs
    pid_t pid = -1;
};

struct Tally {
    std::size_t total = 0;
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t done() const { return converted + failed + skipped; }
};

// Console reporting: one updating progress line on a terminal, and messages
// that clear it first so the two never mix.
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

void fail(Console& console, Tally& tally, const std::string& input, const std::string& why)
{
    ++tally.failed;
    report(console, tally, input + ": " + why);
}

void skip(Console& console, Tally& tally, const std::string& input, const std::string& why)
{
    ++tally.skipped;
    report(console, tally, input + ": skipped: " + why);
}

bool is_executable_file(const fs::path& file)
{
    struct stat info{};
    return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(file.c_str(), X_OK) == 0;
}

// colornet beside this program's own file, else the first one on PATH.
fs::path find_colornet()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error && is_executable_file(self.parent_path() / "colornet")) return self.parent_path() / "colornet";
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "colornet";
        if (is_executable_file(candidate)) return fs::absolute(candidate);
    }
    return {};
}

int32_t available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(std::min<long>(online, MAX_JOBS)) : 1;
}

// Appends the names in `list` ("-": standard input), one a line, blank lines skipped.
bool read_names(const std::string& list, std::vector<std::string>& names)
{
    std::ifstream file;
    std::istream* in = &std::cin;
    if (list != "-") {
        file.open(list);
        if (!file) return false;
        in = &file;
    }
    for (std::string line; std::getline(*in, line);)
        if (!line.empty()) names.push_back(line);
    return !in->bad();
}

// Empty when the input can be read as a file, else why not.
std::string unreadable(const std::string& input)
{
    // Non-blocking, so a named pipe given by mistake does not hang the batch.
    const int descriptor = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::string("cannot read: ") + std::strerror(errno);
    struct stat info{};
    const bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    close(descriptor);
    if (!regular) return "not a regular file";
    return "";
}

std::string slurp(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_scratch(Task& task)
{
    if (task.scratch.empty()) return;
    std::error_code ignored;
    fs::remove_all(task.scratch, ignored);
    task.scratch.clear();
}

// Starts colornet for one task; false (with the reason) when it could not start.
bool launch(Task& task, const fs::path& colornet, const BatchOptions& options,
            const sigset_t& original_mask, std::string& why)
{
    const fs::path folder = task.output.has_parent_path() ? task.output.parent_path() : fs::path(".");
    std::string pattern = (folder / SCRATCH_PATTERN).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        why = "cannot create a scratch folder in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    task.scratch = pattern;
    const fs::path link = task.scratch / SCRATCH_INPUT;
    const fs::path log = task.scratch / SCRATCH_LOG;
    if (symlink(fs::absolute(task.input).c_str(), link.c_str()) != 0) {
        why = std::string("cannot prepare the scratch folder: ") + std::strerror(errno);
        return false;
    }
    const int capture = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (capture < 0) {
        why = std::string("cannot prepare the scratch folder: ") + std::strerror(errno);
        return false;
    }
    // Everything the child needs is made before the fork.
    const std::string tool = colornet.string();
    const std::string colors = std::to_string(options.colors);
    const std::string sample = std::to_string(options.sample);
    const std::string scratch = task.scratch.string();
    char* const argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(SCRATCH_INPUT),
                          const_cast<char*>(colors.c_str()), const_cast<char*>(sample.c_str()), nullptr};

    const pid_t child = fork();
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        if (dup2(capture, STDOUT_FILENO) < 0 || dup2(capture, STDERR_FILENO) < 0 ||
            chdir(scratch.c_str()) != 0)
            _exit(EXEC_FAILED);
        execv(argv[0], argv);
        const char* text = std::strerror(errno);
        const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
        static_cast<void>(ignored);
        _exit(EXEC_FAILED);
    }
    const int fork_error = errno;
    close(capture);
    if (child < 0) {
        why = std::string("cannot start colornet: ") + std::strerror(fork_error);
        return false;
    }
    task.pid = child;
    return true;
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
        if (link(from.c_str(), to.c_str()) == 0) return "";
    }
    if (errno == EEXIST) return "exists";
    return "cannot write " + to.string() + ": " + std::strerror(errno);
}

void finish(Task& task, int status, const BatchOptions& options, Console& console, Tally& tally)
{
    const fs::path result = task.scratch / SCRATCH_OUTPUT;
    std::error_code error;
    const bool written = fs::is_regular_file(result, error);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && written) {
        const std::string problem = move_result(result, task.output, options.force);
        if (problem.empty()) {
            ++tally.converted;
        } else if (problem == "exists") {
            skip(console, tally, task.input, task.output.string() + " appeared meanwhile; left alone");
        } else {
            fail(console, tally, task.input, problem);
        }
    } else {
        std::string why = colornet_failure(slurp(task.scratch / SCRATCH_LOG));
        if (why.empty()) {
            if (WIFSIGNALED(status))
                why = "colornet was stopped by signal " + std::to_string(WTERMSIG(status));
            else if (WIFEXITED(status) && WEXITSTATUS(status) == EXEC_FAILED)
                why = "cannot run colornet: " + slurp(task.scratch / SCRATCH_LOG);
            else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                why = "colornet wrote no file";
            else
                why = "colornet ended with status " + std::to_string(WEXITSTATUS(status));
        }
        fail(console, tally, task.input, why);
    }
    remove_scratch(task);
    task.pid = -1;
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

// Prepares and starts the next task, or settles it at once when it cannot run.
void start(Task& task, const fs::path& colornet, const BatchOptions& options,
           const std::set<std::string>& inputs, std::set<std::string>& claimed,
           const sigset_t& original_mask, Console& console, Tally& tally)
{
    const std::string problem = unreadable(task.input);
    if (!problem.empty()) {
        fail(console, tally, task.input, problem);
        return;
    }
    const fs::path folder = options.output_dir.empty() ? fs::path(task.input).parent_path()
                                                       : fs::path(options.output_dir);
    task.output = folder / output_file_name(task.input, options);
    if (inputs.count(normal_form(task.output)) != 0) {
        skip(console, tally, task.input, task.output.string() + " is an input of this batch; left alone");
        return;
    }
    if (!claimed.insert(normal_form(task.output)).second) {
        skip(console, tally, task.input, "an earlier file of this batch has the output " + task.output.string());
        return;
    }
    struct stat existing{};
    if (!options.force && lstat(task.output.c_str(), &existing) == 0) {
        skip(console, tally, task.input, task.output.string() + " exists; left alone (--force replaces it)");
        return;
    }
    std::string why;
    if (!launch(task, colornet, options, original_mask, why)) {
        remove_scratch(task);
        fail(console, tally, task.input, why);
    }
}

void usage_error(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, text.c_str(), PROGRAM);
}

void ignore_signal(int) {}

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
    const fs::path colornet = find_colornet();
    if (colornet.empty()) {
        usage_error("cannot find colornet beside this program or on PATH");
        return EXIT_BAD_USAGE;
    }
    const int32_t jobs = options.jobs > 0 ? options.jobs : available_cores();

    // Child endings, interrupts and termination are taken only where the loop
    // asks for them; children get the original mask back before colornet starts.
    struct sigaction quiet_handler{};
    quiet_handler.sa_handler = ignore_signal;
    sigemptyset(&quiet_handler.sa_mask);
    sigaction(SIGCHLD, &quiet_handler, nullptr);
    sigset_t watched;
    sigset_t original_mask;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    // A stop signal the batch was started with ignored (nohup, a shell's
    // background job) stays ignored: it would otherwise be collected.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current{};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watched, signal_number);
    }
    sigprocmask(SIG_BLOCK, &watched, &original_mask);
    // A closed pipe on standard error must not end the batch with scratch
    // folders left behind; colornet gets the default back (launch).
    std::signal(SIGPIPE, SIG_IGN);

    Console console;
    console.progress = !options.quiet && isatty(STDERR_FILENO) == 1;
    Tally tally;
    tally.total = names.size();
    std::vector<Task> tasks(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) tasks[k].input = names[k];
    std::vector<Task*> running;
    std::set<std::string> claimed;
    std::set<std::string> inputs;   // never an output, even with --force
    for (const Task& task : tasks) {
        inputs.insert(normal_form(task.input));
        // An input that is a link: the file it leads to is read, and kept, too.
        std::error_code error;
        const fs::path target = fs::canonical(task.input, error);
        if (!error) inputs.insert(target.string());
    }
    std::size_t next = 0;
    int stop_signal = 0;

    const timespec poll_now{0, 0};
    const timespec poll_wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(SIGNAL_POLL).count()};
    auto take_signal = [&](const timespec& wait) {
        const int received = sigtimedwait(&watched, nullptr, &wait);
        if (received == SIGINT || received == SIGTERM || received == SIGHUP) stop_signal = received;
        return received;
    };

    draw_progress(console, tally, true);
    while (stop_signal == 0) {
        while (take_signal(poll_now) > 0 && stop_signal == 0) {
        }
        while (stop_signal == 0 && running.size() < static_cast<std::size_t>(jobs) && next < tasks.size()) {
            Task& task = tasks[next++];
            start(task, colornet, options, inputs, claimed, original_mask, console, tally);
            if (task.pid > 0) running.push_back(&task);
            if (take_signal(poll_now) > 0 && stop_signal != 0) break;
        }
        if (stop_signal != 0 || (running.empty() && next >= tasks.size())) break;
        bool reaped = false;
        for (auto at = running.begin(); at != running.end();) {
            int status = 0;
            if (waitpid((*at)->pid, &status, WNOHANG) == (*at)->pid) {
                // Ctrl-C reaches colornet too: a run it ended is no failure
                // of that file but the stop of the batch.
                if (WIFSIGNALED(status) && take_signal(poll_now) > 0 && stop_signal != 0) {
                    remove_scratch(**at);
                    running.erase(at);
                    break;
                }
                finish(**at, status, options, console, tally);
                at = running.erase(at);
                reaped = true;
            } else {
                ++at;
            }
        }
        if (!reaped && stop_signal == 0) take_signal(poll_wait);
        draw_progress(console, tally, false);
    }

    if (stop_signal != 0) {
        // Stop: no new runs, end the running ones, and leave nothing half-made.
        for (Task* task : running) kill(task->pid, SIGTERM);
        for (Task* task : running) {
            int status = 0;
            while (waitpid(task->pid, &status, 0) < 0 && errno == EINTR) {
            }
            remove_scratch(*task);
        }
        clear_progress(console);
        std::fprintf(stderr, "%s: interrupted: %zu of %zu converted, the rest not started or stopped\n",
                     PROGRAM, tally.converted, tally.total);
        return EXIT_SIGNAL_BASE + stop_signal;
    }

    clear_progress(console);
    if (!options.quiet) {
        const double elapsed = seconds_since(console.start);
        std::fprintf(stderr, "%s: %zu converted, %zu failed, %zu skipped, %.1f s (%.1f files/s)\n",
                     PROGRAM, tally.converted, tally.failed, tally.skipped, elapsed,
                     elapsed > 0 ? static_cast<double>(tally.done()) / elapsed : 0.0);
    }
    return tally.converted == tally.total ? EXIT_ALL_CONVERTED : EXIT_NOT_ALL_CONVERTED;
}
