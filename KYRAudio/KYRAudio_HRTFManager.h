// Registry of the HRTF data sets of one engine context: slot 0 holds the built-in set that suits the
// context's rate, applications register further sets into the following slots and pick the current
// one. Renderers on the audio thread read the current set without a lock while registration and
// selection run on another thread; slots are filled before the count or index that exposes them.
// A set's response spectra (KYRAudio_HRTFSpectra) are built when it becomes current and read with it.
#ifndef KYRAUDIO_HRTFMANAGER_H
#define KYRAUDIO_HRTFMANAGER_H

#include <atomic>
#include <mutex>

#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFSpectra.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
class HRTFManager
{
public:
    static constexpr int DATA_SET_MAXIMUM = 64;

    HRTFManager();
    ~HRTFManager();
    HRTFManager(const HRTFManager&) = delete;
    HRTFManager& operator=(const HRTFManager&) = delete;

    // Puts the built-in set for sampleRate (16000 to 48000 Hz) into slot 0 and makes it current.
    // Runs before the registry is shared with renderers.
    KyrHQ_RESULT init(int sampleRate);

    // Copies the record (not its arrays, which must outlive the registry) into the next free slot
    // and writes the slot number to *index when index is not null.
    KyrHQ_RESULT registerDataSet(const HRTFDataSet* dataSet, int* index);

    // Makes a registered slot current and takes over its sample rate.
    KyrHQ_RESULT setDataSetIndex(int index);

    // The current set. A renderer reads it once per rebuild and keeps the reference for that
    // rebuild: the slot it refers to stays unchanged while sets are registered or selected.
    const HRTFDataSet& currentDataSet() const;

    // The current set and its response spectra, from one read of the current index, so that the
    // two always belong together. spectra is null when the set stores no responses or its tables
    // could not be allocated; its renderers then blend in the time domain.
    struct Current
    {
        const HRTFDataSet& set;
        const HRTFSpectra* spectra;
    };
    Current current() const;

    // Advanced by every initialisation, registration, selection and unload: a renderer that saw the
    // same value before has rendered with the same current set.
    uint32_t generation() const { return mGeneration.load(std::memory_order_acquire); }

    // Sample rate of the current set, read from its slot, so that it always belongs to the set
    // currentDataSet() returned at the same moment (0 before init).
    int hrtfSampleRate() const { return static_cast<int>(currentDataSet().Header.SampleRate); }

    // Drops every registered set, and the spectra built for them, and makes slot 0 current again.
    // Must not run while a renderer may still read a registered set: the freed slots are filled
    // again by the next registrations.
    KyrHQ_RESULT unloadAll();

private:
    // Builds the slot's spectra unless it has them, then makes it current.
    void select(int index);
    void releaseSpectra(int index);

    HRTFDataSet mDataSets[DATA_SET_MAXIMUM];
    std::atomic<int> mDataSetCount;
    std::atomic<int> mCurrentIndex;
    std::atomic<uint32_t> mGeneration;
    // Spectra per slot, built the first time the slot becomes current and kept until its set is
    // dropped (a renderer may still read them after another slot has become current). Published
    // before the index that makes the slot current.
    std::atomic<HRTFSpectra*> mSpectra[DATA_SET_MAXIMUM];
    std::mutex mWriterMutex; // serialises registration and selection; readers never take it
};
} // namespace KyrHQ

#endif
