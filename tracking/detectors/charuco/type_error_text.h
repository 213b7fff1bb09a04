#pragma once
// For tests: the message of the TypeError a call raises, or "no TypeError".

#include <string>

#include "runtime/errors.h"

namespace quiltra::tracking {

template <class Call>
std::string type_error_text(Call&& call) {
  try {
    call();
  } catch (const TypeError& error) {
    return error.what();
  }
  return "no TypeError";
}

}  // namespace quiltra::tracking
