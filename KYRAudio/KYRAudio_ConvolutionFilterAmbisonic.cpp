#include "KYRAudio_ConvolutionFilterAmbisonic.h"

#include "KYRAudio_HRTFInterpolation.h"

#include <algorithm>
#include <math.h>
#include <new>
#include <string.h>

namespace KyrHQ
{
namespace
{
// Taps of one SH HRTF as the filter convolves it; shorter blocks are zero-padded.
const int SH_TAPS = DEFAULT_SH_HRTF_LENGTH;
// Channels of the three rotation blocks (degrees 0 to 2).
const int ROTATED_CHANNELS = 9;
// ACN channel carried by each FuMa input channel (W X Y Z R S T U V).
const int FUMA_TO_ACN[ROTATED_CHANNELS] = {0, 3, 1, 2, 6, 7, 5, 8, 4};
// FuMa carries W at 1/sqrt(2) of its SN3D level; its HRTF makes up for it.
const float FUMA_W_SCALE = 1.4142135f;

// dst = sum over k of factors[k] * src[k], over count complex values each.
void weightedSum(const float* factors, const complex* const* src, int terms, int count, complex* dst)
{
    memset(static_cast<void*>(dst), 0, static_cast<size_t>(count) * sizeof(complex));
    for (int k = 0; k < terms; ++k)
    {
        const float s = factors[k];
        const complex* in = src[k];
        for (int t = 0; t < count; ++t)
        {
            dst[t].re += s * in[t].re;
            dst[t].im += s * in[t].im;
        }
    }
}
} // namespace

ConvolutionFilterAmbisonic::ConvolutionFilterAmbisonic(int bufferSize, int irLengthMax,
                                                       KyrHQ_AmbisonicFormat ambisonicFormat,
                                                       int ambisonicOrder, const HRTFDataSet& data,
                                                       const HeadphoneConfig& headphone, int systemRate)
    : ConvolutionFilter(bufferSize, irLengthMax, ambisonicChannelCount(ambisonicOrder), data, headphone,
                        false),
      mAmbisonicFormat(ambisonicFormat), mSphericalHarmonicRotation(0, 0, 0, 0, 0, 0, 0, 0, 0),
      mSHRotationMatrix(AmbisonicChannelCounts), mAmbisonicOrder(ambisonicOrder), mLoadedHRTFDataSet(nullptr),
      mRotationZ1(AmbisonicChannelCounts), mRotationXm(AmbisonicChannelCounts),
      mRotationZ2(AmbisonicChannelCounts), mRotationXp(AmbisonicChannelCounts),
      mRotationZ3(AmbisonicChannelCounts), mProductA(AmbisonicChannelCounts),
      mProductB(AmbisonicChannelCounts), mSystemRate(systemRate)
{
    const int dims[3] = {2, mInputChannelCount, mFFTBlockSizeLong / 2};
    if (!mSphericalHarmonicsF.create(dims) || !mSphericalHarmonicsFTempA.create(dims) ||
        !mSphericalHarmonicsFTempB.create(dims))
        throw std::bad_alloc(); // members and base release what they hold
    // The quarter turns of the Euler route never change.
    calculateAmbisonicRotationMatrixX90(mAmbisonicOrder, false, &mRotationXm);
    calculateAmbisonicRotationMatrixX90(mAmbisonicOrder, true, &mRotationXp);
    setSphericalHRTF(data, mInputChannelCount);
    memset(hTemp, 0, SH_TAPS * sizeof(float));
}

ConvolutionFilterAmbisonic::~ConvolutionFilterAmbisonic() = default;

KyrHQ_RESULT ConvolutionFilterAmbisonic::setSphericalHRTF(const HRTFDataSet& data, int channelCount)
{
    channelCount = std::max(0, std::min(channelCount, mInputChannelCount));
    const float* sh = data.HRTFSphericalHarmonicData;
    // The set's own layout: (order + 1)^2 channels of rate / 48000 * 256 taps (single precision,
    // truncated), ear-major, then channel, then tap.
    const size_t setChannels = (static_cast<size_t>(data.Header.AmbisonicOrder) + 1) *
                               (static_cast<size_t>(data.Header.AmbisonicOrder) + 1);
    const size_t setTaps = static_cast<size_t>(static_cast<float>(data.Header.SampleRate) /
                                               static_cast<float>(HRTF_DEFAULT_SAMPLE_RATE) *
                                               static_cast<float>(DEFAULT_SH_HRTF_LENGTH));
    const int taps = static_cast<int>(std::min(setTaps, static_cast<size_t>(SH_TAPS)));
    for (int e = 0; e < 2; ++e)
        for (int c = 0; c < channelCount; ++c)
        {
            // hTemp[SH_TAPS, N) is zero: it lies beyond the SH HRTF and in the upper half.
            memset(hTemp, 0, SH_TAPS * sizeof(float));
            if (sh != nullptr && static_cast<size_t>(c) < setChannels)
            {
                const float scale =
                    (c == 0 && mAmbisonicFormat == KyrHQ_AmbisonicFormat_FuMa) ? FUMA_W_SCALE : 1.0f;
                const float* src =
                    sh + (static_cast<size_t>(e) * setChannels + static_cast<size_t>(c)) * setTaps;
                for (int t = 0; t < taps; ++t)
                    hTemp[t] = src[t] * scale;
                // To the rate the filter runs at, as looked-up HRIRs are.
                if (mSystemRate > 0)
                    resampleInPlace(hTemp, SH_TAPS, static_cast<int>(data.Header.SampleRate), mSystemRate,
                                    true);
            }
            mFFTLong->processForward(hTemp, reinterpret_cast<float*>(mSphericalHarmonicsF.row(e, c)), mWork);
        }
    memset(hTemp, 0, SH_TAPS * sizeof(float));
    mLoadedHRTFDataSet = sh;
    return KyrHQ_SUCCESS;
}

KyrHQ_RESULT ConvolutionFilterAmbisonic::setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& mtrx)
{
    if (data.HRTFSphericalHarmonicData != mLoadedHRTFDataSet) setSphericalHRTF(data, mInputChannelCount);
    mSphericalHarmonicRotation = mtrx;
    delayTarget[0] = 0;
    delayTarget[1] = 0;
    mIRLengthTarget = SH_TAPS;
    // Without a blend length and with the single partition of a multichannel filter, the pass that
    // fades the old spectra out adds nothing to the block: take the rotation over now, so the
    // block is rendered in one pass with exactly the output the two passes give.
    if (hasStarted && mBlendLength == 0 && mInputChannelCount > 1 && mBlockCountMaximum == 1)
    {
        prepareLongIR();
        hasTarget = false;
    }
    else
    {
        hasTarget = true;
    }
    return KyrHQ_SUCCESS;
}

KyrHQ_RESULT ConvolutionFilterAmbisonic::prepareLongIR()
{
    if (mAmbisonicOrder == 1)
        prepareFirstOrder();
    else
        prepareEulerRoute();
    return KyrHQ_SUCCESS;
}

// First order: block 1 is the rotation itself, expressed over ACN channels 1, 2, 3 (left, up,
// forward); for FuMa its rows are taken in the order of the X, Y, Z input channels.
void ConvolutionFilterAmbisonic::prepareFirstOrder()
{
    const float* m = &mSphericalHarmonicRotation.M[0][0];
    mSHRotationMatrix.clear();
    mSHRotationMatrix.block(0)[0] = 1.0f;
    const float ambix[9] = {m[0], -m[1], -m[2], -m[3], m[4], m[5], -m[6], m[7], m[8]};
    float* b1 = mSHRotationMatrix.block(1);
    if (mAmbisonicFormat == KyrHQ_AmbisonicFormat_AmbiX)
    {
        memcpy(b1, ambix, sizeof(ambix));
    }
    else if (mAmbisonicFormat == KyrHQ_AmbisonicFormat_FuMa)
    {
        memcpy(b1, ambix + 6, 3 * sizeof(float));
        memcpy(b1 + 3, ambix, 6 * sizeof(float));
    }
    const int half = mFFTBlockSizeLong / 2;
    for (int e = 0; e < 2; ++e)
        for (int b = 0; b <= 1; ++b)
        {
            const int n = 2 * b + 1, f = b * b;
            const complex* src[3];
            for (int k = 0; k < n; ++k)
                src[k] = mSphericalHarmonicsF.row(e, f + k);
            for (int i = 0; i < n; ++i)
                weightedSum(mSHRotationMatrix.block(b) + i * n, src, n, half, H.row(e, f + i, 0));
        }
}

// Second order: the rotation in the ambisonic frame as ZYZ Euler angles, built from rotations
// about the vertical axis and quarter turns about the forward axis.
void ConvolutionFilterAmbisonic::prepareEulerRoute()
{
    const float* m = &mSphericalHarmonicRotation.M[0][0];
    const KYR::Matrix3<float> ambisonicFrame(m[8], -m[6], m[7], -m[2], m[0], -m[1], m[5], -m[3], m[4]);
    float angles[3];
    calculateEulerAnglesZYZ(ambisonicFrame, angles);
    mRotationZ1.clear();
    mRotationZ2.clear();
    mRotationZ3.clear();
    calculateAmbisonicRotationMatrixZ(mAmbisonicOrder, angles[0], &mRotationZ1);
    calculateAmbisonicRotationMatrixZ(mAmbisonicOrder, angles[1], &mRotationZ2);
    calculateAmbisonicRotationMatrixZ(mAmbisonicOrder, angles[2], &mRotationZ3);
    typedef BlockDiagonalSparseMatrix<float, 3> Matrix;
    Matrix::multiply(mRotationZ1, mRotationXm, &mProductA);
    Matrix::multiply(mProductA, mRotationZ2, &mProductB);
    Matrix::multiply(mProductB, mRotationXp, &mProductA);
    Matrix::multiply(mProductA, mRotationZ3, &mProductB);

    const int half = mFFTBlockSizeLong / 2;
    rotateAmbisonicsByMatrix(mSphericalHarmonicsF, mAmbisonicOrder, half, mProductB,
                             &mSphericalHarmonicsFTempA);
    for (int e = 0; e < 2; ++e)
        for (int c = 0; c < mInputChannelCount; ++c)
        {
            complex* dst = H.row(e, c, 0);
            if (c >= ROTATED_CHANNELS)
            {
                memset(static_cast<void*>(dst), 0, static_cast<size_t>(half) * sizeof(complex));
                continue;
            }
            int acn = 0;
            if (mAmbisonicFormat == KyrHQ_AmbisonicFormat_AmbiX)
                acn = c;
            else if (mAmbisonicFormat == KyrHQ_AmbisonicFormat_FuMa)
                acn = FUMA_TO_ACN[c];
            memcpy(static_cast<void*>(dst), mSphericalHarmonicsFTempA.row(e, acn),
                   static_cast<size_t>(half) * sizeof(complex));
        }
}

void rotateAmbisonicsByMatrix(const MultiDimensionalBuffer<complex, 3>& sphericalHarmonicsF,
                              int ambisonicOrder, int bufferSize,
                              const BlockDiagonalSparseMatrix<float, 3>& matrix,
                              MultiDimensionalBuffer<complex, 3>* sphericalHarmonicsFRotated)
{
    const int channels = std::min(sphericalHarmonicsF.dimension(1), sphericalHarmonicsFRotated->dimension(1));
    const int degrees = std::min(ambisonicOrder, 2);
    for (int e = 0; e < 2; ++e)
        for (int l = 0; l <= degrees; ++l)
        {
            const int n = 2 * l + 1, f = l * l;
            if (f + n > channels) break;
            const float* block = matrix.block(l);
            for (int i = 0; i < n; ++i)
            {
                complex* out = sphericalHarmonicsFRotated->row(e, f + i);
                memset(static_cast<void*>(out), 0, static_cast<size_t>(bufferSize) * sizeof(complex));
                for (int k = 0; k < n; ++k)
                {
                    const float s = block[i * n + k];
                    if (s == 0.0f) continue;
                    const complex* in = sphericalHarmonicsF.row(e, f + k);
                    for (int t = 0; t < bufferSize; ++t)
                    {
                        out[t].re += s * in[t].re;
                        out[t].im += s * in[t].im;
                    }
                }
            }
        }
}

void calculateEulerAnglesZYZ(const KYR::Matrix3<float>& matrix, float* eulerAngles)
{
    const double m2 = matrix.M[0][2];
    const double m3 = matrix.M[1][0];
    const double m4 = matrix.M[1][1];
    const double m5 = matrix.M[1][2];
    const double m6 = matrix.M[2][0];
    const double m7 = matrix.M[2][1];
    const double m8 = matrix.M[2][2];
    double alpha, beta, gamma;
    if (m8 <= -1.0)
    {
        // Upside down: only alpha - gamma is defined; gamma is taken as 0.
        beta = 3.1415927;
        alpha = -atan2(m3, m4);
        gamma = 0.0;
    }
    else if (m8 >= 1.0)
    {
        // A turn about the vertical axis alone.
        beta = 0.0;
        alpha = atan2(m3, m4);
        gamma = 0.0;
    }
    else
    {
        beta = -acos(m8);
        alpha = atan2(m5, m2);
        gamma = atan2(m7, -m6);
    }
    eulerAngles[0] = static_cast<float>(alpha);
    eulerAngles[1] = static_cast<float>(beta);
    eulerAngles[2] = static_cast<float>(gamma);
}

void calculateAmbisonicRotationMatrixZ(int order, float angle, BlockDiagonalSparseMatrix<float, 3>* matrix)
{
    for (int l = 0; l <= order && l < 3; ++l)
    {
        const int n = 2 * l + 1;
        const int c = l;
        float* b = matrix->block(l);
        b[c * n + c] = 1.0f;
        for (int m = 1; m <= l; ++m)
        {
            const float ma = static_cast<float>(m) * angle;
            const float cs = static_cast<float>(cos(static_cast<double>(ma)));
            const float sn = static_cast<float>(sin(static_cast<double>(ma)));
            b[(c - m) * n + (c - m)] = cs;
            b[(c - m) * n + (c + m)] = sn;
            b[(c + m) * n + (c - m)] = -sn;
            b[(c + m) * n + (c + m)] = cs;
        }
    }
}

void calculateAmbisonicRotationMatrixX90(int /*order*/, bool forward,
                                         BlockDiagonalSparseMatrix<float, 3>* matrix)
{
    const float s = forward ? 1.0f : -1.0f;
    float* b0 = matrix->block(0);
    b0[0] = 1.0f;

    float* b1 = matrix->block(1);
    b1[0 * 3 + 1] = s;
    b1[1 * 3 + 0] = -s;
    b1[2 * 3 + 2] = 1.0f;

    float* b2 = matrix->block(2);
    b2[0 * 5 + 3] = s;
    b2[1 * 5 + 1] = -1.0f;
    b2[2 * 5 + 2] = -0.5f;
    b2[2 * 5 + 4] = -0.8660254f;
    b2[3 * 5 + 0] = -s;
    b2[4 * 5 + 2] = -0.8660254f;
    b2[4 * 5 + 4] = 0.5f;
}

void copyBufferScaled(const complex* src, float scale, int length, complex* dest)
{
    for (int i = 0; i < length; ++i)
    {
        dest[i].re = src[i].re * scale;
        dest[i].im = src[i].im * scale;
    }
}
} // namespace KyrHQ
