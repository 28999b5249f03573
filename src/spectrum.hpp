#pragma once
// Spectrum analysis: one IQ block in, one averaged power spectrum in dB out, and
// the thread that runs it between the streaming thread and the UI loop.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "channels.hpp"
#include "commands.hpp"

struct fftwf_plan_s;

namespace tidelark {

// The value a bin takes when its power is zero (or not a number).
inline constexpr float silent_db = -100.0f;

// FFTW's planner is not thread-safe: every fftwf_plan_* and fftwf_destroy_plan
// in the process must hold this lock.
std::mutex& fft_planner_mutex();

// The planner flags the processor uses, so a benchmark can time FFTW alone
// under the same plan.
extern const unsigned fft_plan_flags;

namespace detail {
struct FftwFree {
    void operator()(void* memory) const;
};
struct FftwPlanDestroy {
    void operator()(fftwf_plan_s* plan) const;
};
}  // namespace detail

// The length FFTW plans for `fft_size` points: FFTW takes an int, so a size
// that does not fit one (far beyond max_fft_size) gets no plan, nor does 0.
std::optional<int> fft_plan_length(std::size_t fft_size);

// Windowed FFT of each block into an exponentially averaged power spectrum in
// dB, in display order: entry 0 is the lowest frequency, entry fft_size/2 the
// centre. Owns one FFT plan and all scratch; a call allocates only the frame it
// returns. Move-only.
class DspProcessor {
public:
    // Plans the FFT of `fft_size` points once. Sizes below 2 have no spectrum
    // (the window is undefined): such a processor returns frames of `fft_size`
    // values that stay at -100 dB.
    DspProcessor(std::size_t fft_size, float alpha);

    // Uses the first fft_size samples; the mean is taken over the whole block.
    // A shorter block is padded with zeros after mean removal rather than read
    // past its end. Returns a copy of the running average.
    SpectrumFrame process(std::span<const IqSample> block);

    // Weight of the newest block in the average, read once per process call.
    float alpha;

    std::size_t fft_size() const { return fft_size_; }
    std::span<const float> window() const { return window_; }
    std::span<const float> average() const { return avg_db_; }

private:
    void remove_mean_and_window(std::span<const IqSample> block);

    std::size_t fft_size_;
    std::vector<float> window_;
    std::vector<float> window_pairs_;  // each coefficient twice, for interleaved re/im
    std::vector<float> avg_db_;
    std::unique_ptr<IqSample, detail::FftwFree> windowed_;
    std::unique_ptr<IqSample, detail::FftwFree> bins_;
    std::unique_ptr<fftwf_plan_s, detail::FftwPlanDestroy> plan_;
};

// The dB and averaging pass of `process` over consecutive bins:
// avg[k] = avg[k] * (1 - alpha) + d * alpha with d = 10 * log10(|bins[k]|^2),
// or -100 where the power is zero or not a number. The logarithm is a
// polynomial approximation, within 1e-4 dB of the exact value for every
// positive float power; an infinite power counts as the largest finite one
// (about 385.3 dB) so that one overflow cannot leave the average infinite or
// not a number for good. `avg` and `bins` have the same length.
// Runs on AVX2 with FMA where the processor has them, else on SSE2.
void average_power_db(std::span<const IqSample> bins, std::span<float> avg, float alpha);

namespace detail {
// The SSE2 form of average_power_db whatever the processor, so tests can hold
// both forms to the same reference.
void average_power_db_baseline(std::span<const IqSample> bins, std::span<float> avg, float alpha);
}  // namespace detail

// Body of the spectrum thread: one frame per received block, alpha re-read from
// `shared_alpha` before each block, frames dropped when the UI has not taken
// the previous ones. Returns once `blocks` is closed and drained.
void run_spectrum_thread(Receiver<IqBlock> blocks, Sender<SpectrumFrame> frames,
                         SharedFloat shared_alpha, std::size_t fft_size);

}  // namespace tidelark
