/*
 * Merges the separate outputs of the attention face network into one landmark list. The mesh is
 * copied first as the base, the lip and eye points then replace x and y at their mesh indices, and
 * the irises are appended behind the mesh with a depth borrowed from the eye contours. The
 * caller's output must have room for the mesh and both irises.
 */
#include "tracking/detectors/mediapipe/tasks/face_mesh_refinement.h"

#include <array>

namespace quiltra::tracking::mediapipe_tasks {

namespace {

// Mesh indices of the network's lip points, in its output order.
constexpr std::array<int, kLipsPoints> kLips{
    61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291, 185, 40, 39, 37, 0,  267, 269, 270, 409,
    78, 95,  88, 178, 87, 14, 317, 402, 318, 324, 308, 191, 80, 81, 82, 13, 312, 311, 310, 415,
    76, 77,  90, 180, 85, 16, 315, 404, 320, 307, 306, 184, 74, 73, 72, 11, 302, 303, 304, 408,
    62, 96,  89, 179, 86, 15, 316, 403, 319, 325, 292, 183, 42, 41, 38, 12, 268, 271, 272, 407};

constexpr std::array<int, kEyePoints> kLeftEye{
    33,  7,   163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173, 130, 25,
    110, 24,  23,  22,  26,  112, 243, 247, 30,  29,  27,  28,  56,  190, 226, 31,  228, 229,
    230, 231, 232, 233, 244, 113, 225, 224, 223, 222, 221, 189, 35,  124, 46,  53,  52,  65,
    143, 111, 117, 118, 119, 120, 121, 128, 245, 156, 70,  63,  105, 66,  107, 55,  193};

constexpr std::array<int, kEyePoints> kRightEye{
    263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398, 359, 255,
    339, 254, 253, 252, 256, 341, 463, 467, 260, 259, 257, 258, 286, 414, 446, 261, 448, 449,
    450, 451, 452, 453, 464, 342, 445, 444, 443, 442, 441, 413, 265, 353, 276, 283, 282, 295,
    372, 340, 346, 347, 348, 349, 350, 357, 465, 383, 300, 293, 334, 296, 336, 285, 417};

// The left iris fills slots 468 to 472 and the right one starts directly after it at 473.
constexpr int kLeftIrisStart = 468;
constexpr int kRightIrisStart = 473;
constexpr int kEyeContourForDepth = 16;  // the first 16 points of each eye table

// Leaves z alone, so the mesh's depth survives; the finer parts carry none. Each part needs at
// least as many points as its index table.
void overwrite_xy(std::span<const NormalizedLandmark> part, std::span<const int> indices,
                  std::span<NormalizedLandmark> out) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    out[indices[i]].x = part[i].x;
    out[indices[i]].y = part[i].y;
  }
}

// Uses the mean z of the eye's contour as the depth of the whole iris, so the mesh must already be
// in the output.
void place_iris(std::span<const NormalizedLandmark> iris, int start,
                std::span<const int> eye_contour, std::span<NormalizedLandmark> out) {
  float depth = 0.0f;
  for (int i = 0; i < kEyeContourForDepth; ++i) depth += out[eye_contour[i]].z;
  depth /= kEyeContourForDepth;
  for (int i = 0; i < kIrisPoints; ++i) {
    // The copy brings the iris's own z along, so the depth has to be set afterwards.
    out[start + i] = iris[i];
    out[start + i].z = depth;
  }
}

}  // namespace

void refine_face_mesh(const FaceParts& parts, std::span<NormalizedLandmark> out) {
  for (int i = 0; i < kFaceMeshPoints; ++i) out[i] = parts.mesh[i];
  overwrite_xy(parts.lips, kLips, out);
  overwrite_xy(parts.left_eye, kLeftEye, out);
  overwrite_xy(parts.right_eye, kRightEye, out);
  place_iris(parts.left_iris, kLeftIrisStart, kLeftEye, out);
  place_iris(parts.right_iris, kRightIrisStart, kRightEye, out);
}

}  // namespace quiltra::tracking::mediapipe_tasks
