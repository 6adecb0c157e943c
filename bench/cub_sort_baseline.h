// Seconds per call of CUB's descending key/value radix sort of `count` float keys on the
// device, after `warmup` unmeasured calls; negative when a runtime call failed.
#pragma once

double cub_sort_seconds_per_call(const float* keys_in, int count, int warmup, int iterations);
