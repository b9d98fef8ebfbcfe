/*
 * Keeps running byte totals: each connection links itself into a list for its lifetime and folds
 * its counts into a retained sum when it ends. totals() walks that list under the same mutex, so a
 * Traffic must outlive its connections.
 */
#include "client/proxy/traffic.h"

namespace client::proxy {

Traffic::Connection::Connection(Traffic* traffic) noexcept : traffic_(traffic) {
    if (!traffic_) return;
    std::lock_guard lock(traffic_->mutex_);
    // Joins at the head; prev_ stays null, which the destructor takes as the mark of the first
    // entry.
    next_ = traffic_->live_;
    if (next_) next_->prev_ = this;
    traffic_->live_ = this;
}

Traffic::Connection::~Connection() {
    if (!traffic_) return;
    std::lock_guard lock(traffic_->mutex_);
    // Under the lock, so that a total never loses the connection between its two homes.
    traffic_->ended_.up += up.bytes();
    traffic_->ended_.down += down.bytes();
    if (prev_)
        prev_->next_ = next_;
    else
        traffic_->live_ = next_;
    if (next_) next_->prev_ = prev_;
}

Traffic::Totals Traffic::totals() const {
    std::lock_guard lock(mutex_);
    Totals sum = ended_;
    for (const Connection* c = live_; c; c = c->next_) {
        sum.up += c->up.bytes();
        sum.down += c->down.bytes();
    }
    return sum;
}

}  // namespace client::proxy
