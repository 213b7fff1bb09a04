#pragma once
// A recording's camera videos as one group keyed by camera id, in the camera order used downstream.
// Each video is opened once to read its header; a group is refused unless every video announces
// the same frame count. Builders release every reader unless asked to keep them open, so building
// a group is cheap enough for a request handler.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "processing/pipeline/posthoc/video_helper.h"
#include "processing/pipeline/posthoc/video_metadata.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

// Camera id → video file name relative to the videos folder, in the manifest's order.
using ManifestVideos = std::vector<std::pair<std::string, std::string>>;

class VideoGroupHelper {
 public:
  // The videos folder is recording_path / video_subfolder_name; a manifest's "videos" map keys the
  // group when the recording folder holds one, else the folder is scanned.
  static VideoGroupHelper from_recording_path(
      const std::filesystem::path& recording_path,
      const std::string& video_subfolder_name = "synchronized_videos");
  // Every video file directly in the folder (extensions compared lower-cased), sorted by path;
  // ValueError "No video files found in {folder}".
  static VideoGroupHelper from_video_folder_path(const std::filesystem::path& video_folder_path);
  // Keyed by the camera ids parsed from the file names, ordered by parsed index; indices that are
  // unknown or collide are re-assigned in sorted path order, with a warning.
  static VideoGroupHelper from_video_paths(std::vector<std::filesystem::path> video_paths,
                                           bool close_videos = true);
  // Keyed by the manifest's camera ids in its order. An entry that is absolute or leads outside
  // `videos_dir` is refused (ValueError naming it); a missing file is a FileNotFoundError.
  static VideoGroupHelper from_manifest_videos(const ManifestVideos& manifest_videos,
                                               const std::filesystem::path& videos_dir,
                                               bool close_videos = true);

  VideoGroupHelper(VideoGroupHelper&&) noexcept = default;
  VideoGroupHelper& operator=(VideoGroupHelper&&) noexcept = default;

  const tracking::OrderedMap<VideoHelper>& videos() const { return videos_; }
  tracking::OrderedMap<VideoHelper>& videos() { return videos_; }
  const VideoMetadataById& video_metadata_by_id() const { return video_metadata_by_id_; }
  bool keyed_from_manifest() const { return keyed_from_manifest_; }
  bool filename_reindex_applied() const { return filename_reindex_applied_; }

  std::vector<std::string> camera_ids() const;
  // The common frame count; ValueError with the mismatch text when the counts differ.
  std::int64_t frame_count() const;
  void close();

 private:
  VideoGroupHelper(tracking::OrderedMap<VideoHelper> videos, bool keyed_from_manifest,
                   bool filename_reindex_applied);

  tracking::OrderedMap<VideoHelper> videos_;
  VideoMetadataById video_metadata_by_id_;
  bool keyed_from_manifest_ = false;
  bool filename_reindex_applied_ = false;
};

// The "videos" map of "{name}_recording_info.json" or else "{name}_info.json" in the recording
// folder (name: the folder's last component); empty when neither file gives a non-empty map. A
// file that cannot be read or parsed is logged and skipped.
ManifestVideos _load_manifest_videos(const std::filesystem::path& recording_path);

}  // namespace quiltra::processing
