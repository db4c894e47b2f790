#include "devices/VQ_EspResume.h"

namespace vq {

namespace {

constexpr uint32_t CHalfRing = TVQ_EspResume::CRingMask / 2;

// How far place lies ahead of from along the ring.
uint32_t Ahead(uint32_t place, uint32_t from) { return (place - from) & TVQ_EspResume::CRingMask; }

} // namespace

void TVQ_EspResume::Reset() {
    platform::TLockGuard g(FLock);
    FRecovering = FRequested = FRange = FAhead = FAnswered = false;
    FFirstCommand = FLineEmptyAt = 0;
    FRunFrom = FExpected;
}

void TVQ_EspResume::Start() {
    platform::TLockGuard g(FLock);
    FRecovering = true;
    // A new interruption: what was delivered before means nothing.
    FRequested = FRange = FAhead = FAnswered = false;
    FFirstCommand = FLineEmptyAt = 0;
}

void TVQ_EspResume::Stop() {
    platform::TLockGuard g(FLock);
    FRecovering = FRequested = FAhead = false;
    FFirstCommand = FLineEmptyAt = 0;
}

bool TVQ_EspResume::Recovering() const {
    platform::TLockGuard g(FLock);
    return FRecovering;
}

uint32_t TVQ_EspResume::Expected() const {
    platform::TLockGuard g(FLock);
    return FExpected;
}

void TVQ_EspResume::SetExpected(uint32_t place) {
    platform::TLockGuard g(FLock);
    place &= CRingMask;
    if (place == FExpected) return;
    FExpected = FRunFrom = place;
    FKnown = true;
}

void TVQ_EspResume::CommandSent(uint32_t address, uint64_t now) {
    platform::TLockGuard g(FLock);
    if (!FRecovering) {
        FRecovering = true;
        FAnswered = false;
        address &= CRingMask;
        if (!FKnown) {
            // Nothing delivered since a loss was told: the command names the place.
            FKnown = true;
            FRange = FAhead = false;
            FExpected = FRunFrom = address;
        } else if (address != FExpected && Ahead(FExpected, address) <= CHalfRing &&
                   Ahead(address, FRunFrom) <= Ahead(FExpected, FRunFrom)) {
            // The stream went on past the address before the command went out: the frames
            // from there up to the expected place were delivered, and come again.
            FRange = true;
            FRangeFrom = address;
        } else if (address != FExpected && Ahead(FExpected, address) <= CHalfRing) {
            // The stream jumped past the address before the command went out: the frames
            // from the address up to where it jumped to never came; those from there up to
            // the expected place were delivered, and come again behind them.
            FRange = false;
            FAhead = true;
            FAheadFrom = FRunFrom;
            FAheadTo = FExpected;
            FExpected = address;
        } else {
            FRange = false;
            FExpected = address;
        }
    }
    FRequested = true;
    // Stamped with the lowest bit set: 0 means no command yet.
    if (FFirstCommand == 0) FFirstCommand = now | 1;
}

bool TVQ_EspResume::CommandOut() const {
    platform::TLockGuard g(FLock);
    return FFirstCommand != 0;
}

bool TVQ_EspResume::Answered() const {
    platform::TLockGuard g(FLock);
    return FAnswered;
}

bool TVQ_EspResume::Requested() const {
    platform::TLockGuard g(FLock);
    return FRequested;
}

void TVQ_EspResume::Rearm() {
    platform::TLockGuard g(FLock);
    FRequested = false;
}

bool TVQ_EspResume::WindowPassed(uint64_t limitMs, uint64_t now) const {
    // The stamp may lie up to 1 ms after a later reading of the clock: no time at all.
    // A line never found empty (a counter that keeps it full) counts from the backlog limit
    // after the first command: a resume that never takes is still told.
    uint64_t from = FFirstCommand;
    if (FLineBacklog && from != 0) from = FLineEmptyAt != 0 ? FLineEmptyAt : from + CBacklogLimitMs;
    return from != 0 && now > from && now - from > limitMs;
}

bool TVQ_EspResume::InRange(uint32_t place) const {
    if (!FRange) return false;
    const uint32_t span = Ahead(FExpected, FRangeFrom);
    return span <= CHalfRing && Ahead(place, FRangeFrom) < span;
}

void TVQ_EspResume::Follow(uint32_t from, uint32_t next) {
    from &= CRingMask;
    // A range in force that reaches up to here goes on from its own start: the counter may
    // still go back to it (the command it has not applied yet).
    if (!FRange || from != FExpected || Ahead(FExpected, FRangeFrom) > CHalfRing) FRangeFrom = from;
    FRange = true;
    MoveOn(next);
}

void TVQ_EspResume::MoveOn(uint32_t next) {
    FExpected = next & CRingMask;
    if (FAhead && FExpected == FAheadFrom) {
        FExpected = FAheadTo;
        FAhead = false;
    }
    // Only a command for a place up to half a ring back asks where the run began.
    if (Ahead(FExpected, FRunFrom) > CHalfRing) FRunFrom = (FExpected - CHalfRing) & CRingMask;
}

TVQ_EspResume::TFrame TVQ_EspResume::Frame(uint32_t place, uint32_t next, uint64_t now) {
    platform::TLockGuard g(FLock);
    place &= CRingMask;
    next &= CRingMask;
    if (!FKnown) {
        // A loss was told: the stream goes on from this frame, also where a recovery began
        // meanwhile (nothing is sought, so nothing more is lost).
        const bool recovering = FRecovering;
        FKnown = true;
        FRecovering = FRequested = FRange = FAhead = false;
        FFirstCommand = FLineEmptyAt = 0;
        FRunFrom = place;
        FExpected = next;
        return recovering ? TFrame::Resumed : TFrame::Elsewhere;
    }
    if (!FRecovering) {
        if (place == FExpected) {
            MoveOn(next);
            // Half a ring on the range means nothing any more (the places count modulo the
            // ring): it must not come back a ring later.
            if (FRange && Ahead(FExpected, FRangeFrom) > CHalfRing) FRange = false;
            return TFrame::Deliver;
        }
        if (InRange(place)) return TFrame::DeliveredAlready;
        FRange = FAhead = false;
        FExpected = next;
        FRunFrom = place;
        return TFrame::Elsewhere;
    }
    if (InRange(place)) return TFrame::DeliveredAlready;
    if (place == FExpected) {
        FAnswered = FFirstCommand != 0;
        FRecovering = FRequested = false;
        FFirstCommand = FLineEmptyAt = 0;
        FRunFrom = place;
        Follow(place, next);
        return TFrame::Resumed;
    }
    if (WindowPassed(CWindowMs, now)) {
        // A restart: the stream goes on from here. Ahead of the resume address, the places
        // from it up to here are told as lost: a late replay of them is no new data.
        const uint32_t from = Ahead(place, FExpected) <= CHalfRing ? FExpected : place;
        FAnswered = true;
        FRecovering = FRequested = FAhead = false;
        FFirstCommand = FLineEmptyAt = 0;
        FRunFrom = place;
        Follow(from, next);
        return TFrame::Lost;
    }
    if (!FRequested) return TFrame::Ask;
    if (FExpected < place) return TFrame::Beyond;
    return TFrame::Drop;
}

bool TVQ_EspResume::Failed(bool quiet, uint64_t now) {
    platform::TLockGuard g(FLock);
    if (!FRecovering || !WindowPassed(quiet ? CQuietLimitMs : CWindowMs, now)) return false;
    FAnswered = true;
    FKnown = false; // the place asked for is sought no more
    FRecovering = FRequested = FRange = FAhead = false;
    FFirstCommand = FLineEmptyAt = 0;
    return true;
}

bool TVQ_EspResume::AwaitsEmptyLine() const {
    platform::TLockGuard g(FLock);
    return FLineBacklog && FFirstCommand != 0 && FLineEmptyAt == 0;
}

void TVQ_EspResume::LineEmpty(uint64_t now) {
    platform::TLockGuard g(FLock);
    if (!FLineBacklog || FFirstCommand == 0 || FLineEmptyAt != 0) return;
    FLineEmptyAt = (now > FFirstCommand ? now : FFirstCommand) | 1;
}

void TVQ_EspResume::Cleared() {
    platform::TLockGuard g(FLock);
    FRange = FAhead = false;
}

bool TVQ_EspResume::Reconnected(uint32_t ownerAddr) {
    platform::TLockGuard g(FLock);
    ownerAddr &= CRingMask;
    if (FRecovering) {
        // A frame came before the reopening set the address to 0 (the recovery before had
        // failed): no command follows, so nothing would end this recovery.
        if (ownerAddr != 0 || FFirstCommand != 0) return false;
        FRecovering = FRequested = FAhead = false;
    }
    if (FExpected != ownerAddr) {
        FExpected = FRunFrom = ownerAddr;
        FKnown = true;
    }
    // Answered: the frame at the resume address (or the loss) came before the reopening
    // marked the connection reconnected.
    if (ownerAddr == 0 || FAnswered) return true;
    FRecovering = true;
    FRequested = FRange = FAhead = false;
    FFirstCommand = FLineEmptyAt = 0;
    return false;
}

} // namespace vq
