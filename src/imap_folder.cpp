#include "imap_folder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "mime/parser.hpp"
#include "workpool.hpp"

namespace tessivo {
namespace {

using accounts::FetchAnswer;
using accounts::FetchPart;
using accounts::FetchRequest;

// Bytes of a fetched message counted against the bytes in flight until the message is dropped,
// on whichever thread drops it.
class Charge {
  public:
    Charge() = default;
    Charge(std::atomic<uint64_t>& held, uint64_t bytes) : held_(&held), bytes_(bytes) {
        held.fetch_add(bytes);
    }
    Charge(Charge&& other) noexcept
        : held_(std::exchange(other.held_, nullptr)), bytes_(other.bytes_) {}
    Charge& operator=(Charge&& other) noexcept {
        if (this != &other) {
            release();
            held_ = std::exchange(other.held_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    void release() {
        if (held_ != nullptr) held_->fetch_sub(bytes_);
        held_ = nullptr;
    }

  private:
    std::atomic<uint64_t>* held_ = nullptr;
    uint64_t bytes_ = 0;
};

// One message of the folder from the moment it is asked for until it is handed on.
struct Entry {
    enum class State {
        Header,   // its header block is asked for
        Body,     // its body is asked for
        Arrived,  // its body came, not yet given to a worker
        Working,  // given to a worker (or read already, without workers)
        Settled,  // nothing left to do but hand on the outcome
    };
    uint64_t uid = 0;
    State state = State::Body;
    FetchAnswer answer;
    Charge charge;
    OrderedWork::Ticket ticket = 0;
    // The outcome: a failure, a hit with the message it came from, or neither.
    std::optional<Error> error;
    std::optional<SearchHit> hit;
    accounts::FetchedMessage fetched;
};

// `block` ends with an empty line: its last line holds a line end only and follows a line end.
bool ends_with_empty_line(std::string_view block) {
    if (block.ends_with("\r\n")) {
        block.remove_suffix(2);
    } else if (block.ends_with('\n') || block.ends_with('\r')) {
        block.remove_suffix(1);
    } else {
        return false;
    }
    return block.empty() || block.ends_with('\n') || block.ends_with('\r');
}

class FolderScan {
  public:
    FolderScan(ScanContext& context, accounts::ImapSession& session, std::string_view mailbox,
               std::string_view account, ImapFetchBounds bounds)
        : context_(context),
          session_(session),
          mailbox_(mailbox),
          account_(account),
          bounds_(bounds),
          pipeline_(*session.connection),
          headers_first_(!context.date_passes(std::nullopt)) {
        if (context.workers() > 1) work_.emplace(context.workers());
    }
    FolderScan(const FolderScan&) = delete;
    FolderScan& operator=(const FolderScan&) = delete;
    ~FolderScan() {
        // Running tasks finish before the entries they write to go.
        if (work_) work_->cancel();
        work_.reset();
    }

    Result<Step> run() {
        uids_ = accounts::uids_newest_first(session_.uids);
        context_.report(FolderOpened{uids_.size(), mailbox_});
        Result<Step> result = loop();
        // The replies still due are read and dropped, so that the session can log out.
        if (work_) work_->cancel();
        pipeline_.drain();
        return result;
    }

  private:
    Result<Step> loop() {
        for (;;) {
            ask_for_more();
            if (!send_requests()) continue;
            while (!pending_.empty() && head_ready()) {
                Result<Step> step = settle_head();
                if (!step || *step == Step::Stop) return step;
            }
            if (pending_.empty() && next_ == uids_.size()) return Step::GoOn;
            if (pending_.empty() && wire_error_) return std::unexpected(*wire_error_);
            if (pending_.empty()) continue;
            if (wire_error_ || pipeline_.due() == 0) {
                // Nothing more arrives: the oldest message has been read, or it never will be.
                Entry& head = *pending_.front();
                if (head.state != Entry::State::Working && head.state != Entry::State::Settled) {
                    head.error =
                        wire_error_.value_or(Error{std::string(accounts::kImapConnectionFailed)});
                    head.state = Entry::State::Settled;
                }
                Result<Step> step = settle_head();
                if (!step || *step == Step::Stop) return step;
                continue;
            }
            const accounts::LiteralGate gate = [this](uint64_t length) { return room_for(length); };
            accounts::ImapResult<FetchAnswer> answer = pipeline_.next(gate);
            if (stopped_) return std::move(*stopped_);
            if (!answer) {
                wire_error_ = Error{std::move(answer.error().message)};
                continue;
            }
            take(std::move(*answer));
            submit_arrived();
        }
    }

    uint64_t in_hand() const { return held_.load() + pipeline_.held_bytes(); }

    // New messages asked for while the window and the bytes allow.
    void ask_for_more() {
        while (!wire_error_ && next_ < uids_.size() && pending_.size() < bounds_.messages &&
               in_hand() < bounds_.bytes) {
            auto entry = std::make_unique<Entry>();
            entry->uid = uids_[next_++];
            entry->state = headers_first_ ? Entry::State::Header : Entry::State::Body;
            requests_.push_back(
                {entry->uid, headers_first_ ? FetchPart::Header : FetchPart::Whole});
            pending_.push_back(std::move(entry));
        }
    }

    bool send_requests() {
        if (requests_.empty() || wire_error_) {
            requests_.clear();
            return true;
        }
        auto sent = pipeline_.send(requests_);
        requests_.clear();
        if (!sent) {
            wire_error_ = Error{std::move(sent.error().message)};
            return false;
        }
        return true;
    }

    // Asked before a literal's bytes are read: room is made by handing on what is done; a
    // literal that does not fit waits until nothing else is held. When the bytes held belong
    // to replies still due (a server answering out of order), no room can be made: refused.
    bool room_for(uint64_t length) {
        while (in_hand() > 0 && in_hand() + length > bounds_.bytes) {
            if (stopped_ || pending_.empty()) return true;
            const Entry::State state = pending_.front()->state;
            if (state != Entry::State::Working && state != Entry::State::Settled) return false;
            Result<Step> step = settle_head();
            if (!step || *step == Step::Stop) {
                // The scan ends; the reply is read and dropped.
                stopped_ = std::move(step);
                return true;
            }
        }
        return true;
    }

    Entry* entry_for(const FetchRequest& request) {
        const Entry::State wanted =
            request.part == FetchPart::Header ? Entry::State::Header : Entry::State::Body;
        for (const auto& entry : pending_) {
            if (entry->uid == request.uid && entry->state == wanted) return entry.get();
        }
        return nullptr;
    }

    void take(FetchAnswer answer) {
        Entry* entry = entry_for(answer.request);
        if (entry == nullptr) return;
        if (answer.request.part == FetchPart::Header) {
            std::optional<std::optional<mime::LocalDateTime>> date;
            if (answer.status == "OK" && answer.record) {
                date = header_block_date(std::string_view(*answer.record)
                                             .substr(answer.body.offset, answer.body.length));
            }
            if (date && !context_.date_passes(*date)) {
                entry->state = Entry::State::Settled;
                return;
            }
            // The date passes, or the header block could not tell: the body decides, as it
            // would without the header block (a failed header fetch included).
            entry->state = Entry::State::Body;
            requests_.push_back({entry->uid, FetchPart::Whole});
            return;
        }
        const uint64_t bytes = answer.record ? answer.record->capacity() : 0;
        entry->charge = Charge(held_, bytes);
        entry->answer = std::move(answer);
        entry->state = Entry::State::Arrived;
    }

    // Bodies go to the workers in folder order, so that they are collected in that order.
    void submit_arrived() {
        for (const auto& owned : pending_) {
            Entry& entry = *owned;
            if (entry.state == Entry::State::Header || entry.state == Entry::State::Body) return;
            if (entry.state != Entry::State::Arrived) continue;
            entry.state = Entry::State::Working;
            if (work_) {
                entry.ticket = work_->submit([this, &entry] { read(entry); });
            } else {
                read(entry);
            }
        }
    }

    // Parse, date test and match: what any thread may do.
    void read(Entry& entry) const {
        accounts::ImapResult<accounts::FetchedMessage> fetched =
            accounts::read_fetch_answer(std::move(entry.answer));
        if (!fetched) {
            entry.error = Error{std::move(fetched.error().message)};
            entry.charge.release();
            return;
        }
        const mime::Message& message = fetched->message;
        const auto date = mime::message_date(message.headers, std::nullopt);
        if (context_.date_passes(date)) {
            entry.hit = context_.match(message, message.headers, date, mailbox_, account_);
        }
        if (entry.hit) {
            entry.fetched = std::move(*fetched);
        } else {
            entry.charge.release();
        }
    }

    bool head_ready() const {
        const Entry& head = *pending_.front();
        if (head.state == Entry::State::Settled) return true;
        if (head.state != Entry::State::Working) return false;
        return !work_ || work_->ready(head.ticket);
    }

    // The oldest message is handed on, as one fetched after the other would be: its progress
    // line first, then its failure or its hit.
    Result<Step> settle_head() {
        std::unique_ptr<Entry> head = std::move(pending_.front());
        pending_.pop_front();
        if (head->state == Entry::State::Working && work_) work_->collect(head->ticket);
        const uint64_t count = ++handed_;
        if (count % 100 == 0) {
            context_.report(FolderProgress{count, uids_.size(), context_.matches()});
        }
        if (head->error) return std::unexpected(std::move(*head->error));
        if (!head->hit) return Step::GoOn;
        head->hit->id = fmt::format("imap:{}:{}", session_.uidvalidity, head->uid);
        return context_.hand_over(std::move(*head->hit), head->fetched.message);
    }

    ScanContext& context_;
    accounts::ImapSession& session_;
    std::string_view mailbox_;
    std::string_view account_;
    ImapFetchBounds bounds_;
    accounts::FetchPipeline pipeline_;
    const bool headers_first_;
    std::vector<uint64_t> uids_;
    size_t next_ = 0;      // the next UID to ask for
    uint64_t handed_ = 0;  // messages handed on
    std::atomic<uint64_t> held_ = 0;
    std::vector<FetchRequest> requests_;  // to send
    std::optional<Error> wire_error_;
    std::optional<Result<Step>> stopped_;  // how the scan ended while a reply was being read
    // Declared before the workers, so that the entries outlive the tasks that write to them.
    std::deque<std::unique_ptr<Entry>> pending_;
    std::optional<OrderedWork> work_;
};

}  // namespace

std::optional<std::optional<mime::LocalDateTime>> header_block_date(std::string_view block) {
    // A headers-only parse never fails.
    const std::expected<mime::Message, mime::ParseError> parsed =
        mime::parse_message(block, /*headers_only=*/true);
    if (!parsed) return std::nullopt;
    const mime::Bytes* rest = parsed->raw();
    const bool ended = (rest != nullptr && !rest->empty()) || ends_with_empty_line(block);
    if (!ended) return std::nullopt;
    return mime::message_date(parsed->headers, std::nullopt);
}

Result<Step> ImapFolderSource::scan(ScanContext& context) {
    if (!session_.connection) {
        // No message can be fetched: the first one fails.
        context.report(FolderOpened{session_.uids.size(), mailbox_});
        if (session_.uids.empty()) return Step::GoOn;
        return std::unexpected(Error{std::string(accounts::kImapConnectionFailed)});
    }
    FolderScan scan(context, session_, mailbox_, account_, bounds_);
    return scan.run();
}

}  // namespace tessivo
