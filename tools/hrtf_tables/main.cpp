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

// Turns a loaded measurement set into one of three outputs: a printed report, a pair of C++
// sources or a single data set file. main loads the measurements first, matches the command
// together with its exact argument count, and only then runs buildTables, whose result feeds the
// printing or writing code. Errors go to stderr and the report to stdout. The exit code is 0 on
// success, 1 when loading or writing fails, and 2, returned from here, when the arguments fit no
// command.
int usage()
{
    std::fprintf(stderr, "usage: kyr_hrtf_tables tables <sofa file> <output folder>\n"
                         "       kyr_hrtf_tables dataset <sofa file> <48000 or 16000> <file>\n"
                         "       kyr_hrtf_tables report <sofa file>\n");
    return 2;
}

// Replaces an existing file. A write that fails partway can leave a truncated one behind, since
// nothing removes it.
bool writeFile(const std::string& path, const std::string& text)
{
    // Binary mode keeps line endings exactly as they are in text on every platform.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the test matters: buffered bytes may reach the disk only here, and a failed
    // flush sets the stream's fail state. A failed open sets it too, so the one test below covers
    // open, write and close.
    f.close();
    if (!f)
    {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// top is only printed, so the caller must pass the upper band that the figures were really
// computed to. Widths match the heading printed in printReport.
void printFidelity(const char* name, const hrtf_tables::Fidelity& f, int top)
{
    std::printf("  %s  %9d  %5d Hz  %9.3f dB  %6.3f dB  %4.1f smp  %+7.3f dB\n", name, f.responses, top,
                f.logSpectralDistance, f.ildError, f.worstLagError, f.lowBandError);
}

void printField(const char* name, const char* fit, const hrtf_tables::MagnitudeFieldFigures& f)
{
    // The total is kDirectionCount * 2 because each direction has one response per ear.
    std::printf("  %s  %-6s  %9.4f  %6.3f dB  %6d (%3d of %d)  %33.2f dB %5.2f dB %+6.2f dB\n", name, fit,
                f.error, f.errorDb, f.negativeBins, f.negativeResponses, hrtf_tables::kDirectionCount * 2,
                f.jumpMean, f.jumpWorst, f.jump90);
}

void printReport(const hrtf_tables::PipelineReport& r)
{
    std::printf("overall gain                      %.6g\n", r.gain);
    std::printf("delay scale fitted / used         %.4f / %.4f samples\n", r.itdScaleFitted, r.itdScale);
    std::printf("model ITD rms error               %.3f samples at 48000 Hz\n", r.itdRmsError);
    std::printf("measured ITD at azimuth 90        %.3f samples\n", r.measuredItd90);
    std::printf("peaks at tap 1 (48000 Hz)         %d of %d\n", r.peakAtAlignTap48,
                hrtf_tables::kDirectionCount * 2);
    // Array slots 0, 1 and 2 hold orders 1, 2 and 8, here and in ildDecoded90.
    std::printf("shData error 48000 Hz order 1/2/8 %.4f %.4f %.4f\n", r.shError48[0], r.shError48[1],
                r.shError48[2]);
    std::printf("shData error 16000 Hz order 1/2/8 %.4f %.4f %.4f\n", r.shError16[0], r.shError16[1],
                r.shError16[2]);
    std::printf("shMagData error 48000 / 16000 Hz  %.4f %.4f\n", r.shMagError48, r.shMagError16);
    std::printf("ILD azimuth 90 stored             %.2f dB\n", r.ildMeasured90);
    std::printf("ILD azimuth 90 decoded order 1/2/8 %.2f %.2f %.2f dB\n", r.ildDecoded90[0],
                r.ildDecoded90[1], r.ildDecoded90[2]);

    std::printf("\nAgainst the measurements at the measured directions on the grid (third-octave bands\n"
                "from 400 Hz, one gain removed; lag: first arrival, one latency removed):\n");
    std::printf("  set       responses  bands to   log-spectral  ILD error  worst lag  400-630 Hz\n");
    printFidelity("48000 Hz", r.fidelity48, 16000);
    printFidelity("16000 Hz", r.fidelity16, 6300);
    std::printf("\n16000 Hz notch floor (dB below each response's maximum):\n");
    std::printf("  floor  late peaks  log-spectral  ILD error  400-630 Hz\n");
    // The mark relies on exact floating-point equality, so notchFloor16 must be an unrounded copy
    // of one trial's floorDb; otherwise no row is marked.
    for (const hrtf_tables::FloorTrial& t : r.floorTrials16)
        std::printf("  %5.1f  %10d  %9.3f dB  %6.3f dB  %+7.3f dB%s\n", t.floorDb, t.latePeaks,
                    t.fidelity.logSpectralDistance, t.fidelity.ildError, t.fidelity.lowBandError,
                    t.floorDb == r.notchFloor16 ? "  <- used" : "");
    // Only the number comes from the report. The stated selection rule is fixed text and must be
    // changed along with the rule itself.
    std::printf("  used: %.1f dB, the lowest error with every response's peak at tap 0 or 1\n",
                r.notchFloor16);

    std::printf(
        "\nMagnitude field (order 8) at the fit directions, plain least squares / fit in dB (%d passes):\n",
        r.shMagPasses);
    std::printf("  set       fit     rel. error  error dB  negative bins (responses)  "
                "level jump r=0.01 m at 3 m: mean  worst  azimuth 90\n");
    printField("48000 Hz", "linear", r.shMagLinear48);
    printField("48000 Hz", "dB", r.shMag48);
    printField("16000 Hz", "linear", r.shMagLinear16);
    printField("16000 Hz", "dB", r.shMag16);
}

} // namespace

int main(int argc, char** argv)
{
    // Guards the reads of argv[1] and argv[2] below.
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    hrtf_tables::MeasuredSet measured;
    std::string error;
    // Runs before the command is checked, so an unknown command with an unreadable file reports
    // the load error and returns 1, not 2.
    if (!hrtf_tables::loadSofa(argv[2], &measured, &error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // argc counts the program name, so report with one file gives 3. An extra argument matches no
    // branch and ends at the usage text.
    if (cmd == "report" && argc == 3)
    {
        // The temporary tables live until the end of this statement, so the reference to their
        // report stays valid while printing.
        printReport(hrtf_tables::buildTables(measured).report);
        return 0;
    }
    if (cmd == "tables" && argc == 4)
    {
        const hrtf_tables::Tables t = hrtf_tables::buildTables(measured);
        const std::string dir = argv[3];
        // Passed to emitSource as text; no process is started here.
        const std::string command = "cmake --build build/host-sse --target regenerate_hrtf_tables";
        // The || stops at the first failure: if the 48000 Hz file fails, the 16000 Hz one is not
        // attempted; if the second fails, the first stays on disk.
        if (!writeFile(dir + "/KYRAudio_HRTFData48000.cpp", hrtf_tables::emitSource(t.set48, command)) ||
            !writeFile(dir + "/KYRAudio_HRTFData16000.cpp", hrtf_tables::emitSource(t.set16, command)))
            return 1;
        return 0;
    }
    if (cmd == "dataset" && argc == 5)
    {
        // atoi gives 0 for text that does not start with a number, which the next check rejects
        // before the tables are built.
        const int rate = std::atoi(argv[3]);
        if (rate != 48000 && rate != 16000) return usage();
        const hrtf_tables::Tables t = hrtf_tables::buildTables(measured);
        HRTFDataSet set = hrtf_tables::makeDataSet(rate == 48000 ? t.set48 : t.set16);
        // Success is 0 here, the opposite sense to writeFile's true.
        if (writeHRTFDataSet(argv[4], &set, rate) != 0)
        {
            std::fprintf(stderr, "cannot write %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    return usage();
}
