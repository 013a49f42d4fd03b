// Owning row-major D-dimensional array of floats or complex values, allocated from the 16-byte
// aligned sample allocator and cleared at creation. row(i, j, ...) gives the start of the sub-array
// addressed by the leading indices, so buffer.row(ear, channel) is one contiguous spectrum.
#ifndef KYRAUDIO_MULTIDIMENSIONALBUFFER_H
#define KYRAUDIO_MULTIDIMENSIONALBUFFER_H

#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "KYRAudio_AudioPath.h"
#include "KYRAudio_VeltraHQ_Types.h"
#include "Platforms/KYRAudio_Platform.h"

namespace KyrHQ
{
template <typename T, int D> class MultiDimensionalBuffer
{
    static_assert(D >= 1, "at least one dimension");
    static_assert(sizeof(T) % sizeof(float) == 0, "elements are whole floats");

public:
    MultiDimensionalBuffer() = default;
    ~MultiDimensionalBuffer() { release(); }
    MultiDimensionalBuffer(const MultiDimensionalBuffer&) = delete;
    MultiDimensionalBuffer& operator=(const MultiDimensionalBuffer&) = delete;

    // Allocates dims[0] x ... x dims[D-1] cleared elements, releasing what it held. False (and
    // nothing held) when a dimension is not positive, the size overflows or allocation fails.
    bool create(const int (&dims)[D])
    {
        release();
        size_t count = 1;
        for (int k = 0; k < D; ++k)
        {
            if (dims[k] <= 0) return false;
            count *= static_cast<size_t>(dims[k]);
            if (count * FLOATS_PER_ELEMENT > static_cast<size_t>(INT_MAX)) return false;
        }
        float* p = zv_AllocSamples(static_cast<int>(count * FLOATS_PER_ELEMENT));
        if (!p) return false;
        mData = reinterpret_cast<T*>(p);
        for (int k = 0; k < D; ++k)
            mDimensions[k] = dims[k];
        mCapacity = static_cast<int>(count);
        clear();
        return true;
    }

    void release()
    {
        if (mData) zv_FreeSamples(reinterpret_cast<float*>(mData));
        mData = nullptr;
        for (int k = 0; k < D; ++k)
            mDimensions[k] = 0;
        mCapacity = 0;
    }

    // Exchanges the contents of two buffers.
    void swap(MultiDimensionalBuffer& other)
    {
        T* data = mData;
        mData = other.mData;
        other.mData = data;
        for (int k = 0; k < D; ++k)
        {
            const int d = mDimensions[k];
            mDimensions[k] = other.mDimensions[k];
            other.mDimensions[k] = d;
        }
        const int capacity = mCapacity;
        mCapacity = other.mCapacity;
        other.mCapacity = capacity;
    }

    // Sets every element to zero.
    void clear()
    {
        if (mData) memset(static_cast<void*>(mData), 0, static_cast<size_t>(mCapacity) * sizeof(T));
    }

    // Start of the sub-array at the given leading indices (as many as D; all D give one element).
    template <typename... Index> T* row(Index... index) const
    {
        static_assert(sizeof...(Index) >= 1 && sizeof...(Index) <= D, "one to D indices");
        const int indices[] = {static_cast<int>(index)...};
        size_t stride = static_cast<size_t>(mCapacity);
        size_t offset = 0;
        for (size_t k = 0; k < sizeof...(Index); ++k)
        {
            KYR_DCHECK(indices[k] >= 0 && indices[k] < mDimensions[k]);
            stride /= static_cast<size_t>(mDimensions[k]);
            offset += static_cast<size_t>(indices[k]) * stride;
        }
        return mData + offset;
    }

    T* data() const { return mData; }
    int dimension(int k) const { return mDimensions[k]; }
    int capacity() const { return mCapacity; }

    T* mData = nullptr;
    int mDimensions[D] = {};
    int mCapacity = 0; // elements: the product of the dimensions

private:
    static const size_t FLOATS_PER_ELEMENT = sizeof(T) / sizeof(float);
};
} // namespace KyrHQ

#endif
