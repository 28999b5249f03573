// The scanner driven by the UI loop: keys start and stop it, spectrum frames
// feed it, and its holds move the demodulator and bring its audio back.

#include "ui/scan_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/band_power.hpp"
#include "ui/dispatch.hpp"
#include "ui/rig_link.hpp"
#include "ui/screen.hpp"
#include "ui/state.hpp"

namespace tidelark {
namespace {

// At 2.4 MHz over 1024 bins one bin is about 2.34 kHz wide, so an 8 kHz AM passband is only a few
// bins and a 30 kHz FM one about thirteen.
constexpr std::size_t kBins = 1024;
constexpr double kRate = 2.4e6;
constexpr double kNoiseDbfs = -90.0;  // whole band, far under the squelch
constexpr double kLoudDbfs = -20.0;   // a channel's power, far above it
// Fake time between two frames. The limits in the tests follow from it: 200 frames are 2 s, and
// three frames of slack are 30 ms.
constexpr auto kFrame = std::chrono::milliseconds(10);

// Counts from the clock's epoch rather than the wall clock, for a scanner that is driven without
// the UI.
ScanClock::time_point at(std::chrono::milliseconds t) { return ScanClock::time_point{} + t; }

// A flat noise floor with the passbands of `loud` raised to kLoudDbfs.
SpectrumFrame frame_for(double center_hz, const std::vector<ResolvedChannel>& loud) {
    // The noise level is for the whole band, so its bin sum is shared out evenly: with 1024 bins
    // each one lies about 30.1 dB below what a single bin holding all the power would show.
    const double floor_db = 10.0 * std::log10(bin_sum_of_dbfs(kNoiseDbfs, kBins) / kBins);
    SpectrumFrame frame(kBins, static_cast<float>(floor_db));
    for (const ResolvedChannel& c : loud) {
        const BinSpan bins =
            passband_bins(c.low_hz() - center_hz, c.high_hz() - center_hz, c.freq_hz - center_hz, kBins, kRate);
        // A channel outside the band around center_hz leaves only the noise. Tests can therefore
        // name a loud channel before the scan has tuned near it, and the division by the width
        // below never meets zero.
        if (bins.empty()) continue;
        const double width = static_cast<double>(bins.end - bins.first);
        // The channel's power is spread over its bins, so the sum over the passband is kLoudDbfs
        // whatever the width: over ten bins each one sits 10 dB lower.
        const auto db = static_cast<float>(10.0 * std::log10(bin_sum_of_dbfs(kLoudDbfs, kBins) / width));
        for (std::size_t b = bins.first; b < bins.end; ++b) frame[b] = db;
    }
    return frame;
}

// Plays both the radio and the demodulator for a real UI state: the fixture keeps the receiving
// ends of the two command channels, answers the tunings itself and hands follow_scan made-up
// spectra on a clock of its own.
class ScanThroughTheUi : public ::testing::Test {
protected:
    ScanThroughTheUi() {
        Config config;
        config.freq = 100e6;
        config.sample_rate = kRate;
        config.demod_mode = DemodMode::FM;
        // Tuned to 100 MHz the band runs from 98.8 to 101.2 MHz, so the first two bookmarks can be
        // heard without retuning, while the one at 120 MHz needs the radio to move.
        config.bookmarks = {Bookmark{"tower", 100.5e6, DemodMode::AM, 8000.0f}, Bookmark{"simplex", 99.7e6},
                            Bookmark{"far", 120e6}};
        config.scan_ranges = {ScanRange{145.0e6, 145.1e6, 25e3, std::nullopt, std::nullopt}};
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        radio_rx = std::move(radio.receiver);
        demod_rx = std::move(demod.receiver);
        state = make_app_state(config, "TEST");
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config, make_shared_float(0.3f),
                                  GainRange{}, kBins, [](const Config&) {});
        // message() goes through this pointer, so the log has to be there before a test asks for
        // the latest text.
        context.messages = std::make_shared<MessageLog>();
    }

    // The radio carries out every tuning sent so far and reports on it.
    void radio_follows() {
        // Each tuning gets its own report for one command, with the requested value as the actual
        // one, so the count of pending frequency commands comes back to zero. Other commands to
        // the radio are dropped.
        while (std::optional<Command> sent = radio_rx.try_recv()) {
            if (!std::holds_alternative<cmd::SetFrequency>(*sent)) continue;
            const double hz = std::get<cmd::SetFrequency>(*sent).value;
            apply_radio_event(state, context, SettingReport{RadioSetting::Frequency, false, hz, hz, "", 1});
        }
    }

    // One frame of the band the radio now shows, with `loud` channels on.
    void frame(const std::vector<double>& loud_hz, DemodMode mode = DemodMode::FM, float width = 30000.0f) {
        // The radio has to report first: the frame is built around the centre the state has
        // afterwards, and a scan that still waits for a report ignores what it is shown.
        radio_follows();
        std::vector<ResolvedChannel> loud;
        for (double hz : loud_hz) loud.push_back(ResolvedChannel{hz, mode, width, false});
        context.spectrum = frame_for(state.center_freq_hz, loud);
        now += kFrame;
        follow_scan(state, context, now);
    }

    // Frames until the scan holds or `limit` frames have gone by.
    bool frames_until_held(const std::vector<double>& loud_hz, int limit, DemodMode mode = DemodMode::FM,
                           float width = 30000.0f) {
        // Ends at the first hold, so the state is seen just as the hold began. A scan already held
        // on entry returns true without a frame.
        for (int i = 0; i < limit && !state.scan_held_hz; ++i) frame(loud_hz, mode, width);
        return state.scan_held_hz.has_value();
    }

    // The scan mutes the demodulator sent since the last look, in order.
    std::vector<bool> mutes() {
        // Empties the whole demodulator channel and keeps the mutes alone. A call whose result is
        // thrown away thus clears the slate for the next check.
        std::vector<bool> out;
        while (std::optional<Command> sent = demod_rx.try_recv()) {
            if (const auto* mute = std::get_if<cmd::SetScanMute>(&*sent)) out.push_back(mute->value);
        }
        return out;
    }

    std::string message() const {
        const std::optional<MessageLog::Entry> latest = context.messages->latest();
        return latest ? latest->text : std::string();
    }

    // This is the toggle behind the key, so calling it again with the same source while scanning
    // stops the scan.
    void start(ScanSource source) { apply_command(state, context, cmd::ToggleScan{source}); }

    Receiver<Command> radio_rx;
    Receiver<Command> demod_rx;
    AppState state;
    UiContext context;
    // A scan starts at the wall clock's time; the frames here run on their own
    // clock, ahead of it.
    ScanClock::time_point now = ScanClock::now() + std::chrono::seconds(1);
};

TEST_F(ScanThroughTheUi, HoldsALoudBookmarkInItsModeAndResumesSilentAfterTheHang) {
    start(ScanSource::Bookmarks);
    ASSERT_TRUE(state.scanning);
    EXPECT_EQ(mutes(), std::vector<bool>{true});
    EXPECT_NE(message().find("Scanning bookmarks: 3 channels"), std::string::npos) << message();
    EXPECT_NE(header_text(state, 0.0f).find("  SCAN  "), std::string::npos);

    ASSERT_TRUE(frames_until_held({100.5e6}, 200, DemodMode::AM, 8000.0f));
    EXPECT_EQ(*state.scan_held_hz, 100.5e6);
    EXPECT_EQ(state.demod_mode, DemodMode::AM);
    EXPECT_EQ(state.bandwidth_hz, 8000.0f);
    // A channel can be reached by moving the centre, the offset or both, so only their sum is
    // checked.
    EXPECT_DOUBLE_EQ(state.center_freq_hz + state.demod_offset_hz, 100.5e6);
    // The mute from the start was taken above, so this one entry is the hold giving the audio
    // back.
    EXPECT_EQ(mutes(), std::vector<bool>{false});
    EXPECT_EQ(message(), "Scan: 100.500 MHz AM");
    EXPECT_NE(header_text(state, 0.0f).find("SCAN:100.500"), std::string::npos) << header_text(state, 0.0f);

    // Quiet: held for the hang time, then the scan goes on without audio.
    const ScanClock::time_point quiet_from = now;
    while (state.scan_held_hz && now - quiet_from < std::chrono::seconds(3)) frame({});
    // The loop also ends after 3 s without a release; this check tells the two endings apart.
    EXPECT_FALSE(state.scan_held_hz);
    // The last loud frame is the starting point. The release must come no sooner than 2000 ms
    // later and, with the line below, no later than 2030 ms.
    EXPECT_GE(now - quiet_from, std::chrono::milliseconds(2000));
    EXPECT_LE(now - quiet_from, std::chrono::milliseconds(2000) + 3 * kFrame);
    EXPECT_EQ(mutes(), std::vector<bool>{true});
    EXPECT_TRUE(state.scanning);
}

// The radio's buffers still hold the band it left until it reports: a
// channel loud there must not hold the scan at the new band's frequencies.
TEST_F(ScanThroughTheUi, ReachesAChannelOutsideTheBandByRetuningAndIgnoresFramesUntilTheRadioReports) {
    start(ScanSource::Bookmarks);
    bool retuned_far = false;
    for (int i = 0; i < 400 && !state.scan_held_hz; ++i) {
        // True between the scan's tuning and the radio's report: the state already has the new
        // centre near 120 MHz, but the command is still pending.
        if (std::abs(state.center_freq_hz - 120e6) < kRate / 2 && context.radio_pending.frequency != 0) {
            retuned_far = true;
            // This spectrum would be good enough to hold on. follow_scan is called directly
            // because frame() would let the radio report first and close the very gap under test.
            context.spectrum = frame_for(state.center_freq_hz, {ResolvedChannel{120e6, DemodMode::FM, 30000.0f, false}});
            now += kFrame;
            follow_scan(state, context, now);
            now += kFrame;
            follow_scan(state, context, now);
            EXPECT_FALSE(state.scan_held_hz) << "held on frames taken before the radio moved";
        }
        frame({120e6});
    }
    // Without this the test could pass with the branch above never entered.
    EXPECT_TRUE(retuned_far);
    ASSERT_TRUE(state.scan_held_hz);
    EXPECT_EQ(*state.scan_held_hz, 120e6);
    EXPECT_DOUBLE_EQ(state.center_freq_hz + state.demod_offset_hz, 120e6);
    EXPECT_EQ(state.demod_mode, DemodMode::FM);
}

TEST_F(ScanThroughTheUi, AnyTuningByTheUserStopsTheScanAndGivesTheAudioBack) {
    // Covers relative and absolute tuning, the typed frequency and a bookmark; each has to end the
    // scan by itself, so the loop starts a new one every time.
    const std::vector<Command> tunings{cmd::AdjustFrequency{1e6}, cmd::AdjustDemodOffset{10e3}, cmd::SetDemodOffset{0.0},
                                       cmd::FrequencyInputSubmit{}, cmd::SelectBookmark{}};
    for (const Command& tuning : tunings) {
        start(ScanSource::Bookmarks);
        ASSERT_TRUE(state.scanning);
        (void)mutes();
        // Gives FrequencyInputSubmit an entry to submit; it is written anew on each round because
        // a command may use it up.
        state.freq_input = "100.2";
        apply_command(state, context, tuning);
        EXPECT_FALSE(state.scanning) << command_name(tuning);
        EXPECT_EQ(mutes(), std::vector<bool>{false}) << command_name(tuning);
        EXPECT_EQ(message(), "Scan stopped: tuned") << command_name(tuning);
        EXPECT_EQ(header_text(state, 0.0f).find("SCAN"), std::string::npos);
        // A stopped scan must not react to a frame that would have held it: 100.5 MHz is one of
        // its bookmarks.
        frame({100.5e6});
        EXPECT_FALSE(state.scan_held_hz);
    }
    // The same key again stops it too.
    start(ScanSource::Bookmarks);
    apply_command(state, context, cmd::ToggleScan{ScanSource::Bookmarks});
    EXPECT_FALSE(state.scanning);
    EXPECT_EQ(message(), "Scan stopped");
}

TEST_F(ScanThroughTheUi, ALockedOutChannelNeverHoldsAgainAndIsListed) {
    start(ScanSource::Bookmarks);
    ASSERT_TRUE(frames_until_held({100.5e6}, 200, DemodMode::AM, 8000.0f));
    (void)mutes();
    // Locking out works on the channel being held, so the hold has to come first. It also ends
    // that hold, which is why the audio is muted again.
    apply_command(state, context, cmd::LockOutScanChannel{});
    EXPECT_EQ(message(), "Scan: 100.5000 MHz locked out");
    EXPECT_EQ(mutes(), std::vector<bool>{true});
    EXPECT_FALSE(state.scan_held_hz);
    // Twice the frames the first hold was allowed, with the same channel just as loud.
    EXPECT_FALSE(frames_until_held({100.5e6}, 400, DemodMode::AM, 8000.0f));
    EXPECT_EQ(scan_lock_out_lines(context.scan, 2, 25), (std::vector<std::string>{"locked out: 100.5000"}));
    // Another channel still holds.
    EXPECT_TRUE(frames_until_held({99.7e6}, 400));
    EXPECT_EQ(*state.scan_held_hz, 99.7e6);
}

TEST_F(ScanThroughTheUi, RangesCarryThePriorityBookmarksAndAnEmptyListDoesNotStart) {
    state.bookmarks[1].priority = true;
    start(ScanSource::Ranges);
    ASSERT_TRUE(state.scanning);
    std::vector<double> listed;
    for (const ScanChannel& c : context.scan.scanner.channels()) listed.push_back(c.freq_hz);
    // The priority bookmark comes first, then the range with both ends included: 145.0 MHz plus 0
    // to 4 steps of 25 kHz.
    EXPECT_EQ(listed, (std::vector<double>{99.7e6, 145.0e6, 145.025e6, 145.05e6, 145.075e6, 145.1e6}));
    apply_command(state, context, cmd::ToggleScan{ScanSource::Ranges});

    // The ranges are read from the context's configuration but the bookmarks from the state, so
    // each is emptied in its own place.
    context.config.scan_ranges.clear();
    state.bookmarks.clear();
    for (ScanSource source : {ScanSource::Ranges, ScanSource::Bookmarks}) {
        (void)mutes();
        apply_command(state, context, cmd::ToggleScan{source});
        EXPECT_FALSE(state.scanning);
        // A scan that cannot start must leave the audio as it was, with no mute sent.
        EXPECT_TRUE(mutes().empty());
        EXPECT_NE(message().find("Scan: no "), std::string::npos) << message();
    }
    apply_command(state, context, cmd::LockOutScanChannel{});
    EXPECT_EQ(message(), "Scan: not scanning (e bookmarks, E ranges)");
}

// With the demodulator off a hold would be silent: the scan plays narrow FM.
TEST_F(ScanThroughTheUi, StartsTheDemodulatorWhenItIsOff) {
    apply_command(state, context, cmd::SetDemodMode{DemodMode::Off});
    // Set directly as well, so the scan begins from Off however the command above was handled.
    state.demod_mode = DemodMode::Off;
    start(ScanSource::Bookmarks);
    EXPECT_EQ(state.demod_mode, DemodMode::FM);
    EXPECT_EQ(scan_present_mode(DemodMode::Off), DemodMode::FM);
    EXPECT_EQ(scan_present_mode(DemodMode::USB), DemodMode::USB);
}

TEST_F(ScanThroughTheUi, RigControlStartsAndStopsAScanAndItsTuningStopsOne) {
    std::uint64_t seq = 0;
    // Hands back the verdicts settled by this change. No radio report is played here, so starting
    // and stopping a scan has to be answered at once.
    const auto carry_out = [&](const RigRequest& request) {
        apply_rig_change(state, context, RigChange{++seq, request}, kRigS0Db);
        return context.rig_acks.take_settled();
    };
    EXPECT_EQ(carry_out(RigScan{RigScanAction::Bookmarks}), (std::vector<RigResult>{{1, kRigOk}}));
    EXPECT_TRUE(state.scanning);
    EXPECT_EQ(carry_out(RigScan{RigScanAction::Stop}), (std::vector<RigResult>{{2, kRigOk}}));
    EXPECT_FALSE(state.scanning);
    EXPECT_EQ(carry_out(RigScan{RigScanAction::Ranges}), (std::vector<RigResult>{{3, kRigOk}}));
    EXPECT_TRUE(state.scanning);
    // A tuning to where the channel already is still ends the scan.
    (void)carry_out(RigTune{state.center_freq_hz + state.demod_offset_hz});
    EXPECT_FALSE(state.scanning);

    context.config.scan_ranges.clear();
    // The number is 5 because the tuning above took 4, though its verdict was thrown away.
    EXPECT_EQ(carry_out(RigScan{RigScanAction::Ranges}), (std::vector<RigResult>{{5, kRigRejected}}));
    EXPECT_FALSE(state.scanning);
}

TEST(ScanLockOutLines, FitTheirLinesAndCountTheRest) {
    std::vector<ScanChannel> channels;
    // Twelve channels from 100.1 to 101.2 MHz. Their middle is 100.65 MHz, the centre used below,
    // so one 2.4 MHz band holds them all and the scanner never has to retune.
    for (int i = 0; i < 12; ++i) channels.push_back(ScanChannel{100.1e6 + i * 100e3, std::nullopt, std::nullopt, false, {}});
    ScanSession session;
    EXPECT_EQ(scan_lock_out_lines(session, 2, 25), std::vector<std::string>{"not scanning"});
    // The source is what marks the session as scanning; the scanner itself is then driven
    // directly, without the UI.
    session.source = ScanSource::Ranges;
    Scanner& scanner = session.scanner;
    ScanClock::time_point now = at(std::chrono::milliseconds(0));
    ASSERT_TRUE(scanner.start(channels, DemodMode::FM, 100.65e6, kRate, now));
    EXPECT_EQ(scan_lock_out_lines(session, 2, 25), std::vector<std::string>{"locked out: none"});
    // Each channel in turn held and locked out.
    for (const ScanChannel& c : channels) {
        // Only this channel is loud, so a hold can be on no other one.
        const SpectrumFrame loud = frame_for(100.65e6, {ResolvedChannel{c.freq_hz, DemodMode::FM, 30000.0f, false}});
        bool held = false;
        for (int i = 0; i < 50 && !held; ++i) {
            now += kFrame;
            held = std::holds_alternative<ScanHold>(scanner.on_frame(loud, 100.65e6, kRate, now));
        }
        ASSERT_TRUE(held) << c.freq_hz;
        // Also frees the scanner to look for the next channel in the following round.
        ASSERT_TRUE(scanner.lock_out_held());
    }
    const std::vector<std::string> lines = scan_lock_out_lines(session, 2, 25);
    // The heading and one frequency take 20 columns, and another would make 29. The second line
    // has to leave room for the count: two frequencies with " +9 more" would be 26 columns, one
    // too many, so it shows one and counts ten.
    EXPECT_EQ(lines, (std::vector<std::string>{"locked out: 100.1000", " 100.2000 +10 more"}));
    for (const std::string& line : lines) EXPECT_LE(line.size(), 25u) << line;
    // With 40 columns the lines hold 3, 4 and 3 frequencies, and the count covers the other 2 of
    // the 12. A fourth on the last line would need 44 columns with its count.
    EXPECT_EQ(scan_lock_out_lines(session, 3, 40),
              (std::vector<std::string>{"locked out: 100.1000 100.2000 100.3000", " 100.4000 100.5000 100.6000 100.7000",
                                        " 100.8000 100.9000 101.0000 +2 more"}));
}

}  // namespace
}  // namespace tidelark
