#include "platform/pixdecode.hpp"

#include <jerror.h>
#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

// The decoders report errors through longjmp, so the functions that call setjmp below hold no
// object with a destructor: everything that must be released lives in a Decoding record owned by
// their caller.

namespace tessivo::platform {

void PixDeleter::operator()(Pix* pix) const {
    pixDestroy(&pix);
}

namespace {

// Leptonica keeps 1 to 8-bit samples in 32-bit words, the first sample in the high bits.
void put_byte(l_uint32* line, size_t at, uint32_t value) {
    line[at / 4] |= value << (24 - 8 * (at % 4));
}

l_uint32 rgba(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
    return (red << 24) | (green << 16) | (blue << 8) | alpha;
}

// --- JPEG -----------------------------------------------------------------------------------

struct JpegDecoding;

struct JpegErrors {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
};

struct JpegDecoding {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    DecodeLimits limits;
    bool created = false;
    bool rows_read = false;  // warnings from here on no longer fail the picture
    DecodeFailure failure = DecodeFailure::Damaged;
    std::vector<JSAMPLE> row;
    PixPtr pix;

    ~JpegDecoding() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

JpegDecoding& decoding_of(j_common_ptr info) {
    return *static_cast<JpegDecoding*>(info->client_data);
}

[[noreturn]] void jpeg_stop(j_common_ptr info, DecodeFailure failure) {
    decoding_of(info).failure = failure;
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    const int code = info->err->msg_code;
    const bool memory = code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY;
    jpeg_stop(info, memory ? DecodeFailure::OverMemory : DecodeFailure::Damaged);
}

// Warnings are never printed. Like Leptonica, a warning of damaged data ends the picture, except
// once every row is read; it ends it at once, so a file of thousands of broken scans is not
// decoded to the end first. Trace messages are dropped.
void jpeg_message(j_common_ptr info, int level) {
    if (level >= 0) return;
    ++info->err->num_warnings;
    if (!decoding_of(info).rows_read) jpeg_stop(info, DecodeFailure::Damaged);
}

void jpeg_output(j_common_ptr) {}

// Called by libjpeg for every row of every pass, also while a file of several scans is read
// before its first output row.
void jpeg_progress(j_common_ptr info) {
    const JpegDecoding& d = decoding_of(info);
    if (d.info.input_scan_number > d.limits.max_scans) jpeg_stop(info, DecodeFailure::TooManyScans);
    if (d.limits.deadline.passed()) jpeg_stop(info, DecodeFailure::TimedOut);
}

// The frame as libjpeg read it from the header.
uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
    JpegFrame frame{
        .several_scans = info.progressive_mode != 0 || info.comps_in_scan < info.num_components,
        .width = info.image_width,
        .height = info.image_height,
        .components = info.num_components,
    };
    for (int i = 0; i < info.num_components && i < 4; ++i) {
        frame.h_samples[i] = info.comp_info[i].h_samp_factor;
        frame.v_samples[i] = info.comp_info[i].v_samp_factor;
    }
    return jpeg_coefficient_bytes(frame);
}

bool run_jpeg(JpegDecoding& d, std::string_view bytes, int reduction) {
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = jpeg_fail;
    d.errors.manager.emit_message = jpeg_message;
    d.errors.manager.output_message = jpeg_output;
    d.info.client_data = &d;
    if (setjmp(d.errors.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    d.info.client_data = &d;
    d.info.mem->max_memory_to_use = static_cast<long>(
        std::min<uint64_t>(d.limits.max_memory, std::numeric_limits<long>::max()));
    d.progress.progress_monitor = jpeg_progress;
    d.info.progress = &d.progress;
    jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.info, TRUE);
    d.info.scale_num = 1;
    d.info.scale_denom = static_cast<unsigned int>(reduction);
    jpeg_calc_output_dimensions(&d.info);

    const int spp = d.info.out_color_components;
    const bool four =
        spp == 4 && (d.info.jpeg_color_space == JCS_YCCK || d.info.jpeg_color_space == JCS_CMYK);
    if (spp != 1 && spp != 3 && !four) return false;
    const JDIMENSION width = d.info.output_width;
    const JDIMENSION height = d.info.output_height;
    if (width == 0 || height == 0) return false;
    if (uint64_t{width} * height > d.limits.max_pixels || width > INT32_MAX || height > INT32_MAX) {
        d.failure = DecodeFailure::TooLarge;
        return false;
    }
    // Counted at full size: decoding at a reduced size does not shrink this buffer.
    if (coefficient_bytes(d.info) > d.limits.max_memory) {
        d.failure = DecodeFailure::OverMemory;
        return false;
    }
    const bool colour = spp != 1;
    d.row.resize(static_cast<size_t>(spp) * width);
    d.pix.reset(
        pixCreate(static_cast<l_int32>(width), static_cast<l_int32>(height), colour ? 32 : 8));
    if (!d.pix) return false;
    l_uint32* data = pixGetData(d.pix.get());
    const auto wpl = static_cast<size_t>(pixGetWpl(d.pix.get()));

    jpeg_start_decompress(&d.info);
    for (JDIMENSION i = 0; i < height; ++i) {
        JSAMPROW row = d.row.data();
        if (jpeg_read_scanlines(&d.info, &row, 1) == 0) return false;
        l_uint32* line = data + i * wpl;
        if (spp == 1) {
            for (size_t j = 0; j < width; ++j) put_byte(line, j, row[j]);
        } else if (spp == 3) {
            for (size_t j = 0; j < width; ++j) {
                line[j] = rgba(row[3 * j], row[3 * j + 1], row[3 * j + 2], 0);
            }
        } else {
            // CMYK to RGB without colour profiles; Adobe files store C, M and Y inverted.
            const bool adobe = d.info.saw_Adobe_marker;
            for (size_t j = 0; j < width; ++j) {
                const uint32_t black = row[4 * j + 3];
                uint32_t channel[3];
                for (int c = 0; c < 3; ++c) {
                    const uint32_t ink = row[4 * j + static_cast<size_t>(c)];
                    channel[c] = adobe ? black * ink / 255 : black * (255 - ink) / 255;
                }
                line[j] = rgba(channel[0], channel[1], channel[2], 0);
            }
        }
    }
    d.rows_read = true;
    if (d.info.density_unit == 1) {
        pixSetResolution(d.pix.get(), d.info.X_density, d.info.Y_density);
    } else if (d.info.density_unit == 2) {
        pixSetResolution(
            d.pix.get(),
            static_cast<l_int32>(std::lround(static_cast<float>(d.info.X_density) * 2.54)),
            static_cast<l_int32>(std::lround(static_cast<float>(d.info.Y_density) * 2.54)));
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

// --- PNG ------------------------------------------------------------------------------------

struct PngInput {
    const unsigned char* at = nullptr;
    size_t left = 0;
};

void png_take(png_structp png, png_bytep out, size_t count) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (count > input->left) png_error(png, "cut short");
    std::memcpy(out, input->at, count);
    input->at += count;
    input->left -= count;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

struct PngDecoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngInput input;
    DecodeLimits limits;
    int reduction = 1;
    DecodeFailure failure = DecodeFailure::Damaged;
    std::vector<png_byte> pixels;  // every row of an interlaced picture; else one row
    PixPtr pix;

    ~PngDecoding() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// The ancillary chunks that OCR never reads; libpng skips them without decompressing them.
constexpr png_byte SKIPPED_CHUNKS[] = {
    'b',  'K',  'G',  'D',  '\0', 'c',  'H',  'R',  'M',  '\0', 'e',  'X',  'I',  'f',  '\0', 'g',
    'A',  'M',  'A',  '\0', 'h',  'I',  'S',  'T',  '\0', 'i',  'C',  'C',  'P',  '\0', 'i',  'T',
    'X',  't',  '\0', 'o',  'F',  'F',  's',  '\0', 'p',  'C',  'A',  'L',  '\0', 's',  'B',  'I',
    'T',  '\0', 's',  'C',  'A',  'L',  '\0', 's',  'P',  'L',  'T',  '\0', 's',  'R',  'G',  'B',
    '\0', 't',  'E',  'X',  't',  '\0', 't',  'I',  'M',  'E',  '\0', 'z',  'T',  'X',  't',  '\0',
};
// The chunks still read (palette, transparency, resolution) are a few hundred bytes at most.
constexpr png_alloc_size_t PNG_CHUNK_LIMIT = png_alloc_size_t{64} * 1024;

// What one decoded row becomes in the picture: the rules of the header comment.
struct PngLayout {
    int depth = 8;
    int spp = 1;
    bool palette = false;
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_colorp colours = nullptr;
    int colour_count = 0;
    size_t row_bytes = 0;

    bool packed() const { return spp == 1 && !(palette && alphas); }
};

// Pixel `j` of a row that is not packed, as Leptonica's red, green, blue and alpha.
l_uint32 png_pixel(const PngLayout& l, png_const_bytep row, size_t j) {
    if (l.spp == 1) {  // palette with transparency
        const auto per_byte = static_cast<size_t>(8 / l.depth);
        const auto shift =
            static_cast<uint32_t>(8 - static_cast<size_t>(l.depth) * (j % per_byte + 1));
        const auto index =
            static_cast<int>((uint32_t{row[j / per_byte]} >> shift) & ((1U << l.depth) - 1));
        const png_color colour = index < l.colour_count ? l.colours[index] : png_color{0, 0, 0};
        const uint32_t alpha = index < l.alpha_count ? l.alphas[index] : 255;
        return rgba(colour.red, colour.green, colour.blue, alpha);
    }
    if (l.spp == 2) return rgba(row[2 * j], row[2 * j], row[2 * j], row[2 * j + 1]);  // gray, alpha
    if (l.spp == 3) return rgba(row[3 * j], row[3 * j + 1], row[3 * j + 2], 255);
    return rgba(row[4 * j], row[4 * j + 1], row[4 * j + 2], row[4 * j + 3]);
}

void put_png_row(const PngLayout& l, png_const_bytep row, l_uint32* line, png_uint_32 width) {
    if (l.packed()) {
        for (size_t j = 0; j < l.row_bytes; ++j) put_byte(line, j, row[j]);
        return;
    }
    for (size_t j = 0; j < width; ++j) line[j] = png_pixel(l, row, j);
}

// A plain picture read at 1/`reduction` of its size: each pixel the mean of a square of
// `reduction` x `reduction` pixels (fewer at the right and bottom edges), made while the rows are
// read, so the picture is never held at full size. Only 8-bit gray and 32-bit pixels are averaged;
// palettes and gray of fewer bits keep their size.
class PngReducer {
  public:
    PngReducer(const PngLayout& layout, png_uint_32 width, png_uint_32 height, uint32_t reduction)
        : l_(layout),
          width_(width),
          height_(height),
          reduction_(reduction),
          channels_(layout.packed() ? 1 : 4),
          sums_(size_t{(width + reduction - 1) / reduction} * channels_) {}

    // Adds row `i` of the picture, putting each finished row of the reduced picture.
    void add(png_const_bytep row, png_uint_32 i, l_uint32* data, size_t wpl) {
        for (size_t j = 0; j < width_; ++j) {
            uint32_t* sum = &sums_[j / reduction_ * channels_];
            if (channels_ == 1) {
                sum[0] += row[j];
                continue;
            }
            const l_uint32 pixel = png_pixel(l_, row, j);
            for (size_t c = 0; c < 4; ++c) sum[c] += (pixel >> (24 - 8 * c)) & 0xFF;
        }
        ++rows_;
        if (rows_ < reduction_ && i + 1 < height_) return;
        l_uint32* line = data + size_t{i / reduction_} * wpl;
        for (size_t k = 0; k < sums_.size() / channels_; ++k) {
            const uint32_t columns =
                std::min<uint32_t>(reduction_, width_ - static_cast<uint32_t>(k) * reduction_);
            const uint32_t count = columns * rows_;
            uint32_t* sum = &sums_[k * channels_];
            const auto mean = [&](size_t c) { return (sum[c] + count / 2) / count; };
            if (channels_ == 1) {
                put_byte(line, k, mean(0));
            } else {
                line[k] = rgba(mean(0), mean(1), mean(2), mean(3));
            }
        }
        std::fill(sums_.begin(), sums_.end(), 0);
        rows_ = 0;
    }

  private:
    const PngLayout& l_;
    png_uint_32 width_;
    png_uint_32 height_;
    uint32_t reduction_;
    size_t channels_;
    std::vector<uint32_t> sums_;
    uint32_t rows_ = 0;
};

bool past(const DecodeLimits& limits) {
    return limits.deadline.passed();
}

bool run_png(PngDecoding& d) {
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    if (!d.info) return false;
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    png_set_read_fn(d.png, &d.input, png_take);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, SKIPPED_CHUNKS,
                                static_cast<int>(sizeof SKIPPED_CHUNKS / 5));
    png_set_chunk_malloc_max(d.png, PNG_CHUNK_LIMIT);
    png_read_info(d.png, d.info);
    const png_uint_32 width = png_get_image_width(d.png, d.info);
    const png_uint_32 height = png_get_image_height(d.png, d.info);
    if (width == 0 || height == 0) return false;
    if (uint64_t{width} * height > d.limits.max_pixels || width > INT32_MAX || height > INT32_MAX) {
        d.failure = DecodeFailure::TooLarge;
        return false;
    }
    // A plain picture far larger than OCR reads is averaged down while its rows are read.
    const uint32_t reduction =
        png_averaged(png_get_color_type(d.png, d.info), png_get_bit_depth(d.png, d.info),
                     png_get_interlace_type(d.png, d.info))
            ? static_cast<uint32_t>(d.reduction)
            : 1;
    png_set_strip_16(d.png);
    const int passes = png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);

    PngLayout l;
    l.row_bytes = png_get_rowbytes(d.png, d.info);
    l.depth = png_get_bit_depth(d.png, d.info);
    l.spp = png_get_channels(d.png, d.info);
    l.palette = png_get_color_type(d.png, d.info) == PNG_COLOR_TYPE_PALETTE;
    if (l.palette && (png_get_tRNS(d.png, d.info, &l.alphas, &l.alpha_count, nullptr) == 0 ||
                      l.alphas == nullptr)) {
        l.alphas = nullptr;
        l.alpha_count = 0;
    }
    if (l.spp != 1 && l.depth != 8) return false;
    if (l.palette) png_get_PLTE(d.png, d.info, &l.colours, &l.colour_count);

    const bool interlaced = passes > 1;
    const auto w = static_cast<l_int32>((width + reduction - 1) / reduction);
    const auto h = static_cast<l_int32>((height + reduction - 1) / reduction);
    if (l.packed()) {
        // Samples copied as they are; a palette becomes the colour map.
        d.pix.reset(pixCreate(w, h, l.depth));
        if (!d.pix) return false;
        if (l.palette) {
            PIXCMAP* map = pixcmapCreate(l.depth);
            for (int i = 0; i < l.colour_count && i < (1 << l.depth); ++i) {
                pixcmapAddColor(map, l.colours[i].red, l.colours[i].green, l.colours[i].blue);
            }
            pixSetColormap(d.pix.get(), map);
        }
    } else {
        d.pix.reset(pixCreate(w, h, 32));
        if (!d.pix) return false;
        pixSetSpp(d.pix.get(), l.spp == 3 ? 3 : 4);
    }
    l_uint32* data = pixGetData(d.pix.get());
    const auto wpl = static_cast<size_t>(pixGetWpl(d.pix.get()));

    // A plain picture goes row by row straight into the picture; an interlaced one needs all its
    // rows while the passes fill them in.
    d.pixels.resize(interlaced ? l.row_bytes * height : l.row_bytes);
    std::optional<PngReducer> reducer;
    if (reduction > 1) reducer.emplace(l, width, height, reduction);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 i = 0; i < height; ++i) {
            if (past(d.limits)) {
                d.failure = DecodeFailure::TimedOut;
                return false;
            }
            png_bytep row = d.pixels.data() + (interlaced ? i * l.row_bytes : 0);
            png_read_row(d.png, row, nullptr);
            if (reducer) {
                reducer->add(row, i, data, wpl);
            } else if (!interlaced) {
                put_png_row(l, row, data + i * wpl, width);
            }
        }
    }
    if (interlaced) {
        for (png_uint_32 i = 0; i < height; ++i) {
            put_png_row(l, d.pixels.data() + i * l.row_bytes, data + i * wpl, width);
        }
    }
    // PNG gives black as 0, Leptonica as 1.
    if (l.packed() && l.depth == 1 && !l.palette) pixInvert(d.pix.get(), d.pix.get());
    png_read_end(d.png, d.info);

    // Pixels per metre to pixels per inch; nothing known gives 0.
    const auto per_inch = [](png_uint_32 per_metre) {
        return static_cast<l_int32>(std::lround(static_cast<float>(per_metre) / 39.37));
    };
    const auto reduced = static_cast<l_int32>(reduction);
    pixSetResolution(d.pix.get(), per_inch(png_get_x_pixels_per_meter(d.png, d.info)) / reduced,
                     per_inch(png_get_y_pixels_per_meter(d.png, d.info)) / reduced);
    return true;
}

// --- BMP ------------------------------------------------------------------------------------

uint32_t le(std::string_view bytes, size_t at, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i > 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
    }
    return value;
}

// An uncompressed 24-bit file with the 40-byte (or longer) header; nothing for any other kind.
struct Bmp24 {
    uint32_t width = 0;
    uint32_t height = 0;
    bool top_down = false;
    size_t offset = 0;
    size_t stride = 0;
    l_int32 x_resolution = 0;
    l_int32 y_resolution = 0;
};

std::optional<Bmp24> bmp24(std::string_view bytes) {
    if (bytes.size() < 54 || le(bytes, 14, 4) < 40 || le(bytes, 28, 2) != 24 ||
        le(bytes, 30, 4) != 0) {
        return std::nullopt;
    }
    const auto width = static_cast<int32_t>(le(bytes, 18, 4));
    const auto height = static_cast<int32_t>(le(bytes, 22, 4));
    if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
    Bmp24 b;
    b.width = static_cast<uint32_t>(width);
    b.height = static_cast<uint32_t>(height < 0 ? -height : height);
    b.top_down = height < 0;
    b.offset = le(bytes, 10, 4);
    b.stride = (size_t{b.width} * 3 + 3) / 4 * 4;
    // Pixels per metre to pixels per inch.
    const auto per_inch = [&bytes](size_t at) {
        return static_cast<l_int32>(std::lround(static_cast<float>(le(bytes, at, 4)) / 39.37));
    };
    b.x_resolution = per_inch(38);
    b.y_resolution = per_inch(42);
    return b;
}

}  // namespace

bool png_averaged(uint8_t colour_type, uint8_t bit_depth, uint8_t interlace_method) {
    if (interlace_method != PNG_INTERLACE_NONE) return false;
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY:
            return bit_depth >= 8;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return true;
        default:
            return false;
    }
}

uint64_t jpeg_coefficient_bytes(const JpegFrame& frame) {
    if (!frame.several_scans) return 0;
    if (frame.components < 1 || frame.components > 4) return std::numeric_limits<uint64_t>::max();
    int h_max = 1;
    int v_max = 1;
    for (int i = 0; i < frame.components; ++i) {
        if (frame.h_samples[i] < 1 || frame.v_samples[i] < 1) {
            return std::numeric_limits<uint64_t>::max();
        }
        h_max = std::max(h_max, frame.h_samples[i]);
        v_max = std::max(v_max, frame.v_samples[i]);
    }
    const auto blocks = [](uint64_t size, int samples, int most) {
        const auto s = static_cast<uint64_t>(samples);
        const uint64_t count = (size * s + static_cast<uint64_t>(most) * DCTSIZE - 1) /
                               (static_cast<uint64_t>(most) * DCTSIZE);
        return (count + s - 1) / s * s;  // whole MCUs
    };
    uint64_t bytes = 0;
    for (int i = 0; i < frame.components; ++i) {
        bytes += blocks(frame.width, frame.h_samples[i], h_max) *
                 blocks(frame.height, frame.v_samples[i], v_max) * DCTSIZE2 * sizeof(JCOEF);
    }
    return bytes;
}

std::expected<PixPtr, DecodeFailure> decode_jpeg(std::string_view bytes, int reduction,
                                                 const DecodeLimits& limits) {
    JpegDecoding decoding;
    decoding.limits = limits;
    if (!run_jpeg(decoding, bytes, reduction)) return std::unexpected(decoding.failure);
    return std::move(decoding.pix);
}

std::expected<PixPtr, DecodeFailure> decode_png(std::string_view bytes, const DecodeLimits& limits,
                                                int reduction) {
    PngDecoding decoding;
    decoding.input = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    decoding.limits = limits;
    decoding.reduction = reduction == 2 || reduction == 4 || reduction == 8 ? reduction : 1;
    if (!run_png(decoding)) return std::unexpected(decoding.failure);
    return std::move(decoding.pix);
}

std::expected<PixPtr, DecodeFailure> decode_bmp(std::string_view bytes,
                                                const DecodeLimits& limits) {
    const std::optional<Bmp24> b = bmp24(bytes);
    if (!b) {
        // Other kinds come only from a picture that calls itself a BMP; the header rule has
        // bounded their size.
        PixPtr pix(pixReadMemBmp(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
        if (!pix) return std::unexpected(DecodeFailure::Damaged);
        return pix;
    }
    if (uint64_t{b->width} * b->height > limits.max_pixels) {
        return std::unexpected(DecodeFailure::TooLarge);
    }
    if (b->offset > bytes.size() || (bytes.size() - b->offset) / b->stride < b->height) {
        return std::unexpected(DecodeFailure::Damaged);
    }
    const auto row_at = [&](uint32_t i) {
        const uint32_t stored = b->top_down ? i : b->height - 1 - i;
        return reinterpret_cast<const unsigned char*>(bytes.data()) + b->offset +
               size_t{stored} * b->stride;
    };
    bool gray = true;
    for (uint32_t i = 0; i < b->height && gray; ++i) {
        const unsigned char* row = row_at(i);
        for (size_t j = 0; j < b->width; ++j) {
            if (row[3 * j] != row[3 * j + 1] || row[3 * j] != row[3 * j + 2]) {
                gray = false;
                break;
            }
        }
    }
    PixPtr pix(
        pixCreate(static_cast<l_int32>(b->width), static_cast<l_int32>(b->height), gray ? 8 : 32));
    if (!pix) return std::unexpected(DecodeFailure::Damaged);
    l_uint32* data = pixGetData(pix.get());
    const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
    for (uint32_t i = 0; i < b->height; ++i) {
        if ((i & 255) == 0 && past(limits)) return std::unexpected(DecodeFailure::TimedOut);
        const unsigned char* row = row_at(i);
        l_uint32* line = data + size_t{i} * wpl;
        for (size_t j = 0; j < b->width; ++j) {
            // Stored blue, green, red.
            if (gray) {
                put_byte(line, j, row[3 * j]);
            } else {
                line[j] = rgba(row[3 * j + 2], row[3 * j + 1], row[3 * j], 0);
            }
        }
    }
    pixSetResolution(pix.get(), b->x_resolution, b->y_resolution);
    return pix;
}

}  // namespace tessivo::platform
