// The run from the command line to the written file: the arguments into
// the run's record, the conversion with the command's lines, the summary.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "console.hpp"
#include "driver.hpp"
#include "tool_io.hpp"

namespace {

constexpr const char* METHOD_NAME = "Colornet method";
constexpr const char* BOX_LINE =
    "+----------------------------------------------------------------+";

// The count and the sampling factor from the command line, and the input
// name; null when they are usable, else the message the run ends with.
const char* read_arguments(int argc, char** argv, ToolRun& run)
{
    if (argc > 2) {
        run.count = text_to_int(argv[2]);
        if (run.count < 1 || run.count > MAX_COLOURS) return "color count must be 1..256";
    }
    if (argc > 3) {
        run.sFactor = text_to_int(argv[3]);
        if (run.sFactor < MIN_SAMPLE_FACTOR) run.sFactor = MIN_SAMPLE_FACTOR;
        if (run.sFactor > MAX_SAMPLE_FACTOR) run.sFactor = MAX_SAMPLE_FACTOR;
    }
    std::printf("Requested color count = %i\n", run.count);
    std::printf("Now loading '%s'...\n", argv[1]);
    if (std::strlen(argv[1]) >= NAME_SIZE) return "input name too long";
    std::strcpy(run.input_name.data(), argv[1]);
    return nullptr;
}

}  // namespace

int32_t text_to_int(const char* text)
{
    constexpr int64_t LIMIT = int64_t{INT32_MAX} + 1;   // beyond either 32-bit limit
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
        if (value > LIMIT) value = LIMIT;    // saturate, the rest cannot matter
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

ExitStatus run_colornet(int argc, char** argv, const char* build_stamp)
{
    print_line(BOX_LINE);
    std::printf("| PNG->PNG %s by Orvik, Build: %s |\n", METHOD_NAME, build_stamp);
    print_line(BOX_LINE);
    if (argc < 2) {
        std::printf("Usage: %s pic[.png] [count] [sFactor]\n", argv[0]);
        return ExitStatus::Usage;
    }
    ToolRun run;
    const char* failure = read_arguments(argc, argv, run);
    if (failure == nullptr) failure = load_and_convert(run);
    // Only here, with the conversion over and its threads joined, may the
    // run end.
    if (failure != nullptr) fatal(failure);
    print_line("written");
    std::printf("%s, %s, sFactor= %i, %i colors saved.\n", METHOD_NAME, run.output_name.data(), run.sFactor,
                run.num_palette);
    return ExitStatus::Written;
}
