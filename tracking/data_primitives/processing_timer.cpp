/*
 * Adds up elapsed time per named section and formats the totals as a table. Direct measurements
 * and start/stop pairs both end in record, which keeps one entry per name in order of first use.
 * The report sorts a copy, so that order is left intact.
 */
#include "tracking/data_primitives/processing_timer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quiltra::tracking {

void ProcessingTimer::record(std::string_view section, double elapsed_s) {
  auto found = std::find_if(sections_.begin(), sections_.end(),
                            [&](const Section& s) { return s.name == section; });
  if (found == sections_.end()) {
    sections_.push_back(Section{std::string(section), 0.0, 0});
    // Adding an entry may move the vector's storage, so the iterator from the search is replaced
    // before it is used.
    found = std::prev(sections_.end());
  }
  found->total_s += elapsed_s;
  found->calls += 1;
}

double ProcessingTimer::start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The clock is read while the argument is evaluated, so the section look-up is not counted.
void ProcessingTimer::stop(std::string_view section, double t0) { record(section, start() - t0); }

std::string ProcessingTimer::report(double total_elapsed_s, long n_frames, long n_cameras) const {
  if (sections_.empty()) return "(no timings recorded)";
  const double frames = static_cast<double>(n_frames);
  std::size_t width = 0;
  for (const auto& s : sections_) width = std::max(width, s.name.size());
  width += 2;

  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "=== Processing Profile  ({} frames × {} cameras  |  {:.1f} fps  |  {:.1f} ms/frame) ===",
      n_frames, n_cameras, frames / total_elapsed_s, total_elapsed_s / frames * 1000.0));
  lines.push_back(fmt::format("{:<{}}  {:>8}  {:>11}  {:>6}  {:>6}", "section", width, "total",
                              "avg/frame", "calls", "%wall"));
  std::string rule;
  // Section rows take width + 40 columns: fields of 8, 12, 6 and 6 with four gaps of 2.
  for (std::size_t i = 0; i < width + 40; ++i) rule += "─";
  lines.push_back(rule);

  std::vector<Section> ordered = sections_;
  // The stable sort keeps sections with equal totals in recording order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Section& a, const Section& b) { return a.total_s > b.total_s; });
  double recorded = 0.0;
  for (const auto& s : ordered) {
    recorded += s.total_s;
    lines.push_back(fmt::format("{:<{}}  {:7.2f}s  {:10.1f}ms  {:>6}  {:5.1f}%", s.name, width,
                                s.total_s, s.total_s / static_cast<double>(s.calls) * 1000.0,
                                s.calls, s.total_s / total_elapsed_s * 100.0));
  }
  const double other = total_elapsed_s - recorded;
  // With 10 s in total and 9.5 s recorded, 0.5 s or 5.0% is shown as other. A rest of 10 ms or
  // less is left out, and so is a negative one, which nested or parallel sections can produce.
  if (other > 0.01) {
    lines.push_back(fmt::format("{:<{}}  {:7.2f}s  {:10.1f}ms  {:6}  {:5.1f}%", "(other)", width,
                                other, other / frames * 1000.0, "", other / total_elapsed_s * 100.0));
  }
  lines.push_back(rule);
  lines.push_back(fmt::format("{:<{}}  {:7.2f}s  {:10.1f}ms", "wall total", width, total_elapsed_s,
                              total_elapsed_s / frames * 1000.0));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quiltra::tracking
