#pragma once
// Test support: a websocket client of the server under test (node's `ws`) that keeps every
// recorded-video progress message, so a process test follows a pipeline to its end.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "source_dir.h"

namespace quiltra::server {

inline constexpr const char* PROGRESS_CLIENT = R"js(
const [modules, out] = process.argv.slice(2);
const WebSocket = require(modules + '/ws');
const fs = require('fs');
const ws = new WebSocket('ws://localhost:53117/websocket/connect');
ws.on('open', () => fs.appendFileSync(out, '{"connected": true}\n'));
ws.on('message', (data, isBinary) => {
  if (isBinary) return;
  let message;
  try { message = JSON.parse(data.toString()); } catch (e) { return; }
  if (message.message_type === 'posthoc_progress') fs.appendFileSync(out, JSON.stringify(message) + '\n');
});
ws.on('close', () => fs.appendFileSync(out, '{"closed": true}\n'));
)js";

// A websocket client of the server that keeps every recorded-video progress message, one JSON
// object a line in a file.
class ProgressListener {
 public:
  explicit ProgressListener(const std::filesystem::path& folder)
      : script_(folder / "progress_client.js"), out_(folder / "progress.jsonl") {
    std::ofstream(script_) << PROGRESS_CLIENT;
    const std::vector<std::string> argv = {"node", script_.string(),
                                           QUILTRA_SOURCE_DIR "/third_party/node/node_modules",
                                           out_.string()};
    client_.emplace(runtime::Subprocess::spawn(argv));
  }

  std::vector<nlohmann::ordered_json> messages() const {
    std::vector<nlohmann::ordered_json> found;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      try {
        found.push_back(nlohmann::ordered_json::parse(line));
      } catch (const std::exception&) {  // a line still being written
      }
    }
    return found;
  }

  bool wait_until_connected() const {
    return poll_until(
        [&] {
          for (const auto& message : messages())
            if (message.contains("connected")) return true;
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200));
  }

  // The pipeline's progress messages up to its "complete" or "failed" one (or what came within
  // `limit`).
  std::vector<nlohmann::ordered_json> until_end(
      const std::string& pipeline_id,
      std::chrono::seconds limit = std::chrono::seconds(300)) const {
    std::vector<nlohmann::ordered_json> of_pipeline;
    poll_until(
        [&] {
          of_pipeline.clear();
          for (auto& message : messages()) {
            if (message.value("pipeline_id", "") != pipeline_id) continue;
            of_pipeline.push_back(message);
            if (message["phase"] == "complete" || message["phase"] == "failed") return true;
          }
          return false;
        },
        limit, std::chrono::milliseconds(200));
    return of_pipeline;
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path out_;
  std::optional<runtime::Subprocess> client_;
};

inline std::string last_phase(const std::vector<nlohmann::ordered_json>& progress) {
  return progress.empty() ? "(no progress)"
                          : progress.back()["phase"].get<std::string>() + ": " +
                                progress.back().value("detail", nlohmann::ordered_json()).dump();
}

}  // namespace quiltra::server
