/* A program written against Debian's libimagequant header, run once with
 * colornet's libimagequant.so.0 first on the library path and once with
 * Debian's: the calls pngquant and Pillow leave out (histograms, custom
 * rows, fixed colours, callbacks, posterization, the quality floor) work,
 * and every refusal gives the same error value from both libraries.
 *
 *   interface_check colornet|debian
 *
 * The argument names the library expected to be loaded; the program checks
 * where liq_version came from. Exit status 0 when every check holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libimagequant.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Raised only by CHECK; main prints it and turns any non-zero count into exit status 1. */
static int failures = 0;

/* A failed check is counted and reported, and the function goes on, so code that needs a handle
   tests it again with its own if. The condition is evaluated once; the message arguments are
   evaluated only on failure and must begin with a format string literal or pointer. The do/while
   (0) makes the macro a single statement, so it stays correct under an unbraced if. */
#define CHECK(condition, ...)                          \
    do {                                               \
        if (!(condition)) {                            \
            ++failures;                                \
            printf("FAIL %s:%d: ", __FILE__, __LINE__); \
            printf(__VA_ARGS__);                       \
            printf("\n");                              \
        }                                              \
    } while (0)

/* Hides a pointer from the compiler: the header marks the handles as never
 * NULL, and the checks below pass NULL and handles of the wrong kind on
 * purpose. */
static void *opaque(void *pointer) {
    /* The empty assembly claims to read and change the register holding the pointer. The compiler
       must then forget that the value was NULL or of another handle type, and can neither warn
       about the call nor optimise on the nonnull promise. The value itself is unchanged. */
    __asm__ volatile("" : "+r"(pointer));
    return pointer;
}
/* Takes no arguments and returns a pointer to a function of the shape of free, here NULL. It
   exists beside opaque because standard C does not define a conversion from void * to a function
   pointer. */
static void (*no_free(void))(void *) {
    void (*release)(void *) = NULL;
    __asm__ volatile("" : "+r"(release));
    return release;
}
/* The same trick for the row callback type, used to ask for a custom image with no callback. */
static liq_image_get_rgba_row_callback *no_row_callback(void) {
    liq_image_get_rgba_row_callback *callback = NULL;
    __asm__ volatile("" : "+r"(callback));
    return callback;
}

/* A deterministic picture: smooth gradients with a little noise. */
static unsigned char *make_picture(int width, int height, int alpha) {
    /* The block is width x height x 4 bytes in rows without padding. It comes from malloc, so the
       caller either frees it or hands it to an image with LIQ_OWN_PIXELS. */
    unsigned char *pixels = malloc((size_t)width * (size_t)height * 4);
    /* The fixed seed gives the same bytes on each run, so both libraries are judged on the same
       picture and a picture made twice at one size has the same colours. */
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char *p = pixels + ((size_t)y * (size_t)width + (size_t)x) * 4;
            /* One generator step for each pixel, in row order. The unsigned 32-bit arithmetic
               wraps by definition, so the sequence does not depend on the machine. */
            state = state * 1103515245u + 12345u;
            /* The noise, 0..15, is taken from bit 16 upwards because the lowest bits of a
               power-of-two congruential generator repeat after very few steps. */
            const int noise = (int)((state >> 16) % 16);
            /* The mask lets a bright value wrap to a dark one: at x = 95 of 96 the ramp is 95 *
               255 / 96 = 252, and with noise 15 the sum 267 is stored as 11. The right and bottom
               edges therefore hold scattered hard jumps as well as smooth colour. */
            p[0] = (unsigned char)((x * 255 / width + noise) & 255);
            p[1] = (unsigned char)((y * 255 / height + noise) & 255);
            /* Blue cannot wrap: the ramp stays below 127 and the noise adds at most 45. */
            p[2] = (unsigned char)(((x + y) * 127 / (width + height) + noise * 3) & 255);
            /* With alpha set, the left quarter is fully transparent (x 0..23 at width 96) and the
               rest opaque. The transparent pixels keep their varied red, green and blue, so a
               library has to cope with colour hidden under alpha 0. */
            p[3] = alpha ? (unsigned char)(x < width / 4 ? 0 : 255) : 255;
        }
    }
    return pixels;
}

/* Looks for an exact match in all four channels, alpha included, among the first count entries
   only; what lies beyond count is not part of the palette. The palette must not be NULL. */
static int palette_has(const liq_palette *palette, liq_color colour) {
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color *e = &palette->entries[i];
        if (e->r == colour.r && e->g == colour.g && e->b == colour.b && e->a == colour.a) return 1;
    }
    return 0;
}

/* ---- callbacks ---- */
static int log_lines = 0;
/* The user pointer must lead to an int that outlives every use of the settings. Only the number of
   messages is kept, since the wording is free to differ between libraries. */
static void count_log(const liq_attr *attr, const char *message, void *user) {
    (void)attr;
    (void)message;
    ++*(int *)user;
}
/* Returning 0 asks the library to stop at the first report; the counter behind the user pointer
   proves that the callback was reached. */
static int stop_at_once(float percent, void *user) {
    (void)percent;
    ++*(int *)user;
    return 0;
}
/* Counts the calls made by the library and also those the test makes itself, so it has to be read
   before the test calls gradient_row. */
static int row_calls = 0;
/* The colour depends only on the position, so the test can call this again later to learn what
   each pixel should have been. The width must be at least 2, because red divides by width - 1 to
   reach exactly 255 in the last column. Green is row * 4, which fits a byte up to row 63. */
static void gradient_row(liq_color row_out[], int row, int width, void *user) {
    (void)user;
    ++row_calls;
    for (int x = 0; x < width; ++x) {
        row_out[x].r = (unsigned char)(x * 255 / (width - 1));
        row_out[x].g = (unsigned char)(row * 4);
        row_out[x].b = 128;
        row_out[x].a = 255;
    }
}

/* ---- the working calls ---- */
static void check_histogram(void) {
    /* The default settings allow 256 colours, far more than are fed in below, so nothing forces
       the library to merge colours and each can be demanded back exactly. */
    liq_attr *attr = liq_attr_create();
    liq_histogram *histogram = liq_histogram_create(attr);
    /* The counts run from 100 down to 1: the dark grey seen once must survive beside the red seen
       a hundred times. */
    const liq_histogram_entry entries[] = {
        {{255, 0, 0, 255}, 100}, {{0, 255, 0, 255}, 50}, {{0, 0, 255, 255}, 10}, {{20, 20, 20, 255}, 1}};
    CHECK(liq_histogram_add_colors(histogram, attr, entries, 4, 0) == LIQ_OK, "histogram add colours");
    /* An image adds its colours too. */
    unsigned char two[8] = {255, 255, 255, 255, 255, 0, 0, 255};
    /* The image reads the caller's array without copying it, so the array has to stay in scope
       until the image is destroyed at the end. Its second pixel repeats the red already in the
       histogram; only white is new. */
    liq_image *image = liq_image_create_rgba(attr, two, 2, 1, 0);
    CHECK(liq_histogram_add_image(histogram, attr, image) == LIQ_OK, "histogram add image");
    const liq_color fixed = {10, 200, 30, 255};
    CHECK(liq_histogram_add_fixed_color(histogram, fixed, 0) == LIQ_OK, "histogram fixed colour");
    liq_result *result = NULL;
    CHECK(liq_histogram_quantize(histogram, attr, &result) == LIQ_OK && result, "histogram quantize");
    if (result) {
        const liq_palette *palette = liq_get_palette(result);
        for (int i = 0; i < 4; ++i) {
            CHECK(palette_has(palette, entries[i].color), "histogram colour %d kept exactly", i);
        }
        CHECK(palette_has(palette, (liq_color){255, 255, 255, 255}), "the image's colour kept");
        CHECK(palette_has(palette, fixed), "histogram fixed colour in the palette");
        /* Six is the number of distinct colours given: four entries, white from the image and the
           fixed colour. The second red adds none. */
        CHECK(palette->count >= 6 && palette->count <= 256, "palette of %u entries", palette->count);
        /* The histogram's palette maps an image given afterwards. */
        unsigned char indices[2] = {9, 9};
        CHECK(liq_write_remapped_image(result, image, indices, sizeof indices) == LIQ_OK, "remap after histogram");
        /* The index is compared with count first, and the && then keeps an index out of range from
           being used on the entries. Red and green suffice here, as white is the only colour put
           in with both at 255. */
        CHECK(indices[0] < palette->count && palette->entries[indices[0]].r == 255 &&
                  palette->entries[indices[0]].g == 255, "white maps to white");
        CHECK(indices[1] < palette->count && palette->entries[indices[1]].r == 255 &&
                  palette->entries[indices[1]].g == 0 && palette->entries[indices[1]].b == 0, "red maps to red");
        liq_result_destroy(result);
    }
    liq_image_destroy(image);
    liq_histogram_destroy(histogram);
    liq_attr_destroy(attr);
}

/* Exercises a picture that exists only as a callback, together with a fixed colour, under a tight
   limit of 16 entries. The fixed colour has to be added before quantizing, and it uses up one of
   the 16 places. */
static void check_custom_rows_and_fixed_colours(void) {
    liq_attr *attr = liq_attr_create();
    CHECK(liq_set_max_colors(attr, 16) == LIQ_OK, "16 colours");
    const int width = 64, height = 48;
    /* Cleared so that the later count covers this image alone. */
    row_calls = 0;
    liq_image *image = liq_image_create_custom(attr, gradient_row, NULL, width, height, 0);
    CHECK(image && liq_image_get_width(image) == width && liq_image_get_height(image) == height, "custom image");
    const liq_color magenta = {255, 0, 255, 255};
    /* Each gradient pixel has blue 128, so magenta with blue 255 is not in the picture; finding it
       exactly in the palette shows that it came from this call and was not learnt. */
    CHECK(liq_image_add_fixed_color(image, magenta) == LIQ_OK, "fixed colour");
    liq_result *result = NULL;
    CHECK(liq_image_quantize(image, attr, &result) == LIQ_OK && result, "quantize custom rows");
    /* At least one call for each row is required, not exactly one, which leaves a library free to
       ask for a row again. */
    CHECK(row_calls >= height, "row callback asked for the rows (%d calls)", row_calls);
    if (result) {
        /* Dithering spreads the error of one pixel onto its neighbours and may choose a more
           distant entry on purpose, which would defeat the bound on the worst pixel below. */
        CHECK(liq_set_dithering_level(result, 0) == LIQ_OK, "no dithering");
        unsigned char *indices = malloc((size_t)width * height);
        CHECK(liq_write_remapped_image(result, image, indices, (size_t)width * height) == LIQ_OK, "remap custom");
        const liq_palette *palette = liq_get_palette(result);
        CHECK(palette->count <= 16, "at most 16 entries, got %u", palette->count);
        CHECK(palette_has(palette, magenta), "the fixed colour is in the palette exactly");
        /* Every pixel lands near its colour: 16 entries over a 2-D gradient. */
        liq_color row[64];
        /* The row buffer above has 64 elements, the same as width; the two must change together,
           because gradient_row writes width elements. */
        int worst = 0;
        for (int y = 0; y < height; ++y) {
            gradient_row(row, y, width, NULL);
            for (int x = 0; x < width; ++x) {
                const liq_color *e = &palette->entries[indices[y * width + x]];
                /* The distance is the sum of the absolute differences in red, green and blue. An
                   entry off by 40, 30 and 10 counts as 80 and would pass the limit of 90. */
                const int d = abs(e->r - row[x].r) + abs(e->g - row[x].g) + abs(e->b - row[x].b);
                if (d > worst) worst = d;
            }
        }
        CHECK(worst < 90, "worst pixel off by %d", worst);
        CHECK(liq_get_quantization_error(result) >= 0, "quantization error known");
        /* The remapping error describes the last write, so it is asked for after one; before that
           the answer would be -1. */
        CHECK(liq_get_remapping_error(result) >= 0, "remapping error known after a write");
        const int quality = liq_get_quantization_quality(result);
        CHECK(quality >= 0 && quality <= 100, "quality %d", quality);
        free(indices);
        liq_result_destroy(result);
    }
    liq_image_destroy(image);
    liq_attr_destroy(attr);
}

static void check_callbacks_posterization_and_quality(void) {
    const int width = 96, height = 64;
    /* Made with the transparent quarter, which the checks on the transparent entry further down
       rely on. */
    unsigned char *pixels = make_picture(width, height, 1);
    liq_attr *attr = liq_attr_create();
    int lines = 0;
    /* The counter lives on this function's stack, which is enough because the settings are
       destroyed before the function returns. */
    liq_set_log_callback(attr, count_log, &lines);
    liq_image *image = liq_image_create_rgba(attr, pixels, width, height, 0);

    /* The progress callback stops the work. */
    int progress_calls = 0;
    /* The stopping callback goes on a copy, so the quantizing done afterwards with the first
       settings is not stopped too. */
    liq_attr *stopping = liq_attr_copy(attr);
    liq_attr_set_progress_callback(stopping, stop_at_once, &progress_calls);
    liq_result *result = NULL;
    /* The output must still be NULL after an aborted call. For the same reason result is set back
       to NULL after each destroy below: a stale pointer would make the next check pass or fail
       wrongly. */
    CHECK(liq_image_quantize(image, stopping, &result) == LIQ_ABORTED && !result, "progress callback stops");
    CHECK(progress_calls >= 1, "progress callback called");
    liq_attr_destroy(stopping);

    /* Posterization: 4 bits dropped leaves channels in steps of 17. */
    CHECK(liq_set_min_posterization(attr, 4) == LIQ_OK && liq_get_min_posterization(attr) == 4, "posterize 4");
    /* With 4 bits left there are 16 levels, and repeating the four bits to fill the byte
       multiplies a level by 17: level 9 becomes 0x99 = 153 = 9 * 17, and level 15 becomes 255. */
    CHECK(liq_image_quantize(image, attr, &result) == LIQ_OK && result, "quantize posterized");
    if (result) {
        unsigned char *indices = malloc((size_t)width * height);
        CHECK(liq_write_remapped_image(result, image, indices, (size_t)width * height) == LIQ_OK, "remap posterized");
        const liq_palette *palette = liq_get_palette(result);
        for (unsigned i = 0; i < palette->count; ++i) {
            const liq_color *e = &palette->entries[i];
            /* A fully transparent entry shows no colour, so its red, green and blue are not held
               to the steps. */
            if (e->a == 0) continue;
            CHECK(e->r % 17 == 0 && e->g % 17 == 0 && e->b % 17 == 0, "entry %u (%d,%d,%d) posterized", i, e->r,
                  e->g, e->b);
        }
        /* The transparent quarter maps to a transparent entry. */
        CHECK(palette->entries[indices[0]].a == 0, "transparent pixel keeps alpha 0");
        /* The first and the last pixel of the top row stand for the two regions: x = 0 lies in the
           transparent quarter, x = 95 in the opaque part. */
        CHECK(palette->entries[indices[width - 1]].a == 255, "opaque pixel stays opaque");
        free(indices);
        liq_result_destroy(result);
        result = NULL;
    }
    /* The fully transparent entry last, when asked. */
    liq_attr *last = liq_attr_copy(attr);
    /* The copy was taken while posterization was 4, so it is switched off again to test the
       transparent-last request by itself. */
    CHECK(liq_set_min_posterization(last, 0) == LIQ_OK, "no posterization");
    liq_set_last_index_transparent(last, 1);
    CHECK(liq_image_quantize(image, last, &result) == LIQ_OK && result, "quantize, transparent entry last");
    if (result) {
        unsigned char *indices = malloc((size_t)width * height);
        CHECK(liq_write_remapped_image(result, image, indices, (size_t)width * height) == LIQ_OK, "remap");
        const liq_palette *palette = liq_get_palette(result);
        /* More than one entry is required, because in a palette of one entry the last place would
           prove nothing about the order. */
        CHECK(palette->count > 1 && palette->entries[palette->count - 1].a == 0, "transparent entry last of %u",
              palette->count);
        CHECK(indices[0] == palette->count - 1, "a transparent pixel takes the last entry");
        free(indices);
        liq_result_destroy(result);
        result = NULL;
    }
    liq_attr_destroy(last);
    CHECK(lines > 0, "the log callback heard something");
    /* Kept in a static only so that main can show it in the closing line. */
    log_lines = lines;

    /* Two colours cannot reach quality 95 on this picture. */
    liq_attr *strict = liq_attr_create();
    CHECK(liq_set_max_colors(strict, 2) == LIQ_OK && liq_set_quality(strict, 95, 100) == LIQ_OK, "strict settings");
    CHECK(liq_get_min_quality(strict) == 95 && liq_get_max_quality(strict) == 100, "quality getters");
    CHECK(liq_image_quantize(image, strict, &result) == LIQ_QUALITY_TOO_LOW && !result, "quality too low");
    /* The older call has no way to give the reason, so NULL is all that can be checked. */
    CHECK(liq_quantize_image(strict, image) == NULL, "the old call gives NULL");
    /* A low target is reached with fewer colours than allowed. */
    CHECK(liq_set_max_colors(strict, 256) == LIQ_OK && liq_set_quality(strict, 0, 30) == LIQ_OK, "loose settings");
    CHECK(liq_image_quantize(image, strict, &result) == LIQ_OK && result, "loose quality");
    if (result) {
        const liq_palette *palette = liq_get_palette(result);
        CHECK(palette->count < 256, "quality 30 needs fewer than 256 colours, got %u", palette->count);
        CHECK(liq_get_quantization_quality(result) >= 30, "quality 30 reached: %d",
              liq_get_quantization_quality(result));
        liq_result_destroy(result);
    }
    liq_attr_destroy(strict);
    /* The image goes before the pixels, since it points at them and does not own them. */
    liq_image_destroy(image);
    liq_attr_destroy(attr);
    free(pixels);
}

/* Memory handed over is freed by the library (LeakSanitizer watches in the
 * sanitizer build). */
static void check_ownership(void) {
    liq_attr *attr = liq_attr_create();
    const int width = 8, height = 4;
    unsigned char *bitmap = make_picture(width, height, 0);
    liq_image *owning = liq_image_create_rgba(attr, bitmap, width, height, 0);
    /* From here the bitmap belongs to the image: the test must neither free it nor use it after
       the destroy. It came from malloc, and the settings use the default allocator, so the two
       sides match. */
    CHECK(liq_image_set_memory_ownership(owning, LIQ_OWN_PIXELS) == LIQ_OK, "own a bitmap");
    liq_image_destroy(owning);

    unsigned char *pixels = make_picture(width, height, 0);
    void **rows = malloc(sizeof(void *) * (size_t)height);
    /* With 4 rows of 32 bytes, rows[0] points at offset 96 and rows[3] at offset 0. The start of
       the malloc block is thus the last pointer, and a library that released rows[0] instead of
       the lowest address would pass free a pointer into the middle of the block. */
    for (int y = 0; y < height; ++y) rows[y] = pixels + (size_t)(height - 1 - y) * (size_t)width * 4;  /* bottom up */
    liq_image *image = liq_image_create_rgba_rows(attr, rows, width, height, 0);
    CHECK(liq_image_set_memory_ownership(image, LIQ_OWN_ROWS | LIQ_OWN_PIXELS) == LIQ_OK, "own rows and pixels");
    liq_result *result = NULL;
    CHECK(liq_image_quantize(image, attr, &result) == LIQ_OK && result, "quantize rows bottom up");
    if (result) {
        /* The size is spelled as 8 * 4 and has to follow width and height above. */
        unsigned char indices[8 * 4];
        CHECK(liq_write_remapped_image(result, image, indices, sizeof indices) == LIQ_OK, "remap rows bottom up");
        liq_result_destroy(result);
    }
    liq_image_destroy(image);

    liq_attr_destroy(attr);
}

/* A NULL palette counts as different. The entries are compared as bytes, which is sound because
   liq_color is four unsigned chars without padding, and the order of the entries matters as well
   as their colours. Entries beyond count are left out. */
static int same_palette(const liq_palette *palette, const liq_palette *wanted) {
    return palette && palette->count == wanted->count &&
           memcmp(palette->entries, wanted->entries, sizeof wanted->entries[0] * wanted->count) == 0;
}

/* A result may outlive the image it was made from: its palette and a write
 * with another image of the same picture match those of a result whose
 * image lives on, once the first image and its pixels are gone (the pixels
 * scribbled over before they are freed); of two results of one image, the
 * one destroyed first leaves the other whole. */
static void check_result_outlives_image(void) {
    liq_attr *attr = liq_attr_create();
    const int width = 96, height = 64;
    const size_t count = (size_t)width * (size_t)height;
    unsigned char *pixels = make_picture(width, height, 0);
    unsigned char *expected = malloc(count), *indices = malloc(count);
    liq_palette wanted;
    /* Zeroed so that, if the first quantize fails, the later comparisons see an empty palette and
       not indeterminate bytes. */
    memset(&wanted, 0, sizeof wanted);

    liq_image *image = liq_image_create_rgba(attr, pixels, width, height, 0);
    liq_result *result = NULL;
    CHECK(liq_image_quantize(image, attr, &result) == LIQ_OK && result, "quantize the picture");
    if (result) {
        /* Copied by value, because the library's palette is valid only until its result is
           destroyed. */
        wanted = *liq_get_palette(result);
        /* The write uses a second image of the same pixels, as the write with the outliving result
           does further down, so the two sets of indices come from like steps. */
        liq_image *other = liq_image_create_rgba(attr, pixels, width, height, 0);
        CHECK(liq_write_remapped_image(result, other, expected, count) == LIQ_OK, "remap the picture");
        liq_image_destroy(other);
        liq_result_destroy(result);
    }
    liq_image_destroy(image);

    unsigned char *copy = malloc(count * 4);
    memcpy(copy, pixels, count * 4);
    liq_image *going = liq_image_create_rgba(attr, copy, width, height, 0);
    liq_result *outliving = NULL;
    CHECK(liq_image_quantize(going, attr, &outliving) == LIQ_OK && outliving, "quantize a copy");
    /* No palette has been asked for yet. With default settings the learning may be put off until
       that happens, so the result must hold by itself all it needs from the image at this point. */
    liq_image_destroy(going);
    /* Freed memory often keeps its old contents; overwriting it makes a late read of these pixels
       show up as a different palette. */
    memset(copy, 0x55, count * 4);
    free(copy);
    if (outliving) {
        CHECK(same_palette(liq_get_palette(outliving), &wanted), "palette of a result whose image is gone");
        liq_image *again = liq_image_create_rgba(attr, pixels, width, height, 0);
        /* The indices are compared only once the write has succeeded, as the buffer is otherwise
           uninitialised. Equal bytes require the same palette, the same order and the same default
           dithering. */
        CHECK(liq_write_remapped_image(outliving, again, indices, count) == LIQ_OK &&
                  memcmp(indices, expected, count) == 0,
              "remap with another image of the same picture");
        liq_image_destroy(again);
        liq_result_destroy(outliving);
    }

    image = liq_image_create_rgba(attr, pixels, width, height, 0);
    liq_result *first = NULL, *second = NULL;
    CHECK(liq_image_quantize(image, attr, &first) == LIQ_OK && first, "quantize once");
    CHECK(liq_image_quantize(image, attr, &second) == LIQ_OK && second, "quantize twice");
    /* Destroyed before the second result has been asked for its palette, so anything the two share
       through the image must survive the first one's release. */
    liq_result_destroy(first);
    if (second) {
        CHECK(same_palette(liq_get_palette(second), &wanted), "palette of the second result");
        CHECK(liq_write_remapped_image(second, image, indices, count) == LIQ_OK, "remap with the second result");
    }
    liq_image_destroy(image);
    liq_result_destroy(second);

    free(indices);
    free(expected);
    free(pixels);
    liq_attr_destroy(attr);
}

/* ---- refusals: the same error value from both libraries ---- */
/* 0 when a handle came back (and frees it), -1 for NULL. */
static int made_image(liq_image *image) {
    if (image == NULL) return -1;
    liq_image_destroy(image);
    return 0;
}
/* Turns a handle into an int for the table of refusals in the same way as made_image; a handle
   that should not have been given is freed, so it does not leak as well. */
static int made_histogram(liq_histogram *histogram) {
    if (histogram == NULL) return -1;
    liq_histogram_destroy(histogram);
    return 0;
}
static int made_attr(liq_attr *attr) {
    if (attr == NULL) return -1;
    liq_attr_destroy(attr);
    return 0;
}
/* One row of the table: a label for the message, what the call gave and what it should give. An
   int fits error values, the -1 of the getters and the 0 or -1 of the made_ helpers alike. */
struct refusal {
    const char *call;
    int got;
    int expected;
};

static void check_refusals(void) {
    liq_attr *attr = liq_attr_create();
    unsigned char pixels[4 * 4 * 4];
    memset(pixels, 100, sizeof pixels);
    liq_image *image = liq_image_create_rgba(attr, pixels, 4, 4, 0);
    /* Smaller than the first image, which makes it unfit as a background, and also the image whose
       list of fixed colours is filled up. */
    liq_image *other = liq_image_create_rgba(attr, pixels, 2, 2, 0);
    liq_result *result = NULL;
    if (liq_image_quantize(image, attr, &result) != LIQ_OK) {
        CHECK(0, "plain quantize");
        return;
    }
    liq_histogram *histogram = liq_histogram_create(attr);
    /* Nothing is ever added to this one; the other histogram receives a fixed colour in the table
       and could not serve as the empty case. */
    liq_histogram *empty = liq_histogram_create(attr);
    liq_attr *no_attr = opaque(NULL);
    /* A live handle of the wrong kind, unlike NULL, can be refused only by looking at what it
       points to. */
    liq_attr *image_as_attr = opaque(image);
    liq_image *attr_as_image = opaque(attr);
    liq_result *image_as_result = opaque(image);
    liq_result **no_output = opaque(NULL);
    unsigned char small[4];
    unsigned char importance[16];
    const liq_histogram_entry entry = {{1, 2, 3, 255}, 1};
    /* Uses up all 256 places with distinct reds; the 257th colour in the table, (0, 1, 0), is
       distinct too, so it cannot be accepted as a repeat. */
    for (int i = 0; i < 256; ++i) {
        (void)liq_image_add_fixed_color(other, (liq_color){(unsigned char)i, 0, 0, 255});
    }
    liq_result *unused = NULL;
    /* The first row is valid and the second NULL, so the refusal depends on checking each pointer
       and not just the first. */
    void *null_row[2] = {pixels, NULL};
    /* The calls run while the table is being filled, and C leaves the order of initialisers open,
       so no row may rely on the effect of another. Some values are easy to mistake: image_quantize
       answers a bad image with LIQ_UNSUPPORTED, not LIQ_INVALID_POINTER, and gamma 2 is refused
       for histogram colours but accepted for a histogram's fixed colour. */
    const struct refusal cases[] = {
        {"set_max_colors 1", liq_set_max_colors(attr, 1), LIQ_VALUE_OUT_OF_RANGE},
        {"set_max_colors 257", liq_set_max_colors(attr, 257), LIQ_VALUE_OUT_OF_RANGE},
        {"set_max_colors NULL", liq_set_max_colors(no_attr, 8), LIQ_INVALID_POINTER},
        {"set_max_colors image", liq_set_max_colors(image_as_attr, 8), LIQ_INVALID_POINTER},
        {"set_speed 0", liq_set_speed(attr, 0), LIQ_VALUE_OUT_OF_RANGE},
        {"set_speed 11", liq_set_speed(attr, 11), LIQ_VALUE_OUT_OF_RANGE},
        {"set_speed image", liq_set_speed(image_as_attr, 5), LIQ_INVALID_POINTER},
        {"set_quality 50-40", liq_set_quality(attr, 50, 40), LIQ_VALUE_OUT_OF_RANGE},
        {"set_quality -1", liq_set_quality(attr, -1, 50), LIQ_VALUE_OUT_OF_RANGE},
        {"set_quality 101", liq_set_quality(attr, 0, 101), LIQ_VALUE_OUT_OF_RANGE},
        {"set_min_posterization 5", liq_set_min_posterization(attr, 5), LIQ_VALUE_OUT_OF_RANGE},
        {"set_min_posterization -1", liq_set_min_posterization(attr, -1), LIQ_VALUE_OUT_OF_RANGE},
        {"set_min_opacity 256 (ignored)", liq_set_min_opacity(attr, 256), LIQ_OK},
        {"set_dithering_level 1.5", liq_set_dithering_level(result, 1.5F), LIQ_VALUE_OUT_OF_RANGE},
        {"set_dithering_level -0.1", liq_set_dithering_level(result, -0.1F), LIQ_VALUE_OUT_OF_RANGE},
        {"set_dithering_level image", liq_set_dithering_level(image_as_result, 0.5F), LIQ_INVALID_POINTER},
        {"set_output_gamma 0", liq_set_output_gamma(result, 0), LIQ_VALUE_OUT_OF_RANGE},
        {"set_output_gamma 1", liq_set_output_gamma(result, 1), LIQ_VALUE_OUT_OF_RANGE},
        {"image_quantize no output", liq_image_quantize(image, attr, no_output), LIQ_INVALID_POINTER},
        {"image_quantize NULL attr", liq_image_quantize(image, no_attr, &unused), LIQ_INVALID_POINTER},
        {"image_quantize attr as image", liq_image_quantize(attr_as_image, attr, &unused), LIQ_UNSUPPORTED},
        {"image_quantize NULL image", liq_image_quantize(opaque(NULL), attr, &unused), LIQ_UNSUPPORTED},
        {"too many fixed colours", liq_image_add_fixed_color(other, (liq_color){0, 1, 0, 255}), LIQ_UNSUPPORTED},
        {"write buffer too small", liq_write_remapped_image(result, image, small, sizeof small), LIQ_BUFFER_TOO_SMALL},
        {"write NULL buffer", liq_write_remapped_image(result, image, opaque(NULL), 16), LIQ_INVALID_POINTER},
        {"write rows NULL", liq_write_remapped_image_rows(result, image, opaque(NULL)), LIQ_INVALID_POINTER},
        {"ownership 0", liq_image_set_memory_ownership(image, 0), LIQ_VALUE_OUT_OF_RANGE},
        {"ownership unknown", liq_image_set_memory_ownership(image, 1), LIQ_VALUE_OUT_OF_RANGE},
        {"ownership copy (importance maps only)", liq_image_set_memory_ownership(image, LIQ_COPY_PIXELS),
         LIQ_VALUE_OUT_OF_RANGE},
        {"ownership copy and own", liq_image_set_memory_ownership(image, LIQ_COPY_PIXELS | LIQ_OWN_ROWS),
         LIQ_VALUE_OUT_OF_RANGE},
        {"importance map too small", liq_image_set_importance_map(image, importance, 8, LIQ_COPY_PIXELS),
         LIQ_BUFFER_TOO_SMALL},
        {"importance map NULL", liq_image_set_importance_map(image, opaque(NULL), 16, LIQ_COPY_PIXELS),
         LIQ_INVALID_POINTER},
        {"importance map copied", liq_image_set_importance_map(image, importance, 16, LIQ_COPY_PIXELS), LIQ_OK},
        {"background of another size", liq_image_set_background(image, other), LIQ_BUFFER_TOO_SMALL},
        {"background NULL", liq_image_set_background(image, opaque(NULL)), LIQ_INVALID_POINTER},
        {"histogram colours -1", liq_histogram_add_colors(histogram, attr, &entry, -1, 0), LIQ_VALUE_OUT_OF_RANGE},
        {"histogram gamma 2", liq_histogram_add_colors(histogram, attr, &entry, 1, 2.0), LIQ_VALUE_OUT_OF_RANGE},
        {"histogram NULL attr", liq_histogram_add_colors(histogram, no_attr, &entry, 1, 0), LIQ_INVALID_POINTER},
        {"histogram add image NULL", liq_histogram_add_image(histogram, attr, opaque(NULL)), LIQ_INVALID_POINTER},
        {"histogram fixed colour, gamma 2", liq_histogram_add_fixed_color(histogram, entry.color, 2.0), LIQ_OK},
        {"histogram fixed colour NULL", liq_histogram_add_fixed_color(opaque(NULL), entry.color, 0), LIQ_INVALID_POINTER},
        {"histogram quantize no output", liq_histogram_quantize(histogram, attr, no_output), LIQ_INVALID_POINTER},
        {"histogram quantize attr as histogram", liq_histogram_quantize(opaque(attr), attr, &unused),
         LIQ_INVALID_POINTER},
        {"empty histogram", liq_histogram_quantize(empty, attr, &unused), LIQ_BITMAP_NOT_AVAILABLE},
        {"get_max_colors NULL", liq_get_max_colors(no_attr), -1},
        {"get_speed image", liq_get_speed(image_as_attr), -1},
        {"get_min_quality NULL", liq_get_min_quality(no_attr), -1},
        {"image width of attr", liq_image_get_width(attr_as_image), -1},
        {"quantization quality of image", liq_get_quantization_quality(image_as_result), -1},
        {"remapping quality of image", liq_get_remapping_quality(image_as_result), -1},
        {"palette of image", liq_get_palette(image_as_result) == NULL ? -1 : 0, -1},
        {"attr copy of image", made_attr(liq_attr_copy(image_as_attr)), -1},
        {"image of NULL attr", made_image(liq_image_create_rgba(no_attr, pixels, 4, 4, 0)), -1},
        {"image of width 0", made_image(liq_image_create_rgba(attr, pixels, 0, 4, 0)), -1},
        {"image of gamma 1.5", made_image(liq_image_create_rgba(attr, pixels, 4, 4, 1.5)), -1},
        {"image of gamma 1 (linear)", made_image(liq_image_create_rgba(attr, pixels, 4, 4, 1.0)), 0},
        {"custom image without callback", made_image(liq_image_create_custom(attr, no_row_callback(), NULL, 4, 4, 0)),
         -1},
        {"rows image with a NULL row", made_image(liq_image_create_rgba_rows(attr, null_row, 4, 2, 0)), -1},
        {"rows image of height 0", made_image(liq_image_create_rgba_rows(attr, null_row, 4, 0, 0)), -1},
        {"allocator without its free", made_attr(liq_attr_create_with_allocator(malloc, no_free())), -1},
        {"histogram of NULL attr", made_histogram(liq_histogram_create(no_attr)), -1},
    };
    /* All the calls have finished by now, so a crash inside one of them leaves no FAIL line naming
       it. The bound comes from the table, and a new row is picked up without further change. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK(cases[i].got == cases[i].expected, "%s gave %d, expected %d", cases[i].call, cases[i].got,
              cases[i].expected);
    }
    CHECK(unused == NULL, "no result from a refused call");
    /* Freeing handles of the wrong kind or NULL does nothing. */
    liq_image_destroy(opaque(attr));
    liq_result_destroy(opaque(image));
    liq_attr_destroy(opaque(result));
    liq_histogram_destroy(opaque(NULL));
    /* The handles are still whole. */
    CHECK(liq_get_max_colors(attr) == 256 && liq_image_get_width(image) == 4, "handles intact");
    liq_histogram_destroy(empty);
    liq_histogram_destroy(histogram);
    liq_result_destroy(result);
    /* Still the test's to free: an image takes ownership of a background only when it accepts it,
       and this one was refused for its size. */
    liq_image_destroy(other);
    liq_image_destroy(image);
    liq_attr_destroy(attr);
}

int main(int argc, char **argv) {
    if (argc != 2 || (strcmp(argv[1], "colornet") != 0 && strcmp(argv[1], "debian") != 0)) {
        fprintf(stderr, "usage: interface_check colornet|debian\n");
        return 2;
    }
    Dl_info info;
    /* The default search returns the first liq_version in load order, the one the calls here are
       bound to, and dladdr then gives the path of the library that contains it. */
    void *version_call = dlsym(RTLD_DEFAULT, "liq_version");
    if (!version_call || !dladdr(version_call, &info) || !info.dli_fname) {
        printf("FAIL: cannot tell which library is loaded\n");
        return 1;
    }
    /* The library is told by its path alone: /usr/lib/x86_64-linux-gnu/libimagequant.so.0 counts
       as Debian's, build/libimagequant.so.0 as colornet's. The second pattern covers a system path
       that starts at /lib. A colornet library installed under /usr/lib/ would therefore be taken
       for Debian's. */
    const int ours = strstr(info.dli_fname, "/usr/lib/") == NULL && strstr(info.dli_fname, "/lib/x86_64") == NULL;
    printf("libimagequant loaded from %s (version %d)\n", info.dli_fname, liq_version());
    /* Both sides are 0 or 1, so the comparison holds for either argument. A mismatch is counted,
       but the checks still run against whatever was loaded. */
    CHECK(ours == (strcmp(argv[1], "colornet") == 0), "expected %s's library", argv[1]);
    /* In the header's encoding 21600 is 2.16.0, so the floor admits colornet's 21700 as well as a
       somewhat older library. */
    CHECK(liq_version() >= 21600, "version %d", liq_version());
    check_histogram();
    check_custom_rows_and_fixed_colours();
    check_callbacks_posterization_and_quality();
    check_ownership();
    check_result_outlives_image();
    check_refusals();
    printf("%s: %d log lines; %d failure(s)\n", argv[1], log_lines, failures);
    /* Status 2 is kept for wrong usage, so a caller can tell it from a failed check. */
    return failures == 0 ? 0 : 1;
}
