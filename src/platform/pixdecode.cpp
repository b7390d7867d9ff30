#include "platform/pixdecode.hpp"

#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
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

struct JpegErrors {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings are counted, as libjpeg does, and never printed; trace messages are dropped.
void jpeg_message(j_common_ptr info, int level) {
    if (level < 0) ++info->err->num_warnings;
}

void jpeg_output(j_common_ptr) {}

struct JpegDecoding {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    bool created = false;
    bool too_large = false;
    std::vector<JSAMPLE> row;
    PixPtr pix;

    ~JpegDecoding() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool run_jpeg(JpegDecoding& d, std::string_view bytes, int reduction, uint64_t max_pixels) {
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = jpeg_fail;
    d.errors.manager.emit_message = jpeg_message;
    d.errors.manager.output_message = jpeg_output;
    if (setjmp(d.errors.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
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
    if (uint64_t{width} * height > max_pixels || width > INT32_MAX || height > INT32_MAX) {
        d.too_large = true;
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
        // Like Leptonica, the first warning of damaged data ends the picture.
        if (jpeg_read_scanlines(&d.info, &row, 1) == 0 || d.info.err->num_warnings > 0) {
            return false;
        }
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
    bool too_large = false;
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    PixPtr pix;

    ~PngDecoding() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

bool run_png(PngDecoding& d, uint64_t max_pixels) {
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    if (!d.info) return false;
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    png_set_read_fn(d.png, &d.input, png_take);
    png_read_info(d.png, d.info);
    const png_uint_32 width = png_get_image_width(d.png, d.info);
    const png_uint_32 height = png_get_image_height(d.png, d.info);
    if (width == 0 || height == 0) return false;
    if (uint64_t{width} * height > max_pixels || width > INT32_MAX || height > INT32_MAX) {
        d.too_large = true;
        return false;
    }
    png_set_strip_16(d.png);
    png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);

    const size_t row_bytes = png_get_rowbytes(d.png, d.info);
    d.pixels.resize(row_bytes * height);
    d.rows.resize(height);
    for (png_uint_32 i = 0; i < height; ++i) d.rows[i] = d.pixels.data() + i * row_bytes;
    png_read_image(d.png, d.rows.data());
    png_read_end(d.png, d.info);

    const int depth = png_get_bit_depth(d.png, d.info);
    const int spp = png_get_channels(d.png, d.info);
    const bool palette = png_get_color_type(d.png, d.info) == PNG_COLOR_TYPE_PALETTE;
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    const bool palette_alpha =
        palette && png_get_tRNS(d.png, d.info, &alphas, &alpha_count, nullptr) != 0 && alphas;
    if (spp != 1 && depth != 8) return false;

    const auto w = static_cast<l_int32>(width);
    const auto h = static_cast<l_int32>(height);
    if (spp == 1 && !palette_alpha) {
        // Samples copied as they are; a palette becomes the colour map.
        d.pix.reset(pixCreate(w, h, depth));
        if (!d.pix) return false;
        if (palette) {
            png_colorp colours = nullptr;
            int count = 0;
            png_get_PLTE(d.png, d.info, &colours, &count);
            PIXCMAP* map = pixcmapCreate(depth);
            for (int i = 0; i < count && i < (1 << depth); ++i) {
                pixcmapAddColor(map, colours[i].red, colours[i].green, colours[i].blue);
            }
            pixSetColormap(d.pix.get(), map);
        }
        l_uint32* data = pixGetData(d.pix.get());
        const auto wpl = static_cast<size_t>(pixGetWpl(d.pix.get()));
        for (png_uint_32 i = 0; i < height; ++i) {
            l_uint32* line = data + i * wpl;
            for (size_t j = 0; j < row_bytes; ++j) put_byte(line, j, d.rows[i][j]);
        }
        // PNG gives black as 0, Leptonica as 1.
        if (depth == 1 && !palette) pixInvert(d.pix.get(), d.pix.get());
    } else {
        d.pix.reset(pixCreate(w, h, 32));
        if (!d.pix) return false;
        pixSetSpp(d.pix.get(), spp == 3 ? 3 : 4);
        png_colorp colours = nullptr;
        int count = 0;
        if (palette) png_get_PLTE(d.png, d.info, &colours, &count);
        l_uint32* data = pixGetData(d.pix.get());
        const auto wpl = static_cast<size_t>(pixGetWpl(d.pix.get()));
        const auto per_byte = static_cast<size_t>(8 / depth);
        for (png_uint_32 i = 0; i < height; ++i) {
            l_uint32* line = data + i * wpl;
            const png_bytep row = d.rows[i];
            for (size_t j = 0; j < width; ++j) {
                if (spp == 1) {  // palette with transparency
                    const auto shift =
                        static_cast<uint32_t>(8 - static_cast<size_t>(depth) * (j % per_byte + 1));
                    const auto index = static_cast<int>((uint32_t{row[j / per_byte]} >> shift) &
                                                        ((1U << depth) - 1));
                    const png_color colour = index < count ? colours[index] : png_color{0, 0, 0};
                    const uint32_t alpha = index < alpha_count ? alphas[index] : 255;
                    line[j] = rgba(colour.red, colour.green, colour.blue, alpha);
                } else if (spp == 2) {  // gray and alpha
                    line[j] = rgba(row[2 * j], row[2 * j], row[2 * j], row[2 * j + 1]);
                } else if (spp == 3) {
                    line[j] = rgba(row[3 * j], row[3 * j + 1], row[3 * j + 2], 255);
                } else {
                    line[j] = rgba(row[4 * j], row[4 * j + 1], row[4 * j + 2], row[4 * j + 3]);
                }
            }
        }
    }
    // Pixels per metre to pixels per inch; nothing known gives 0.
    const auto per_inch = [](png_uint_32 per_metre) {
        return static_cast<l_int32>(std::lround(static_cast<float>(per_metre) / 39.37));
    };
    pixSetResolution(d.pix.get(), per_inch(png_get_x_pixels_per_meter(d.png, d.info)),
                     per_inch(png_get_y_pixels_per_meter(d.png, d.info)));
    return true;
}

}  // namespace

std::expected<PixPtr, DecodeFailure> decode_jpeg(std::string_view bytes, int reduction,
                                                 uint64_t max_pixels) {
    JpegDecoding decoding;
    if (!run_jpeg(decoding, bytes, reduction, max_pixels)) {
        return std::unexpected(decoding.too_large ? DecodeFailure::TooLarge
                                                  : DecodeFailure::Damaged);
    }
    return std::move(decoding.pix);
}

std::expected<PixPtr, DecodeFailure> decode_png(std::string_view bytes, uint64_t max_pixels) {
    PngDecoding decoding;
    decoding.input = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    if (!run_png(decoding, max_pixels)) {
        return std::unexpected(decoding.too_large ? DecodeFailure::TooLarge
                                                  : DecodeFailure::Damaged);
    }
    return std::move(decoding.pix);
}

}  // namespace tessivo::platform
