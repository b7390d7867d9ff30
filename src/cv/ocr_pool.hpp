#pragma once
// The OCR engines of one command, shared by the threads that read CVs: an engine is lent to one
// thread for its recognitions and given back afterwards. Engines are created on first use, one
// per thread that needs one at the same time, up to a cap; a thread that finds every engine busy
// and the cap reached waits for one. When the first engine cannot be created, OCR is off for the
// rest of the command and nothing else is tried.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessivo::platform {
class OcrEngine;  // only the OCR bridge looks inside
}

namespace tessivo::cv {

// An English LSTM engine holds about 15 MB once started, and a page-sized picture being
// recognised adds tens of MB of decoded and thresholded copies; four of them keep a scan's OCR
// memory within a few hundred MB on a machine of any size. Pictures are rare among CVs (most are
// PDFs with text), so more engines would mostly sit idle, and each recognition already spreads
// over OpenMP threads of its own.
inline constexpr size_t kMaxOcrEngines = 4;

class OcrPool {
  public:
    enum class Status : uint8_t { NotTried, Ready, Unavailable };
    using Create = std::function<std::unique_ptr<platform::OcrEngine>()>;

    // One engine lent to one thread until the lease ends; empty when OCR is unavailable. A
    // thread holds at most one lease at a time (a second one could wait for ever).
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();

        explicit operator bool() const { return engine_ != nullptr; }
        platform::OcrEngine& engine() const { return *engine_; }

      private:
        friend class OcrPool;
        Lease(const OcrPool* pool, platform::OcrEngine* engine) : pool_(pool), engine_(engine) {}
        const OcrPool* pool_ = nullptr;
        platform::OcrEngine* engine_ = nullptr;
    };

    explicit OcrPool(size_t max_engines = kMaxOcrEngines);
    OcrPool(OcrPool&&) noexcept;  // only while no lease is out
    OcrPool& operator=(OcrPool&&) noexcept;
    ~OcrPool();  // after every lease has ended

    // Internally synchronised, so a const pool (that of a shared CompiledSearch) lends engines.
    // An idle engine, a new one from `create` when none is idle and fewer than the cap are alive,
    // or, failing both, the next one given back. The first creation runs alone: the others wait
    // for its outcome. Any failed creation ends creating; a failed first one makes the pool
    // Unavailable and every lease from then on empty.
    Lease acquire(const Create& create) const;

    Status status() const;
    // Alive now: never more than the cap, nor than leases ever held at once.
    size_t engines() const;

  private:
    struct Shared;
    void give_back(platform::OcrEngine* engine) const;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tessivo::cv
