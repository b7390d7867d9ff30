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

// The decoded pictures of one command in flight, counted in pixels and shared by every thread
// that reads CVs: a picture is decoded only while its pixels fit beside those of the others, so
// that the memory of pictures being decoded is bounded for the whole process, not per thread.
// A pixel stands for the memory of one 32-bit pixel (4 bytes); a decoder's working memory is
// counted in the same unit.
class PixelGate {
  public:
    // Pixels held until the hold ends (or is released); granted or not.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

        explicit operator bool() const { return gate_ != nullptr; }
        uint64_t pixels() const { return pixels_; }
        void release();

      private:
        friend class PixelGate;
        Hold(const PixelGate* gate, uint64_t pixels) : gate_(gate), pixels_(pixels) {}
        const PixelGate* gate_ = nullptr;
        uint64_t pixels_ = 0;
    };

    explicit PixelGate(uint64_t budget);
    PixelGate(PixelGate&&) noexcept;  // only while nothing is held
    PixelGate& operator=(PixelGate&&) noexcept;
    ~PixelGate();

    // Waits until `pixels` fit beside what is held; a hold that is not granted, at once, for
    // more pixels than the whole budget. A thread holds at most one hold at a time (a second one
    // could wait for ever).
    Hold hold(uint64_t pixels) const;

    uint64_t budget() const;
    uint64_t held() const;  // now, by every hold together

  private:
    struct State;
    void give_back(uint64_t pixels) const;
    std::unique_ptr<State> state_;
};

// The decoded pictures in flight for the whole process: 384 MB of 32-bit pixels. One of the
// largest pictures OCR reads (64 megapixels) is decoded at a time, beside smaller ones; with the
// engines' own memory a scan stays within 1 GiB whatever the number of threads.
inline constexpr uint64_t kOcrPixelBudget = 96ULL * 1000 * 1000;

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

    explicit OcrPool(size_t max_engines = kMaxOcrEngines, uint64_t pixel_budget = kOcrPixelBudget);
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

    // The decoded pictures in flight of every engine of this pool. Take an engine first, then
    // pixels: the other order could wait for ever.
    const PixelGate& pixels() const { return pixels_; }

  private:
    struct Shared;
    void give_back(platform::OcrEngine* engine) const;
    std::unique_ptr<Shared> shared_;
    PixelGate pixels_;
};

}  // namespace tessivo::cv
