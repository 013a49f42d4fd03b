// Benchmark fixture: the built-in grid (19 rings, 439 directions) filled with noise, so that every
// lookup and spectral path sees ordinary values.
#pragma once

#include "KYRAudio_HRTFBuiltinData.h"
#include "KYRAudio_HRTFDataset.h"
#include "../tests/support/signals.h"

#include <cstdint>
#include <cstring>
#include <vector>

struct NoiseDataSet
{
    std::vector<float> data;
    std::vector<int32_t> delays;
    HRTFDataSet set;
    NoiseDataSet()
    {
        std::memset(&set, 0, sizeof(set));
        data = kyrtest::noise(439 * 2 * 128, 1, 0.5f);
        delays.assign(439 * 2, 45);
        set.Header.SampleRate = 48000;
        set.Header.ElevationMinimum = -90;
        set.Header.ElevationMaximum = 90;
        set.Header.ElevationCount = 19;
        set.AzimuthCounts = DataSet48000::HRTFData::AZIMUTH_COUNTS;
        set.HRTFData = data.data();
        set.Delays = delays.data();
    }
};
