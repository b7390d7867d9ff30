#include "cv/cv.hpp"

#include <optional>

#include "keywords.hpp"

namespace tessivo::cv {

struct OcrSlot::Cell {
    std::once_flag once;
    std::optional<OcrEngineState> state;
};

OcrSlot::OcrSlot() : cell_(std::make_unique<Cell>()) {}
OcrSlot::OcrSlot(OcrSlot&&) noexcept = default;
OcrSlot& OcrSlot::operator=(OcrSlot&&) noexcept = default;
OcrSlot::~OcrSlot() = default;

OcrEngineState& OcrSlot::get() const {
    std::call_once(cell_->once, [this] { cell_->state.emplace(); });
    return *cell_->state;
}

bool OcrSlot::initialised() const {
    return cell_->state.has_value();
}

// No attachment format is read yet: every message has the empty CV text.
std::string read_cv_texts(const CompiledSearch& /*search*/, const mime::Message& /*message*/,
                          bool /*use_ocr*/) {
    return {};
}

}  // namespace tessivo::cv
