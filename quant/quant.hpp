// Colour quantization as the driver uses it: learn a palette, order it by
// brightness, then map every pixel to its final index in the background
// while the caller takes the finished rows.
#pragma once

#include <cstdint>
#include <memory>

// Trains a network of `colours` entries on one pixel in `sampling_factor`
// and writes its colours (red, green, blue; network order) to `palette`.
// Leaves the green index ready for mapping.
void learn_palette(const uint8_t* pixels, int32_t colours, int32_t pixel_count,
                   int32_t sampling_factor, uint8_t* palette);

// Sorts the palette table by brightness, darkest first, and gives
// remap[old position] = new position (MAX_COLOURS entries).
void order_palette(uint8_t* palette, int32_t colours, uint8_t* remap);

struct MappingWork;
struct MappingWorkRelease {
    void operator()(MappingWork* work) const;
};

// Maps every pixel of a truecolour picture to its palette index passed
// through `remap`, with the network as learn_palette left it. Small
// pictures are mapped before the constructor returns; larger ones row chunk
// by row chunk on threads of the job's own, and wait_for_rows helps with
// the mapping until the rows asked for are done. The destructor stops the
// threads and joins them.
class MappingJob {
public:
    MappingJob(const uint8_t* pixels, int32_t width, int32_t height, const uint8_t* remap,
               uint8_t* indices);
    ~MappingJob();
    MappingJob(const MappingJob&) = delete;
    MappingJob& operator=(const MappingJob&) = delete;

    // Returns once the first `rows` rows of indices hold their final values.
    void wait_for_rows(int32_t rows);

private:
    std::unique_ptr<MappingWork, MappingWorkRelease> work_;
};
