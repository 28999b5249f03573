#pragma once
// Tells the UI loop what RDS says whenever it changes: the PS (empty once the
// station is forgotten) and each radiotext as it is completed or replaced. A
// radiotext that comes again after the station was forgotten is new again.

#include <string>
#include <utility>

#include "channels.hpp"
#include "commands.hpp"
#include "demod/rds_decoder.hpp"

namespace tidelark {

class RdsPublisher {
public:
    explicit RdsPublisher(Sender<RdsUpdate> to) : to_(std::move(to)) {}

    void publish(const RdsStation& station);

private:
    Sender<RdsUpdate> to_;
    std::string ps_;
    std::string radiotext_;
};

}  // namespace tidelark
