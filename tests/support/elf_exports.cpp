/*
 * Loads the whole file into memory, checks the magic bytes, and lets the class byte pick the
 * 32-bit or 64-bit instantiation of one table reader. That reader finds the dynamic symbol table
 * among the section headers, follows its link to the string table and gathers names into a set.
 * Failures write to *error, which must not be null; success leaves it untouched, so clear it
 * beforehand to tell an empty result from a failure.
 */
#include "support/elf_exports.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kyrtest
{
namespace
{
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*Bind)(unsigned char)>
std::set<std::string> readTable(const std::vector<char>& img, std::string* error)
{
    std::set<std::string> out;
    if (img.size() < sizeof(Ehdr))
    {
        *error = "short header";
        return out;
    }
    Ehdr eh;
    std::memcpy(&eh, img.data(), sizeof(eh));
    if (eh.e_shoff == 0 || eh.e_shoff + static_cast<size_t>(eh.e_shnum) * sizeof(Shdr) > img.size())
    {
        *error = "bad section table";
        return out;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), img.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
    for (const Shdr& sh : sections)
    {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size())
            continue;
        const Shdr& strtab = sections[sh.sh_link];
        if (sh.sh_offset + sh.sh_size > img.size() || strtab.sh_offset + strtab.sh_size > img.size())
        {
            *error = "bad dynsym";
            return out;
        }
        // A trailing partial entry is dropped: with 24-byte symbols and a size of 50, only offsets
        // 0 and 24 are read.
        for (size_t off = 0; off + sizeof(Sym) <= sh.sh_size; off += sizeof(Sym))
        {
            Sym s;
            std::memcpy(&s, img.data() + sh.sh_offset + off, sizeof(s));
            const unsigned bind = Bind(s.st_info);
            // Undefined entries are imports, and name offset 0 means the symbol has no name.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || s.st_name == 0 ||
                s.st_name >= strtab.sh_size)
                continue;
            out.insert(std::string(img.data() + strtab.sh_offset + s.st_name));
        }
    }
    return out;
}

// The bind macros cannot be template arguments, so these functions wrap them.
unsigned char bind32(unsigned char info) { return ELF32_ST_BIND(info); }
unsigned char bind64(unsigned char info) { return ELF64_ST_BIND(info); }
} // namespace

std::set<std::string> readElfExports(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        *error = "cannot open " + path;
        return {};
    }
    std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (img.size() < EI_NIDENT || std::memcmp(img.data(), ELFMAG, SELFMAG) != 0)
    {
        *error = "not an ELF file";
        return {};
    }
    if (img[EI_CLASS] == ELFCLASS32)
        return readTable<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32>(img, error);
    return readTable<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64>(img, error);
}

std::string demangle(const std::string& symbol)
{
    int status = 0;
    char* d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    // A nonzero status covers names that are not mangled, which come back unchanged.
    if (status != 0 || !d)
        return symbol;
    std::string r(d);
    // The demangler allocates its result with malloc.
    std::free(d);
    return r;
}
} // namespace kyrtest
