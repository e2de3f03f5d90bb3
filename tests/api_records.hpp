// The library's records as tests hold them: freed at the end of their scope,
// as a C++ caller of the C interface would hold them.
#pragma once

#include <memory>

#include "colornet.h"

struct OptionsRelease {
    void operator()(colornet_options* o) const { colornet_options_free(o); }
};
using Options = std::unique_ptr<colornet_options, OptionsRelease>;

struct ResultRelease {
    void operator()(colornet_result* r) const { colornet_result_free(r); }
};
using ResultPtr = std::unique_ptr<colornet_result, ResultRelease>;
