// colornet-batch as users run it: the built program in temporary folders,
// checked on its exit status, its messages and the files it leaves behind,
// with the colornet command as the reference for the converted bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch.hpp"
#include "api_records.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

// User and group id the Unprivileged tests run the batch under. Root may write into a folder
// whatever its mode bits say, so a test of missing write permission means something only after
// start() has dropped to another user.
constexpr uint32_t NOBODY = 65534;
// The batch writes each result under a hidden name with this prefix first.
constexpr const char* TEMPORARY_PREFIX = ".colornet-batch-";

// The path is a macro set at build time, so the tests run that very program and not one that PATH
// happens to find.
fs::path batch_tool()
{
    return COLORNET_BATCH_TOOL;
}

// What start() needs to set up one process. Most tests fill it by position, {program, args,
// folder, standard input, uid, PATH}, so the order of the fields must stay and a new one belongs
// at the end with a default.
struct Launch {
    std::string program;              // empty: colornet-batch
    std::vector<std::string> args;
    fs::path folder;                  // working folder
    std::string standard_input;
    // Negative keeps the current user. Any value from 0 up also makes start() run a copy of
    // colornet-batch from the capture folder, so `program` has no effect then.
    int64_t uid = -1;                 // run as this user (root runs only)
    std::string path;                 // PATH for the process; empty: as inherited
    bool hangup_ignored = false;      // started as nohup starts it
    std::vector<std::pair<std::string, std::string>> environment{};   // set in addition
    // Started with an interrupt blocked and pending, as one that comes while
    // it works: it stays pending until the program looks or unblocks it.
    bool interrupt_pending = false;
};

// How a process ended and what it wrote. `status` is the exit status, or 128 plus the signal for a
// process that a signal killed; finish() fills all three.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A started process whose output lands in files of a capture folder.
struct Running {
    pid_t pid = -1;
    // The child writes into this folder and finish() reads from it, so Running has to live until
    // finish() has returned. Held by pointer, the folder stays where it is when start() returns
    // Running by value.
    std::unique_ptr<TempDir> capture;
};

// Forks and execs the program with its three standard streams on files of the capture folder, and
// returns without waiting, so a test can watch or signal the process before finish() collects it.
// With files in place of pipes neither side can block on a full pipe, however much is written.
Running start(const Launch& launch)
{
    Running running;
    running.capture = std::make_unique<TempDir>();
    const fs::path& capture = running.capture->path();
    std::string program = launch.program.empty() ? batch_tool().string() : launch.program;
    if (launch.uid >= 0) {
        // The build folder may sit where that user cannot reach: run a copy.
        fs::permissions(capture, fs::perms::all, fs::perm_options::add);
        // Done while the test still is root. The permissions just added to the capture folder let
        // the other user enter it and exec this copy.
        fs::copy_file(batch_tool(), capture / "colornet-batch");
        program = (capture / "colornet-batch").string();
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the input is complete before the child opens it.
    std::ofstream(capture / "stdin", std::ios::binary) << launch.standard_input;
    // execv takes a null-terminated array of non-const pointers. They point into `program` and
    // `launch.args`, which must not change or go out of scope before the fork. The array is built
    // beforehand so that the child allocates nothing for it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's branch ends in execv or _exit and so never returns into the test code; only the
    // parent reaches the return below.
    running.pid = fork();
    if (running.pid == 0) {
        // Opened before the change of folder and of user, so the three files are reached with the
        // rights the test itself has, also when launch.uid names someone who could not create
        // them.
        const int in = open((capture / "stdin").c_str(), O_RDONLY);
        const int out = open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Status 126 stands for a set-up step that failed, as 127 below does for a failed exec.
        // _exit leaves out the exit handlers and the buffered output that the child inherited from
        // the test program, which would otherwise run and appear twice.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(launch.folder.c_str()) != 0)
            _exit(126);
        // execv does not search PATH, so this changes only what the started program looks up
        // itself, such as the shell finding colornet-batch in the Documented test.
        if (!launch.path.empty()) setenv("PATH", launch.path.c_str(), 1);
        // Set in the child alone: the test program keeps its own environment, and a variable such
        // as LD_PRELOAD takes effect with the execv below.
        for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
        // An ignored signal stays ignored across execv, while a handler would be reset to the
        // default. That is how nohup passes its setting on.
        if (launch.hangup_ignored) std::signal(SIGHUP, SIG_IGN);
        // Both the blocked mask and the pending signal survive execv, so the program starts with
        // SIGINT already waiting. Blocking has to come before raise(): an unblocked SIGINT would
        // end the child right here.
        if (launch.interrupt_pending) {
            sigset_t interrupt;
            sigemptyset(&interrupt);
            sigaddset(&interrupt, SIGINT);
            if (sigprocmask(SIG_BLOCK, &interrupt, nullptr) != 0 || raise(SIGINT) != 0) _exit(126);
        }
        // The order matters: supplementary groups, then the group, then the user. Once setuid has
        // given up root, the other two calls would be refused. The one number serves as group and
        // as user.
        if (launch.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(launch.uid)) != 0 ||
                                setuid(static_cast<uid_t>(launch.uid)) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return running;
}

// Waits for the process to end and only then reads its output, so the files are complete. To be
// called once for each start(): waitpid collects the child, and its pid may belong to another
// process afterwards.
Outcome finish(Running& running)
{
    int status = 0;
    waitpid(running.pid, &status, 0);
    Outcome outcome;
    // Counted as a shell does: a process killed by SIGINT (2) gives 130. One that catches the
    // signal and exits with 130 gives the same number, so the tests of interrupts check the
    // message on standard error too.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = slurp(running.capture->path() / "stdout");
    outcome.err = slurp(running.capture->path() / "stderr");
    return outcome;
}

Outcome run(const Launch& launch)
{
    Running running = start(launch);
    return finish(running);
}

// Runs colornet-batch with empty standard input, as the current user and with the inherited PATH.
// `folder` is its working folder, so relative names in `args` start there.
Outcome run_batch_in(const fs::path& folder, const std::vector<std::string>& args)
{
    return run(Launch{"", args, folder, "", -1, ""});
}


// Looks through subfolders as well, since a result is first written where it will end up, which
// may be beside an input further down. Links to folders are not followed, so a file is not found a
// second time through link/.
std::vector<std::string> temporaries_left(const fs::path& folder)
{
    std::vector<std::string> left;
    // rfind with position 0 can match only at the very start, so this is a test for the prefix,
    // not a search through the name.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().rfind(TEMPORARY_PREFIX, 0) == 0) left.push_back(e.path().string());
    return left;
}

// Compares whole lines: a line with anything before or after the text does not count.
// has_line_between serves the messages that hold a part the test cannot know.
bool has_line(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// Whether some line of `text` starts with `start` and ends with `end`.
bool has_line_between(const std::string& text, const std::string& start, const std::string& end)
{
    std::istringstream in(text);
    // The length check keeps `start` and `end` from sharing characters: with "ab" and "bc" the
    // line "abc" has 3 characters, fewer than the 4 needed, and does not match. An empty `end`
    // accepts any ending.
    for (std::string l; std::getline(in, l);)
        if (l.size() >= start.size() + end.size() && l.rfind(start, 0) == 0 &&
            l.compare(l.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

// A small truecolour picture; `seed` makes pictures differ.
void write_picture(const fs::path& file, uint32_t seed = 0)
{
    PngFixture fixture;
    fixture.width = 24;
    fixture.height = 16;
    // The casts keep the low 8 bits. Pixel (2, 1) with seed 1 gives red 18 + 1 = 19, green 13 + 7
    // = 20 and blue 3 * 11 = 33. Red differs for each of the 24 columns and green for each of the
    // 16 rows, so the picture has 384 different colours, more than a palette of 256 can hold
    // exactly.
    fixture.colour = [seed](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 9 + seed), static_cast<uint8_t>(y * 13 + seed * 7),
                   static_cast<uint8_t>((x ^ y) * 11)};
    };
    write_png(file, fixture);
}

fs::path photo()
{
    return shared_dir() / "corpus/photos/chelsea.png";
}

// colornet's own output for `input` with these arguments.
std::string reference_bytes(const fs::path& input, const std::vector<std::string>& numbers)
{
    // The command works on a copy in a folder of its own, so its result ref0.png cannot mix with
    // the files the calling test counts. `numbers` holds the colour count and the sample factor,
    // passed by position after the name.
    TempDir folder;
    fs::copy_file(input, folder / "ref.png");
    std::vector<std::string> args = {"ref.png"};
    args.insert(args.end(), numbers.begin(), numbers.end());
    const RunResult result = run_tool(folder.path(), args);
    // An exception and not an ASSERT_, which can only be used in functions that return nothing.
    // GoogleTest reports it as a failure of the test that asked for the reference.
    if (result.status != 0) throw std::runtime_error("colornet failed on " + input.string());
    return slurp(folder / "ref0.png");
}

// ---------------------------------------------------------------------------

struct NameCase {
    const char* label;
    const char* input;
    std::vector<std::string> options;   // given before "--" and the input
    const char* output;
    // Checked exactly against the palette of the result, not as an upper bound.
    int32_t colors;
};

// The name loses its last extension only and gains the suffix, by default -<colours>c, and a
// lower-case .png. So archive.tar.png gives archive.tar-256c.png, SCAN.PNG gives SCAN-256c.png,
// and a name without an extension is kept whole.
const NameCase NAME_CASES[] = {
    {"CameraName", "IMG_1234.png", {}, "IMG_1234-256c.png", 256},
    {"LongName", "holiday_01.png", {"-c", "64"}, "holiday_01-64c.png", 64},
    {"WouldBeTmp", "screenshot.png", {"--colors=16", "--suffix", "_small"}, "screenshot_small.png", 16},
    {"Spaces", "summer holiday 2025.png", {}, "summer holiday 2025-256c.png", 256},
    {"Unicode", "фото 写真 ü.png", {"-c8"}, "фото 写真 ü-8c.png", 8},
    {"SeveralDots", "archive.tar.png", {}, "archive.tar-256c.png", 256},
    {"NoExtension", "plain", {}, "plain-256c.png", 256},
    {"UpperCaseExtension", "SCAN.PNG", {}, "SCAN-256c.png", 256},
    {"LeadingDash", "-dash.png", {}, "-dash-256c.png", 256},
    {"PercentAndQuotes", "it's 100% \"ok\".png", {}, "it's 100% \"ok\"-256c.png", 256},
};

class ResultNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResultNames, ResultBesideTheInputAndNothingElse)
{
    const NameCase& c = GetParam();
    TempDir folder;
    write_picture(folder / c.input);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--fast");   // the command's bytes, which the checks below know
    // Without this separator the input -dash.png would be read as options.
    args.push_back("--");
    args.push_back(c.input);
    const Outcome outcome = run_batch_in(folder.path(), args);
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    std::vector<std::string> expected = {c.input, c.output};
    // files_in is compared with sorted lists throughout these tests. The order is that of the
    // bytes: '-' comes before '.', so IMG_1234-256c.png stands before IMG_1234.png.
    std::sort(expected.begin(), expected.end());
    // Equality with the whole listing also catches a temporary file or a second result left in the
    // folder.
    EXPECT_EQ(files_in(folder.path()), expected);
    const Decoded result = read_paletted(folder / c.output);
    // Three bytes an entry: 256 colours make 768 bytes, 8 colours make 24.
    EXPECT_EQ(result.palette.size(), 3u * static_cast<std::size_t>(c.colors));
    // Holds only without dithering, which --fast leaves out: dithering gives pixels a palette
    // entry other than the nearest one to spread the error.
    EXPECT_EQ(count_non_nearest(read_truecolour(folder / c.input), result), 0u);
}

// The label becomes part of the test's name, so within one table each must be unique and consist
// of letters, digits or underscores. The same holds for the other tables of this kind.
INSTANTIATE_TEST_SUITE_P(Cases, ResultNames, ::testing::ValuesIn(NAME_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// Inputs from different folders end up side by side in out/: the in/deeper part of the path is not
// rebuilt there, and the input folders must gain nothing.
TEST(OutputFolder, ResultsGoIntoTheFolderGiven)
{
    TempDir folder;
    fs::create_directories(folder / "in/deeper");
    fs::create_directory(folder / "out");
    write_picture(folder / "in/a.png", 1);
    write_picture(folder / "in/deeper/b.png", 2);
    const Outcome outcome = run_batch_in(folder.path(), {"-o", "out", "in/a.png", "in/deeper/b.png"});
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_EQ(files_in(folder / "out"), (std::vector<std::string>{"a-256c.png", "b-256c.png"}));
    // The listing names the subfolder but not what is inside it, which is why in/deeper is looked
    // at separately.
    EXPECT_EQ(files_in(folder / "in"), (std::vector<std::string>{"a.png", "deeper"}));
    EXPECT_EQ(files_in(folder / "in/deeper"), (std::vector<std::string>{"b.png"}));
}

// Both inputs would give out/same-256c.png. The one named first gets it, and the other is reported
// as skipped, which makes the run one that did not convert everything.
TEST(OutputFolder, TwoInputsWithOneOutputNameConvertOnlyTheFirst)
{
    TempDir folder;
    fs::create_directories(folder / "x");
    fs::create_directories(folder / "y");
    fs::create_directory(folder / "out");
    write_picture(folder / "x/same.png", 1);
    write_picture(folder / "y/same.png", 2);
    const Outcome outcome = run_batch_in(folder.path(), {"--fast", "-j1", "-o", "out", "x/same.png", "y/same.png"});
    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED);
    EXPECT_NE(outcome.err.find("y/same.png: skipped"), std::string::npos) << outcome.err;
    ASSERT_EQ(files_in(folder / "out"), std::vector<std::string>{"same-256c.png"});
    // The two pictures come from different seeds, so these bytes show whose result it is. 256 and
    // 15 are the numbers a --fast run without further options corresponds to.
    EXPECT_EQ(slurp(folder / "out/same-256c.png"), reference_bytes(folder / "x/same.png", {"256", "15"}));
}

// Two different pictures with one output, its name spelled differently:
// pics/a.png and pics/a.PNG both give pics/a-256c.png, which the names
// below reach by "./", a step up and back, an absolute path or a linked
// folder. The output is claimed by where it is, not by
// its spelling: the first picture's result stays and the second is
// skipped, also with --force. "@" stands for the test's folder, which
// holds pics/, an empty sub/ and link/ (a link to pics/).
struct ClaimCase {
    const char* label;
    const char* first;    // pics/a.png
    const char* second;   // pics/a.PNG
};

const ClaimCase CLAIM_CASES[] = {
    {"DotSlash", "pics/a.png", "./pics/a.PNG"},
    {"StepUpAndBack", "pics/a.png", "sub/../pics/a.PNG"},
    {"AbsoluteFirst", "@/pics/a.png", "pics/a.PNG"},
    {"AbsoluteSecond", "pics/a.png", "@/pics/a.PNG"},
    {"LinkedFolder", "link/a.png", "pics/a.PNG"},
};

// GoogleTest finds this function by the type of its argument, so it has to stay in the same
// namespace as the struct. Without it a failing case is shown as raw bytes.
void PrintTo(const ClaimCase& c, std::ostream* os)
{
    *os << c.label;
}

class OutputClaimedByPlace : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(OutputClaimedByPlace, TheSecondPictureIsSkippedEvenWithForce)
{
    const ClaimCase& c = GetParam();
    TempDir folder;
    fs::create_directory(folder / "pics");
    fs::create_directory(folder / "sub");
    // A relative link target counts from the folder the link is in, so "pics" means the pics/
    // beside it, whatever the working folder of the batch.
    fs::create_directory_symlink("pics", folder / "link");
    write_picture(folder / "pics/a.png", 1);
    write_picture(folder / "pics/a.PNG", 2);
    // On a file system that ignores case a.png and a.PNG would be one file, and the test would say
    // nothing about two inputs with one output. It ends here in that case.
    ASSERT_NE(slurp(folder / "pics/a.png"), slurp(folder / "pics/a.PNG"));
    // Only a leading '@' is replaced: with the folder /tmp/t the text "@/pics/a.png" becomes
    // /tmp/t/pics/a.png, and "pics/a.png" stays as it is.
    auto spelled = [&folder](const char* text) {
        const std::string name = text;
        return name.rfind('@', 0) == 0 ? folder.path().string() + name.substr(1) : name;
    };
    // Kept in a variable because the message has to name the picture in the spelling given on the
    // command line, not in a resolved one.
    const std::string second = spelled(c.second);
    const Outcome outcome = run_batch_in(folder.path(), {"--fast", "--force", "-j1", spelled(c.first), second});

    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED) << outcome.err;
    // Only the two ends of the line are fixed. What stands between them is the folder part of the
    // output's name, whose spelling differs from case to case.
    EXPECT_TRUE(has_line_between(outcome.err,
                                 "colornet-batch: " + second + ": skipped: an earlier file of this batch has the output ",
                                 "a-256c.png"))
        << outcome.err;
    EXPECT_NE(outcome.err.find("colornet-batch: 1 converted, 0 failed, 1 skipped"), std::string::npos) << outcome.err;
    // Capitals sort before small letters, so a.PNG comes before a.png.
    EXPECT_EQ(files_in(folder / "pics"), (std::vector<std::string>{"a-256c.png", "a.PNG", "a.png"}));
    // Compared as a plain truth value, so a mismatch prints the sentence below and not two PNG
    // files. Other byte comparisons here do the same.
    EXPECT_TRUE(slurp(folder / "pics/a-256c.png") == reference_bytes(folder / "pics/a.png", {"256", "15"}))
        << "the result is not the first picture's";
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputClaimedByPlace, ::testing::ValuesIn(CLAIM_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// A missing output folder refuses the whole run: the folder is not created, and a.png is not
// converted to a place beside itself instead.
TEST(OutputFolder, MissingFolderIsBadUsageAndIsNotCreated)
{
    TempDir folder;
    write_picture(folder / "a.png");
    const Outcome outcome = run_batch_in(folder.path(), {"-o", "no/such/folder", "a.png"});
    EXPECT_EQ(outcome.status, EXIT_BAD_USAGE);
    EXPECT_NE(outcome.err.find("does not exist"), std::string::npos) << outcome.err;
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"a.png"});
}

// Gives each test a folder and a picture that another user can read but not write. The tests then
// start the batch with NOBODY as uid, which only root may do.
class Unprivileged : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the body of the test as
        // well.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
        // Sets the mode outright to 0755, whatever the folder was created with: others may list
        // and enter it but cannot create a file in it.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        write_picture(folder / "a.png");
        // Mode 0644, independent of the umask. The picture must be readable for the other user, so
        // that a failure can come only from the side of the output.
        fs::permissions(folder / "a.png", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
    }
    TempDir folder;
};

TEST_F(Unprivileged, OutputFolderNotWritableIsBadUsage)
{
    fs::create_directory(folder / "locked");
    // Others may read and enter but not write. The batch runs as a user who is not the owner and
    // without root's group, so these are the bits that count for it.
    fs::permissions(folder / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const Outcome outcome = run(Launch{"", {"-o", "locked", "a.png"}, folder.path(), "", NOBODY, ""});
    // An output folder that cannot be written concerns every picture, so the run is refused as a
    // whole. A folder beside a single input, as in the next test, costs only that file.
    EXPECT_EQ(outcome.status, EXIT_BAD_USAGE);
    EXPECT_NE(outcome.err.find("cannot write into the output folder 'locked'"), std::string::npos) << outcome.err;
    EXPECT_TRUE(fs::is_empty(folder / "locked"));
}

// Without -o each result goes beside its input, so the same run meets two different permissions:
// the 0755 folder refuses a-256c.png, while open/ accepts b-256c.png.
TEST_F(Unprivileged, InputFolderNotWritableFailsThatFileOnly)
{
    fs::create_directory(folder / "open");
    fs::permissions(folder / "open", fs::perms::all);
    write_picture(folder / "open/b.png");
    fs::permissions(folder / "open/b.png", fs::perms::all);
    const Outcome outcome = run(Launch{"", {"a.png", "open/b.png"}, folder.path(), "", NOBODY, ""});
    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED);
    // The whole line is fixed: the input as given, the kind of error, the output that could not be
    // made and the system's text for the reason.
    EXPECT_TRUE(has_line(outcome.err, "colornet-batch: a.png: input/output error: a-256c.png: Permission denied"))
        << outcome.err;
    EXPECT_EQ(files_in(folder.path()), (std::vector<std::string>{"a.png", "open"}));
    EXPECT_EQ(files_in(folder / "open"), (std::vector<std::string>{"b-256c.png", "b.png"}));
}

// ---------------------------------------------------------------------------

TEST(ManyFiles, MoreThanAHundredLongNamesAllConvert)
{
    // The summary expected below spells this number out as text, so the two have to be changed
    // together.
    constexpr int32_t FILES = 130;
    TempDir folder;
    std::vector<std::string> args = {"--fast", "-j2", "-c", "32"};
    for (int32_t k = 0; k < FILES; ++k) {
        const std::string name = "long_picture_name_" + std::to_string(k) + ".png";
        write_picture(folder / name, static_cast<uint32_t>(k));
        args.push_back(name);
    }
    const Outcome outcome = run_batch_in(folder.path(), args);
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_NE(outcome.err.find("colornet-batch: 130 converted, 0 failed, 0 skipped"), std::string::npos)
        << outcome.err;
    // The step of 43 picks the files 0, 43, 86 and 129, so the first and the last are compared and
    // the command runs four times instead of 130.
    for (int32_t k = 0; k < FILES; k += 43) {
        const std::string stem = "long_picture_name_" + std::to_string(k);
        EXPECT_EQ(slurp(folder / (stem + "-32c.png")), reference_bytes(folder / (stem + ".png"), {"32", "15"}));
    }
    // One input and one result for each picture: 260 names and nothing else.
    EXPECT_EQ(files_in(folder.path()).size(), static_cast<std::size_t>(2 * FILES));
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

struct NumberCase {
    const char* label;
    std::vector<std::string> options;
    // The same settings as the colornet command takes them, by position: the colour count, then
    // the sample factor.
    std::vector<std::string> colornet_numbers;
    const char* output;
};

// The test puts --fast before each row's options, so the row without any stands for 256 colours
// and a sample factor of 15, not for the preset the batch uses by default.
const NumberCase NUMBER_CASES[] = {
    {"Defaults", {}, {"256", "15"}, "chelsea-256c.png"},
    {"Colors64Sample1", {"-c", "64", "-s", "1"}, {"64", "1"}, "chelsea-64c.png"},
    {"Colors16Sample30", {"--colors", "16", "--sample=30"}, {"16", "30"}, "chelsea-16c.png"},
};

class SameBytes : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SameBytes, AsOneColornetRun)
{
    const NumberCase& c = GetParam();
    TempDir folder;
    fs::copy_file(photo(), folder / "chelsea.png");
    // --fast: the library's own defaults, which are the command's.
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--fast");
    args.push_back("chelsea.png");
    const Outcome outcome = run_batch_in(folder.path(), args);
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_EQ(slurp(folder / c.output), reference_bytes(photo(), c.colornet_numbers));
}

INSTANTIATE_TEST_SUITE_P(Cases, SameBytes, ::testing::ValuesIn(NUMBER_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// The library's bytes for `input` with these settings, as the batch must
// write them. The batch's defaults are the quality preset's, dithered,
// with the colour chunks copied at effort 1; --fast strips them at effort 0
// and does not dither.
struct Modes {
    int colors = 256;
    int sample = COLORNET_BEST_SAMPLE_FACTOR;
    int keep_alpha = 0;
    int refine = COLORNET_BEST_REFINE;
    int dither = COLORNET_PRESET_DITHER;
    int strip = 0;
    int effort = COLORNET_PRESET_EFFORT;
    // Both at 0 mean no quality target at all, which the row QualityZeroIsNoTarget relies on. A
    // target alone, such as -Q 90, leaves the minimum at 0.
    int quality_minimum = 0;
    int quality_target = 0;
};

// Sets every option from `m`, also those that equal the library's own default, so the bytes depend
// on `m` alone. The checks are EXPECT_ and not ASSERT_, which a function returning a value cannot
// use.
std::string library_bytes(const fs::path& input, const Modes& m)
{
    const Options options(colornet_options_new());
    EXPECT_EQ(colornet_options_set_colors(options.get(), m.colors), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_sample_factor(options.get(), m.sample), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_keep_alpha(options.get(), m.keep_alpha), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_refine(options.get(), m.refine), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_dither(options.get(), m.dither), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_strip(options.get(), m.strip), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_effort(options.get(), m.effort), COLORNET_OK);
    EXPECT_EQ(colornet_options_set_quality(options.get(), m.quality_minimum, m.quality_target), COLORNET_OK);
    const std::string png = slurp(input);
    // The library allocates the result and hands it over. It is copied into the string and then
    // given back through colornet_free, the library's own counterpart to that allocation.
    void* out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(colornet_convert_memory(options.get(), png.data(), png.size(), &out, &size), COLORNET_OK)
        << colornet_error_detail();
    std::string bytes(static_cast<const char*>(out), size);
    colornet_free(out);
    return bytes;
}

// A picture with soft transparency: alpha falls from the centre outwards.
void write_translucent_picture(const fs::path& file)
{
    write_png(file, PngFixture{.width = 40, .height = 30, .color_type = 6, .alpha = [](uint32_t x, uint32_t y) {
                                   // The coordinates are unsigned, so each difference subtracts
                                   // the smaller from the larger; a plain x - 20 would wrap to a
                                   // huge number left of the centre. Every step away from (20, 15)
                                   // costs 10 of alpha: (20, 15) has 255, (30, 15) has 155, and
                                   // (0, 0), 35 steps away, has 0.
                                   const uint32_t d = (x > 20 ? x - 20 : 20 - x) + (y > 15 ? y - 15 : 15 - y);
                                   return static_cast<uint8_t>(d >= 25 ? 0 : 255 - d * 10);
                               }});
}

struct ModeCase {
    const char* label;
    std::vector<std::string> options;
    // The library settings the options have to amount to. Fields a row does not name keep the
    // preset's values.
    Modes modes;
    // Chooses the picture with soft transparency instead of the photo, and with it the check of
    // the alpha values in the result's palette.
    bool translucent_input;
    const char* output;
};

// Modes starts from the preset, so each row with --fast has to name the sample factor, refinement,
// dithering, strip and effort that --fast changes. An option given beside --fast wins over it for
// its own setting: FastWithRefine has refine 2 and everything else as --fast sets it.
const ModeCase MODE_CASES[] = {
    {"KeepAlpha", {"-a"}, Modes{.keep_alpha = 1}, true, "in-256c.png"},
    {"AlphaDroppedByDefault", {}, Modes{}, true, "in-256c.png"},
    {"Refine", {"--refine", "3", "-c", "64"}, Modes{.colors = 64, .refine = 3}, false, "in-64c.png"},
    {"Dither", {"-d50", "-c", "16", "-s", "4"}, Modes{.colors = 16, .sample = 4, .dither = 50}, false, "in-16c.png"},
    {"DitherOff", {"-d", "0", "-c", "16"}, Modes{.colors = 16, .dither = 0}, false, "in-16c.png"},
    {"FastDithered", {"--fast", "-d", "100", "-c", "16"},
     Modes{.colors = 16, .sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .refine = 0, .dither = 100, .strip = 1, .effort = 0},
     false, "in-16c.png"},
    {"Fast", {"--fast"}, Modes{.sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .refine = 0, .dither = 0, .strip = 1, .effort = 0}, false,
     "in-256c.png"},
    {"FastWithRefine", {"--fast", "-r", "2", "-c", "64"},
     Modes{.colors = 64, .sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .refine = 2, .dither = 0, .strip = 1, .effort = 0}, false,
     "in-64c.png"},
    {"FastKeepingAlpha", {"-a", "--fast"},
     Modes{.sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .keep_alpha = 1, .refine = 0, .dither = 0, .strip = 1, .effort = 0}, true,
     "in-256c.png"},
    // An effort given beside --fast is taken; the chunks stay stripped.
    {"FastAtEffort3", {"--fast", "--effort", "3"},
     Modes{.sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .refine = 0, .dither = 0, .strip = 1, .effort = 3}, false, "in-256c.png"},
    {"StripAtEffort0", {"--strip", "--effort=0", "-c", "64"}, Modes{.colors = 64, .strip = 1, .effort = 0}, false,
     "in-64c.png"},
    {"QualityTarget", {"-Q", "40-70"}, Modes{.quality_minimum = 40, .quality_target = 70}, false, "in-256c.png"},
    {"BestAndDither", {"--best", "-d", "100"},
     Modes{.sample = COLORNET_BEST_SAMPLE_FACTOR, .refine = COLORNET_BEST_REFINE, .dither = 100}, false,
     "in-256c.png"},
    {"AllAtOnce", {"-a", "--best", "-d", "100", "-c", "32"},
     Modes{.colors = 32, .sample = COLORNET_BEST_SAMPLE_FACTOR, .keep_alpha = 1, .refine = COLORNET_BEST_REFINE,
           .dither = 100},
     true, "in-32c.png"},
};

class ModeBytes : public ::testing::TestWithParam<ModeCase> {};

// Each mode reaches the library: the batch writes the library's bytes for
// it, which differ from the default's.
TEST_P(ModeBytes, AsTheLibraryGivesThem)
{
    const ModeCase& c = GetParam();
    TempDir folder;
    if (c.translucent_input) {
        write_translucent_picture(folder / "in.png");
    } else {
        fs::copy_file(photo(), folder / "in.png");
    }
    std::vector<std::string> args = c.options;
    args.push_back("in.png");
    const Outcome outcome = run_batch_in(folder.path(), args);
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    const std::string written = slurp(folder / c.output);
    // Compares with the library called directly in the test, which shows that each option arrived
    // with its value and that the batch adds nothing to the bytes.
    EXPECT_EQ(written, library_bytes(folder / "in.png", c.modes));
    // The same picture through a pipe.
    std::vector<std::string> piped = c.options;
    piped.push_back("-");
    // The whole file is standard input here, and "-" replaces the name. No result file is written:
    // the PNG arrives in `out`.
    const Outcome through_pipe = run(Launch{"", piped, folder.path(), slurp(folder / "in.png"), -1, ""});
    EXPECT_EQ(through_pipe.status, EXIT_ALL_CONVERTED) << through_pipe.err;
    EXPECT_TRUE(through_pipe.out == written) << "the pipe's bytes differ from the file's";
    // Alpha kept and dithering reach the library: without them the bytes differ.
    const bool any_mode = c.modes.keep_alpha != 0 || c.modes.dither != 0;
    // The settings of the case with alpha dropped and dithering off. Every other field is carried
    // over, so that a difference in the bytes can come only from these two. A setting added to
    // Modes has to be added here too.
    const Modes plain{.colors = c.modes.colors, .sample = c.modes.sample, .refine = c.modes.refine, .dither = 0,
                      .strip = c.modes.strip, .effort = c.modes.effort,
                      .quality_minimum = c.modes.quality_minimum, .quality_target = c.modes.quality_target};
    // Checked in both directions. In a row with alpha kept or dithering on the bytes must differ;
    // in rows with neither, such as Fast or DitherOff, `plain` holds the same settings as the case
    // and the bytes must be equal.
    EXPECT_EQ(written != library_bytes(folder / "in.png", plain), any_mode);
    if (c.translucent_input) {
        const Decoded result = read_paletted(folder / c.output);
        // The result has alpha values for its palette exactly when alpha was kept; a dropped alpha
        // may not leave any behind.
        EXPECT_EQ(!result.palette_alpha.empty(), c.modes.keep_alpha != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeBytes, ::testing::ValuesIn(MODE_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// The documented defaults given explicitly and the ends of every range are
// taken, and reach the library as given.
const ModeCase EDGE_CASES[] = {
    {"RefineZero", {"-r", "0"}, Modes{.refine = 0}, false, "in-256c.png"},
    {"RefineZeroLong", {"--refine=0"}, Modes{.refine = 0}, false, "in-256c.png"},
    {"RefineSixteen", {"-r16", "-c", "16"}, Modes{.colors = 16, .refine = 16}, false, "in-16c.png"},
    {"DitherZero", {"-d", "0"}, Modes{.dither = 0}, false, "in-256c.png"},
    {"DitherHundred", {"--dither", "100", "-c", "16"}, Modes{.colors = 16, .dither = 100}, false, "in-16c.png"},
    {"OneColour", {"-c", "1"}, Modes{.colors = 1}, false, "in-1c.png"},
    {"SampleOne", {"-s", "1", "-c", "16"}, Modes{.colors = 16, .sample = 1}, false, "in-16c.png"},
    {"SampleThirty", {"-s30"}, Modes{.sample = 30}, false, "in-256c.png"},
    // Beyond the range a sample factor is clamped, as the library, Python
    // and colornet itself clamp it.
    {"SampleZeroIsOne", {"-s", "0", "-c", "16"}, Modes{.colors = 16, .sample = 1}, false, "in-16c.png"},
    {"SampleAbove30Is30", {"-s31"}, Modes{.sample = 30}, false, "in-256c.png"},
    {"PresetSpelledOut", {"-c", "256", "-s", "10", "-r", "8", "-d", "60", "-j", "1"}, Modes{}, false, "in-256c.png"},
    {"CommandDefaultsSpelledOut", {"-s", "15", "-r", "0"},
     Modes{.sample = COLORNET_DEFAULT_SAMPLE_FACTOR, .refine = 0}, false, "in-256c.png"},
    {"EffortZero", {"--effort", "0"}, Modes{.effort = 0}, false, "in-256c.png"},
    {"EffortThree", {"--effort", "3", "-c", "16"}, Modes{.colors = 16, .effort = 3}, false, "in-16c.png"},
    {"QualityHundred", {"-Q", "100"}, Modes{.quality_target = 100}, false, "in-256c.png"},
    {"QualityZeroIsNoTarget", {"--quality=0-0"}, Modes{}, false, "in-256c.png"},
    {"QualityWholeRange", {"-Q0-100", "-c", "16"}, Modes{.colors = 16, .quality_target = 100}, false, "in-16c.png"},
};

class RangeEdges : public ::testing::TestWithParam<ModeCase> {};

// Runs without --fast, so whatever a row leaves out has the preset's value. Where a value is
// clamped, `modes` holds the clamped one: -s31 must give the very bytes of a sample factor of 30.
TEST_P(RangeEdges, AreTakenAndReachTheLibrary)
{
    const ModeCase& c = GetParam();
    TempDir folder;
    write_picture(folder / "in.png", 3);
    std::vector<std::string> args = c.options;
    args.push_back("in.png");
    const Outcome outcome = run_batch_in(folder.path(), args);
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_TRUE(slurp(folder / c.output) == library_bytes(folder / "in.png", c.modes)) << c.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeEdges, ::testing::ValuesIn(EDGE_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// ---------------------------------------------------------------------------

enum class Existing { File, LinkToFile, DanglingLink };

struct ExistingCase {
    const char* label;
    // What already stands under the output's name a-256c.png when the batch starts.
    Existing kind;
    bool force;
};

const ExistingCase EXISTING_CASES[] = {
    {"FileKept", Existing::File, false},
    {"FileReplaced", Existing::File, true},
    {"LinkKept", Existing::LinkToFile, false},
    {"LinkReplacedNotFollowed", Existing::LinkToFile, true},
    {"DanglingLinkKept", Existing::DanglingLink, false},
    {"DanglingLinkReplaced", Existing::DanglingLink, true},
};

class ExistingOutput : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingOutput, SkippedUntouchedOrReplacedWithForce)
{
    const ExistingCase& c = GetParam();
    TempDir folder;
    write_picture(folder / "a.png");
    // The target of the link in two of the kinds. Writing through the link instead of replacing it
    // would change this text, so it must be the same after the run in every case.
    const std::string victim_text = "not to be overwritten";
    std::ofstream(folder / "victim.txt") << victim_text;
    switch (c.kind) {
    case Existing::File: std::ofstream(folder / "a-256c.png") << "old"; break;
    case Existing::LinkToFile: fs::create_symlink("victim.txt", folder / "a-256c.png"); break;
    // The name is taken although its target does not exist, so a check that follows links would
    // call it free. Writing through it would create nowhere.png, which the test looks for at the
    // end.
    case Existing::DanglingLink: fs::create_symlink("nowhere.png", folder / "a-256c.png"); break;
    }
    // Taken after everything is set up and before the run, so that an unforced run can be shown to
    // have changed nothing in the folder.
    const auto before = folder_digest(folder.path());
    std::vector<std::string> args = {"--fast", "a.png"};
    if (c.force) args.insert(args.begin(), "--force");
    const Outcome outcome = run_batch_in(folder.path(), args);

    EXPECT_EQ(slurp(folder / "victim.txt"), victim_text);
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
    if (c.force) {
        ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
        // A replaced link has become an ordinary file under the same name; the link itself is gone
        // and its target was not touched.
        EXPECT_FALSE(fs::is_symlink(folder / "a-256c.png"));
        EXPECT_EQ(slurp(folder / "a-256c.png"), reference_bytes(folder / "a.png", {"256", "15"}));
        EXPECT_FALSE(fs::exists(folder / "nowhere.png"));
    } else {
        EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED);
        EXPECT_TRUE(has_line(outcome.err,
                             "colornet-batch: a.png: skipped: a-256c.png exists; left alone (--force replaces it)"))
            << outcome.err;
        EXPECT_EQ(folder_digest(folder.path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingOutput, ::testing::ValuesIn(EXISTING_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// ---------------------------------------------------------------------------

// One file of a mixed batch and the failure line expected for it ("" when it converts).
struct MixCase {
    const char* name;
    // Puts the input into the folder. The one for missing.png does nothing, so the batch is given
    // a name with no file behind it.
    std::function<void(const fs::path&)> make;
    const char* failure;
};

// `color_type` is PNG's number: 0 grey, 2 truecolour, 3 paletted, 4 grey with alpha. Entries given
// for truecolour make a suggested palette, which PNG allows beside the pixels.
void write_kind(const fs::path& file, int color_type, int palette_entries, uint32_t height = 8)
{
    PngFixture fixture;
    fixture.color_type = color_type;
    fixture.palette_entries = palette_entries;
    fixture.height = height;
    // More than 8 rows make the picture a single pixel wide, so the ones with 2048 and 2049 rows
    // stay small.
    fixture.width = height > 8 ? 1 : 8;
    write_png(file, fixture);
}

// Keeps the first half of a good file, so the signature and the header are whole and the data
// breaks off later. The message expected in mix_cases() names a number of bytes, which changes
// when write_picture makes a file of another size.
void write_truncated(const fs::path& file)
{
    write_picture(file);
    const std::string bytes = slurp(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
}

const std::vector<MixCase>& mix_cases()
{
    // Built at the first call and kept, so the loop that writes the files and the loop that checks
    // them go through the same cases in the same order.
    static const std::vector<MixCase> cases = {
        {"good.png", [](const fs::path& f) { write_picture(f); }, ""},
        {"rgba16.png", [](const fs::path& f) {
             PngFixture fixture;
             fixture.color_type = 6;
             fixture.bit_depth = 16;
             write_png(f, fixture);
         }, ""},
        // What the command refuses, the library reads.
        {"grey.png", [](const fs::path& f) { write_kind(f, 0, 0); }, ""},
        {"grey alpha.png", [](const fs::path& f) { write_kind(f, 4, 0); }, ""},
        {"paletted.png", [](const fs::path& f) { write_kind(f, 3, 16); }, ""},
        {"suggested palette.png", [](const fs::path& f) { write_kind(f, 2, 8); }, ""},
        // The command's own limit of 2048 rows is no limit of the library.
        {"tall.png", [](const fs::path& f) { write_kind(f, 2, 0, 2049); }, ""},
        {"rows 2048.png", [](const fs::path& f) { write_kind(f, 2, 0, 2048); }, ""},
        {"truncated.png", write_truncated, "PNG error: the data ends after 74 bytes, inside IDAT"},
        {"text.png", [](const fs::path& f) { std::ofstream(f) << "only some text, not a picture at all\n"; },
         "PNG error: not a PNG: the first 8 bytes are not the PNG signature"},
        {"missing.png", [](const fs::path&) {}, "cannot read: No such file or directory"},
        {"folder.png", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
    };
    return cases;
}

TEST(MixedBatch, GoodFilesConvertEachFailureIsNamedAndTheStatusSaysSo)
{
    TempDir folder;
    std::vector<std::string> args = {"-j2"};
    for (const MixCase& c : mix_cases()) {
        c.make(folder / c.name);
        args.push_back(c.name);
    }
    const Outcome outcome = run_batch_in(folder.path(), args);
    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED);
    for (const MixCase& c : mix_cases()) {
        // The name the batch would give the result, worked out also for files that fail, to show
        // that nothing was left under it.
        const fs::path output = folder / (fs::path(c.name).stem().string() + "-256c.png");
        if (std::string(c.failure).empty()) {
            EXPECT_TRUE(fs::exists(output)) << c.name << "\n" << outcome.err;
            // Messages about a picture have the form "name: text". For a file that converts, its
            // name with a colon may not occur at all, not even in a warning.
            EXPECT_EQ(outcome.err.find(c.name + std::string(": ")), std::string::npos) << outcome.err;
        } else {
            EXPECT_FALSE(fs::exists(output)) << c.name;
            EXPECT_TRUE(has_line(outcome.err, "colornet-batch: " + std::string(c.name) + ": " + c.failure))
                << outcome.err;
        }
    }
    // Counted from mix_cases(): 8 rows without a failure line and 4 with one. A new row changes
    // these numbers.
    EXPECT_NE(outcome.err.find("8 converted, 4 failed, 0 skipped"), std::string::npos) << outcome.err;
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

TEST(MixedBatch, OneGoodFileAloneEndsWithZero)
{
    TempDir folder;
    write_picture(folder / "good.png");
    EXPECT_EQ(run_batch_in(folder.path(), {"good.png"}).status, EXIT_ALL_CONVERTED);
}

// A PNG of a few dozen bytes whose header claims 46341 x 46341 pixels is
// refused by its header, and the batch says so in the library's words.
TEST(MixedBatch, AnOversizedPictureIsCalledTooLarge)
{
    TempDir folder;
    // That is 2147488281 pixels, just over 2^31 - 1 = 2147483647, while 46340 x 46340 would still
    // be below it. Only the header claims them: the file has no picture data to match.
    write_header_only_png(folder / "huge.png", 46341, 46341, 2);
    const Outcome outcome = run_batch_in(folder.path(), {"huge.png"});
    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED);
    // The empty end accepts whatever detail the library adds after the colon.
    EXPECT_TRUE(has_line_between(outcome.err, "colornet-batch: huge.png: picture too large: ", "")) << outcome.err;
    EXPECT_NE(outcome.err.find("0 converted, 1 failed, 0 skipped"), std::string::npos) << outcome.err;
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"huge.png"});
}

TEST(Version, IsTheProjectsVersion)
{
    TempDir folder;
    const Outcome outcome = run_batch_in(folder.path(), {"--version"});
    EXPECT_EQ(outcome.status, EXIT_ALL_CONVERTED);
    EXPECT_EQ(outcome.out, std::string("colornet-batch ") + COLORNET_PROJECT_VERSION + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(files_in(folder.path()).empty());
}

// ---------------------------------------------------------------------------

TEST(OutputFolder, AnOutputThatIsAnInputIsLeftAloneEvenWithForce)
{
    TempDir folder;
    write_picture(folder / "a.png", 1);
    write_picture(folder / "a-256c.png", 2);
    const std::string a = slurp(folder / "a.png");
    const std::string a_256c = slurp(folder / "a-256c.png");
    // An empty suffix names a.png after itself; a.png's own output is the
    // other input.
    const Outcome self = run_batch_in(folder.path(), {"--force", "--suffix", "", "a.png"});
    EXPECT_EQ(self.status, EXIT_NOT_ALL_CONVERTED) << self.err;
    EXPECT_NE(self.err.find("is an input of this batch"), std::string::npos) << self.err;
    // The result of a.png would be a-256c.png, the second input, so a.png is skipped. The second
    // input's own result has the free name a-256c-256c.png.
    const Outcome other = run_batch_in(folder.path(), {"--force", "a.png", "a-256c.png"});
    EXPECT_EQ(other.status, EXIT_NOT_ALL_CONVERTED) << other.err;
    EXPECT_EQ(slurp(folder / "a.png"), a);
    EXPECT_EQ(slurp(folder / "a-256c.png"), a_256c);
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

// The same with the output folder, a.png or the other input spelled so that
// the output's name and the other input's name differ as text: "./", a step
// up and back down, an absolute path, a link to the folder or to the file.
// "@" stands for the absolute path of the test's folder, which holds
// pics/a.png, pics/a-256c.png, an empty sub/, link/ (a link to pics/) and
// alias.png (a link to pics/a-256c.png).
struct SpellingCase {
    const char* label;
    const char* working_folder;   // inside the test's folder
    const char* output_dir;       // "" for none: beside each input
    const char* first;            // a.png
    const char* other;            // a-256c.png, a.png's output
};

// In each row `first` would be written to pics/a-256c.png, and `other` reaches that same file by
// another text. In the first row the output is ./a-256c.png and the input is called a-256c.png;
// comparing the names as text would miss that and let --force overwrite an input.
const SpellingCase SPELLING_CASES[] = {
    {"DotOutputFolder", "pics", ".", "a.png", "a-256c.png"},
    {"DotSlashInput", "pics", "", "a.png", "./a-256c.png"},
    {"StepUpAndBackFirst", "pics", "", "../pics/a.png", "a-256c.png"},
    {"NamedOutputFolderDotSlashInput", "", "pics", "pics/a.png", "./pics/a-256c.png"},
    {"DotSlashOutputFolder", "", "./pics", "pics/a.png", "pics/a-256c.png"},
    {"TrailingSlashOutputFolder", "", "pics/", "pics/a.png", "pics/a-256c.png"},
    {"StepUpAndBackOutputFolder", "", "sub/../pics", "pics/a.png", "pics/a-256c.png"},
    {"StepUpAndBackInput", "", "", "pics/a.png", "sub/../pics/a-256c.png"},
    {"AbsoluteOutputFolder", "", "@/pics", "pics/a.png", "pics/a-256c.png"},
    {"AbsoluteInput", "", "", "pics/a.png", "@/pics/a-256c.png"},
    {"AbsoluteFirstInputDotOutputFolder", "pics", ".", "@/pics/a.png", "a-256c.png"},
    {"FolderLinkOutputFolder", "", "link", "pics/a.png", "pics/a-256c.png"},
    {"FolderLinkInput", "", "", "pics/a.png", "link/a-256c.png"},
    {"FolderLinkFirstInput", "", "", "link/a.png", "pics/a-256c.png"},
    {"LinkToTheOtherInput", "", "", "pics/a.png", "alias.png"},
};

// The label, also in the names ctest lists, instead of the case's bytes.
void PrintTo(const SpellingCase& c, std::ostream* os)
{
    *os << c.label;
}

class InputSpelledAnotherWay : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(InputSpelledAnotherWay, IsStillLeftAloneEvenWithForce)
{
    const SpellingCase& c = GetParam();
    TempDir folder;
    fs::create_directory(folder / "pics");
    fs::create_directory(folder / "sub");
    fs::create_directory_symlink("pics", folder / "link");
    fs::create_symlink("pics/a-256c.png", folder / "alias.png");
    write_picture(folder / "pics/a.png", 1);
    write_picture(folder / "pics/a-256c.png", 2);
    const std::string a = slurp(folder / "pics/a.png");
    const std::string a_256c = slurp(folder / "pics/a-256c.png");
    auto spelled = [&folder](const char* text) {
        const std::string name = text;
        return name.rfind('@', 0) == 0 ? folder.path().string() + name.substr(1) : name;
    };
    std::vector<std::string> args = {"--force", "-j1"};
    // An empty entry leaves -o out altogether, so that the result goes beside `first`; an empty -o
    // argument would be something else.
    if (*c.output_dir != '\0') {
        args.push_back("-o");
        args.push_back(spelled(c.output_dir));
    }
    args.push_back(spelled(c.first));
    args.push_back(spelled(c.other));
    // Joining an empty working folder gives the test's folder itself, so "" needs no case of its
    // own.
    const Outcome outcome = run_batch_in(folder / c.working_folder, args);

    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED) << outcome.err;
    // The message names the skipped picture in the spelling given, whatever path the batch worked
    // out to compare it.
    EXPECT_TRUE(has_line_between(outcome.err, "colornet-batch: " + spelled(c.first) + ": skipped: ",
                                 " is an input of this batch; left alone"))
        << outcome.err;
    // The other input is converted as usual.
    EXPECT_NE(outcome.err.find("colornet-batch: 1 converted, 0 failed, 1 skipped"), std::string::npos)
        << outcome.err;
    EXPECT_TRUE(slurp(folder / "pics/a.png") == a) << "a.png was changed";
    EXPECT_TRUE(slurp(folder / "pics/a-256c.png") == a_256c) << "a-256c.png was overwritten";
    EXPECT_TRUE(fs::is_symlink(folder / "alias.png"));
    EXPECT_TRUE(fs::is_empty(folder / "sub"));
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InputSpelledAnotherWay, ::testing::ValuesIn(SPELLING_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// Whether the started process has ended, without collecting it (finish does).
bool has_ended(const Running& running)
{
    // WNOWAIT leaves an ended child to be collected, so that finish() can still wait for it, and
    // WNOHANG returns at once. waitid also returns 0 while the child is running, with si_pid left
    // at 0, so only the comparison of the pid tells the two apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == running.pid;
}

// Looks at the batch's folder every few milliseconds until `reached` holds
// for its names, and returns true then; false once the batch has ended
// without it. The bound only keeps a stuck batch from holding up the
// suite: on a machine busy with other work the batch may take its time.
bool wait_for_state(const Running& running, const fs::path& folder,
                    const std::function<bool(const std::vector<std::string>&)>& reached)
{
    // The steady clock is not moved when the system's time is set, so the bound of 300 seconds
    // holds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < give_up) {
        // The folder is looked at before the process. True therefore means that the state was
        // seen, not that the batch is still running when the caller goes on.
        if (reached(files_in(folder))) return true;
        if (has_ended(running)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Knows only the default suffix for 256 colours, so a test that counts with it must run the batch
// without -c and --suffix.
std::size_t results_among(const std::vector<std::string>& names)
{
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name.find("-256c.png") != std::string::npos;
    }));
}

// A name with the temporary prefix is there from the moment a result is begun until it is renamed
// or removed, so it shows a conversion in the middle of its writing. It fits wait_for_state as it
// is.
bool run_in_progress(const std::vector<std::string>& names)
{
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.rfind(TEMPORARY_PREFIX, 0) == 0; });
}

TEST(Stop, AHangUpIgnoredAtTheStartStaysIgnored)
{
    constexpr int32_t FILES = 40;
    TempDir folder;
    std::vector<std::string> args = {"-j2"};
    for (int32_t k = 0; k < FILES; ++k) {
        const std::string name = "photo " + std::to_string(k) + ".png";
        // Links save 40 copies of the photo. The result goes beside the link and takes the link's
        // name, not beside the photo, as the count at the end shows.
        fs::create_symlink(photo(), folder / name);
        args.push_back(name);
    }
    Launch launch{"", args, folder.path(), "", -1, ""};
    launch.hangup_ignored = true;
    Running running = start(launch);
    // Hang up on the batch at work: its first result is there and a run is
    // in progress.
    const bool mid_batch = wait_for_state(running, folder.path(), [](const std::vector<std::string>& names) {
        // Both are needed: a finished result shows that the batch has got going, and a temporary
        // file that it has not finished.
        return results_among(names) >= 1 && run_in_progress(names);
    });
    // Harmless also when the batch has already ended: the child has not been collected yet, so its
    // pid still belongs to it and cannot name another process.
    kill(running.pid, SIGHUP);
    const Outcome outcome = finish(running);
    // Asserted only after finish(), so that a failed check leaves no batch running behind the
    // test.
    ASSERT_TRUE(mid_batch) << "the hang-up did not come while the batch was at work\n" << outcome.err;
    EXPECT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    // 40 links and 40 results: the hang-up cost no picture and left no temporary file.
    EXPECT_EQ(files_in(folder.path()).size(), 2u * FILES);
}

struct SignalCase {
    const char* label;
    int signal_number;
};

const SignalCase SIGNAL_CASES[] = {{"Interrupt", SIGINT}, {"Terminate", SIGTERM}};

class Stopped : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Stopped, MidBatchLeavesOnlyWholeResults)
{
    // There have to be enough pictures that the batch is still at work when the fourth result is
    // seen. If it were too quick, the ASSERT_TRUE on mid_batch would say so.
    constexpr int32_t FILES = 400;
    TempDir folder;
    std::vector<std::string> args = {"--fast", "-j2"};
    for (int32_t k = 0; k < FILES; ++k) {
        const std::string name = "photo " + std::to_string(k) + ".png";
        fs::create_symlink(photo(), folder / name);
        args.push_back(name);
    }
    // All inputs are links to the one photo, so a single reference serves for every result. The
    // command's bytes are the right ones because the batch runs with --fast.
    const std::string expected = reference_bytes(photo(), {"256", "15"});
    auto results = [&folder]() {
        std::vector<std::string> found;
        for (const std::string& name : files_in(folder.path()))
            if (name.find("-256c.png") != std::string::npos) found.push_back(name);
        return found;
    };
    Running running = start(Launch{"", args, folder.path(), "", -1, ""});
    // The signal comes once four results are there and a run is in progress.
    const bool mid_batch = wait_for_state(running, folder.path(), [](const std::vector<std::string>& names) {
        return results_among(names) >= 4 && run_in_progress(names);
    });
    kill(running.pid, GetParam().signal_number);
    const Outcome outcome = finish(running);

    ASSERT_TRUE(mid_batch) << "the signal did not come in the middle of the batch\n" << outcome.err;
    // The batch reports the signal in its own status: EXIT_SIGNAL_BASE plus 2 for an interrupt or
    // 15 for a termination.
    EXPECT_EQ(outcome.status, EXIT_SIGNAL_BASE + GetParam().signal_number) << outcome.err;
    EXPECT_NE(outcome.err.find("interrupted"), std::string::npos) << outcome.err;
    const std::vector<std::string> left = results();
    EXPECT_GE(left.size(), 4u);
    // Fewer results than inputs: the run stopped early and did not merely note the signal while
    // finishing all of them.
    EXPECT_LT(left.size(), static_cast<std::size_t>(FILES));
    // Results are written under a temporary name first, so whatever has its final name must be
    // complete, byte for byte, wherever the signal struck.
    for (const std::string& name : left) EXPECT_EQ(slurp(folder / name), expected) << name;
    // The links and the finished results account for everything in the folder.
    EXPECT_EQ(files_in(folder.path()).size(), FILES + left.size());
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Stopped, ::testing::ValuesIn(SIGNAL_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(Stop, ReachesAConversionUnderWayWhichLeavesNothing)
{
    // Large enough that once its output is begun, mapping and writing the
    // rest takes far longer than the test takes to notice and signal.
    PngFixture fixture;
    fixture.width = 4000;
    fixture.height = 3000;
    fixture.colour = [](uint32_t x, uint32_t y) {
        // The products wrap modulo 2^32 and the xor mixes them, so neighbouring pixels have little
        // in common. Three different bytes of the result become red, green and blue.
        const uint32_t mixed = (x * 2654435761u) ^ (y * 40503u);
        return Rgb{static_cast<uint8_t>(mixed), static_cast<uint8_t>(mixed >> 8), static_cast<uint8_t>(mixed >> 16)};
    };
    TempDir folder;
    write_png(folder / "big.png", fixture);
    Running running = start(Launch{"", {"-s", "30", "big.png"}, folder.path(), "", -1, ""});
    // The temporary file appears when the output is begun, which is the moment this test waits
    // for. There is only one picture, so no finished result can be asked for as in the tests
    // above.
    const bool writing = wait_for_state(running, folder.path(), run_in_progress);
    kill(running.pid, SIGINT);
    const Outcome outcome = finish(running);

    ASSERT_TRUE(writing) << "the interrupt did not come while the output was written\n" << outcome.err;
    EXPECT_EQ(outcome.status, EXIT_SIGNAL_BASE + SIGINT) << outcome.err;
    EXPECT_TRUE(has_line(outcome.err, "colornet-batch: interrupted: 0 of 1 converted, the rest not started or stopped"))
        << outcome.err;
    // Neither a result nor a temporary file: what was begun for the only picture is removed.
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"big.png"});
}

// ---------------------------------------------------------------------------

struct ListCase {
    const char* label;
    std::vector<std::string> args;
    bool names_on_standard_input;
};

const ListCase LIST_CASES[] = {
    {"FilesFromStandardInput", {"--files-from", "-"}, true},
    {"FilesFromList", {"--files-from=list.txt"}, false},
};

class NameLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(NameLists, OneNameALineBlankLinesIgnored)
{
    const ListCase& c = GetParam();
    TempDir folder;
    fs::create_directory(folder / "sub dir");
    write_picture(folder / "sub dir/first picture.png", 1);
    write_picture(folder / "second.png", 2);
    // The empty line in the middle must not count as a picture without a name, and the spaces must
    // not split the first name into parts.
    const std::string names = "sub dir/first picture.png\n\nsecond.png\n";
    // With the list in a file standard input is left empty, so the names cannot have come from
    // there.
    if (!c.names_on_standard_input) std::ofstream(folder / "list.txt") << names;
    const Outcome outcome =
        run(Launch{"", c.args, folder.path(), c.names_on_standard_input ? names : "", -1, ""});
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_TRUE(fs::exists(folder / "sub dir/first picture-256c.png"));
    EXPECT_TRUE(fs::exists(folder / "second-256c.png"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NameLists, ::testing::ValuesIn(LIST_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// Puts the folder of the tested program in front, so that a shell finds it before an installed
// one. The rest of PATH is needed for commands such as find; where none is set, the usual two
// folders stand in.
std::string tools_first_on_path()
{
    const char* inherited = std::getenv("PATH");
    return batch_tool().parent_path().string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

TEST(InProcess, ConvertsWithNoColornetCommandAnywhere)
{
    TempDir folder;
    fs::create_directory(folder / "bin");
    fs::copy_file(batch_tool(), folder / "bin/colornet-batch");
    fs::copy_file(photo(), folder / "chelsea.png");
    // The program stands alone in bin/ and PATH names a folder that does not exist, so a batch
    // that tried to start the colornet command would not find one beside itself or by name.
    const Outcome outcome = run(Launch{(folder / "bin/colornet-batch").string(), {"--fast", "-c", "64", "-s", "2", "chelsea.png"},
                                       folder.path(), "", -1, "/nonexistent"});
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_EQ(slurp(folder / "chelsea-64c.png"), reference_bytes(photo(), {"64", "2"}));
    EXPECT_EQ(files_in(folder.path()), (std::vector<std::string>{"bin", "chelsea-64c.png", "chelsea.png"}));
}

// Preloaded into the batch, the test shims make happen on cue what the file
// system rarely does: another program creating the output while the picture
// is converted, or the disk filling up part way through the writing.
struct InterferenceCase {
    const char* label;
    // Path of the shared library to preload into the batch.
    const char* shim;
    // Variables for the shim only, handed on through Launch; LD_PRELOAD is added by the test.
    std::vector<std::pair<std::string, std::string>> environment;
    const char* message;   // the line expected on standard error
    const char* output;    // what a-64c.png holds afterwards ("" for nothing)
};

// In the first case another program's file has the text "mine" and must still have it afterwards:
// the check made before the conversion is not enough, since the name was free then. In the second
// the unfinished output has to be removed.
const InterferenceCase INTERFERENCE_CASES[] = {
    {"OutputAppearedMeanwhile", COLORNET_OUTPUT_RACE_SHIM,
     {{"COLORNET_RACE_NAME", "a-64c.png"}, {"COLORNET_RACE_TEXT", "mine\n"}},
     "colornet-batch: a.png: skipped: a-64c.png appeared meanwhile; left alone", "mine\n"},
    {"DiskFullWhileWriting", COLORNET_WRITE_FAILURE_SHIM, {},
     "colornet-batch: a.png: input/output error: No space left on device", ""},
};

void PrintTo(const InterferenceCase& c, std::ostream* os)
{
    *os << c.label;
}

class Interference : public ::testing::TestWithParam<InterferenceCase> {};

TEST_P(Interference, TheFileIsToldAndNothingHalfMadeIsLeft)
{
    const InterferenceCase& c = GetParam();
    TempDir folder;
    write_picture(folder / "a.png");
    Launch launch{"", {"-c", "64", "a.png"}, folder.path(), "", -1, ""};
    launch.environment = c.environment;
    // start() sets this in the child, so the shim is loaded into the batch and not into the test
    // program.
    launch.environment.emplace_back("LD_PRELOAD", c.shim);
    // The sanitizer runtime wants to come first among the loaded libraries;
    // the preloaded shim comes before it, which is harmless here.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    // setenv replaces the whole variable, so the options already set for the test run are repeated
    // in front of the new one.
    launch.environment.emplace_back("ASAN_OPTIONS", std::string(asan_options != nullptr ? asan_options : "") +
                                                        ":verify_asan_link_order=0");
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.status, EXIT_NOT_ALL_CONVERTED) << outcome.err;
    EXPECT_TRUE(has_line(outcome.err, c.message)) << outcome.err;
    // An empty `output` means that the file must not exist, not that it exists without content.
    if (std::string(c.output).empty())
        EXPECT_FALSE(fs::exists(folder / "a-64c.png"));
    else
        EXPECT_EQ(slurp(folder / "a-64c.png"), c.output);
    EXPECT_TRUE(temporaries_left(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Interference, ::testing::ValuesIn(INTERFERENCE_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(Documented, FindPipedIntoTheBatchConvertsAFolderTree)
{
    TempDir folder;
    fs::create_directories(folder / "photos/2025 summer");
    fs::create_directory(folder / "converted");
    write_picture(folder / "photos/IMG_0001.png", 1);
    write_picture(folder / "photos/2025 summer/beach day.png", 2);
    // The shell needs the changed PATH to find colornet-batch. find writes one name a line, as
    // --files-from expects, so the space in "beach day.png" does no harm. The order in which find
    // lists them does not matter here, as the two results have different names.
    const Outcome outcome = run(Launch{"/bin/sh",
                                       {"-c", "find photos -name '*.png' | colornet-batch -o converted --files-from -"},
                                       folder.path(), "", -1, tools_first_on_path()});
    ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
    EXPECT_EQ(files_in(folder / "converted"),
              (std::vector<std::string>{"IMG_0001-256c.png", "beach day-256c.png"}));
}

// ---------------------------------------------------------------------------

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
    // A part of what standard error must hold, found anywhere in it, so most rows give only the
    // words that tell the mistake.
    const char* message;
};

// A value may start with a dash: in DitherNegative the -1 after -d is taken as its value and
// refused for its range, not as an unknown option. Combinations are refused whatever the values
// are, so even -r 0 beside --best is an error.
const UsageCase USAGE_CASES[] = {
    {"NoNames", {}, "no pictures named"},
    // Ranges and combinations are the library's to judge, in its words.
    {"ZeroColors", {"-c", "0", "a.png"}, "colors is 0, not 1..256"},
    {"TooManyColors", {"--colors=257", "a.png"}, "colors is 257, not 1..256"},
    {"ColorsNotANumber", {"-c", "64x", "a.png"}, "not '64x'"},
    {"SampleNotANumber", {"-s", "x1", "a.png"}, "sample factor must be a whole number, not 'x1'"},
    {"ZeroJobs", {"-j", "0", "a.png"}, "jobs must be a whole number from 1 to 1024, not '0'"},
    {"RefineAbove16", {"-r", "17", "a.png"}, "refine is 17, not 0..16"},
    {"RefineNotANumber", {"-r", "two", "a.png"}, "refinement passes must be a whole number, not 'two'"},
    {"DitherAbove100", {"--dither=101", "a.png"}, "dither is 101, not 0..100"},
    {"DitherNegative", {"-d", "-1", "a.png"}, "dither is -1, not 0..100"},
    {"BestWithSample", {"--best", "-s", "3", "a.png"}, "best sets the sample factor and the refinement itself"},
    {"BestWithRefine", {"-r2", "--best", "a.png"}, "best sets the sample factor and the refinement itself"},
    {"BestWithRefineZero", {"--best", "-r", "0", "a.png"}, "best sets the sample factor and the refinement itself"},
    {"BestAndFast", {"--fast", "--best", "a.png"}, "--best and --fast ask for opposite settings"},
    {"KeepAlphaWithValue", {"--keep-alpha=1", "a.png"}, "unknown option '--keep-alpha=1'"},
    // -Q MIN-TARGET or -Q TARGET: the form is the batch's to read, the
    // range and order the library's to judge.
    {"QualityReversed", {"-Q", "90-80", "a.png"}, "quality minimum 90 and target 80: not 0 <= minimum <= target <= 100"},
    {"QualityAbove100", {"-Q", "101", "a.png"}, "quality minimum 0 and target 101: not 0 <= minimum <= target <= 100"},
    {"QualityNegative", {"--quality=-5", "a.png"}, "quality must be MIN-TARGET or TARGET, whole numbers, not '-5'"},
    {"QualityNotANumber", {"-Q", "x", "a.png"}, "quality must be MIN-TARGET or TARGET, whole numbers, not 'x'"},
    {"QualityNoTarget", {"-Q60-", "a.png"}, "quality must be MIN-TARGET or TARGET, whole numbers, not '60-'"},
    {"QualityThreeParts", {"-Q", "10-20-30", "a.png"}, "not '10-20-30'"},
    {"QualityMissing", {"a.png", "--quality"}, "option '--quality' needs a value"},
    {"EffortAbove3", {"--effort", "4", "a.png"}, "effort is 4, not 0..3"},
    {"EffortNegative", {"--effort=-1", "a.png"}, "effort is -1, not 0..3"},
    {"EffortNotANumber", {"--effort", "max", "a.png"}, "effort must be a whole number, not 'max'"},
    {"StripWithValue", {"--strip=1", "a.png"}, "unknown option '--strip=1'"},
    {"SkipWithValue", {"--skip-if-larger=yes", "a.png"}, "unknown option '--skip-if-larger=yes'"},
    {"SuffixWithSlash", {"--suffix", "x/y", "a.png"}, "the suffix may not contain '/'"},
    {"UnknownOption", {"--output", "a.png"}, "unknown option '--output'"},
    // A flag takes no value: letters after it make another, unknown option.
    {"ForceWithLetters", {"-fx", "a.png"}, "unknown option '-fx'"},
    {"QuietWithLetters", {"-qz", "a.png"}, "unknown option '-qz'"},
    {"HelpWithLetters", {"-hf", "a.png"}, "unknown option '-hf'"},
    {"ForceWithValue", {"--force=yes", "a.png"}, "unknown option '--force=yes'"},
    {"MissingValue", {"a.png", "-c"}, "option '-c' needs a value"},
    {"MissingList", {"--files-from", "no-such-list.txt"}, "cannot read the list of names 'no-such-list.txt'"},
    // "-" is the one picture on standard input, written to standard output.
    {"PipeAndAName", {"-", "a.png"}, "'-' converts the one picture on standard input: give no other names with it"},
    {"PipeAndAList", {"--files-from", "list.txt", "-"}, "give no other names with it"},
    {"PipeTwice", {"-", "-c", "8", "-"}, "give no other names with it"},
    {"PipeIntoAFolder", {"-o", ".", "-"}, "'-' writes to standard output: -o and --suffix name files, not a pipe"},
    {"PipeWithASuffix", {"-", "--suffix=_x"}, "-o and --suffix name files, not a pipe"},
};

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, RefusedWithStatusTwoAndNothingWritten)
{
    TempDir folder;
    // A good picture is there, so the arguments are the only reason to refuse the run, and a batch
    // that went on regardless would leave a result to be seen.
    write_picture(folder / "a.png");
    const Outcome outcome = run_batch_in(folder.path(), GetParam().args);
    EXPECT_EQ(outcome.status, EXIT_BAD_USAGE);
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Try 'colornet-batch --help'."), std::string::npos);
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"a.png"});
}

INSTANTIATE_TEST_SUITE_P(Cases, BadUsage, ::testing::ValuesIn(USAGE_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// ---------------------------------------------------------------------------

TEST(Progress, OnlyOnATerminal)
{
    TempDir folder;
    write_picture(folder / "a.png", 1);
    write_picture(folder / "b.png", 2);
    // Standard error to a file: no updating line, only the summary.
    const Outcome plain = run_batch_in(folder.path(), {"a.png", "b.png"});
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("2 converted, 0 failed, 0 skipped"), std::string::npos) << plain.err;

    // Standard error to a terminal: the updating line counts up to 2/2.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // A new pseudo-terminal's other end can be opened only after it has been granted and unlocked.
    // O_NOCTTY in the two opens keeps it from becoming the controlling terminal of the test
    // program.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const std::string batch = batch_tool().string();
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(slave, 2) < 0 || chdir(folder.path().c_str()) != 0) _exit(126);
        // The plain run above has left both results in the folder, so without --force both
        // pictures would be skipped.
        execl(batch.c_str(), batch.c_str(), "--force", "a.png", "b.png", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Read while it runs, so a full terminal buffer never holds it up; the
    // read ends once the batch has closed the terminal.
    close(slave);
    std::string shown;
    std::array<char, 512> buffer{};
    // On Linux a read here fails once nothing holds the other end open, instead of returning 0;
    // the loop ends on either. The test's own copy of that end had to be closed first, or this
    // read would wait for ever.
    for (ssize_t got; (got = read(master, buffer.data(), buffer.size())) > 0;)
        shown.append(buffer.data(), static_cast<std::size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The carriage return goes back to the start of the line and the escape sequence clears it, so
    // each count is written over the one before. 2/2 is the last of them.
    EXPECT_NE(shown.find("\r\033[K2/2 done, 0 failed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("2 converted, 0 failed, 0 skipped"), std::string::npos) << shown;

    const Outcome quiet = run_batch_in(folder.path(), {"-q", "--force", "a.png", "b.png"});
    EXPECT_EQ(quiet.status, EXIT_ALL_CONVERTED);
    // With -q the summary goes too; standard error stays for failures.
    EXPECT_EQ(quiet.err, "");
}

// ---------------------------------------------------------------------------

struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    // 256 in a row without -c, which is the parser's default.
    int32_t colours;
    int32_t sample_factor;   // 0: not given
    // 0 stands for not given here as well.
    int32_t jobs;
    std::vector<std::string> files;
};

const ParseCase PARSE_CASES[] = {
    {"Attached", {"-c64", "a.png"}, 64, 0, 0, {"a.png"}},
    {"Separate", {"-c", "64", "-s", "3", "-j", "4", "a.png"}, 64, 3, 4, {"a.png"}},
    {"LongForms", {"--colors=2", "--sample", "30", "--jobs=1", "a", "b"}, 2, 30, 1, {"a", "b"}},
    {"OptionBetweenNames", {"a.png", "-c", "8", "b.png"}, 8, 0, 0, {"a.png", "b.png"}},
    {"DoubleDashEndsOptions", {"--", "-c", "--force"}, 256, 0, 0, {"-c", "--force"}},
};

class Parsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsing, ValuesAttachedOrSeparateAndOptionsAnywhere)
{
    const ParseCase& c = GetParam();
    // Called directly in the test program, without starting the batch, so the parsed values
    // themselves can be compared and not just their effect.
    const ParsedArguments parsed = parse_batch_arguments(c.args);
    // Ends the case here when the arguments are refused, since the options are worth comparing
    // only after a parse without error.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.colours, c.colours);
    EXPECT_EQ(parsed.options.sample_factor, c.sample_factor);
    EXPECT_EQ(parsed.options.jobs, c.jobs);
    EXPECT_EQ(parsed.options.files, c.files);
    // Matters most in the last row, where --force stands after "--": it has to be a file name
    // there and must not set the option.
    EXPECT_FALSE(parsed.options.force);
}

INSTANTIATE_TEST_SUITE_P(Cases, Parsing, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

}  // namespace

// ---------------------------------------------------------------------------
// Every PNG of the conformance suite but the corrupt ones, in one batch and
// each through a pipe ("-"): the batch converts them all, each result is the
// picture's own pixels where it has at most 256 distinct ones and at least
// MIN_PSNR dB close to them otherwise (as any_png_test measures it through
// the library), and the pipe gives the very bytes of the file.

namespace {

constexpr double MIN_PSNR = 20.0;

fs::path suite_dir()
{
    return shared_dir() / "corpus" / "pngsuite";
}

// The suite's file names, sorted: the corrupt ones (x...) or the others.
std::vector<std::string> suite_names(bool corrupt)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(suite_dir())) {
        const std::string name = entry.path().filename().string();
        // The comparison with `corrupt` picks either group with one condition: the names that
        // begin with x when it is true, all others when it is false. Files that are not PNGs
        // belong to neither.
        if (entry.path().extension() == ".png" && (name[0] == 'x') == corrupt) names.push_back(name);
    }
    // The directory is read in no fixed order; sorting gives every run the same arguments.
    std::sort(names.begin(), names.end());
    return names;
}

struct SuiteMode {
    const char* label;
    std::vector<std::string> options;
    // Has to agree with `options`: it tells how the source is decoded for the comparison, while -a
    // tells the batch.
    bool keep_alpha;
};

const SuiteMode SUITE_MODES[] = {
    {"AlphaDropped", {}, false},
    {"AlphaKept", {"-a"}, true},
};

}  // namespace

class SuiteFiles : public ::testing::TestWithParam<SuiteMode> {};

TEST_P(SuiteFiles, AllConvertCloseToTheirPixelsAndThePipeGivesTheFilesBytes)
{
    const SuiteMode& mode = GetParam();
    const std::vector<std::string> names = suite_names(false);
    // Without this a missing or half-unpacked suite would pass, as the loop below would have
    // little or nothing to check.
    ASSERT_GE(names.size(), 150u) << "conformance suite missing from " << suite_dir();
    TempDir folder;
    fs::create_directory(folder / "out");
    std::vector<std::string> args = mode.options;
    args.insert(args.end(), {"-j2", "-q", "-o", "out"});
    for (const std::string& name : names) {
        fs::copy_file(suite_dir() / name, folder / name);
        args.push_back(name);
    }
    const Outcome outcome = run_batch_in(folder.path(), args);
    EXPECT_EQ(outcome.status, EXIT_ALL_CONVERTED);
    // -q drops the summary but not failures, so an empty standard error means that no picture was
    // refused or skipped.
    EXPECT_EQ(outcome.err, "");

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string source_png = slurp(folder / name);
        const std::string written = slurp(folder / "out" / (fs::path(name).stem().string() + "-256c.png"));
        ASSERT_FALSE(written.empty());
        // The source is decoded with its alpha only where the mode keeps it.
        const RgbaPicture source = decode_rgba(source_png, mode.keep_alpha);
        // The result is decoded with its alpha in both modes, so transparency left in a picture
        // that should have lost it counts as a difference.
        const double psnr = rgba_psnr(source, decode_rgba(written, true));
        // Up to 256 different pixels fit the palette, so nothing may be lost: without any error
        // the ratio is infinite. With 257 or more some pixels have to change, and the lower bound
        // applies.
        if (distinct_pixels(source) <= 256)
            EXPECT_TRUE(std::isinf(psnr)) << psnr << " dB";
        else
            EXPECT_GE(psnr, MIN_PSNR);

        std::vector<std::string> piped = mode.options;
        piped.push_back("-");
        const Outcome through_pipe = run(Launch{"", piped, folder.path(), source_png, -1, ""});
        EXPECT_EQ(through_pipe.status, EXIT_ALL_CONVERTED);
        EXPECT_EQ(through_pipe.err, "");
        EXPECT_TRUE(through_pipe.out == written) << "the pipe's bytes differ from the file's";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SuiteFiles, ::testing::ValuesIn(SUITE_MODES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// Whatever cannot be converted from a file fails the same way through the
// pipe: status 1, the same words with "standard input" for the name, and
// not one byte on standard output.
TEST(Pipe, BadDataFailsAsTheFileDoesAndWritesNothing)
{
    TempDir folder;
    std::vector<std::string> names = suite_names(true);
    // Guards against a missing suite, which would leave only the four files made below.
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) fs::copy_file(suite_dir() / name, folder / name);
    // Opening the stream is what creates the file; nothing is written to it.
    std::ofstream(folder / "empty.png", std::ios::binary).flush();
    std::ofstream(folder / "text.png") << "only some text, not a picture at all\n";
    write_truncated(folder / "truncated.png");
    // Passes the check of the signature and then has no chunk to offer, so it reaches a later
    // failure than text.png does.
    std::ofstream(folder / "signature only.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
    names.insert(names.end(), {"empty.png", "text.png", "truncated.png", "signature only.png"});

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Outcome from_file = run_batch_in(folder.path(), {"-q", name});
        ASSERT_EQ(from_file.status, EXIT_NOT_ALL_CONVERTED);
        const std::string prefix = "colornet-batch: " + name + ": ";
        ASSERT_EQ(from_file.err.rfind(prefix, 0), 0u) << from_file.err;
        // The rest after the name, with its line break. As -q leaves only the failure, this is
        // everything else the run wrote on standard error.
        const std::string words = from_file.err.substr(prefix.size());

        const Outcome through_pipe = run(Launch{"", {"-"}, folder.path(), slurp(folder / name), -1, ""});
        EXPECT_EQ(through_pipe.status, EXIT_NOT_ALL_CONVERTED);
        // The whole of standard error is compared, and this run has no -q, so through a pipe a
        // failure is told in one message without a summary after it.
        EXPECT_EQ(through_pipe.err, "colornet-batch: standard input: " + words);
        EXPECT_TRUE(through_pipe.out.empty()) << through_pipe.out.size() << " bytes on standard output";
    }
}

// An interrupt that comes while the picture is converted ends the run with
// 128 + the signal and nothing on standard output.
TEST(Pipe, InterruptedWritesNothing)
{
    TempDir folder;
    // The last value is interrupt_pending. The interrupt is there before the program starts, so
    // unlike the tests that wait for a file in a folder this one does not depend on timing.
    const Outcome outcome = run(Launch{"", {"-"}, folder.path(), slurp(photo()), -1, "", false, {}, true});
    EXPECT_EQ(outcome.status, EXIT_SIGNAL_BASE + SIGINT) << outcome.err;
    EXPECT_EQ(outcome.err, "colornet-batch: interrupted: nothing written\n");
    EXPECT_TRUE(outcome.out.empty()) << outcome.out.size() << " bytes on standard output";
}

// A PNG is never read from or written to a terminal: bad usage, before
// anything is read.
TEST(Pipe, NeitherEndMayBeATerminal)
{
    for (const int terminal_end : {STDIN_FILENO, STDOUT_FILENO}) {
        SCOPED_TRACE(terminal_end == STDIN_FILENO ? "standard input" : "standard output");
        TempDir folder;
        fs::copy_file(photo(), folder / "in.png");
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        const std::string batch = batch_tool().string();
        const pid_t child = fork();
        if (child == 0) {
            // Only one end is the terminal in each round; the other is an ordinary file. So the
            // refusal can be due to that end alone, and the message has to name it.
            const int in = terminal_end == STDIN_FILENO ? slave : open((folder / "in.png").c_str(), O_RDONLY);
            const int out = terminal_end == STDOUT_FILENO ? slave
                                                          : open((folder / "out").c_str(), O_WRONLY | O_CREAT, 0666);
            const int err = open((folder / "err").c_str(), O_WRONLY | O_CREAT, 0666);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execl(batch.c_str(), batch.c_str(), "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The child has its own copy. Were this one left open, the read loop below would never see
        // the terminal closed and would not end.
        close(slave);
        // Should it read the terminal after all, it meets the end of its
        // input; should it write there, the output is read and shown: it
        // never waits for a person.
        if (terminal_end == STDIN_FILENO) {
            // Control-D, which a terminal in its usual line mode turns into the end of input.
            const char end_of_input = 4;
            ASSERT_EQ(write(master, &end_of_input, 1), 1);
        }
        std::string shown;
        std::array<char, 512> buffer{};
        for (ssize_t got; (got = read(master, buffer.data(), buffer.size())) > 0;)
            shown.append(buffer.data(), static_cast<std::size_t>(got));
        int status = 0;
        waitpid(child, &status, 0);
        close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_BAD_USAGE) << status;
        // The signature of a PNG holds these three letters. The message on standard error holds
        // them too, but that goes to a file and not to the terminal.
        EXPECT_EQ(shown.find("PNG"), std::string::npos) << "a PNG on the terminal";
        EXPECT_TRUE(has_line(slurp(folder / "err"), std::string("colornet-batch: '-' ") +
                                                        (terminal_end == STDIN_FILENO
                                                             ? "reads a PNG from standard input, which is a terminal"
                                                             : "writes a PNG to standard output, which is a terminal")))
            << slurp(folder / "err");
        EXPECT_EQ(slurp(folder / "out"), "");
    }
}

// ---------------------------------------------------------------------------
// The library's 1.3.0 settings as the batch gives them: a quality target
// with its minimum (-Q), never larger (--skip-if-larger), the colour chunks
// copied unless --strip or --fast, and the effort for a small file.

namespace {

enum class Input { Photo, Tiny, TwoColours, Flat, Missing };

// Writes `name` in `folder` as the kind says (Missing writes nothing).
void write_input(const fs::path& folder, const std::string& name, Input kind)
{
    if (kind == Input::Photo) fs::copy_file(photo(), folder / name);
    // 8 x 8 pixels of 64 colours: the palette alone outweighs the RGB file.
    if (kind == Input::Tiny) write_png(folder / name, PngFixture{});
    // One colour in 4 x 4 pixels: kept exactly, and the palette makes it grow.
    if (kind == Input::Flat)
        write_png(folder / name, PngFixture{.width = 4, .height = 4, .colour = [](uint32_t, uint32_t) {
                                                return Rgb{50, 60, 70};
                                            }});
    // Two colours, kept exactly (quality 100) at any colour count from 2.
    if (kind == Input::TwoColours)
        write_png(folder / name, PngFixture{.width = 64, .height = 48, .colour = [](uint32_t x, uint32_t y) {
                                                // Squares of 8 pixels in turn: (0, 0) gives 0 + 0,
                                                // even, the first colour; (8, 0) gives 1 + 0, odd,
                                                // the second; (8, 8) gives 2 and is the first again.
                                                return (x / 8 + y / 8) % 2 == 0 ? Rgb{200, 30, 40} : Rgb{10, 90, 220};
                                            }});
}

struct StatusCase {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, Input>> inputs;
    int status;
    std::vector<std::string> written;   // the results expected, beside the inputs
    // Each is the beginning of a line, as the numbers that follow depend on the library.
    std::vector<std::string> lines;     // the start of each line expected on standard error
    const char* summary;
};

// The rows also fix which status wins when several apply. A picture that fails for any other
// reason, such as a missing file, gives EXIT_NOT_ALL_CONVERTED; otherwise one below the quality
// minimum gives EXIT_QUALITY_TOO_LOW; only when neither occurs does one that is not smaller give
// EXIT_NOT_SMALLER. Pictures that converted do not change the status.
const StatusCase STATUS_CASES[] = {
    {"QualityOutOfReach", {"-c", "2", "-Q", "90-95"}, {{"photo.png", Input::Photo}}, EXIT_QUALITY_TOO_LOW, {},
     {"colornet-batch: photo.png: quality too low: quality "}, "0 converted, 1 failed, 0 skipped"},
    {"QualityOutOfReachBesideOneReached", {"-c", "2", "-Q", "90-95"},
     {{"photo.png", Input::Photo}, {"flags.png", Input::TwoColours}}, EXIT_QUALITY_TOO_LOW, {"flags-2c.png"},
     {"colornet-batch: photo.png: quality too low: quality "}, "1 converted, 1 failed, 0 skipped"},
    {"QualityOutOfReachBesideAMissingFile", {"-c", "2", "-Q", "90-95"},
     {{"photo.png", Input::Photo}, {"gone.png", Input::Missing}}, EXIT_NOT_ALL_CONVERTED, {},
     {"colornet-batch: photo.png: quality too low: quality ", "colornet-batch: gone.png: cannot read: "},
     "0 converted, 2 failed, 0 skipped"},
    {"NotSmaller", {"--skip-if-larger"}, {{"tiny.png", Input::Tiny}}, EXIT_NOT_SMALLER, {},
     {"colornet-batch: tiny.png: not smaller: the output would be "}, "0 converted, 0 failed, 1 skipped"},
    {"NotSmallerBesideASmallerPhoto", {"--skip-if-larger", "-j1"},
     {{"tiny.png", Input::Tiny}, {"photo.png", Input::Photo}}, EXIT_NOT_SMALLER, {"photo-256c.png"},
     {"colornet-batch: tiny.png: not smaller: the output would be "}, "1 converted, 0 failed, 1 skipped"},
    {"QualityOutranksNotSmaller", {"-c", "2", "-Q", "90-95", "--skip-if-larger"},
     {{"photo.png", Input::Photo}, {"flat.png", Input::Flat}, {"flags.png", Input::TwoColours}},
     EXIT_QUALITY_TOO_LOW, {"flags-2c.png"},
     {"colornet-batch: photo.png: quality too low: quality ", "colornet-batch: flat.png: not smaller: "},
     "1 converted, 1 failed, 1 skipped"},
    // -Q with one number has minimum 0: every picture is written.
    {"TargetAloneNeverRefuses", {"-c", "2", "-Q", "90"}, {{"photo.png", Input::Photo}}, EXIT_ALL_CONVERTED,
     {"photo-2c.png"}, {}, "1 converted, 0 failed, 0 skipped"},
    {"TinyWrittenWithoutTheOption", {}, {{"tiny.png", Input::Tiny}}, EXIT_ALL_CONVERTED, {"tiny-256c.png"}, {},
     "1 converted, 0 failed, 0 skipped"},
};

class RunStatus : public ::testing::TestWithParam<StatusCase> {};

// A file below the quality minimum or not smaller than its input is told
// with the library's words and leaves no file, and the run ends with the
// status documented for it when nothing else failed.
TEST_P(RunStatus, EachFileToldAndOnlyWholeResultsWritten)
{
    const StatusCase& c = GetParam();
    TempDir folder;
    std::vector<std::string> args = c.options;
    std::vector<std::string> expected_files;
    for (const auto& [name, kind] : c.inputs) {
        write_input(folder.path(), name, kind);
        // A missing input is still named on the command line but cannot be expected in the folder.
        if (kind != Input::Missing) expected_files.push_back(name);
        args.push_back(name);
    }
    const Outcome outcome = run_batch_in(folder.path(), args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line_between(outcome.err, line, "")) << outcome.err;
    EXPECT_NE(outcome.err.find(c.summary), std::string::npos) << outcome.err;
    expected_files.insert(expected_files.end(), c.written.begin(), c.written.end());
    std::sort(expected_files.begin(), expected_files.end());
    // Inputs and expected results are all there is: a refused picture leaves neither a result nor
    // a temporary file.
    EXPECT_EQ(files_in(folder.path()), expected_files);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunStatus, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// The details the library gives: the quality reached and the minimum, the
// two sizes.
TEST(RunStatus, TheLinesCarryTheLibrarysDetail)
{
    TempDir folder;
    write_input(folder.path(), "photo.png", Input::Photo);
    write_input(folder.path(), "tiny.png", Input::Tiny);
    const Outcome low = run_batch_in(folder.path(), {"-c", "2", "-Q", "90-95", "photo.png"});
    EXPECT_TRUE(has_line_between(low.err, "colornet-batch: photo.png: quality too low: quality ",
                                 " with 2 colours, below the minimum 90"))
        << low.err;
    const Outcome larger = run_batch_in(folder.path(), {"--skip-if-larger", "tiny.png"});
    // The size of the input is known and so is checked in full; the size the output would have had
    // stays open, as it lies between the two fixed parts.
    const std::string sizes = " bytes, the input is " + std::to_string(fs::file_size(folder / "tiny.png")) + " bytes";
    EXPECT_TRUE(has_line_between(larger.err, "colornet-batch: tiny.png: not smaller: the output would be ", sizes))
        << larger.err;
}

// Through a pipe the same statuses, and not one byte on standard output.
TEST(Pipe, QualityOutOfReachAndNotSmallerWriteNothing)
{
    TempDir folder;
    write_input(folder.path(), "tiny.png", Input::Tiny);
    // Two colours cannot bring the photo to the minimum of 90, as the same options show for a file
    // in RunStatus.
    const Outcome low = run(Launch{"", {"-c", "2", "-Q", "90-95", "-"}, folder.path(), slurp(photo()), -1, ""});
    EXPECT_EQ(low.status, EXIT_QUALITY_TOO_LOW);
    EXPECT_EQ(low.out, "");
    EXPECT_TRUE(has_line_between(low.err, "colornet-batch: standard input: quality too low: quality ",
                                 "below the minimum 90"))
        << low.err;
    const Outcome larger = run(Launch{"", {"--skip-if-larger", "-"}, folder.path(), slurp(folder / "tiny.png"), -1, ""});
    EXPECT_EQ(larger.status, EXIT_NOT_SMALLER);
    EXPECT_EQ(larger.out, "");
    EXPECT_NE(larger.err.find("colornet-batch: standard input: not smaller: "), std::string::npos) << larger.err;
    // A photo that gets smaller goes through as without the option.
    const Outcome smaller = run(Launch{"", {"--skip-if-larger", "-"}, folder.path(), slurp(photo()), -1, ""});
    EXPECT_EQ(smaller.status, EXIT_ALL_CONVERTED) << smaller.err;
    const Outcome plain = run(Launch{"", {"-"}, folder.path(), slurp(photo()), -1, ""});
    // For an output that is smaller the option must not change a byte. The second condition keeps
    // two empty outputs from passing as equal.
    EXPECT_TRUE(smaller.out == plain.out && !plain.out.empty());
}

// A quality target takes the fewest colours that reach it: fewer than the
// count on a photo, fewer again for a lower target, and the file keeps the
// colour count given as the cap.
TEST(Quality, ATargetOnAPhotoTakesFewerColours)
{
    TempDir folder;
    fs::copy_file(photo(), folder / "chelsea.png");
    std::vector<std::size_t> entries;
    for (const char* target : {"80", "60", "40"}) {
        SCOPED_TRACE(target);
        // A suffix for each target, such as -q80, gives the three runs results of their own. With
        // the default name the second run would find the first one's output and skip.
        const Outcome outcome = run_batch_in(folder.path(), {"-Q", target, "--suffix", std::string("-q") + target,
                                                             "chelsea.png"});
        ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
        // Three bytes an entry, so this is the number of colours in the palette. The entries at 0,
        // 1 and 2 belong to the targets 80, 60 and 40.
        entries.push_back(read_paletted(folder / (std::string("chelsea-q") + target + ".png")).palette.size() / 3);
    }
    EXPECT_LT(entries[0], 256U);
    EXPECT_LT(entries[1], entries[0]);
    EXPECT_LT(entries[2], entries[1]);
    EXPECT_GE(entries[2], 2U);
    // The cap: -c below what the target needs gives the cap, when the minimum is met.
    const Outcome capped = run_batch_in(folder.path(), {"-Q", "0-80", "-c", "8", "chelsea.png"});
    ASSERT_EQ(capped.status, EXIT_ALL_CONVERTED) << capped.err;
    // All 8 entries are used, 24 bytes: the target of 80 would take more, and a minimum of 0
    // cannot refuse the picture.
    EXPECT_EQ(read_paletted(folder / "chelsea-8c.png").palette.size(), 8U * 3);
}

// ---------------------------------------------------------------------------

// The colour chunks as libpng reads a file: which of them it holds and
// their values.
struct ColourChunks {
    uint32_t valid = 0;   // PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_sRGB | PNG_INFO_iCCP | PNG_INFO_pHYs
    // libpng's fixed point: the value times 100000, so a gamma of 0.45455 is 45455. Whole numbers
    // can be compared exactly.
    png_fixed_point gamma = 0;
    // In the order libpng gives them: x and y of the white point, then of red, green and blue.
    std::array<png_fixed_point, 8> chromaticities{};
    // -1 means no sRGB chunk. 0 would not do, as it is a valid intent, the perceptual one.
    int intent = -1;
    std::string profile;
    png_uint_32 x_resolution = 0;
    png_uint_32 y_resolution = 0;
    // -1 again for no chunk, since 0 is a valid value here too: it means that the unit is unknown.
    int unit = -1;
    // Compares every field. A field whose chunk is absent has to keep its initial value, so that a
    // file without any of these chunks equals ColourChunks{}.
    bool operator==(const ColourChunks&) const = default;
};

void PrintTo(const ColourChunks& c, std::ostream* os)
{
    *os << "chunks 0x" << std::hex << c.valid << std::dec << ", gamma " << c.gamma << ", intent " << c.intent
        << ", profile of " << c.profile.size() << " bytes, pHYs " << c.x_resolution << "x" << c.y_resolution << "/"
        << c.unit;
}

// Owns libpng's two structures, so that they are freed also when colour_chunks leaves by an
// exception.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Without an error function libpng uses its own, which ends in a longjmp to the place set by
    // setjmp. The empty function swallows warnings, which would otherwise be printed among the
    // test's output.
    PngReader() : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {}))
    {
        // Skipped when the first structure could not be made. `info` is then null as well, so the
        // caller needs to check only that one.
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
    // A copy would free the same structures a second time.
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

// Fills `c` from the file that `png` is set up to read. An error in libpng leaves this function by
// longjmp, so its locals must stay plain values: jumping over an object with a destructor is
// undefined behaviour. The caller has to have called setjmp before.
void chunks_of(png_structp png, png_infop info, ColourChunks& c)
{
    // Reads up to the start of the picture data, which is where these chunks must stand; the
    // pixels are not decoded.
    png_read_info(png, info);
    const uint32_t kinds = PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_sRGB | PNG_INFO_iCCP | PNG_INFO_pHYs;
    c.valid = png_get_valid(png, info, kinds);
    // Each value is fetched only where its bit is set, so the others keep the initial values that
    // the comparison relies on.
    if ((c.valid & PNG_INFO_gAMA) != 0) png_get_gAMA_fixed(png, info, &c.gamma);
    if ((c.valid & PNG_INFO_cHRM) != 0) {
        auto& v = c.chromaticities;
        png_get_cHRM_fixed(png, info, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    }
    if ((c.valid & PNG_INFO_sRGB) != 0) png_get_sRGB(png, info, &c.intent);
    if ((c.valid & PNG_INFO_iCCP) != 0) {
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 length = 0;
        png_get_iCCP(png, info, &name, &compression, &profile, &length);
        // libpng keeps the profile in memory of its own, which goes with the reader, so the bytes
        // are copied. The length is passed because a profile may hold zero bytes.
        c.profile.assign(reinterpret_cast<const char*>(profile), length);
    }
    if ((c.valid & PNG_INFO_pHYs) != 0) png_get_pHYs(png, info, &c.x_resolution, &c.y_resolution, &c.unit);
}

ColourChunks colour_chunks(const fs::path& file)
{
    ColourChunks c;
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (in == nullptr) throw std::runtime_error("cannot open " + file.string());
    PngReader reader;
    if (reader.info == nullptr) throw std::runtime_error("no memory for libpng");
    // Returns 0 at first and something else when libpng jumps back here after an error. The file
    // and the reader exist already, so the jump passes over no destructor and the throw then
    // releases both. Every libpng call that can fail on the file has to come after this line.
    if (setjmp(png_jmpbuf(reader.png)) != 0) throw std::runtime_error("libpng refused " + file.string());
    png_init_io(reader.png, in.get());
    chunks_of(reader.png, reader.info, c);
    return c;
}

// A PNG chunk: length, type, data and CRC.
std::string chunk(const std::string& type, const std::string& data)
{
    std::string bytes;
    // PNG writes numbers with the highest byte first: a length of 1 becomes 00 00 00 01. It counts
    // the data alone, not the type or the CRC.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((data.size() >> shift) & 0xff);
    bytes += type + data;
    // The CRC covers the type and the data but not the length; zlib's crc32 is the one PNG
    // prescribes.
    const std::string covered = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((crc >> shift) & 0xff);
    return bytes;
}

// A truecolour picture marked sRGB (perceptual), the chunk after IHDR.
void write_srgb_picture(const fs::path& file)
{
    write_picture(file, 5);
    std::string png = slurp(file);
    // The signature takes 8 bytes and the IHDR chunk 25: 4 for its length, 4 for its type, 13 of
    // data and 4 of CRC. The new chunk so starts at byte 33, before any palette or picture data,
    // as PNG demands of sRGB. Its one data byte is the intent, made with a count because the
    // literal "\0" would give an empty string.
    png.insert(8 + 25, chunk("sRGB", std::string(1, '\0')));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << png;
}

struct ChunkInput {
    const char* label;
    const char* suite_name;   // nullptr: the photo, or the sRGB fixture
    bool srgb_fixture;
    uint32_t expected;        // chunks libpng reads in the input
};

// Between them the rows put each of the five kinds of chunk into at least one input, with paletted
// as well as truecolour sources.
const ChunkInput CHUNK_INPUTS[] = {
    {"Gamma", "basn2c08.png", false, PNG_INFO_gAMA},
    {"PalettedGamma", "basn3p08.png", false, PNG_INFO_gAMA},
    {"GammaAndChromaticities", "ccwn2c08.png", false, PNG_INFO_gAMA | PNG_INFO_cHRM},
    {"GammaAndPixelSize", "cdun2c08.png", false, PNG_INFO_gAMA | PNG_INFO_pHYs},
    {"ProfileAndPixelSize", nullptr, false, PNG_INFO_iCCP | PNG_INFO_pHYs},
    {"Srgb", nullptr, true, PNG_INFO_sRGB},
};

class ColourChunkCopy : public ::testing::TestWithParam<ChunkInput> {};

// By default the result carries the input's colour chunks, read back by
// libpng with the same values; --strip and --fast drop every one.
TEST_P(ColourChunkCopy, ByDefaultAndNotWithStripOrFast)
{
    const ChunkInput& c = GetParam();
    TempDir folder;
    if (c.srgb_fixture)
        write_srgb_picture(folder / "in.png");
    else
        fs::copy_file(c.suite_name != nullptr ? suite_dir() / c.suite_name : photo(), folder / "in.png");
    const ColourChunks input = colour_chunks(folder / "in.png");
    // Makes sure that the input really holds the chunks named. Otherwise an input without any
    // would equal a result without any, and the copying would go untested.
    ASSERT_EQ(input.valid & c.expected, c.expected) << ::testing::PrintToString(input);

    // Each run's options, and whether the chunks are expected in its result. The last one shows
    // that an effort given beside --fast does not bring them back.
    const std::vector<std::pair<std::vector<std::string>, bool>> runs = {
        {{}, true}, {{"--effort", "3", "-c", "16"}, true}, {{"-a", "-Q", "0-90"}, true},
        {{"--strip"}, false}, {{"--fast"}, false}, {{"--fast", "--effort", "2"}, false}};
    for (const auto& [options, copied] : runs) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<std::string> args = options;
        // All runs write in-out.png, so each after the first needs --force to replace the result
        // of the one before.
        args.insert(args.end(), {"--force", "--suffix", "-out", "in.png"});
        const Outcome outcome = run_batch_in(folder.path(), args);
        ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
        const ColourChunks written = colour_chunks(folder / "in-out.png");
        if (copied) {
            EXPECT_EQ(written, input);
        } else {
            EXPECT_EQ(written, ColourChunks{});
            // colour_chunks looks at five kinds only. This goes through the whole list, so a text
            // or time chunk that stayed would be found as well.
            for (const Chunk& one : list_chunks(folder / "in-out.png"))
                EXPECT_TRUE(one.type == "IHDR" || one.type == "PLTE" || one.type == "IDAT" || one.type == "IEND")
                    << one.type;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourChunkCopy, ::testing::ValuesIn(CHUNK_INPUTS),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

// ---------------------------------------------------------------------------

constexpr char PYTHON[] = "/usr/bin/python3";

// Every effort writes the same palette and indices, which libpng and Pillow
// read back; above 0 the photo's file is no larger, and a palette of a few
// entries packs its rows into fewer bits a pixel.
TEST(Effort, SamePixelsEveryEffortNoLargerAbove0)
{
    TempDir folder;
    fs::copy_file(photo(), folder / "in.png");
    // Collects the path of each result without its extension. The script gets these and finds the
    // .png and the .rgba file of each side by side.
    std::string arguments;
    for (const char* colours : {"256", "4", "2"}) {
        SCOPED_TRACE(colours);
        std::vector<std::size_t> sizes;
        // The result at effort 0, against which the higher efforts of the same colour count are
        // compared. It and `sizes` start afresh with each count.
        Decoded first;
        for (int effort = 0; effort <= COLORNET_MAX_EFFORT; ++effort) {
            SCOPED_TRACE(effort);
            // For example -4e2 for 4 colours at effort 2, so all the results stay in the folder
            // together for the script at the end.
            const std::string suffix = std::string("-") + colours + "e" + std::to_string(effort);
            const Outcome outcome = run_batch_in(folder.path(), {"-c", colours, "--effort", std::to_string(effort),
                                                                 "--strip", "--suffix", suffix, "in.png"});
            ASSERT_EQ(outcome.status, EXIT_ALL_CONVERTED) << outcome.err;
            const fs::path written = folder / ("in" + suffix + ".png");
            EXPECT_EQ(standard_library_reading(written).messages, "");
            const Decoded result = read_paletted(written);
            sizes.push_back(fs::file_size(written));
            const int32_t entries = static_cast<int32_t>(result.palette.size() / 3);
            if (effort == 0) {
                first = result;
                // At effort 0 every pixel takes a whole byte, even with a palette of two entries.
                EXPECT_EQ(result.bit_depth, 8);
            } else {
                EXPECT_EQ(result.palette, first.palette);
                EXPECT_EQ(result.indices, first.indices);
                // The first size is the one at effort 0. A higher effort need not beat the one
                // just below it; it may only never be larger than that first file.
                EXPECT_LE(sizes.back(), sizes.front());
                // The fewest bits that can number the entries, out of the 1, 2, 4 and 8 PNG
                // allows: 2 entries need 1 bit, 4 need 2, and 256 need 8. With 4 entries a byte so
                // holds four pixels.
                EXPECT_EQ(result.bit_depth, entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8);
            }
            // What libpng reads, for Pillow to compare with.
            std::string rgba;
            for (const uint8_t index : result.indices) {
                // An index counts entries of three bytes: index 5 starts at byte 15. The alpha
                // added after it is always 255, since these runs do not keep any.
                rgba.append(reinterpret_cast<const char*>(result.palette.data() + 3 * index), 3);
                rgba += static_cast<char>(255);
            }
            std::ofstream(folder / ("in" + suffix + ".rgba"), std::ios::binary) << rgba;
            arguments.append(" ").append((folder / ("in" + suffix)).string());
        }
    }
    std::string probe = PYTHON;
    probe.append(" -c 'import PIL' 2>/dev/null");
    // Only the comparison with Pillow falls away here. The checks with libpng above have already
    // run, and a failure among them still counts.
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "Pillow is not installed";
    std::string command = PYTHON;
    command.append(" ").append(COLORNET_SOURCE_DIR).append("/tests/pillow_reads.py").append(arguments);
    command.append(" >").append((folder / "pillow.txt").string()).append(" 2>&1");
    // 0 only when the script itself ended with status 0. Its output and its errors both went to
    // pillow.txt, which is shown on a failure.
    EXPECT_EQ(std::system(command.c_str()), 0) << slurp(folder / "pillow.txt");
}

}  // namespace
