#pragma once
// The command protocol between the threads and the small value types they share.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidelark {

enum class DemodMode : std::uint8_t { Off, AM, FM, WBFM, USB, LSB };
enum class ColorScheme : std::uint8_t { Classic, Grayscale, Heat };

std::string_view display_text(DemodMode mode);
std::string_view config_text(DemodMode mode);
std::optional<DemodMode> demod_mode_from_config(std::string_view text);
DemodMode next(DemodMode mode);
// Channel bandwidth a mode starts with (Hz): Off 0, AM 10k, FM 30k, WBFM 180k,
// USB and LSB 3k.
float default_bandwidth(DemodMode mode);

std::string_view display_text(ColorScheme scheme);
std::string_view config_text(ColorScheme scheme);
std::optional<ColorScheme> color_scheme_from_config(std::string_view text);
ColorScheme next(ColorScheme scheme);

struct Bookmark {
    Bookmark() = default;
    Bookmark(std::string name_, double freq_hz_, std::optional<DemodMode> mode_ = std::nullopt,
             std::optional<float> bandwidth_hz_ = std::nullopt)
        : name(std::move(name_)), freq_hz(freq_hz_), mode(mode_), bandwidth_hz(bandwidth_hz_) {}

    std::string name;
    double freq_hz = 0.0;
    // Set together with the frequency when the bookmark is selected, if present.
    std::optional<DemodMode> mode;
    std::optional<float> bandwidth_hz;  // finite, above 0; clamped like the keys' when applied
    bool operator==(const Bookmark&) const = default;
};

// One complex sample: in-phase, quadrature. Layout-compatible with SoapySDR's
// CF32 and with fftwf_complex.
using IqSample = std::complex<float>;
// Exactly fft_size samples, handed over by value.
using IqBlock = std::vector<IqSample>;
// fft_size dB values, index 0 at the lowest frequency, fft_size/2 at the centre.
using SpectrumFrame = std::vector<float>;

// The FFT sizes the command line and the configuration file accept. The FFT
// size is also the size of every IQ block, so it sets how many blocks a second
// each thread passes on and how long one lasts.
inline constexpr std::size_t min_fft_size = 2;
inline constexpr std::size_t max_fft_size = std::size_t{1} << 20;

// Where the radio's tuning took effect in the stream of blocks delivered to the
// demodulation thread: from sample `offset` of the `block`-th delivered block
// (counting from 0) on, the samples were taken at this centre frequency (as the
// UI shows it, ppm correction undone) and rate. The streaming thread sends each
// mark before the block it points into, so a mark is always there by the time
// its block arrives. `missed_before` counts the samples read from the radio
// that the demodulation thread did not get just before the mark's sample (its
// queue was full, or a partial block was thrown away).
struct TuningMark {
    std::uint64_t block = 0;
    std::size_t offset = 0;
    double center_hz = 0.0;
    double sample_rate_hz = 0.0;
    std::uint64_t missed_before = 0;
    bool operator==(const TuningMark&) const = default;
};

// What the station's RDS says, from the demodulation thread to the UI loop,
// sent only when it changes. Texts are as the station sent them (radio input:
// sanitise before showing).
struct RdsUpdate {
    std::optional<std::string> ps;         // the complete PS now; empty once forgotten (retune, mode, offset)
    std::optional<std::string> radiotext;  // a radiotext that has just been completed or changed
    bool operator==(const RdsUpdate&) const = default;
};

// Command variants. The payload field is always `value` (or `text`).
namespace cmd {
struct SetFrequency { double value; };            // 0  Hz, hardware frequency
struct AdjustFrequency { double value; };         // 1  Hz delta
struct SampleRateDown {};                         // 2
struct SampleRateUp {};                           // 3
struct SetSampleRate { double value; };           // 4  Hz
struct SetGain { double value; };                 // 5  dB
struct AdjustGain { double value; };              // 6  dB delta
struct AutoGain {};                               // 7
struct FrequencyInput { std::string text; };      // 8
struct FrequencyInputSubmit {};                   // 9
struct FrequencyInputCancel {};                   // 10
struct BookmarkNameInput { std::string text; };   // 11
struct BookmarkNameSubmit {};                     // 12
struct BookmarkNameCancel {};                     // 13
struct OpenBookmarks {};                          // 14
struct CloseBookmarks {};                         // 15
struct MoveBookmarkSelection { std::int32_t value; };  // 16 rows
struct SelectBookmark {};                         // 17
struct DeleteBookmark {};                         // 18
struct TogglePeakHold {};                         // 19
struct ResetPeakHold {};                          // 20
struct CycleColorScheme {};                       // 21
struct AdjustAvgAlpha { float value; };           // 22
struct CycleDemodMode {};                         // 23
struct SetDemodMode { DemodMode value; };         // 24
struct AdjustSquelch { float value; };            // 25 dB delta
struct SetSquelch { float value; };               // 26 dB
struct AdjustDemodOffset { double value; };       // 27 Hz delta
struct SetDemodOffset { double value; };          // 28 Hz
struct AdjustBandwidth { float value; };          // 29 Hz delta
struct SetBandwidth { float value; };             // 30 Hz
struct ToggleIqRecording {};                      // 31
struct StartIqRecording { double value; };        // 32 centre Hz
struct StopIqRecording {};                        // 33
struct ToggleWavRecording {};                     // 34
struct StartWavRecording { double value; };       // 35 centre Hz
struct StopWavRecording {};                       // 36
struct AdjustVolume { float value; };             // 37 dB delta
struct SetVolume { float value; };                // 38 dB
struct Quit {};                                   // 39
struct ToggleDisplayPace {};                      // 40 paced display on/off
// Mouse commands carry the screen cell (0-based column and row) they happened
// over; only the UI loop knows what is drawn there.
struct MouseClick { std::uint32_t column; std::uint32_t row; bool double_click; };  // 41 left button
struct MouseWheel { std::uint32_t column; std::uint32_t row; std::int32_t value; };  // 42 steps, up > 0
struct OpenKeyOverview {};                        // 43
struct CloseKeyOverview {};                       // 44
}  // namespace cmd

// The variant index is the command's tag.
using Command = std::variant<
    cmd::SetFrequency, cmd::AdjustFrequency, cmd::SampleRateDown, cmd::SampleRateUp,
    cmd::SetSampleRate, cmd::SetGain, cmd::AdjustGain, cmd::AutoGain, cmd::FrequencyInput,
    cmd::FrequencyInputSubmit, cmd::FrequencyInputCancel, cmd::BookmarkNameInput,
    cmd::BookmarkNameSubmit, cmd::BookmarkNameCancel, cmd::OpenBookmarks, cmd::CloseBookmarks,
    cmd::MoveBookmarkSelection, cmd::SelectBookmark, cmd::DeleteBookmark, cmd::TogglePeakHold,
    cmd::ResetPeakHold, cmd::CycleColorScheme, cmd::AdjustAvgAlpha, cmd::CycleDemodMode,
    cmd::SetDemodMode, cmd::AdjustSquelch, cmd::SetSquelch, cmd::AdjustDemodOffset,
    cmd::SetDemodOffset, cmd::AdjustBandwidth, cmd::SetBandwidth, cmd::ToggleIqRecording,
    cmd::StartIqRecording, cmd::StopIqRecording, cmd::ToggleWavRecording,
    cmd::StartWavRecording, cmd::StopWavRecording, cmd::AdjustVolume, cmd::SetVolume,
    cmd::Quit, cmd::ToggleDisplayPace, cmd::MouseClick, cmd::MouseWheel, cmd::OpenKeyOverview,
    cmd::CloseKeyOverview>;

static_assert(std::variant_size_v<Command> == 45);

// Name of a command's variant, for diagnostics and tests.
std::string_view command_name(const Command& command);

}  // namespace tidelark
