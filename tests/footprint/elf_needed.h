// Reads the shared libraries an ELF executable names as DT_NEEDED, the list
// the dynamic loader resolves at start. Works from the program headers, as
// the loader does, so it also reads binaries stripped of section headers.
#pragma once

#include <string>
#include <vector>

namespace footprint {

struct needed_result {
  bool ok = false;
  std::string error;                // why the file could not be read, when !ok
  std::vector<std::string> needed;  // in the order of the dynamic section
};

// Native byte order and word size only: the tests read what this host built.
needed_result elf_needed(const std::string &path);
needed_result elf_needed_from_bytes(const std::vector<unsigned char> &bytes);

}  // namespace footprint
