// The report's GPU and ONNX Runtime sections and its verdict, and the whole report's lines.

#include "server/system/system_report.h"

#include <gtest/gtest.h>

#include <regex>

namespace quiltra::server {
namespace {

// Written without a leading line break, because it is compared with the text after the last one;
// the section tests below add it themselves.
const std::string NO_GPU = "      GPU acceleration:       Not available — no GPU detected";

// The three arguments of format_onnx_section and the last line they must lead to.
struct VerdictCase {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> providers;
  std::vector<GpuEntry> gpus;
  std::string verdict;
  // Makes GoogleTest name the case in a failure message rather than dump its bytes.
  friend void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }
};

class OnnxVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(OnnxVerdict, LastLineOfTheSection) {
  const auto& c = GetParam();
  const std::string section = format_onnx_section(c.version, c.providers, c.gpus);
  // No verdict contains a line break, so the text after the last one is the whole verdict. On a
  // mismatch the full section is printed.
  EXPECT_EQ(section.substr(section.rfind('\n') + 1), c.verdict) << section;
}

// Covers the five branches of the verdict. CudaBeforeTensorrt lists Tensorrt first to show that
// the order of the checks decides, not the order of the providers. NamesAreCaseSensitive has a
// provider that matches neither name and no GPU, so it falls through to the last branch.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnnxVerdict,
    ::testing::Values(
        VerdictCase{"CudaWithoutAnyGpuFound",
                    "1.18.0",
                    {"CUDAExecutionProvider", "CPUExecutionProvider"},
                    {},
                    "      GPU acceleration:       Available (CUDAExecutionProvider)"},
        VerdictCase{"CudaBeforeTensorrt",
                    "1.18.0",
                    {"TensorrtExecutionProvider", "CUDAExecutionProvider"},
                    {},
                    "      GPU acceleration:       Available (CUDAExecutionProvider)"},
        VerdictCase{"Tensorrt",
                    "1.18.0",
                    {"TensorrtExecutionProvider", "CPUExecutionProvider"},
                    {{"T4"}},
                    "      GPU acceleration:       Available (TensorrtExecutionProvider)"},
        VerdictCase{"NamesAreCaseSensitive", "1.18.0", {"cudaExecutionProvider"}, {}, NO_GPU},
        VerdictCase{"GpuWithoutOnnxRuntime",
                    std::nullopt,
                    {},
                    {{"T4"}},
                    "      GPU acceleration:       Not available — ONNX Runtime not installed"},
        VerdictCase{"GpuWithCpuBuild",
                    "1.18.0",
                    {"CPUExecutionProvider"},
                    {{"T4"}},
                    "      GPU acceleration:       Not available — this ONNX Runtime is a CPU-only "
                    "build (the GPU "
                    "build may not be installed)"},
        VerdictCase{"NoGpuCpuOnly", "1.18.0", {"CPUExecutionProvider"}, {}, NO_GPU}),
    [](const auto& info) { return info.param.name; });

TEST(SystemReport, SectionsListWhatIsPresent) {
  EXPECT_EQ(format_gpu_section({}), "    GPU:                       None detected");
  // GPU B has an empty VRAM text and no other fields: both forms of absence must leave out the
  // line, so B ends right after its name.
  EXPECT_EQ(
      format_gpu_section({{"A", "10.0 GB", "535.1", "8.6"}, {"B", "", std::nullopt, std::nullopt}}),
      "    GPU:\n      GPU 0: A\n        VRAM:                10.0 GB\n        Driver Version:     "
      " 535.1\n"
      "        Compute Capability:  8.6\n      GPU 1: B");
  // With no providers the "Providers" line is left out altogether. The version line says the
  // library is missing, yet the verdict speaks of the GPU, since no GPU was given.
  EXPECT_EQ(format_onnx_section(std::nullopt, {}, {}),
            "    ONNX Runtime:\n      Version:   Not installed\n" + NO_GPU);
  EXPECT_EQ(format_onnx_section("1.2", {"CPUExecutionProvider", "XnnpackExecutionProvider"}, {}),
            "    ONNX Runtime:\n      Version:   1.2\n      Providers: CPUExecutionProvider, "
            "XnnpackExecutionProvider\n" +
                NO_GPU);
}

// Reads the real /proc files and runs whatever GPU programs are installed, so it checks patterns
// instead of exact text. It needs Linux and a linked ONNX Runtime that can be loaded.
TEST(SystemReport, TheWholeReportOnThisMachine) {
  const std::string text = system_report_text();
  EXPECT_TRUE(text.starts_with("\n  System info:\n    OS:          Linux ")) << text;
  // Both core counts must be digits, so /proc/cpuinfo has to offer "core id" lines; only the
  // frequency may be unknown. The dot does not match a line break, which keeps the match within
  // the one line.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n    CPU:         .+ -- \\d+ physical / \\d+ logical cores @ "
                       "(\\d+\\.\\d\\d GHz|unknown)\n")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n    RAM:         \\d+\\.\\d GB total, \\d+\\.\\d GB available\n")));
  EXPECT_NE(text.find("\n    Quiltra:   v"), std::string::npos);
  // The linked ONNX Runtime (a CPU build) answers.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\n    ONNX Runtime:\n      Version:   1\\.\\d+\\.\\d+\n      Providers: "
                       "[^\n]*CPUExecutionProvider")))
      << text;
  // Pins the component list as the very end of the report, with no line break after it. A changed
  // entry in COMPONENT_VERSIONS has to be changed here as well; tamsellogs has an empty version
  // there and so shows "n/a".
  EXPECT_TRUE(text.ends_with(
      "\n\n    Tamsel Packages:\n      tamselcam=v2.0.0-alpha.6\n      "
      "tamseltracker=v2024.09.1019\n"
      "      tamselforge=v2024.12.1009\n      tamsellogs=n/a\n      tamselpings=0.1.0\n"
      "      quiltra_blender_addon=v2026.04.1041"))
      << text;
}

}  // namespace
}  // namespace quiltra::server
