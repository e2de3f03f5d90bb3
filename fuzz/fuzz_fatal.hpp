// The harness's error exit: fatal throws this instead of ending the
// process, so the run unwinds (a running mapping job is stopped and joined
// on the way) and the harness goes on with the next input.
#pragma once

struct FuzzFatal {};
