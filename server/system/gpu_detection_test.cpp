// The GPU inventory: each program's output parsed into entries, and the programs found on PATH,
// asked again without the compute capability, and given up on when they fail or are too slow.

#include "server/system/gpu_detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

// One table row: `parse` is a plain function pointer, so a single test body serves the nvidia-smi,
// lspci, wmic and system_profiler parsers alike.
struct ParserCase {
  std::string name;
  std::vector<GpuEntry> (*parse)(std::string_view);
  std::string output;
  std::vector<GpuEntry> expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
  // messages instead of the struct's raw bytes.
  friend void PrintTo(const ParserCase& c, std::ostream* out) { *out << c.name; }
};

class GpuParsers : public ::testing::TestWithParam<ParserCase> {};

TEST_P(GpuParsers, ParseTheProgramsOutput) {
  // The comparison uses GpuEntry's defaulted ==, so the order of the entries counts, and an absent
  // field differs from one that holds an empty string.
  EXPECT_EQ(GetParam().parse(GetParam().output), GetParam().expected);
}

// The two memory units differ. nvidia-smi's MiB are divided by 1024 (10240 gives 10.0, 1536 gives
// 1.5), while wmic's bytes are divided by 1e9: 4293918720 gives 4.3, where 1024 cubed would give
// 4.0. Memory that is zero, negative or not a number leaves the GPU listed without VRAM. A wmic
// row with too few fields or an empty name is dropped, but a nameless NVIDIA row gets a
// placeholder name.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpuParsers,
    ::testing::Values(
        ParserCase{"NvidiaFull",
                   parse_nvidia_smi_output,
                   "NVIDIA GeForce RTX 3080, 10240 MiB, 535.104.05, 8.6\n\n  \nTesla T4, 15360 "
                   "MiB, 535.1, 7.5\n",
                   {{"NVIDIA GeForce RTX 3080", "10.0 GB", "535.104.05", "8.6"},
                    {"Tesla T4", "15.0 GB", "535.1", "7.5"}}},
        ParserCase{"NvidiaWithoutComputeCapability",
                   parse_nvidia_smi_output,
                   "Quadro P400, 2048 MiB, 470.2\n",
                   {{"Quadro P400", "2.0 GB", "470.2", std::nullopt}}},
        ParserCase{"NvidiaNonNumericMemoryAndNoName",
                   parse_nvidia_smi_output,
                   ", [N/A], , \nX, 0 MiB\n",
                   {{"Unknown NVIDIA GPU", std::nullopt, std::nullopt, std::nullopt},
                    {"X", std::nullopt, std::nullopt, std::nullopt}}},
        ParserCase{"NvidiaCommaInLastField",
                   parse_nvidia_smi_output,
                   "A, 1536 MiB, 1.0, 8.6, extra\n",
                   {{"A", "1.5 GB", "1.0", "8.6, extra"}}},
        ParserCase{"Lspci",
                   parse_lspci_output,
                   "00:00.0 Host bridge: Intel Corporation Device 9b61\n"
                   "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics (rev 02)\n"
                   "01:00.0 3D controller: NVIDIA Corporation TU117M\n"
                   "02:00.0 Display controller: Advanced Micro Devices\n"
                   "Display without colons\n",
                   {{"Intel Corporation UHD Graphics (rev 02)"},
                    {"NVIDIA Corporation TU117M"},
                    {"Advanced Micro Devices"},
                    {"Display without colons"}}},
        ParserCase{"LspciOneColon", parse_lspci_output, "VGA: Some GPU\n", {{"Some GPU"}}},
        ParserCase{"Wmic",
                   parse_wmic_output,
                   "\r\nNode,AdapterRAM,Name\r\nPC,4293918720,NVIDIA GeForce GTX "
                   "1650\r\nPC,,Microsoft Basic Display\r\n"
                   "PC,-5,Odd\r\nPC,12\r\nPC,1000,\r\n",
                   {{"NVIDIA GeForce GTX 1650", "4.3 GB"}, {"Microsoft Basic Display"}, {"Odd"}}},
        ParserCase{
            "SystemProfiler",
            parse_system_profiler_output,
            "Graphics/Displays:\n\n    Apple M1:\n\n      Chipset Model: Apple M1\n      Type: "
            "GPU\n"
            "      Metal Support: Metal 3\n      Metal: Supported\n"
            "    Radeon:\n      Chipset Model: AMD Radeon Pro 5500M\n      VRAM (Total): 4 GB\n",
            {{"Apple M1"}, {"AMD Radeon Pro 5500M", "4 GB"}}},
        ParserCase{"Blank", parse_nvidia_smi_output, "  \n\n", {}}),
    [](const auto& info) { return info.param.name; });

// The length 17 must be given because the text holds NUL bytes, at which a plain literal would
// end. The unit D800 is followed by "!", not by a low surrogate, so it alone becomes U+FFFD and
// the "!" survives; the final single "x" becomes a second U+FFFD.
TEST(GpuParsers, Utf16DecodingReplacesWhatItCannotDecode) {
  // A lone surrogate and an odd last byte: as Python's bytes.decode("utf-16-le", "replace").
  const std::string bytes("N\0o\0d\0e\0,\0\xe9\0\x00\xd8!\0x", 17);
  EXPECT_EQ(decode_utf16le(bytes), "Node,\xc3\xa9\xef\xbf\xbd!\xef\xbf\xbd");
  // D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  EXPECT_EQ(decode_utf16le(std::string("\x3d\xd8\x00\xde", 4)),
            "\xf0\x9f\x98\x80");  // a surrogate pair
}

// detect_gpus with PATH holding only the given shell scripts.
class GpuPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_.path());
    // Copied into a string before setenv runs, since the pointer from getenv may not outlive a
    // change of the variable.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", bin_.string().c_str(), 1);
  }
  // PATH belongs to the whole process, so without this the tests that follow would see only the
  // scratch folder. It runs after failed expectations too.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  void shim(const std::string& name, const std::string& body) {
    const auto path = bin_.path() / name;
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed. The interpreter needs its full path because PATH holds only the
    // scratch folder.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  test_helpers::ScratchFolder bin_{"gpu_programs"};
  std::string saved_path_;
};

TEST_F(GpuPrograms, NvidiaIsAskedAgainWithoutTheComputeCapability) {
  // Fails only when the first argument names compute_cap, so the query has to be the first
  // argument for the second attempt to be told from the first.
  shim("nvidia-smi",
       "case \"$1\" in *compute_cap*) echo 'Field \"compute_cap\" is not a valid field' >&2; exit "
       "2;; esac\n"
       "echo 'NVIDIA T400, 4096 MiB, 470.1'");
  // Would add or replace an entry if its output were used, and the comparison below would then
  // fail.
  shim("lspci", "echo '00:02.0 VGA compatible controller: never asked'");
  EXPECT_EQ(detect_gpus(),
            (std::vector<GpuEntry>{{"NVIDIA T400", "4.0 GB", "470.1", std::nullopt}}));
}

TEST_F(GpuPrograms, LspciServesWhenNvidiaFindsNothing) {
  // Exits with success but prints only blanks, which has to count as no GPUs so that lspci gets
  // its turn.
  shim("nvidia-smi", "echo '   '");
  shim("lspci",
       "echo '00:02.0 VGA compatible controller: Intel UHD'; echo '00:1f.3 Audio device: Intel'");
  EXPECT_EQ(detect_gpus(), (std::vector<GpuEntry>{{"Intel UHD"}}));
}

TEST_F(GpuPrograms, MissingFailingOrSlowProgramsFindNothing) {
  EXPECT_TRUE(detect_gpus().empty());  // neither program installed
  // The line itself is valid; the exit status 1 alone must make the output be discarded.
  shim("lspci", "echo '00:02.0 VGA compatible controller: Intel UHD'; exit 1");
  EXPECT_TRUE(detect_gpus().empty());
  // exec puts sleep in the place of the shell, so the time limit meets one process and no child is
  // left holding the output open.
  shim("nvidia-smi", "exec /bin/sleep 5");
  shim("lspci", "exec /bin/sleep 5");
  const auto start = std::chrono::steady_clock::now();
  // Two nvidia-smi attempts and one lspci run at 200 ms each come to about 0.6 s, well below the 3
  // s allowed, whereas a single sleep left to finish would take 5 s.
  EXPECT_TRUE(detect_gpus(std::chrono::milliseconds(200)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quiltra::server
