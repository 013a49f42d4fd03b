// Demo: links the deliverable like an application and reports what it offers.
#include "KYR_Audio.h"

#include <cstdio>

int main()
{
    int major = 0, minor = 0, patch = 0;
    const char* text = kyrAudio_GetVersion(&major, &minor, &patch);
    std::printf("VeltraSpatializer engine version %s (%d.%d.%d)\n", text, major, minor, patch);
    return 0;
}
