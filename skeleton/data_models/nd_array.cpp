/*
 * Builds n-dimensional arrays and checks that the dimensions and the number of values agree, so
 * that later index arithmetic can rely on the shape.
 */
#include "skeleton/data_models/nd_array.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

// An empty shape counts as 1 value and a zero dimension gives 0; {3, 2, 3} gives 18.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) throw ValueError(fmt::format("Negative dimension in array shape {}", shape));
    count *= d;
  }
  return static_cast<std::size_t>(count);
}

}  // namespace

// Sizing from shape_ works because the class declares it before values_, so it is initialised
// first.
NdArray::NdArray(std::vector<std::int64_t> shape, double fill)
    : shape_(std::move(shape)), values_(element_count(shape_), fill) {}

NdArray::NdArray(std::vector<std::int64_t> shape, std::vector<double> values)
    : shape_(std::move(shape)), values_(std::move(values)) {
  if (values_.size() != element_count(shape_)) {
    throw ValueError(
        fmt::format("{} values cannot fill an array of shape {}", values_.size(), shape_));
  }
}

std::int64_t NdArray::dim(int axis) const {
  return axis >= 0 && axis < ndim() ? shape_[static_cast<std::size_t>(axis)] : 0;
}

}  // namespace quiltra::skeleton
