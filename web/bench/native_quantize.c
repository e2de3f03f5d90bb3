/* colornet_quantize in the native library at threads 1, for comparison
 * with the WebAssembly build: each PNG is decoded to RGB (outside the
 * timing), quantized once to warm up and then `rounds` times with the
 * palette and indices copied out, and the median time printed as
 * "name width height milliseconds".
 *
 *   native_quantize rounds colors sample_factor input.png...
 */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "colornet.h"

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s rounds colors sample_factor input.png...\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    colornet_options *options = colornet_options_new();
    if (!options || rounds < 1 || rounds > 100 || colornet_options_set_colors(options, atoi(argv[2])) ||
        colornet_options_set_sample_factor(options, atoi(argv[3])) || colornet_options_set_threads(options, 1)) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    for (int a = 4; a < argc; ++a) {
        png_image image;
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, argv[a])) {
            fprintf(stderr, "%s: %s\n", argv[a], image.message);
            return 1;
        }
        image.format = PNG_FORMAT_RGB;
        unsigned char *pixels = malloc(PNG_IMAGE_SIZE(image));
        unsigned char *indices = malloc((size_t)image.width * image.height);
        if (!pixels || !indices || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
            fprintf(stderr, "%s: cannot decode\n", argv[a]);
            return 1;
        }
        double times[100];
        for (int r = -1; r < rounds; ++r) {   /* round -1 warms up */
            uint8_t palette[768];
            colornet_result *result = NULL;
            const double start = now_ms();
            if (colornet_quantize(options, pixels, (int)image.width, (int)image.height, (size_t)image.width * 3,
                                  COLORNET_RGB, &result) != COLORNET_OK) {
                fprintf(stderr, "%s: %s\n", argv[a], colornet_error_detail());
                return 1;
            }
            colornet_result_palette(result, palette);
            colornet_result_indices(result, indices, image.width);
            if (r >= 0) times[r] = now_ms() - start;
            colornet_result_free(result);
        }
        qsort(times, (size_t)rounds, sizeof times[0], by_value);
        printf("%s %u %u %.3f\n", argv[a], image.width, image.height, times[rounds / 2]);
        free(pixels);
        free(indices);
    }
    colornet_options_free(options);
    return 0;
}
