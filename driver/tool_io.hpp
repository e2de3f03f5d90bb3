// The command's side of a conversion: the header report and progress lines
// while the engine reads and converts, its refusals worded as the command
// words them, libpng's lines on standard error, and the search for a free
// output name.
#pragma once

#include "tool_run.hpp"

// Completes an input name without a dot with ".png", loads the picture and
// converts it, printing the command's lines on the way. Returns null once
// the output file is written (its name in run.output_name), else the
// message the run ends with; by then nothing of the run is left running
// and a file it created is gone.
const char* load_and_convert(ToolRun& run);
