#pragma once
// One set of cameras captured in lockstep: the group's communication record, its camera manager
// and, once started, its frame rings. It applies settings, starts and stops recordings (videos in
// the capture workers, the microphone here), finalises a stopped recording and builds the image
// message of a frame for the front end.
//
// Every member runs on the server's event loop thread. The asynchronous operations wait in 10 ms
// and 100 ms steps and hand their blocking steps (pause handshakes, finalising a take, ending the
// capture processes) to the group's own worker thread, so the loop never stands still.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera/camera_manager.h"
#include "camera/camera/capture_worker.h"
#include "camera/camera_group/camera_group_ipc.h"
#include "camera/camera_group/camera_group_shared_memory.h"
#include "camera/camera_group/recording_reports.h"
#include "camera/recorders/audio_input.h"
#include "camera/recorders/audio_recorder.h"
#include "camera/recorders/recording_finalizer.h"
#include "camera/recorders/recording_info.h"
#include "camera/timestamps/recording_timestamps_stats.h"
#include "camera/types/camera_config.h"
#include "camera/types/frontend_payload.h"
#include "camera/types/keyed_list.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/types/ids.h"

namespace quiltra::camera {

// The serialisable state of a group, as the front end receives it.
struct CameraGroupState {
  runtime::CameraGroupIdString id;
  CameraConfigs configs;
  KeyedList<CameraState> cameras;
  bool alive = false;                  // every capture worker runs (readiness not included)
  bool recording_in_progress = false;  // every camera has a recording open
  bool paused = false;                 // at least one camera is paused
};
// {"id", "configs", "cameras", "alive", "recording_in_progress", "paused"}.
void to_json(nlohmann::ordered_json& json, const CameraGroupState& state);

// What is to run once a take that waits for room is finalised. Used on the event loop only; what
// is asked of a take that is never finalised (its finalising failed, or the server ended first)
// never runs.
class LateTakeFinalisation {
 public:
  using Action = std::function<void(const RecordingInfo&)>;
  // Runs `action` with the finalised take's description once it is finalised (at once when it
  // already is).
  void then(Action action);
  void finalised(const RecordingInfo& info);

 private:
  std::optional<RecordingInfo> finalised_;
  std::vector<Action> actions_;
};

// A stopped take: its description and timing statistics; a take whose frame metadata waits for
// room in /dev/shm has no statistics yet, `note` says when it is finalised and `finalisation`
// runs what is to follow it.
struct RecordingResult {
  RecordingInfo info;
  std::optional<RecordingTimestampsStats> stats;
  std::string note;
  std::shared_ptr<LateTakeFinalisation> finalisation;
};

// Camera group id -> the number of the last frame a reader (a websocket connection) took from that
// group. A group the reader has not taken from yet is absent.
using LastFrameNumbers = std::map<runtime::CameraGroupIdString, std::int64_t, std::less<>>;
// The number the reader last took from the group; -1 when none.
std::int64_t last_frame_number_of(const LastFrameNumbers& taken, std::string_view group_id);

// How long a recording start waits for every camera to open its video (a codec probe may take
// 5 s).
inline constexpr double RECORDER_OPEN_WAIT_SECONDS = 15.0;
// How long a recording stop waits for the cameras' end-of-take reports once their frame counts
// no longer move towards the last frame and no report arrives.
inline constexpr double RECORDING_REPORT_WAIT_SECONDS = 5.0;

class CameraGroup : public std::enable_shared_from_this<CameraGroup> {
 public:
  // Checks the settings (ValueError naming the problem; the system stop flag stays clear), then
  // creates the communication record and the camera manager; starts no worker. Any other failure
  // logs "Error creating camera group: ...", releases what was made and is raised again; the
  // system stop flag stays clear.
  // `capture_worker` is the capture workers' body (tests give another).
  static std::shared_ptr<CameraGroup> create(
      const CameraConfigs& camera_configs, runtime::HeartbeatTimestamp heartbeat_timestamp,
      runtime::SharedFlag global_kill_flag, runtime::WorkerRegistry& worker_registry,
      const runtime::WorkerEntry& capture_worker = capture_worker_entry());
  ~CameraGroup();
  CameraGroup(const CameraGroup&) = delete;
  CameraGroup& operator=(const CameraGroup&) = delete;

  CameraGroupIPC ipc;
  CameraConfigs configs;  // group order; the devices' read-back settings once started
  std::unique_ptr<CameraManager> cameras;
  std::optional<CameraGroupSharedMemory> shm;  // set once start has built the rings
  bool started = false;

  const runtime::CameraGroupIdString& id() const { return ipc.group_id; }
  std::vector<runtime::CameraIdString> camera_ids() const;
  // Every camera ready and every capture worker running.
  bool alive() const;
  // Some camera has a recording open.
  bool any_recording_in_progress() const;
  // The group started a recording and has not stopped it (also before the cameras opened their
  // videos).
  bool is_recording() const { return recording_info_.has_value(); }

  // Starts the capture workers, waits for every camera's read-back settings, builds the frame
  // rings from them and hands them to the workers; returns the read-back settings. Removes frame
  // rings left behind by servers that no longer run before building its own.
  boost::asio::awaitable<CameraConfigs> start();
  // Applies the settings of some or all cameras of the group; the others keep theirs. Returns the
  // group's settings afterwards. ValueError for a camera that is not in the group, settings the
  // cameras cannot honour or a group that has not finished starting; RuntimeError naming the
  // cameras whose devices refused their settings (those keep their former ones, the others'
  // new settings stay in place).
  boost::asio::awaitable<CameraConfigs> update_camera_settings(CameraConfigs requested_configs);

  // The first recorded frame is the highest frame count at the pause plus 3. With a microphone
  // (mic_device_index >= 0) its recording starts before the cameras are told to record, so a
  // microphone that fails leaves no video open: the cameras are unpaused and the failure raised.
  // A camera that cannot open its video fails the start the same way (RuntimeError naming it),
  // the other cameras drop theirs. ValueError when this group is already recording.
  boost::asio::awaitable<void> start_recording(RecordingInfo recording_info);
  // Every video ends at the highest frame count at the pause plus 3 (exclusive); then the take is
  // finalised. ValueError when this group is not recording; RuntimeError when the cameras do not
  // pause (the recording goes on) or a camera does not report the end of its video in time
  // (named; the take is not finalised). A take whose cameras wait for room in /dev/shm to hand
  // its frame metadata over (behind an earlier take's, too) is stopped without statistics, the
  // note naming those cameras and the room left there: it is finalised once the metadata
  // arrives, or, when the group or the server ends first, from what the cameras write beside the
  // take as they end; such takes are finalised oldest first. A take whose disk has no room for
  // its tables fails its stop (an OSError saying so) but keeps its frame metadata, here and in
  // the take, and is finalised at the next chance: the group's next stop, its close or the
  // server's orderly end. Takes kept earlier are tried again before this one is finalised.
  boost::asio::awaitable<RecordingResult> stop_recording();
  // Pauses the group, or unpauses it when a camera is paused.
  boost::asio::awaitable<void> pause_unpause(bool await_state_change = true);

  // Camera id -> the newest frame every camera holds (valid until the next call), or null when
  // the group has no valid rings or no common frame yet.
  const FrameRecords* get_latest_frames();
  // The image message of the newest common frame, or none while a camera is not ready or no
  // frame is common. `if_newer_than` does not change the answer. Display sizes pass through to
  // the message builder (which never makes a side smaller than 1 pixel).
  std::optional<FrontendImageMessage> get_latest_frontend_payload(
      std::int64_t if_newer_than, const DisplayImageSizes& display_image_sizes = {});
  // The image message of one frame number, or none while a camera is not ready, when the frame
  // is newer than the newest common frame, or nothing was read. IndexError when a ring has
  // already overwritten that frame.
  std::optional<FrontendImageMessage> get_frontend_payload_by_frame_number(
      std::int64_t frame_number, const DisplayImageSizes& display_image_sizes = {});

  // Stops and finalises a running recording first (failures logged), stops the microphone, ends
  // the capture workers and removes the frame rings. RuntimeError when a capture process survives
  // every signal (the rings then stay).
  boost::asio::awaitable<void> close();
  CameraGroupState to_state() const;

  // Marks the frame rings invalid and removes their names, without ending the workers: for the
  // server's end without a close request, once the workers have ended. Never fails.
  void unlink_shared_memory() noexcept;
  // Once the capture workers have ended (a close, the server's end): finalises, oldest first,
  // every take still waiting for its frame metadata from what reached the queue and the files its
  // cameras left beside it, its sound cut to the take (without all of it, the take keeps its
  // videos and whole sound), and every take kept for lack of room. Runs on the calling thread;
  // never fails. What is to follow the takes it finalised runs at the close, on the event loop.
  void finish_late_takes_after_workers() noexcept;

 private:
  CameraGroup(CameraGroupIPC group_ipc, CameraConfigs camera_configs);

  boost::asio::awaitable<bool> pause_cameras();
  boost::asio::awaitable<bool> unpause_cameras();
  std::int64_t highest_frame_count() const;
  std::int64_t lowest_frame_count() const;
  // Waits until every camera has opened its video or one could not; the cameras that could not
  // (or did not answer in time, which then drop theirs too), in group order.
  boost::asio::awaitable<std::vector<runtime::CameraIdString>> await_recorders();
  // With `keep`, once the microphone has heard its end, the sound is cut to that stretch.
  boost::asio::awaitable<void> stop_audio_recording(
      std::optional<PerfCounterSpan> keep = std::nullopt);
  // Waits for the cameras' reports; the microphone stops once they are in, its sound cut to the
  // real time the videos show.
  boost::asio::awaitable<RecordingResult> finalize_recording();
  // Writes a complete take's files off the event loop; a take whose disk has no room for them
  // is kept to be tried again (see stop_recording).
  boost::asio::awaitable<RecordingResult> finalize_reports(RecordingReports& reports,
                                                           const std::string& group_file_tag,
                                                           const CameraConfigs& camera_configs);
  // Takes every report the queue holds: those of a late take go to it, the others to `stopping`
  // (which drops reports of other takes), or are dropped when no take is being stopped. How many
  // went to `stopping`.
  std::size_t take_reports(RecordingReports* stopping);
  // Finalises the late takes once their cameras have handed everything over through the queue;
  // leaves them to finish_late_takes_after_workers when the group or the system stops first.
  boost::asio::awaitable<void> finalize_late_takes();
  // Tries again the takes kept for lack of room, oldest first, off the event loop.
  boost::asio::awaitable<void> retry_kept_takes();

  // A stopped take not finalised yet: its cameras still wait for room in /dev/shm to hand over
  // its frame metadata, or its disk had no room for its tables.
  struct LateTake {
    RecordingInfo recording_info;  // as the cameras know it
    RecordingReports reports;
    std::string recording_name;
    std::string group_file_tag;
    CameraConfigs configs;
    // The take's sound, heard to the stop and written when the take is finalised.
    std::unique_ptr<AudioInputBackend> audio_backend;
    std::unique_ptr<AudioRecorder> audio_recorder;
    std::shared_ptr<LateTakeFinalisation> finalisation;
    // Set once its metadata is all there: the take's files, kept while its disk has no room.
    std::optional<RecordingFinalizer> finalizer;
    // Frame metadata files in the take whose content this take holds, removed once finalised.
    std::vector<std::filesystem::path> metadata_files;
    bool finalising = false;  // its files are being written off the loop
  };
  enum class Written { FINALISED, KEPT, FAILED };
  // Writes the take's sound (cut to the take when its frame metadata is all there, else whole)
  // and, with all its metadata, its files. KEPT when its disk had no room for them: its frame
  // metadata is then left in the take as well. Blocking; never fails.
  Written write_late_take(LateTake& take) noexcept;
  // Leaves the take where it was KEPT, else removes it; what is to follow a finalised take runs
  // now when `on_loop`, else at the close.
  void settle(std::list<LateTake>::iterator take, Written written, bool on_loop);
  // Writes the frame metadata of a take kept for lack of room into the take, beside its videos
  // (what it cannot write stays with the server alone, logged). Blocking; never fails.
  void keep_frame_metadata(LateTake& take) noexcept;

  std::list<LateTake> late_takes_;      // oldest first
  bool finalizing_late_takes_ = false;  // finalize_late_takes runs
  // The reports of the take being stopped, while its stop waits for them: a piece polled meanwhile
  // by the late takes' loop goes there, not away.
  RecordingReports* stopping_reports_ = nullptr;
  // Takes finalised off the loop whose followers have not run yet.
  std::vector<std::pair<std::shared_ptr<LateTakeFinalisation>, RecordingInfo>> finalised_;

  std::unique_ptr<AudioInputBackend> audio_backend_;
  std::unique_ptr<AudioRecorder> audio_recorder_;
  std::optional<RecordingInfo> recording_info_;  // the take this group started and has not stopped
  std::optional<CameraGroupState> closing_state_;  // the state shown while the cameras end
  bool cameras_closing_ = false;  // the capture workers are being ended
  FrameRecords frame_records_;  // reused by reads of one frame number
  boost::asio::thread_pool blocking_work_{1};
};

}  // namespace quiltra::camera
