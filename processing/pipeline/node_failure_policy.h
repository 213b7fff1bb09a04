#pragma once
// What a node body does with a failure, one helper per policy. Each runs the body and applies the
// policy to an exception that escapes it.
//
// Behind them stands the worker wrapper: an exception that escapes a body sets the global stop
// flag, and a worker process that exits non-zero without its mark makes the registry stop the
// server. A body that must fail alone therefore ends normally after reporting.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "processing/pipeline/pipeline_ipc.h"

namespace quiltra::processing {

// "{type name}: {message}", the detail of a failed progress record.
std::string failure_detail(const std::exception& error);

// Live camera, inference and aggregator nodes: log "Exception in {node_name}: {message}" with the
// trace, kill_everything and raise the failure again. The whole system stops. A message larger
// than its topic's queue (MessageTooLargeError) comes from the pipeline's settings instead: it
// ends only this pipeline, like end_live_pipeline.
void run_live_node_body(const PipelineIPC& ipc, std::string_view node_name,
                        const std::function<void()>& body);

// What the pipeline's settings make impossible here (a tracker that cannot be built or rebuilt,
// too many out-of-memory failures): log the error and shutdown_pipeline; the body then ends
// normally. Other pipelines and the server run on; the pipeline counts as not alive.
void end_live_pipeline(const PipelineIPC& ipc, std::string_view message);

// The live ChArUco recorder: log "{node_name} crashed" with the trace, run `on_crash` (writing out
// a partly filled buffer; its own failure is logged) and end normally. No flag is set.
void run_recorder_node_body(std::string_view node_name, const std::function<void()>& body,
                            const std::function<void()>& on_crash);

// Recorded-video nodes and the recorded-video aggregation node: report the failure detail (a
// failed progress record), shutdown_pipeline, end normally. Only this pipeline stops.
void run_posthoc_node_body(const PipelineIPC& ipc, const std::function<void()>& body,
                           const std::function<void(const std::string& detail)>& report_failure);

// Synchronisation jobs: report the failure detail (the job's result and a failed progress record)
// and end normally. No flag is set.
void run_job_body(const std::function<void()>& body,
                  const std::function<void(const std::string& detail)>& report_failure);

}  // namespace quiltra::processing
