/*
 * Checks the correlation, the lags built on it and the cutting of tracks with synthetic signals
 * whose right answers are known. The correlation is compared with SciPy's direct method, which
 * takes the same samples through raw float files. The lag test builds one track out of another, so
 * the offset is exact, and the trim test reads the written files back both in Python and through
 * read_mono_audio.
 */
#include "sync/audio/audio_lag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "runtime/errors.h"
#include "sync/audio/wav_io.h"
#include "sync/test_support.h"

namespace quiltra::sync {
namespace {

// Noise correlates strongly with itself at just one shift, which gives the tests a clear peak. A
// fixed seed repeats the same samples, and different seeds give unrelated signals.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  std::vector<float> samples(n);
  for (auto& s : samples) s = normal(generator);
  return samples;
}

// The stream is a temporary that closes at the end of the statement, so the samples are on disk
// before Python opens the file.
void write_floats(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

TEST(CrossCorrelate, MatchesScipyFullCorrelation) {
  test::ScratchFolder scratch;
  const auto base = noise(6000, 1);
  struct Case {
    std::vector<float> reference, other;
  };
  std::vector<Case> cases{
      // other starts 700 samples into the reference (started later)
      {base, std::vector<float>(base.begin() + 700, base.begin() + 4000)},
      // other holds 900 samples before the reference's start (started earlier), and is longer
      {std::vector<float>(base.begin() + 900, base.begin() + 3000), base},
      // unrelated signals: only the arithmetic is compared
      {noise(1234, 2), noise(777, 3)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_floats(scratch.path() / "r.f32", cases[i].reference);
    write_floats(scratch.path() / "o.f32", cases[i].other);
    std::string expected =
        test::python(R"(
import sys, numpy as np
from scipy import signal
r = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
o = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
c = signal.correlate(r, o, mode='full', method='direct')
lags = signal.correlation_lags(len(r), len(o), mode='full')
k = int(np.argmax(c))
print(int(lags[k]), repr(float(abs(c[k]) / (np.mean(np.abs(c)) + 1e-12))))
)",
                     {(scratch.path() / "r.f32").string(), (scratch.path() / "o.f32").string()});
    std::istringstream in(expected);
    long long lag;
    double confidence;
    in >> lag >> confidence;
    CrossCorrelation got = cross_correlate(cases[i].reference, cases[i].other);
    EXPECT_EQ(got.lag_samples, lag) << "case " << i;
    // The tolerance is relative, because the FFT and the direct sum round differently; the lag
    // itself has to match exactly.
    EXPECT_NEAR(got.confidence, confidence, 1e-6 * confidence) << "case " << i;
  }
  // Sample 0 of the other track is sample 700 of the reference here. In the next case sample 900
  // of the other track is sample 0 of the reference, hence -900.
  EXPECT_EQ(cross_correlate(cases[0].reference, cases[0].other).lag_samples, 700);
  EXPECT_EQ(cross_correlate(cases[1].reference, cases[1].other).lag_samples, -900);
  EXPECT_THROW(cross_correlate({}, cases[0].other), ValueError);
}

// b lasts 2.5 s and is the reference. a is found 4000 samples into it, a raw lag of 0.5 s against
// b's 0, so a is cut by 0 and b by 0.5 s.
TEST(AudioLags, TheVideoThatStartedLastIsCutByZero) {
  const int rate = 8000;
  auto a = noise(2 * rate, 5);
  // b's file holds 0.5 s of its own before a's first sample: b started 0.5 s earlier.
  auto b = noise(rate / 2, 6);
  b.insert(b.end(), a.begin(), a.end());
  AudioSignals signals{{"a", a}, {"b", b}};
  std::vector<VideoInfo> videos{{"a.mp4", "a", 2.0, 25.0, 50, 0.0, {}},
                                {"b.mp4", "b", 2.5, 25.0, 62, 0.0, {}}};
  auto lags = find_cross_correlation_lags(signals, videos, rate);
  ASSERT_EQ(lags.size(), 2u);
  EXPECT_EQ(lags[0].video_name, "a");
  EXPECT_DOUBLE_EQ(lags[0].lag_seconds, 0.0);
  EXPECT_DOUBLE_EQ(lags[1].lag_seconds, 0.5);
  EXPECT_GT(lags[1].confidence.value(), 10.0);

  // Lags count from each video's first frame: a picture that starts later in its file than the
  // sound was taken that much later (b's sound starts 0.5 s before a's).
  struct Delays {
    // Start times in seconds within each file; a's sound stays at 0 in each case.
    double a_picture, b_picture, b_sound;
    // The expected cuts. In the first case a's sum is 0.5 + 0 and b's is 0 + 0.2, so b is cut by
    // 0.3. In the last b's 0.9 exceeds a's 0.5, so b becomes the latest and a is cut by 0.4.
    double lag_a, lag_b;
  };
  for (const auto& d : {Delays{0.0, 0.2, 0.0, 0.0, 0.3}, Delays{0.7, 0.2, 0.0, 0.0, 1.0},
                        Delays{0.0, 0.1, 0.3, 0.0, 0.7}, Delays{0.0, 0.9, 0.0, 0.4, 0.0}}) {
    videos[0].video_start_seconds = d.a_picture;
    videos[0].audio_start_seconds = 0.0;
    videos[1].video_start_seconds = d.b_picture;
    videos[1].audio_start_seconds = d.b_sound;
    auto shifted = find_cross_correlation_lags(signals, videos, rate);
    EXPECT_NEAR(shifted[0].lag_seconds, d.lag_a, 1e-12) << d.a_picture << " " << d.b_picture;
    EXPECT_NEAR(shifted[1].lag_seconds, d.lag_b, 1e-12) << d.a_picture << " " << d.b_picture;
  }

  // Equally long videos: the first name is the reference.
  std::vector<VideoInfo> tied{{"z.mp4", "z", 3.0, 25, 1, 0.0, {}},
                              {"m.mp4", "m", 3.0, 25, 1, 0.0, {}},
                              {"s.mp4", "s", 1.0, 25, 1, 0.0, {}}};
  // z comes first in the list, so this also shows that the name decides and not the position.
  EXPECT_EQ(get_reference_video_name(tied), "m");
}

TEST(AudioTrim, CutsWholeSamplesAtTheLagAndWrites24BitWav) {
  test::ScratchFolder scratch;
  struct Case {
    int rate;
    double lag;
    // The expected cut in samples: 48000 * 0.25 = 12000, and a third of 44100 is 14700.
    std::int64_t cut;
  };
  for (const auto& c : {Case{48000, 0.25, 12000}, Case{44100, 1.0 / 3.0, 14700}}) {
    std::vector<float> ramp(static_cast<std::size_t>(c.rate));
    // On a ramp each sample's value tells its position, so the first value written reveals where
    // the cut fell. At 48000 Hz neighbours differ by about 157 steps of 24-bit PCM, far more than
    // the tolerance of 2 below.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.9f * i / ramp.size();
    auto written = trim_audio_in_memory({{"cam", ramp}}, c.rate, {{"cam", c.lag}}, 0.5,
                                        scratch.path() / "trimmed");
    ASSERT_EQ(written.size(), 1u);
    std::string read = test::python(R"(
import sys, wave
w = wave.open(sys.argv[1])
first = int.from_bytes(w.readframes(1), 'little', signed=True)
print(w.getsampwidth(), w.getnchannels(), w.getframerate(), w.getnframes(), first)
)",
                                    {written[0].second.string()});
    // 8388608 is 2^23, the full scale of signed 24-bit samples.
    const long long first = std::lround(0.9 * c.cut / c.rate * 8388608.0);
    std::istringstream in(read);
    int width, channels, rate;
    long long frames, value;
    in >> width >> channels >> rate >> frames >> value;
    EXPECT_EQ(width, 3);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(frames, c.rate / 2);
    EXPECT_NEAR(value, first, 2);
    EXPECT_EQ(read_mono_audio(written[0].second).samples.size(),
              static_cast<std::size_t>(c.rate / 2));
  }

  // Sound that started after the first kept frame is preceded by silence, the length unchanged.
  const std::vector<float> tone(4000, 0.5f);
  auto written = trim_audio_in_memory({{"late", tone}}, 8000, {{"late", -0.125}}, 0.75,
                                      scratch.path() / "late");
  const auto samples = read_mono_audio(written[0].second).samples;
  ASSERT_EQ(samples.size(), 4000u + 1000u);  // 1000 silent, then the whole track (6000 allowed)
  // The last silent sample and the first sound sample together pin the border at 1000, which is
  // 0.125 s at 8000 Hz.
  EXPECT_EQ(samples[999], 0.0f);
  EXPECT_NEAR(samples[1000], 0.5f, 1e-6);
}

}  // namespace
}  // namespace quiltra::sync
