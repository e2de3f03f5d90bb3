/* Loads a PNG's pixels, quantizes them to 16 colours with colornet and
 * prints the palette, darkest first:
 *   cc quantize_png.c $(pkg-config --cflags --libs colornet libpng) -o quantize_png
 *   ./quantize_png picture.png */
#include <colornet.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    /* The argument count is tested first, so argv[1] is not read when it is missing; this call
       reads only the header. */
    if (argc < 2 || !png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "usage: %s picture.png (%s)\n", argv[0], argc < 2 ? "no file" : image.message);
        return 1;
    }
    /* Set before the buffer is sized, because PNG_IMAGE_SIZE and the decoded rows both follow the
       format: 3 bytes a pixel. */
    image.format = PNG_FORMAT_RGB;
    uint8_t *pixels = malloc(PNG_IMAGE_SIZE(image));
    if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return 1;

    colornet_options *options = colornet_options_new();
    colornet_options_set_colors(options, 16);
    colornet_result *result = NULL;
    /* Row stride 0 above packs the rows tightly, so the stride here is exactly 3 x width: 300
       bytes for 100 pixels. */
    colornet_status status = colornet_quantize(options, pixels, (int)image.width, (int)image.height,
                                               3 * (size_t)image.width, COLORNET_RGB, &result);
    if (status != COLORNET_OK) {
        fprintf(stderr, "%s: %s\n", colornet_status_text(status), colornet_error_detail());
        return 1;
    }
    /* Room for 256 entries of 3 bytes, though a picture with few colours may return under 16. */
    uint8_t palette[768];
    int entries = colornet_result_palette(result, palette);
    for (int k = 0; k < entries; ++k) printf("%02x%02x%02x\n", palette[3 * k], palette[3 * k + 1], palette[3 * k + 2]);
    colornet_result_free(result);
    colornet_options_free(options);
    free(pixels);
    return 0;
}
