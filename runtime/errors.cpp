/*
 * Turns a caught exception into a kind name by probing its dynamic type with a chain of
 * dynamic_casts, where the first match wins. A class therefore has to be tested before its bases:
 * with LookupError ahead of KeyError, a KeyError would be reported as "LookupError".
 */
#include "runtime/errors.h"

#include <typeinfo>

namespace quiltra {

std::string exception_kind_name(const std::exception& error) {
  // Most derived first.
  if (dynamic_cast<const FileNotFoundError*>(&error)) return "FileNotFoundError";
  if (dynamic_cast<const FileExistsError*>(&error)) return "FileExistsError";
  if (dynamic_cast<const PermissionError*>(&error)) return "PermissionError";
  if (dynamic_cast<const OSError*>(&error)) return "OSError";
  if (dynamic_cast<const KeyError*>(&error)) return "KeyError";
  if (dynamic_cast<const LookupError*>(&error)) return "LookupError";
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const IndexError*>(&error)) return "IndexError";
  if (dynamic_cast<const TypeError*>(&error)) return "TypeError";
  if (dynamic_cast<const NotImplementedError*>(&error)) return "NotImplementedError";
  if (dynamic_cast<const TimeoutError*>(&error)) return "TimeoutError";
  if (dynamic_cast<const RuntimeError*>(&error)) return "RuntimeError";
  // Standard library exceptions take the name of their counterpart here, so a std::out_of_range
  // from vector::at reads "IndexError".
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "RuntimeError";
}

}  // namespace quiltra
