#include "tools/projector-cli/Session.h"

#include <algorithm>

namespace cli {

namespace {

// The transmit thread waits this long before it writes a request.
constexpr Millis kWriteDelay{10};
// A block reaches us once the line has been quiet for the read interval
// after its last byte, and the threads need a moment to hand it on; neither
// is the projector's silence, so neither counts against the wait.
constexpr Millis kDeliveryAllowance{50};
// Right after the open the transmit thread may not have its queue yet.
constexpr Millis kSendRetry{2000};

}  // namespace

Session::Session(std::string port, Clock::time_point start)
    : port_(std::move(port)), start_(start), comm_(nullptr) {
    comm_.SetOnReceiveData([this](TObject*, void* buffer, Word length) {
        const auto at = Clock::now();
        const auto* data = static_cast<const unsigned char*>(buffer);
        const std::string_view bytes(static_cast<const char*>(buffer), length);
        if (received_.size() < kReplyKept)
            received_.append(bytes.substr(0, kReplyKept - received_.size()));
        receivedBytes_ += length;
        if (matcher_ && !matcher_->Found() && matcher_->Feed(bytes)) matchedAt_ = at;
        lastBlock_ = at;
        ++blocks_;
        if (log_) log_->Received(at, bytes);
        if (onBlock_) onBlock_(data, length);
    });
    comm_.SetOnRequestHangup([this](TObject*) {
        if (!hungUp_ && log_) log_->Note(Clock::now(), "hang-up: the link can no longer work");
        hungUp_ = true;
    });
}

Session::~Session() {
    if (!open_) return;
    try {
        comm_.ClosePort();
    } catch (...) {
    }
}

template <class Stop>
void Session::PumpUntil(Clock::time_point deadline, Stop stop) {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (stop()) return;
        }
        const auto now = Clock::now();
        if (now >= deadline || stop() || Interrupted()) return;
        const auto left = std::chrono::duration_cast<Millis>(deadline - now).count();
        MsgWaitForMultipleObjects(interrupt_ ? 1 : 0, &interrupt_, FALSE,
                                  static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    }
}

bool Session::Interrupted() const {
    return interrupt_ && WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0;
}

bool Session::Open(std::string& error) {
    comm_.SetCommPort(port_);
    comm_.SetBaudRate(115200);
    comm_.SetBits(8);
    comm_.SetStopBits(1);
    if (!trace_.empty()) comm_.SetCommsLogFileName(trace_);
    try {
        if (!comm_.OpenPort()) {
            error = "the port could not be set up";
            return false;
        }
    } catch (const Exception& e) {
        error = e.Message();
        fileFailed_ = dynamic_cast<const EInOutError*>(&e) != nullptr;
        try {
            comm_.ClosePort();  // a port left open by a failed thread step
        } catch (...) {
        }
        return false;
    }
    open_ = true;
    if (log_) log_->Note(Clock::now(), "port open");
    return true;
}

bool Session::Close(std::string& error) {
    if (!open_) return true;
    open_ = false;
    bool ok = true;
    try {
        comm_.ClosePort();
    } catch (const Exception& e) {
        error = e.Message();
        fileFailed_ = dynamic_cast<const EInOutError*>(&e) != nullptr;
        ok = false;
    }
    // Blocks that arrived while the port was closing.
    PumpUntil(Clock::now(), [] { return false; });
    if (log_) log_->Note(Clock::now(), "port closed");
    return ok;
}

Exchange Session::Send(const std::string& bytes, const std::optional<std::string>& expect,
                       const WaitRule& rule) {
    Exchange result;
    // Blocks still arriving for an earlier command are not this one's reply.
    PumpUntil(Clock::now(), [] { return false; });
    received_.clear();
    receivedBytes_ = 0;
    matcher_.reset();
    if (expect) matcher_.emplace(*expect);

    // Retries only while the transmit thread is still making its queue.
    const auto sendDeadline = Clock::now() + kSendRetry;
    bool sent = comm_.SendData(bytes.data(), static_cast<Word>(bytes.size()));
    while (!sent && !hungUp_ && !Interrupted() && Clock::now() < sendDeadline) {
        PumpUntil(Clock::now() + Millis(2), [] { return false; });
        sent = comm_.SendData(bytes.data(), static_cast<Word>(bytes.size()));
    }
    const auto sentAt = Clock::now();
    if (!sent) {
        result.outcome = hungUp_ ? Exchange::Outcome::HungUp : Exchange::Outcome::NotSent;
        matcher_.reset();
        return result;
    }
    if (matcher_ && matcher_->Found()) matchedAt_ = sentAt;  // an empty expected text
    if (log_) log_->Sent(sentAt, bytes);

    const auto limitAt = sentAt + rule.limit;
    // The projector's silence is counted from the write, then from the last
    // byte of each block (which ended a read interval before it came).
    auto lastByte = sentAt + kWriteDelay;
    const Millis readInterval{comm_.ReadInterval()};
    Clock::time_point lastSeen{};
    auto matched = [&] { return matcher_ && matcher_->Found(); };
    for (;;) {
        const auto quietEnd = lastByte + rule.quiet + readInterval + kDeliveryAllowance;
        auto end = quietEnd;
        if (expect && rule.holdForExpect && !matched()) end = limitAt;
        if (matched()) end = std::min(end, matchedAt_ + rule.quiet);
        end = std::min(end, limitAt);
        const unsigned long seen = blocks_;
        PumpUntil(end, [&] { return hungUp_ || blocks_ != seen; });
        if (hungUp_) break;
        if (blocks_ == seen) {  // quiet long enough, the limit, or the wait after the match
            result.neverQuiet = expect && !matched() && receivedBytes_ > 0 && end == limitAt &&
                               quietEnd > limitAt;
            break;
        }
        lastSeen = lastBlock_;
        lastByte = std::max(lastByte, lastBlock_ - readInterval);
        const auto now = Clock::now();
        if (matched() && now >= matchedAt_ + rule.quiet) break;
        if (now >= limitAt) {
            const auto nextQuietEnd = lastByte + rule.quiet + readInterval + kDeliveryAllowance;
            result.neverQuiet = expect && !matched() && nextQuietEnd > limitAt;  // a block came
            break;
        }
    }
    result.received = received_;
    result.receivedBytes = receivedBytes_;
    result.matched = !expect || matched();
    if (hungUp_) {
        result.outcome = Exchange::Outcome::HungUp;
    } else if (receivedBytes_ == 0) {
        result.outcome = Exchange::Outcome::NoReply;
    } else {
        result.outcome = Exchange::Outcome::Replied;
    }
    const auto tookUntil = expect && result.matched ? matchedAt_
                           : receivedBytes_ == 0    ? Clock::now()
                                                    : lastSeen;
    result.took = std::chrono::duration_cast<Millis>(tookUntil - sentAt);
    // Blocks from here on belong to no expectation.
    matcher_.reset();
    return result;
}

void Session::Pause(Millis time) {
    PumpUntil(Clock::now() + time, [&] { return hungUp_; });
}

}  // namespace cli
