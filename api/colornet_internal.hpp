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

}  // namespace colornet_internal
