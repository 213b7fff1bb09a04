#pragma once
// The attention face-landmark network reports the mesh (468 points), the lips (80), each eye's
// contour (71) and each iris (5) separately; the 478-point mesh is the mesh overwritten by the
// finer parts at their mesh indices. Lips and eye contours keep the mesh's depth; each iris takes
// the mean depth of its eye's 16 inner contour points.

#include <span>

#include "tracking/detectors/mediapipe/landmarker.h"

namespace quiltra::tracking::mediapipe_tasks {

inline constexpr int kFaceMeshPoints = 468;
inline constexpr int kFaceMeshWithIrisPoints = 478;
inline constexpr int kLipsPoints = 80;
inline constexpr int kEyePoints = 71;
inline constexpr int kIrisPoints = 5;

struct FaceParts {
  std::span<const NormalizedLandmark> mesh;  // 468
  std::span<const NormalizedLandmark> lips;
  std::span<const NormalizedLandmark> left_eye;
  std::span<const NormalizedLandmark> right_eye;
  std::span<const NormalizedLandmark> left_iris;
  std::span<const NormalizedLandmark> right_iris;
};

// Writes the 478 merged landmarks into `out`.
void refine_face_mesh(const FaceParts& parts, std::span<NormalizedLandmark> out);

}  // namespace quiltra::tracking::mediapipe_tasks
