// Ambisonic convolution filter: renders a first- or second-order ambisonic stream (FuMa or AmbiX)
// to binaural stereo by convolving each channel with the spherical-harmonic HRTF of that channel
// and summing. The SH HRTFs are transformed once per data set and rotated in the frequency domain,
// so the sound field keeps its orientation relative to the listener. Also the SH rotation helpers:
// ZYZ Euler angles, rotations about the vertical axis and the fixed quarter turns about x.
#ifndef KYRAUDIO_CONVOLUTIONFILTERAMBISONIC_H
#define KYRAUDIO_CONVOLUTIONFILTERAMBISONIC_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_BlockDiagonalSparseMatrix.h"
#include "KYRAudio_ConvolutionFilter.h"
#include "KYRAudio_HRTFDataset.h"
#include "KYRAudio_HeadphoneConfig.h"
#include "KYRAudio_MultiDimensionalBuffer.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
// Decodes (order + 1)^2 interleaved ambisonic channels (order 1 or 2, FuMa or AmbiX) to two ears
// through the base's one-partition long path. The input is silent until the first setRotation;
// every block should be preceded by one, which also picks up a change of data set.
class ConvolutionFilterAmbisonic : public ConvolutionFilter
{
public:
    // Loads the SH HRTFs of data, resampled from the set's rate to systemRate (0: the set's rate).
    // Throws std::bad_alloc when an allocation fails.
    ConvolutionFilterAmbisonic(int bufferSize, int irLengthMax, KyrHQ_AmbisonicFormat ambisonicFormat,
                               int ambisonicOrder, const HRTFDataSet& data, const HeadphoneConfig& headphone,
                               int systemRate = 0);
    ~ConvolutionFilterAmbisonic() override;

    // Transforms the SH HRTFs of the first channelCount channels of data (scaled for the input
    // format, at the system rate) into mSphericalHarmonicsF. Each block is read with the set's own tap count
    // and stride and zero-padded to 256 taps; channels the set lacks, or a set without SH HRTFs, give silent
    // HRTFs.
    KyrHQ_RESULT setSphericalHRTF(const HRTFDataSet& data, int channelCount);

    // Stores the rotation (row-major, engine frame) for the next block, reloading the SH HRTFs
    // when data's differ from the loaded ones. A plane wave from direction d is then heard from
    // mtrx^T d.
    KyrHQ_RESULT setRotation(const HRTFDataSet& data, const KYR::Matrix3<float>& mtrx) override;

    // Rotates the loaded SH HRTF spectra by the stored rotation into the base's partition spectra.
    KyrHQ_RESULT prepareLongIR() override;

private:
    void prepareFirstOrder();
    void prepareEulerRoute();

    KyrHQ_AmbisonicFormat mAmbisonicFormat;
    KYR::Matrix3<float> mSphericalHarmonicRotation;
    MultiDimensionalBuffer<complex, 3> mSphericalHarmonicsF;      // [2][C][N/2] unrotated, ACN order
    MultiDimensionalBuffer<complex, 3> mSphericalHarmonicsFTempA; // [2][C][N/2] rotated (Euler route)
    MultiDimensionalBuffer<complex, 3> mSphericalHarmonicsFTempB; // [2][C][N/2] spare, kept cleared
    BlockDiagonalSparseMatrix<float, 3> mSHRotationMatrix;        // first-order route
    int mAmbisonicOrder;
    const void* mLoadedHRTFDataSet;

    // Euler route, allocated once: the five factors of Z(alpha) X90(-) Z(beta) X90(+) Z(gamma)
    // and two products that the chain alternates between.
    BlockDiagonalSparseMatrix<float, 3> mRotationZ1;
    BlockDiagonalSparseMatrix<float, 3> mRotationXm;
    BlockDiagonalSparseMatrix<float, 3> mRotationZ2;
    BlockDiagonalSparseMatrix<float, 3> mRotationXp;
    BlockDiagonalSparseMatrix<float, 3> mRotationZ3;
    BlockDiagonalSparseMatrix<float, 3> mProductA;
    BlockDiagonalSparseMatrix<float, 3> mProductB;
    int mSystemRate; // rate the SH HRTFs are converted to when loaded; 0 keeps the set's
};

// ZYZ Euler angles {alpha, beta, gamma} of a rotation in the ambisonic frame (x forward, y left,
// z up), such that the rotation equals Rz(alpha) * Ry(-beta) * Rz(gamma); beta lies in [-pi, 0], or is
// 3.1415927 for a rotation that turns the vertical axis upside down.
void calculateEulerAnglesZYZ(const KYR::Matrix3<float>& matrix, float* eulerAngles);

// Writes the SH rotation by angle about the vertical axis into the blocks of degrees 0..order;
// the caller clears the matrix first.
void calculateAmbisonicRotationMatrixZ(int order, float angle, BlockDiagonalSparseMatrix<float, 3>* matrix);

// Writes the SH rotation by a quarter turn about the forward axis into all three blocks: by -90
// degrees when forward is set, by +90 degrees otherwise. Entries it does not name stay untouched.
void calculateAmbisonicRotationMatrixX90(int order, bool forward,
                                         BlockDiagonalSparseMatrix<float, 3>* matrix);

// out[e][i] = sum over k of the block entries of the degree of i times in[e][k], for both ears,
// every ACN channel of degrees 0..ambisonicOrder (at most 2) and bufferSize complex values.
void rotateAmbisonicsByMatrix(const MultiDimensionalBuffer<complex, 3>& sphericalHarmonicsF,
                              int ambisonicOrder, int bufferSize,
                              const BlockDiagonalSparseMatrix<float, 3>& matrix,
                              MultiDimensionalBuffer<complex, 3>* sphericalHarmonicsFRotated);

// dest[i] = src[i] * scale (both parts) for i below length.
void copyBufferScaled(const complex* src, float scale, int length, complex* dest);
} // namespace KyrHQ

#endif
