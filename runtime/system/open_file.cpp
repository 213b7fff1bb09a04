#include "runtime/system/open_file.h"

#include <string>
#include <vector>

#include "runtime/system/subprocess.h"

namespace quiltra::runtime {

void open_file(const std::filesystem::path& filename) {
#ifdef __APPLE__
  const std::string launcher = "open";
#else
  const std::string launcher = "xdg-open";
#endif
  std::string name = filename.string();
  // A relative name starting with '-' would be read as an option of the launcher.
  if (name.starts_with('-')) name = "./" + name;
  const std::vector<std::string> argv = {launcher, name};
  run_and_wait(argv);
}

}  // namespace quiltra::runtime
