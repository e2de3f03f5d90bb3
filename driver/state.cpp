// Process-wide state of a run and the helpers shared by every step.
#include <cstdio>
#include <cstdlib>

#include "state.hpp"

PictureRecord Picture{};
uint8_t* QuantizedPalette = nullptr;
uint8_t* QuantizedPicture = nullptr;

int32_t count = DEFAULT_COUNT;
int32_t sFactor = DEFAULT_SFACTOR;
char input_name[NAME_SIZE];
char output_name[NAME_SIZE];

void* xalloc(std::size_t size)
{
    void* memory = std::malloc(size);
    if (memory == nullptr) fatal("out of memory in xalloc");
    return memory;
}

void print_line(const char* text)
{
    std::puts(text);
}
