// Data set files: a fixture builds images byte by byte, independently of the reader and writer,
// and each rule of the parser is checked against a valid image and one broken variant per rule.
#include "KYRAudio_HRTFDataset.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// What goes into a fixture image; the defaults make a small valid set.
struct ImageSpec
{
    // The header is nine 32-bit words, four floats, the ring count and a 64-byte name: 36 + 16 + 4
    // + 64 = 120 bytes.
    uint32_t headerSize = 120;
    uint32_t fileId = 0x4B797248; // 'K' 'y' 'r' 'H', first character most significant
    uint32_t checkSum = 0xCAFEF00D;
    uint32_t version = 4;
    uint32_t subType = 0;
    uint32_t sampleRate = 48000;
    uint32_t order = 1;
    uint32_t spectrumShOrder = 1;
    uint32_t spectrumLength = 16;
    float elevationMinimum = -45.0f;
    float elevationMaximum = 45.0f;
    float azimuthMinimum = 0.0f;
    float azimuthMaximum = 180.0f;
    // One entry per elevation ring, giving the number of directions on it; the default makes 1 + 3
    // + 1 = 5 directions.
    std::vector<int32_t> counts = {1, 3, 1};
    int32_t firstDelay = 10;
    const char* name = "fixture";
};

// Taps at a rate, by integer arithmetic: rate * length / 48000, truncated.
uint64_t taps(uint32_t rate, uint64_t length)
{
    // The 64-bit length widens the product before the division. At 44100 Hz a length of 128 gives
    // 5644800 / 48000 = 117.6, stored as 117.
    return rate * length / 48000;
}

// Recognisable sample values: the chunk number and the element index.
float irValue(uint64_t i)
{
    // Halves of small integers are exact in a float, so the tests can compare with plain equality.
    // The modulo bounds the values, at the price that elements 4096 apart look alike.
    return 0.5f * static_cast<float>(i % 4096) - 7.0f;
}
float shValue(uint64_t i)
{
    return 0.25f * static_cast<float>(i % 4096) + 1.0f;
}
float magValue(uint64_t i)
{
    return 3.0f + 0.125f * static_cast<float>(i % 4096);
}
int32_t delayValue(const ImageSpec& s, uint64_t i)
{
    // With the default firstDelay the values run from 10 to 59. Setting firstDelay to 0 makes zero
    // delays appear in an otherwise normal image.
    return s.firstDelay + static_cast<int32_t>(i % 50);
}

struct Image
{
    std::vector<unsigned char> bytes;
    // The four chunk offsets point at the first data byte, so a chunk's tag sits at its offset
    // minus 4. endOffset is different: it points at the closing tag itself.
    size_t irOffset = 0, delayOffset = 0, shOffset = 0, magOffset = 0, endOffset = 0;
    uint64_t directions = 0, L = 0, Ls = 0, C = 0;
};

void put32(std::vector<unsigned char>& b, uint32_t v)
{
    // Shifting writes the low byte first whatever the host's byte order: 120 becomes the bytes
    // 120, 0, 0, 0.
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
void putFloat(std::vector<unsigned char>& b, float f)
{
    uint32_t v;
    // Copying the bits through memcpy keeps NaN and infinity patterns intact and avoids reading a
    // float through an integer pointer.
    memcpy(&v, &f, 4);
    put32(b, v);
}
// Tags as they stand in the file: the four characters in reverse order.
void putTag(std::vector<unsigned char>& b, const char* code)
{
    // The result equals put32 of a code whose first character is the most significant byte, so
    // "ZVIR" lands in the file as R, I, V, Z.
    for (int k = 3; k >= 0; --k)
        b.push_back(static_cast<unsigned char>(code[k]));
}

Image buildImage(const ImageSpec& s)
{
    Image img;
    std::vector<unsigned char>& b = img.bytes;
    for (const uint32_t v : {s.headerSize, s.fileId, s.checkSum, s.version, s.subType, s.sampleRate, s.order,
                             s.spectrumShOrder, s.spectrumLength})
        put32(b, v);
    for (const float f : {s.elevationMinimum, s.elevationMaximum, s.azimuthMinimum, s.azimuthMaximum})
        putFloat(b, f);
    // The ring count comes from the vector, so an image cannot disagree with its own list of
    // counts unless a test pokes it afterwards.
    put32(b, static_cast<uint32_t>(s.counts.size()));
    char name[64] = {};
    // The array is zeroed and at most 63 characters are copied, so the stored name is terminated
    // and its unused bytes are zero. The byte-for-byte comparison with a written file depends on
    // that padding.
    strncpy(name, s.name, sizeof(name) - 1);
    b.insert(b.end(), name, name + 64);

    putTag(b, "ZVDm");
    for (const int32_t c : s.counts)
    {
        put32(b, static_cast<uint32_t>(c));
        // The count is stored as given, but zero and negative counts add no directions. A set of
        // {1, -1, 1} therefore gets data for 2 directions and can be built without a huge or
        // wrapped loop bound.
        img.directions += c > 0 ? static_cast<uint64_t>(c) : 0;
    }
    img.L = taps(s.sampleRate, 128);
    img.Ls = taps(s.sampleRate, 256);
    // The ull constants widen the order before the multiplication. Order 1 gives 4 channels and
    // order 9 gives 100.
    img.C = (s.order + 1ull) * (s.order + 1ull);

    putTag(b, "ZVIR");
    img.irOffset = b.size();
    // Two runs of L taps are stored per direction. The default set has 5 * 2 * 128 = 1280 floats
    // here, which puts the delays at 140 + 5120 + 4 = byte 5264.
    for (uint64_t i = 0; i < img.directions * 2 * img.L; ++i)
        putFloat(b, irValue(i));
    putTag(b, "ZVDL");
    img.delayOffset = b.size();
    for (uint64_t i = 0; i < img.directions * 2; ++i)
        put32(b, static_cast<uint32_t>(delayValue(s, i)));
    putTag(b, "ZVSH");
    img.shOffset = b.size();
    // This block does not depend on the number of directions: two sets of C channels with Ls taps
    // each, 2 * 4 * 256 = 2048 floats by default.
    for (uint64_t i = 0; i < 2 * img.C * img.Ls; ++i)
        putFloat(b, shValue(i));
    putTag(b, "ZVSM");
    img.magOffset = b.size();
    for (uint64_t i = 0; i < 2 * img.C * s.spectrumLength; ++i)
        putFloat(b, magValue(i));
    // Taken before the closing tag is written, so the image is 4 bytes longer than this offset.
    img.endOffset = b.size();
    putTag(b, "ZVED");
    return img;
}

void poke32(std::vector<unsigned char>& b, size_t offset, uint32_t v)
{
    // Overwrites in place and never grows the vector, so the caller must pass an offset with 4
    // bytes left after it.
    for (int k = 0; k < 4; ++k)
        b[offset + k] = static_cast<unsigned char>(v >> (8 * k));
}

// Checks every array of a parsed set against the fixture's values.
void expectFixtureValues(const HRTFDataSet& set, const ImageSpec& s, const Image& img)
{
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // keeps running, which lets it still release what it loaded.
    for (size_t r = 0; r < s.counts.size(); ++r)
        ASSERT_EQ(set.AzimuthCounts[r], s.counts[r]);
    for (uint64_t i = 0; i < img.directions; ++i)
        for (uint64_t e = 0; e < 2; ++e)
        {
            ASSERT_EQ(set.Delays[i * 2 + e], delayValue(s, i * 2 + e));
            // The taps lie direction first, then the pair index e, then the tap. With L = 128,
            // direction 2, e = 1 and tap 3 the index is (2 * 2 + 1) * 128 + 3 = 643.
            for (uint64_t t = 0; t < img.L; ++t)
                ASSERT_EQ(set.HRTFData[(i * 2 + e) * img.L + t], irValue((i * 2 + e) * img.L + t));
        }
    for (uint64_t i = 0; i < 2 * img.C * img.Ls; ++i)
        ASSERT_EQ(set.HRTFSphericalHarmonicData[i], shValue(i));
    for (uint64_t i = 0; i < 2 * img.C * s.spectrumLength; ++i)
        ASSERT_EQ(set.HRTFSphericalHarmonicMagnitudeData[i], magValue(i));
}

int parse(const std::vector<unsigned char>& bytes, HRTFDataSet* set)
{
    // The set will point into bytes, so the vector must outlive the set and must not be resized
    // while the set is in use.
    return readHRTFDataSetMemory(bytes.data(), bytes.size(), set);
}

// A fresh temporary folder per test, removed with its files.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = ::testing::TempDir() + "kyr_hrtf_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
        // copy of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        mPath = mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
    }
    ~TempDir()
    {
        // The files have to go first because rmdir refuses a folder that is not empty. A name that
        // was handed out but never created makes remove fail, and that result is ignored.
        for (const std::string& f : mFiles)
            remove(f.c_str());
        rmdir(mPath.c_str());
    }
    std::string file(const char* name)
    {
        // This registers a name and creates nothing, so tests can also use it for paths that are
        // expected to stay absent. A file made under the folder without passing through here would
        // keep the folder from being removed.
        mFiles.push_back(mPath + "/" + name);
        return mFiles.back();
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    std::vector<std::string> mFiles;
};

std::vector<unsigned char> readBytes(const std::string& path)
{
    std::vector<unsigned char> out;
    FILE* f = fopen(path.c_str(), "rb");
    // A missing file gives an empty vector, so callers must check the size before they look at the
    // contents.
    if (!f) return out;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may have a null data pointer, so fwrite is skipped for it and the result is
    // an empty file.
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the stream is closed even after a short write. It also flushes
    // the buffer, so a late write error shows up here.
    return fclose(f) == 0 && ok;
}

// A loaded file's buffer lives for the process by design; the tests hand it back so that the
// leak check of the sanitizer flavour stays meaningful. The image starts 124 bytes before the
// azimuth counts.
void releaseLoaded(const HRTFDataSet& set)
{
    // free needs the start of the allocation: 120 header bytes and the 4-byte tag before the
    // counts. Use it once, and only on a set filled by readHRTFDataSet; a set parsed from memory
    // points into storage owned by the caller.
    if (set.AzimuthCounts)
        free(const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(set.AzimuthCounts) - 124));
}

bool exists(const std::string& path)
{
    struct stat st;
    // True for folders and devices as well as plain files, which the /dev/full check relies on.
    return stat(path.c_str(), &st) == 0;
}
} // namespace

TEST(HRTFDataset, AmbisonicChannelCountIsTheSquareOfOrderPlusOne)
{
    const int expected[] = {1, 4, 9, 16, 25, 36, 49, 64, 81, 100};
    for (int order = 0; order <= 9; ++order)
        EXPECT_EQ(ambisonicChannelCount(order), expected[order]) << order;
}

TEST(HRTFDataset, ValidImagePointsIntoTheImage)
{
    const ImageSpec spec;
    const Image img = buildImage(spec);
    HRTFDataSet set{};
    ASSERT_EQ(parse(img.bytes, &set), 0);
    const unsigned char* base = img.bytes.data();
    // Equal addresses prove that the parser copies none of these arrays. The counts start after
    // the 120-byte header and one tag, at byte 124.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(set.AzimuthCounts), base + 124);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(set.HRTFData), base + img.irOffset);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(set.Delays), base + img.delayOffset);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(set.HRTFSphericalHarmonicData), base + img.shOffset);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(set.HRTFSphericalHarmonicMagnitudeData),
              base + img.magOffset);
    EXPECT_EQ(memcmp(&set.Header, base, 120), 0);
    EXPECT_EQ(set.Header.ElevationMinimum, -45.0f);
    EXPECT_STREQ(set.Header.Name, "fixture");
    expectFixtureValues(set, spec, img);
}

// Taps per direction and per SH block follow the rate, truncated: 42 (not 43) and 85 at 16000 Hz.
TEST(HRTFDataset, TapCountsFollowTheRate)
{
    struct Case
    {
        uint32_t rate;
        uint64_t L, Ls;
    };
    for (const Case c :
         {Case{16000, 42, 85}, Case{24000, 64, 128}, Case{44100, 117, 235}, Case{48000, 128, 256}})
    {
        ImageSpec spec;
        spec.sampleRate = c.rate;
        const Image img = buildImage(spec);
        ASSERT_EQ(img.L, c.L);
        ASSERT_EQ(img.Ls, c.Ls);
        HRTFDataSet set{};
        ASSERT_EQ(parse(img.bytes, &set), 0) << c.rate;
        // Counted in 4-byte elements, the gap is the tap data plus one tag word. At 16000 Hz that
        // is 5 * 2 * 42 + 1 = 421, while rounding 42.67 up would give 431.
        EXPECT_EQ(set.Delays - reinterpret_cast<const int32_t*>(set.HRTFData),
                  static_cast<ptrdiff_t>(5 * 2 * c.L + 1));
        // The 4 is the channel count of order 1. At 16000 Hz the distance is 2 * 4 * 85 + 1 = 681
        // elements.
        EXPECT_EQ(set.HRTFSphericalHarmonicMagnitudeData - set.HRTFSphericalHarmonicData,
                  static_cast<ptrdiff_t>(2 * 4 * c.Ls + 1));
        expectFixtureValues(set, spec, img);
    }
}

struct ParseCase
{
    const char* what;
    // Runs before the image is built, so chunk sizes follow the change and the image stays
    // consistent. It may be null.
    std::function<void(ImageSpec&)> changeSpec;
    // Runs on the finished bytes, for damage a builder would not produce, such as truncation or a
    // poked count. It may be null.
    std::function<void(std::vector<unsigned char>&, const Image&)> changeImage;
    int expected;
};

// Googletest finds this overload by argument-dependent lookup and prints the case's text instead
// of the raw bytes of its members.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.what;
}

class HRTFDatasetParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(HRTFDatasetParse, ResultAndRecord)
{
    const ParseCase& c = GetParam();
    ImageSpec spec;
    if (c.changeSpec) c.changeSpec(spec);
    const Image img = buildImage(spec);
    std::vector<unsigned char> bytes = img.bytes;
    if (c.changeImage) c.changeImage(bytes, img);

    HRTFDataSet set;
    // A nonzero pattern makes a stray write visible, including one that merely clears a field.
    memset(&set, 0x5A, sizeof(set));
    HRTFDataSet before = set;
    kyrtest::LogCapture log;
    // On a mismatch the test stops here, because the checks below choose their branch by the
    // expected code and would mislead after a different result.
    ASSERT_EQ(parse(bytes, &set), c.expected) << c.what;
    EXPECT_TRUE(log.take().empty()) << "the parser logs nothing";
    if (c.expected != 0)
        EXPECT_EQ(memcmp(&set, &before, sizeof(set)), 0)
            << c.what << ": a refused image leaves the record alone";
    else
        EXPECT_EQ(set.Header.SampleRate, spec.sampleRate);
}

std::function<void(ImageSpec&)> withRate(uint32_t r)
{
    // The rate is captured by value because the function runs long after this helper has returned.
    return [r](ImageSpec& s) { s.sampleRate = r; };
}
std::function<void(ImageSpec&)> withOrder(uint32_t o)
{
    return [o](ImageSpec& s) { s.order = o; };
}
std::function<void(ImageSpec&)> withRings(int n)
{
    // One direction per ring keeps the total small, so 360 rings fail on the ring limit and not on
    // the direction limit.
    return [n](ImageSpec& s) { s.counts.assign(static_cast<size_t>(n), 1); };
}
std::function<void(ImageSpec&)> withSpectrum(uint32_t n)
{
    return [n](ImageSpec& s) { s.spectrumLength = n; };
}
std::function<void(std::vector<unsigned char>&, const Image&)>
truncatedTo(std::function<size_t(const Image&)> at)
{
    // The cut is computed from the built image when the case runs, since chunk offsets depend on
    // the spec.
    return [at](std::vector<unsigned char>& b, const Image& img) { b.resize(at(img)); };
}

// The format's own rules, with their bounds.
INSTANTIATE_TEST_SUITE_P(
    HeaderRules, HRTFDatasetParse,
    ::testing::Values(
        ParseCase{"valid", nullptr, nullptr, 0},
        ParseCase{"file tag", [](ImageSpec& s) { s.fileId = 0x48727948; }, nullptr, 100},
        ParseCase{"version 2", [](ImageSpec& s) { s.version = 2; }, nullptr, 100},
        ParseCase{"version 3", [](ImageSpec& s) { s.version = 3; }, nullptr, 100},
        ParseCase{"version 5", [](ImageSpec& s) { s.version = 5; }, nullptr, 100},
        ParseCase{"marker", [](ImageSpec& s) { s.checkSum = 0xCAFEF00E; }, nullptr, 100},
        ParseCase{"header size", [](ImageSpec& s) { s.headerSize = 124; }, nullptr, 100},
        ParseCase{"sub type is free", [](ImageSpec& s) { s.subType = 77; }, nullptr, 0},
        ParseCase{"SH order of the spectra is free", [](ImageSpec& s) { s.spectrumShOrder = 99; }, nullptr,
                  0},
        ParseCase{"order 0", withOrder(0), nullptr, 100}, ParseCase{"order 1", withOrder(1), nullptr, 0},
        ParseCase{"order 9", withOrder(9), nullptr, 0}, ParseCase{"order 10", withOrder(10), nullptr, 100},
        ParseCase{"no rings", withRings(0), nullptr, 100}, ParseCase{"one ring", withRings(1), nullptr, 0},
        ParseCase{"359 rings", withRings(359), nullptr, 0},
        ParseCase{"360 rings", withRings(360), nullptr, 100},
        ParseCase{"rate 15999", withRate(15999), nullptr, 100},
        ParseCase{"rate 16000", withRate(16000), nullptr, 0},
        ParseCase{"rate 44100", withRate(44100), nullptr, 0},
        ParseCase{"rate 48000", withRate(48000), nullptr, 0},
        ParseCase{"rate 48001", withRate(48001), nullptr, 100},
        ParseCase{"tags are skipped by position", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  {
                      // Clears the tag in front of the impulse data; the next line clears the
                      // closing tag. The image still parses, so neither tag's value is examined.
                      poke32(b, img.irOffset - 4, 0);
                      poke32(b, img.endOffset, 0);
                  },
                  0}));

// Rules that keep a hostile image from being handed out.
INSTANTIATE_TEST_SUITE_P(
    SafetyRules, HRTFDatasetParse,
    ::testing::Values(
        ParseCase{"shorter than the header", nullptr, truncatedTo([](const Image&) { return size_t{119}; }),
                  100},
        ParseCase{"header only", nullptr, truncatedTo([](const Image&) { return size_t{120}; }), 100},
        ParseCase{"shorter than the azimuth counts", nullptr,
                  truncatedTo([](const Image&) { return size_t{124 + 3 * 4 - 1}; }), 100},
        ParseCase{"one byte short of the end tag", nullptr,
                  truncatedTo([](const Image& img) { return img.bytes.size() - 1; }), 100},
        ParseCase{"missing magnitude chunk", nullptr,
                  truncatedTo([](const Image& img) { return img.magOffset; }), 100},
        ParseCase{"trailing bytes", nullptr,
                  [](std::vector<unsigned char>& b, const Image&) { b.insert(b.end(), 9, 0xEE); }, 0},
        ParseCase{"azimuth count 0",
                  [](ImageSpec& s) {
                      s.counts = {1, 0, 1};
                  },
                  nullptr, 100},
        ParseCase{"negative azimuth count",
                  [](ImageSpec& s) {
                      s.counts = {1, -1, 1};
                  },
                  nullptr, 100},
        ParseCase{"negative count cancelling a large one", nullptr,
                  [](std::vector<unsigned char>& b, const Image&)
                  {
                      poke32(b, 124, 0x7FFFFFFF);
                      poke32(b, 128, 0x80000004);
                  },
                  100},
        ParseCase{"NaN elevation minimum",
                  [](ImageSpec& s) { s.elevationMinimum = std::numeric_limits<float>::quiet_NaN(); }, nullptr,
                  100},
        ParseCase{"infinite elevation maximum",
                  [](ImageSpec& s) { s.elevationMaximum = std::numeric_limits<float>::infinity(); }, nullptr,
                  100},
        ParseCase{"infinite azimuth bound is not used",
                  [](ImageSpec& s) { s.azimuthMaximum = std::numeric_limits<float>::infinity(); }, nullptr,
                  0},
        ParseCase{"negative delay", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  { poke32(b, img.delayOffset + 4 * 9, 0xFFFFFFFF); },
                  100},
        ParseCase{"zero delay", [](ImageSpec& s) { s.firstDelay = 0; }, nullptr, 0},
        ParseCase{"spectrum length 0", withSpectrum(0), nullptr, 100},
        ParseCase{"spectrum length 8 (not a multiple of 16)", withSpectrum(8), nullptr, 100},
        ParseCase{"spectrum length 24", withSpectrum(24), nullptr, 100},
        ParseCase{"spectrum length 112 (16 x 7)", withSpectrum(112), nullptr, 100},
        ParseCase{"spectrum length 16", withSpectrum(16), nullptr, 0},
        ParseCase{"spectrum length 240 (16 x 15)", withSpectrum(240), nullptr, 0},
        ParseCase{"spectrum length 256", withSpectrum(256), nullptr, 0},
        ParseCase{"spectrum length 8000", withSpectrum(8000), nullptr, 0},
        ParseCase{"spectrum length 8192 (over 8096)", withSpectrum(8192), nullptr, 100},
        ParseCase{"spectrum length 2^30", nullptr,
                  [](std::vector<unsigned char>& b, const Image&) { poke32(b, 32, 0x40000000); }, 100},
        ParseCase{"NaN first response tap", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  { poke32(b, img.irOffset, 0x7FC00000); },
                  100},
        ParseCase{"infinite last response tap", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  { poke32(b, img.delayOffset - 8, 0x7F800000); },
                  100},
        ParseCase{"negative infinite SH tap", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  { poke32(b, img.shOffset + 4 * img.Ls, 0xFF800000); },
                  100},
        ParseCase{"NaN magnitude bin", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  { poke32(b, img.endOffset - 4, 0xFFC00001); },
                  100},
        ParseCase{"largest finite taps", nullptr,
                  [](std::vector<unsigned char>& b, const Image& img)
                  {
                      poke32(b, img.irOffset, 0x7F7FFFFF);
                      poke32(b, img.shOffset, 0xFF7FFFFF);
                      poke32(b, img.magOffset, 0x00000001);
                  },
                  0}));

// The set's arrays point into the image: the same bytes parse at every 4-byte aligned address and
// are refused at any other, before anything is read from them.
TEST(HRTFDataset, ImageAtAMisalignedAddressIsRefused)
{
    const Image img = buildImage(ImageSpec{});
    // The word vector gives a 4-byte aligned base. Its two spare words leave room for the largest
    // shift: 14020 image bytes plus 4 fit into 14028.
    std::vector<uint32_t> store(img.bytes.size() / 4 + 2);
    unsigned char* base = reinterpret_cast<unsigned char*>(store.data());
    // Offsets 0 and 4 cannot both be multiples of 8 from the base, so accepting both shows that
    // 4-byte alignment is enough.
    for (size_t offset : {0, 1, 2, 3, 4})
    {
        SCOPED_TRACE(offset);
        std::memcpy(base + offset, img.bytes.data(), img.bytes.size());
        HRTFDataSet set{};
        EXPECT_EQ(readHRTFDataSetMemory(base + offset, img.bytes.size(), &set), offset % 4 == 0 ? 0 : 100);
        if (offset % 4 != 0)
        {
            EXPECT_EQ(set.HRTFData, nullptr);
        }
    }
}

TEST(HRTFDataset, NullArgumentsAreRefused)
{
    const Image img = buildImage(ImageSpec{});
    HRTFDataSet set{};
    // The memory reader reports 100 for null arguments, whereas the two file functions below
    // report 1.
    EXPECT_EQ(readHRTFDataSetMemory(nullptr, img.bytes.size(), &set), 100);
    EXPECT_EQ(readHRTFDataSetMemory(img.bytes.data(), img.bytes.size(), nullptr), 100);
    EXPECT_EQ(readHRTFDataSet(nullptr, &set), 1);
    EXPECT_EQ(readHRTFDataSet("/nonexistent", nullptr), 1);
    EXPECT_EQ(writeHRTFDataSet(nullptr, &set, 48000), 1);
    EXPECT_EQ(writeHRTFDataSet("/nonexistent/x", nullptr, 48000), 1);
}

// 2^20 directions is one too many. The images are large but mostly zero pages: the parser reads
// the counts and the delays only.
TEST(HRTFDataset, DirectionLimit)
{
    struct Case
    {
        std::vector<int32_t> counts;
        int expected;
    };
    // The limit applies to the sum over the rings: 1048574 + 1 = 1048575 passes, while 1048575 + 1
    // = 1048576 is refused although each ring alone is below it.
    for (const Case& c :
         {Case{{1048575}, 0}, Case{{1048574, 1}, 0}, Case{{1048576}, 100}, Case{{1048575, 1}, 100}})
    {
        ImageSpec spec;
        spec.sampleRate = 16000;
        spec.counts = c.counts;
        uint64_t directions = 0;
        for (const int32_t n : c.counts)
            directions += static_cast<uint64_t>(n);
        // The eights are two values of 4 bytes. At 16000 Hz one direction takes 8 * 42 = 336 bytes
        // of taps, so 1048575 directions need about 352 MB.
        const uint64_t size = 124 + 4 * c.counts.size() + 4 + directions * 8 * 42 + 4 + directions * 8 + 4 +
                              8 * 4 * 85 + 4 + 8 * 4 * spec.spectrumLength + 4;
        // Zeroed memory is a valid body here: a delay of 0 is accepted and the tag values are not
        // checked.
        unsigned char* image = static_cast<unsigned char*>(calloc(size, 1));
        ASSERT_NE(image, nullptr);
        ImageSpec headerOnly = spec;
        headerOnly.counts.assign(c.counts.size(), 0); // keeps the fixture from filling the big chunks
        std::vector<unsigned char> head = buildImage(headerOnly).bytes;
        // Everything after the counts is dropped, because the fixture placed its chunks for zero
        // directions. The real counts are then poked in over the zeros.
        head.resize(124 + 4 * c.counts.size());
        for (size_t r = 0; r < c.counts.size(); ++r)
            poke32(head, 124 + 4 * r, static_cast<uint32_t>(c.counts[r]));
        memcpy(image, head.data(), head.size());
        HRTFDataSet set{};
        EXPECT_EQ(readHRTFDataSetMemory(image, static_cast<size_t>(size), &set), c.expected) << directions;
        // Freed inside the loop so that no more than one of these large images exists at a time.
        free(image);
    }
}

// A set built in memory, laid out for the rate it is written at.
struct MemorySet
{
    // These rings hold 1 + 4 + 6 + 4 + 1 = 16 directions, the number the file size check uses.
    std::vector<int32_t> counts{1, 4, 6, 4, 1};
    std::vector<float> ir, sh, mag;
    std::vector<int32_t> delays;
    // Zeroed at first, so the header fields this constructor leaves out are 0 until the writer
    // fills them in.
    HRTFDataSet set{};

    MemorySet(uint32_t rate, uint32_t order, uint32_t spectrumLength)
    {
        uint64_t directions = 0;
        for (const int32_t c : counts)
            directions += static_cast<uint64_t>(c);
        const uint64_t C = (order + 1ull) * (order + 1ull);
        for (uint64_t i = 0; i < directions * 2 * taps(rate, 128); ++i)
            ir.push_back(irValue(i));
        // The same sequence as the fixture's delays with its default firstDelay of 10; the two
        // must stay in step for the byte comparison.
        for (uint64_t i = 0; i < directions * 2; ++i)
            delays.push_back(static_cast<int32_t>(10 + i % 50));
        for (uint64_t i = 0; i < 2 * C * taps(rate, 256); ++i)
            sh.push_back(shValue(i));
        for (uint64_t i = 0; i < 2 * C * spectrumLength; ++i)
            mag.push_back(magValue(i));
        HRTFDataHeader& h = set.Header;
        h.SubType = 9; // the writer stores 0
        h.AmbisonicOrder = order;
        h.SpectrumSHOrder = order;
        h.SpectrumLength = spectrumLength;
        h.ElevationMinimum = -45.0f;
        h.ElevationMaximum = 45.0f;
        h.AzimuthMinimum = 0.0f;
        h.AzimuthMaximum = 180.0f;
        h.ElevationCount = static_cast<int32_t>(counts.size());
        strncpy(h.Name, "fixture", sizeof(h.Name) - 1);
        // The set borrows the vectors' storage. They must not grow after this point, and a copy of
        // the object would still point at the original's vectors.
        set.AzimuthCounts = counts.data();
        set.HRTFData = ir.data();
        set.Delays = delays.data();
        set.HRTFSphericalHarmonicData = sh.data();
        set.HRTFSphericalHarmonicMagnitudeData = mag.data();
    }

    ImageSpec spec(uint32_t rate) const
    {
        // Fields not copied keep the fixture defaults, which match what the writer leaves in the
        // file: sub type 0, the same angle bounds and the same name.
        ImageSpec s;
        s.sampleRate = rate;
        s.order = set.Header.AmbisonicOrder;
        s.spectrumShOrder = set.Header.SpectrumSHOrder;
        s.spectrumLength = set.Header.SpectrumLength;
        s.counts = counts;
        return s;
    }
};

// The writer's file equals the fixture's image byte for byte, and reads back to the same values.
TEST(HRTFDataset, WrittenFileMatchesTheFixtureAndReadsBack)
{
    struct Case
    {
        int rate;
        uint32_t order, spectrumLength;
        uint64_t L, Ls;
    };
    for (const Case c : {Case{16000, 2, 48, 42, 85}, Case{48000, 1, 16, 128, 256}})
    {
        TempDir dir;
        const std::string path = dir.file("set.kyrh");
        MemorySet m(static_cast<uint32_t>(c.rate), c.order, c.spectrumLength);
        ASSERT_EQ(writeHRTFDataSet(path.c_str(), &m.set, c.rate), 0) << c.rate;

        const HRTFDataHeader& h = m.set.Header;
        // The writer fills these fields in the caller's own set, not just in the file, and
        // replaces the sub type of 9 with 0.
        EXPECT_EQ(h.HeaderSize, 120u);
        EXPECT_EQ(h.File_ID, HRTF_FILE_ID);
        EXPECT_EQ(h.CheckSum, 0xCAFEF00Du);
        EXPECT_EQ(h.Version, 4u);
        EXPECT_EQ(h.SubType, 0u);
        EXPECT_EQ(h.SampleRate, static_cast<uint32_t>(c.rate));

        const std::vector<unsigned char> file = readBytes(path);
        ASSERT_GE(file.size(), 8u);
        // Spelled out as literal bytes so that the byte order is checked without the fixture's own
        // helpers.
        const unsigned char first[8] = {120, 0, 0, 0, 'H', 'r', 'y', 'K'};
        EXPECT_EQ(memcmp(file.data(), first, 8), 0);
        const uint64_t directions = 16, C = (c.order + 1ull) * (c.order + 1ull);
        // At 16000 Hz with order 2 and a spectrum of 48 the sum is 144 + 4 + 5376 + 4 + 128 + 4 +
        // 6120 + 4 + 3456 + 4 = 15244 bytes.
        EXPECT_EQ(file.size(), 124 + 4 * 5 + 4 + directions * 8 * c.L + 4 + directions * 8 + 4 +
                                   8 * C * c.Ls + 4 + 8 * C * c.spectrumLength + 4);
        const ImageSpec spec = m.spec(static_cast<uint32_t>(c.rate));
        const Image img = buildImage(spec);
        EXPECT_EQ(file, img.bytes);

        HRTFDataSet back{};
        ASSERT_EQ(readHRTFDataSet(path.c_str(), &back), 0);
        EXPECT_EQ(memcmp(&back.Header, &m.set.Header, sizeof(HRTFDataHeader)), 0);
        expectFixtureValues(back, spec, img);
        releaseLoaded(back);
    }
}

TEST(HRTFDataset, WriterRefusals)
{
    TempDir dir;
    MemorySet m(48000, 1, 16);
    const std::string path = dir.file("refused.kyrh");
    // 44100 is a rate the reader accepts but the writer does not, so the two functions have
    // different rate rules.
    for (const int rate : {44100, 0, 15999, 96000})
    {
        const HRTFDataSet before = m.set;
        EXPECT_EQ(writeHRTFDataSet(path.c_str(), &m.set, rate), 1) << rate;
        EXPECT_EQ(memcmp(&before, &m.set, sizeof(before)), 0) << "the set is untouched";
        // The absence of a file shows that the refusal comes before the path is opened for
        // writing.
        EXPECT_FALSE(exists(path)) << "no file is created";
    }
    // The copy shares the arrays with m.set, so clearing one pointer here leaves the original
    // complete for the checks below.
    HRTFDataSet noIr = m.set;
    noIr.HRTFData = nullptr;
    EXPECT_EQ(writeHRTFDataSet(path.c_str(), &noIr, 48000), 1);
    EXPECT_FALSE(exists(path));

    EXPECT_EQ(writeHRTFDataSet((dir.path() + "/missing/set.kyrh").c_str(), &m.set, 48000), 1);
    // Every write and the close are checked: a full device fails.
    if (exists("/dev/full"))
    {
        EXPECT_EQ(writeHRTFDataSet("/dev/full", &m.set, 48000), 1);
    }
}

TEST(HRTFDataset, ReaderRefusals)
{
    TempDir dir;
    HRTFDataSet set{};
    EXPECT_EQ(readHRTFDataSet((dir.path() + "/absent.kyrh").c_str(), &set), 1);
    // Opening a folder for reading can succeed on Linux, so the result 1 has to cover more than a
    // failed open.
    EXPECT_EQ(readHRTFDataSet(dir.path().c_str(), &set), 1) << "a folder";

    // A FIFO without a writer would block a plain open; it is refused at once.
    const std::string fifo = dir.file("fifo");
    // The name came from dir.file, so the FIFO is removed with the folder.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readHRTFDataSet(fifo.c_str(), &set), 1);

    MemorySet m(16000, 1, 16);
    const std::vector<unsigned char> good = buildImage(m.spec(16000)).bytes;
    struct Case
    {
        const char* name;
        // The file holds this many leading bytes of the good image. Dropping the last 4 removes
        // exactly the closing tag, and that alone must be refused.
        size_t length;
        int expected;
    };
    // Broken files free their buffer (the sanitizer flavour's leak check sees it otherwise).
    for (const Case c : {Case{"empty", 0, 100}, Case{"header", 119, 100},
                         Case{"truncated", good.size() - 4, 100}, Case{"whole", good.size(), 0}})
    {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(writeBytes(path, std::vector<unsigned char>(good.begin(), good.begin() + c.length)));
        HRTFDataSet s{};
        // A file that opens but holds a bad image gives the parser's code 100, which keeps it
        // apart from the 1 for a path that cannot be read as a file.
        EXPECT_EQ(readHRTFDataSet(path.c_str(), &s), c.expected) << c.name;
        // Only a successful read hands its buffer to the caller.
        if (c.expected == 0) releaseLoaded(s);
    }
}
