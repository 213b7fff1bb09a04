#pragma once
// Checks of an object's concrete kind for create() operations, with the message
// "Expected {kind}, got {class name of the object}" ("NoneType" for a missing object).

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "runtime/errors.h"

namespace quiltra::tracking {

// The unqualified class name of a type ("CpuSession").
inline std::string class_name_of(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// TypeError unless `object` is a T.
template <class T, class U>
std::shared_ptr<T> expect_kind(const std::shared_ptr<U>& object, std::string_view kind) {
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) {
    throw TypeError(fmt::format("Expected {}, got {}", kind,
                                object ? class_name_of(typeid(*object)) : std::string("NoneType")));
  }
  return typed;
}

template <class T, class U>
const T& expect_kind(const U& object, std::string_view kind) {
  const auto* typed = dynamic_cast<const T*>(&object);
  if (typed == nullptr) throw TypeError(fmt::format("Expected {}, got {}", kind, class_name_of(typeid(object))));
  return *typed;
}

}  // namespace quiltra::tracking
