#pragma once
// The POP session's time-outs for tests: short enough that a session given
// up on ends within a test, long enough for a loaded machine.

#include "PopData.h"

inline rSessionTimes testTimes()
{
    rSessionTimes times;
    times.AnswerWaitMs = 2000;
    times.LocalCmdSeconds = 2;
    times.TopSeconds = 2;
    times.TimerDelayMs = 100;
    times.WatchdogTicks = 5;
    times.CloseRuns = 4;
    times.PreviewQuitPauseMs = 20;
    return times;
}
