// The HRTF data set registry: built-in slot 0 per rate, slot numbering, refusals and publication of
// registered sets to a reader on another thread.
#include "KYRAudio_HRTFBuiltinData.h"
#include "KYRAudio_HRTFManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using KyrHQ::HRTFManager;

namespace
{
// A record that is told apart by its rate and name; the registry never looks at its arrays.
HRTFDataSet makeSet(uint32_t sampleRate, char tag)
{
    HRTFDataSet set{};
    set.Header.SampleRate = sampleRate;
    set.Header.Name[0] = tag;
    return set;
}
} // namespace

TEST(HRTFManager, UninitialisedRegistryRefusesRegistration)
{
    HRTFManager m;
    EXPECT_EQ(m.hrtfSampleRate(), 0);
    const HRTFDataSet set = makeSet(44100, 'a');
    int index = -7;
    // A null record is refused first, then the missing init.
    EXPECT_EQ(m.registerDataSet(nullptr, &index), KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(m.registerDataSet(&set, &index), KyrHQ_RESULT_UNINITIALIZED);
    EXPECT_EQ(index, -7);
    EXPECT_EQ(m.setDataSetIndex(1), KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(m.setDataSetIndex(-1), KyrHQ_RESULT_INVALID_PARAMETER);
    // Nothing to read yet, but the read stays inside the table: the zero-filled slot 0.
    EXPECT_EQ(m.currentDataSet().AzimuthCounts, nullptr);
}

TEST(HRTFManager, RatesOutsideTheRangeAreRefusedBeforeInit)
{
    for (const int rate : {15999, 48001, 0, -1, 96000})
    {
        HRTFManager m;
        EXPECT_EQ(m.init(rate), KyrHQ_RESULT_INVALID_PARAMETER) << rate;
        const HRTFDataSet set = makeSet(16000, 'x');
        EXPECT_EQ(m.registerDataSet(&set, nullptr), KyrHQ_RESULT_UNINITIALIZED) << rate;
        EXPECT_EQ(m.unloadAll(), KyrHQ_SUCCESS);
        EXPECT_EQ(m.registerDataSet(&set, nullptr), KyrHQ_RESULT_UNINITIALIZED) << rate;
        EXPECT_EQ(m.hrtfSampleRate(), 0);
    }
}

TEST(HRTFManager, InitPutsTheBuiltinSetForTheRateInSlotZero)
{
    struct Case
    {
        int rate;
        bool expect16000;
    };
    for (const Case c :
         {Case{16000, true}, Case{16001, false}, Case{22050, false}, Case{44100, false}, Case{48000, false}})
    {
        HRTFManager m;
        ASSERT_EQ(m.init(c.rate), KyrHQ_SUCCESS) << c.rate;
        const HRTFDataSet& s = m.currentDataSet();
        const HRTFDataHeader& h = s.Header;
        EXPECT_EQ(m.hrtfSampleRate(), c.expect16000 ? 16000 : 48000) << c.rate;
        EXPECT_EQ(h.SampleRate, c.expect16000 ? 16000u : 48000u);
        EXPECT_EQ(h.AmbisonicOrder, 8u);
        EXPECT_EQ(h.SpectrumSHOrder, 8u);
        EXPECT_EQ(h.SpectrumLength, 256u);
        EXPECT_EQ(h.ElevationMinimum, -90.0f);
        EXPECT_EQ(h.ElevationMaximum, 90.0f);
        EXPECT_EQ(h.AzimuthMinimum, 0.0f);
        EXPECT_EQ(h.AzimuthMaximum, 180.0f);
        EXPECT_EQ(h.ElevationCount, 19);
        EXPECT_EQ(h.HeaderSize, 0u);
        EXPECT_EQ(h.File_ID, 0u);
        EXPECT_EQ(h.CheckSum, 0u);
        EXPECT_EQ(h.Version, 0u);
        EXPECT_EQ(h.SubType, 0u);
        EXPECT_EQ(h.Name[0], 0);
        if (c.expect16000)
        {
            EXPECT_EQ(s.AzimuthCounts, DataSet16000::HRTFData::AZIMUTH_COUNTS);
            EXPECT_EQ(s.HRTFData, DataSet16000::HRTFData::data);
            EXPECT_EQ(s.Delays, DataSet16000::HRTFData::delay);
            EXPECT_EQ(s.HRTFSphericalHarmonicData, DataSet16000::HRTFData::shData);
            EXPECT_EQ(s.HRTFSphericalHarmonicMagnitudeData, DataSet16000::HRTFData::shMagData);
        }
        else
        {
            EXPECT_EQ(s.AzimuthCounts, DataSet48000::HRTFData::AZIMUTH_COUNTS);
            EXPECT_EQ(s.HRTFData, DataSet48000::HRTFData::data);
            EXPECT_EQ(s.Delays, DataSet48000::HRTFData::delay);
            EXPECT_EQ(s.HRTFSphericalHarmonicData, DataSet48000::HRTFData::shData);
            EXPECT_EQ(s.HRTFSphericalHarmonicMagnitudeData, DataSet48000::HRTFData::shMagData);
        }
        // The built-in grid: 439 directions over 19 rings.
        int directions = 0;
        for (int r = 0; r < h.ElevationCount; ++r)
            directions += s.AzimuthCounts[r];
        EXPECT_EQ(directions, 439);
    }
}

TEST(HRTFManager, SlotsAreNumberedInOrderUntilTheTableIsFull)
{
    HRTFManager m;
    ASSERT_EQ(m.init(48000), KyrHQ_SUCCESS);
    EXPECT_EQ(m.setDataSetIndex(1), KyrHQ_RESULT_INVALID_PARAMETER) << "nothing registered yet";
    for (int n = 1; n < HRTFManager::DATA_SET_MAXIMUM; ++n)
    {
        const HRTFDataSet set = makeSet(16000 + n, static_cast<char>('A' + n % 26));
        int index = -1;
        ASSERT_EQ(m.registerDataSet(&set, &index), KyrHQ_SUCCESS) << n;
        EXPECT_EQ(index, n);
    }
    // Registration does not change the current set.
    EXPECT_EQ(m.hrtfSampleRate(), 48000);
    EXPECT_EQ(m.currentDataSet().HRTFData, DataSet48000::HRTFData::data);

    const HRTFDataSet extra = makeSet(30000, 'z');
    int index = -1;
    EXPECT_EQ(m.registerDataSet(&extra, &index), KyrHQ_RESULT_BAD_ALLOC);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(m.registerDataSet(nullptr, &index), KyrHQ_RESULT_INVALID_PARAMETER) << "null is refused first";

    // Each slot holds a copy of what was registered there.
    for (const int slot : {1, 2, 37, 63})
    {
        ASSERT_EQ(m.setDataSetIndex(slot), KyrHQ_SUCCESS);
        EXPECT_EQ(m.hrtfSampleRate(), 16000 + slot);
        EXPECT_EQ(m.currentDataSet().Header.SampleRate, static_cast<uint32_t>(16000 + slot));
        EXPECT_EQ(m.currentDataSet().Header.Name[0], static_cast<char>('A' + slot % 26));
    }
    EXPECT_EQ(m.setDataSetIndex(64), KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(m.setDataSetIndex(-1), KyrHQ_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(m.hrtfSampleRate(), 16063) << "a refused selection changes nothing";
    EXPECT_EQ(m.setDataSetIndex(0), KyrHQ_SUCCESS);
    EXPECT_EQ(m.hrtfSampleRate(), 48000);
}

TEST(HRTFManager, RegisteredRecordIsACopy)
{
    HRTFManager m;
    ASSERT_EQ(m.init(16000), KyrHQ_SUCCESS);
    HRTFDataSet set = makeSet(44100, 'c');
    int index = -1;
    ASSERT_EQ(m.registerDataSet(&set, nullptr), KyrHQ_SUCCESS) << "a null index is allowed";
    ASSERT_EQ(m.registerDataSet(&set, &index), KyrHQ_SUCCESS);
    EXPECT_EQ(index, 2);
    set.Header.SampleRate = 1;
    ASSERT_EQ(m.setDataSetIndex(2), KyrHQ_SUCCESS);
    EXPECT_EQ(m.currentDataSet().Header.SampleRate, 44100u);
    EXPECT_NE(&m.currentDataSet(), &set);
}

TEST(HRTFManager, UnloadAllRestartsTheNumberingAtSlotOne)
{
    HRTFManager m;
    ASSERT_EQ(m.init(22050), KyrHQ_SUCCESS);
    const HRTFDataSet a = makeSet(16000, 'a'), b = makeSet(32000, 'b');
    int index = -1;
    ASSERT_EQ(m.registerDataSet(&a, &index), KyrHQ_SUCCESS);
    ASSERT_EQ(m.registerDataSet(&b, &index), KyrHQ_SUCCESS);
    ASSERT_EQ(m.setDataSetIndex(2), KyrHQ_SUCCESS);
    EXPECT_EQ(m.hrtfSampleRate(), 32000);

    EXPECT_EQ(m.unloadAll(), KyrHQ_SUCCESS);
    EXPECT_EQ(m.hrtfSampleRate(), 48000);
    EXPECT_EQ(m.currentDataSet().HRTFData, DataSet48000::HRTFData::data);
    EXPECT_EQ(m.setDataSetIndex(1), KyrHQ_RESULT_INVALID_PARAMETER);
    ASSERT_EQ(m.registerDataSet(&b, &index), KyrHQ_SUCCESS);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(m.setDataSetIndex(1), KyrHQ_SUCCESS);
    EXPECT_EQ(m.currentDataSet().Header.Name[0], 'b');
}

// A reader on another thread that takes the current set once per "rebuild" always sees a complete
// record: every registered record carries the same value in its rate and in its name, so a torn or
// unpublished slot shows as a mismatch (and as a race under ThreadSanitizer).
TEST(HRTFManagerConcurrency, ReaderSeesOnlyCompleteSlots)
{
    HRTFManager m;
    ASSERT_EQ(m.init(48000), KyrHQ_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader(
        [&]
        {
            while (!done.load(std::memory_order_acquire))
            {
                const HRTFDataSet& s = m.currentDataSet();
                if (s.HRTFData == DataSet48000::HRTFData::data) continue;
                const uint32_t n = s.Header.SampleRate - 16000u;
                if (n > 64u || s.Header.Name[0] != static_cast<char>('A' + n % 26) ||
                    s.Header.ElevationCount != static_cast<int>(n))
                    mismatches.fetch_add(1);
            }
        });
    for (int n = 1; n < HRTFManager::DATA_SET_MAXIMUM; ++n)
    {
        HRTFDataSet set = makeSet(16000 + n, static_cast<char>('A' + n % 26));
        set.Header.ElevationCount = n;
        int index = -1;
        EXPECT_EQ(m.registerDataSet(&set, &index), KyrHQ_SUCCESS);
        EXPECT_EQ(m.setDataSetIndex(index), KyrHQ_SUCCESS);
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(m.hrtfSampleRate(), 16063);
}
