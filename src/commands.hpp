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

// CW plays the carrier at the tuned frequency as a tone at the pitch (higher
// frequencies higher); CWR the other way round. Neither is in the m cycle.
enum class DemodMode : std::uint8_t { Off, AM, FM, WBFM, USB, LSB, CW, CWR };
enum class ColorScheme : std::uint8_t { Classic, Grayscale, Heat };

std::string_view display_text(DemodMode mode);
std::string_view config_text(DemodMode mode);
std::optional<DemodMode> demod_mode_from_config(std::string_view text);
// The m cycle: Off, AM, FM, WBFM, USB, LSB, Off; from CW or CWR it goes on at Off.
DemodMode next(DemodMode mode);
bool is_cw(DemodMode mode);
// The modes AGC, the notches and the noise blanker act in: AM, USB, LSB, CW, CWR.
bool has_audio_controls(DemodMode mode);
// Channel bandwidth a mode starts with (Hz): Off 0, AM 10k, FM 30k, WBFM 180k,
// USB and LSB 3k, CW and CWR 500.
float default_bandwidth(DemodMode mode);

// Automatic gain control of AM, USB, LSB and CW.
enum class AgcSpeed : std::uint8_t { Off, Fast, Medium, Slow };
std::string_view display_text(AgcSpeed speed);
std::string_view config_text(AgcSpeed speed);
std::optional<AgcSpeed> agc_speed_from_config(std::string_view text);
AgcSpeed next(AgcSpeed speed);

// The controls of the channel's audio besides mode, bandwidth, squelch and
// volume; the UI loop sends them whole whenever one changes. The demodulator
// applies each where it belongs: AGC, notches and blanker in AM, USB, LSB, CW
// and CWR; tone squelch in FM.
struct ChannelControls {
    AgcSpeed agc = AgcSpeed::Off;
    float cw_pitch_hz = 700.0f;
    bool notch = false;            // manual notch at notch_hz of the audio
    float notch_hz = 1000.0f;
    bool auto_notch = false;       // removes steady tones
    bool noise_blanker = false;    // impulses, on the IQ before the channel filter
    bool tone_squelch = false;     // audio only while the CTCSS tone is present
    std::uint16_t ctcss_tenth_hz = 0;  // that tone, in tenths of a hertz; 0: none chosen
    // The tone squelch in effect: its tone in hertz, or 0 when off.
    float tone_squelch_hz() const { return tone_squelch && ctcss_tenth_hz != 0 ? ctcss_tenth_hz / 10.0f : 0.0f; }
    bool operator==(const ChannelControls&) const = default;
};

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
    bool priority = false;  // the scanner looks at it often and leaves other channels for it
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

// The standard CTCSS tone within 0.05 Hz of `hz`, in tenths of a hertz.
std::optional<std::uint16_t> ctcss_tone_tenths(double hz);
// The standard tone `steps` places above (below, when negative) `tenth_hz`,
// with "none" (0) between the highest and the lowest; from 0 the first step
// up is the lowest tone and the first step down the highest.
std::uint16_t step_ctcss_tone(std::uint16_t tenth_hz, std::int32_t steps);

// What a scan runs over: the bookmarks, or the configuration's ranges (with
// the priority bookmarks watched beside them).
enum class ScanSource : std::uint8_t { Bookmarks, Ranges };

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
struct SetChannelControls { ChannelControls value; };  // 45 to the demodulator
struct SetIqCorrection { bool value; };           // 46 to the radio
struct CycleAgc {};                               // 47 off, fast, medium, slow
struct SelectCw {};                               // 48 CW; in CW, CWR; in CWR, CW
struct ToggleNotch {};                            // 49 manual notch
struct AdjustNotch { float value; };              // 50 Hz delta of its frequency
struct ToggleAutoNotch {};                        // 51
struct ToggleNoiseBlanker {};                     // 52
struct StepToneSquelch { std::int32_t value; };   // 53 standard tones up (> 0) or down; off between the ends
struct ToggleIqCorrection {};                     // 54
struct ToggleScan { ScanSource value; };          // 55 starts a scan over it, or stops the one running
struct LockOutScanChannel {};                     // 56 the held channel, for the rest of the run
struct SetScanMute { bool value; };               // 57 to the demodulator: no audio while the scan looks
struct OpenRadioSettings {};                      // 58 the overlay of the radio's own settings
struct CloseRadioSettings {};                     // 59
struct MoveRadioSettingSelection { std::int32_t value; };  // 60 rows down (> 0) or up
struct ChangeRadioSetting {};                     // 61 the selected true/false toggles, a choice moves on
struct RadioSettingInput { std::string text; };   // 62 typed so far for the selected one
struct RadioSettingSubmit {};                     // 63
struct RadioSettingCancel {};                     // 64
struct WriteRadioSetting { std::string key; std::string value; };  // 65 to the radio
struct CycleGainStage {};                         // 66 which stage g and G move: overall, then each named one
struct SetGainStage { std::string key; double value; };  // 67 to the radio: a named stage, dB
struct CycleAntenna {};                           // 68 the radio's next antenna
struct SetAntenna { std::string text; };          // 69 to the radio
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
    cmd::CloseKeyOverview, cmd::SetChannelControls, cmd::SetIqCorrection, cmd::CycleAgc, cmd::SelectCw,
    cmd::ToggleNotch, cmd::AdjustNotch, cmd::ToggleAutoNotch, cmd::ToggleNoiseBlanker, cmd::StepToneSquelch,
    cmd::ToggleIqCorrection, cmd::ToggleScan, cmd::LockOutScanChannel, cmd::SetScanMute, cmd::OpenRadioSettings,
    cmd::CloseRadioSettings, cmd::MoveRadioSettingSelection, cmd::ChangeRadioSetting, cmd::RadioSettingInput,
    cmd::RadioSettingSubmit, cmd::RadioSettingCancel, cmd::WriteRadioSetting, cmd::CycleGainStage,
    cmd::SetGainStage, cmd::CycleAntenna, cmd::SetAntenna>;

static_assert(std::variant_size_v<Command> == 70);

// Name of a command's variant, for diagnostics and tests.
std::string_view command_name(const Command& command);

}  // namespace tidelark
