// Output naming and writing: the first free name, nothing existing ever
// touched, the written file's chunk layout, and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "pngio/pngio.hpp"
#include "support.hpp"

namespace {

void touch(const fs::path& file, const std::string& text = "keep me")
{
    std::ofstream(file) << text;
}

}  // namespace

struct NameCase {
    const char* input_file;   // created, with its folders
    const char* argument;
    const char* expected_output;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.argument;
}

const NameCase NAME_CASES[] = {
    {"photo.png", "photo.png", "photo0.png"},
    {"picture.png", "picture.png", "picture0.png"},
    {"landscape.png", "landscape.png", "TMP_0.png"},
    {"photo.png", "photo", "photo0.png"},
    {"a.b.png", "a.b.png", "a0.png"},
    {"pics/photo.png", "pics/photo.png", "TMP_0.png"},
    {"a/b.png", "a/b.png", "a/b0.png"},
    {"a\\b.png", "a\\b.png", "a\\b0.png"},
    {"old.pics/photo", "old.pics/photo", "old0.png"},
    {"old.pics\\photo", "old.pics\\photo", "old0.png"},
    {".hidden.png", ".hidden.png", "0.png"},
};

class OutputName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OutputName, FirstFreeName)
{
    const NameCase& c = GetParam();
    TempDir dir;
    fs::create_directories((dir / c.input_file).parent_path());
    write_png(dir / c.input_file, PngFixture{});
    const RunResult run = run_tool(dir.path(), {c.argument, "4"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run), std::string("Colornet method, ") + c.expected_output + ", sFactor= 15, 4 colors saved.");
    EXPECT_EQ(read_paletted(dir / c.expected_output).palette.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputName, ::testing::ValuesIn(NAME_CASES));

TEST(OutputName, EmptyBaseFromAParentFolder)
{
    TempDir dir;
    fs::create_directory(dir / "sub");
    write_png(dir / "photo.png", PngFixture{});
    const RunResult run = run_tool(dir / "sub", {"../photo.png", "4"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir / "sub" / "0.png"));
}

TEST(OutputName, TakenNamesAreSkippedAndLeftAlone)
{
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{});
    touch(dir / "photo0.png");
    fs::create_symlink("nowhere", dir / "photo1.png");              // dangling: still taken
    touch(dir / "photo2.png");
    fs::permissions(dir / "photo2.png", fs::perms::none);           // unreadable: still taken
    fs::create_directory(dir / "photo3.png");
    const auto before = folder_digest(dir.path());

    const RunResult run = run_tool(dir.path(), {"photo.png", "4"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run), "Colornet method, photo4.png, sFactor= 15, 4 colors saved.");
    auto after = folder_digest(dir.path());
    after.erase(std::remove_if(after.begin(), after.end(), [](const auto& e) { return e.first == "photo4.png"; }),
                after.end());
    EXPECT_EQ(before, after);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OutputName, LongerNumbersSwitchToTmp)
{
    TempDir dir;
    write_png(dir / "picture.png", PngFixture{});
    for (int n = 0; n < 10; ++n) touch(dir / ("picture" + std::to_string(n) + ".png"));
    const RunResult run = run_tool(dir.path(), {"picture.png", "4"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run), "Colornet method, TMP_10.png, sFactor= 15, 4 colors saved.");
}

TEST(OutputName, HundredthNameAndNoFreeSlot)
{
    TempDir dir;
    // Large enough to be mapped in the background: the error exit comes
    // while mapping threads are still at work.
    write_png(dir / "photo.png", PngFixture{.width = 400, .height = 300});
    for (int n = 0; n < 99; ++n) touch(dir / ("photo" + std::to_string(n) + ".png"));
    const RunResult last = run_tool(dir.path(), {"photo.png", "4"});
    ASSERT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(last_line(last), "Colornet method, photo99.png, sFactor= 15, 4 colors saved.");

    const auto before = folder_digest(dir.path());
    const RunResult full = run_tool(dir.path(), {"photo.png", "4"});
    EXPECT_EQ(full.status, 1);
    const auto lines = full.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Making PNG... ");
    EXPECT_EQ(lines.back(), "=== Error: no free name slot!");
    EXPECT_EQ(folder_digest(dir.path()), before);
}

TEST(Writing, FolderNotWritable)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{});
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const auto before = folder_digest(dir.path());
    const RunResult run = run_tool_as(dir.path(), {"photo.png"}, 65534);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(last_line(run), "=== Error: writethePNG: open failed: 'photo0.png'!");
    EXPECT_EQ(run.err, "photo0.png: Permission denied\n");
    EXPECT_EQ(folder_digest(dir.path()), before);
}

TEST(Writing, WrittenFileLayout)
{
    TempDir dir;
    // Large enough for several IDAT chunks even after compression.
    write_png(dir / "noise.png", PngFixture{.width = 300, .height = 200, .colour = [](uint32_t x, uint32_t y) {
                  const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
                  return Rgb{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
              }});
    const RunResult run = run_tool(dir.path(), {"noise.png", "200", "1"});
    ASSERT_EQ(run.status, 0) << run.out;
    const auto chunks = list_chunks(dir / "noise0.png");
    ASSERT_GE(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "PLTE");
    EXPECT_EQ(chunks[1].length, 600u);
    for (std::size_t k = 2; k + 1 < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].type, "IDAT");
        if (k + 2 < chunks.size()) EXPECT_EQ(chunks[k].length, 8192u);
        else EXPECT_LE(chunks[k].length, 8192u);
    }
    EXPECT_EQ(chunks.back().type, "IEND");
    const Decoded out = read_paletted(dir / "noise0.png");
    EXPECT_EQ(out.color_type, 3);
    EXPECT_EQ(out.bit_depth, 8);
    EXPECT_EQ(out.interlace, 0);
    EXPECT_EQ(count_non_nearest(read_truecolour(dir / "noise.png"), out), 0u);
}

TEST(Writing, InterlacedInputGivesAPlainOutputLikeItsTwin)
{
    TempDir dir;
    write_png(dir / "plain.png", PngFixture{.width = 61, .height = 33});
    write_png(dir / "adam.png", PngFixture{.width = 61, .height = 33, .interlaced = true});
    ASSERT_EQ(run_tool(dir.path(), {"plain.png", "32", "1"}).status, 0);
    ASSERT_EQ(run_tool(dir.path(), {"adam.png", "32", "1"}).status, 0);
    const Decoded plain = read_paletted(dir / "plain0.png");
    const Decoded adam = read_paletted(dir / "adam0.png");
    EXPECT_EQ(adam.interlace, 0);
    EXPECT_EQ(plain.palette, adam.palette);
    EXPECT_EQ(plain.indices, adam.indices);
}

// The writer's two outputs give the same bytes, and the reader, from a
// buffer, gives back the indices and the palette written: odd sizes, few
// and many entries, rows that come in as the writer asks for them.
TEST(Writing, MemoryAndFileGiveTheSameBytesAndReadBack)
{
    struct Case {
        int32_t width, height, entries;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{13, 7, 5}, Case{300, 41, 256}}) {
        std::vector<uint8_t> indices(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
        for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<uint8_t>(k * 7919 % c.entries);
        std::vector<uint8_t> palette(PALETTE_BYTES, 0);
        for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(c.entries); ++k) palette[k] = static_cast<uint8_t>(k * 37 + 11);
        const PalettedPicture picture{.width = c.width, .height = c.height, .indices = indices.data(),
                                      .palette = palette.data(), .entries = c.entries};
        int32_t rows_asked = 0;
        const RowSource rows{[](void* asked, int32_t row_count) {
                                 *static_cast<int32_t*>(asked) = row_count;
                                 return true;
                             },
                             &rows_asked};
        MemoryOutput memory;
        Failure failure;
        ASSERT_EQ(write_png(PngOutput{.memory = &memory}, picture, rows, MessageSink{}, failure), Status::Ok)
            << failure.detail.data();
        const std::string in_memory(reinterpret_cast<const char*>(memory.data), memory.size);
        std::free(memory.data);
        EXPECT_EQ(rows_asked, c.height);

        TempDir dir;
        std::FILE* file = std::fopen((dir / "out.png").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(write_png(PngOutput{.file = file}, picture, {}, MessageSink{}, failure), Status::Ok);
        std::fclose(file);
        EXPECT_EQ(slurp(dir / "out.png"), in_memory) << c.width << "x" << c.height;

        DecodedPicture back;
        ASSERT_EQ(read_png(PngInput{.data = reinterpret_cast<const uint8_t*>(in_memory.data()), .size = in_memory.size()},
                           {}, MessageSink{}, back, failure),
                  Status::Ok)
            << failure.detail.data();
        EXPECT_EQ(back.channels, 1);
        EXPECT_EQ(back.header.num_palette, c.entries);
        EXPECT_TRUE(std::equal(indices.begin(), indices.end(), back.pixels.get()));
        EXPECT_TRUE(std::equal(palette.begin(), palette.begin() + 3 * c.entries, back.palette.begin()));
    }
}

TEST(Writing, FullDiskIsAWriteError)
{
    // Small enough to sit in the stream's buffer until the flush, and large
    // enough to fail inside the library.
    for (int32_t side : {4, 400}) {
        std::vector<uint8_t> indices(static_cast<std::size_t>(side) * side);
        const std::vector<uint8_t> palette(PALETTE_BYTES, 9);
        for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = static_cast<uint8_t>(k * 7919 % 251);
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        Failure failure;
        const PalettedPicture picture{.width = side, .height = side, .indices = indices.data(),
                                      .palette = palette.data(), .entries = 256};
        EXPECT_EQ(write_png(PngOutput{.file = full}, picture, {}, MessageSink{}, failure), Status::IoError) << side;
        EXPECT_STRNE(failure.detail.data(), "") << side;
        std::fclose(full);
    }
}

namespace {

Rgb noise(uint32_t x, uint32_t y)
{
    const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
    return Rgb{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}

}  // namespace

// A write that fails once the output exists: the partly written file goes,
// and only that one; the error line and the status stay those of the fault.
// The fault is a file size limit below the output's size, which makes the
// system refuse the write as on a full disk.
struct WriteFaultCase {
    const char* name;
    uint32_t side_x, side_y;
    const char* expected_err;   // the library's line, when the library meets the fault
};

void PrintTo(const WriteFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteFault : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(WriteFault, RemovesThePartlyWrittenFileOnly)
{
    constexpr int64_t LIMIT = 1500;   // above the run's report on standard output, below the outputs
    const WriteFaultCase& c = GetParam();
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{.width = c.side_x, .height = c.side_y, .colour = noise});
    touch(dir / "photo0.png");   // taken: the run creates photo1.png
    const auto before = folder_digest(dir.path());

    const RunResult failed = run_tool_with_file_limit(dir.path(), {"photo.png"}, LIMIT);
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_EQ(last_line(failed), "=== Error: write_PNG: problem writing to the file!");
    EXPECT_EQ(failed.err, c.expected_err);
    EXPECT_EQ(folder_digest(dir.path()), before);

    // Without the limit the same run writes that file, larger than the limit.
    const RunResult written = run_tool(dir.path(), {"photo.png"});
    ASSERT_EQ(written.status, 0) << written.out;
    EXPECT_GT(static_cast<int64_t>(fs::file_size(dir / "photo1.png")), LIMIT);
}

const WriteFaultCase WRITE_FAULT_CASES[] = {
    // Small enough to sit in the stream's buffer: the fault shows at the flush.
    {"at_the_final_flush", 40, 40, ""},
    // Large enough that the library's own writes fail half way.
    {"inside_the_library", 300, 200, "libpng error: Write Error\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteFault, ::testing::ValuesIn(WRITE_FAULT_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The clean-up after a failed write removes the file the run created, and
// no other file that has taken the output name since. The preloaded shim
// makes the write fail part way; when the name is taken over, the shim
// renames another file over the output name as the clean-up first looks at
// the name.
struct TakeOverCase {
    const char* name;
    bool taken_over;
};

void PrintTo(const TakeOverCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedWriteCleanUp : public ::testing::TestWithParam<TakeOverCase> {};

TEST_P(FailedWriteCleanUp, RemovesTheCreatedFileButNotOneThatTookItsName)
{
    const TakeOverCase& c = GetParam();
    TempDir dir;
    write_png(dir / "photo.png", PngFixture{.width = 40, .height = 30, .colour = noise});
    const std::string decoy_text = "renamed over the output after its write failed";
    touch(dir / "decoy.txt", decoy_text);
    // The sanitizer runtime wants to come first among the loaded libraries;
    // the preloaded shim comes before it, which is harmless here.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + COLORNET_WRITE_FAILURE_SHIM,
        std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") + ":verify_asan_link_order=0"};
    if (c.taken_over) environment.push_back("COLORNET_DECOY=decoy.txt");

    const RunResult run = run_tool_with_env(dir.path(), {"photo.png"}, environment);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(last_line(run), "=== Error: write_PNG: problem writing to the file!") << run.err;
    if (c.taken_over) {
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"photo.png", "photo0.png"}));
        EXPECT_EQ(slurp(dir / "photo0.png"), decoy_text);
    } else {
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"decoy.txt", "photo.png"}));
        EXPECT_EQ(slurp(dir / "decoy.txt"), decoy_text);
    }
}

const TakeOverCase TAKE_OVER_CASES[] = {
    {"name_kept", false},
    {"name_taken_over", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedWriteCleanUp, ::testing::ValuesIn(TAKE_OVER_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Many runs in one folder at the same moment: each takes a name of its own
// and no output is lost or overwritten. Repeated, since one round may happen
// to run the processes one after the other.
namespace {

constexpr int ROUNDS = 4;

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The output of one run alone, for comparison.
std::string single_run_output(const PngFixture& fixture)
{
    TempDir alone;
    write_png(alone / "photo.png", fixture);
    const RunResult run = run_tool(alone.path(), {"photo.png", "64"});
    EXPECT_EQ(run.status, 0) << run.out;
    return contents(alone / "photo0.png");
}

std::string saved_name(const RunResult& run)
{
    const std::string line = last_line(run);
    const std::string prefix = "Colornet method, ";
    if (line.rfind(prefix, 0) != 0) return std::string();
    return line.substr(prefix.size(), line.find(',', prefix.size()) - prefix.size());
}

}  // namespace

TEST(ManyRuns, SixteenAtOnceGiveSixteenOutputs)
{
    constexpr int RUNS = 16;
    const PngFixture fixture{.width = 120, .height = 90, .colour = noise};
    const std::string reference = single_run_output(fixture);
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> expected_names;
    for (int n = 0; n < RUNS; ++n) expected_names.push_back("photo" + std::to_string(n) + ".png");
    std::sort(expected_names.begin(), expected_names.end());

    TempDir dir;
    write_png(dir / "photo.png", fixture);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto runs = run_tools_together(dir.path(), {"photo.png", "64"}, RUNS);
        std::vector<std::string> names;
        for (const RunResult& run : runs) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            names.push_back(saved_name(run));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected_names);   // sixteen names, none twice
        for (const std::string& name : expected_names) {
            EXPECT_EQ(contents(dir / name), reference) << name;
            fs::remove(dir / name);
        }
        EXPECT_EQ(folder_digest(dir.path()).size(), 1u);   // nothing else was left
    }
}

TEST(ManyRuns, EightForTheLastThreeFreeNames)
{
    constexpr int RUNS = 8;
    constexpr int TAKEN = 97;   // photo0 ... photo96; photo97 ... photo99 are free
    const PngFixture fixture{.width = 120, .height = 90, .colour = noise};
    const std::string reference = single_run_output(fixture);
    const std::vector<std::string> free_names = {"photo97.png", "photo98.png", "photo99.png"};

    TempDir dir;
    write_png(dir / "photo.png", fixture);
    for (int n = 0; n < TAKEN; ++n) touch(dir / ("photo" + std::to_string(n) + ".png"), "taken " + std::to_string(n));
    const auto before = folder_digest(dir.path());
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto runs = run_tools_together(dir.path(), {"photo.png", "64"}, RUNS);
        std::vector<std::string> names;
        int refused = 0;
        for (const RunResult& run : runs) {
            if (run.status == 0) {
                names.push_back(saved_name(run));
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(last_line(run), "=== Error: no free name slot!") << run.out;
                EXPECT_EQ(run.err, "");
                ++refused;
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, free_names);
        EXPECT_EQ(refused, RUNS - static_cast<int>(free_names.size()));
        for (const std::string& name : free_names) {
            EXPECT_EQ(contents(dir / name), reference) << name;
            fs::remove(dir / name);
        }
        EXPECT_EQ(folder_digest(dir.path()), before);   // every taken file as it was
    }
}
