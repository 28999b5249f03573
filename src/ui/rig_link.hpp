#pragma once
// The UI loop's side of rig control: the view the server answers from, its
// changes applied through the same setters and clamps as the keys, and the
// verdicts sent back.

#include <chrono>
#include <span>
#include <string>

#include "channels.hpp"
#include "rigctl.hpp"
#include "ui/state.hpp"

namespace tidelark {

// What the rig control server answers from: the tuned frequency, mode,
// bandwidth, squelch and channel controls of `state`, and the given strength.
// `gains`: the radio's range, for the RF level; automatic gain reads as its middle.
// `antennas`: the radio's, in its order (UiContext::antennas).
RigView rig_view_of(const AppState& state, float strength_db, GainRange gains = {},
                    std::span<const std::string> antennas = {});

// Applies one rig control change: what it asks for (rig_settings, against the
// view of `state` with `strength_db`) set through the keys' setters and
// clamps; its verdict opens in context.rig_acks.
void apply_rig_change(AppState& state, UiContext& context, const RigChange& change, float strength_db);

// The UI loop's ends of the server's channels and cell, and the channel
// strength last measured for it. The strength is measured a few times a
// second, which is as often as an S-meter is read.
struct RigLink {
    static constexpr auto kStrengthInterval = std::chrono::milliseconds(100);
    Receiver<RigChange> changes;
    SharedRigView view;  // null without a server
    Sender<RigResult> results;
    float strength_db = kRigS0Db;
    std::chrono::steady_clock::time_point measured{};
};

// One pass: the waiting changes applied, then the view published, then the
// verdicts settled so far sent. True when a change was applied.
bool serve_rig_control(AppState& state, UiContext& context, RigLink& link);

}  // namespace tidelark
