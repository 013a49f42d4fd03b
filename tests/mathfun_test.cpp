// Four-lane logarithm, exponential, sine and cosine against the math library in double
// precision, for the build's own instruction set and for the portable form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "mathfun/mathfun.h"
#include "mathfun/portable_mathfun.h"

namespace
{
// Runs one of the four-lane functions of a form over an array, four lanes at a time.
struct NativeForm
{
    static const char* name() { return "native"; }
    template <typename F> static void run(F f, const std::vector<float>& in, std::vector<float>& out)
    {
        // The four-lane load and store work on 16-byte aligned memory, which a vector's data at an
        // arbitrary offset need not be, so the values pass through this buffer.
        alignas(16) float lanes[4];
        out.resize(in.size());
        for (size_t i = 0; i < in.size(); i += 4)
        {
            // Lanes beyond the end of the input are filled with 1, a valid argument for every
            // function tested here. Six inputs give a second group of two values and two ones.
            for (size_t k = 0; k < 4; ++k)
                lanes[k] = i + k < in.size() ? in[i + k] : 1.0f;
            store_ps(lanes, f(load_ps(lanes)));
            // Copies back only the lanes that came from the input, so the padding never reaches
            // the results.
            for (size_t k = 0; k < 4 && i + k < in.size(); ++k)
                out[i + k] = lanes[k];
        }
    }
    static v4sf log(v4sf x) { return log_ps(x); }
    static v4sf exp(v4sf x) { return exp_ps(x); }
    static v4sf sin(v4sf x) { return sin_ps(x); }
    static v4sf cos(v4sf x) { return cos_ps(x); }
    // sincos_ps returns its two results through pointers; this gives it the one-argument shape
    // that run() expects. The sine and cosine are tested separately.
    static v4sf sinOfPair(v4sf x)
    {
        v4sf s, c;
        sincos_ps(x, &s, &c);
        return s;
    }
    static v4sf cosOfPair(v4sf x)
    {
        v4sf s, c;
        sincos_ps(x, &s, &c);
        return c;
    }
};

// Offers the same static names as NativeForm, so a typed test can use either through TypeParam.
// The lanes are reached through the array f, without load or store calls.
struct PortableForm
{
    typedef KyrMathfunPortable::v4sf V;
    static const char* name() { return "portable"; }
    template <typename F> static void run(F f, const std::vector<float>& in, std::vector<float>& out)
    {
        out.resize(in.size());
        for (size_t i = 0; i < in.size(); i += 4)
        {
            V v;
            for (size_t k = 0; k < 4; ++k)
                v.f[k] = i + k < in.size() ? in[i + k] : 1.0f;
            const V r = f(v);
            for (size_t k = 0; k < 4 && i + k < in.size(); ++k)
                out[i + k] = r.f[k];
        }
    }
    static V log(V x) { return KyrMathfunPortable::log_ps(x); }
    static V exp(V x) { return KyrMathfunPortable::exp_ps(x); }
    static V sin(V x) { return KyrMathfunPortable::sin_ps(x); }
    static V cos(V x) { return KyrMathfunPortable::cos_ps(x); }
    static V sinOfPair(V x)
    {
        V s, c;
        KyrMathfunPortable::sincos_ps(x, &s, &c);
        return s;
    }
    static V cosOfPair(V x)
    {
        V s, c;
        KyrMathfunPortable::sincos_ps(x, &s, &c);
        return c;
    }
};

// Each value is the previous one times a fixed factor: 1 to 100 in three steps gives 1, 10, 100.
// Both ends are included, so count must be at least 2, and lo and hi must be non-zero with the
// same sign. With bothSigns the result holds twice count values.
std::vector<float> logSpaced(double lo, double hi, int count, bool bothSigns)
{
    std::vector<float> v;
    for (int i = 0; i < count; ++i)
    {
        const float x = static_cast<float>(lo * std::pow(hi / lo, i / double(count - 1)));
        v.push_back(x);
        if (bothSigns) v.push_back(-x);
    }
    return v;
}

// Evenly spaced with both ends included, which again needs a count of at least 2.
std::vector<float> linSpaced(double lo, double hi, int count)
{
    std::vector<float> v;
    for (int i = 0; i < count; ++i)
        v.push_back(static_cast<float>(lo + (hi - lo) * i / double(count - 1)));
    return v;
}

// Largest error of out against ref(in), measured as |error| / (relative * |ref| + absolute).
template <typename Ref>
double worstRatio(const std::vector<float>& in, const std::vector<float>& out, Ref ref, double relative,
                  double absolute, float* worstInput)
{
    double worst = 0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        // The reference is evaluated in double at the exact float that was passed in, so rounding
        // of the input does not count as an error of the function.
        const double r = ref(static_cast<double>(in[i]));
        // A ratio of 1 is exactly the permitted error. The absolute part keeps the divisor above
        // zero where the reference is zero; a caller that passes 0 for it needs a reference that
        // never is.
        const double ratio = std::fabs(out[i] - r) / (relative * std::fabs(r) + absolute);
        if (!(ratio <= worst))
        {
            worst = ratio;
            *worstInput = in[i];
        }
    }
    return worst;
}

// Holds no state; it exists so that each typed test below is run once for either form.
template <typename Form> class FourLaneMath : public ::testing::Test
{
};
typedef ::testing::Types<NativeForm, PortableForm> Forms;
TYPED_TEST_SUITE(FourLaneMath, Forms);

TYPED_TEST(FourLaneMath, LogarithmFollowsTheMathLibraryOverTheNormalRange)
{
    // Begins at the smallest normal float, so no subnormal arguments are included, and ends a
    // little below the largest float.
    std::vector<float> in = logSpaced(1.1754944e-38, 3.0e38, 20000, false);
    // Extra points around 1, where the logarithm passes through zero and the absolute part of the
    // limit takes over from the relative one.
    const std::vector<float> nearOne = linSpaced(0.5, 2.0, 5001);
    in.insert(in.end(), nearOne.begin(), nearOne.end());
    std::vector<float> out;
    TypeParam::run(TypeParam::log, in, out);
    float at = 0;
    // A few units in the last place of the result, or of x - 1 close to 1.
    const double worst = worstRatio(
        in, out, [](double x) { return std::log(x); }, 4.0e-7, 1.0e-7, &at);
    EXPECT_LE(worst, 1.0) << TypeParam::name() << " worst at x = " << at;
}

TYPED_TEST(FourLaneMath, LogarithmOfZeroNegativeAndNaNIsNaN)
{
    // The second group of four mixes minus infinity and NaN with 1 and 2, so it also shows that
    // bad lanes do not spoil their neighbours. For zero the result is NaN, where std::log would
    // give minus infinity.
    const std::vector<float> in = {0.0f,
                                   -0.0f,
                                   -1.0f,
                                   -1e30f,
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   1.0f,
                                   2.0f};
    std::vector<float> out;
    TypeParam::run(TypeParam::log, in, out);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isnan(out[i])) << "x = " << in[i];
    EXPECT_NEAR(out[6], 0.0f, 1e-7f);
    EXPECT_NEAR(out[7], 0.69314718f, 1e-7f);
}

TYPED_TEST(FourLaneMath, ExponentialFollowsTheMathLibraryAndClampsLargeArguments)
{
    // Stays inside the clamping limits tested below, and the smallest result, about 1.6e-38, is
    // still a normal float.
    const std::vector<float> in = linSpaced(-87.0, 88.0, 40001);
    std::vector<float> out;
    TypeParam::run(TypeParam::exp, in, out);
    float at = 0;
    // The limit is purely relative, since any useful absolute part would hide every error in
    // results as small as 1e-38.
    const double worst = worstRatio(
        in, out, [](double x) { return std::exp(x); }, 4.0e-7, 0.0, &at);
    EXPECT_LE(worst, 1.0) << TypeParam::name() << " worst at x = " << at;

    std::vector<float> clamped;
    // Arguments beyond the limits must give the same result as the limits themselves, so 100 is
    // treated as 88.37626 and -100 as -88.37626.
    TypeParam::run(TypeParam::exp, {100.0f, 88.37626f, -100.0f, -88.37626f}, clamped);
    EXPECT_EQ(clamped[0], clamped[1]);
    EXPECT_EQ(clamped[2], clamped[3]);
    // The true value at the lower limit is about 4e-39, below the normal floats, so zero is
    // accepted as well as a tiny positive number.
    EXPECT_GE(clamped[2], 0.0f);
    EXPECT_LT(clamped[2], 1e-37f);
}

TYPED_TEST(FourLaneMath, SineAndCosineFollowTheMathLibraryOverManyTurns)
{
    // Covers about 1300 turns in each direction, where the reduction of the angle has to stay
    // accurate. The logarithmic points added next cover tiny arguments of both signs.
    std::vector<float> in = linSpaced(-8192.0, 8192.0, 200001);
    const std::vector<float> small = logSpaced(1e-30, 10.0, 2000, true);
    in.insert(in.end(), small.begin(), small.end());
    struct Case
    {
        const char* what;
        std::function<void(const std::vector<float>&, std::vector<float>&)> run;
        // A plain function pointer is enough, as the reference lambdas capture nothing; they also
        // pick the double overload of the library function.
        double (*ref)(double);
    };
    const Case cases[] = {
        {"sin_ps",
         [](const std::vector<float>& i, std::vector<float>& o) { TypeParam::run(TypeParam::sin, i, o); },
         [](double x) { return std::sin(x); }},
        {"cos_ps",
         [](const std::vector<float>& i, std::vector<float>& o) { TypeParam::run(TypeParam::cos, i, o); },
         [](double x) { return std::cos(x); }},
        {"sincos_ps sine",
         [](const std::vector<float>& i, std::vector<float>& o)
         { TypeParam::run(TypeParam::sinOfPair, i, o); },
         [](double x) { return std::sin(x); }},
        {"sincos_ps cosine",
         [](const std::vector<float>& i, std::vector<float>& o)
         { TypeParam::run(TypeParam::cosOfPair, i, o); },
         [](double x) { return std::cos(x); }},
    };
    for (const Case& c : cases)
    {
        std::vector<float> out;
        c.run(in, out);
        float at = 0;
        // Absolute error a little above single-precision rounding, and relative for tiny arguments.
        const double worst = worstRatio(in, out, c.ref, 2.0e-7, 3.0e-7, &at);
        EXPECT_LE(worst, 1.0) << TypeParam::name() << " " << c.what << " worst at x = " << at;
    }
}

// Compares the two forms directly and with tighter limits: each may differ from the library
// logarithm by a relative 4e-7, but here they must agree within 2e-7 plus the absolute part.
TEST(FourLaneMathForms, NativeAndPortableFormsAgree)
{
    const std::vector<float> logIn = logSpaced(1e-30, 1e30, 4001, false);
    const std::vector<float> expIn = linSpaced(-80.0, 80.0, 4001);
    const std::vector<float> trigIn = linSpaced(-1000.0, 1000.0, 40001);
    std::vector<float> a, b;
    // a and b are reused for each function; run() resizes them to its input and overwrites every
    // element.
    NativeForm::run(NativeForm::log, logIn, a);
    PortableForm::run(PortableForm::log, logIn, b);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 2e-7 * std::fabs(b[i]) + 1e-7) << "log at " << logIn[i];
    // The range of -80 to 80 keeps away from the clamping, and the comparison is relative only
    // because the results span many orders of magnitude.
    NativeForm::run(NativeForm::exp, expIn, a);
    PortableForm::run(PortableForm::exp, expIn, b);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 2e-7 * std::fabs(b[i])) << "exp at " << expIn[i];
    NativeForm::run(NativeForm::sinOfPair, trigIn, a);
    PortableForm::run(PortableForm::sinOfPair, trigIn, b);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 2e-7) << "sin at " << trigIn[i];
    NativeForm::run(NativeForm::cosOfPair, trigIn, a);
    PortableForm::run(PortableForm::cosOfPair, trigIn, b);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 2e-7) << "cos at " << trigIn[i];
}
} // namespace
