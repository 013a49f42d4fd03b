// Spherical harmonics: the generated evaluators and SH::ambixHarmonics against closed forms and
// against a double-precision evaluation written here from factorials and the textbook Legendre
// recurrence (independent of the header's straight-line code and normalised recurrence).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Research/SH.h"

namespace
{
struct Dir
{
    float x, y, z;
};

// A float vector next to v whose length is as close to 1 as a search over a few units in the last
// place of x and y gets: the evaluators assume a unit vector, and a rounding-level excess would
// show up as an error at the high degrees near the poles.
Dir nearestUnit(const double v[3])
{
    const float z = float(v[2]);
    Dir best = {float(v[0]), float(v[1]), z};
    double bestErr = 1e9;
    auto step = [](float c, int s)
    {
        for (; s > 0; --s)
            c = std::nextafter(c, 2.0f);
        for (; s < 0; ++s)
            c = std::nextafter(c, -2.0f);
        return c;
    };
    for (int i = -16; i <= 16; ++i)
        for (int j = -16; j <= 16; ++j)
        {
            const Dir d = {step(float(v[0]), i), step(float(v[1]), j), z};
            const double err = std::fabs(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z - 1.0);
            if (err < bestErr)
            {
                bestErr = err;
                best = d;
            }
        }
    return best;
}

// Unit directions spread over the sphere (a Fibonacci lattice) plus the six axes.
std::vector<Dir> directions()
{
    std::vector<Dir> d = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const int n = 300;
    for (int i = 0; i < n; ++i)
    {
        const double y = 1.0 - (i + 0.5) * 2.0 / n;
        const double r = std::sqrt(1.0 - y * y);
        const double a = i * 2.399963229728653;
        double v[3] = {r * std::cos(a), y, r * std::sin(a)};
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double unit[3] = {v[0] / len, v[1] / len, v[2] / len};
        d.push_back(nearestUnit(unit));
    }
    return d;
}

// Textbook associated Legendre function with the Condon-Shortley phase, in double precision.
double legendre(int l, int m, double x)
{
    double pmm = 1.0;
    const double s = std::sqrt(std::max(0.0, 1.0 - x * x));
    for (int i = 1; i <= m; ++i)
        pmm *= -(2.0 * i - 1.0) * s;
    if (l == m) return pmm;
    double p1 = x * (2.0 * m + 1.0) * pmm;
    for (int ll = m + 2; ll <= l; ++ll)
    {
        const double p2 = ((2.0 * ll - 1.0) * x * p1 - (ll + m - 1.0) * pmm) / (ll - m);
        pmm = p1;
        p1 = p2;
    }
    return p1;
}

double factorialRatio(int lo, int hi) // lo! / hi!
{
    double r = 1.0;
    for (int k = lo + 1; k <= hi; ++k)
        r /= k;
    return r;
}

// Orthonormal real harmonic of (fX, fY, fZ), polar axis fZ, azimuth from fX towards fY.
double orthonormal(int l, int m, double fX, double fY, double fZ)
{
    const int am = std::abs(m);
    const double k = std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI) * factorialRatio(l - am, l + am));
    const double p = legendre(l, am, std::max(-1.0, std::min(1.0, fZ)));
    const double phi = std::atan2(fY, fX);
    if (m == 0) return k * p;
    return std::sqrt(2.0) * k * p * (m > 0 ? std::cos(am * phi) : std::sin(am * phi));
}

// ACN/SN3D coefficient of the engine-frame direction (x, y, z) as SH::ambixHarmonics defines it.
double ambix(int l, int m, const Dir& d)
{
    return std::sqrt(4.0 * M_PI / (2.0 * l + 1.0)) * orthonormal(l, m, d.z, d.x, d.y);
}

TEST(SphericalHarmonicEvaluators, DegreesUpToTwoMatchTheirClosedForms)
{
    for (const Dir& d : directions())
    {
        const float fX = d.x, fY = d.y, fZ = d.z;
        float e[9];
        SHOrder<float, 2>::cartesian(fX, fY, fZ, e);
        const double closed[9] = {0.2820948,
                                  -0.48860252 * fY,
                                  0.48860252 * fZ,
                                  -0.48860252 * fX,
                                  0.54627424 * 2 * fX * fY,
                                  -1.0925485 * fZ * fY,
                                  0.9461747 * fZ * fZ - 0.31539157,
                                  -1.0925485 * fZ * fX,
                                  0.54627424 * (fX * fX - fY * fY)};
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(e[i], closed[i], 2e-7) << "index " << i;
    }
}

TEST(SphericalHarmonicEvaluators, EveryMemberMatchesTheReferenceWithin2e6)
{
    typedef void (*Evaluator)(float, float, float, float*);
    const Evaluator members[] = {
        SHOrder<float, 0>::cartesian,  SHOrder<float, 1>::cartesian,  SHOrder<float, 2>::cartesian,
        SHOrder<float, 3>::cartesian,  SHOrder<float, 4>::cartesian,  SHOrder<float, 5>::cartesian,
        SHOrder<float, 6>::cartesian,  SHOrder<float, 7>::cartesian,  SHOrder<float, 8>::cartesian,
        SHOrder<float, 9>::cartesian,  SHOrder<float, 10>::cartesian, SHOrder<float, 11>::cartesian,
        SHOrder<float, 12>::cartesian, SHOrder<float, 13>::cartesian, SHOrder<float, 14>::cartesian,
        SHOrder<float, 15>::cartesian, SHOrder<float, 16>::cartesian, SHOrder<float, 17>::cartesian,
        SHOrder<float, 18>::cartesian, SHOrder<float, 19>::cartesian};
    double worst = 0;
    for (const Dir& d : directions())
    {
        for (int n = 0; n <= SH::MAX_GENERATED_ORDER; ++n)
        {
            // One spare slot past the end catches a member that writes too much.
            std::vector<float> e((n + 1) * (n + 1) + 1, 12345.0f);
            members[n](d.x, d.y, d.z, e.data());
            ASSERT_EQ(e.back(), 12345.0f) << "member " << n << " wrote past its coefficients";
            for (int l = 0; l <= n; ++l)
                for (int m = -l; m <= l; ++m)
                {
                    const double err = std::fabs(e[l * (l + 1) + m] - orthonormal(l, m, d.x, d.y, d.z));
                    worst = std::max(worst, err);
                    ASSERT_LE(err, 2e-6) << "member " << n << " l " << l << " m " << m << " at (" << d.x
                                         << ", " << d.y << ", " << d.z << ")";
                }
        }
        // SH::cartesian dispatches to the member of its order.
        float viaTable[400], direct[400];
        SH::cartesian(19, d.x, d.y, d.z, viaTable);
        SHOrder<float, 19>::cartesian(d.x, d.y, d.z, direct);
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(viaTable[i], direct[i]);
    }
    RecordProperty("worst_error", std::to_string(worst));
}

TEST(AmbixHarmonics, FirstOrderReadsOneMinusXYMinusZ)
{
    struct Case
    {
        Dir d;
        float expected[4];
    };
    const Case cases[] = {
        {{0, 0, 1}, {1.0000001f, 0, 0, -1.0000001f}},
        {{1, 0, 0}, {1.0000001f, -1.0000001f, 0, 0}},
        {{0, 1, 0}, {1.0000001f, 0, 1.0000001f, 0}},
        {{0, 0, -1}, {1.0000001f, 0, 0, 1.0000001f}},
    };
    for (const Case& c : cases)
    {
        float e[4];
        SH::ambixHarmonics(1, c.d.x, c.d.y, c.d.z, e);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(e[i], c.expected[i], 1e-7f) << "ACN " << i;
    }
}

TEST(AmbixHarmonics, SecondOrderMatchesTheSN3DClosedForms)
{
    const double s3 = std::sqrt(3.0);
    for (const Dir& d : directions())
    {
        const double x = d.x, y = d.y, z = d.z;
        const double closed[9] = {1,
                                  -x,
                                  y,
                                  -z,
                                  s3 * z * x,
                                  -s3 * y * x,
                                  (3 * y * y - 1) / 2,
                                  -s3 * y * z,
                                  s3 / 2 * (z * z - x * x)};
        float e[9];
        SH::ambixHarmonics(2, d.x, d.y, d.z, e);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(e[i], closed[i], 1e-6) << "ACN " << i;
    }
}

TEST(AmbixHarmonics, OrdersUpToTwentyFiveMatchTheReference)
{
    const int order = 25;
    for (const Dir& d : directions())
    {
        std::vector<float> e((order + 1) * (order + 1));
        SH::ambixHarmonics(order, d.x, d.y, d.z, e.data());
        for (int l = 0; l <= order; ++l)
            for (int m = -l; m <= l; ++m)
                ASSERT_NEAR(e[l * l + l + m], ambix(l, m, d), 2e-6)
                    << "l " << l << " m " << m << " at (" << d.x << ", " << d.y << ", " << d.z << ")";
        // A lower order gives the leading coefficients of a higher one.
        std::vector<float> low(20 * 20);
        SH::ambixHarmonics(19, d.x, d.y, d.z, low.data());
        for (int i = 0; i < 400; ++i)
            ASSERT_NEAR(low[i], e[i], 1e-7);
    }
}

TEST(AmbixHarmonics, HighOrdersStayFiniteAndAccurate)
{
    // Factorials of these degrees overflow single precision; the general path must not.
    const std::vector<Dir> all = directions();
    for (int order : {29, 40, 60})
        for (size_t k = 0; k < all.size(); k += 7)
        {
            const Dir& d = all[k];
            std::vector<float> e((order + 1) * (order + 1));
            SH::ambixHarmonics(order, d.x, d.y, d.z, e.data());
            for (int l = 20; l <= order; ++l)
                for (int m = -l; m <= l; ++m)
                    ASSERT_NEAR(e[l * l + l + m], ambix(l, m, d), 5e-6)
                        << "order " << order << " l " << l << " m " << m;
        }
}

TEST(AmbixHarmonics, StraightUpGivesOnlyZonalTermsOfOneAtEveryDegree)
{
    const int order = 30;
    std::vector<float> e((order + 1) * (order + 1));
    SH::ambixHarmonics(order, 0.0f, 1.0f, 0.0f, e.data());
    for (int l = 0; l <= order; ++l)
        for (int m = -l; m <= l; ++m)
        {
            const float v = e[l * l + l + m];
            if (m == 0)
                EXPECT_NEAR(v, 1.0f, 2e-6f) << "l " << l;
            else
                EXPECT_NEAR(v, 0.0f, 1e-6f) << "l " << l << " m " << m;
        }
}

TEST(AmbixHarmonics, GeneralPathToleratesComponentsJustPastOne)
{
    // A normalised vector may come out a rounding step longer than 1; the angles of the general path
    // stay defined (the evaluators below degree 20 see the input as it is).
    const int order = 24;
    std::vector<float> e((order + 1) * (order + 1));
    const Dir cases[] = {{0.0f, 1.0000001f, 0.0f},
                         {0.0f, -1.0000001f, 0.0f},
                         {1.0000001f, 0.0f, 0.0f},
                         {0.0f, 0.0f, -1.0000001f}};
    for (const Dir& d : cases)
    {
        SH::ambixHarmonics(order, d.x, d.y, d.z, e.data());
        const Dir unit = {std::round(d.x), std::round(d.y), std::round(d.z)};
        for (int l = 20; l <= order; ++l)
            for (int m = -l; m <= l; ++m)
            {
                ASSERT_TRUE(std::isfinite(e[l * l + l + m])) << "l " << l << " m " << m;
                EXPECT_NEAR(e[l * l + l + m], ambix(l, m, unit), 2e-6) << "l " << l << " m " << m;
            }
    }
}

TEST(AmbixHarmonics, NegativeOrderWritesNothing)
{
    float e[4] = {7, 7, 7, 7};
    SH::ambixHarmonics(-1, 0, 0, 1, e);
    SH::ambixHarmonics(-5, 0, 0, 1, e);
    for (float v : e)
        EXPECT_EQ(v, 7.0f);
}

TEST(AmbixHarmonics, EachDegreeCarriesItsOwnSN3DGain)
{
    // Straight ahead: zonal terms of the rotated frame are P_l(0) times the orthonormal factor, so the
    // ratio to the orthonormal value isolates g(l), including degrees 19 and 25.
    const float table[19] = {3.5449078f,  2.0466535f,  1.585331f,   1.3398492f,  1.181636f,
                             1.0688299f,  0.9831805f,  0.91529125f, 0.8597664f,  0.8132576f,
                             0.7735623f,  0.73916435f, 0.7089816f,  0.68221784f, 0.65827286f,
                             0.63668424f, 0.6170892f,  0.59919876f, 0.5827792f};
    const int order = 25;
    std::vector<float> sn3d((order + 1) * (order + 1));
    std::vector<float> ortho(400);
    const Dir d = {0.6f, 0.0f, 0.8f};
    SH::ambixHarmonics(order, d.x, d.y, d.z, sn3d.data());
    SHOrder<float, 19>::cartesian(d.z, d.x, d.y, ortho.data());
    for (int l = 1; l <= 19; ++l)
    {
        // m = l is never zero away from the poles.
        const int i = l * l + 2 * l;
        const double g = l < 19 ? table[l] : std::sqrt(4.0 * M_PI / 39.0);
        EXPECT_NEAR(sn3d[i] / ortho[i], g, 2e-6 * g) << "l " << l;
    }
    const int i25 = 25 * 25 + 50;
    EXPECT_NEAR(sn3d[i25] / orthonormal(25, 25, d.z, d.x, d.y), std::sqrt(4.0 * M_PI / 51.0), 1e-6);
    EXPECT_NEAR(sn3d[0], 1.0f, 2e-7f);
}

TEST(AssociatedLegendre, MatchesKnownValues)
{
    EXPECT_EQ(SH::P(2, 3, 0.3), 0.0);
    EXPECT_DOUBLE_EQ(SH::P(1, 1, 0.0), -1.0);
    EXPECT_DOUBLE_EQ(SH::P(0, 0, 0.7), 1.0);
    EXPECT_NEAR(SH::P(2, 0, 0.5), (3 * 0.25 - 1) / 2, 1e-15);
    EXPECT_NEAR(SH::P(3, 2, 0.5), 15 * 0.5 * (1 - 0.25), 1e-14);
    EXPECT_NEAR(SH::P(3, 3, 0.6), -15 * std::pow(0.64, 1.5), 1e-13);
    EXPECT_NEAR(SH::P(25, 7, 0.3), legendre(25, 7, 0.3), 1e-9 * std::fabs(legendre(25, 7, 0.3)));
}
} // namespace
