/*
 * Opens the videos of one recording as a group keyed by camera id and refuses a group that is
 * empty or whose frame counts differ. A recording's manifest decides the keys and files when it
 * has usable entries; otherwise the folder is scanned and cameras are derived from the filenames.
 * Both routes end in the same constructor, which checks the counts. The group owns its video
 * readers, and `close` closes them all.
 */
#include "processing/pipeline/posthoc/video_group_helper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "camera/recorders/recording_info.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/json_parse.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& video_group_helper_logger =
    runtime::get_logger("processing.pipeline.posthoc.video_group_helper");

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Lists every camera with its count and path, so the odd one out can be found from the message
// alone.
std::string mismatch_text(const tracking::OrderedMap<VideoHelper>& videos) {
  std::string text = "All videos in a VideoGroup must have the same frame count, but they differ:";
  for (const auto& [camera_id, video] : videos) {
    text += fmt::format("\n    {}: {} frames  ({})", camera_id, video.metadata().frame_count,
                        video.video_path().string());
  }
  return text +
         "\nThis usually means the synchronized_videos/ folder contains videos from more than one "
         "recording (stale or leftover files). Check for and remove videos that do not belong to "
         "this recording.";
}

// Comparing each video with the first is enough to prove all counts equal. An empty map gives
// false, because the predicate, which reads `begin()`, is then never called.
bool counts_differ(const tracking::OrderedMap<VideoHelper>& videos) {
  return std::any_of(videos.begin(), videos.end(), [&](const auto& entry) {
    return entry.second.metadata().frame_count != videos.begin()->second.metadata().frame_count;
  });
}

// Keys a video, replacing (in place) an earlier one under the same camera id.
void add_video(tracking::OrderedMap<VideoHelper>& videos, const std::string& camera_id,
               VideoHelper video) {
  if (auto found = videos.find(camera_id); found != videos.end()) {
    found->second = std::move(video);
  } else {
    videos.append_new(camera_id, std::move(video));
  }
}

// The entry's path inside the videos folder; ValueError for an absolute entry or one that leads
// out of the folder (by "..", or through a link).
fs::path contained_video_path(const std::string& camera_id, const std::string& filename,
                              const fs::path& videos_dir) {
  const fs::path entry(filename);
  // `weakly_canonical` resolves links in the part of the path that exists and normalises the rest,
  // so an entry for a missing file can be judged too.
  const fs::path root = fs::weakly_canonical(videos_dir);
  const fs::path resolved = fs::weakly_canonical(videos_dir / entry);
  // Compares whole path components, not characters. With root "/r/videos", the path
  // "/r/videos_old/a.mp4" differs at the second name, so `root_end` stops short and the entry is
  // refused, although the text begins the same.
  const auto [root_end, ignored] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  // The last test refuses entries such as "." that resolve to the folder itself.
  if (entry.is_absolute() || entry.has_root_name() || root_end != root.end() || resolved == root) {
    throw ValueError(
        fmt::format("Manifest entry '{}' for camera '{}' is not a file inside the videos folder {}",
                    filename, camera_id, videos_dir.string()));
  }
  // Returns the path as the manifest spells it, not the resolved one, so a link inside the folder
  // keeps its own name.
  return videos_dir / entry;
}

}  // namespace

VideoGroupHelper::VideoGroupHelper(tracking::OrderedMap<VideoHelper> videos,
                                   bool keyed_from_manifest, bool filename_reindex_applied)
    : videos_(std::move(videos)),
      keyed_from_manifest_(keyed_from_manifest),
      filename_reindex_applied_(filename_reindex_applied) {
  // A refused group's readers close with `videos_` as the exception leaves the constructor.
  if (videos_.empty()) throw ValueError("VideoGroup must contain at least one video.");
  // Must follow the check for an empty map, since an empty map passes this one.
  if (counts_differ(videos_)) throw ValueError(mismatch_text(videos_));
  // Keeps the metadata in the same order as the videos; `camera_ids` reads this map, so its order
  // is the order of the group.
  for (const auto& [camera_id, video] : videos_) {
    video_metadata_by_id_.append_new(camera_id, video.metadata());
  }
}

std::int64_t VideoGroupHelper::frame_count() const {
  // The counts are compared again at each call, so a difference that appears after construction
  // throws here as well. Reading `begin()` below relies on the constructor having refused an empty
  // group.
  if (counts_differ(videos_)) throw ValueError(mismatch_text(videos_));
  return video_metadata_by_id_.begin()->second.frame_count;
}

std::vector<std::string> VideoGroupHelper::camera_ids() const {
  std::vector<std::string> ids;
  for (const auto& [camera_id, metadata] : video_metadata_by_id_) ids.push_back(camera_id);
  return ids;
}

void VideoGroupHelper::close() {
  for (auto& [camera_id, video] : videos_) video.close();
}

VideoGroupHelper VideoGroupHelper::from_video_paths(std::vector<fs::path> video_paths,
                                                    bool close_videos) {
  // Sorted first because the position in this order becomes the camera index when the parsed
  // indices cannot be used.
  std::sort(video_paths.begin(), video_paths.end());
  std::vector<camera::ParsedVideoFilename> parsed;
  std::vector<int> indices;
  for (const auto& path : video_paths) {
    parsed.push_back(camera::ParsedVideoFilename::from_path(path));
    indices.push_back(parsed.back().camera_index);
  }
  const std::set<int> distinct(indices.begin(), indices.end());
  // An index of -1 or a repeated one makes the whole set unusable. Indices 0, 0, 1 give two
  // distinct values for three files, so the files are renumbered 0, 1, 2 by path order.
  const bool reindex = distinct.contains(-1) || distinct.size() != indices.size();
  if (reindex) {
    std::vector<std::string> files;
    // The texts are built before the renumbering below, so the warning shows the indices as they
    // were parsed.
    for (std::size_t i = 0; i < video_paths.size(); ++i) {
      files.push_back(fmt::format("{} (idx={}, id={})", video_paths[i].filename().string(),
                                  parsed[i].camera_index, parsed[i].camera_id));
    }
    video_group_helper_logger.warning(
        "Camera indices are ambiguous or colliding ([{}]); re-assigning by alphabetical filename "
        "order. This usually means the folder contains videos from more than one recording "
        "(stale/leftover files). Files: {}. Verify the camera_id → video mapping is correct.",
        fmt::join(indices, ", "), fmt::join(files, ", "));
    // Only the index changes; `camera_id`, the key in the group, stays as parsed. The caller
    // learns of the renumbering through the flag given to the constructor.
    for (std::size_t i = 0; i < parsed.size(); ++i) parsed[i].camera_index = static_cast<int>(i);
  }
  std::vector<std::size_t> order(video_paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions instead of the vectors, which keeps `parsed` and `video_paths` aligned. Parsed
  // indices 2, 0, 1 give the order 1, 2, 0, so the file with index 0 is opened first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return parsed[a].camera_index < parsed[b].camera_index;
  });
  tracking::OrderedMap<VideoHelper> videos;
  for (const std::size_t i : order) {
    add_video(videos, parsed[i].camera_id, VideoHelper::from_video_path(video_paths[i]));
  }
  VideoGroupHelper group(std::move(videos), false, reindex);
  // Closing comes after the constructor, which reads the frame counts from the open group.
  if (close_videos) group.close();
  return group;
}

VideoGroupHelper VideoGroupHelper::from_video_folder_path(const fs::path& video_folder_path) {
  std::vector<fs::path> paths;
  std::error_code error;
  // With the error code, a folder that is missing or cannot be opened gives an empty range instead
  // of a filesystem exception, and the caller gets the "No video files" error below.
  for (const auto& entry : fs::directory_iterator(video_folder_path, error)) {
    if (!entry.is_regular_file()) continue;
    // Lower-cased so that "A.MP4" is looked up as ".mp4".
    const std::string extension = lower(entry.path().extension().string());
    if (std::find(camera::VIDEO_EXTENSIONS.begin(), camera::VIDEO_EXTENSIONS.end(), extension) !=
        camera::VIDEO_EXTENSIONS.end()) {
      paths.push_back(entry.path());
    }
  }
  if (paths.empty()) {
    throw ValueError(fmt::format("No video files found in {}", video_folder_path.string()));
  }
  std::sort(paths.begin(), paths.end());
  return from_video_paths(std::move(paths));
}

VideoGroupHelper VideoGroupHelper::from_manifest_videos(const ManifestVideos& manifest_videos,
                                                        const fs::path& videos_dir,
                                                        bool close_videos) {
  tracking::OrderedMap<VideoHelper> videos;
  for (const auto& [camera_id, filename] : manifest_videos) {
    // The containment check runs before the file is looked for or opened, so an entry that leads
    // outside is reported as such even when its target exists.
    const fs::path video_path = contained_video_path(camera_id, filename, videos_dir);
    std::error_code error;
    if (!fs::exists(video_path, error)) {
      throw FileNotFoundError(fmt::format(
          "Manifest references video '{}' for camera '{}' but the file does not exist at {}",
          filename, camera_id, video_path.string()));
    }
    add_video(videos, camera_id, VideoHelper::from_video_path(video_path));
  }
  // The flags mark the keys as taken from the manifest; no filename index is parsed on this route,
  // so none can have been reassigned.
  VideoGroupHelper group(std::move(videos), true, false);
  if (close_videos) group.close();
  return group;
}

ManifestVideos _load_manifest_videos(const fs::path& recording_path) {
  // A path with a trailing separator, such as "/data/rec/", has an empty filename, and the name
  // "rec" then comes from its parent path.
  const std::string recording_name = recording_path.filename().empty()
                                         ? recording_path.parent_path().filename().string()
                                         : recording_path.filename().string();
  // The first file with a usable, non-empty "videos" object wins. One that is missing, unreadable
  // or of another shape is passed over and the next name is tried.
  for (const auto& name :
       {recording_name + "_recording_info.json", recording_name + "_info.json"}) {
    const fs::path path = recording_path / name;
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    // The ordered type keeps the entries in file order, which becomes the camera order of the
    // group.
    nlohmann::ordered_json manifest;
    try {
      manifest = runtime::read_json_file(path);
    } catch (const std::exception& e) {
      video_group_helper_logger.warning("Failed to read recording manifest at {}: {}",
                                        path.string(), e.what());
      continue;
    }
    if (!manifest.is_object()) continue;
    const auto videos = manifest.find("videos");
    if (videos == manifest.end() || !videos->is_object() || videos->empty()) continue;
    ManifestVideos entries;
    for (const auto& [camera_id, filename] : videos->items()) {
      // A value that is not a string is kept as its JSON text, so 12 becomes "12" and is then
      // treated as a filename like the others.
      entries.emplace_back(camera_id,
                           filename.is_string() ? filename.get<std::string>() : filename.dump());
    }
    return entries;
  }
  // An empty result is no error: `from_recording_path` takes it as the sign to scan the folder.
  return {};
}

VideoGroupHelper VideoGroupHelper::from_recording_path(const fs::path& recording_path,
                                                       const std::string& video_subfolder_name) {
  const fs::path videos_dir = recording_path / video_subfolder_name;
  const ManifestVideos manifest = _load_manifest_videos(recording_path);
  // Once the manifest has entries there is no way back to the scan: a missing file or an entry
  // outside the folder throws to the caller.
  if (!manifest.empty()) return from_manifest_videos(manifest, videos_dir);
  return from_video_folder_path(videos_dir);
}

}  // namespace quiltra::processing
