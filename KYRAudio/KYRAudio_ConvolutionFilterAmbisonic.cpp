#include "KYRAudio_ConvolutionFilterAmbisonic.h"

#include <math.h>

namespace KyrHQ
{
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
