#pragma once
// The verdicts on rig control changes: which changes are still being carried
// out, and the verdicts ready to go back to the server.

#include <cstdint>
#include <optional>
#include <vector>

#include "rigctl.hpp"
#include "sdr/stream.hpp"

namespace tidelark {

// A change waits for the radio's reports on the setting commands it caused;
// it is rejected when the UI refused it or the radio refused the last command
// it caused.
class RigAcks {
public:
    // The change `seq` is being applied; the calls below up to end() are its.
    void begin(std::uint64_t seq);
    // It caused a setting command that has `queued_before` commands for the
    // same setting ahead of it, still waiting for their reports.
    void sent(RadioSetting setting, unsigned queued_before);
    // The UI refused what it asked for.
    void refused();
    // It has been applied: settled now unless it waits for the radio.
    void end();
    // A report answering the oldest `commands` commands pending for `setting`;
    // `refused` is the verdict on the newest of them (the others it replaced).
    void reported(RadioSetting setting, unsigned commands, bool refused);
    // The verdicts settled so far, in the order they were settled.
    std::vector<RigResult> take_settled();
    bool applying() const { return current_.has_value(); }

private:
    struct Change {
        std::uint64_t seq = 0;
        unsigned awaiting = 0;
        bool refused = false;
    };
    struct Waiter {
        RadioSetting setting = RadioSetting::Frequency;
        unsigned position = 0;  // among the commands pending for the setting
        std::uint64_t seq = 0;
    };
    void settle_if_done(std::uint64_t seq);

    std::optional<Change> current_;
    std::vector<Change> waiting_;
    std::vector<Waiter> waiters_;
    std::vector<RigResult> settled_;
};

}  // namespace tidelark
