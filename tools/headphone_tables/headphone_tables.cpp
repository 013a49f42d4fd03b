// Generator of KYRAudio/KYRAudio_HeadphoneTables.cpp: the one-tap response of the headphone model
// None and the 512-tap correction responses of the three built-in headphone models.
//
// The three corrections are this library's own curves, not measurements. Each is a smooth
// magnitude response, written as a sum of broad bell-shaped gains (in dB, over log frequency) at
// 48000 Hz, turned into its minimum-phase impulse response through the real cepstrum:
//   1. log magnitude on an 8192-point grid, inverse transform: the real cepstrum c;
//   2. fold c onto its causal half (c[0], 2 c[n] for 0 < n < N/2, c[N/2]), forward transform,
//      exponentiate: the minimum-phase spectrum; inverse transform: its impulse response;
//   3. scale so that tap 0 is exactly 1.0, fade taps 384..479 out with a raised cosine and set
//      taps 480..511 to zero, so that the 512 taps end in silence.
// Everything runs in double precision with a plain radix-2 transform; the output is printed with
// nine significant digits, which round-trips a float.
//
// Usage: headphone_tables <output .cpp>
#include <cmath>
#include <complex>
#include <string>
#include <cstdio>
#include <vector>

namespace
{
const int kTaps = 512;
const int kFadeStart = 384;
const int kFadeEnd = 480;
const int kGrid = 8192;
const double kRate = 48000.0;
const double kPi = 3.14159265358979323846;

typedef std::complex<double> Complex;

// In-place radix-2 transform; inverse includes the 1/N scaling.
void transform(std::vector<Complex>& x, bool inverse)
{
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? 2.0 : -2.0) * kPi / static_cast<double>(len);
        for (size_t start = 0; start < n; start += len)
            for (size_t k = 0; k < len / 2; ++k)
            {
                const Complex w = std::polar(1.0, angle * static_cast<double>(k));
                const Complex a = x[start + k];
                const Complex b = x[start + k + len / 2] * w;
                x[start + k] = a + b;
                x[start + k + len / 2] = a - b;
            }
    }
    if (inverse)
        for (Complex& v : x)
            v /= static_cast<double>(n);
}

// One bell of the magnitude curve: gain in dB at a centre frequency, width in octaves.
struct Bell
{
    double hz, dB, octaves;
};

struct Model
{
    const char* name;
    const char* comment;
    std::vector<Bell> bells;
};

double curveDB(const Model& model, double hz)
{
    const double f = std::max(hz, 1.0);
    double dB = 0.0;
    for (const Bell& b : model.bells)
    {
        const double d = std::log2(f / b.hz) / b.octaves;
        dB += b.dB * std::exp(-0.5 * d * d);
    }
    return dB;
}

std::vector<double> minimumPhaseResponse(const Model& model)
{
    std::vector<Complex> x(kGrid);
    for (int k = 0; k <= kGrid / 2; ++k)
    {
        const double hz = kRate * k / kGrid;
        const double logMagnitude = curveDB(model, hz) * std::log(10.0) / 20.0;
        x[k] = logMagnitude;
        if (k > 0 && k < kGrid / 2) x[kGrid - k] = logMagnitude;
    }
    transform(x, true); // real cepstrum
    for (int n = 1; n < kGrid / 2; ++n)
        x[n] = 2.0 * x[n].real();
    x[0] = x[0].real();
    x[kGrid / 2] = x[kGrid / 2].real();
    for (int n = kGrid / 2 + 1; n < kGrid; ++n)
        x[n] = 0.0;
    transform(x, false);
    for (Complex& v : x)
        v = std::exp(v);
    transform(x, true);

    std::vector<double> h(kTaps);
    const double first = x[0].real();
    for (int n = 0; n < kTaps; ++n)
    {
        double w = 1.0;
        if (n >= kFadeEnd)
            w = 0.0;
        else if (n >= kFadeStart)
            w = 0.5 * (1.0 + std::cos(kPi * (n - kFadeStart) / double(kFadeEnd - kFadeStart)));
        h[n] = n == 0 ? 1.0 : w == 0.0 ? 0.0 : w * x[n].real() / first;
    }
    return h;
}

// The value rounded to float (so the printed value is the stored one) in nine significant digits,
// with a decimal point or exponent so that an f suffix makes a float literal.
std::string floatLiteral(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(static_cast<float>(value)));
    std::string literal(text);
    if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
    return literal;
}

const Model kModels[] = {
    {"s_Vorn_IR_INTERNAL0",
     "A lift of the upper mids and a softened treble peak",
     {{2800.0, 4.0, 0.9}, {7500.0, -3.0, 0.6}, {300.0, -1.0, 1.5}}},
    {"s_Vorn_IR_INTERNAL1",
     "A warm low-mid lift and a dip in the presence range",
     {{450.0, 3.0, 1.2}, {4000.0, -4.0, 0.8}, {11000.0, 2.0, 0.7}}},
    {"s_Vorn_IR_INTERNAL2",
     "A broad treble lift and a narrow dip at 6 kHz",
     {{9000.0, 5.0, 1.1}, {6000.0, -3.5, 0.35}, {1200.0, 1.5, 1.0}}},
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output .cpp>\n", argv[0]);
        return 2;
    }
    FILE* out = std::fopen(argv[1], "w");
    if (!out)
    {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(
        out,
        "// Generated by tools/headphone_tables: do not edit. Headphone correction responses at 48000 Hz:\n"
        "// the one-tap response of the model None and three smooth minimum-phase curves of this\n"
        "// library's own (not measurements); the tool describes how they are made.\n"
        "#include \"KYRAudio_HeadphoneTables.h\"\n\n"
        "// clang-format off\n"
        "const float s_None_ImpulseResponse[1] = {1.0f};\n");
    for (const Model& model : kModels)
    {
        const std::vector<double> h = minimumPhaseResponse(model);
        std::fprintf(out, "\n// %s.\nconst float %s[%d] = {\n", model.comment, model.name, kTaps);
        for (int n = 0; n < kTaps; ++n)
            std::fprintf(out, "%s%sf,%s", n % 6 == 0 ? "    " : "", floatLiteral(h[n]).c_str(),
                         n % 6 == 5 || n == kTaps - 1 ? "\n" : " ");
        std::fprintf(out, "};\n");
    }
    if (std::fclose(out) != 0)
    {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
