// colornet: truecolour PNG in, paletted PNG of at most 256 colours out.
#include "driver.hpp"

namespace {

// Fixed when this file is compiled: "Mar  9 2000 23:04:59", 20 characters.
constexpr char BUILD_STAMP[] = __DATE__ " " __TIME__;
static_assert(sizeof BUILD_STAMP - 1 == 20, "the banner is laid out for a 20-character stamp");

}  // namespace

int main(int argc, char** argv)
{
    return exit_code(run_colornet(argc, argv, BUILD_STAMP));
}
