/*
 * Runs the receive loop that turns IQ blocks into audio and feeds the sound card's queue, UDP, the
 * recorders, the activity log and the UI's status. Each pass first applies the waiting commands,
 * then waits briefly for one block, brings the demodulator in line with the radio's tuning marks,
 * demodulates, and hands the results on. The demodulator and the recorders are locals of the
 * loop's function, passed by reference to the helpers, which change them without locks. An empty
 * block means the radio went away: recording starts and stops are then held as flags until the
 * first block after its return.
 */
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

// A WAV file of the whole reception, named after `center_hz`.
void start_wav_file(double center_hz, const Demodulator& demod, Recorders& rec, const DemodThreadParams& params) {
    rec.wav.start(center_hz, params.audio_rate, demod.stereo() ? 2 : 1, params.output_dir,
                  wav_description(center_hz + demod.mixer().offset_hz(), demod.mode()));
}

// One file per transmission: muted blocks are demodulated for the pre-roll.
void start_wav(const cmd::StartWavRecording& start, Demodulator& demod, Recorders& rec,
               const DemodThreadParams& params) {
    const std::uint16_t channels = demod.stereo() ? 2 : 1;
    if (!params.wav_per_transmission) {
        start_wav_file(start.value, demod, rec, params);
        return;
    }
    TransmissionTiming timing;
    timing.hang_ms = params.record_hang_ms;
    rec.tx.start(params.audio_rate, channels, params.output_dir, timing);
    rec.tx_center_hz = start.value;
    demod.set_demodulate_muted(true);
    say_line("WAV recording: one file per transmission");
}

// Goes by which recorder is running, not by the parameters. The file count is read before stop()
// so that the message does not depend on what stop() leaves behind.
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

// A recording started or stopped while the radio is away: it starts once the
// radio is back. True when `command` was such a start or stop.
bool wait_for_radio(const Command& command, Recorders& rec, const DemodThreadParams& params) {
    if (std::holds_alternative<cmd::StartIqRecording>(command) || std::holds_alternative<cmd::StopIqRecording>(command)) {
        // The last command wins: a stop while the radio is away also cancels a resume that was
        // pending. The command is counted here because handle_command returns before its own
        // count.
        rec.iq_resumes = std::holds_alternative<cmd::StartIqRecording>(command);
        if (rec.iq_resumes) say_line("IQ recording starts when the radio is back");
        ++rec.iq_commands;
        return true;
    }
    if (params.wav_per_transmission) return false;  // it waits for a transmission anyway
    if (std::holds_alternative<cmd::StartWavRecording>(command) || std::holds_alternative<cmd::StopWavRecording>(command)) {
        rec.wav_resumes = std::holds_alternative<cmd::StartWavRecording>(command);
        if (rec.wav_resumes) say_line("WAV recording starts when the radio is back");
        ++rec.wav_commands;
        return true;
    }
    return false;
}

// The first block after the radio came back, its marks taken: the recordings
// that ran before it went continue in new files, starting with this block.
void radio_back(std::span<const IqSample> block, const Demodulator& demod, Recorders& rec, const RadioFollower& radio,
                const DemodThreadParams& params) {
    // Needs the radio's marks already taken, since the centre and the demodulator's rate go into
    // the new files. Each resume flag is cleared as it is read, so a recording resumes once per
    // return.
    rec.radio_away = false;
    const double center = radio.center_hz().value_or(params.center_hz);
    if (std::exchange(rec.iq_resumes, false)) {
        rec.iq.start(center, demod.iq_rate(), params.output_dir, center);
        // take_block has already run for this block, before the file was opened, so the block is
        // written here. The WAV file needs no such step: the block is demodulated after this call
        // and its audio written then.
        rec.iq.write(block);
    }
    if (std::exchange(rec.wav_resumes, false)) start_wav_file(center, demod, rec, params);
}

// Returns false on Quit.
bool handle_command(const Command& command, Demodulator& demod, Recorders& rec, const RadioFollower& radio,
                    const DemodThreadParams& params) {
    const std::string& dir = params.output_dir;
    // Tested before the radio's absence, so the thread can be ended while the radio is away.
    if (std::holds_alternative<cmd::Quit>(command)) return false;
    if (rec.radio_away && wait_for_radio(command, rec, params)) return true;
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
        // The demodulator decides whether the rate changes; the IQ recorder hears of it only when
        // it really did.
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
    // The flag belongs to the caller, so once the channel has closed, later calls skip the loop
    // altogether.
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

    // Must follow Demodulator::process for the same block, because the squelch state and level are
    // those of the last block processed.
    void block(const Demodulator& demod, const Recorders& rec, double center_hz, std::size_t samples) {
        if (!log) return;
        const std::string& ps = demod.rds().station().ps;
        TransmissionTracker::Block b;
        b.open = demod.last_block_open();
        b.level = demod.last_block_level();
        b.end_unix_ms = unix_ms_now();
        // 16384 samples at 2048000 Hz last 8 ms. The floor of 1 keeps a rate of 0 from dividing by
        // zero.
        b.duration_ms = 1000.0 * static_cast<double>(samples) / std::max<double>(1.0, demod.iq_rate());
        b.freq_hz = center_hz + demod.mixer().offset_hz();
        b.mode = demod.mode();
        if (b.open && tracker.wants_file()) {
            // The transmission recorder gets this block only after this call, so its path is the
            // one left by earlier blocks. An empty path sets no file.
            const std::string file = rec.tx.is_on() ? rec.tx.path() : rec.wav.path();
            // Keeps the bare file name: "out/a.wav" gives "a.wav". Without a slash, npos + 1 wraps
            // to 0 and the whole string stays.
            if (!file.empty()) b.file = file.substr(file.find_last_of('/') + 1);
        }
        if (demod.mode() == DemodMode::WBFM && !ps.empty()) b.rds_ps = ps;
        if (std::optional<ActivityEntry> ended = tracker.block(b)) log->append(*ended);
    }
    // Ends a transmission still in progress, which would otherwise get no entry because no further
    // block comes to end it.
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
    // Set before the loop so that the format is in place when the first command can start a
    // recording.
    rec.iq.set_format(params.iq_format, params.iq_full_scale);
    RadioFollower radio(std::move(params.marks));
    QueueFeeder feeder(params.audio, params.audio_channels,
                       max_buffered_samples(params.audio_buf_ms, params.audio_rate,
                                            params.audio_channels),
                       params.audio_drained);
    RdsPublisher rds(std::move(params.rds));
    // Shares its hang time with the per-transmission recorder, so both are given the same value
    // for bridging pauses.
    Activity activity{std::nullopt, TransmissionTracker(250, params.record_hang_ms)};
    // With no path the log stays unset, and block() and close() return at once.
    if (!params.activity_log.empty()) activity.log.emplace(params.activity_log);
    bool commands_open = true;
    IqBlock block;
    std::vector<float> audio;
    for (;;) {
        if (drain_commands(params.commands, commands_open, demod, rec, radio, params) == Drain::Quit) {
            break;
        }
        // Published here as well as after a block, so that the effect of commands shows even while
        // no IQ arrives.
        rec.publish(params.recording.get());
        rds.publish(demod.rds().station());
        // The timeout bounds how long a command waits when no blocks come: about 50 ms.
        const RecvStatus status = params.iq.recv_for(block, std::chrono::milliseconds(50));
        if (status == RecvStatus::Closed) break;
        if (status != RecvStatus::Received) continue;

        // Comes before everything else that uses the block, so that a new rate or centre is known
        // to the code below. Empty blocks pass through it too.
        radio.take_block(block, demod, rec.iq);
        if (block.empty()) {  // the radio's stream ended
            activity.close();
            rec.radio_gone();
            continue;
        }
        if (rec.radio_away) radio_back(block, demod, rec, radio, params);
        demod.process(block, audio);
        if (params.udp_audio) params.udp_audio->send(audio, demod.stereo());
        if (params.pilot_level) params.pilot_level->store(demod.pilot_level());
        activity.block(demod, rec, radio.center_hz().value_or(params.center_hz), block.size());
        // Outside the audio check below, so the recorder also sees blocks with the squelch closed.
        // The centre given at the start serves while the follower knows none.
        if (rec.tx.is_on()) {
            const double center = radio.center_hz().value_or(rec.tx_center_hz);
            const TransmissionChannel channel{center + demod.mixer().offset_hz(), demod.mode()};
            rec.tx.block(demod.recording_audio(), demod.stereo(), demod.last_block_open(), channel, unix_ms_now());
        }
        // A block without audio adds nothing to the WAV file and leaves the trim as it was.
        if (!audio.empty()) {
            // Takes the audio at the exact nominal rate, which is the rate the file was started
            // with; `audio` carries the trim for the sound card.
            if (rec.wav.is_open()) rec.wav.write(demod.recording_audio(), demod.stereo());
            const double seconds =
                static_cast<double>(block.size()) / std::max<double>(1.0, demod.iq_rate());
            // The duration comes from the IQ samples, not from the audio length, which varies with
            // the trim. The new trim takes effect from the next block, as this one is already
            // resampled.
            demod.set_rate_trim(feeder.feed(audio, demod.stereo(), seconds));
        }
        rec.publish(params.recording.get());
    }
    activity.close();
    rec.close();
    // Published once more after closing, so the last status shows the recorders as they were left.
    rec.publish(params.recording.get());
}

}  // namespace tidelark
