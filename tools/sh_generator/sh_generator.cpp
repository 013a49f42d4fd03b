// Writes KYRAudio/Research/SH.h: straight-line evaluators of the orthonormal
// real spherical harmonics of degrees 0 to 19 (one class per highest degree), the dispatch table,
// the SN3D gains and the ambisonic front end with its general path above degree 19.
//
// Every constant is formed from integers with +, -, *, / and sqrt in double precision only, so the
// output is the same on every IEEE machine and the committed header can be checked byte for byte.
//
// Usage: sh_generator <output path>
#include <cmath>
#include <cstdio>
#include <string>

namespace
{
// Builds C++ source as text and streams it to one output file, with all the numeric work done here
// so that the emitted evaluators contain only literals, additions, subtractions and
// multiplications. main drives the order: fixed opening text, one class specialisation per degree
// limit from emitEvaluator, fixed class text that stops inside an array initialiser, the generated
// array entries, then the closing text. emitEvaluator gets its coefficients from the recurrence
// and seed helpers and prints them through the literal helpers. The pieces share only the FILE
// stream, so the order of the writes is the structure of the resulting header.
const int kMaxOrder = 19;
// Used only for constants computed here; the emitted class carries its own kPi inside kEpilogue,
// so the two are separate definitions.
const double kPi = 3.14159265358979323846;

// A double literal that reads back exactly.
std::string lit(double v)
{
    // Seventeen significant digits are enough for any double to survive the trip through text. A
    // whole value such as 2 prints as "2" and becomes "2.0", so the emitted literal is a double
    // and not an int; an exponent form already is one and is left alone.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The single-precision value of v as a float literal.
std::string floatLit(double v)
{
    // The inner cast rounds to float first, and nine digits then identify that float uniquely. The
    // ".0" is needed before the suffix because "1f" is not a valid C++ literal, while "1.0f" is.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(static_cast<float>(v)));
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s + "f";
}

// " + c * rest" or " - |c| * rest"
std::string signedTerm(double c, const std::string& rest)
{
    // The sign becomes the operator and the literal stays non-negative, so c = -0.5 with rest
    // "p2_0" gives " - 0.5 * p2_0" and not "+ -0.5".
    return (c < 0 ? " - " : " + ") + lit(std::fabs(c)) + " * " + rest;
}

int acn(int l, int m)
{
    // Degree l fills the indices l*l to l*l + 2l with m running from -l to l: acn(2, -2) = 4 and
    // acn(2, 2) = 8, and degree 3 starts at 9.
    return l * (l + 1) + m;
}

// Recurrence factors of the normalised polynomial q_l^m(z) = a z q_{l-1}^m + b q_{l-2}^m.
double recurrenceA(int l, int m)
{
    // Needs l > |m|, since l = m would divide by zero. For l = 2, m = 0 it gives sqrt(15 / 4),
    // about 1.9365.
    return std::sqrt(double(4 * l * l - 1) / double(l * l - m * m));
}
double recurrenceB(int l, int m)
{
    // Callers use it from l = m + 2 upwards, where both factors under the root are positive and
    // the result is negative. For l = 2, m = 0 it is -sqrt(5 / 4), about -1.1180.
    return -std::sqrt(double(2 * l + 1) * double((l - 1) * (l - 1) - m * m) /
                      (double(2 * l - 3) * double(l * l - m * m)));
}

// q_m^m: sqrt(2) K(m, m) (-1)^m (2m-1)!! for m > 0, K(0, 0) for m = 0.
double sectoralSeed(int m)
{
    // Degree 0 is handled apart because the sqrt(2) of the paired cosine and sine terms does not
    // apply to m = 0.
    if (m == 0) return std::sqrt(1.0 / (4.0 * kPi));
    // Multiplying the quotients one at a time keeps the running value at or below 1, so no large
    // factorial is formed. For m = 2 the ratio is 1/2 * 3/4 = 3/8 and the result is sqrt(5 / (2
    // pi) * 3/8), about 0.5463. Odd m returns the negative value, which carries the
    // Condon-Shortley sign.
    double ratio = 1.0; // (2m-1)!! / (2m)!!
    for (int k = 1; k <= m; ++k)
        ratio *= double(2 * k - 1) / double(2 * k);
    const double v = std::sqrt(double(2 * m + 1) / (2.0 * kPi) * ratio);
    return (m % 2) ? -v : v;
}

void emitEvaluator(FILE* f, int n)
{
    // The emitted locals are named p<l>_<m>, c<m> and s<m>. Each line refers to names declared by
    // earlier lines, so the loops below must keep l and m ascending or the header will not
    // compile.
    std::fprintf(f, "template <> class SHOrder<float, %d>\n{\npublic:\n", n);
    std::fprintf(
        f, "    // Writes expansion[0] to expansion[%d]: the harmonics of degrees 0 to %d of (fX, fY, fZ).\n",
        (n + 1) * (n + 1) - 1, n);
    std::fprintf(f, "    static void cartesian(float fX, float fY, float fZ, float* expansion)\n    {\n");
    // At degree 0 the result is a constant, and the void casts stop the emitted function from
    // warning about unused parameters.
    if (n == 0) std::fprintf(f, "        (void)fX;\n        (void)fY;\n        (void)fZ;\n");
    if (n >= 1) std::fprintf(f, "        const double x = fX, y = fY, z = fZ;\n");
    // Only p2_0 and p3_0 read z2, so it is declared from degree 2 upwards.
    if (n >= 2) std::fprintf(f, "        const double z2 = z * z;\n");

    // Zonal terms.
    std::fprintf(f, "        expansion[0] = %s;\n", floatLit(sectoralSeed(0)).c_str());
    if (n >= 1)
    {
        // The factor sqrt(3) equals recurrenceA(1, 0), and there is no degree below 0 to add a
        // second term.
        const double c1 = std::sqrt(3.0) * sectoralSeed(0);
        std::fprintf(f, "        const double p1_0 = %s * z;\n        expansion[2] = float(p1_0);\n",
                     lit(c1).c_str());
        if (n >= 2)
        {
            // Degree 2 is the recurrence multiplied out into a polynomial in z2: a * z * (c1 * z)
            // + b * q0 becomes alpha2 * z2 + beta2, here about 0.9462 * z2 - 0.3154.
            const double alpha2 = recurrenceA(2, 0) * c1, beta2 = recurrenceB(2, 0) * sectoralSeed(0);
            std::fprintf(f, "        const double p2_0 = %s * z2%s;\n", lit(alpha2).c_str(),
                         (beta2 < 0 ? " - " + lit(-beta2) : " + " + lit(beta2)).c_str());
            std::fprintf(f, "        expansion[6] = float(p2_0);\n");
            if (n >= 3)
            {
                const double a3 = recurrenceA(3, 0), b3 = recurrenceB(3, 0);
                // Substituting p2_0 and p1_0 into the degree 3 step gives a3 * z * (alpha2 * z2 +
                // beta2) + b3 * c1 * z. Collecting powers of z yields alpha3, about 1.8659, and
                // beta3, about -1.1195, with one z factored out.
                const double alpha3 = a3 * alpha2, beta3 = a3 * beta2 + b3 * c1;
                std::fprintf(f, "        const double p3_0 = (%s * z2%s) * z;\n", lit(alpha3).c_str(),
                             (beta3 < 0 ? " - " + lit(-beta3) : " + " + lit(beta3)).c_str());
                std::fprintf(f, "        expansion[12] = float(p3_0);\n");
            }
        }
        // From degree 4 the recurrence is emitted as it stands; its first step reads p3_0 and
        // p2_0, both declared above whenever n reaches 4.
        for (int l = 4; l <= n; ++l)
        {
            std::fprintf(f, "        const double p%d_0 = %s * z * p%d_0%s;\n", l,
                         lit(recurrenceA(l, 0)).c_str(), l - 1,
                         signedTerm(recurrenceB(l, 0), "p" + std::to_string(l - 2) + "_0").c_str());
            std::fprintf(f, "        expansion[%d] = float(p%d_0);\n", acn(l, 0), l);
        }
    }

    // Terms with m != 0: a polynomial in fZ times the real and imaginary parts of (fX + i fY)^m.
    for (int m = 1; m <= n; ++m)
    {
        std::string c = "x", s = "y";
        if (m >= 2)
        {
            // No c1 or s1 is emitted, because for m = 1 the parts are x and y themselves; m = 2
            // must therefore name those.
            const std::string pc = m == 2 ? "x" : "c" + std::to_string(m - 1);
            const std::string ps = m == 2 ? "y" : "s" + std::to_string(m - 1);
            // One complex multiplication by x + i y raises the power by one, so c2 = x * x - y * y
            // and s2 = x * y + y * x. These factors also supply the power of sin(theta) that
            // sectoralSeed leaves out.
            std::fprintf(f, "        const double c%d = x * %s - y * %s;\n", m, pc.c_str(), ps.c_str());
            std::fprintf(f, "        const double s%d = x * %s + y * %s;\n", m, ps.c_str(), pc.c_str());
            c = "c" + std::to_string(m);
            s = "s" + std::to_string(m);
        }
        // For each m the polynomial starts as a constant at l = m. At l = m + 1 the second
        // recurrence term vanishes and the first factor reduces to sqrt(2m + 3), so the three-term
        // form is needed only from l = m + 2, when both predecessors exist.
        for (int l = m; l <= n; ++l)
        {
            const std::string q = "p" + std::to_string(l) + "_" + std::to_string(m);
            if (l == m)
                std::fprintf(f, "        const double %s = %s;\n", q.c_str(), lit(sectoralSeed(m)).c_str());
            else if (l == m + 1)
                std::fprintf(f, "        const double %s = %s * z;\n", q.c_str(),
                             lit(std::sqrt(double(2 * m + 3)) * sectoralSeed(m)).c_str());
            else
                std::fprintf(
                    f, "        const double %s = %s * z * p%d_%d%s;\n", q.c_str(),
                    lit(recurrenceA(l, m)).c_str(), l - 1, m,
                    signedTerm(recurrenceB(l, m), "p" + std::to_string(l - 2) + "_" + std::to_string(m))
                        .c_str());
            // One polynomial serves both signs of m: the cosine part goes to +m and the sine part
            // to -m. For l = 3, m = 2 these are expansion[14] and expansion[10].
            std::fprintf(f, "        expansion[%d] = float(%s * %s);\n", acn(l, m), q.c_str(), c.c_str());
            std::fprintf(f, "        expansion[%d] = float(%s * %s);\n", acn(l, -m), q.c_str(), s.c_str());
        }
    }
    std::fprintf(f, "    }\n};\n\n");
}

const char* kPrologue = R"(// Real spherical harmonics of a direction.
//
// SHOrder<float, N>::cartesian (N = 0 to 19) writes every orthonormal real harmonic of degrees 0 to N
// of a unit vector in straight-line code without trigonometry: polar axis fZ, azimuth from fX towards
// fY, Condon-Shortley phase, ACN index l(l+1)+m. The recurrences run in double precision, which keeps
// every result within single-precision rounding of the exact value up to degree 19; the results are
// stored as floats. SH::ambixHarmonics turns them into ambisonic coefficients
// (ACN order, SN3D) of any order in the engine frame, with y as the polar axis and the azimuth running
// from +z towards +x; degrees above 19 come from a double-precision normalised recurrence.
//
// Generated by tools/sh_generator; regenerate instead of editing.
// clang-format off
#ifndef KYRAUDIO_RESEARCH_SH_H
#define KYRAUDIO_RESEARCH_SH_H

#include <math.h>

#include "KYRAudio_VeltraHQ_Types.h"

template <typename T, int N> class SHOrder;

)";

const char* kEpilogue = R"(class SH
{
public:
    static const int MAX_GENERATED_ORDER = 19;

    // The generated evaluator of the given order (0 to MAX_GENERATED_ORDER) on a unit vector.
    static inline void cartesian(int order, float x, float y, float z, float* expansion)
    {
        functions[order](x, y, z, expansion);
    }

    // Writes the (order+1)^2 ACN/SN3D coefficients of the unit direction (x, y, z) (x right, y up,
    // z forward). A negative order writes nothing.
    static inline void ambixHarmonics(int order, float x, float y, float z, float* expansion)
    {
        if (order < 0)
            return;
        functions[order < MAX_GENERATED_ORDER ? order : MAX_GENERATED_ORDER](z, x, y, expansion);
        if (order > MAX_GENERATED_ORDER)
        {
            // Angles in the rotated frame of the evaluators: cos(theta) = y, sin(theta) cos(phi) = z,
            // sin(theta) sin(phi) = x. Rounding may push a component of a unit vector past 1.
            const double theta = acos(clampUnit(y));
            const double r = sqrt(double(x) * x + double(z) * z);
            const double c = r > 0.0 ? clampUnit(z / r) : 0.0;
            const double phi = x >= 0.0f ? acos(c) : 2.0 * KyrHQ::PI - acos(c);
            for (int l = MAX_GENERATED_ORDER + 1; l <= order; ++l)
                for (int m = -l; m <= l; ++m)
                    expansion[l * l + l + m] = static_cast<float>(Y(l, m, theta, phi));
        }
        const float* gains = normalizationGains();
        for (int l = 0; l <= order; ++l)
        {
            const float g = l < kGainCount ? gains[l] : sqrtf(12.566371f / static_cast<float>(2 * l + 1));
            for (int i = l * l; i <= l * l + 2 * l; ++i)
                expansion[i] *= g;
        }
    }

    // Associated Legendre function P_l^m(x) with the Condon-Shortley phase, 0 <= m, -1 <= x <= 1.
    static inline double P(int l, int m, double x)
    {
        if (l < m)
            return 0.0;
        double pmm = 1.0;
        if (m > 0)
        {
            const double u = (1.0 - x) * (1.0 + x);
            const double somx2 = sqrt(u > 0.0 ? u : 0.0);
            double fact = 1.0;
            for (int i = 1; i <= m; ++i)
            {
                pmm *= -(fact * somx2);
                fact += 2.0;
            }
        }
        if (l == m)
            return pmm;
        double pmmp1 = (2 * m + 1) * x * pmm;
        if (l == m + 1)
            return pmmp1;
        double pll = 0.0;
        for (int ll = m + 2; ll <= l; ++ll)
        {
            pll = ((2 * ll - 1) * x * pmmp1 - (ll + m - 1) * pmm) / (ll - m);
            pmm = pmmp1;
            pmmp1 = pll;
        }
        return pll;
    }

    // One orthonormal real harmonic from its polar angle theta and azimuth phi, in double precision.
    // The normalised Legendre values come from a recurrence that never forms a factorial, so it
    // stays finite and accurate at any degree.
    static inline double Y(int l, int m, double theta, double phi)
    {
        const int am = m < 0 ? -m : m;
        if (am > l)
            return 0.0;
        const double ct = cos(theta), st = sin(theta);
        double pmm = sqrt(1.0 / (4.0 * KyrHQ::PI)); // K(m, m) P_m^m, built up from degree 0
        for (int k = 1; k <= am; ++k)
            pmm *= -sqrt((2.0 * k + 1.0) / (2.0 * k)) * st;
        double value = pmm;
        if (l > am)
        {
            double previous = pmm;
            value = sqrt(2.0 * am + 3.0) * ct * pmm;
            for (int ll = am + 2; ll <= l; ++ll)
            {
                const double a = sqrt((4.0 * ll * ll - 1.0) / (double(ll) * ll - double(am) * am));
                const double b = -sqrt((2.0 * ll + 1.0) * (double(ll - 1) * (ll - 1) - double(am) * am) /
                                       ((2.0 * ll - 3.0) * (double(ll) * ll - double(am) * am)));
                const double next = a * ct * value + b * previous;
                previous = value;
                value = next;
            }
        }
        if (m == 0)
            return value;
        const double sqrt2 = 1.4142135623730951;
        return m > 0 ? sqrt2 * value * cos(m * phi) : sqrt2 * value * sin(am * phi);
    }

private:
    typedef void (*Evaluator)(float, float, float, float*);
    static const int kGainCount = 19;

    static constexpr Evaluator functions[MAX_GENERATED_ORDER + 1] = {
)";

// Begins by closing the functions initialiser. clampUnit and normalizationGains may be defined
// after their callers because member function bodies are compiled with the whole class known.
const char* kEpilogueTail = R"(    };

    static inline double clampUnit(double v) { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }

    // SN3D gains sqrt(4 pi / (2l + 1)) of degrees 0 to 18, filled once on first use.
    struct GainTable
    {
        float g[kGainCount];
        GainTable()
        {
            for (int l = 0; l < kGainCount; ++l)
                g[l] = sqrtf(12.566371f / static_cast<float>(2 * l + 1));
        }
    };
    static inline const float* normalizationGains()
    {
        static const GainTable table;
        return table.g;
    }
};

#endif
// clang-format on
)";
} // namespace

int main(int argc, char** argv)
{
    // Exit status 2 means wrong usage, while 1 means the output could not be opened or written.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output path>\n", argv[0]);
        return 2;
    }
    // Binary mode stops platforms that translate line endings from changing the bytes. An existing
    // file is truncated at this point.
    FILE* f = std::fopen(argv[1], "wb");
    if (!f)
    {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs(kPrologue, f);
    for (int n = 0; n <= kMaxOrder; ++n)
        emitEvaluator(f, n);
    std::fputs(kEpilogue, f);
    // The position of an entry is the order it serves, so this loop must run upwards from 0
    // without gaps.
    for (int n = 0; n <= kMaxOrder; ++n)
        std::fprintf(f, "        &SHOrder<float, %d>::cartesian,\n", n);
    std::fputs(kEpilogueTail, f);
    // Flushing first brings out errors still hidden in the buffer, and ferror catches those from
    // earlier writes. Both must be read before fclose, after which the stream is no longer valid.
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    // fclose stands first in the condition so that the file is closed even when ok is already
    // false.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
