#pragma once

#include <chrono>

// When a run stops waiting for its sensor. A sensor that has stopped (powered off behind an
// adapter that stays, a broken data wire) must not pass for one that streams; one that is
// slow, slow to start, or locking on must not pass for one that has stopped.
//
// Once a frame has been taken, the run ends when the line brings no byte for the silence
// limit (a silent line, reported within it), or no frame for the start allowance while bytes
// still come (another type, a wrong line speed, data the frame search cannot lock onto).
// Before the first frame, a sensor gets the start allowance (six silence limits: 3 s) from its
// start command; while frame marks keep arriving at its end (a slow sensor that started late
// and is locking on: eight frames at 5 a second take 1.6 s) it gets up to twice that.
// Which of the two it was the verdict tells: the line fell silent, or bytes kept coming that
// held no frame of the configured type.
// A plain value: the read loop tells it what the line brought and when, and asks.
class SensorWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kStartAllowance = 6;  // silence limits

    SensorWatch(Clock::time_point commandSent, Clock::duration silenceLimit)
        : commandSent_(commandSent), silence_(silenceLimit), lastByte_(commandSent), lastMark_(commandSent),
          lastFrame_(commandSent) {}

    void bytesArrived(Clock::time_point at) { lastByte_ = at; }
    void markSeen(Clock::time_point at) {
        lastMark_ = at;
        markSeen_ = true;
    }
    void frameTaken(Clock::time_point at) {
        lastFrame_ = at;
        streaming_ = true;
    }

    bool streaming() const { return streaming_; }

    enum class Verdict {
        waiting,   // go on
        silent,    // no byte for the silence limit: a sensor that stopped, a broken wire
        noFrames,  // bytes, but no frame of the configured type: another type, another line speed
    };

    Verdict verdict(Clock::time_point now) const {
        const Clock::duration allowance = kStartAllowance * silence_;
        bool over = false;
        if (streaming_) {
            over = now - lastByte_ >= silence_ || now - lastFrame_ >= allowance;
        } else {
            const bool lockingOn = markSeen_ && now - lastMark_ < silence_;
            over = now - commandSent_ >= (lockingOn ? 2 * allowance : allowance);
        }
        if (!over) {
            return Verdict::waiting;
        }
        return now - lastByte_ < silence_ ? Verdict::noFrames : Verdict::silent;
    }

    bool givesUp(Clock::time_point now) const { return verdict(now) != Verdict::waiting; }

private:
    const Clock::time_point commandSent_;
    const Clock::duration silence_;
    Clock::time_point lastByte_;
    Clock::time_point lastMark_;
    Clock::time_point lastFrame_;
    bool markSeen_ = false;
    bool streaming_ = false;
};
