// The quantizer's entry points: learning, palette extraction and the green
// index, followed by the mapping of every pixel at once or as a job.
#include "quant.hpp"
#include "quant_internal.hpp"

void learn_palette(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sampling_factor, uint8_t* palette)
{
    entry_count = colours;
    init_network(pixels, 3 * pixel_count, sampling_factor);
    learn_network();
    unbias_network();
    extract_palette(palette);
    build_green_index();
}

void quantize_picture(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                      int32_t sampling_factor)
{
    learn_palette(pixels, colours, pixel_count, sampling_factor, QuantizedPalette);
    map_pixels(pixels, 3 * pixel_count, QuantizedPicture);
}
