// Progress for the JavaScript side: the library's progress callback calls
// the module's onColornetProgress(percent) when the caller has set one; a
// true answer stops the call, as a non-zero return does in C.
#include <emscripten.h>

#include "colornet.h"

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
