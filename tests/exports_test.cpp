// The deliverable exports exactly the symbols listed under tests/exports/.
#include "support/elf_exports.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

namespace
{
// Blank or whitespace-only input comes back empty, which expectedExports uses to skip a line. The
// '\r' is in the set because getline leaves it on lines with CRLF endings.
std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not expanded again. `from` must not be empty.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

std::set<std::string> expectedExports()
{
#if defined(KYR_PLATFORM_ANDROID)
    const std::string platform = "android:";
#else
    const std::string platform = "macos:";
#endif
    // Demangled names spell out the underlying type, so a listed size_t has to become that type
    // for the build's word size.
    const std::string sizeType = sizeof(size_t) == 8 ? "unsigned long" : "unsigned int";
    std::set<std::string> out;
    DIR* dir = opendir(KYR_EXPORTS_DIR);
    // An unreadable directory gives an empty set, which the calling test rejects before comparing.
    if (!dir)
        return out;
    while (dirent* e = readdir(dir))
    {
        const std::string name = e->d_name;
        // The length test comes first because size() - 4 would wrap around on a shorter name such
        // as "..".
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        std::ifstream in(std::string(KYR_EXPORTS_DIR) + "/" + name);
        std::string line;
        while (std::getline(in, line))
        {
            // Without a '#', find gives npos and substr keeps the whole line.
            line = trim(line.substr(0, line.find('#')));
            if (line.empty())
                continue;
            if (line.rfind("android:", 0) == 0 || line.rfind("macos:", 0) == 0)
            {
                if (line.rfind(platform, 0) != 0)
                    continue;
                // Only the first colon is cut, so any "::" in the symbol survives. On 64-bit
                // Android, "android: f(size_t)" becomes "f(unsigned long)".
                line = trim(line.substr(line.find(':') + 1));
            }
            out.insert(replaceAll(line, "size_t", sizeType));
        }
    }
    closedir(dir);
    return out;
}
} // namespace

TEST(Exports, SharedLibraryExportsExactlyTheListedSymbols)
{
    std::string error;
    const std::set<std::string> raw = kyrtest::readElfExports(KYR_SHARED_LIBRARY, &error);
    ASSERT_TRUE(error.empty()) << error;
    std::set<std::string> actual;
    for (const std::string& s : raw)
        actual.insert(kyrtest::demangle(s));

    const std::set<std::string> expected = expectedExports();
    ASSERT_FALSE(expected.empty());
    for (const std::string& s : expected)
        EXPECT_TRUE(actual.count(s)) << "missing export: " << s;
    for (const std::string& s : actual)
        EXPECT_TRUE(expected.count(s)) << "unexpected export: " << s;
}

TEST(Exports, PlainNamesAreNotTypeEncoded)
{
    std::string error;
    const std::set<std::string> raw = kyrtest::readElfExports(KYR_SHARED_LIBRARY, &error);
    ASSERT_TRUE(error.empty()) << error;
    // These are looked up in the raw names, since demangling would hide whether a symbol was
    // encoded.
    for (const char* plain : {"kyrAudio_AllocSamples", "kyrAudio_FreeSamples", "kyrAudio_GetVersion"})
        EXPECT_TRUE(raw.count(plain)) << plain;
}
