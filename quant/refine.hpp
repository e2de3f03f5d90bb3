// Refinement written once for both pixel kinds (quant/kinds.hpp); the
// three-channel form for callers with a palette of bytes is in quant.hpp.
#pragma once

#include <cstdint>
#include <functional>

// Moves the `entries` points of `palette` closer to the pixels (the kind's
// own bytes a pixel), `passes` times, as refine_palette describes; asks
// `go_on` (when set) before each pass and stops when it says no. Throws
// std::bad_alloc when out of memory.
template <typename Kind>
void refine_entries(const uint8_t* pixels, int64_t pixel_count, int32_t passes, typename Kind::Colour* palette,
                    int32_t entries, const std::function<bool()>& go_on);
