#pragma once
// The keypoint tracking library's public surface: data types, schema and mapping readers,
// configuration records, detector contract and registries, sessions and their errors, the tracker
// runtime with its state records, and the processing timer.

#include "tracking/core/config/tracker_config.h"
#include "tracking/core/data_primitives/bounding_box.h"
#include "tracking/core/data_primitives/detection_context.h"
#include "tracking/core/data_primitives/keypoints.h"
#include "tracking/core/data_primitives/observation.h"
#include "tracking/core/data_primitives/processing_timer.h"
#include "tracking/core/detectors/detector.h"
#include "tracking/core/detectors/detector_registry.h"
#include "tracking/core/detectors/keypoint_bbox_detector.h"
#include "tracking/core/io/data_store.h"
#include "tracking/core/io/keypoint_schema.h"
#include "tracking/core/io/tracker_mapping.h"
#include "tracking/core/sessions/execution_provider.h"
#include "tracking/core/sessions/model_cache.h"
#include "tracking/core/sessions/session.h"
#include "tracking/core/temporal_processing/bbox_policy.h"
#include "tracking/core/temporal_processing/keypoint_filters.h"
#include "tracking/core/temporal_processing/keypoint_reset_policy.h"
#include "tracking/core/temporal_processing/temporal_config.h"
#include "tracking/core/temporal_processing/tracker_state.h"
#include "tracking/core/tracker/tracker.h"
