#include "demod/demod_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "demod/audio_hand_off.hpp"
#include "demod/demodulator.hpp"
#include "demod/radio_follower.hpp"
#include "demod/rds_publisher.hpp"
#include "demod/recorders.hpp"
#include "recording/activity_log.hpp"

namespace tidelark {

namespace {

// One file per transmission: muted blocks are demodulated for the pre-roll.
void start_wav(const cmd::StartWavRecording& start, Demodulator& demod, Recorders& rec,
               const DemodThreadParams& params) {
    const std::uint16_t channels = demod.stereo() ? 2 : 1;
    if (!params.wav_per_transmission) {
        rec.wav.start(start.value, params.audio_rate, channels, params.output_dir,
                      wav_description(start.value + demod.mixer().offset_hz(), demod.mode()));
        return;
    }
    TransmissionTiming timing;
    timing.hang_ms = params.record_hang_ms;
    rec.tx.start(params.audio_rate, channels, params.output_dir, timing);
    rec.tx_center_hz = start.value;
    demod.set_demodulate_muted(true);
    say_line("WAV recording: one file per transmission");
}

void stop_wav(Demodulator& demod, Recorders& rec) {
    if (!rec.tx.is_on()) {
        rec.wav.stop();
        return;
    }
    const std::uint32_t files = rec.tx.files();
    rec.tx.stop();
    demod.set_demodulate_muted(false);
    say_line("WAV recording stopped: " + std::to_string(files) + (files == 1 ? " transmission" : " transmissions"));
}

// Returns false on Quit.
bool handle_command(const Command& command, Demodulator& demod, Recorders& rec, const RadioFollower& radio,
                    const DemodThreadParams& params) {
    const std::string& dir = params.output_dir;
    if (std::holds_alternative<cmd::Quit>(command)) return false;
    if (const auto* c = std::get_if<cmd::StartIqRecording>(&command)) {
        rec.iq.start(c->value, demod.iq_rate(), dir, radio.center_hz());
        ++rec.iq_commands;
    } else if (std::holds_alternative<cmd::StopIqRecording>(command)) {
        rec.iq.stop();
        ++rec.iq_commands;
    } else if (const auto* w = std::get_if<cmd::StartWavRecording>(&command)) {
        start_wav(*w, demod, rec, params);
        ++rec.wav_commands;
    } else if (std::holds_alternative<cmd::StopWavRecording>(command)) {
        stop_wav(demod, rec);
        ++rec.wav_commands;
    } else if (std::holds_alternative<cmd::SetSampleRate>(command)) {
        const std::uint32_t before = demod.iq_rate();
        demod.apply(command);
        if (demod.iq_rate() != before) rec.iq.set_rate(demod.iq_rate());
    } else {
        demod.apply(command);
    }
    return true;
}

enum class Drain { Continue, Quit };

// Applies every waiting command without blocking. A closed channel means no
// more commands ever: the caller stops polling it instead of spinning on it.
Drain drain_commands(Receiver<Command>& commands, bool& commands_open, Demodulator& demod,
                     Recorders& rec, const RadioFollower& radio, const DemodThreadParams& params) {
    while (commands_open) {
        Command command;
        switch (commands.try_recv(command)) {
            case RecvStatus::Received:
                if (!handle_command(command, demod, rec, radio, params)) return Drain::Quit;
                break;
            case RecvStatus::Closed: commands_open = false; break;
            default: return Drain::Continue;
        }
    }
    return Drain::Continue;
}

// The transmissions for the activity log: the same blocks the recorders see.
struct Activity {
    std::optional<ActivityLog> log;
    TransmissionTracker tracker;

    void block(const Demodulator& demod, const Recorders& rec, double center_hz, std::size_t samples) {
        if (!log) return;
        const std::string& ps = demod.rds().station().ps;
        TransmissionTracker::Block b;
        b.open = demod.last_block_open();
        b.level = demod.last_block_level();
        b.end_unix_ms = unix_ms_now();
        b.duration_ms = 1000.0 * static_cast<double>(samples) / std::max<double>(1.0, demod.iq_rate());
        b.freq_hz = center_hz + demod.mixer().offset_hz();
        b.mode = demod.mode();
        if (b.open && tracker.wants_file()) {
            const std::string file = rec.tx.is_on() ? rec.tx.path() : rec.wav.path();
            if (!file.empty()) b.file = file.substr(file.find_last_of('/') + 1);
        }
        if (demod.mode() == DemodMode::WBFM && !ps.empty()) b.rds_ps = ps;
        if (std::optional<ActivityEntry> ended = tracker.block(b)) log->append(*ended);
    }
    void close() {
        if (!log) return;
        if (std::optional<ActivityEntry> ended = tracker.finish(unix_ms_now())) log->append(*ended);
    }
};

}  // namespace

void run_demod_thread(DemodThreadParams params) {
    Demodulator demod(DemodulatorConfig{params.iq_rate, params.audio_rate, params.mode,
                                        params.squelch_db, params.volume_db, true,
                                        params.deemphasis_us * 1e-6, params.channel});
    Recorders rec;
    RadioFollower radio(std::move(params.marks));
    QueueFeeder feeder(params.audio, params.audio_channels,
                       max_buffered_samples(params.audio_buf_ms, params.audio_rate,
                                            params.audio_channels),
                       params.audio_drained);
    RdsPublisher rds(std::move(params.rds));
    Activity activity{std::nullopt, TransmissionTracker(250, params.record_hang_ms)};
    if (!params.activity_log.empty()) activity.log.emplace(params.activity_log);
    bool commands_open = true;
    IqBlock block;
    std::vector<float> audio;
    for (;;) {
        if (drain_commands(params.commands, commands_open, demod, rec, radio, params) == Drain::Quit) {
            break;
        }
        rec.publish(params.recording.get());
        rds.publish(demod.rds().station());
        const RecvStatus status = params.iq.recv_for(block, std::chrono::milliseconds(50));
        if (status == RecvStatus::Closed) break;
        if (status != RecvStatus::Received) continue;

        radio.take_block(block, demod, rec.iq);
        demod.process(block, audio);
        if (params.udp_audio) params.udp_audio->send(audio, demod.stereo());
        if (params.pilot_level) params.pilot_level->store(demod.pilot_level());
        activity.block(demod, rec, radio.center_hz().value_or(params.center_hz), block.size());
        if (rec.tx.is_on()) {
            const double center = radio.center_hz().value_or(rec.tx_center_hz);
            const TransmissionChannel channel{center + demod.mixer().offset_hz(), demod.mode()};
            rec.tx.block(demod.recording_audio(), demod.stereo(), demod.last_block_open(), channel, unix_ms_now());
        }
        if (!audio.empty()) {
            if (rec.wav.is_open()) rec.wav.write(demod.recording_audio(), demod.stereo());
            const double seconds =
                static_cast<double>(block.size()) / std::max<double>(1.0, demod.iq_rate());
            demod.set_rate_trim(feeder.feed(audio, demod.stereo(), seconds));
        }
        rec.publish(params.recording.get());
    }
    activity.close();
    rec.close();
    rec.publish(params.recording.get());
}

}  // namespace tidelark
