/*
 * Takes camera images through a tree of stages: each stage picks a box, smooths it, crops, runs
 * its keypoint detectors on the crop and hands crop and merged points to its children. One image
 * goes through run_on, while run_batch moves all cameras forward step by step so that a batched
 * session gets them in one call. Both paths fill a CameraWork per camera and share
 * smooth_and_crop, take_keypoints and finish. What a frame leaves for the next travels in the
 * StageState passed in and returned, while the stage itself keeps detector instances, some of them
 * per camera, and a worker pool. run_camera needs prepare_cameras to have made that camera's
 * instances first.
 */
#include "tracking/tracker/detection_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

// The static object outlives every call, so CameraWork::previous may point at it when a camera or
// child has no earlier state.
const StageState& fresh_state() {
  static const StageState fresh;
  return fresh;
}

// Returns a reference so that take_keypoints can choose between this and the previous state
// without copying either.
const KeypointSmoothingState& fresh_filter_state() {
  static const KeypointSmoothingState fresh;
  return fresh;
}

bool has_pixels(const cv::Mat& image) { return image.rows > 0 && image.cols > 0; }

// Null when there is no session or it is of another kind, since dynamic_cast passes a null pointer
// through. Callers use the result to choose between the batched and the one-camera path.
BatchedInferenceSession* batched_session(const std::shared_ptr<Session>& session) {
  return dynamic_cast<BatchedInferenceSession*>(session.get());
}

Tensor take_tensor(Preprocessed& preprocessed, std::string_view detector_type) {
  auto* tensor = std::get_if<Tensor>(&preprocessed.input);
  if (tensor == nullptr) {
    throw TypeError(fmt::format(
        "Detector '{}' runs on a batched session but its preprocess did not give a tensor",
        detector_type));
  }
  // Moves only the tensor out. The metadata beside it stays in `preprocessed`, where postprocess
  // reads it after the inference.
  return std::move(*tensor);
}

// Records the time since `t0` under "<stage>.<section>" when the context carries a timer.
void record(const DetectionContext* context, const std::string& stage, const char* section,
            double t0) {
  if (context != nullptr && context->timings != nullptr) {
    context->timings->stop(fmt::format("{}.{}", stage, section), t0);
  }
}

// Waits for every future, then raises the first failure.
template <class T>
std::vector<T> gather(std::vector<std::future<T>>& futures) {
  // Results keep the order of the futures, not the order in which tasks end, so callers can match
  // result k to the k-th task they submitted.
  std::vector<T> results;
  std::exception_ptr failure;
  for (auto& future : futures) {
    try {
      results.push_back(future.get());
    } catch (...) {
      // Goes on to the remaining futures after a failure, because the tasks may use the caller's
      // detectors and locals, which must not go away while a task still runs.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

// The counterpart of gather for tasks without a result, as a vector<void> cannot exist. It too
// waits for every task before it throws, which run_keypoints_per_camera needs because its tasks
// write into the caller's works.
void gather_void(std::vector<std::future<void>>& futures) {
  std::exception_ptr failure;
  for (auto& future : futures) {
    try {
      future.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Everything one camera's pass through the stage produces before it becomes an observation.
struct DetectionStage::CameraWork {
  std::string camera_id;
  cv::Mat image;
  // Borrowed from the caller or from fresh_state(), so the state passed in must outlive the pass.
  // It is read only; changes go into the fields below.
  const StageState* previous = nullptr;
  const Keypoints* parent_keypoints = nullptr;
  std::int64_t frame_number = 0;

  // Boxes are in the coordinates of `image`. All of them end up in the observation, but only the
  // first one steers the smoothing and the crop.
  std::vector<BoundingBox> boxes;
  bool detector_ran = false;
  BBoxSmoothingState box_state;
  // Empty means that the crop is the whole image, and then keypoints need no shift back.
  std::optional<BoundingBox> crop_box;
  cv::Mat crop;

  // This and the next three vectors hold one slot per keypoint detector, in the stage's order.
  // They are sized before any detector runs, since take_keypoints assigns by index.
  std::vector<Keypoints> filtered;
  std::vector<KeypointSmoothingState> filter_states;
  std::vector<std::int64_t> misses;
  std::vector<std::int64_t> resets;
};

// Builds the stage and, by recursion, its children against the same session map. Each level
// validates its own config before it builds anything.
std::unique_ptr<DetectionStage> DetectionStage::create(const DetectionStageConfig& config,
                                                       const SessionMap& sessions) {
  config.validate();
  auto stage = std::make_unique<DetectionStage>();
  stage->name = config.name;
  if (config.object_detector) {
    stage->object_detector = build_object_detector(config.object_detector, sessions);
  }
  for (const auto& detector : config.keypoint_detectors) {
    stage->keypoint_detectors.push_back(build_keypoint_detector(detector, sessions));
    // The factory is kept next to the built detector under the same index, so that camera_detector
    // can later make further instances of the same kind.
    stage->keypoint_factories_.push_back(
        KEYPOINT_DETECTOR_REGISTRY().lookup(detector->detector_type()).create);
  }
  // One instance map per detector, empty until camera_detector fills it. The size must match
  // keypoint_detectors, as the maps are indexed without a check.
  stage->per_camera_detectors_.resize(config.keypoint_detectors.size());
  for (const auto& child : config.children) stage->children.push_back(create(child, sessions));
  stage->bbox_policy = BBoxPolicy::from_config(config.bbox_policy);
  if (config.bbox_smoothing) stage->bbox_smoothing_alpha = config.bbox_smoothing->alpha;
  if (config.keypoint_smoothing)
    stage->keypoint_filter = make_keypoint_filter(*config.keypoint_smoothing);
  stage->keypoint_reset_policy = KeypointResetPolicy::from_config(config.keypoint_reset_policy);
  return stage;
}

DetectionStage::~DetectionStage() = default;

// Step 1 on the calling thread: whole image, no box for an empty image, detection or prediction.
void DetectionStage::select_box(CameraWork& work, const DetectionContext* context) {
  const StageState& previous = *work.previous;
  // Copied before any return below, so that a frame without a detection still hands on the earlier
  // box state.
  work.box_state = previous.bbox_state;
  if (!object_detector) {
    // A stage without an object detector reports the whole image as its box, with detector_ran
    // left false.
    work.boxes = {BoundingBox::full_image(work.image.rows, work.image.cols)};
    return;
  }
  // An empty image leaves the boxes empty and the last detection frame unchanged, so the policy
  // judges the next frame as if this one had not tried.
  if (!has_pixels(work.image)) return;
  if (bbox_policy.should_redetect(work.frame_number, previous)) {
    work.boxes = object_detector->detect(work.image, context, work.parent_keypoints);
    work.box_state.last_detection_frame = work.frame_number;
    // Both older boxes are dropped before the result is looked at. A detection that finds nothing
    // thus leaves no box from an earlier frame in these two fields.
    work.box_state.keypoint_tracked_bbox.reset();
    work.box_state.last_detected_bbox.reset();
    if (!work.boxes.empty()) work.box_state.last_detected_bbox = work.boxes.front();
    work.detector_ran = true;
    return;
  }
  if (auto predicted = bbox_policy.predict_bbox(previous)) work.boxes = {*predicted};
}

// Steps 2 and 3: smoothing of the first box and the crop.
void DetectionStage::smooth_and_crop(CameraWork& work) const {
  // Stays empty when step 1 gave no box. The smoothing state is then handed on as it is and the
  // crop falls back to the whole image.
  std::optional<BoundingBox> smoothed;
  if (!work.boxes.empty()) {
    const BoundingBox& raw = work.boxes.front();
    if (bbox_smoothing_alpha) {
      auto [box, state] = apply_bbox_ema(raw, work.box_state, *bbox_smoothing_alpha);
      smoothed = box;
      work.box_state = std::move(state);
    } else {
      smoothed = raw;
      // Without smoothing the raw box is stored as the smoothed one, so the field follows the
      // latest box in either mode.
      work.box_state.smooth_bbox = raw;
    }
  }
  if (smoothed) {
    // The smoothed box may reach past the image, so it is clipped before the crop. The clipped box
    // is kept because take_keypoints needs its corner to move points back.
    work.crop_box = smoothed->clipped(work.image.rows, work.image.cols);
    work.crop = work.crop_box->to_crop(work.image);
  } else {
    work.crop = work.image;
  }
}

// Steps 4 to 6 for one detector's raw result (in crop coordinates).
void DetectionStage::take_keypoints(CameraWork& work, std::size_t i, Keypoints raw,
                                    KeypointDetector& instance) const {
  if (work.crop_box) {
    // Shifts by whole pixels: with x1 = 120.7 and y1 = 40.2 a point at (10, 5) in the crop becomes
    // (130, 45) in the image. Smoothing below then works in image coordinates, where a moving crop
    // does not look like moving points.
    raw = raw.translated(std::trunc(work.crop_box->x1), std::trunc(work.crop_box->y1));
  }
  const StageState& previous = *work.previous;
  // A state that has fewer entries than there are detectors, such as one from before a detector
  // was added, counts from zero.
  std::int64_t misses = i < previous.consecutive_misses.size() ? previous.consecutive_misses[i] : 0;
  std::int64_t resets = i < previous.consecutive_resets.size() ? previous.consecutive_resets[i] : 0;
  // One valid point is enough to clear both counters. `resets` therefore counts the resets since
  // points were last found, which lets the policy take earlier fruitless resets into account.
  if (raw.n_valid() == 0) {
    ++misses;
  } else {
    misses = 0;
    resets = 0;
  }
  // If misses was 4 and this frame has no valid point, the policy sees 5. When it asks for a
  // reset, misses goes back to 0 and resets rises by one, so the next reset needs a new run of
  // misses.
  if (keypoint_reset_policy.should_reset(misses, resets)) {
    instance.reset_temporal_state();
    misses = 0;
    ++resets;
  }
  work.misses[i] = misses;
  work.resets[i] = resets;
  // A state made for another point count (another board, another detector) starts afresh.
  const KeypointSmoothingState& filter_state =
      i < previous.keypoint_states.size() &&
              filter_state_fits(previous.keypoint_states[i], raw.n_points())
          ? previous.keypoint_states[i]
          : fresh_filter_state();
  if (keypoint_filter) {
    auto [points, state] = keypoint_filter->smooth(raw, filter_state, 1.0);
    work.filtered[i] = std::move(points);
    work.filter_states[i] = std::move(state);
  } else {
    work.filtered[i] = std::move(raw);
    // With no filter the state is passed on untouched, so each detector's slot is filled either
    // way.
    work.filter_states[i] = filter_state;
  }
}

// Steps 7, 8 and 10 (children are added by the caller).
std::pair<StageObservation, StageState> DetectionStage::finish(CameraWork& work) const {
  // Stays empty for a stage without keypoint detectors, and its children then receive a null
  // pointer instead of points.
  std::optional<Keypoints> merged;
  if (!keypoint_detectors.empty()) merged = Keypoints::concatenate(work.filtered);
  if (bbox_policy.keypoint_bbox_expansion && merged) {
    // The tracked box is replaced only when the points yield one. Otherwise box_state keeps what
    // step 1 left there: nothing after a detection, the previous box after a prediction.
    if (auto tracked = predict_bbox_from_keypoints(*merged, *bbox_policy.keypoint_bbox_expansion,
                                                   bbox_policy.keypoint_bbox_min_visibility)) {
      work.box_state.keypoint_tracked_bbox = *tracked;
    }
  }
  StageObservation observation;
  observation.name = name;
  observation.bounding_boxes = std::move(work.boxes);
  // Copied, not moved, because the same points go into the new state below, where the children
  // also read them.
  observation.keypoints = merged;
  observation.detector_ran = work.detector_ran;
  StageState state;
  state.bbox_state = std::move(work.box_state);
  state.keypoint_states = std::move(work.filter_states);
  state.last_keypoints = std::move(merged);
  state.consecutive_misses = std::move(work.misses);
  state.consecutive_resets = std::move(work.resets);
  return {std::move(observation), std::move(state)};
}

// Uses the stage's own keypoint detectors, so any temporal state they hold is shared by all calls
// made this way.
std::pair<StageObservation, StageState> DetectionStage::run(const cv::Mat& image,
                                                            const StageState& state,
                                                            const Keypoints* parent_keypoints,
                                                            const DetectionContext* context,
                                                            CameraThreadPool* threads) {
  return run_on(nullptr, image, state, parent_keypoints, context, threads);
}

// Runs on the instances kept for `camera_id` at every level of the tree. The object detector is
// still the stage's single one, whichever camera calls.
std::pair<StageObservation, StageState> DetectionStage::run_camera(
    const std::string& camera_id, const cv::Mat& image, const StageState& state,
    const Keypoints* parent_keypoints, const DetectionContext* context, CameraThreadPool* threads) {
  return run_on(&camera_id, image, state, parent_keypoints, context, threads);
}

// Makes the instances for every camera and every child stage ahead of time. run_on only looks them
// up, so the maps do not change while cameras are being run. Cameras already known keep their
// instances; call it again when a camera is added and after close() or reset_temporal_state(),
// which empty the maps.
void DetectionStage::prepare_cameras(const OrderedMap<cv::Mat>& images) {
  for (std::size_t i = 0; i < keypoint_detectors.size(); ++i) {
    for (const auto& [camera_id, image] : images) camera_detector(i, camera_id);
  }
  for (const auto& child : children) child->prepare_cameras(images);
}

// Finds or makes the instance for one camera, from the config and session of the stage's own
// detector. It may insert into the map, so it must not run at the same time as another use of the
// same map.
KeypointDetector& DetectionStage::camera_detector(std::size_t i, const std::string& camera_id) {
  auto& instances = per_camera_detectors_[i];
  auto found = instances.find(camera_id);
  if (found == instances.end()) {
    found = instances
                .emplace(camera_id, keypoint_factories_[i](keypoint_detectors[i]->config(),
                                                           keypoint_detectors[i]->session()))
                .first;
  }
  return *found->second;
}

// True as soon as one detector anywhere in this subtree has a batched session, even if the others
// do not.
bool DetectionStage::runs_batched() const {
  if (object_detector && batched_session(object_detector->session()) != nullptr) return true;
  for (const auto& detector : keypoint_detectors) {
    if (batched_session(detector->session()) != nullptr) return true;
  }
  return std::any_of(children.begin(), children.end(),
                     [](const auto& child) { return child->runs_batched(); });
}

// Without `camera_id` on the stage's own detector instances, with it on that camera's.
std::pair<StageObservation, StageState> DetectionStage::run_on(
    const std::string* camera_id, const cv::Mat& image, const StageState& state,
    const Keypoints* parent_keypoints, const DetectionContext* context, CameraThreadPool* threads) {
  const std::size_t n = keypoint_detectors.size();
  CameraWork work;
  work.image = image;
  work.previous = &state;
  work.parent_keypoints = parent_keypoints;
  work.frame_number = context != nullptr ? context->frame_number : 0;
  work.filtered.resize(n);
  work.filter_states.resize(n);
  work.misses.resize(n);
  work.resets.resize(n);
  select_box(work, context);
  smooth_and_crop(work);
  for (std::size_t i = 0; i < n; ++i) {
    // at() throws for a camera that prepare_cameras has not seen; nothing is made here, because
    // other cameras may be reading the same map.
    KeypointDetector& detector =
        camera_id != nullptr ? *per_camera_detectors_[i].at(*camera_id) : *keypoint_detectors[i];
    // An empty crop skips the detector but still goes through take_keypoints, which has to fill
    // slot i of the counters and the filter state.
    Keypoints raw = has_pixels(work.crop) ? detector.detect(work.crop, context)
                                          : Keypoints::empty(detector.point_names());
    take_keypoints(work, i, std::move(raw), detector);
  }
  const cv::Mat crop = work.crop;
  auto [observation, new_state] = finish(work);
  // Points into new_state, which must stay in place until all children have run. It is moved out
  // only in the return.
  const Keypoints* merged = new_state.last_keypoints ? &*new_state.last_keypoints : nullptr;
  // The children read only the crop and the merged points, each on detectors of its own.
  std::vector<std::pair<StageObservation, StageState>> results(children.size());
  // Each child writes its own element of `results`, which has its full size beforehand, so the
  // children need no lock even when they run side by side.
  auto run_child = [&](std::size_t c) {
    const StageState* child_state = state.child_states.get(children[c]->name);
    results[c] =
        children[c]->run_on(camera_id, crop, child_state != nullptr ? *child_state : fresh_state(),
                            merged, context, threads);
  };
  if (threads != nullptr) {
    // The run returns or throws only after every child has ended, so the references captured by
    // run_child stay valid. This thread takes children too, which keeps nested runs from stalling
    // when all pool threads are busy.
    threads->run(children.size(), run_child);
  } else {
    for (std::size_t c = 0; c < children.size(); ++c) run_child(c);
  }
  // Appended after the run and in the order of `children`, so the output does not depend on which
  // child ended first.
  for (std::size_t c = 0; c < children.size(); ++c) {
    observation.children.append_new(children[c]->name, std::move(results[c].first));
    new_state.child_states.append_new(children[c]->name, std::move(results[c].second));
  }
  return {std::move(observation), std::move(new_state)};
}

// Made on first use, and `threads` counts only then: if the first batch has 2 cameras and a later
// one 6, the pool keeps the size asked for with 2 until close() drops it.
WorkerPool& DetectionStage::pool(std::size_t threads) {
  if (!pool_) pool_ = std::make_unique<WorkerPool>(std::max<std::size_t>(threads, 1));
  return *pool_;
}

// Step 1 with an object detector on a batched session: one due camera makes every camera detect.
void DetectionStage::select_boxes_batched(std::vector<CameraWork>& works,
                                          const DetectionContext* context,
                                          BatchedInferenceSession& session) {
  bool due = false;
  for (const auto& work : works)
    due = due || bbox_policy.should_redetect(work.frame_number, *work.previous);
  // No camera is due, so there is no inference and every camera goes on with its predicted box, if
  // the policy gives one.
  if (!due) {
    for (auto& work : works) {
      work.box_state = work.previous->bbox_state;
      if (auto predicted = bbox_policy.predict_bbox(*work.previous)) work.boxes = {*predicted};
    }
    return;
  }
  // The pointers stay valid because `works` is not resized. The order of this list ties together
  // futures, inputs and tensors below.
  std::vector<CameraWork*> with_pixels;
  for (auto& work : works) {
    // The detection is noted for every camera, also for one whose image is empty. That keeps the
    // cameras on the same detection frame, whereas select_box leaves an empty image's state alone.
    work.box_state = work.previous->bbox_state;
    work.box_state.last_detection_frame = work.frame_number;
    work.box_state.keypoint_tracked_bbox.reset();
    work.box_state.last_detected_bbox.reset();
    work.detector_ran = true;
    if (has_pixels(work.image)) with_pixels.push_back(&work);
  }
  if (with_pixels.empty()) return;
  double t0 = ProcessingTimer::start();
  std::vector<std::future<Preprocessed>> futures;
  for (CameraWork* work : with_pixels) {
    // The lambda copies the cv::Mat header, which shares the pixels. All tasks use the one object
    // detector, so its preprocess has to bear being called from several threads at once.
    futures.push_back(pool(works.size()).submit([this, image = work->image] {
      return object_detector->preprocess(image);
    }));
  }
  std::vector<Preprocessed> inputs = gather(futures);
  record(context, name, "obj_preprocess", t0);
  OrderedMap<Tensor> tensors;
  for (std::size_t k = 0; k < with_pixels.size(); ++k) {
    tensors.append_new(with_pixels[k]->camera_id,
                       take_tensor(inputs[k], object_detector->config()->detector_type()));
  }
  t0 = ProcessingTimer::start();
  const auto outputs =
      session.run_batched(object_detector->config()->model_name().value_or(""), tensors);
  record(context, name, "obj_infer", t0);
  for (std::size_t k = 0; k < with_pixels.size(); ++k) {
    CameraWork& work = *with_pixels[k];
    // Outputs are looked up by camera id, metadata by position k; both lead to the same camera
    // because inputs follow with_pixels.
    work.boxes = object_detector->postprocess(outputs.at(work.camera_id), inputs[k].metadata);
    if (!work.boxes.empty()) work.box_state.last_detected_bbox = work.boxes.front();
  }
}

// Step 3 for a keypoint detector on a batched session: one inference for all cameras' crops.
void DetectionStage::run_keypoints_batched(std::vector<CameraWork>& works, std::size_t i,
                                           const DetectionContext* context,
                                           BatchedInferenceSession& session) {
  KeypointDetector& detector = *keypoint_detectors[i];
  std::vector<CameraWork*> with_pixels;
  for (auto& work : works) {
    if (has_pixels(work.crop)) with_pixels.push_back(&work);
  }
  double t0 = ProcessingTimer::start();
  std::vector<std::future<Preprocessed>> futures;
  for (CameraWork* work : with_pixels) {
    futures.push_back(pool(works.size()).submit([&detector, crop = work->crop] {
      return detector.preprocess(crop);
    }));
  }
  std::vector<Preprocessed> inputs = gather(futures);
  record(context, name, "kp_preprocess", t0);
  t0 = ProcessingTimer::start();
  OrderedMap<std::vector<Tensor>> outputs;
  // With no pixels in any crop the session is not called. `outputs` stays empty, and the loop
  // below does not look into it, as it tests the same crops.
  if (!with_pixels.empty()) {
    OrderedMap<Tensor> tensors;
    for (std::size_t k = 0; k < with_pixels.size(); ++k) {
      tensors.append_new(with_pixels[k]->camera_id,
                         take_tensor(inputs[k], detector.config()->detector_type()));
    }
    outputs = session.run_batched(detector.config()->model_name().value_or(""), tensors);
  }
  record(context, name, "kp_infer", t0);
  // Moves on only for cameras with pixels, in step with with_pixels. For cameras A, B and C with
  // B's crop empty, A takes inputs[0] and C takes inputs[1].
  std::size_t k = 0;
  for (auto& work : works) {
    Keypoints raw = has_pixels(work.crop)
                        ? detector.postprocess(outputs.at(work.camera_id), inputs[k++].metadata)
                        : Keypoints::empty(detector.point_names());
    take_keypoints(work, i, std::move(raw), detector);
  }
}

// Step 3 for any other keypoint detector: one task per camera on its own detector instance.
void DetectionStage::run_keypoints_per_camera(std::vector<CameraWork>& works, std::size_t i,
                                              const DetectionContext* context) {
  std::vector<std::future<void>> futures;
  for (auto& work : works) {
    // Looked up on the calling thread, before the task is submitted, since a new camera inserts
    // into the map. The tasks then only use their own instance.
    KeypointDetector* instance = &camera_detector(i, work.camera_id);
    // `work` is captured by reference and outlives the task because gather_void waits below. Each
    // task writes only to its own camera's work, so the tasks share no slot.
    futures.push_back(pool(works.size()).submit([this, &work, i, instance, context] {
      Keypoints raw = has_pixels(work.crop) ? instance->detect(work.crop, context)
                                            : Keypoints::empty(instance->point_names());
      take_keypoints(work, i, std::move(raw), *instance);
    }));
  }
  gather_void(futures);
}

std::pair<OrderedMap<StageObservation>, OrderedMap<StageState>> DetectionStage::run_batch(
    const OrderedMap<cv::Mat>& images, const OrderedMap<const StageState*>& states,
    const DetectionContext* context, const OrderedMap<const Keypoints*>* parent_keypoints_per_cam) {
  const std::size_t n = keypoint_detectors.size();
  // Sized once and not grown afterwards, since the batched steps and the tasks hold pointers and
  // references to the elements.
  std::vector<CameraWork> works(images.size());
  std::size_t c = 0;
  for (const auto& [camera_id, image] : images) {
    CameraWork& work = works[c++];
    work.camera_id = camera_id;
    work.image = image;
    const StageState* const* previous = states.get(camera_id);
    // A camera missing from `states` and one listed with a null pointer both start from the fresh
    // state.
    work.previous = previous != nullptr && *previous != nullptr ? *previous : &fresh_state();
    if (parent_keypoints_per_cam != nullptr) {
      if (const auto* parent = parent_keypoints_per_cam->get(camera_id))
        work.parent_keypoints = *parent;
    }
    work.frame_number = context != nullptr ? context->frame_number : 0;
    work.filtered.resize(n);
    work.filter_states.resize(n);
    work.misses.resize(n);
    work.resets.resize(n);
  }

  BatchedInferenceSession* object_session =
      object_detector ? batched_session(object_detector->session()) : nullptr;
  if (object_session != nullptr) {
    select_boxes_batched(works, context, *object_session);
  } else {
    // Without a batched session the cameras take their turns on the calling thread, each deciding
    // for itself whether a detection is due.
    for (auto& work : works) select_box(work, context);
  }
  for (auto& work : works) smooth_and_crop(work);
  for (std::size_t i = 0; i < n; ++i) {
    // Chosen per detector, so one stage may mix both kinds. The detectors run one after another,
    // each over all cameras.
    if (auto* session = batched_session(keypoint_detectors[i]->session())) {
      run_keypoints_batched(works, i, context, *session);
    } else {
      run_keypoints_per_camera(works, i, context);
    }
  }

  OrderedMap<StageObservation> observations;
  OrderedMap<StageState> new_states;
  OrderedMap<cv::Mat> crops;
  for (auto& work : works) {
    crops.append_new(work.camera_id, work.crop);
    auto [observation, state] = finish(work);
    observations.append_new(work.camera_id, std::move(observation));
    new_states.append_new(work.camera_id, std::move(state));
  }
  // Starts only when new_states holds every camera, because `merged` keeps pointers to the points
  // inside it. The loop adds child states to those entries but no further cameras.
  for (const auto& child : children) {
    OrderedMap<const StageState*> child_states;
    OrderedMap<const Keypoints*> merged;
    for (const auto& work : works) {
      const StageState& state = new_states.at(work.camera_id);
      merged.append_new(work.camera_id, state.last_keypoints ? &*state.last_keypoints : nullptr);
      // Taken from the previous frame's state, not the new one. A child without an entry there is
      // left out of the map, and its run_batch falls back to the fresh state.
      if (const StageState* child_state = work.previous->child_states.get(child->name)) {
        child_states.append_new(work.camera_id, child_state);
      }
    }
    auto [child_observations, child_new_states] =
        child->run_batch(crops, child_states, context, &merged);
    for (auto& [camera_id, observation] : observations) {
      // at() finds an entry for each camera because `crops` lists them all, also those with an
      // empty crop, and run_batch returns one result per image.
      observation.children.append_new(child->name, std::move(child_observations.at(camera_id)));
      new_states.at(camera_id).child_states.append_new(child->name,
                                                       std::move(child_new_states.at(camera_id)));
    }
  }
  return {std::move(observations), std::move(new_states)};
}

void DetectionStage::close() {
  if (object_detector) object_detector->close();
  for (auto& detector : keypoint_detectors) detector->close();
  for (auto& instances : per_camera_detectors_) {
    for (auto& [camera_id, instance] : instances) instance->close();
    // Dropped as well as closed, so that a later use makes new instances through camera_detector.
    instances.clear();
  }
  pool_.reset();  // waits for running tasks
  for (auto& child : children) child->close();
}

// Clears what the detectors remember, not the StageState values: boxes, counters and filter states
// belong to the caller, who has to pass fresh states for a full restart.
void DetectionStage::reset_temporal_state() {
  if (object_detector) object_detector->reset_temporal_state();
  for (auto& detector : keypoint_detectors) detector->reset_temporal_state();
  for (auto& instances : per_camera_detectors_) {
    // The stage's own detectors are reset in place, but the per-camera ones are closed and
    // removed. run_batch makes them again as needed, while run_camera needs another
    // prepare_cameras first.
    for (auto& [camera_id, instance] : instances) instance->close();
    instances.clear();
  }
  for (auto& child : children) child->reset_temporal_state();
}

}  // namespace quiltra::tracking
