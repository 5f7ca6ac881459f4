// speed_statistic internals, for speed_statistic.cpp and its tests only.
#pragma once

// Test seam: false closes every step one by one, even across a long silence.
void speed_statistic__fast_forward(bool on);
