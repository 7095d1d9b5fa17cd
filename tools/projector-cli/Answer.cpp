#include "tools/projector-cli/Answer.h"

namespace cli {

AnswerReader::AnswerReader(std::string_view sent) {
    // A command that holds the prompt's bytes itself is looked for as it is.
    skipPrompts_ = sent.find(kPromptBytes) == std::string_view::npos;
    // An empty command is never sent; one CR keeps the search defined.
    pattern_ = sent.empty() ? std::string(1, '\r') : std::string(sent);
    border_.assign(pattern_.size(), 0);
    for (std::size_t i = 1, k = 0; i < pattern_.size(); ++i) {
        while (k > 0 && pattern_[i] != pattern_[k]) k = border_[k - 1];
        if (pattern_[i] == pattern_[k]) ++k;
        border_[i] = k;
    }
}

std::string AnswerReader::Echo() const {
    std::string echo = held_.substr(heldStart_);
    if (pendingPromptStart_) echo += kPromptBytes[0];
    return echo;
}

void AnswerReader::DropFront(std::size_t echoBytes, Settled& out) {
    // The first echoBytes held bytes that are no prompt's, the prompts
    // among them, and the prompts after them: none of it can begin the echo.
    std::size_t i = heldStart_;
    while (i < held_.size() && (echoBytes > 0 || heldPrompt_[i])) {
        if (!heldPrompt_[i]) --echoBytes;
        ++i;
    }
    out.late.append(held_, heldStart_, i - heldStart_);
    lateCount_ += i - heldStart_;
    heldStart_ = i;
    if (heldStart_ == held_.size() || heldStart_ > 4096) {
        held_.erase(0, heldStart_);
        heldPrompt_.erase(heldPrompt_.begin(),
                          heldPrompt_.begin() + static_cast<std::ptrdiff_t>(heldStart_));
        heldStart_ = 0;
    }
}

void AnswerReader::Take(char c, bool prompt, Settled& out) {
    if (prompt) {
        // A prompt inside the echo is skipped; before it began, it is late.
        if (matched_ == 0) {
            out.late.append(kPromptBytes);
            lateCount_ += kPromptBytes.size();
        } else {
            held_.append(kPromptBytes);
            heldPrompt_.insert(heldPrompt_.end(), kPromptBytes.size(), true);
        }
        return;
    }
    held_ += c;
    heldPrompt_.push_back(false);
    const std::size_t before = matched_ + 1;  // echo bytes held, this one too
    std::size_t k = matched_;
    while (k > 0 && pattern_[k] != c) k = border_[k - 1];
    if (pattern_[k] == c) ++k;
    matched_ = k;
    if (before > matched_) DropFront(before - matched_, out);
    if (matched_ == pattern_.size()) complete_ = true;
}

AnswerReader::Settled AnswerReader::Feed(std::string_view bytes) {
    Settled out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (complete_) {
            out.answer.append(bytes.substr(i));
            answerCount_ += bytes.size() - i;
            break;
        }
        const char c = bytes[i];
        if (!skipPrompts_) {
            Take(c, false, out);
            continue;
        }
        if (pendingPromptStart_) {
            pendingPromptStart_ = false;
            if (c == kPromptBytes[1]) {
                Take(c, true, out);
                continue;
            }
            Take(kPromptBytes[0], false, out);
            if (complete_) {  // the 3E ended the echo: this byte is the answer's
                out.answer.append(bytes.substr(i));
                answerCount_ += bytes.size() - i;
                break;
            }
        }
        if (c == kPromptBytes[0]) {
            pendingPromptStart_ = true;
            continue;
        }
        Take(c, false, out);
    }
    return out;
}

ReplyParts SplitReply(std::string_view sent, std::string_view received) {
    AnswerReader reader(sent);
    AnswerReader::Settled settled = reader.Feed(received);
    ReplyParts parts;
    parts.late = std::move(settled.late);
    parts.echo = reader.Echo();
    parts.answer = std::move(settled.answer);
    parts.echoComplete = reader.EchoComplete();
    return parts;
}

void PeerEcho::FirstCommand(std::string_view sent) {
    if (!first_) first_.emplace(sent);
}

void PeerEcho::Received(std::string_view bytes) {
    if (first_ && !first_->EchoComplete() && first_->LateCount() == 0) first_->Feed(bytes);
}

bool PeerEcho::Echoes() const { return echoed_ || !first_ || first_->LateCount() == 0; }

}  // namespace cli
