// The plug-in list, the three effect descriptions and the parameter records FMOD reads.
#include "VeltraFMODPluginList.h"

#include <cstring>

namespace
{
// Parameter records: zero until discovery fills them, then constant.
FMOD_DSP_PARAMETER_DESC p_3DAttributes;
FMOD_DSP_PARAMETER_DESC p_ReflectionsEnabled;
FMOD_DSP_PARAMETER_DESC p_AttenuationEnabled;
FMOD_DSP_PARAMETER_DESC p_SourceVolumetricRadius;
FMOD_DSP_PARAMETER_DESC p_SourceRangeMin;
FMOD_DSP_PARAMETER_DESC p_SourceRangeMax;

FMOD_DSP_PARAMETER_DESC p_Ambisonic3DAttributes;
FMOD_DSP_PARAMETER_DESC p_AmbisonicVirtualSpeakerMode;

FMOD_DSP_PARAMETER_DESC p_ReflectionEngineEnabled;
FMOD_DSP_PARAMETER_DESC p_ReverbEnabled;
FMOD_DSP_PARAMETER_DESC p_GlobalScale;
FMOD_DSP_PARAMETER_DESC p_Bypass;
FMOD_DSP_PARAMETER_DESC p_RoomWidth;
FMOD_DSP_PARAMETER_DESC p_RoomHeight;
FMOD_DSP_PARAMETER_DESC p_RoomLength;
FMOD_DSP_PARAMETER_DESC p_RefLeft;
FMOD_DSP_PARAMETER_DESC p_RefRight;
FMOD_DSP_PARAMETER_DESC p_RefUp;
FMOD_DSP_PARAMETER_DESC p_RefDown;
FMOD_DSP_PARAMETER_DESC p_RefNear;
FMOD_DSP_PARAMETER_DESC p_RefFar;
FMOD_DSP_PARAMETER_DESC p_ReverbRangeMin;
FMOD_DSP_PARAMETER_DESC p_ReverbRangeMax;

// One published parameter: its type, display name and, per type, range and default.
struct ParamSpec
{
    // Each row needs a record of its own, since filling clears the whole record first.
    FMOD_DSP_PARAMETER_DESC* record;
    FMOD_DSP_PARAMETER_TYPE type;
    const char* name;
    // Minimum and maximum are read for float rows only; a bool row uses just defaultValue and a
    // data row none of the three.
    float min;
    float max;
    float defaultValue; // a bool's default: non-zero for true
};

// Row order is free here, as each row names its record; the parameter index comes from the
// position in FMOD_QEL_dspparam. A record listed there without a row here would reach FMOD still
// zeroed.
const ParamSpec kSpatializerParams[] = {
    {&p_3DAttributes, FMOD_DSP_PARAMETER_TYPE_DATA, "3D Attributes", 0, 0, 0},
    {&p_ReflectionsEnabled, FMOD_DSP_PARAMETER_TYPE_BOOL, "Reflections", 0, 0, 1},
    {&p_AttenuationEnabled, FMOD_DSP_PARAMETER_TYPE_BOOL, "Attenuation", 0, 0, 1},
    {&p_SourceVolumetricRadius, FMOD_DSP_PARAMETER_TYPE_FLOAT, "V. Radius", 0, 1000, 0},
    {&p_SourceRangeMin, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Range Min", 0, 10000, 0.25f},
    {&p_SourceRangeMax, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Range Max", 0, 10000, 250},
};

// The first two rows belong to the ambisonics effect and the other fifteen to the reverb. Display
// names may repeat the spatializer's because each effect points to its own records.
const ParamSpec kAmbisonicAndReverbParams[] = {
    {&p_Ambisonic3DAttributes, FMOD_DSP_PARAMETER_TYPE_DATA, "3D Attributes", 0, 0, 0},
    {&p_AmbisonicVirtualSpeakerMode, FMOD_DSP_PARAMETER_TYPE_BOOL, "Virtual Speaker", 0, 0, 0},
    {&p_ReflectionEngineEnabled, FMOD_DSP_PARAMETER_TYPE_BOOL, "Refl. Engine", 0, 0, 1},
    {&p_ReverbEnabled, FMOD_DSP_PARAMETER_TYPE_BOOL, "Reverb", 0, 0, 0},
    {&p_GlobalScale, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Global Scale", 0.001f, 1000, 1},
    {&p_Bypass, FMOD_DSP_PARAMETER_TYPE_BOOL, "Bypass All", 0, 0, 0},
    {&p_RoomWidth, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Room Width", 0, 200, 8},
    {&p_RoomHeight, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Room Height", 0, 200, 3},
    {&p_RoomLength, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Room Length", 0, 200, 5},
    {&p_RefLeft, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Left", 0, 0.97f, 0.25f},
    {&p_RefRight, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Right", 0, 0.97f, 0.25f},
    {&p_RefUp, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Up", 0, 0.97f, 0.5f},
    {&p_RefDown, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Down", 0, 0.97f, 0.1f},
    {&p_RefNear, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Back", 0, 0.97f, 0.25f},
    {&p_RefFar, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Refl. Front", 0, 0.97f, 0.25f},
    {&p_ReverbRangeMin, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Range Min", 0, 10000, 0.25f},
    {&p_ReverbRangeMax, FMOD_DSP_PARAMETER_TYPE_FLOAT, "Range Max", 0, 10000, 250},
};

// Copies at most 15 characters, so the 16-byte field keeps its terminator.
void copyName(char (&field)[16], const char* text)
{
    // Writes no terminator itself and relies on the caller having zeroed the field. "Virtual
    // Speaker" has exactly 15 characters: it fills indices 0 to 14 and the zero at index 15 ends
    // it.
    for (size_t i = 0; i < sizeof(field) - 1 && text[i] != '\0'; ++i)
        field[i] = text[i];
}

// Fills one record as FMOD's initialisers do: clear, type, name, label, description, own fields.
void fillParam(const ParamSpec& spec)
{
    FMOD_DSP_PARAMETER_DESC& r = *spec.record;
    // Has to come before the other writes: the copied name takes its terminator from it, and
    // members not set below stay zero.
    std::memset(&r, 0, sizeof(r));
    r.type = spec.type;
    copyName(r.name, spec.name);
    copyName(r.label, "");
    r.description = "";
    // The per-type parts share a union in FMOD's record, so only the part that matches the type
    // may be written.
    switch (spec.type)
    {
    case FMOD_DSP_PARAMETER_TYPE_DATA:
        r.datadesc.datatype = FMOD_DSP_PARAMETER_DATA_TYPE_3DATTRIBUTES;
        break;
    case FMOD_DSP_PARAMETER_TYPE_BOOL:
        r.booldesc.defaultval = spec.defaultValue != 0 ? 1 : 0;
        break;
    // Takes every type other than data and bool. The tables hold only floats besides those two; an
    // integer row would need a case of its own, because its fields differ.
    default:
        r.floatdesc.min = spec.min;
        r.floatdesc.max = spec.max;
        r.floatdesc.defaultval = spec.defaultValue;
        r.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO;
        break;
    }
}

// N is deduced from the table, so a new row is picked up without a count to update. The result
// only gives the static guards below something to initialise.
template <size_t N> bool fillParams(const ParamSpec (&specs)[N])
{
    for (const ParamSpec& spec : specs)
        fillParam(spec);
    return true;
}

// Each group is filled exactly once, and a caller returns only after the fill is complete, so a
// second FMOD system discovering at the same time never reads a half-written record.
void fillSpatializerParams()
{
    // C++ runs the initialiser of a local static on the first call only and makes other threads
    // wait for it. That is the whole guard, so the fill must stay inside this initialiser.
    static const bool filled = fillParams(kSpatializerParams);
    (void)filled;
}

void fillAmbisonicAndReverbParams()
{
    static const bool filled = fillParams(kAmbisonicAndReverbParams);
    (void)filled;
}

// The descriptions are built at compile time, so they are complete before any code runs.
constexpr FMOD_DSP_DESCRIPTION makeDescription(const char* name)
{
    // Zeroing everything ends the name copied below and leaves each callback that is not assigned
    // later null, which FMOD takes as not provided.
    FMOD_DSP_DESCRIPTION d{};
    d.pluginsdkversion = FMOD_PLUGIN_SDK_VERSION;
    for (size_t i = 0; i < sizeof(d.name) - 1 && name[i] != '\0'; ++i)
        d.name[i] = name[i];
    d.version = 0x00010000;
    d.numinputbuffers = 1;
    d.numoutputbuffers = 1;
    return d;
}

constexpr FMOD_DSP_DESCRIPTION spatializerDescription()
{
    FMOD_DSP_DESCRIPTION d = makeDescription("Veltra Spatializer");
    d.create = FMOD_QEL_dspcreate;
    d.release = FMOD_QEL_dsprelease;
    d.reset = FMOD_QEL_dspreset;
    d.process = FMOD_QEL_dspprocess;
    // The same constant sizes FMOD_QEL_dspparam, so the count FMOD walks and the length of the
    // table agree.
    d.numparameters = QEL_PARAM_INDEX_QEL_NUM_PARAMETERS;
    // Only the table's address is needed at compile time; the records behind it are filled at
    // discovery.
    d.paramdesc = FMOD_QEL_dspparam;
    d.setparameterfloat = FMOD_QEL_dspsetparamfloat;
    d.setparameterint = FMOD_QEL_dspsetparamint;
    d.setparameterbool = FMOD_QEL_dspsetparambool;
    d.setparameterdata = FMOD_QEL_dspsetparamdata;
    d.getparameterdata = FMOD_QEL_dspgetparamdata;
    return d;
}

constexpr FMOD_DSP_DESCRIPTION ambisonicDescription()
{
    FMOD_DSP_DESCRIPTION d = makeDescription("Veltra Ambisonics");
    d.create = FMOD_QELAmbisonic_dspcreate;
    d.release = FMOD_QELAmbisonic_dsprelease;
    d.reset = FMOD_QELAmbisonic_dspreset;
    d.process = FMOD_QELAmbisonic_dspprocess;
    d.numparameters = QEL_PARAM_INDEX_QELAMBISONIC_NUM_PARAMETERS;
    d.paramdesc = FMOD_QELAmbisonic_dspparam;
    d.setparameterbool = FMOD_QELAmbisonic_dspsetparambool;
    d.setparameterdata = FMOD_QELAmbisonic_dspsetparamdata;
    d.getparameterbool = FMOD_QELAmbisonic_dspgetparambool;
    return d;
}

constexpr FMOD_DSP_DESCRIPTION reverbDescription()
{
    FMOD_DSP_DESCRIPTION d = makeDescription("Veltra Spatial Reverb");
    d.create = FMOD_QELGlobals_dspcreate;
    d.process = FMOD_QELGlobals_dspprocess;
    d.numparameters = QEL_GLOBALS_PARAM_INDEX_NUM_PARAMETERS;
    d.paramdesc = FMOD_QELGlobals_dspparam;
    d.setparameterfloat = FMOD_QELGlobals_dspsetparamfloat;
    d.setparameterbool = FMOD_QELGlobals_dspsetparambool;
    return d;
}
} // namespace

extern "C"
{
    // The position is the index FMOD passes to the callbacks, so the order must follow the enum:
    // QEL_PARAM_INDEX_SOURCE_VOLUMETRIC_RADIUS is 3 and the fourth entry is
    // p_SourceVolumetricRadius. An enum value added without an entry here still compiles and
    // leaves a null pointer at the end.
    FMOD_DSP_PARAMETER_DESC* FMOD_QEL_dspparam[QEL_PARAM_INDEX_QEL_NUM_PARAMETERS] = {
        &p_3DAttributes,           &p_ReflectionsEnabled, &p_AttenuationEnabled,
        &p_SourceVolumetricRadius, &p_SourceRangeMin,     &p_SourceRangeMax};

    FMOD_DSP_PARAMETER_DESC* FMOD_QELAmbisonic_dspparam[QEL_PARAM_INDEX_QELAMBISONIC_NUM_PARAMETERS] = {
        &p_Ambisonic3DAttributes, &p_AmbisonicVirtualSpeakerMode};

    // Near and far sit at indices 11 and 12 and are displayed as "Refl. Back" and "Refl. Front";
    // swapping the two pointers would exchange the labels without a compile error.
    FMOD_DSP_PARAMETER_DESC* FMOD_QELGlobals_dspparam[QEL_GLOBALS_PARAM_INDEX_NUM_PARAMETERS] = {
        &p_ReflectionEngineEnabled,
        &p_ReverbEnabled,
        &p_GlobalScale,
        &p_Bypass,
        &p_RoomWidth,
        &p_RoomHeight,
        &p_RoomLength,
        &p_RefLeft,
        &p_RefRight,
        &p_RefUp,
        &p_RefDown,
        &p_RefNear,
        &p_RefFar,
        &p_ReverbRangeMin,
        &p_ReverbRangeMax};

    FMOD_DSP_DESCRIPTION FMOD_QEL_Desc = spatializerDescription();
    FMOD_DSP_DESCRIPTION FMOD_QELAmbisonic_Desc = ambisonicDescription();
    FMOD_DSP_DESCRIPTION FMOD_QELGlobals_Desc = reverbDescription();
}

namespace
{
// FMOD walks the list until it meets FMOD_PLUGINTYPE_MAX, so that entry must stay last and a new
// effect goes before it.
FMOD_PLUGINLIST FMOD_QEL_List[] = {{FMOD_PLUGINTYPE_DSP, &FMOD_QEL_Desc},
                                   {FMOD_PLUGINTYPE_DSP, &FMOD_QELAmbisonic_Desc},
                                   {FMOD_PLUGINTYPE_DSP, &FMOD_QELGlobals_Desc},
                                   {FMOD_PLUGINTYPE_MAX, nullptr}};
} // namespace

extern "C"
{

    FMOD_PLUGINLIST* F_CALL FMODGetPluginDescriptionList()
    {
        // Both fills come before the return, because the list leads to all the records and FMOD
        // may read them as soon as it has the pointer.
        fillSpatializerParams();
        fillAmbisonicAndReverbParams();
        return FMOD_QEL_List;
    }

    FMOD_DSP_DESCRIPTION* F_CALL FMODGetDSPDescription()
    {
        // The ambisonics and reverb records cannot be reached from this one description, so this
        // path leaves them alone.
        fillSpatializerParams();
        return &FMOD_QEL_Desc;
    }
}
