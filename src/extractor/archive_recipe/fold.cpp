/*
 * One scan picks the work: names with a byte of 0x80 or more go through utf8proc, and an ASCII
 * loop handles the rest and those utf8proc rejects.
 */
#include "extractor/archive_recipe/fold.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace archive_recipe {

std::string_view foldedName(std::string_view name, Arena& scratch) {
  bool ascii = true, lower = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'A' && c <= 'Z') lower = false;
  }
  if (!ascii) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                      static_cast<utf8proc_ssize_t>(name.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                                     UTF8PROC_CASEFOLD));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    // Any other negative result, as for invalid UTF-8, falls through to the ASCII steps.
    if (n >= 0) return scratch.copy(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)));
  }
  // This view aliases the caller's bytes, so it lives no longer than they do.
  if (lower) return name;
  // Folding here is byte for byte, so the length holds: "App" becomes "app", and bytes from 0x80
  // up stay.
  char* p = scratch.allocate(name.size());
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = name[k];
    p[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return {p, name.size()};
}

}  // namespace archive_recipe
