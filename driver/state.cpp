// Process-wide state of a run and the helpers shared by every step.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "driver.hpp"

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

int32_t text_to_int(const char* text)
{
    constexpr int64_t LIMIT = int64_t{INT32_MAX} + 1;   // beyond either 32-bit limit
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    int64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
        if (value > LIMIT) value = LIMIT;    // saturate, the rest cannot matter
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
