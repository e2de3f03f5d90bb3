/* colornet: truecolour pictures to palettes of at most 256 colours.
 *
 * A small self-organising colour network is trained on a sample of the
 * pixels and becomes the palette; every pixel is then mapped to its closest
 * entry and the palette is ordered by brightness, darkest first. All of it
 * is integer arithmetic: the same pixels and options give the same palette
 * and indices on every CPU, and the same bytes as the colornet command
 * (which copies no colour chunk: see colornet_options_set_strip).
 * A picture with no more distinct colours than asked for keeps exactly its
 * own colours.
 *
 * Alpha: by default every call drops it (RGBA input is quantized by its
 * colour alone, the palette is opaque and the PNG written has no tRNS).
 * With colornet_options_set_keep_alpha(options, 1) a picture with some
 * alpha below 255 is quantized in four channels (colour and alpha) and the
 * PNG written carries a tRNS chunk; see that call. A picture whose pixels
 * are all opaque gives the same bytes in both modes.
 *
 * Conventions for every call:
 * - Failures are returned as a colornet_status; colornet_error_detail()
 *   then says what failed in words. Nothing is ever printed, and the
 *   library never ends the process.
 * - A NULL handle or pointer where one is needed gives
 *   COLORNET_INVALID_ARGUMENT, never a crash. Freeing NULL does nothing.
 * - What the library allocates, the library frees (the *_free calls).
 * - Threads: calls on different handles may run at the same time from any
 *   number of threads, and each gets exactly the result it would get alone.
 *   An options record may be shared by calls running at once as long as
 *   no thread changes it meanwhile; a result is read-only once made.
 *   Every thread a call starts has ended when the call returns.
 *
 * Limits: width and height from 1, and width x height x 3 at most
 * 2147483647 (about 715 million pixels); larger pictures are refused with
 * COLORNET_PICTURE_TOO_LARGE before anything is allocated. A call needs
 * about 4 bytes a pixel (the truecolour copy and the indices) plus a few
 * hundred KiB, and refinement up to about 4.5 MiB more (9 bytes for each
 * pixel it samples, at most 262144, and a table that finds their colours);
 * colornet_options_set_memory_limit caps that. With alpha
 * kept, a PNG read with its alpha holds 4 bytes a pixel: width x height x 4
 * at most 2147483647, and about 5 bytes a pixel for a translucent picture.
 */
#ifndef COLORNET_H
#define COLORNET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define COLORNET_API __attribute__((visibility("default")))
#else
#define COLORNET_API
#endif

typedef enum {
    COLORNET_OK = 0,
    COLORNET_INVALID_ARGUMENT,    /* a NULL handle, a size or count out of range */
    COLORNET_OUT_OF_MEMORY,       /* an allocation failed, or the memory limit is too small */
    COLORNET_UNSUPPORTED_PICTURE, /* no call gives it: every PNG is read (colornet_convert_file) */
    COLORNET_PNG_ERROR,           /* libpng refused the data: not a PNG, corrupt, truncated */
    COLORNET_IO_ERROR,            /* a file could not be opened, read or written */
    COLORNET_OUTPUT_EXISTS,       /* the output name is taken; nothing was written */
    COLORNET_ABORTED,             /* the progress callback asked to stop */
    COLORNET_PICTURE_TOO_LARGE,   /* width x height x 3 exceeds 2147483647 */
    COLORNET_QUALITY_TOO_LOW,     /* even the colour count allowed misses the quality minimum; nothing
                                     written (since 1.3.0) */
    COLORNET_NOT_SMALLER          /* the output would not be smaller than the input; nothing written
                                     (since 1.3.0) */
} colornet_status;

typedef enum {
    COLORNET_RGB,   /* red, green, blue: 3 bytes a pixel */
    COLORNET_RGBA,  /* red, green, blue, alpha: 4 bytes; alpha is ignored unless kept */
    COLORNET_BGR,   /* blue, green, red: 3 bytes */
    COLORNET_BGRA   /* blue, green, red, alpha: 4 bytes; alpha is ignored unless kept */
} colornet_layout;

typedef struct colornet_options colornet_options; /* how to quantize; opaque */
typedef struct colornet_result colornet_result;   /* a palette and its index plane; opaque */

/* The library's version as "major.minor.patch". Static storage. */
COLORNET_API const char *colornet_version(void);

/* A number that changes only when some output byte (palette, index or file
 * byte) for the same input and options would change. */
COLORNET_API int colornet_output_revision(void);

/* A short text for a status ("invalid argument", ...). Static storage; an
 * unknown value gives "unknown status". */
COLORNET_API const char *colornet_status_text(colornet_status status);

/* The calling thread's last failure in words: libpng's message, the system
 * error with the file name, or which argument was wrong. "" when this
 * thread has had no failure. Valid until this thread's next call into the
 * library. */
COLORNET_API const char *colornet_error_detail(void);

/* The defaults and limits of the options below. */
#define COLORNET_DEFAULT_COLORS 256
#define COLORNET_MAX_COLORS 256
#define COLORNET_DEFAULT_SAMPLE_FACTOR 15
#define COLORNET_MIN_SAMPLE_FACTOR 1
#define COLORNET_MAX_SAMPLE_FACTOR 30
#define COLORNET_MAX_REFINE 16            /* colornet_options_set_refine: passes, 0..16 */
#define COLORNET_MAX_DITHER 100           /* colornet_options_set_dither: percent, 0..100 */

/* A new options record: 256 colours, sampling factor 15, threads 0 (every
 * core this process may use), no memory limit, no callbacks. NULL when out
 * of memory. Free it with colornet_options_free. */
COLORNET_API colornet_options *colornet_options_new(void);
COLORNET_API void colornet_options_free(colornet_options *options);

/* Palette entries, 1..256; anything else gives COLORNET_INVALID_ARGUMENT
 * and leaves the record as it was. */
COLORNET_API colornet_status colornet_options_set_colors(colornet_options *options, int colors);

/* Learn from one pixel in `factor` (1 is best, 30 fastest); clamped to
 * 1..30 as the colornet command clamps it. */
COLORNET_API colornet_status colornet_options_set_sample_factor(colornet_options *options, int factor);

/* Threads for mapping the pixels: 0 means every core this process may use,
 * 1 means the call starts no thread; negative values give
 * COLORNET_INVALID_ARGUMENT. The result never depends on it. When this is
 * not 1 and a second core may be used, refinement (colornet_options_set_refine)
 * also gives half of each pass to a second thread (unless the memory limit
 * leaves no room for its 25 KiB), and a quality target
 * (colornet_options_set_quality) learns two colour counts at once. */
COLORNET_API colornet_status colornet_options_set_threads(colornet_options *options, int threads);

/* The most memory a call may allocate for pictures, indices and working
 * tables, in bytes; 0 (the default) means no limit. A call that would need
 * more fails with COLORNET_OUT_OF_MEMORY before it allocates any of it. */
COLORNET_API colornet_status colornet_options_set_memory_limit(colornet_options *options, size_t bytes);

/* Keep alpha: 1 keeps it, 0 (the default) drops it; anything else gives
 * COLORNET_INVALID_ARGUMENT and leaves the record as it was. Since 1.2.0.
 * With 1, colornet_quantize with COLORNET_RGBA or COLORNET_BGRA, and the
 * convert calls with an RGBA or grey-with-alpha PNG, a paletted PNG with a
 * tRNS chunk (its entries' alpha) or a grey or RGB PNG with a tRNS colour
 * key (that colour is alpha 0), quantize colour and alpha together when
 * some pixel has alpha below 255:
 * - every pixel with alpha 0 maps to one entry (0, 0, 0, 0), and those
 *   pixels take no part in the learning, whatever colour they hide;
 * - a pixel takes the entry of least distance, the error the picture
 *   shows over black plus the error over white: with colour premultiplied
 *   in whole numbers, p = (c x alpha + 127) / 255, the sum over red, green
 *   and blue of dp^2 + (dp - dalpha)^2; an opaque pixel takes the opaque
 *   entry of least distance, and a picture with opaque pixels always has
 *   an opaque entry, so no opaque pixel turns translucent (asked for one
 *   colour, a picture with fully transparent pixels gets (0, 0, 0, 0) alone);
 * - the learnt palette is refined in that distance (the passes of
 *   colornet_options_set_refine, 3 when it is 0), and dithering, progress
 *   and stopping work as for opaque pictures;
 * - a picture of at most the asked number of distinct pixels (all fully
 *   transparent ones counting as one) keeps exactly those;
 * - the palette holds the translucent entries first, most transparent
 *   first and then darkest first, then the opaque ones, darkest first; the
 *   PNG written has a tRNS chunk with the translucent entries' alpha.
 * A picture with no alpha below 255 (and every RGB or BGR one) gives
 * exactly what it gives with 0. */
COLORNET_API colornet_status colornet_options_set_keep_alpha(colornet_options *options, int keep);

/* Refinement passes after learning, 0..16; 0 (the default) keeps the
 * network's palette and today's bytes. Each pass moves every entry to the
 * rounded mean of the pixels closest to it, places entries that serve no
 * pixel or repeat another's colour at the pixels served worst, and between
 * passes moves entries that matter least to split the clusters that err
 * most; every pixel then goes to its closest entry. Closeness is the
 * squared RGB distance with the channels weighted by their share of
 * brightness, 3 x red + 6 x green + 1 x blue (since 1.5.0; before, equal
 * weights): blue errors show least, and on the shared photos butteraugli's
 * distance fell by 11 to 32 %. Pictures of more than 262144 pixels are
 * refined on an even sample of that many, and mapped in full. Integer
 * arithmetic: the result is the same on every CPU and at every thread
 * count. A picture with no more colours than asked for keeps its own
 * colours and is not refined. Refinement needs up to about 4.5 MiB more
 * (counted by the memory limit).
 * An opaque picture asked for fewer than 256 colours (since 1.6.0) is first
 * learnt and refined at 256 (COLORNET_BEST_REFINE passes, whatever
 * `passes` says), its clusters are merged two by two down to the count
 * asked for, the two whose merge adds least error first (integer
 * arithmetic), and `passes` then refine the merged palette. Every count of
 * a picture comes from that one learning (a quality target's search shares
 * it). On the shared photos at 64 colours (bench/quality.md) against a
 * palette learnt at the count: plain PSNR 0.09 dB higher on average,
 * butteraugli's distance 3 % lower undithered and 6 % dithered (geometric
 * means; higher on 6 and 2 of 10 photos), files 2 % smaller, for 29 % more
 * time in process (13 to 53 %).
 * With keep-alpha on a picture that has translucent pixels, the passes
 * work in the distance colornet_options_set_keep_alpha gives (0 there
 * means 3 passes), and a cluster that holds opaque pixels stays opaque.
 * Anything outside 0..16 gives COLORNET_INVALID_ARGUMENT and leaves the
 * record as it was. */
COLORNET_API colornet_status colornet_options_set_refine(colornet_options *options, int passes);

/* Error diffusion, in percent of each pixel's error passed on: 0 (the
 * default) none, 100 the whole error, with Floyd-Steinberg's weights and
 * rows alternating direction; the error a pixel passes on is capped at 64
 * levels per channel. Diffusion is strongest where the picture is smooth,
 * where bands show: a pixel passes on its whole error (times the strength)
 * when none of its eight neighbours differs from it by more than 3 levels
 * summed over the channels, a quarter of it in texture (a neighbour 12
 * levels or more away; half before 1.5.0), a share falling linearly
 * between, and none next to a hard
 * edge (a neighbour 160 levels or more away), so that edges stay clean and
 * texture gets little added noise; error that reaches a pixel is always
 * taken in there (since 1.4.0; before, every pixel passed on its whole
 * error). Where error is passed on, an opaque pixel takes the entry of the
 * pixel before it in its row when that entry is at most 1.5 times as far
 * (in refinement's weighted distance) as the closest one, and passes on
 * the larger error: runs of one index deflate far smaller, and the area
 * keeps its colour. That allowance is whole at 60 % or less, shrinks
 * linearly above and is gone at 100 %, where every error travels on whole
 * and a run's extra error would compound (since 1.5.0). Works
 * with or without refinement. The dithered rows depend on the rows before
 * them, so they are mapped by one thread while the calling thread writes
 * (colornet_convert_*); the result never depends on the thread count.
 * With keep-alpha on a picture that has translucent pixels, the error
 * diffused is that of the premultiplied colour, in the same way; alpha is
 * never diffused, so every pixel keeps its own kind (transparent, opaque,
 * translucent) as without dithering, and an opaque area never lets the
 * background through.
 * Anything outside 0..100 gives COLORNET_INVALID_ARGUMENT and leaves the
 * record as it was. */
COLORNET_API colornet_status colornet_options_set_dither(colornet_options *options, int percent);

/* The recommended refinement and the sampling factor that goes with it:
 * on the photos measured about 2 dB above the defaults in about 1.5 times
 * their time (bench/quality.md). 8 passes since 1.4.0 (6 before), which
 * lowered butteraugli's distance on 8 of the 10 photos. */
#define COLORNET_BEST_REFINE 8
#define COLORNET_BEST_SAMPLE_FACTOR 10

/* Best: 1 asks for the recommended refinement with its sample factor
 * (COLORNET_BEST_REFINE passes at COLORNET_BEST_SAMPLE_FACTOR) as one
 * setting, 0 (the default) leaves both to their own setters. A sample
 * factor or a refinement set on the same record as best, in either order,
 * is a mistake: the later call gives COLORNET_INVALID_ARGUMENT and leaves
 * the record as it was, as does any value but 0 and 1. Since 1.3.0. */
COLORNET_API colornet_status colornet_options_set_best(colornet_options *options, int best);

/* The quality scale, 0 ... 100, of colornet_options_set_quality and
 * colornet_result_quality. It is measured on the pixels refinement looks
 * at: every pixel of a picture of at most 262144 pixels, else an even
 * sample of that many (the same pixels every time for the same picture);
 * fully transparent pixels are left out. Each such pixel is compared with
 * its closest palette entry, the one an undithered refined result gives it,
 * in refinement's distance (colornet_options_set_refine: squared RGB
 * differences weighted 3, 6 and 1; with alpha kept on a translucent
 * picture, the distance over black plus over white that
 * colornet_options_set_keep_alpha describes). With E the summed distance
 * and n the pixels measured,
 *     MSE  = E / (10 n), the weights' sum: an error alike in red, green and
 *            blue counts as the plain mean squared error does;
 *            E / (6 n) for a translucent picture (red, green and blue over
 *            black and over white),
 *     PSNR = 10 log10(255^2 / MSE) in dB (weighted since 1.5.0; before,
 *            E was the plain squared distance and MSE = E / (3 n)),
 *     quality = 100 when E is 0, else floor(4 x (PSNR - 20)) within 0 ... 99:
 * 0 is 20.25 dB or less, each step a quarter of a decibel, 80 is 40 dB,
 * 99 is 44.75 dB or more. Dithering is not counted: it trades each pixel's
 * error for the look of the area. bench/quality_target.md shows what each
 * value gives on photos (colours, PSNR of the whole picture, butteraugli). */
#define COLORNET_QUALITY_MAX 100

/* A quality target instead of a colour count: with a target above 0 the
 * result has the fewest palette entries (at most the count set with
 * colornet_options_set_colors) whose quality reaches `target`, the same
 * palette and indices a call with that colour count and no target gives;
 * when even that colour count falls short of `minimum`, the call writes
 * nothing (no file, no memory output, no result) and returns
 * COLORNET_QUALITY_TOO_LOW, its detail naming the quality reached. A
 * picture that cannot reach `target` but reaches `minimum` gets the full
 * colour count. 0 <= minimum <= target <= 100, anything else gives
 * COLORNET_INVALID_ARGUMENT and leaves the record as it was; (0, 0), the
 * default, turns the target off. The search sketches the palette of the
 * full count (of 256 entries for merged counts, below), estimates the
 * error of every smaller count from merging its clusters, and then learns
 * in full only the counts that decide, each as a
 * call with that count learns it, until the count chosen reaches the
 * target and one entry fewer does not (after 12 counts learnt in full it
 * takes the fewest found that reach the target). Each count is learnt
 * beside its neighbour (one fewer, or one more when one fewer is known to
 * fall short), the two at once on a second thread where a second core
 * may be used, unless threads is 1 (colornet_options_set_threads) or the
 * memory limit leaves no room for the second learning (up to 5 MiB); the
 * counts learnt, and so the result, are the same either way. With
 * refinement on an opaque picture (since 1.6.0) every count is merged from
 * the sketch, which is the refined palette of 256 itself
 * (colornet_options_set_refine); with more than 2 passes, counts refined
 * twice only steer the search first (at most 6), and the counts learnt in
 * full (at most 6, then the fewest found that reach the target) are those
 * they point to. On the photos of bench/quality_target.md the call
 * takes at most 1.87 times (1.26 to 1.27 in geometric mean per target
 * below 90) as
 * long as a call asked for the count it chose, at most 2.45 times a call
 * at 256 colours; the pixels are mapped and written once.
 * Progress keeps rising while it searches (a report for each count learnt,
 * between the reading and the mapping) and a stop is honoured at every
 * report. Since 1.3.0. */
COLORNET_API colornet_status colornet_options_set_quality(colornet_options *options, int minimum, int target);

/* Never larger: 1 makes colornet_convert_file and colornet_convert_memory
 * write nothing when their PNG would not be smaller than the input PNG (in
 * bytes): a file the call created is removed again, no memory is handed
 * back, and the call returns COLORNET_NOT_SMALLER with both sizes in its
 * detail. 0 (the default) writes every result. colornet_quantize is not
 * affected. Anything but 0 and 1 gives COLORNET_INVALID_ARGUMENT and leaves
 * the record as it was. An input file whose size cannot be found out (a
 * pipe) is written as without it. Since 1.3.0. */
COLORNET_API colornet_status colornet_options_set_skip_if_larger(colornet_options *options, int skip);

/* Output chunks and file size. Since 1.3.0.
 *
 * Strip: 0 copies the input PNG's colour chunks, those of gAMA, cHRM,
 * sRGB, iCCP and pHYs the file has, to the PNG that colornet_convert_file
 * and colornet_convert_memory write, so that the picture shows the same
 * colours (and size) as its input; 1 (the default, so that a caller who
 * sets nothing keeps the bytes of earlier versions) drops them, as every
 * ancillary chunk. colornet-batch, the Python package and the npm package
 * ask for 0 unless told to strip or asked for their fast settings. Values
 * libpng derives from another chunk (a gamma and chromaticities from sRGB or
 * from an ICC profile it knows as sRGB's) are not added, an ICC profile larger than 4 MiB is dropped, and a chunk
 * libpng finds wrong or at odds with another is dropped with a warning
 * line to the message callback. Text, time, Exif and every other
 * ancillary chunk are never copied. The colornet command copies none.
 * Anything but 0 and 1 gives COLORNET_INVALID_ARGUMENT and leaves the
 * record as it was. Since 1.3.0. */
COLORNET_API colornet_status colornet_options_set_strip(colornet_options *options, int strip);

#define COLORNET_DEFAULT_EFFORT 0
#define COLORNET_MAX_EFFORT 3

/* What colornet-batch, the Python package and the npm package ask for by
 * default besides the preset (colornet_options_set_best), unless given
 * their fast setting: dithering at this strength (colornet_options_set_dither
 * dithers smooth areas most; on the photos of bench/quality.md it lowers
 * butteraugli's score at 256 and at 64 colours) and this effort
 * (colornet_options_set_effort). The library's own defaults stay 0 for
 * both. Since 1.4.0; the dithering 60 since 1.5.0 (80 before), with the
 * runs dithering keeps: files a median 4 % smaller on those photos, and
 * butteraugli's distance below pngquant's on all ten. */
#define COLORNET_PRESET_DITHER 60
#define COLORNET_PRESET_EFFORT 1

/* Effort for a small file, 0..3, in the PNG the convert calls write; the
 * palette and the indices never depend on it, and every such file is a
 * standard PNG.
 * - 0 (the default): the colornet command's encoding, with libpng's
 *   defaults: 8 bits a pixel, no row filter, zlib at its default level,
 *   each row encoded as soon as it is mapped.
 * - 1, 2, 3: the fewest bits a pixel that hold the palette (1 for up to 2
 *   entries, 2 for 4, 4 for 16, else 8, rows packed); at 8 bits, of the
 *   rows unfiltered and each row under its best-guessed filter, the one
 *   that deflates smaller (judged on bands of rows spread over the picture
 *   when its rows hold 256 KiB or more); the image data deflated by libdeflate at its
 *   level 10, 11 or 12 once every row is mapped (the progress callback
 *   stays at 99 % meanwhile), and written as IDAT chunks of at most 1 MiB.
 *   Image data of 64 KiB or more is deflated as two halves of one stream,
 *   the second on a second thread (the same bytes either way); at 8 bits,
 *   a second thread also tries the filters beside the unfiltered rows.
 *   About 10 MiB and 4 bytes a pixel more memory, counted by the memory
 *   limit; the second thread, which needs 10 MiB and 2 bytes a pixel more
 *   again, is used unless threads is 1, only one core may be used, or the
 *   memory limit leaves no room for it. On the shared photos, effort 3 gives files a median 5.3 %
 *   smaller than the same palette and indices with zlib at level 9, in
 *   about 1.5 to 5 times the time of effort 0 (bench/files.md); the efforts
 *   above 1 gain little more, and a higher one is usually, not always, a
 *   little smaller.
 * Anything outside 0..3 gives COLORNET_INVALID_ARGUMENT and leaves the
 * record as it was. Since 1.3.0. */
COLORNET_API colornet_status colornet_options_set_effort(colornet_options *options, int effort);

/* Called with each of libpng's warning and error lines while a PNG is read
 * or written, e.g. "libpng warning: iCCP: known incorrect sRGB profile",
 * without a newline, on the thread that made the call. NULL removes it. */
typedef void (*colornet_message_fn)(void *user, const char *line);
COLORNET_API colornet_status colornet_options_set_message_callback(colornet_options *options,
                                                                   colornet_message_fn callback, void *user);

/* Called on the calling thread as the work goes on, with 0 ... 100 (percent
 * done, never decreasing); returning non-zero stops the call, which then
 * gives COLORNET_ABORTED, frees what it made and removes a file it created.
 * NULL removes it. */
typedef int (*colornet_progress_fn)(void *user, int percent);
COLORNET_API colornet_status colornet_options_set_progress_callback(colornet_options *options,
                                                                    colornet_progress_fn callback, void *user);

/* Quantizes `height` rows of `width` pixels; row k starts at
 * pixels + k x stride, and stride must hold a row (width x 3 or x 4 bytes).
 * options may be NULL for the defaults. On COLORNET_OK *result owns the
 * palette and the indices until colornet_result_free; on failure *result is
 * NULL. The pixels are only read. */
COLORNET_API colornet_status colornet_quantize(const colornet_options *options, const uint8_t *pixels,
                                               int width, int height, size_t stride, colornet_layout layout,
                                               colornet_result **result);

/* Copies the palette (red, green, blue, darkest first; with kept alpha,
 * in the order colornet_options_set_keep_alpha gives) into rgb and returns
 * the number of entries written: the colour count asked for, or fewer when
 * the picture has fewer distinct colours. 0 for a NULL argument. */
COLORNET_API int colornet_result_palette(const colornet_result *result, uint8_t rgb[768]);

/* Copies the palette as red, green, blue, alpha into rgba, in the order
 * of colornet_result_palette, and returns the number of entries written.
 * Alpha is 255 for every entry when alpha was dropped or the picture was
 * opaque. 0 for a NULL argument. Since 1.2.0. */
COLORNET_API int colornet_result_palette_rgba(const colornet_result *result, uint8_t rgba[1024]);

/* Copies the index plane: one palette index a pixel, row k at
 * indices + k x stride; stride must be at least the width. */
COLORNET_API colornet_status colornet_result_indices(const colornet_result *result, uint8_t *indices,
                                                     size_t stride);

/* The quality the result's palette reaches, 0 ... 100 on the scale above
 * (colornet_options_set_quality), for every result, with or without a
 * target. -1 for a NULL result (colornet_error_detail then says so).
 * Reads the result only: any number of threads may call it at once.
 * Since 1.3.0. */
COLORNET_API int colornet_result_quality(const colornet_result *result);

/* The picture's size, 0 for a NULL result. */
COLORNET_API int colornet_result_width(const colornet_result *result);
COLORNET_API int colornet_result_height(const colornet_result *result);

COLORNET_API void colornet_result_free(colornet_result *result);

/* Reads the PNG `input_png` and writes the paletted PNG `output_png`. Any
 * PNG is read: RGB, RGBA, paletted (with or without tRNS), grey, grey with
 * alpha, 1 to 16 bits, interlaced or not; libpng decodes it to RGB or RGBA
 * (16-bit samples by their high byte; a truecolour file's suggested palette
 * is ignored) and it is converted as any such picture: a paletted or grey
 * one of at most the asked number of colours keeps exactly its colours.
 * For an RGB or RGBA file without a suggested palette, the bytes written
 * are those the colornet command writes for that input and options (the
 * command refuses every other kind), at effort 0 and when no colour chunk
 * is copied (colornet_options_set_strip, colornet_options_set_effort). The output is created anew and
 * never replaces anything: an existing name (a dangling link included)
 * gives COLORNET_OUTPUT_EXISTS and stays untouched. When a later step
 * fails, the file this call created is removed again, and only that file. */
COLORNET_API colornet_status colornet_convert_file(const colornet_options *options, const char *input_png,
                                                   const char *output_png);

/* The same from a PNG in memory to a PNG in memory: on COLORNET_OK *out_png
 * holds *out_size bytes, to be freed with colornet_free; on failure
 * *out_png is NULL and *out_size 0. */
COLORNET_API colornet_status colornet_convert_memory(const colornet_options *options, const void *png,
                                                     size_t size, void **out_png, size_t *out_size);

/* Frees what colornet_convert_memory returned. */
COLORNET_API void colornet_free(void *memory);

#ifdef __cplusplus
}
#endif

#endif /* COLORNET_H */
