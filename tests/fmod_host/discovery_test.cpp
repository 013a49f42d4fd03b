// Discovery as FMOD does it: the plug-in list, the three descriptions and their parameter records.
#include "host_fixture.h"

#include "support/threads.h"

#include <cstring>
#include <thread>

namespace
{
using DescriptionFn = FMOD_DSP_DESCRIPTION* (*)();
using ListFn = FMOD_PLUGINLIST* (*)();

// One published parameter as the tests expect it. record() turns table and index into the live
// record, and expectedRecord() turns the rest into the bytes it should hold. min and max matter
// for float parameters only, and def is read for floats and bools but not for data.
struct ExpectedParam
{
    const char* table; // the exported pointer table holding the record
    int index;
    FMOD_DSP_PARAMETER_TYPE type;
    const char* name;
    float min, max, def;
};

// Short aliases that keep each row of kParams on one line; expectedRecord() also branches on D and
// B.
constexpr auto F = FMOD_DSP_PARAMETER_TYPE_FLOAT;
constexpr auto B = FMOD_DSP_PARAMETER_TYPE_BOOL;
constexpr auto D = FMOD_DSP_PARAMETER_TYPE_DATA;

// The published parameters of all three effects, in discovery order.
const ExpectedParam kParams[] = {
    {"FMOD_QEL_dspparam", 0, D, "3D Attributes", 0, 0, 0},
    {"FMOD_QEL_dspparam", 1, B, "Reflections", 0, 0, 1},
    {"FMOD_QEL_dspparam", 2, B, "Attenuation", 0, 0, 1},
    {"FMOD_QEL_dspparam", 3, F, "V. Radius", 0, 1000, 0},
    {"FMOD_QEL_dspparam", 4, F, "Range Min", 0, 10000, 0.25f},
    {"FMOD_QEL_dspparam", 5, F, "Range Max", 0, 10000, 250},
    {"FMOD_QELAmbisonic_dspparam", 0, D, "3D Attributes", 0, 0, 0},
    {"FMOD_QELAmbisonic_dspparam", 1, B, "Virtual Speaker", 0, 0, 0},
    {"FMOD_QELGlobals_dspparam", 0, B, "Refl. Engine", 0, 0, 1},
    {"FMOD_QELGlobals_dspparam", 1, B, "Reverb", 0, 0, 0},
    {"FMOD_QELGlobals_dspparam", 2, F, "Global Scale", 0.001f, 1000, 1},
    {"FMOD_QELGlobals_dspparam", 3, B, "Bypass All", 0, 0, 0},
    {"FMOD_QELGlobals_dspparam", 4, F, "Room Width", 0, 200, 8},
    {"FMOD_QELGlobals_dspparam", 5, F, "Room Height", 0, 200, 3},
    {"FMOD_QELGlobals_dspparam", 6, F, "Room Length", 0, 200, 5},
    {"FMOD_QELGlobals_dspparam", 7, F, "Refl. Left", 0, 0.97f, 0.25f},
    {"FMOD_QELGlobals_dspparam", 8, F, "Refl. Right", 0, 0.97f, 0.25f},
    {"FMOD_QELGlobals_dspparam", 9, F, "Refl. Up", 0, 0.97f, 0.5f},
    {"FMOD_QELGlobals_dspparam", 10, F, "Refl. Down", 0, 0.97f, 0.1f},
    {"FMOD_QELGlobals_dspparam", 11, F, "Refl. Back", 0, 0.97f, 0.25f},
    {"FMOD_QELGlobals_dspparam", 12, F, "Refl. Front", 0, 0.97f, 0.25f},
    {"FMOD_QELGlobals_dspparam", 13, F, "Range Min", 0, 10000, 0.25f},
    {"FMOD_QELGlobals_dspparam", 14, F, "Range Max", 0, 10000, 250},
};
// The first six rows of kParams belong to the spatializer. The test that calls its description
// alone splits the table at this index, so new spatializer rows must stay at the front and be
// counted here.
constexpr size_t kSpatializerParams = 6;

// The record as FMOD's own initialisers would build it, byte for byte; the description pointer,
// which must point at an empty string, is taken from the actual record.
FMOD_DSP_PARAMETER_DESC expectedRecord(const ExpectedParam& p, const char* description)
{
    FMOD_DSP_PARAMETER_DESC r;
    // The whole object is cleared first because expectFilled() compares it with memcmp, which also
    // sees padding and the union bytes that the chosen type does not use.
    std::memset(&r, 0, sizeof(r));
    r.type = p.type;
    // At most 15 characters are copied, and the cleared sixteenth byte ends the string. "Virtual
    // Speaker" is exactly 15 long, so it relies on that byte.
    std::strncpy(r.name, p.name, 15);
    r.description = description;
    // The type picks which member of the union is written. A bool row such as "Reflections" with
    // def 1 gives defaultval 1 and leaves min and max out of the record, while a data row carries
    // only its data type.
    if (p.type == D)
        r.datadesc.datatype = FMOD_DSP_PARAMETER_DATA_TYPE_3DATTRIBUTES;
    else if (p.type == B)
        r.booldesc.defaultval = p.def != 0 ? 1 : 0;
    else
    {
        r.floatdesc.min = p.min;
        r.floatdesc.max = p.max;
        r.floatdesc.defaultval = p.def;
        // Only the mapping type is set; the rest of the mapping keeps the zeros from the memset,
        // and the comparison expects exactly that.
        r.floatdesc.mapping.type = FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO;
    }
    return r;
}

// Adds record lookup and byte comparison to the plug-in fixture. Everything is read through the
// library's exported symbols, so the tests see the memory FMOD would see.
class Discovery : public PluginHost
{
protected:
    FMOD_DSP_PARAMETER_DESC* record(const ExpectedParam& p)
    {
        // The symbol is an array of record pointers, so dlsym yields the address of its first
        // element and table[p.index] is the record itself. A missing export gives null instead of
        // an indexing error.
        auto** table = static_cast<FMOD_DSP_PARAMETER_DESC**>(host.symbol(p.table));
        return table ? table[p.index] : nullptr;
    }

    // Tells whether a record is still unfilled. It looks at raw bytes, padding included, so one
    // written field of any kind is enough to make it false; r must point at a record.
    bool isZero(const FMOD_DSP_PARAMETER_DESC* r)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(r);
        for (size_t i = 0; i < sizeof(*r); ++i)
            if (b[i] != 0) return false;
        return true;
    }

    // The ASSERT lines leave only this helper, so a caller's loop goes on to the next parameter
    // and one bad record does not hide the others.
    void expectFilled(const ExpectedParam& p)
    {
        SCOPED_TRACE(std::string(p.table) + " " + p.name);
        FMOD_DSP_PARAMETER_DESC* r = record(p);
        ASSERT_NE(r, nullptr);
        // Checked before the pointer is read as a string here and passed on to expectedRecord().
        ASSERT_NE(r->description, nullptr);
        EXPECT_STREQ(r->description, "");
        const FMOD_DSP_PARAMETER_DESC want = expectedRecord(p, r->description);
        // Covers every byte at once, but a mismatch says only that something differs. The string
        // checks after it name the field when the name or label is the cause.
        EXPECT_EQ(std::memcmp(r, &want, sizeof(want)), 0);
        EXPECT_STREQ(r->name, p.name);
        EXPECT_STREQ(r->label, "");
    }

    // Copies the bytes of all records in kParams order, so entry i of two snapshots is the same
    // parameter. The copies do not change when a later discovery writes to the records again.
    std::vector<std::vector<unsigned char>> snapshot()
    {
        std::vector<std::vector<unsigned char>> out;
        for (const ExpectedParam& p : kParams)
        {
            const auto* b = reinterpret_cast<const unsigned char*>(record(p));
            out.emplace_back(b, b + sizeof(FMOD_DSP_PARAMETER_DESC));
        }
        return out;
    }
};

// What one exported description must contain. symbol and paramTable are export names, while name
// is the text stored inside the description.
struct ExpectedDescription
{
    const char* symbol;
    const char* name;
    int numParameters;
    const char* paramTable;
    // create, release, reset, process, setfloat, setint, setbool, setdata, getfloat, getint, getbool, getdata
    bool callbacks[12];
};

// The rows follow the order of the plug-in list, since the list test pairs row i with list entry
// i. The counts 6, 2 and 15 add up to the 23 rows of kParams.
const ExpectedDescription kDescriptions[] = {
    {"FMOD_QEL_Desc",
     "Veltra Spatializer",
     6,
     "FMOD_QEL_dspparam",
     {true, true, true, true, true, true, true, true, false, false, false, true}},
    {"FMOD_QELAmbisonic_Desc",
     "Veltra Ambisonics",
     2,
     "FMOD_QELAmbisonic_dspparam",
     {true, true, true, true, false, false, true, true, false, false, true, false}},
    {"FMOD_QELGlobals_Desc",
     "Veltra Spatial Reverb",
     15,
     "FMOD_QELGlobals_dspparam",
     {true, false, false, true, true, false, true, false, false, false, false, false}},
};
} // namespace

// Compares addresses, not contents: each list entry must point at the exported description itself,
// and a copy with equal fields would fail. The entry after the three effects must carry the end
// type, which is what stops a walk such as Host::descriptions().
TEST_F(Discovery, ListHoldsTheThreeEffectsInOrderThenTheEndEntry)
{
    const FMOD_PLUGINLIST* list = host.discover();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(kDescriptions[i].symbol);
        EXPECT_EQ(list[i].type, FMOD_PLUGINTYPE_DSP);
        EXPECT_EQ(list[i].description, host.symbol(kDescriptions[i].symbol));
    }
    EXPECT_EQ(list[3].type, FMOD_PLUGINTYPE_MAX);
    EXPECT_EQ(list[3].description, nullptr);
}

TEST_F(Discovery, DescriptionsCarryTheirIdentityCountsAndCallbacks)
{
    // Discovery runs first so that the descriptions are examined in the state a host gets them in.
    host.discover();
    for (const ExpectedDescription& e : kDescriptions)
    {
        SCOPED_TRACE(e.name);
        const auto* d = static_cast<const FMOD_DSP_DESCRIPTION*>(host.symbol(e.symbol));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->pluginsdkversion, 109u);
        EXPECT_STREQ(d->name, e.name);
        EXPECT_EQ(d->version, 0x00010000u);
        EXPECT_EQ(d->numinputbuffers, 1);
        EXPECT_EQ(d->numoutputbuffers, 1);
        EXPECT_EQ(d->numparameters, e.numParameters);
        // The description must refer to the same exported table that record() reads; otherwise the
        // parameter tests would be checking records FMOD never looks at.
        EXPECT_EQ(static_cast<void*>(d->paramdesc), host.symbol(e.paramTable));
        // The order must match the callbacks array of ExpectedDescription, because the two are
        // compared slot by slot.
        const void* present[12] = {
            reinterpret_cast<void*>(d->create),
            reinterpret_cast<void*>(d->release),
            reinterpret_cast<void*>(d->reset),
            reinterpret_cast<void*>(d->process),
            reinterpret_cast<void*>(d->setparameterfloat),
            reinterpret_cast<void*>(d->setparameterint),
            reinterpret_cast<void*>(d->setparameterbool),
            reinterpret_cast<void*>(d->setparameterdata),
            reinterpret_cast<void*>(d->getparameterfloat),
            reinterpret_cast<void*>(d->getparameterint),
            reinterpret_cast<void*>(d->getparameterbool),
            reinterpret_cast<void*>(d->getparameterdata),
        };
        // Presence is compared in both directions, so an unexpected callback fails as well as a
        // missing one. For the ambisonics effect slots 4 and 5, the float and int setters, must be
        // null while slot 6, the bool setter, must be set.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(present[i] != nullptr, e.callbacks[i]) << "callback slot " << i;
        // These slots must be empty for all three effects, so they are checked here and have no
        // column in the table.
        EXPECT_EQ(d->read, nullptr);
        EXPECT_EQ(d->setposition, nullptr);
        EXPECT_EQ(d->shouldiprocess, nullptr);
        EXPECT_EQ(d->userdata, nullptr);
        EXPECT_EQ(d->sys_register, nullptr);
        EXPECT_EQ(d->sys_deregister, nullptr);
        EXPECT_EQ(d->sys_mix, nullptr);
    }
    // The spatializer's value getters exist as exports although FMOD is not told of them.
    for (const char* getter :
         {"FMOD_QEL_dspgetparamfloat", "FMOD_QEL_dspgetparamint", "FMOD_QEL_dspgetparambool"})
        EXPECT_NE(host.symbol(getter), nullptr) << getter;
}

// The zero check has to come before discover() and needs a library whose discovery has not yet run
// in this process, since the host does not unload it and filled records stay filled.
TEST_F(Discovery, EveryParameterRecordIsBuiltAsFmodsInitialisersWould)
{
    for (const ExpectedParam& p : kParams)
        EXPECT_TRUE(isZero(record(p))) << p.name << " filled before discovery";
    host.discover();
    for (const ExpectedParam& p : kParams)
        expectFilled(p);
    // The one name that uses all fifteen characters stays whole and terminated.
    const FMOD_DSP_PARAMETER_DESC* vs = record(kParams[7]);
    // kParams[7] is the second ambisonics row, after six spatializer rows and one ambisonics row.
    // Comparing 16 bytes takes in the terminator after the 15 letters.
    EXPECT_EQ(std::memcmp(vs->name, "Virtual Speaker\0", 16), 0);
}

// The single-description entry point must build only what it hands out. Rows 0 to 5 must be filled
// and rows 6 to 22 still zero, which also needs a library that has not been discovered before.
TEST_F(Discovery, SpatializerDescriptionAloneFillsOnlyItsSixRecords)
{
    auto only = host.function<DescriptionFn>("FMODGetDSPDescription");
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only(), host.symbol("FMOD_QEL_Desc"));
    for (size_t i = 0; i < std::size(kParams); ++i)
    {
        if (i < kSpatializerParams)
            expectFilled(kParams[i]);
        else
            EXPECT_TRUE(isZero(record(kParams[i]))) << kParams[i].table << " " << kParams[i].name;
    }
    // A later full discovery fills the rest and leaves the spatializer's records as they were.
    const auto before = snapshot();
    host.discover();
    const auto after = snapshot();
    // Only the first six snapshots are compared; the later ones are expected to change from zero
    // to filled.
    for (size_t i = 0; i < kSpatializerParams; ++i)
        EXPECT_EQ(before[i], after[i]);
    for (const ExpectedParam& p : kParams)
        expectFilled(p);
}

// Calls the entry points in the order list, single, list and compares all 23 records with the
// first result, so a rebuild that changes a byte or a description pointer is noticed.
TEST_F(Discovery, RepeatedDiscoveryLeavesIdenticalBytes)
{
    auto only = host.function<DescriptionFn>("FMODGetDSPDescription");
    host.discover();
    const auto first = snapshot();
    only();
    host.discover();
    EXPECT_EQ(snapshot(), first);
}

// Two FMOD systems of one process discovering at once see complete records.
TEST_F(Discovery, TwoThreadsDiscoveringAtOnceConcurrency)
{
    if (!kyrtest::threadsStart()) GTEST_SKIP() << "threads cannot start here";
    auto list = host.function<ListFn>("FMODGetPluginDescriptionList");
    auto only = host.function<DescriptionFn>("FMODGetDSPDescription");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(only, nullptr);
    // Start gate for the two threads: each adds one and spins until the count is 2, so neither
    // enters the library before the other is running.
    std::atomic<int> ready{0};
    // Each thread writes only its own element, so no lock is needed, and the joins make both
    // visible to the main thread.
    std::vector<std::vector<unsigned char>> seen[2];
    auto run = [&](int k)
    {
        ready.fetch_add(1);
        while (ready.load() < 2)
        {
        }
        // The threads take different routes, so the single-description call can overlap the full
        // list as well as two full lists overlapping each other.
        if (k == 0)
            list();
        else
        {
            only();
            list();
        }
        // Taken as soon as this thread's own calls return. The records must be complete by then
        // even when the other thread is the one filling them.
        seen[k] = snapshot();
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    for (const ExpectedParam& p : kParams)
        expectFilled(p);
}
