// HRTF settings of a context: the headphone correction the render applies, the head model, the
// HRIR interpolation method, the HRTF data sets (registered, loaded from files, selected), the
// two process-wide switches of the spherical-harmonic volumetric path, each source's near-field
// distance and the spherical-harmonic projection query. Also the private-interface query and the
// public headphone-correction pass, which copies and counts (the correction itself is applied
// inside the render). The functions store settings; the render reads them at its next block.
#include "KYR_Audio_Internal.h"

#include "KYRAudio_HRTFContext.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HRTFEffect.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_HeadphoneTables.h"
#include "KYRAudio_VolumetricMath.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

static_assert(sizeof(kyrAudioHRTFInterpolationMethod) == sizeof(int32_t) &&
                  sizeof(kyrAudioHeadphones) == sizeof(int32_t),
              "methods and headphone models travel as 32-bit integers");

namespace
{
// The public code for a registry result: a full or uninitialised registry is the library's own
// failure, a bad index or record the caller's.
kyrResult registryResult(KyrHQ_RESULT result)
{
    switch (result)
    {
    case KyrHQ_SUCCESS:
        return 0;
    case KyrHQ_RESULT_INVALID_PARAMETER:
    case KyrHQ_RESULT_INVALID_HANDLE:
        return kyrError_AudioInvalidParam;
    default:
        return kyrError_AudioUnknown;
    }
}

// Buffers of the data set files loaded in this process: the records registered from them point
// into them for the life of the process. The list itself is never freed, so they stay reachable.
std::mutex gLoadedFilesMutex;
std::vector<void*>* gLoadedFiles = nullptr;

// Adds a buffer to the list (under gLoadedFilesMutex); false when there is no room for it.
bool keepLoadedFile(void* buffer)
{
    try
    {
        if (!gLoadedFiles) gLoadedFiles = new std::vector<void*>();
        gLoadedFiles->push_back(buffer);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool hasSources(kyrAudioContext Context)
{
    return Context && Context->ACSources;
}

KyrHQ::HRTFContext& engineOf(kyrAudioContext Context)
{
    return *Context->PAVState->veltra_hq_context;
}
} // namespace

KYRA_API kyrResult kyrAudio_SetHeadphoneModel(kyrAudioContext Context, kyrAudioHeadphones Model,
                                              const float* ImpulseResponse, int NumSamples)
{
    // Copied as bytes: a caller may pass any 32-bit value, which is compared, never stored.
    int32_t model = 0;
    std::memcpy(&model, &Model, sizeof(model));
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, model <= kyrAudioHeadphones_Custom));
    const float* ir = nullptr;
    int length = 0;
    switch (model)
    {
    case kyrAudioHeadphones_None:
        ir = s_None_ImpulseResponse;
        length = 1;
        break;
    case kyrAudioHeadphones_Vorn_INTERNAL0:
        ir = s_Vorn_IR_INTERNAL0;
        length = kHeadphoneTableLength;
        break;
    case kyrAudioHeadphones_Vorn_INTERNAL1:
        ir = s_Vorn_IR_INTERNAL1;
        length = kHeadphoneTableLength;
        break;
    case kyrAudioHeadphones_Vorn_INTERNAL2:
        ir = s_Vorn_IR_INTERNAL2;
        length = kHeadphoneTableLength;
        break;
    case kyrAudioHeadphones_Custom:
        // The render cannot apply a correction longer than the configuration holds: such a
        // response is refused rather than accepted and silently ignored.
        if (ImpulseResponse && NumSamples >= 1 && NumSamples <= KyrHQ::HeadphoneConfig::IR_LENGTH_MAXIMUM)
        {
            ir = ImpulseResponse;
            length = NumSamples;
        }
        break;
    default:
        break;
    }
    if (!ir) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);

    // A long correction takes every source to long responses: their effects grow first.
    kyrAudioResponseGrowth growth(*Context);
    std::unique_lock<kyrAudioLock> lock(Context->ACLock);
    kyrAudioResponseNeeds needs = kyrAudioCurrentResponseNeeds(*Context);
    needs.headphoneLength = length;
    if (!growth.grow(lock, needs)) return kyrError_AudioUnknown;
    Context->ACHeadphoneModel = Model;
    Context->ACHeadphoneIR = ir;
    Context->ACHeadphoneIRLength = length;
    return 0;
}

KYRA_API kyrResult kyrAudio_GetHeadphoneModel(kyrAudioContext Context, kyrAudioHeadphones* pModel,
                                              const float** pImpulseResponse, int* pNumSamples)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, pModel && pImpulseResponse && pNumSamples));
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    *pModel = Context->ACHeadphoneModel;
    *pImpulseResponse = Context->ACHeadphoneIR;
    *pNumSamples = Context->ACHeadphoneIRLength;
    return 0;
}

KYRA_API kyrResult kyrAudio_SetHeadRadius(kyrAudioContext Context, float HeadRadius)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    // A radius that is not finite would reach every interaural delay.
    if (!std::isfinite(HeadRadius))
        return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    engineOf(Context).snowmanConfig = SnowmanConfig{HeadRadius,
                                                    KYRA_DEFAULT_TORSO_RADIUS,
                                                    KYRA_DEFAULT_NECK_HEIGHT,
                                                    KYRA_DEFAULT_ALPHA_MIN,
                                                    KYRA_DEFAULT_THETA_MIN,
                                                    KYRA_DEFAULT_TORSO_REFLECTION};
    return 0;
}

KYRA_API kyrResult kyrAudio_GetHeadRadius(kyrAudioContext Context, float* HeadRadius)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, HeadRadius != nullptr));
    *HeadRadius = engineOf(Context).snowmanConfig.headRadius;
    return 0;
}

KYRA_API kyrResult kyrAudio_GetPrivateAPI(kyrAudioContext Context, kyrAudioPrivateAPI* Dst)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, Dst != nullptr));
    if (Dst->apapi_Size < sizeof(kyrAudioPrivateAPI))
        return KYRA_REFUSE(kyrError_AudioBadVersion, KYRA_MSG_BAD_VERSION);
    return 0;
}

KYRA_API kyrResult kyrAudio_HeadphoneCorrection(kyrAudioContext Context, float* OutLeft, float* OutRight,
                                                const float* InLeft, const float* InRight, int NumSamples)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context,
                                    OutLeft && OutRight && InLeft && InRight && NumSamples >= 0));
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    const int64_t start = kyrAudioInternal_GetClocks();
    // Sample by sample from the first: an output may be its input.
    for (int i = 0; i < NumSamples; ++i)
    {
        OutLeft[i] = InLeft[i];
        OutRight[i] = InRight[i];
    }
    kyrAudioCountCall(Context, kyrAudioPerformanceCounter_HeadphoneCorrection, start);
    return 0;
}

KYRA_API kyrResult kyrAudio_SetHRTFInterpolationMethod(kyrAudioContext Context,
                                                       kyrAudioHRTFInterpolationMethod interpMethod)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context));
    // Handed on unchecked, copied as bytes since it may hold a value outside the enumeration: the
    // engine renders silence for a method it does not know.
    int32_t number = 0;
    std::memcpy(&number, &interpMethod, sizeof(number));
    const InterpolationMethod method = static_cast<InterpolationMethod>(number);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    for (int s = 0; s < Context->ACMaxNumSources; ++s)
        Context->PAVState->veltra_hq_effects[s]->setInterpolationMethod(method);
    return 0;
}

KYRA_API kyrResult kyrAudio_GetHRTFInterpolationMethod(kyrAudioContext Context,
                                                       kyrAudioHRTFInterpolationMethod* pInterpolationMethod)
{
    KYRA_CHECK(kyrAudioCheckContext(KYRA_FUNCTION_ID, Context, pInterpolationMethod != nullptr));
    const int32_t number = Context->PAVState->veltra_hq_effects[0]->mMethod;
    std::memcpy(pInterpolationMethod, &number, sizeof(number));
    return 0;
}

KYRA_API kyrResult kyrAudio_RegisterHRTFDataSet(kyrAudioContext Context, const HRTFDataSet* DataSet,
                                                int* Index)
{
    if (!hasSources(Context) || !DataSet || !Index) return kyrError_AudioInvalidParam;
    return registryResult(engineOf(Context).hrtfManager.registerDataSet(DataSet, Index));
}

KYRA_API kyrResult kyrAudio_LoadHRTFDataSet(kyrAudioContext Context, const char* Path, int* Index)
{
    if (!hasSources(Context) || !Path || !Index) return kyrError_AudioInvalidParam;
    HRTFDataSet set;
    void* buffer = nullptr;
    if (readHRTFDataSetFile(Path, &set, &buffer) != 0) return kyrError_AudioUnknown;
    // A registered record refers to the buffer for the rest of the process; a refused one frees it.
    std::lock_guard<std::mutex> lock(gLoadedFilesMutex);
    if (!keepLoadedFile(buffer))
    {
        std::free(buffer);
        return kyrError_AudioUnknown;
    }
    const kyrResult result = registryResult(engineOf(Context).hrtfManager.registerDataSet(&set, Index));
    if (result != 0)
    {
        gLoadedFiles->pop_back();
        std::free(buffer);
    }
    return result;
}

KYRA_API kyrResult kyrAudio_SetHRTFDataSetIndex(kyrAudioContext Context, int Index)
{
    if (!hasSources(Context)) return kyrError_AudioInvalidParam;
    const kyrResult result = registryResult(engineOf(Context).hrtfManager.setDataSetIndex(Index));
    if (result != 0) return result;
    // The volumetric scratch follows the new set's spectrum length here, not in the next render.
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    for (int s = 0; s < Context->ACMaxNumSources; ++s)
        Context->PAVState->veltra_hq_effects[s]->prepareVolumetricScratch();
    return 0;
}

KYRA_API kyrResult kyrAudio_SetHRTFModeSphericalHarmonicsEnabled(int Enabled)
{
    KyrHQ::HRTF_ModeSHMangitudeEnabled.store(Enabled != 0, std::memory_order_relaxed);
    return 0;
}

KYRA_API kyrResult kyrAudio_SetHRTFSphericalHarmonicsOrder(int Order)
{
    KyrHQ::HRTF_SphericalHarmonicOrder.store(Order, std::memory_order_relaxed);
    return 0;
}

KYRA_API kyrResult kyrAudio_SetNearFieldDistance(kyrAudioContext Context, int Sound, float dist)
{
    KYRA_CHECK_SOURCE(true);
    if (!std::isfinite(dist)) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_INVALID_PARAMETER);
    if (dist < 0.0f) return KYRA_REFUSE(kyrError_AudioInvalidParam, KYRA_MSG_DIST_NEGATIVE, dist);
    std::lock_guard<kyrAudioLock> lock(Context->ACLock);
    Context->ACSources[Sound].nearfieldDistance = dist;
    return 0;
}

KYRA_API kyrResult kyrAudio_CalculateSphericalHarmonicProjection(kyrAudioContext Context, int Sound,
                                                                 const float* Coefficients, float* Intensity)
{
    KYRA_CHECK_SOURCE(Coefficients && Intensity);
    *Intensity =
        Context->PAVState->veltra_hq_effects[Sound]->calculateSphericalHarmonicProjection(Coefficients);
    return 0;
}
