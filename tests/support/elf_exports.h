// Reads the defined, globally visible dynamic symbols of an ELF shared object (32 or 64 bit),
// without any external tool, so the export test runs unchanged under qemu.
#pragma once

#include <set>
#include <string>

namespace kyrtest
{
// Mangled names of the defined global or weak symbols in .dynsym; empty on a read failure.
std::set<std::string> readElfExports(const std::string& path, std::string* error);
// Demangled form of a symbol (the symbol itself when it is a plain C name).
std::string demangle(const std::string& symbol);
} // namespace kyrtest
