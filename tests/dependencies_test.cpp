// The installed dependencies work in this flavour: pffft round trip and ENet start-up.
#include <enet/enet.h>
#include <pffft.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(Dependencies, PffftForwardBackwardRoundTrip)
{
    // With 4-wide SIMD, pffft takes real lengths only in multiples of 32, so 32 is the smallest.
    for (int n : {32, 256, 1024})
    {
        PFFFT_Setup* setup = pffft_new_setup(n, PFFFT_REAL);
        ASSERT_NE(setup, nullptr);
        // pffft needs SIMD-aligned buffers, which plain malloc may not give.
        float* in = static_cast<float*>(pffft_aligned_malloc(n * sizeof(float)));
        float* freq = static_cast<float*>(pffft_aligned_malloc(n * sizeof(float)));
        float* out = static_cast<float*>(pffft_aligned_malloc(n * sizeof(float)));
        float* work = static_cast<float*>(pffft_aligned_malloc(n * sizeof(float)));
        for (int i = 0; i < n; ++i)
            in[i] = std::sin(0.37f * i) + 0.25f * std::cos(1.9f * i);
        // The spectrum stays in pffft's internal order, which the backward call expects; reading
        // single bins would need pffft_transform_ordered.
        pffft_transform(setup, in, freq, work, PFFFT_FORWARD);
        pffft_transform(setup, freq, out, work, PFFFT_BACKWARD);
        // Neither direction scales, so for n = 256 out holds 256 times in.
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(out[i] / n, in[i], 1e-5f);
        pffft_aligned_free(in);
        pffft_aligned_free(freq);
        pffft_aligned_free(out);
        pffft_aligned_free(work);
        pffft_destroy_setup(setup);
    }
}

TEST(Dependencies, EnetInitialises)
{
    // A failed start ends the test here, so enet_deinitialize runs only after success.
    ASSERT_EQ(enet_initialize(), 0);
    enet_deinitialize();
}
