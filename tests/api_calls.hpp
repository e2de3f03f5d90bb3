// Calls of the C interface that many tests make the same way.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api_records.hpp"

// The PNG colornet_convert_memory makes of `png`; a failed call fails the
// test that made it and gives "".
inline std::string converted_png(const colornet_options* options, const std::string& png)
{
    void* out = nullptr;
    std::size_t size = 0;
    const colornet_status status = colornet_convert_memory(options, png.data(), png.size(), &out, &size);
    EXPECT_EQ(status, COLORNET_OK) << colornet_error_detail();
    std::string bytes(static_cast<const char*>(out), status == COLORNET_OK ? size : 0);
    colornet_free(out);
    return bytes;
}
