// Block-diagonal matrix for spherical-harmonic rotations: one dense square block per SH degree
// (degree b acts on ACN channels b^2 .. b^2 + 2b), zero everywhere else. The storage comes from
// the sample allocator and is cleared at creation.
#ifndef KYRAUDIO_BLOCKDIAGONALSPARSEMATRIX_H
#define KYRAUDIO_BLOCKDIAGONALSPARSEMATRIX_H

#include <new>
#include <string.h>

// The sample allocator, reached through the buffer header so the platform header is read once.
#include "KYRAudio_MultiDimensionalBuffer.h"

namespace KyrHQ
{
// Channels per SH degree 0, 1 and 2: the block sizes of every rotation matrix of the engine.
static const int AmbisonicChannelCounts[3] = {1, 3, 5};

template <typename T, int D> struct BlockDiagonalSparseMatrix
{
    static_assert(D > 0, "a block-diagonal matrix has at least one block");
    static_assert(sizeof(T) % sizeof(float) == 0, "storage comes from the float sample allocator");

    T* mData;
    int mCapacity;
    int mBlockSizes[D];

    // blockSizes holds D positive sizes. Throws std::bad_alloc when the storage cannot be had.
    explicit BlockDiagonalSparseMatrix(const int* blockSizes) : mData(nullptr), mCapacity(0)
    {
        for (int b = 0; b < D; ++b)
        {
            mBlockSizes[b] = blockSizes[b];
            mCapacity += blockSizes[b] * blockSizes[b];
        }
        mData =
            reinterpret_cast<T*>(zv_AllocSamples(mCapacity * static_cast<int>(sizeof(T) / sizeof(float))));
        if (mData == nullptr) throw std::bad_alloc();
        clear();
    }
    ~BlockDiagonalSparseMatrix() { zv_FreeSamples(reinterpret_cast<float*>(mData)); }
    BlockDiagonalSparseMatrix(const BlockDiagonalSparseMatrix&) = delete;
    BlockDiagonalSparseMatrix& operator=(const BlockDiagonalSparseMatrix&) = delete;

    void clear() { memset(static_cast<void*>(mData), 0, sizeof(T) * static_cast<size_t>(mCapacity)); }

    // First element of block b (row-major, mBlockSizes[b] x mBlockSizes[b]).
    T* block(int b) { return mData + blockOffset(b); }
    const T* block(int b) const { return mData + blockOffset(b); }
    int blockOffset(int b) const
    {
        int offset = 0;
        for (int j = 0; j < b; ++j)
            offset += mBlockSizes[j] * mBlockSizes[j];
        return offset;
    }

    // Block by block: result = lhs * rhs. All three share their block sizes; result is neither
    // operand.
    static void multiply(const BlockDiagonalSparseMatrix& lhs, const BlockDiagonalSparseMatrix& rhs,
                         BlockDiagonalSparseMatrix* result)
    {
        int offset = 0;
        for (int b = 0; b < D; ++b)
        {
            const int n = lhs.mBlockSizes[b];
            const T* l = lhs.mData + offset;
            const T* r = rhs.mData + offset;
            T* out = result->mData + offset;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                {
                    T sum = T(0);
                    for (int k = 0; k < n; ++k)
                        sum += l[i * n + k] * r[k * n + j];
                    out[i * n + j] = sum;
                }
            offset += n * n;
        }
    }
};
} // namespace KyrHQ

#endif
