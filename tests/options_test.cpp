// The options record through the C interface: every setting is checked in
// one place, a refused call leaves the record as it was and names the
// setting, and the best preset is the recommended refinement with its
// sample factor, never mixed with either given on its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_calls.hpp"
#include "colornet.h"
#include "support.hpp"

namespace {

using Call = std::function<colornet_status(colornet_options*)>;

// One row of the case table. The calls in `before` run in order on a fresh record and must
// succeed, then `call` must return `expected`. For refine_after_best, best(1) is accepted,
// refine(2) is refused with the text of BEST_MIX, and the record must still convert as best alone
// does.
struct OptionCase {
    std::string name;
    std::vector<Call> before;   // calls that succeed
    Call call;                  // the call under test
    colornet_status expected;
    std::string reason;         // in the detail when refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase. Failures then show the case's name.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionCalls : public ::testing::TestWithParam<OptionCase> {};

std::string fixture_png(const TempDir& dir)
{
    PngFixture fixture{.width = 64, .height = 48};
    // No channel wraps: red ends at 63 * 4 = 252 and green at 47 * 5 = 235. Each pixel has its own
    // red and green pair, so the picture holds 64 * 48 = 3072 colours, far more than a palette of
    // 256 can keep exactly.
    fixture.colour = [](uint32_t x, uint32_t y) {
        return Rgb{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x * y) % 253)};
    };
    write_png(dir / "in.png", fixture);
    return slurp(dir / "in.png");
}

TEST_P(OptionCalls, AreCheckedOnceAndARefusalChangesNothing)
{
    const OptionCase& c = GetParam();
    TempDir dir;
    const std::string png = fixture_png(dir);
    Options options(colornet_options_new());
    for (const Call& call : c.before) ASSERT_EQ(call(options.get()), COLORNET_OK);
    // The record is compared through what it produces: the same PNG is converted before and after
    // the call under test. This relies on equal settings giving equal bytes.
    const std::string before = converted_png(options.get(), png);
    ASSERT_EQ(c.call(options.get()), c.expected);
    if (c.expected == COLORNET_OK) return;
    // Read straight after the refused call, before the next conversion makes further library
    // calls.
    EXPECT_NE(std::string(colornet_error_detail()).find(c.reason), std::string::npos) << colornet_error_detail();
    EXPECT_EQ(converted_png(options.get(), png), before) << "a refused call changed the record";
}

// This and the helpers below only build the call; it runs when the test hands it a record. The
// argument is captured by value because the closure outlives the helper.
Call best(int on)
{
    return [on](colornet_options* o) { return colornet_options_set_best(o, on); };
}
Call refine(int passes)
{
    return [passes](colornet_options* o) { return colornet_options_set_refine(o, passes); };
}
Call sample_factor(int factor)
{
    return [factor](colornet_options* o) { return colornet_options_set_sample_factor(o, factor); };
}
Call colors(int count)
{
    return [count](colornet_options* o) { return colornet_options_set_colors(o, count); };
}
Call dither(int percent)
{
    return [percent](colornet_options* o) { return colornet_options_set_dither(o, percent); };
}

// Expected whichever of the two sides was set first.
const char BEST_MIX[] = "best sets the sample factor and the refinement itself";

// Setting refine to 0 still counts as giving it, so best is refused after it, while best(0) lifts
// the conflict and lets refine through. colors_0 starts from best(1) so that the refusal is
// checked against a record that already differs from the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionCalls,
    ::testing::Values(OptionCase{"best_alone", {}, best(1), COLORNET_OK, ""},
                      OptionCase{"best_with_dither", {dither(50)}, best(1), COLORNET_OK, ""},
                      OptionCase{"best_after_refine", {refine(3)}, best(1), COLORNET_INVALID_ARGUMENT, BEST_MIX},
                      OptionCase{"best_after_refine_0", {refine(0)}, best(1), COLORNET_INVALID_ARGUMENT, BEST_MIX},
                      OptionCase{"refine_after_best", {best(1)}, refine(2), COLORNET_INVALID_ARGUMENT, BEST_MIX},
                      OptionCase{"sample_factor_after_best", {best(1)}, sample_factor(3), COLORNET_INVALID_ARGUMENT,
                                 BEST_MIX},
                      OptionCase{"best_after_sample_factor", {sample_factor(3)}, best(1), COLORNET_INVALID_ARGUMENT,
                                 BEST_MIX},
                      OptionCase{"best_off_then_refine", {best(1), best(0)}, refine(2), COLORNET_OK, ""},
                      OptionCase{"best_two", {}, best(2), COLORNET_INVALID_ARGUMENT, "best is 2, not 0 or 1"},
                      OptionCase{"colors_0", {best(1)}, colors(0), COLORNET_INVALID_ARGUMENT, "colors is 0, not 1..256"},
                      OptionCase{"refine_17", {}, refine(17), COLORNET_INVALID_ARGUMENT, "refine is 17, not 0..16"},
                      OptionCase{"dither_101", {}, dither(101), COLORNET_INVALID_ARGUMENT, "dither is 101, not 0..100"}),
    [](const auto& option_case) { return option_case.param.name; });

// The preset gives the bytes of its two settings given one by one.
TEST(Best, IsTheRecommendedRefinementWithItsSampleFactor)
{
    TempDir dir;
    const std::string png = fixture_png(dir);
    Options preset(colornet_options_new());
    ASSERT_EQ(colornet_options_set_best(preset.get(), 1), COLORNET_OK);
    Options spelled(colornet_options_new());
    ASSERT_EQ(colornet_options_set_refine(spelled.get(), COLORNET_BEST_REFINE), COLORNET_OK);
    ASSERT_EQ(colornet_options_set_sample_factor(spelled.get(), COLORNET_BEST_SAMPLE_FACTOR), COLORNET_OK);
    Options plain(colornet_options_new());
    EXPECT_EQ(converted_png(preset.get(), png), converted_png(spelled.get(), png));
    // Without this, the equality above would also hold if the settings had no effect at all.
    EXPECT_NE(converted_png(preset.get(), png), converted_png(plain.get(), png));
}

}  // namespace
