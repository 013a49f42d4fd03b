// Fixture of the host cases: the built plug-in loaded once per process (each case runs in its
// own), and no fault recorded by the end of a case.
#pragma once

#include "fmod_host.h"

#include <gtest/gtest.h>

class PluginHost : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.loaded()) << host.loadError(); }
    void TearDown() override
    {
        for (const std::string& f : host.faults())
            ADD_FAILURE() << "host fault: " << f;
    }

    fmodhost::Host host{KYR_SHARED_LIBRARY};
};
