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
    // `process` without the copy: the block is one step of the average.
    void update(std::span<const IqSample> block);
    // With the block's mean (block_mean) already taken.
    void update(std::span<const IqSample> block, IqSample mean);

    // A step of several blocks: each one's power is gathered (its mean removed
    // and windowed as in `process`), and finish_step puts their mean power in
    // dB into the average, weighted by `alpha` once. A step of one block gives
    // exactly what `update` gives.
    void gather(std::span<const IqSample> block);
    void gather(std::span<const IqSample> block, IqSample mean);
    void finish_step();
    std::size_t gathered() const { return gathered_; }

    // Weight of the newest block in the average, read once per process call.
    float alpha;

    std::size_t fft_size() const { return fft_size_; }
    std::span<const float> window() const { return window_; }
    std::span<const float> average() const { return avg_db_; }

private:
    void remove_mean_and_window(std::span<const IqSample> block, IqSample mean);
    void transform(std::span<const IqSample> block, IqSample mean);

    std::size_t fft_size_;
    std::vector<float> window_;
    std::vector<float> window_pairs_;  // each coefficient twice, for interleaved re/im
    std::vector<float> avg_db_;
    std::vector<float> power_;  // the gathered blocks' summed power, display order
    std::size_t gathered_ = 0;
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

// The mean of the in-phase and of the quadrature parts of a block, each
// summed in sample order in 32-bit floats; 0 for an empty block.
IqSample block_mean(std::span<const IqSample> block);
// block_mean of each block into `means` (as long as `blocks`), exactly as one
// at a time, several side by side.
void block_means(std::span<const std::span<const IqSample>> blocks, std::span<IqSample> means);

// The power of consecutive bins, |bins[k]|^2, into `power`: added to what it
// holds, or in place of it when `first`.
void gather_power(std::span<const IqSample> bins, std::span<float> power, bool first);
// average_power_db's dB and averaging pass over powers already summed:
// avg[k] = avg[k] * (1 - alpha) + 10 * log10(power[k] * scale) * alpha.
void average_summed_power_db(std::span<const float> power, std::span<float> avg, float alpha, float scale);

namespace detail {
// The SSE2 form of average_power_db whatever the processor, so tests can hold
// both forms to the same reference.
void average_power_db_baseline(std::span<const IqSample> bins, std::span<float> avg, float alpha);
}  // namespace detail

// Up to this rate each block is a step of the average, as many as an RTL-SDR
// delivers at its highest rate; a faster radio's blocks are combined, so
// that steps (and frames) come no faster than at this rate and the average
// keeps its pace in seconds.
inline constexpr double kCombineAboveRate = 3.2e6;
// Blocks per step at `sample_rate_hz`: at least 1.
std::size_t blocks_per_step(double sample_rate_hz);

// Body of the spectrum thread: a step of the average per block, or per
// blocks_per_step blocks at the rate in `shared_rate` (null: one block),
// alpha re-read from `shared_alpha` before each step. A frame goes to the UI
// loop when its channel has room; until then each bin keeps its highest
// value of the steps since the last frame, so a burst between two frames is
// never lost. Returns once `blocks` is closed and drained.
void run_spectrum_thread(Receiver<IqBlock> blocks, Sender<SpectrumFrame> frames, SharedFloat shared_alpha,
                         SharedFloat shared_rate, std::size_t fft_size);

}  // namespace tidelark
