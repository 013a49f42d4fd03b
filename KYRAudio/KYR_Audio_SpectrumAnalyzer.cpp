// Spectrum analyzers through the public interface: opaque handles to the engine's analyzer, created
// for a channel count, a window length the transform takes and an overlap; fed interleaved blocks
// and read as per-channel magnitudes or as an ambisonic field steered towards a direction. Also the
// hand-out of a context's engine context to the plug-in layer. No function takes a lock.
#include "KYR_Audio_Internal.h"
#include "KYRAudio_AudioPath.h"

#include "KYRAudio_SpectrumAnalyzer.h"

#include <new>

namespace
{
KyrHQ::SpectrumAnalyzer* analyzerOf(kyrAudioSpectrumAnalyzer handle)
{
    return static_cast<KyrHQ::SpectrumAnalyzer*>(handle);
}

bool shapeAccepted(int ChannelCount, int WindowLength, int Overlap)
{
    return ChannelCount > 0 && WindowLength > 0 && Overlap >= 0 && Overlap < WindowLength &&
           KyrHQ::SpectrumAnalyzer::isSupportedWindowLength(WindowLength) &&
           KyrHQ::SpectrumAnalyzer::sizesFit(ChannelCount, WindowLength, Overlap);
}
} // namespace

KYRA_API kyrResult kyrAudio_CreateSpectrumAnalyzer(int ChannelCount, int WindowLength, int Overlap,
                                                   kyrAudioSpectrumAnalyzer* pSpectrumAnalyzer)
{
    if (!pSpectrumAnalyzer || !shapeAccepted(ChannelCount, WindowLength, Overlap))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    KyrHQ::SpectrumAnalyzer* analyzer =
        (KyrHQ::gSpectrumAnalyzerAllocationFilter == nullptr || KyrHQ::gSpectrumAnalyzerAllocationFilter())
            ? new (std::nothrow) KyrHQ::SpectrumAnalyzer(ChannelCount, WindowLength, Overlap)
            : nullptr;
    if (analyzer && !analyzer->isReady())
    {
        const bool transformRefused = analyzer->hasBuffers();
        delete analyzer;
        analyzer = nullptr;
        // The length rule keeps pffft's refusals out; a setup that still fails is refused alike.
        if (transformRefused) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    }
    if (!analyzer) return kyrError_AudioUnknown;
    *pSpectrumAnalyzer = analyzer;
    return 0;
}

KYRA_API kyrResult kyrAudio_DestroySpectrumAnalyzer(kyrAudioSpectrumAnalyzer SpectrumAnalyzer)
{
    if (!SpectrumAnalyzer) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    delete analyzerOf(SpectrumAnalyzer);
    return 0;
}

KYRA_API kyrResult kyrAudio_ResetSpectrumAnalyzer(kyrAudioSpectrumAnalyzer SpectrumAnalyzer)
{
    if (!SpectrumAnalyzer) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    analyzerOf(SpectrumAnalyzer)->reset();
    return 0;
}

// Audio path; takes no lock.
KYR_AUDIO_PATH KYRA_API kyrResult kyrAudio_SpectrumAnalyzerProcessBufferInterleaved(
    kyrAudioSpectrumAnalyzer SpectrumAnalyzer, const float* Buffer, int LengthFrames)
{
    if (!SpectrumAnalyzer || !Buffer || LengthFrames <= 0)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    analyzerOf(SpectrumAnalyzer)->processBuffer(Buffer, LengthFrames);
    return 0;
}

KYRA_API kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumInterleaved(kyrAudioSpectrumAnalyzer SpectrumAnalyzer,
                                                                   float* Spectrum)
{
    if (!SpectrumAnalyzer || !Spectrum)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    analyzerOf(SpectrumAnalyzer)->getSpectrumMultiChannel(Spectrum);
    return 0;
}

KYRA_API kyrResult kyrAudio_SpectrumAnalyzerCalculateAmbisonicCoefficients(
    kyrAudioSpectrumAnalyzer SpectrumAnalyzer, float DirectionX, float DirectionY, float DirectionZ,
    float* Coefs)
{
    if (!SpectrumAnalyzer || !Coefs)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    // The direction is in the engine frame already: no z negation here.
    analyzerOf(SpectrumAnalyzer)
        ->calculateAmbisonicCoefficients(KYR::Vector3f(DirectionX, DirectionY, DirectionZ), Coefs);
    return 0;
}

KYRA_API kyrResult kyrAudio_SpectrumAnalyzerGetSpectrumAmbisonic(kyrAudioSpectrumAnalyzer SpectrumAnalyzer,
                                                                 const float* Coefs, float* Spectrum)
{
    if (!SpectrumAnalyzer || !Coefs || !Spectrum)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    analyzerOf(SpectrumAnalyzer)->getSpectrumAmbisonic(Coefs, Spectrum);
    return 0;
}

KYRA_API kyrResult kyrAudio_GetInternalContext(kyrAudioContext Context, void** InternalContext)
{
    if (!Context || !InternalContext || !Context->PAVState)
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    *InternalContext = Context->PAVState->veltra_hq_context;
    return 0;
}
