#include "imap_folder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <memory>
#include <variant>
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

// What reading a message came to: a failure, a hit with the message it came from (its bytes
// still charged until it is handed on), or neither.
struct Outcome {
    std::optional<Error> error;
    std::optional<SearchHit> hit;
    accounts::FetchedMessage fetched;
    Charge charge;
};

// Where one message of the folder stands, from the moment it is asked for until it is handed on.
struct Asked {  // a fetch of it (its header block or its body) is in flight
    FetchPart part = FetchPart::Whole;
};
struct Arrived {  // its body came and waits for its turn to be read
    FetchAnswer answer;
    Charge charge;
};
struct Reading {  // on a worker, which reads `answer` and writes `outcome`
    FetchAnswer answer;
    Charge charge;
    OrderedWork::Ticket ticket = 0;
    Outcome outcome;
};
struct Done {  // nothing left but to hand the outcome on
    Outcome outcome;
};
using Stage = std::variant<Asked, Arrived, Reading, Done>;

struct Entry {
    uint64_t uid = 0;
    Stage stage;
};

// What moves a message on.
struct Answered {  // its fetch's tagged reply came
    FetchAnswer answer;
};
struct Lost {  // its fetch will never be answered
    Error error;
};
struct Start {};   // its turn to be read
struct Finish {};  // its reading is waited for
using Event = std::variant<Answered, Lost, Start, Finish>;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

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
          headers_first_(!context.date_passes(std::nullopt)),
          uids_(accounts::uids_newest_first(std::move(session.uids))) {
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
        context_.report(FolderOpened{uids_.size(), mailbox_});
        Result<Step> result = loop();
        if (work_) work_->cancel();
        // Replies still due (the limit reached, a message refused) are not read: they may be
        // the whole window of large messages. The connection is logged out and closed as is.
        if (pipeline_.due() > 0) session_.connection->abandon();
        return result;
    }

  private:
    // The one place where a message changes stage.
    void advance(Entry& entry, Event event) {
        std::visit(
            Overloaded{
                [&](Asked& asked, Answered& answered) {
                    if (asked.part == FetchPart::Whole) {
                        const uint64_t bytes =
                            answered.answer.record ? answered.answer.record->capacity() : 0;
                        entry.stage = Arrived{std::move(answered.answer), Charge(held_, bytes)};
                        return;
                    }
                    if (header_rules_out(answered.answer)) {
                        entry.stage = Done{};
                        return;
                    }
                    // The date passes, or the header block could not tell: the body decides,
                    // as it would without the header block (a failed header fetch included).
                    asked.part = FetchPart::Whole;
                    requests_.push_back({entry.uid, FetchPart::Whole});
                },
                [&](Asked&, Lost& lost) {
                    entry.stage = Done{Outcome{std::move(lost.error), std::nullopt, {}, {}}};
                },
                [&](Arrived& arrived, Start&) {
                    if (!work_) {
                        entry.stage =
                            Done{read(std::move(arrived.answer), std::move(arrived.charge))};
                        return;
                    }
                    Reading& reading = entry.stage.emplace<Reading>(
                        Reading{std::move(arrived.answer), std::move(arrived.charge), 0, {}});
                    reading.ticket = work_->submit([this, &reading] {
                        reading.outcome =
                            read(std::move(reading.answer), std::move(reading.charge));
                    });
                },
                [&](Reading& reading, Finish&) {
                    work_->collect(reading.ticket);
                    entry.stage = Done{std::move(reading.outcome)};
                },
                [](auto&, auto&) {},
            },
            entry.stage, event);
    }

    Result<Step> loop() {
        bool wait_for_head = false;
        for (;;) {
            ask_for_more();
            send_requests();
            start_arrived();
            while (!pending_.empty() && finished(*pending_.front())) {
                Result<Step> step = hand_on_head();
                if (!step || *step == Step::Stop) return step;
            }
            if (pending_.empty()) {
                if (lost_) return std::unexpected(*lost_);
                if (next_ == uids_.size()) return Step::GoOn;
                continue;
            }
            if (wait_for_head || lost_ || pipeline_.due() == 0) {
                // Nothing more arrives for the oldest message, or room is to be made: it is
                // read to its end, or it never will be.
                Entry& head = *pending_.front();
                if (lost_ || pipeline_.due() == 0) {
                    advance(
                        head,
                        Lost{lost_.value_or(Error{std::string(accounts::kImapConnectionFailed)})});
                }
                wait_for_head = false;
                advance(head, Finish{});
                continue;
            }
            // The record being read is not in hand yet: what it may take is what the others
            // leave of the bytes in flight. When nothing else is held, or when reading on is the
            // only way forward, it may take a whole reply beyond them, so that a message larger
            // than the bytes in flight is still read.
            const accounts::RecordRoom room = [this]() -> uint64_t {
                const uint64_t others = in_hand();
                const uint64_t most = others == 0 || stretched_
                                          ? bounds_.bytes + accounts::kMaxImapReplyBytes
                                          : bounds_.bytes;
                return others < most ? most - others : 0;
            };
            accounts::ImapResult<std::optional<FetchAnswer>> answer = pipeline_.next(room);
            if (!answer) {
                lost_ = Error{std::move(answer.error().message)};
            } else if (*answer) {
                stretched_ = false;
                if (Entry* entry = entry_for((*answer)->request)) {
                    advance(*entry, Answered{std::move(**answer)});
                }
            } else if (!std::holds_alternative<Asked>(pending_.front()->stage)) {
                wait_for_head = true;
            } else if (!stretched_ && pipeline_.complete_records_bytes() > 0) {
                // Records that came whole wait for their tagged replies, which the server may
                // send only after the record being read (Dovecot answers pipelined fetches side
                // by side): holding them must not stop it.
                stretched_ = true;
            } else {
                // The bytes held belong to replies that came before the oldest message's:
                // handing on cannot make room.
                return std::unexpected(Error{std::string(kOutOfOrder)});
            }
        }
    }

    static constexpr std::string_view kOutOfOrder =
        "The IMAP server sent its replies too far out of order to hold them in memory; the scan "
        "was stopped.";

    uint64_t in_hand() const { return held_.load() + pipeline_.held_bytes(); }

    // New messages asked for while the window and the bytes allow.
    void ask_for_more() {
        const FetchPart part = headers_first_ ? FetchPart::Header : FetchPart::Whole;
        while (!lost_ && next_ < uids_.size() && pending_.size() < bounds_.messages &&
               in_hand() < bounds_.bytes) {
            const uint64_t uid = uids_[next_++];
            requests_.push_back({uid, part});
            pending_.push_back(std::make_unique<Entry>(Entry{uid, Asked{part}}));
        }
    }

    void send_requests() {
        if (!requests_.empty() && !lost_) {
            if (auto sent = pipeline_.send(requests_); !sent) {
                lost_ = Error{std::move(sent.error().message)};
            }
        }
        requests_.clear();
    }

    // Bodies go to the workers in folder order, so that they are collected in that order.
    void start_arrived() {
        for (const auto& entry : pending_) {
            if (std::holds_alternative<Asked>(entry->stage)) return;
            if (std::holds_alternative<Arrived>(entry->stage)) advance(*entry, Start{});
        }
    }

    Entry* entry_for(const FetchRequest& request) {
        for (const auto& entry : pending_) {
            const auto* asked = std::get_if<Asked>(&entry->stage);
            if (entry->uid == request.uid && asked != nullptr && asked->part == request.part) {
                return entry.get();
            }
        }
        return nullptr;
    }

    // A header block whose date settles the message outside the range.
    bool header_rules_out(const FetchAnswer& answer) const {
        if (answer.status != "OK" || !answer.record) return false;
        const std::optional<std::optional<mime::LocalDateTime>> date = header_block_date(
            std::string_view(*answer.record).substr(answer.body.offset, answer.body.length));
        return date && !context_.date_passes(*date);
    }

    // Parse, date test and match: what any thread may do.
    Outcome read(FetchAnswer answer, Charge charge) const {
        Outcome outcome;
        accounts::ImapResult<accounts::FetchedMessage> fetched =
            accounts::read_fetch_answer(std::move(answer));
        if (!fetched) {
            outcome.error = Error{std::move(fetched.error().message)};
            return outcome;
        }
        const mime::Message& message = fetched->message;
        const auto date = mime::message_date(message.headers, std::nullopt);
        if (context_.date_passes(date)) {
            outcome.hit = context_.match(message, message.headers, date, mailbox_, account_);
        }
        if (outcome.hit) {
            outcome.fetched = std::move(*fetched);
            outcome.charge = std::move(charge);
        }
        return outcome;
    }

    bool finished(const Entry& entry) const {
        if (std::holds_alternative<Done>(entry.stage)) return true;
        const auto* reading = std::get_if<Reading>(&entry.stage);
        return reading != nullptr && work_->ready(reading->ticket);
    }

    // The oldest message is handed on, as one fetched after the other would be: its progress
    // line first, then its failure or its hit.
    Result<Step> hand_on_head() {
        std::unique_ptr<Entry> head = std::move(pending_.front());
        pending_.pop_front();
        advance(*head, Finish{});
        Outcome& outcome = std::get<Done>(head->stage).outcome;
        const uint64_t count = ++handed_;
        if (count % 100 == 0) {
            context_.report(FolderProgress{count, uids_.size(), context_.matches()});
        }
        if (outcome.error) return std::unexpected(std::move(*outcome.error));
        if (!outcome.hit) return Step::GoOn;
        outcome.hit->id = fmt::format("imap:{}:{}", session_.uidvalidity, head->uid);
        return context_.hand_over(std::move(*outcome.hit), outcome.fetched.message);
    }

    ScanContext& context_;
    accounts::ImapSession& session_;
    std::string_view mailbox_;
    std::string_view account_;
    ImapFetchBounds bounds_;
    accounts::FetchPipeline pipeline_;
    const bool headers_first_;
    // The session's list, moved rather than copied: a folder may list tens of millions.
    const std::vector<uint64_t> uids_;
    size_t next_ = 0;      // the next UID to ask for
    uint64_t handed_ = 0;  // messages handed on
    std::atomic<uint64_t> held_ = 0;
    std::vector<FetchRequest> requests_;  // to send
    std::optional<Error> lost_;           // the connection failed: nothing more arrives
    // Until the next tagged reply, the record being read may take a whole reply beyond the
    // bytes in flight.
    bool stretched_ = false;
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
