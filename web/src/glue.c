// What the JavaScript side needs beyond the C interface: progress reports
// into JavaScript, and the allocator's count of bytes in use, by which the
// tests see that every call frees what it allocated.
#include <emscripten.h>
#include <malloc.h>

#include "colornet.h"

// Calls the module's onColornetProgress(percent) when the caller has set
// one; a true answer stops the call, as a non-zero return does in C.
EM_JS(int, colornet_web_report, (int percent), {
    const follow = Module["onColornetProgress"];
    return follow && follow(percent) ? 1 : 0;
});

static int report(void *user, int percent)
{
    (void)user;
    return colornet_web_report(percent);
}

EMSCRIPTEN_KEEPALIVE colornet_status colornet_web_follow_progress(colornet_options *options)
{
    return colornet_options_set_progress_callback(options, report, 0);
}

EMSCRIPTEN_KEEPALIVE size_t colornet_web_heap_in_use(void)
{
    return mallinfo().uordblks;
}
