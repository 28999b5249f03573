/*
 * Compares each station report with the copies last kept and sends only what changed.
 */
#include "demod/rds_publisher.hpp"

#include <utility>

namespace tidelark {

void RdsPublisher::publish(const RdsStation& station) {
    RdsUpdate update;
    if (station.ps != ps_) {
        ps_ = station.ps;
        update.ps = ps_;
    }
    if (station.radiotext != radiotext_) {
        radiotext_ = station.radiotext;
        if (!radiotext_.empty()) update.radiotext = radiotext_;
    }
    // Tests presence, not content, so a PS that became empty is still sent.
    if (update.ps || update.radiotext) (void)to_.try_send(std::move(update));
}

}  // namespace tidelark
