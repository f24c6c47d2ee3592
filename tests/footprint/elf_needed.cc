/*
 * Lists the DT_NEEDED names of an ELF image held wholly in memory. The path entry point loads the
 * file and hands the bytes to the second one, which checks magic, byte order and class before it
 * picks the 32-bit or 64-bit instance of one template. That template goes from the program headers
 * to the dynamic section, then through a loaded segment to the string table. Offsets taken from
 * the file are range-checked before the bytes behind them are read.
 */
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "elf_needed.h"

namespace footprint {
namespace {

needed_result failure(const std::string &why) {
  needed_result r;
  r.error = why;
  return r;
}

// Subtracting instead of adding keeps huge values from wrapping: in a 100-byte file, offset 90
// leaves room for 10, so any longer length is refused.
bool in_bounds(const std::vector<unsigned char> &f, uint64_t offset, uint64_t length) {
  return offset <= f.size() && length <= f.size() - offset;
}

// Copies the bytes because an offset in the file need not be aligned for T. The caller must have
// checked the range.
template <class T>
T read_at(const std::vector<unsigned char> &f, uint64_t offset) {
  T value;
  memcpy(&value, f.data() + offset, sizeof value);
  return value;
}

template <class Ehdr, class Phdr, class Dyn>
needed_result read_needed(const std::vector<unsigned char> &f) {
  if (!in_bounds(f, 0, sizeof(Ehdr))) return failure("truncated ELF header");
  const auto eh = read_at<Ehdr>(f, 0);
  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Phdr)) return failure("unexpected program header size");
  if (!in_bounds(f, eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Phdr))) return failure("program headers beyond the file");

  std::vector<Phdr> loads;
  const Phdr *dynamic = nullptr;
  // Sized once and never grown, so the pointer to the dynamic header stays valid.
  std::vector<Phdr> headers(eh.e_phnum);
  for (size_t i = 0; i < headers.size(); i++) {
    headers[i] = read_at<Phdr>(f, eh.e_phoff + i * sizeof(Phdr));
    if (headers[i].p_type == PT_LOAD) loads.push_back(headers[i]);
    if (headers[i].p_type == PT_DYNAMIC) dynamic = &headers[i];
  }
  needed_result r;
  r.ok = true;
  if (!dynamic) return r;  // statically linked: needs nothing
  if (!in_bounds(f, dynamic->p_offset, dynamic->p_filesz)) return failure("dynamic section beyond the file");

  std::vector<uint64_t> name_offsets;
  uint64_t strtab_addr = 0, strtab_size = 0;
  bool have_strtab = false;
  // Name offsets are only collected here, since DT_STRTAB may follow the DT_NEEDED entries.
  for (uint64_t at = 0; at + sizeof(Dyn) <= dynamic->p_filesz; at += sizeof(Dyn)) {
    const auto d = read_at<Dyn>(f, dynamic->p_offset + at);
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) name_offsets.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab_addr = d.d_un.d_ptr, have_strtab = true;
    if (d.d_tag == DT_STRSZ) strtab_size = d.d_un.d_val;
  }
  if (name_offsets.empty()) return r;
  if (!have_strtab) return failure("DT_NEEDED without a string table");

  // The string table is given as an address: find the loaded part holding it.
  uint64_t strtab_offset = 0;
  bool mapped = false;
  for (const Phdr &p : loads) {
    // Compares with p_filesz because memory beyond it has no bytes in the file. With p_vaddr
    // 0x400000 and p_offset 0x1000, address 0x400300 becomes file offset 0x1300.
    if (strtab_addr >= p.p_vaddr && strtab_addr - p.p_vaddr < p.p_filesz) {
      strtab_offset = p.p_offset + (strtab_addr - p.p_vaddr);
      mapped = true;
      break;
    }
  }
  if (!mapped || !in_bounds(f, strtab_offset, strtab_size)) return failure("string table outside the loaded file");

  for (uint64_t name : name_offsets) {
    if (name >= strtab_size) return failure("library name outside the string table");
    const auto *start = reinterpret_cast<const char *>(f.data() + strtab_offset + name);
    const size_t room = strtab_size - name;
    const size_t length = strnlen(start, room);
    // No terminator was found before the table's end.
    if (length == room) return failure("unterminated library name");
    r.needed.emplace_back(start, length);
  }
  return r;
}

}  // namespace

needed_result elf_needed_from_bytes(const std::vector<unsigned char> &bytes) {
  if (bytes.size() < EI_NIDENT || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return failure("not an ELF file");
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const unsigned char native_data = ELFDATA2LSB;
#else
  const unsigned char native_data = ELFDATA2MSB;
#endif
  // Fields are read without swapping bytes.
  if (bytes[EI_DATA] != native_data) return failure("foreign byte order");
  switch (bytes[EI_CLASS]) {
    case ELFCLASS64:
      return read_needed<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(bytes);
    case ELFCLASS32:
      return read_needed<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(bytes);
    default:
      return failure("unknown ELF class");
  }
}

needed_result elf_needed(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("cannot open " + path);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return elf_needed_from_bytes(bytes);
}

}  // namespace footprint
