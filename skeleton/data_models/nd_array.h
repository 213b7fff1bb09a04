#pragma once
// An n-dimensional array of doubles in C order (last index fastest), the in-memory form of the
// trajectory and error arrays. Shared by pointer where a record holds "the array as passed in".

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quiltra::skeleton {

class NdArray {
 public:
  NdArray() = default;
  // An array of the given shape, every value `fill`.
  explicit NdArray(std::vector<std::int64_t> shape, double fill = 0.0);
  // An array of the given shape over `values` (C order); ValueError when the sizes differ.
  NdArray(std::vector<std::int64_t> shape, std::vector<double> values);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  // The size along `axis`; 0 for an axis the array does not have.
  std::int64_t dim(int axis) const;
  std::int64_t size() const { return static_cast<std::int64_t>(values_.size()); }

  std::span<double> values() { return values_; }
  std::span<const double> values() const { return values_; }

  double& operator()(std::int64_t i, std::int64_t j) { return values_[offset(i, j)]; }
  double operator()(std::int64_t i, std::int64_t j) const { return values_[offset(i, j)]; }
  double& operator()(std::int64_t i, std::int64_t j, std::int64_t k) {
    return values_[offset(i, j, k)];
  }
  double operator()(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return values_[offset(i, j, k)];
  }

 private:
  std::size_t offset(std::int64_t i, std::int64_t j) const {
    return static_cast<std::size_t>(i * shape_[1] + j);
  }
  std::size_t offset(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return static_cast<std::size_t>((i * shape_[1] + j) * shape_[2] + k);
  }

  std::vector<std::int64_t> shape_;
  std::vector<double> values_;
};

using NdArrayPtr = std::shared_ptr<NdArray>;

template <class... Args>
NdArrayPtr make_array(Args&&... args) {
  return std::make_shared<NdArray>(std::forward<Args>(args)...);
}

}  // namespace quiltra::skeleton
