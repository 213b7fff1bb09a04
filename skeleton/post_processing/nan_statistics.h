#pragma once
// Statistics that ignore NaN samples. With no sample left the result is NaN.

#include <Eigen/Core>

namespace quiltra::skeleton {

// The middle value of the non-NaN samples; the mean of the two middle values for an even count.
double nanmedian(const Eigen::Ref<const Eigen::VectorXd>& values);

// The population standard deviation (divided by the count) of the non-NaN samples.
double nanstd(const Eigen::Ref<const Eigen::VectorXd>& values);

}  // namespace quiltra::skeleton
