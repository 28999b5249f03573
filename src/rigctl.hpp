#pragma once
// Rig control over TCP: the line protocol of Hamlib's "NET rigctl" (model 2),
// which its client `rigctl -m 2` and the programs built on Hamlib speak, for a
// receive-only radio; and the server thread that speaks it.
//
// The server never touches the application state. It answers queries from a
// RigView that the UI loop publishes in a shared cell after every pass, and it
// hands every change to the UI loop as a RigChange on a channel; the UI loop
// sets what the change asks for (rig_settings) through the setters and clamps
// the keys use, so the screen, the radio, the demodulator and the saved
// configuration stay as consistent as with the keys. A change is acknowledged to the client only once
// the UI loop has sent back its RigResult: after the radio has reported on a
// new frequency, so a client that sets and then reads a value reads what the
// radio has, and a frequency the radio refuses is answered as rejected.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels.hpp"
#include "base/result.hpp"
#include "commands.hpp"

namespace tidelark {

// What a client can ask about, as the UI loop last published it.
struct RigView {
    double freq_hz = 0.0;         // tuned frequency: centre + demodulation offset, as shown
    DemodMode mode = DemodMode::Off;
    float bandwidth_hz = 0.0f;    // channel bandwidth
    float squelch_db = -60.0f;
    float strength_db = -54.0f;   // channel power relative to S9 (channel_strength_db)
    ChannelControls channel{};    // AGC, CW pitch, notches, blanker, tone squelch
    bool recording = false;       // WAV recording (GQRX's RECORD)
    bool radio_lost = false;      // the radio is away: no tuning, no reading, power status 0
    float gain_level = 0.5f;      // Hamlib's RF level: the overall gain as 0 (lowest) to 1 (highest)
    std::uint8_t antenna = 0;     // the one in use, counted from 0 in the radio's order
    std::uint8_t antennas = 0;    // how many the radio offers (0 or 1: no choice)
    bool operator==(const RigView&) const = default;
};

// A client's change, for the UI loop.
struct RigTune {
    double freq_hz;               // where the channel is to land
    bool operator==(const RigTune&) const = default;
};
struct RigSetMode {
    DemodMode mode;               // AM, FM, WBFM, USB, LSB, CW or CWR
    float passband_hz;            // channel bandwidth; 0 or less keeps it
    bool operator==(const RigSetMode&) const = default;
};
struct RigSetSquelch {
    float level;                  // Hamlib's SQL level: 0 (open, -80 dB) to 1 (0 dB)
    bool operator==(const RigSetSquelch&) const = default;
};
struct RigSetAgc {
    AgcSpeed speed;
    bool operator==(const RigSetAgc&) const = default;
};
struct RigSetCwPitch {
    float hz;                     // 0 or more; the UI clamps it to cw_pitch_hz_range
    bool operator==(const RigSetCwPitch&) const = default;
};
struct RigSetNotchFrequency {
    float hz;                     // 0 or more; the UI clamps it to notch_hz_range
    bool operator==(const RigSetNotchFrequency&) const = default;
};
// Hamlib's functions (U / u) that a receiver's channel has.
enum class RigFunction : std::uint8_t { NoiseBlanker, ToneSquelch, AutoNotch, ManualNotch };
struct RigSetFunction {
    RigFunction function;
    bool on;                      // tone squelch on: with the tone chosen last
    bool operator==(const RigSetFunction&) const = default;
};
// set_ctcss_sql: a standard tone (tenths of a hertz) is kept and turns tone
// squelch on; 0 turns it off and keeps the tone.
struct RigSetToneSquelch {
    std::uint16_t tenth_hz;
    bool operator==(const RigSetToneSquelch&) const = default;
};
// Hamlib's scan command: `g MEM 0` scans the memories (the bookmarks), `g VFO
// 0` the VFO's ranges (the configuration's scan ranges), `g STOP 0` stops.
enum class RigScanAction : std::uint8_t { Bookmarks, Ranges, Stop };
struct RigScan {
    RigScanAction action;
    bool operator==(const RigScan&) const = default;
};
// GQRX's extensions: `U RECORD 1|0`, and `AOS` (acquisition of signal: start)
// and `LOS` (loss of signal: stop), for WAV recording.
struct RigRecord {
    bool on;
    bool operator==(const RigRecord&) const = default;
};
// Hamlib's RF level: the overall gain, 0 the radio's lowest to 1 its highest.
struct RigSetGain {
    float level;
    bool operator==(const RigSetGain&) const = default;
};
// Hamlib's set_ant: the radio's antenna by its place in the radio's list, from 0.
struct RigSetAntenna {
    std::uint8_t index;
    bool operator==(const RigSetAntenna&) const = default;
};
using RigRequest = std::variant<RigTune, RigSetMode, RigSetSquelch, RigSetAgc, RigSetCwPitch, RigSetNotchFrequency,
                                RigSetFunction, RigSetToneSquelch, RigScan, RigRecord, RigSetGain, RigSetAntenna>;

struct RigChange {
    std::uint64_t seq = 0;        // the server's count, echoed in RigResult::seq
    RigRequest request = RigTune{0.0};
};

// The UI loop's verdict on a change, sent once it has been carried out (for a
// new frequency: once the radio has reported on it). The view published
// before it holds the change's effect.
struct RigResult {
    std::uint64_t seq = 0;
    int code = 0;                 // kRigOk or kRigRejected
    bool operator==(const RigResult&) const = default;
};

// The cell in which the UI loop publishes its RigView for the server thread:
// copies in, copies out, the lock held only for the copy.
class RigViewCell {
public:
    void publish(const RigView& view) {
        std::lock_guard lock(mutex_);
        view_ = view;
    }
    RigView read() const {
        std::lock_guard lock(mutex_);
        return view_;
    }

private:
    mutable std::mutex mutex_;
    RigView view_;
};
using SharedRigView = std::shared_ptr<RigViewCell>;

// ---- The protocol, as pure functions ----------------------------------------

// Hamlib's result codes as the protocol carries them ("RPRT -1").
inline constexpr int kRigOk = 0;
inline constexpr int kRigInvalid = -1;      // RIG_EINVAL: unknown command or bad argument
inline constexpr int kRigTimedOut = -5;     // RIG_ETIMEOUT: the change was not applied in time
inline constexpr int kRigIoError = -6;      // RIG_EIO: the radio is lost
inline constexpr int kRigRejected = -9;     // RIG_ERJCTED: the radio (or the receiver) refused it
inline constexpr int kRigUnavailable = -11; // RIG_ENAVAIL: a transmitter's command on a receiver

// Longest line a client may send; a longer one is answered "RPRT -1" and dropped.
inline constexpr std::size_t kRigMaxLine = 512;

// The highest frequency `F` accepts (and the receive range dump_state gives).
inline constexpr double kRigMaxFreqHz = 10e9;

// S9 in dBFS of channel power, the reference of `l STRENGTH`: a carrier of
// amplitude 0.01 of full scale reads S9 (0 dB).
inline constexpr float kRigS9Dbfs = -40.0f;
// The lowest reading: S0, 54 dB below S9.
inline constexpr float kRigS0Db = -54.0f;

struct RigAnswer {
    std::string reply;                   // what the client gets; with a request, once it is applied
    std::optional<RigRequest> request;   // a change for the UI loop
    std::string failed_reply;            // sent instead of `reply` when the request is not applied in time
    std::string rejected_reply;          // sent instead of `reply` when the request is refused
    bool close = false;                  // the client ends the session (q)
};

// Answers one line (without its newline; a trailing carriage return is
// ignored). Short (`f`) and long (`\get_freq`) command names; a leading '+',
// ';', '|' or ',' asks for the extended response with that separator. An
// empty line gets no reply. Unknown commands and bad arguments get "RPRT -1".
RigAnswer rig_answer(std::string_view line, const RigView& view);

// The answer to `\dump_state` in the form Hamlib 4.5's NET rigctl client reads
// at start-up: protocol 1, receive range, modes, filters, levels, then the
// key=value section up to "done".
std::string rig_dump_state();

// Hamlib's mode name of a demodulator mode ("WFM" for WBFM; Off is "None").
std::string_view rig_mode_name(DemodMode mode);
std::optional<DemodMode> rig_mode_from_name(std::string_view name);

// ---- The UI loop's side ------------------------------------------------------

// Power of the channel's passband in a spectrum frame (dB of each bin of an
// unnormalised Hann-windowed FFT, index fft_size/2 at the centre), in dB
// relative to S9 (kRigS9Dbfs), never below S0. The passband is the one the
// chart marks: offset ± bandwidth/2, or the side band in USB and LSB; one bin
// at least. A channel outside the band reads S0.
float channel_strength_db(std::span<const float> spectrum_db, double sample_rate_hz, double offset_hz,
                          float bandwidth_hz, DemodMode mode);

// What a request asks to be set on a radio whose state is `now`, each value
// absolute and present only where it differs from `now`: the channel's
// frequency (the centre moves to it, the offset stays), the mode (as pressing
// m up to it would: its default width), the channel bandwidth (a passband of
// 0 or less keeps the width), the squelch in dB (the level 0..1 mapped onto
// squelch_db_range), the channel controls (all of them, with the one change
// made; turning tone squelch on without a tone chosen changes nothing), the
// scan to start or stop (always: starting one again starts it over).
struct RigSettings {
    std::optional<double> channel_hz = std::nullopt;
    std::optional<DemodMode> mode = std::nullopt;
    std::optional<float> bandwidth_hz = std::nullopt;
    std::optional<float> squelch_db = std::nullopt;
    std::optional<ChannelControls> channel = std::nullopt;
    std::optional<RigScanAction> scan = std::nullopt;
    std::optional<bool> recording = std::nullopt;  // WAV recording on or off, where it differs
    std::optional<float> gain_level = std::nullopt;  // RF level, 0 to 1
    std::optional<std::uint8_t> antenna = std::nullopt;  // where it differs
    bool operator==(const RigSettings&) const = default;
};
RigSettings rig_settings(const RigRequest& request, const RigView& now);

// ---- The server --------------------------------------------------------------

// Listens on `bind`:`port` and serves up to `max_clients` clients from one
// thread with poll(); stops and joins its thread when destroyed.
//
// Nobody can hold the server: a client that has sent no complete line for
// `idle_timeout` is disconnected, and a newcomer that finds every place taken
// gets the place of the client idle longest. A client that has gone (its end
// of the connection closed) has no further line carried out: after it closed
// its sending side, each line waits until the answer before it has reached
// the client, so a client that is gone altogether is found out before its next
// change (a client that only half-closes, as `ncat` does, is still served).
class RigServer {
public:
    struct Settings {
        std::string bind = "127.0.0.1";  // numeric address
        std::uint16_t port = 4532;       // 0 takes any free port (see port())
        std::size_t max_clients = 32;    // a newcomer beyond them replaces the client idle longest
        // Then a change is answered RPRT -5. A new frequency waits for the UI
        // loop, the radio and the UI loop again; Hamlib's client waits 10 s.
        std::chrono::milliseconds apply_timeout{5000};
        std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
    };

    static Result<std::unique_ptr<RigServer>, std::string> start(const Settings& settings,
                                                                 Sender<RigChange> changes,
                                                                 Receiver<RigResult> results, SharedRigView view);
    ~RigServer();
    RigServer(const RigServer&) = delete;
    RigServer& operator=(const RigServer&) = delete;

    std::uint16_t port() const { return port_; }

    struct Impl;

private:
    explicit RigServer(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

}  // namespace tidelark
