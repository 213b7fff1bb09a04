/*
 * Walks both paths together from their first parts and stops where the path ends or differs before
 * the folder does.
 */
#include "runtime/system/path_inside.h"

namespace quiltra::runtime {

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace quiltra::runtime
