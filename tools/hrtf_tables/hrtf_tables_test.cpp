// The HRTF table generator against the SOFA measurements it reads.
#include <gtest/gtest.h>

#include "hrtf_pipeline.h"

namespace
{
TEST(HrtfTablesTool, LoadsTheMeasurements)
{
    hrtf_tables::MeasuredSet m;
    std::string error;
    ASSERT_TRUE(hrtf_tables::loadSofa(KYR_SOFA_FILE, &m, &error)) << error;
    EXPECT_EQ(m.sampleRate, 44100);
    EXPECT_EQ(m.measurements.size(), 710u);
}
} // namespace
