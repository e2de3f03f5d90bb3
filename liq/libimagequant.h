/* colornet's libimagequant.so.0: the C calls, types and error values of
 * the libimagequant 2.17 interface, answered by the colornet engine, so that
 * a program built against that interface runs on colornet unchanged.
 *
 * Every handle (liq_attr, liq_image, liq_histogram, liq_result) carries a
 * mark of its kind: a NULL handle or one of another kind is refused with
 * LIQ_INVALID_POINTER (or NULL, or -1, for calls that return those).
 * Nothing is printed and the process is never ended: the log callback of
 * liq_set_log_callback is the only place messages go.
 *
 * Limits of this engine: width and height from 1 and width x height x 4 at
 * most 2147483647 bytes; the importance map and the background image are
 * accepted (and checked) but do not change the result.
 */
#ifndef COLORNET_LIBIMAGEQUANT_H
#define COLORNET_LIBIMAGEQUANT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LIQ_EXPORT __attribute__((visibility("default")))
#else
#define LIQ_EXPORT
#endif

/* The interface version this library answers to, as major x 10000 +
 * minor x 100 + patch, the value liq_version() returns. */
#define LIQ_VERSION 21700
#define LIQ_VERSION_STRING "2.17.0"

typedef struct liq_attr liq_attr;           /* settings */
typedef struct liq_image liq_image;         /* one picture to learn from or map */
typedef struct liq_result liq_result;       /* a palette and how it was made */
typedef struct liq_histogram liq_histogram; /* colours gathered from several sources */

typedef struct liq_color {
    unsigned char r, g, b, a;
} liq_color;

typedef struct liq_palette {
    unsigned int count;
    liq_color entries[256];
} liq_palette;

typedef enum liq_error {
    LIQ_OK = 0,
    LIQ_QUALITY_TOO_LOW = 99,     /* the minimum quality is out of reach */
    LIQ_VALUE_OUT_OF_RANGE = 100, /* an argument outside what the call takes */
    LIQ_OUT_OF_MEMORY,
    LIQ_ABORTED,                  /* a progress callback asked to stop */
    LIQ_BITMAP_NOT_AVAILABLE,     /* no pixels to work on */
    LIQ_BUFFER_TOO_SMALL,         /* the caller's buffer or a second picture is too small */
    LIQ_INVALID_POINTER,          /* NULL, or a handle of another kind */
    LIQ_UNSUPPORTED               /* a request this engine does not carry out */
} liq_error;

/* Who frees what an image points at; see liq_image_set_memory_ownership. */
enum liq_ownership {
    LIQ_OWN_ROWS = 4,     /* the array of row pointers */
    LIQ_OWN_PIXELS = 8,   /* the pixels (from the lowest row address) */
    LIQ_COPY_PIXELS = 16  /* take a private copy now (importance map only) */
};

typedef struct liq_histogram_entry {
    liq_color color;
    unsigned int count;
} liq_histogram_entry;

/* Settings: 256 colours, speed 4, quality 0..100, no posterization. The
 * allocator pair is used for memory handed over with the ownership calls. */
LIQ_EXPORT liq_attr *liq_attr_create(void);
LIQ_EXPORT liq_attr *liq_attr_create_with_allocator(void *(*allocate)(size_t), void (*release)(void *));
LIQ_EXPORT liq_attr *liq_attr_copy(const liq_attr *attr);
LIQ_EXPORT void liq_attr_destroy(liq_attr *attr);

/* Palette size 2..256. */
LIQ_EXPORT liq_error liq_set_max_colors(liq_attr *attr, int colors);
LIQ_EXPORT int liq_get_max_colors(const liq_attr *attr);
/* 1 (slowest, best) .. 10 (fastest): colornet's sampling and refinement. */
LIQ_EXPORT liq_error liq_set_speed(liq_attr *attr, int speed);
LIQ_EXPORT int liq_get_speed(const liq_attr *attr);
/* Kept for old callers, 0..255; it does not change the result. */
LIQ_EXPORT liq_error liq_set_min_opacity(liq_attr *attr, int min);
LIQ_EXPORT int liq_get_min_opacity(const liq_attr *attr);
/* Palette channels rounded to 8 - bits significant bits, bits 0..4. */
LIQ_EXPORT liq_error liq_set_min_posterization(liq_attr *attr, int bits);
LIQ_EXPORT int liq_get_min_posterization(const liq_attr *attr);
/* Quality 0..100, minimum <= maximum: the fewest colours reaching the
 * maximum are used; LIQ_QUALITY_TOO_LOW when the most colours allowed stay
 * below the minimum. */
LIQ_EXPORT liq_error liq_set_quality(liq_attr *attr, int minimum, int maximum);
LIQ_EXPORT int liq_get_min_quality(const liq_attr *attr);
LIQ_EXPORT int liq_get_max_quality(const liq_attr *attr);
/* Non-zero: a fully transparent entry goes to the end of the palette. */
LIQ_EXPORT void liq_set_last_index_transparent(liq_attr *attr, int is_last);

typedef void liq_log_callback_function(const liq_attr *attr, const char *message, void *user_info);
typedef void liq_log_flush_callback_function(const liq_attr *attr, void *user_info);
LIQ_EXPORT void liq_set_log_callback(liq_attr *attr, liq_log_callback_function *callback, void *user_info);
LIQ_EXPORT void liq_set_log_flush_callback(liq_attr *attr, liq_log_flush_callback_function *callback,
                                           void *user_info);

/* Called with the work done so far in percent; returning 0 stops the call,
 * which then gives LIQ_ABORTED. */
typedef int liq_progress_callback_function(float progress_percent, void *user_info);
LIQ_EXPORT void liq_attr_set_progress_callback(liq_attr *attr, liq_progress_callback_function *callback,
                                               void *user_info);
LIQ_EXPORT void liq_result_set_progress_callback(liq_result *result, liq_progress_callback_function *callback,
                                                 void *user_info);

/* Pictures of red, green, blue, alpha bytes. The pixels are read, never
 * written, and must stay valid as long as the image (unless copied). gamma
 * 0 means the usual 0.45455; otherwise 0 < gamma <= 1 (1: linear light). NULL on a bad
 * argument (the reason goes to the log callback). */
LIQ_EXPORT liq_image *liq_image_create_rgba_rows(const liq_attr *attr, void *const rows[], int width, int height,
                                                 double gamma);
LIQ_EXPORT liq_image *liq_image_create_rgba(const liq_attr *attr, const void *bitmap, int width, int height,
                                            double gamma);
/* Rows come from the callback, asked for each row when the pixels are
 * first needed. */
typedef void liq_image_get_rgba_row_callback(liq_color row_out[], int row, int width, void *user_info);
LIQ_EXPORT liq_image *liq_image_create_custom(const liq_attr *attr, liq_image_get_rgba_row_callback *row_callback,
                                              void *user_info, int width, int height, double gamma);

LIQ_EXPORT liq_error liq_image_set_memory_ownership(liq_image *image, int ownership_flags);
/* Accepted and checked (same size; the image then owns it); the result
 * does not depend on it. */
LIQ_EXPORT liq_error liq_image_set_background(liq_image *image, liq_image *background_image);
/* Accepted and checked (at least width x height bytes; LIQ_OWN_PIXELS or
 * LIQ_COPY_PIXELS); the result does not depend on it. */
LIQ_EXPORT liq_error liq_image_set_importance_map(liq_image *image, unsigned char buffer[], size_t buffer_size,
                                                  enum liq_ownership memory_handling);
/* A colour the palette holds exactly; at most 256. */
LIQ_EXPORT liq_error liq_image_add_fixed_color(liq_image *image, liq_color color);
LIQ_EXPORT int liq_image_get_width(const liq_image *image);
LIQ_EXPORT int liq_image_get_height(const liq_image *image);
LIQ_EXPORT void liq_image_destroy(liq_image *image);

LIQ_EXPORT liq_histogram *liq_histogram_create(const liq_attr *attr);
LIQ_EXPORT liq_error liq_histogram_add_image(liq_histogram *histogram, const liq_attr *attr, liq_image *image);
LIQ_EXPORT liq_error liq_histogram_add_colors(liq_histogram *histogram, const liq_attr *attr,
                                              const liq_histogram_entry entries[], int num_entries, double gamma);
LIQ_EXPORT liq_error liq_histogram_add_fixed_color(liq_histogram *histogram, liq_color color, double gamma);
LIQ_EXPORT void liq_histogram_destroy(liq_histogram *histogram);

LIQ_EXPORT liq_error liq_histogram_quantize(liq_histogram *histogram, liq_attr *attr, liq_result **result_output);
LIQ_EXPORT liq_error liq_image_quantize(liq_image *image, liq_attr *attr, liq_result **result_output);
/* The older form: NULL on any failure. */
LIQ_EXPORT liq_result *liq_quantize_image(liq_attr *attr, liq_image *image);

/* 0 (none) .. 1 (the default: colornet's dithering at 80 %: whole in smooth areas, a quarter in texture, none at hard edges). */
LIQ_EXPORT liq_error liq_set_dithering_level(liq_result *result, float dither_level);
/* The encoding of the palette returned, 0 < gamma < 1 (default 0.45455). */
LIQ_EXPORT liq_error liq_set_output_gamma(liq_result *result, double gamma);
LIQ_EXPORT double liq_get_output_gamma(const liq_result *result);

/* Valid until the result is destroyed; liq_set_output_gamma re-encodes
 * it. With the default quality range and no fixed colours, posterization
 * or transparent-last request, the palette is learnt by the first call
 * that needs it (this one or a write): NULL when that learning fails (out
 * of memory, or stopped by the progress callback). */
LIQ_EXPORT const liq_palette *liq_get_palette(liq_result *result);

/* One palette index a pixel into the caller's buffer (width x height
 * bytes, or one pointer a row). */
LIQ_EXPORT liq_error liq_write_remapped_image(liq_result *result, liq_image *image, void *buffer,
                                              size_t buffer_size);
LIQ_EXPORT liq_error liq_write_remapped_image_rows(liq_result *result, liq_image *image,
                                                   unsigned char **row_pointers);

/* The error of the palette on the picture it was made from (each pixel at
 * its closest entry) and of the last write, and the same as quality 0..100;
 * -1 when not known (or for a bad handle). */
LIQ_EXPORT double liq_get_quantization_error(const liq_result *result);
LIQ_EXPORT int liq_get_quantization_quality(const liq_result *result);
LIQ_EXPORT double liq_get_remapping_error(const liq_result *result);
LIQ_EXPORT int liq_get_remapping_quality(const liq_result *result);

LIQ_EXPORT void liq_result_destroy(liq_result *result);

LIQ_EXPORT int liq_version(void);

#ifdef __cplusplus
}
#endif

#endif /* COLORNET_LIBIMAGEQUANT_H */
