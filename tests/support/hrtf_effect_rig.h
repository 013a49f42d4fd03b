// Test rig for HRTF effects: an engine context at 48000 Hz with the default head, a small
// synthetic data set with closed-form responses, and helpers to render noise through an effect.
#ifndef KYR_TESTS_HRTF_EFFECT_RIG_H
#define KYR_TESTS_HRTF_EFFECT_RIG_H

#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "KYRAudio_ConvolutionFilter.h"
#include "signals.h"
#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFEffect.h"

namespace kyrtest
{
// One ring at elevation 0 with directions every 10 degrees from ahead (0) to behind (180) on the
// right. Each response is one impulse at tap 0: the right ear at 1 + 0.5 sin(a), the left at
// 1 - 0.5 sin(a), so a right source is louder right and a straight-ahead source equal.
struct FlatSet
{
    static const int kDirections = 19;
    std::vector<int32_t> counts{kDirections};
    std::vector<float> data;
    std::vector<int32_t> delays;
    HRTFDataSet set;

    static float earGain(float azimuthDegrees, int ear)
    {
        const float s = 0.5f * sinf(azimuthDegrees * 0.017453292f);
        return ear == 1 ? 1.0f + s : 1.0f - s;
    }

    FlatSet()
    {
        memset(&set, 0, sizeof(set));
        data.assign(kDirections * 2 * 128, 0.0f);
        delays.assign(kDirections * 2, 0);
        for (int i = 0; i < kDirections; ++i)
            for (int ear = 0; ear < 2; ++ear)
                data[(i * 2 + ear) * 128] = earGain(10.0f * i, ear);
        set.Header.SampleRate = 48000;
        set.Header.ElevationCount = 1;
        set.AzimuthCounts = counts.data();
        set.HRTFData = data.data();
        set.Delays = delays.data();
    }
};

struct Rig
{
    std::unique_ptr<KyrHQ::HRTFContext> context{new KyrHQ::HRTFContext()};
    FlatSet flat;

    explicit Rig(int blockSize = 512, bool useFlatSet = true)
    {
        context->settings.mSampleRate = 48000;
        context->settings.mAudioBufferSize = blockSize;
        SnowmanConfig& head = context->snowmanConfig;
        head.headRadius = 0.078f;
        head.torsoRadius = 0.19f;
        head.neckHeight = 0.053f;
        head.alphaMin = 0.1f;
        head.thetaMin = 2.6179938f;
        head.torsoReflection = 0.3f;
        context->hrtfManager.init(48000);
        if (useFlatSet)
        {
            int index = -1;
            context->hrtfManager.registerDataSet(&flat.set, &index);
            context->hrtfManager.setDataSetIndex(index);
        }
    }

    // A source effect configured as the public interface does for each block.
    std::unique_ptr<KyrHQ::HRTFEffect> makeEffect(bool simple = false)
    {
        std::unique_ptr<KyrHQ::HRTFEffect> e(new KyrHQ::HRTFEffect(simple));
        e->init(context.get(), KyrHQ::ConvolutionMode_Mono, 0, KyrHQ_AmbisonicFormat_None);
        e->setAttenuationRange(0.25f, 250.0f);
        return e;
    }
};

// The rig's input: noise in [-0.5, 0.5) from the generator of signals.h.
const uint32_t kRigSeed = 12345;
const float kRigLevel = 0.5f;

struct Stereo
{
    std::vector<float> left, right;
};

// Renders input in blocks of the given length, setting the position before every block.
inline Stereo render(KyrHQ::HRTFEffect& effect, const std::vector<float>& input, int block,
                     const KYR::Vector3f& position)
{
    Stereo out;
    out.left.assign(input.size(), 0.0f);
    out.right.assign(input.size(), 0.0f);
    for (size_t pos = 0; pos + block <= input.size(); pos += block)
    {
        effect.setPosition(position);
        effect.process(&input[pos], 1, &out.left[pos], &out.right[pos], block);
    }
    return out;
}

} // namespace kyrtest

#endif
