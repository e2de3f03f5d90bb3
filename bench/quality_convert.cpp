// One conversion through the library with the quality options the colornet
// command does not offer, for timing as a whole process beside the peers:
//   colornet_quality input.png output.png SAMPLE_FACTOR REFINE DITHER [COLORS [EFFORT]]
#include <cstdio>
#include <cstdlib>

#include "colornet.h"

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 8) {
        std::fprintf(stderr, "usage: colornet_quality input.png output.png sample_factor refine dither [colors [effort]]\n");
        return 2;
    }
    colornet_options* options = colornet_options_new();
    if (options == nullptr) return 1;
    colornet_status status = colornet_options_set_sample_factor(options, std::atoi(argv[3]));
    if (status == COLORNET_OK) status = colornet_options_set_refine(options, std::atoi(argv[4]));
    if (status == COLORNET_OK) status = colornet_options_set_dither(options, std::atoi(argv[5]));
    if (status == COLORNET_OK && argc >= 7) status = colornet_options_set_colors(options, std::atoi(argv[6]));
    if (status == COLORNET_OK && argc == 8) status = colornet_options_set_effort(options, std::atoi(argv[7]));
    if (status == COLORNET_OK) status = colornet_convert_file(options, argv[1], argv[2]);
    colornet_options_free(options);
    if (status != COLORNET_OK) {
        std::fprintf(stderr, "colornet_quality: %s: %s\n", colornet_status_text(status), colornet_error_detail());
        return 1;
    }
    return 0;
}
