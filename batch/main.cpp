// colornet-batch: many pictures through the colornet library, several at a time.
#include <cstdlib>

#include <libdeflate.h>

#include "batch.hpp"
#include "common/big_memory.hpp"

int main(int argc, char** argv)
{
    // libdeflate's compressors at the higher efforts take about 9 MB each,
    // megabytes of which a conversion touches from scratch: as large
    // buffers, in huge pages where the system grants them (about 5 ms a
    // compressor on the shared photos). libdeflate's memory is the
    // program's to arrange, not the library's: set before any conversion.
    libdeflate_set_memory_allocator(big_malloc, std::free);
    return run_batch(argc, argv);
}
