// The tool as users run it: banner, arguments, announcements, header
// report, refusals and the summary line, checked on stdout, the exit status
// and the files left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support.hpp"

namespace {

// The first and third banner lines must equal this string exactly. The line between them carries
// build text, so it is checked only by prefix, width and closing bar.
constexpr const char* BOX = "+----------------------------------------------------------------+";

// Returns the lines from index `from` to the end. The start is clamped to the number of lines, so
// a run that printed too little gives an empty vector and an ordinary comparison failure instead
// of an iterator past the end: 3 lines with `from` 5 yield nothing. Callers pass 3 to skip the
// banner.
std::vector<std::string> tail(const std::vector<std::string>& lines, std::size_t from)
{
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
}

}  // namespace

// Without arguments the tool still exits with 1, and the usage text takes the place of an error
// line: three banner lines plus one usage line make the four expected.
TEST(Banner, NoArgumentsPrintsBannerAndUsage)
{
    TempDir dir;
    const RunResult run = run_tool(dir.path(), {});
    EXPECT_EQ(run.status, 1);
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], BOX);
    EXPECT_EQ(lines[2], BOX);
    EXPECT_EQ(lines[1].size(), 66u);
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The text
    // after "Build: " is left open.
    EXPECT_EQ(lines[1].rfind("| PNG->PNG Colornet method by Orvik, Build: ", 0), 0u);
    EXPECT_EQ(lines[1].back(), '|');
    EXPECT_EQ(lines[3], "Usage: " + tool_path().string() + " pic[.png] [count] [sFactor]");
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// The two runs share one folder on purpose. The first leaves photo0.png behind, so the second has
// to pick the next free number and write photo1.png; with a fresh folder per run that numbering
// would go untested.
TEST(Run, SuccessfulRunPrintsEveryLineInOrder)
{
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{.width = 64, .height = 48});
    const RunResult run = run_tool(dir.path(), {"photo.png"});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> expected = {
        "Requested color count = 256",
        "Now loading 'photo.png'...",
        "   PNG_width = 64  PNG_height = 48 ",
        "   PNG_bit_depth = 8, PNG_interlace_type = 0 ",
        "   PNG_num_palette = 0 ",
        "   PNG_color_type = 2",
        "   PNG_color_type = PNG_COLOR_TYPE_RGB",
        "channels = 3;",
        "Png is 64x48-0c",
        "",
        "Quantizing...",
        "Sorting palette...",
        "Making PNG... written",
        "Colornet method, photo0.png, sFactor= 15, 256 colors saved.",
    };
    EXPECT_EQ(tail(run.lines(), 3), expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"photo.png", "photo0.png"}));

    // The name is given without its extension this time. The announcement must repeat it as typed,
    // while the file opened is photo.png.
    const RunResult again = run_tool(dir.path(), {"photo", "16", "3"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(has_line(again, "Now loading 'photo'..."));
    EXPECT_EQ(last_line(again), "Colornet method, photo1.png, sFactor= 3, 16 colors saved.");
    const Decoded written = read_paletted(dir / "photo1.png");
    // The palette is held as three bytes a colour, so 16 colours make 48 bytes.
    EXPECT_EQ(written.palette.size(), 16u * 3);
}

// Both arguments are kept as raw text because the conversion is what is under test; the two
// numbers are what the tool must report after converting and clamping.
struct ArgumentCase {
    const char* count;
    const char* sfactor;
    int expected_count;
    int expected_sfactor;
};

// An sFactor ends up within 1..30: text without digits counts as 0 and rises to 1, and 31 drops to
// 30. Trailing letters are ignored ("7x" is 7), leading blanks and a plus sign are accepted, and
// "0016" is decimal 16, not octal 14. The value 4294967297 is 2^32 + 1: cut to 32 bits it would
// become 1, so expecting 30 shows that large input must saturate and not wrap.
const ArgumentCase ARGUMENT_CASES[] = {
    {"256", "0", 256, 1},          {"256", "-5", 256, 1},        {"256", "abc", 256, 1},
    {"256", "31", 256, 30},        {"256", "1000", 256, 30},     {"256", "7x", 256, 7},
    {" \t+12", "  9", 12, 9},      {"1", "30", 1, 30},           {"256", "4294967297", 256, 30},
    {"256", "-99999999999", 256, 1}, {"0016", "+2", 16, 2},
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << '"' << c.count << "\" \"" << c.sfactor << '"';
}

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each value is checked twice where it matters: the count in the announcement and in the size of
// the written palette, the sFactor in the summary line.
TEST_P(Arguments, AreConvertedAndClamped)
{
    const ArgumentCase& c = GetParam();
    TempDir dir;
    write_png(dir / "pic.png", PngFixture{.width = 20, .height = 20});
    const RunResult run = run_tool(dir.path(), {"pic.png", c.count, c.sfactor});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has_line(run, "Requested color count = " + std::to_string(c.expected_count)));
    EXPECT_EQ(last_line(run), "Colornet method, pic0.png, sFactor= " + std::to_string(c.expected_sfactor) +
                                  ", " + std::to_string(c.expected_count) + " colors saved.");
    EXPECT_EQ(read_paletted(dir / "pic0.png").palette.size(), 3u * c.expected_count);
}

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, ::testing::ValuesIn(ARGUMENT_CASES));

// Unlike sFactor, the count is not clamped: 0 and 257 are refused, and "abc" is refused too
// instead of falling back to a default. This plain test can share the name `Arguments` with the
// parameterised suite because that one is registered as "Cases/Arguments".
TEST(Arguments, CountOutsideRangeIsRefusedBeforeTheAnnouncement)
{
    for (const char* text : {"0", "abc", "257", "-1", "99999999999"}) {
        TempDir dir;
        write_png(dir / "pic.png", PngFixture{});
        const RunResult run = run_tool(dir.path(), {"pic.png", text});
        EXPECT_EQ(run.status, 1) << text;
        const auto lines = run.lines();
        // Three banner lines, a blank one and the error make five, which leaves no room for the
        // "Requested color count" line. The assertion also guards the indexing below.
        ASSERT_EQ(lines.size(), 5u) << run.out;
        EXPECT_EQ(lines[3], "");
        EXPECT_EQ(lines[4], "=== Error: color count must be 1..256!");
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"pic.png"});
    }
}

// The missing file is reported in two steps, a plain "file not found" line and then the closing
// error after a blank line. The announcement shows the name without an added ".png".
TEST(Loading, MissingFileEndsWithNoPngFound)
{
    TempDir dir;
    const RunResult run = run_tool(dir.path(), {"absent"});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> expected = {"Requested color count = 256", "Now loading 'absent'...",
                                               "file not found", "", "=== Error: No PNG found!"};
    EXPECT_EQ(tail(run.lines(), 3), expected);
}

struct NameCompletionCase {
    const char* argument;
    const char* file_on_disk;
};

// A name without a dot gets ".png"; any dot, even in a folder part, keeps it as it is.
const NameCompletionCase NAME_COMPLETION_CASES[] = {
    {"photo", "photo.png"},
    {"photo.bmp", "photo.bmp"},
    {"my.pic", "my.pic"},
    {"old.pics\\photo", "old.pics\\photo"},
};

void PrintTo(const NameCompletionCase& c, std::ostream* os)
{
    *os << c.argument;
}

class NameCompletion : public ::testing::TestWithParam<NameCompletionCase> {};

// The folder holds just the one file, so a zero exit status means that the tool arrived at exactly
// that name. The content is a PNG whatever the extension says. Where the backslash is no path
// separator, "old.pics\photo" is a single file name, and its dot still prevents the completion.
TEST_P(NameCompletion, OpensTheExpectedFile)
{
    TempDir dir;
    write_png(dir / GetParam().file_on_disk, PngFixture{});
    const RunResult run = run_tool(dir.path(), {GetParam().argument});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has_line(run, std::string("Now loading '") + GetParam().argument + "'..."));
}

INSTANTIATE_TEST_SUITE_P(Cases, NameCompletion, ::testing::ValuesIn(NAME_COMPLETION_CASES));

// The limit applies to the completed name: 127 letters plus ".png" give 131 characters and pass,
// while 128 letters reach 132 whether the extension is added or typed.
TEST(Loading, OverlongNamesAreRefused)
{
    TempDir dir;
    const std::string fits_exactly = std::string(127, 'n');          // 131 with ".png"
    write_png(dir / (fits_exactly + ".png"), PngFixture{});
    EXPECT_EQ(run_tool(dir.path(), {fits_exactly}).status, 0);

    // Neither file exists, so the message also shows that the length is checked before the file is
    // looked for. The announcement comes first and prints the long name in full.
    for (const std::string& name : {std::string(128, 'n'), std::string(128, 'n') + ".png"}) {
        const RunResult run = run_tool(dir.path(), {name});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(has_line(run, "Now loading '" + name + "'...")) << name.size();
        EXPECT_EQ(last_line(run), "=== Error: input name too long!");
    }
}

// One run with its expected outcome. `expected_line` shows how far the run got before it ended,
// for example that the header report was printed before a refusal.
struct LimitCase {
    const char* name;
    PngFixture fixture;            // written when header_only is false
    bool header_only;              // an IHDR with fixture's size and colour type and a short IDAT
    std::vector<std::string> args;
    int status;
    const char* expected_line;     // somewhere on stdout
    const char* expected_stderr;   // a part of stderr; "" when stderr must stay empty
    const char* expected_last_line;
};

// The row limit is tested on both sides, 2048 and 2049. For the size limit, 349526 x 2048 x 3 is
// 2147487744, which is 4097 above 2^31 - 1; one column fewer would fit. The last case needs
// 4800000000 bytes, which a 32-bit product would wrap to 505032704, seemingly within the limit,
// and the run would then end with the height message instead.
const LimitCase LIMIT_CASES[] = {
    {"tallest", PngFixture{.width = 3, .height = 2048}, false, {"in.png", "8"}, 0, "channels = 3;", "",
     "Colornet method, in0.png, sFactor= 15, 8 colors saved."},
    {"tooTall", PngFixture{.width = 3, .height = 2049}, false, {"in.png"}, 1, "channels = 3;", "",
     "=== Error: png height > MAXHI!"},
    // 2048 x 349526 x 3 bytes is just over 2^31 - 1; the header alone says so.
    {"tooManyBytes", PngFixture{.width = 349526, .height = 2048, .color_type = 2}, true, {"in.png"}, 1,
     "   PNG_width = 349526  PNG_height = 2048 ", "", "=== Error: no mem!"},
    // A claim that fits the limit is allocated but never filled: the data is missing.
    {"missingData", PngFixture{.width = 100000, .height = 2048, .color_type = 6}, true, {"in.png"}, 1,
     "   PNG_width = 100000  PNG_height = 2048 ", "libpng error: ", "=== Error: There was a problem reading the file!"},
    // Too many rows and too many bytes at once: the size is checked first.
    {"tooTallAndTooManyBytes", PngFixture{.width = 400000, .height = 4000, .color_type = 2}, true, {"in.png"}, 1,
     "   PNG_width = 400000  PNG_height = 4000 ", "", "=== Error: no mem!"},
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, RowLimitAndSizeLimit)
{
    const LimitCase& c = GetParam();
    TempDir dir;
    // Header-only files let a case claim hundreds of megabytes without the test having to produce
    // the pixels.
    if (c.header_only)
        write_header_only_png(dir / "in.png", c.fixture.width, c.fixture.height, c.fixture.color_type);
    else
        write_png(dir / "in.png", c.fixture);
    const RunResult run = run_tool(dir.path(), c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_TRUE(has_line(run, c.expected_line)) << run.out;
    // Searching for an empty string succeeds in any text, so the empty expectation needs an exact
    // comparison of its own.
    if (*c.expected_stderr == '\0') {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.expected_stderr), std::string::npos) << run.err;
    }
    EXPECT_EQ(last_line(run), c.expected_last_line);
    // An output file must exist exactly when the run succeeded; a refused run may not leave a
    // partial one.
    EXPECT_EQ(fs::exists(dir / "in0.png"), c.status == 0);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores, so the `name` fields must keep to these and be unique within the table.
INSTANTIATE_TEST_SUITE_P(Loading, Limits, ::testing::ValuesIn(LIMIT_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A picture format with the report and exit status it must lead to. For a refused picture the
// expected lines include the blank line and the error.
struct KindCase {
    const char* name;
    PngFixture fixture;
    std::vector<std::string> expected_tail;   // the lines from the colour type name on
    int status;
};

// Alpha, 16-bit samples and interlacing are accepted for RGB pictures; palette and grey pictures
// are refused. The last case is the subtle one: it is RGB with three channels, yet its five
// suggested palette entries appear as "-5c" and lead to a refusal, whereas the accepted pictures
// all show "-0c".
const KindCase KIND_CASES[] = {
    {"rgba", PngFixture{.color_type = 6},
     {"   PNG_color_type = PNG_COLOR_TYPE_RGB_ALPHA", "channels = 3;", "Png is 8x8-0c"}, 0},
    {"rgb16", PngFixture{.color_type = 2, .bit_depth = 16},
     {"   PNG_color_type = PNG_COLOR_TYPE_RGB", "channels = 3;", "Png is 8x8-0c"}, 0},
    {"interlaced", PngFixture{.color_type = 2, .interlaced = true},
     {"   PNG_color_type = PNG_COLOR_TYPE_RGB", "channels = 3;", "--- interlaced!", "Png is 8x8-0c"}, 0},
    {"palette16", PngFixture{.width = 100, .height = 80, .color_type = 3, .palette_entries = 16},
     {"   PNG_color_type = PNG_COLOR_TYPE_PALETTE", "num_palette = 16", "Png is 100x80-16c", "",
      "=== Error: Not an RGB picture!"}, 1},
    {"palette4bit", PngFixture{.color_type = 3, .bit_depth = 4, .palette_entries = 9},
     {"   PNG_color_type = PNG_COLOR_TYPE_PALETTE", "num_palette = 9", "Png is 8x8-9c", "",
      "=== Error: Not an RGB picture!"}, 1},
    {"grey", PngFixture{.color_type = 0},
     {"   PNG_color_type = PNG_COLOR_TYPE_GRAY", "num_palette = 0", "Png is 8x8-0c", "",
      "=== Error: Not an RGB picture!"}, 1},
    {"grey1bit", PngFixture{.color_type = 0, .bit_depth = 1, .interlaced = true},
     {"   PNG_color_type = PNG_COLOR_TYPE_GRAY", "num_palette = 0", "--- interlaced!", "Png is 8x8-0c", "",
      "=== Error: Not an RGB picture!"}, 1},
    {"greyalpha16", PngFixture{.color_type = 4, .bit_depth = 16},
     {"   PNG_color_type = PNG_COLOR_TYPE_GRAY_ALPHA", "num_palette = 0", "Png is 8x8-0c", "",
      "=== Error: Not an RGB picture!"}, 1},
    {"rgbsuggested", PngFixture{.color_type = 2, .palette_entries = 5},
     {"   PNG_color_type = PNG_COLOR_TYPE_RGB", "channels = 3;", "Png is 8x8-5c", "",
      "=== Error: Not an RGB picture!"}, 1},
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class PictureKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(PictureKinds, ReportAndOutcome)
{
    const KindCase& c = GetParam();
    TempDir dir;
    write_png(dir / "in.png", c.fixture);
    const RunResult run = run_tool(dir.path(), {"in.png"});
    EXPECT_EQ(run.status, c.status) << run.out;
    const auto lines = run.lines();
    // 3 + 2 + 4 lines come first, so the colour type name has the zero-based index 9. A line added
    // to the banner or the report moves it.
    const std::size_t type_name = 9;   // banner, two announcements, four report lines
    ASSERT_GT(lines.size(), type_name);
    // Only as many lines as the case lists are taken, because a successful run goes on with its
    // quantizing lines. The end is clipped to the output, so a run that stops early fails the
    // comparison and is not read past its end.
    std::vector<std::string> got(lines.begin() + type_name,
                                 lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), type_name + c.expected_tail.size())));
    EXPECT_EQ(got, c.expected_tail) << run.out;
    // The report must give the depth and interlacing stored in the file, such as 16 bits for
    // "rgb16", even though the picture is processed further.
    EXPECT_TRUE(has_line(run, "   PNG_bit_depth = " + std::to_string(c.fixture.bit_depth) + ", PNG_interlace_type = " +
                                  std::to_string(c.fixture.interlaced ? 1 : 0) + " "));
    EXPECT_EQ(fs::exists(dir / "in0.png"), c.status == 0);
    // The pixel comparison needs in0.png, which a refused run does not write.
    if (c.status == 0) {
        EXPECT_EQ(count_non_nearest(read_truecolour(dir / "in.png"), read_paletted(dir / "in0.png")), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureKinds, ::testing::ValuesIn(KIND_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Loading, NotAPngEndsWithTheLibraryLineAndOneErrorLine)
{
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(dir / "text.png") << "this is not a picture\n";
    const RunResult run = run_tool(dir.path(), {"text.png"});
    EXPECT_EQ(run.status, 1);
    // Only the library's prefix is required, so the test does not depend on the wording of its
    // message.
    EXPECT_EQ(run.err.rfind("libpng error: ", 0), 0u) << run.err;
    const auto lines = run.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "=== Error: There was a problem reading the file!");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"text.png"});
}

// A memory shortage once the palette is sorted, as the mapping starts: the
// colour cache's own shortage has a message of its own, any other the
// allocator's. The preloaded shim makes just that allocation fail; the run
// ends before an output is created.
struct MappingShortageCase {
    const char* name;
    // Handed to the shim in COLORNET_SHORT_OF to select the allocation that fails.
    const char* short_of;
    const char* error_line;
};

void PrintTo(const MappingShortageCase& c, std::ostream* os)
{
    *os << c.name;
}

class MappingShortage : public ::testing::TestWithParam<MappingShortageCase> {};

// The expected lines go from "Sorting palette..." straight to the blank line and the error,
// without "Making PNG...", and the folder still holds only the input. Together they pin the
// failure between sorting and creating the output.
TEST_P(MappingShortage, EndsWithItsOwnMessage)
{
    const MappingShortageCase& c = GetParam();
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{.width = 40, .height = 30});
    // `getenv` returns null when the variable is unset, and building a string from null is
    // undefined, hence the fallback to "" below. The caller's own options are kept and the extra
    // one is appended: AddressSanitizer otherwise stops at startup when a preloaded library comes
    // ahead of its runtime.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    const RunResult run = run_tool_with_env(
        dir.path(), {"photo.png"},
        {std::string("LD_PRELOAD=") + COLORNET_MAPPING_SHORTAGE_SHIM, std::string("COLORNET_SHORT_OF=") + c.short_of,
         std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> expected = {"Quantizing...", "Sorting palette...", "", c.error_line};
    const auto lines = run.lines();
    // This must come before the subtraction below, which is unsigned: 3 lines minus 4 would wrap
    // to a huge index.
    ASSERT_GE(lines.size(), expected.size()) << run.out;
    EXPECT_EQ(tail(lines, lines.size() - expected.size()), expected) << run.out << run.err;
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"photo.png"});
}

// The same moment of failure with two different messages: the colour cache reports its own
// shortage, the mapping job's goes through the general allocator message.
const MappingShortageCase MAPPING_SHORTAGE_CASES[] = {
    {"colour_cache", "colour_cache", "=== Error: no mem for the colour cache!"},
    {"mapping_job", "mapping_job", "=== Error: out of memory in xalloc!"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MappingShortage, ::testing::ValuesIn(MAPPING_SHORTAGE_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
