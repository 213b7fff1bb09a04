#pragma once
// numpy's .npy files: little-endian, C order, header format 1.0 (2.0 when the header outgrows
// 1.0). Files written here are byte-for-byte what numpy.save writes for the same array.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {

// The numpy descr of an element type: "<f8", "<f4", "<i8", "<i4", "|u1", "|b1".
template <class T>
constexpr const char* npy_descr();
template <>
constexpr const char* npy_descr<double>() {
  return "<f8";
}
template <>
constexpr const char* npy_descr<float>() {
  return "<f4";
}
template <>
constexpr const char* npy_descr<std::int64_t>() {
  return "<i8";
}
template <>
constexpr const char* npy_descr<std::int32_t>() {
  return "<i4";
}
template <>
constexpr const char* npy_descr<std::uint8_t>() {
  return "|u1";
}
template <>
constexpr const char* npy_descr<bool>() {
  return "|b1";
}

struct NpyArray {
  std::string descr;                // numpy's type text, e.g. "<f8"
  std::vector<std::int64_t> shape;  // empty for a 0-d array
  std::vector<std::uint8_t> bytes;  // the elements in C order

  std::int64_t size() const;  // the number of elements

  // The elements as T; a TypeError when T is not the stored type.
  template <class T>
  std::span<const T> values() const {
    if (descr != npy_descr<T>()) {
      throw TypeError("The array holds " + descr + ", not " + npy_descr<T>());
    }
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
};

// Writes the elements (C order) with the given shape, replacing the file. The element count must
// equal the product of the shape (ValueError otherwise).
void save_npy(const std::filesystem::path& path, std::span<const double> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, std::span<const float> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, std::span<const std::int64_t> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, std::span<const std::int32_t> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, std::span<const std::uint8_t> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, std::span<const bool> values,
              std::span<const std::int64_t> shape);
void save_npy(const std::filesystem::path& path, const NpyArray& array);

// Reads a little-endian (or single-byte), C-order array of any fixed-size numeric or bool type,
// header formats 1.0, 2.0 and 3.0. A missing file is a FileNotFoundError; a file that is not such
// an array (bad magic, Fortran order, big-endian, object arrays, truncated data) a ValueError.
NpyArray load_npy(const std::filesystem::path& path);

}  // namespace quiltra::runtime
