// Registry of HRTF data sets: slot 0 built in, further slots registered by the application.
#include "KYRAudio_HRTFManager.h"

#include <algorithm>

#include "KYRAudio_HRTFBuiltinData.h"

namespace KyrHQ
{
namespace
{
const int BUILTIN_ELEVATION_COUNT = 19;
const unsigned BUILTIN_ORDER = 8;
const unsigned BUILTIN_SPECTRUM_LENGTH = 256;

void fillBuiltin(HRTFDataSet& set, uint32_t sampleRate, const int* azimuthCounts, const float* data,
                 const int* delay, const float* shData, const float* shMagData)
{
    HRTFDataHeader& h = set.Header;
    h.SampleRate = sampleRate;
    h.AmbisonicOrder = BUILTIN_ORDER;
    h.SpectrumSHOrder = BUILTIN_ORDER;
    h.SpectrumLength = BUILTIN_SPECTRUM_LENGTH;
    h.ElevationMinimum = -90.0f;
    h.ElevationMaximum = 90.0f;
    h.AzimuthMinimum = 0.0f;
    h.AzimuthMaximum = 180.0f;
    h.ElevationCount = BUILTIN_ELEVATION_COUNT;
    set.AzimuthCounts = azimuthCounts;
    set.HRTFData = data;
    set.Delays = delay;
    set.HRTFSphericalHarmonicData = shData;
    set.HRTFSphericalHarmonicMagnitudeData = shMagData;
}
} // namespace

HRTFManager::HRTFManager() : mDataSets{}, mDataSetCount(1), mCurrentIndex(-1), mGeneration(0)
{
    for (std::atomic<HRTFSpectra*>& spectra : mSpectra)
        spectra.store(nullptr, std::memory_order_relaxed);
}

HRTFManager::~HRTFManager()
{
    for (int slot = 0; slot < DATA_SET_MAXIMUM; ++slot)
        releaseSpectra(slot);
}

KyrHQ_RESULT HRTFManager::init(int sampleRate)
{
    if (static_cast<unsigned>(sampleRate) - 16000u > 32000u) return KyrHQ_RESULT_INVALID_PARAMETER;

    std::lock_guard<std::mutex> lock(mWriterMutex);
    // A second init may put the other built-in set into slot 0.
    releaseSpectra(0);
    HRTFDataSet& slot = mDataSets[0];
    slot.Header.File_ID = 0;
    slot.Header.CheckSum = 0;
    slot.Header.Version = 0;
    slot.Header.SubType = 0;
    // Other rates get the 48000 Hz set; the renderers resample its responses.
    if (sampleRate == 16000)
    {
        namespace T = DataSet16000::HRTFData;
        fillBuiltin(slot, 16000, T::AZIMUTH_COUNTS, T::data, T::delay, T::shData, T::shMagData);
    }
    else
    {
        namespace T = DataSet48000::HRTFData;
        fillBuiltin(slot, 48000, T::AZIMUTH_COUNTS, T::data, T::delay, T::shData, T::shMagData);
    }
    select(0);
    return KyrHQ_SUCCESS;
}

KyrHQ_RESULT HRTFManager::registerDataSet(const HRTFDataSet* dataSet, int* index)
{
    if (!dataSet) return KyrHQ_RESULT_INVALID_PARAMETER;

    std::lock_guard<std::mutex> lock(mWriterMutex);
    const int slot = mDataSetCount.load(std::memory_order_relaxed);
    if (slot >= DATA_SET_MAXIMUM) return KyrHQ_RESULT_BAD_ALLOC;
    if (mCurrentIndex.load(std::memory_order_relaxed) < 0) return KyrHQ_RESULT_UNINITIALIZED;

    mDataSets[slot] = *dataSet;
    if (index) *index = slot;
    // The slot is complete before the count that exposes it.
    mDataSetCount.store(slot + 1, std::memory_order_release);
    mGeneration.fetch_add(1, std::memory_order_acq_rel);
    return KyrHQ_SUCCESS;
}

KyrHQ_RESULT HRTFManager::setDataSetIndex(int index)
{
    std::lock_guard<std::mutex> lock(mWriterMutex);
    if (index < 0 || index >= mDataSetCount.load(std::memory_order_acquire))
        return KyrHQ_RESULT_INVALID_PARAMETER;
    select(index);
    return KyrHQ_SUCCESS;
}

void HRTFManager::select(int index)
{
    // A set whose tables cannot be allocated has none; its renderers take the time-domain route.
    // A later selection of the slot tries again.
    if (mSpectra[index].load(std::memory_order_relaxed) == nullptr)
        mSpectra[index].store(HRTFSpectra::create(mDataSets[index]), std::memory_order_release);
    mCurrentIndex.store(index, std::memory_order_release);
    mGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void HRTFManager::releaseSpectra(int index)
{
    delete mSpectra[index].exchange(nullptr, std::memory_order_acq_rel);
}

HRTFManager::Current HRTFManager::current() const
{
    const int index = std::max(mCurrentIndex.load(std::memory_order_acquire), 0);
    return Current{mDataSets[index], mSpectra[index].load(std::memory_order_acquire)};
}

const HRTFDataSet& HRTFManager::currentDataSet() const
{
    // Before init this is the zero-filled slot 0 rather than a read before the table.
    const int index = mCurrentIndex.load(std::memory_order_acquire);
    return mDataSets[index < 0 ? 0 : index];
}

KyrHQ_RESULT HRTFManager::unloadAll()
{
    std::lock_guard<std::mutex> lock(mWriterMutex);
    if (mCurrentIndex.load(std::memory_order_relaxed) < 0) return KyrHQ_SUCCESS;
    select(0);
    const int count = mDataSetCount.load(std::memory_order_relaxed);
    mDataSetCount.store(1, std::memory_order_release);
    for (int slot = 1; slot < count; ++slot)
        releaseSpectra(slot);
    return KyrHQ_SUCCESS;
}
} // namespace KyrHQ
