/* Every reference case of the shared photos, quantized by the installed
 * library from one thread per case, all at once. Writes <case>.palette
 * (rrggbb lines) and <case>.indices (the index plane) into the output
 * folder for the caller to compare with the references:
 *   golden_threads <shared folder> <output folder> */
#include <colornet.h>
#include <png.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* NAME_BYTES holds the 127 characters that each %127s in main may read plus the terminating zero,
   so the array size and the conversion width must change together. */
enum { MAX_CASES = 64, NAME_BYTES = 128, PATH_BYTES = 1024 };

/* The record is the only thing main shares with a case's thread. main fills it before the thread
   starts and reads failed only after the join, so it needs no lock. shared and output point into
   argv, which outlives the threads. */
struct reference_case {
    char name[NAME_BYTES];
    char input[NAME_BYTES];
    int colors;
    int factor;
    const char *shared;
    const char *output;
    int failed;
};

static void *run_case(void *argument)
{
    struct reference_case *c = argument;
    char path[PATH_BYTES];
    snprintf(path, sizeof path, "%s/corpus/photos/%s", c->shared, c->input);
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    /* Failure is assumed from here on, so an early return or a skipped step counts as one. Only a
       complete write of the index plane clears it. */
    c->failed = 1;
    if (!png_image_begin_read_from_file(&image, path)) return NULL;
    image.format = PNG_FORMAT_RGB;
    uint8_t *pixels = malloc(PNG_IMAGE_SIZE(image));
    /* A row stride of 0 makes libpng pack the rows without padding, which is why the quantize call
       below passes 3 * width bytes as its stride. */
    if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) return NULL;

    colornet_options *options = colornet_options_new();
    colornet_result *result = NULL;
    /* The chain stops at the first call that does not succeed. If a setter fails, result is still
       NULL. */
    if (options != NULL && colornet_options_set_colors(options, c->colors) == COLORNET_OK &&
        colornet_options_set_sample_factor(options, c->factor) == COLORNET_OK &&
        colornet_quantize(options, pixels, (int)image.width, (int)image.height, 3 * (size_t)image.width,
                          COLORNET_RGB, &result) == COLORNET_OK) {
        uint8_t palette[768];
        const int entries = colornet_result_palette(result, palette);
        uint8_t *indices = malloc((size_t)image.width * image.height);
        snprintf(path, sizeof path, "%s/%s.palette", c->output, c->name);
        FILE *text = fopen(path, "w");
        snprintf(path, sizeof path, "%s/%s.indices", c->output, c->name);
        FILE *plane = fopen(path, "wb");
        if (indices != NULL && text != NULL && plane != NULL &&
            colornet_result_indices(result, indices, image.width) == COLORNET_OK) {
            for (int k = 0; k < entries; ++k)
                fprintf(text, "%02x%02x%02x\n", palette[3 * k], palette[3 * k + 1], palette[3 * k + 2]);
            c->failed = fwrite(indices, 1, (size_t)image.width * image.height, plane) !=
                        (size_t)image.width * image.height;
        }
        /* Buffered output may reach the disk only at fclose, so a late write error shows here. The
           |= keeps a failure that was already recorded. */
        if (text != NULL) c->failed |= fclose(text) != 0;
        if (plane != NULL) c->failed |= fclose(plane) != 0;
        free(indices);
    }
    if (c->failed) fprintf(stderr, "%s: %s\n", c->name, colornet_error_detail());
    colornet_result_free(result);
    colornet_options_free(options);
    free(pixels);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <shared folder> <output folder>\n", argv[0]);
        return 2;
    }
    char path[PATH_BYTES];
    snprintf(path, sizeof path, "%s/golden/index-sha256.txt", argv[1]);
    FILE *list = fopen(path, "r");
    if (list == NULL) return 2;
    static struct reference_case cases[MAX_CASES];
    int count = 0;
    char line[512];
    while (count < MAX_CASES && fgets(line, sizeof line, list) != NULL) {
        struct reference_case *c = &cases[count];
        /* A skipped line leaves count alone, so the next line overwrites the same slot, including
           any fields a partial match had filled. */
        if (line[0] == '#' || sscanf(line, "%127s %127s %d %d", c->name, c->input, &c->colors, &c->factor) != 4)
            continue;
        c->shared = argv[1];
        c->output = argv[2];
        ++count;
    }
    fclose(list);
    pthread_t threads[MAX_CASES];
    /* Every thread is started before the first join, which lets the cases overlap in the library. */
    for (int k = 0; k < count; ++k)
        if (pthread_create(&threads[k], NULL, run_case, &cases[k]) != 0) return 2;
    int failures = 0;
    for (int k = 0; k < count; ++k) {
        pthread_join(threads[k], NULL);
        failures += cases[k].failed;
    }
    printf("%d cases on %d threads, %d failed\n", count, count, failures);
    /* A list without a single usable case fails too, so a run that tested nothing cannot pass. */
    return failures == 0 && count > 0 ? 0 : 1;
}
