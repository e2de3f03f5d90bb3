// Settings the library's own layers (the libimagequant one) may change
// beside the public options. Not exported from libcolornet.so.
#pragma once

#include "colornet.h"

namespace colornet_internal {

// Whether dithering may keep a run of the entry the pixel before took when
// that entry is nearly as close as the closest (1, every options' default:
// smaller files) or gives every pixel its closest entry (0: a little less
// error, and rows that a slower deflate searches faster). Returns
// COLORNET_INVALID_ARGUMENT for NULL options or another value.
colornet_status set_dither_runs(colornet_options* options, int keep);

// Whether a refined opaque palette of fewer than 256 entries is merged from
// the refined palette of 256 (1, every options' default: less error, every
// count of a picture from one learning) or learnt at its own count (0: a
// single count costs less, as a caller that searches counts itself wants).
// Returns COLORNET_INVALID_ARGUMENT for NULL options or another value.
colornet_status set_merged_counts(colornet_options* options, int merged);

}  // namespace colornet_internal
