// Generator of the built-in HRTF tables from a SOFA measurement file.
//   kyr_hrtf_tables tables <sofa file> <output folder>   writes KYRAudio_HRTFData48000.cpp and
//                                                        KYRAudio_HRTFData16000.cpp
//   kyr_hrtf_tables dataset <sofa file> <rate> <file>   writes the 48000 or 16000 Hz set as a
//                                                        data set file
//   kyr_hrtf_tables report <sofa file>                   prints the figures of the processing
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dataset_file.h"
#include "hrtf_pipeline.h"

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: kyr_hrtf_tables tables <sofa file> <output folder>\n"
                         "       kyr_hrtf_tables dataset <sofa file> <48000 or 16000> <file>\n"
                         "       kyr_hrtf_tables report <sofa file>\n");
    return 2;
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f)
    {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

void printReport(const hrtf_tables::PipelineReport& r)
{
    std::printf("overall gain                      %.6g\n", r.gain);
    std::printf("delay scale fitted / used         %.4f / %.4f samples\n", r.itdScaleFitted, r.itdScale);
    std::printf("model ITD rms error               %.3f samples at 48000 Hz\n", r.itdRmsError);
    std::printf("measured ITD at azimuth 90        %.3f samples\n", r.measuredItd90);
    std::printf("peaks at tap 1 (48000 Hz)         %d of %d\n", r.peakAtAlignTap48,
                hrtf_tables::kDirectionCount * 2);
    std::printf("shData error 48000 Hz order 1/2/8 %.4f %.4f %.4f\n", r.shError48[0], r.shError48[1],
                r.shError48[2]);
    std::printf("shData error 16000 Hz order 1/2/8 %.4f %.4f %.4f\n", r.shError16[0], r.shError16[1],
                r.shError16[2]);
    std::printf("shMagData error 48000 / 16000 Hz  %.4f %.4f\n", r.shMagError48, r.shMagError16);
    std::printf("ILD azimuth 90 stored             %.2f dB\n", r.ildMeasured90);
    std::printf("ILD azimuth 90 decoded order 1/2/8 %.2f %.2f %.2f dB\n", r.ildDecoded90[0],
                r.ildDecoded90[1], r.ildDecoded90[2]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    hrtf_tables::MeasuredSet measured;
    std::string error;
    if (!hrtf_tables::loadSofa(argv[2], &measured, &error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (cmd == "report" && argc == 3)
    {
        printReport(hrtf_tables::buildTables(measured).report);
        return 0;
    }
    if (cmd == "tables" && argc == 4)
    {
        const hrtf_tables::Tables t = hrtf_tables::buildTables(measured);
        const std::string dir = argv[3];
        const std::string command = "cmake --build build/host-sse --target regenerate_hrtf_tables";
        if (!writeFile(dir + "/KYRAudio_HRTFData48000.cpp", hrtf_tables::emitSource(t.set48, command)) ||
            !writeFile(dir + "/KYRAudio_HRTFData16000.cpp", hrtf_tables::emitSource(t.set16, command)))
            return 1;
        return 0;
    }
    if (cmd == "dataset" && argc == 5)
    {
        const int rate = std::atoi(argv[3]);
        if (rate != 48000 && rate != 16000) return usage();
        const hrtf_tables::Tables t = hrtf_tables::buildTables(measured);
        HRTFDataSet set = hrtf_tables::makeDataSet(rate == 48000 ? t.set48 : t.set16);
        if (writeHRTFDataSet(argv[4], &set, rate) != 0)
        {
            std::fprintf(stderr, "cannot write %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    return usage();
}
