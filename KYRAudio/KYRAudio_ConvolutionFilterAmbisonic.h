// Ambisonic convolution filter: renders a first- or second-order ambisonic stream (FuMa or AmbiX)
// to binaural stereo by convolving each channel with the spherical-harmonic HRTF of that channel
// and summing. The SH HRTFs are transformed once per data set and rotated in the frequency domain,
// so the sound field keeps its orientation relative to the listener. Also the SH rotation helpers:
// ZYZ Euler angles, rotations about the vertical axis and the fixed quarter turns about x.
#ifndef KYRAUDIO_CONVOLUTIONFILTERAMBISONIC_H
#define KYRAUDIO_CONVOLUTIONFILTERAMBISONIC_H

#include "Extras/KYR_Math.h"
#include "KYRAudio_BlockDiagonalSparseMatrix.h"
#include "KYRAudio_VeltraHQ_Types.h"

namespace KyrHQ
{
// ZYZ Euler angles {alpha, beta, gamma} of a rotation in the ambisonic frame (x forward, y left,
// z up), such that the rotation equals Rz(alpha) * Ry(-beta) * Rz(gamma); beta is 0 or negative.
void calculateEulerAnglesZYZ(const KYR::Matrix3<float>& matrix, float* eulerAngles);

// Writes the SH rotation by angle about the vertical axis into the blocks of degrees 0..order;
// the caller clears the matrix first.
void calculateAmbisonicRotationMatrixZ(int order, float angle, BlockDiagonalSparseMatrix<float, 3>* matrix);

// Writes the SH rotation by a quarter turn about the forward axis into all three blocks: by -90
// degrees when forward is set, by +90 degrees otherwise. Entries it does not name stay untouched.
void calculateAmbisonicRotationMatrixX90(int order, bool forward,
                                         BlockDiagonalSparseMatrix<float, 3>* matrix);

// dest[i] = src[i] * scale (both parts) for i below length.
void copyBufferScaled(const complex* src, float scale, int length, complex* dest);
} // namespace KyrHQ

#endif
