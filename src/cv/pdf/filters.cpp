/*
 * Decodes PDF stream data through the chain of filters named in a stream dictionary. decode_stream
 * pairs each /Filter with its /DecodeParms and feeds each step's output to the next; run_filter
 * sends known filters to decode_filter (and Flate output on to apply_predictor) and passes image
 * codecs and plain /Crypt through unchanged. Every decoder works under DecodeLimits: a per-step
 * output cap, an optional output budget shared across runs, an optional work budget charged by
 * input bytes read, and a MemoryCharge on which buffers are counted while they live. A step's
 * output is charged on its own MemoryCharge, and the final result's bytes are handed to the
 * caller's charge. Flate adds recovery attempts for damaged ends and for gzip data.
 */
#include "cv/pdf/filters.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

namespace tessivo::cv::pdf {

namespace {

PdfError error(const char* message, PdfErrorKind kind) {
    return PdfError{message, kind};
}

// Used both for filter names with no decoder and for a /Filter entry that is not a name.
PdfError unsupported_filter() {
    return error("Unsupported filter", PdfErrorKind::Other);
}

PdfError memory_refused() {
    return error("Memory limit reached while decoding", PdfErrorKind::Limit);
}

// What a filter's own buffers hold while it works: charged on the account of the output's charge.
MemoryCharge working_charge(const DecodeLimits& limits) {
    // With no charge in the limits, the working charge is built on a null account.
    return MemoryCharge(limits.charge ? limits.charge->account() : nullptr);
}

// A finished output's bytes handed from the filter's working charge to the limits' charge; the
// rest of the working charge ends with it.
void hand_output(const DecodeLimits& limits, MemoryCharge& working, const std::string& out) {
    // The capacity, not the size, is handed on, since that is what the buffer holds; with no
    // charge in the limits nothing is handed.
    if (limits.charge) working.hand_to(*limits.charge, out.capacity());
}

// ---------------------------------------------------------------------------------------------
// zlib

enum class InflateEnd : uint8_t { Complete, Failed, Refused };

// Inflates `data` with zlib's window setting `window_bits` (15: zlib format, 31: gzip) into at
// most cap + 1 bytes: reaching cap + 1 means the output passed the cap, and inflating stops.
// `out` starts empty; its buffer is charged on `charge` as it grows (Refused when the account
// refuses).
InflateEnd inflate_into(std::string_view data, int window_bits, std::size_t cap, std::string& out,
                        MemoryCharge& charge) {
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) return InflateEnd::Failed;
    // SIZE_MAX has no cap + 1, so an uncapped run uses SIZE_MAX itself as the limit.
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    // The first buffer is never larger than the limit: a cap of 10 gives an 11-byte buffer.
    std::size_t capacity = std::min(limit, kInflateFirstBuffer);
    if (!reserve_charged(out, capacity, charge)) {
        inflateEnd(&stream);
        return InflateEnd::Refused;
    }
    // The string is resized so zlib can write into out.data(); `produced` tracks how much of it is
    // really filled.
    out.resize(capacity);
    std::size_t produced = 0;
    std::size_t consumed = 0;
    InflateEnd end = InflateEnd::Complete;
    for (;;) {
        if (produced == capacity) {
            // The buffer is full at the limit, so cap + 1 bytes exist; `end` stays Complete and
            // callers see the passing by the size of `out`.
            if (capacity >= limit) break;  // past the cap
            // Doubling stops at the limit: from a 1000-byte buffer and a limit of 3001, capacity
            // goes to 2000, then 3001.
            capacity = std::min(limit, 2 * capacity);
            if (!reserve_charged(out, capacity, charge)) {
                end = InflateEnd::Refused;
                break;
            }
            out.resize(capacity);
        }
        // zlib's avail fields are uInt, so each call gets at most UINT_MAX bytes each way and
        // larger inputs take several calls.
        const std::size_t in_chunk = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
        const std::size_t out_chunk = std::min<std::size_t>(capacity - produced, UINT_MAX);
        // zlib takes a non-const pointer but does not write through next_in.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
        stream.avail_in = static_cast<uInt>(in_chunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out_chunk);
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Both counters advance by what inflate actually took and wrote, read back from the avail
        // fields it lowered.
        consumed += in_chunk - stream.avail_in;
        produced += out_chunk - stream.avail_out;
        if (status == Z_STREAM_END) break;
        if (status == Z_OK) continue;
        if (status == Z_BUF_ERROR) {
            if (stream.avail_out == 0) continue;  // room was short: grow and go on
            // Input used up without the stream's end: the loop stops with `end` still Complete and
            // keeps the bytes produced so far.
            if (consumed == data.size()) break;   // the data ends early: what we have
        }
        end = InflateEnd::Failed;  // corrupt data, a preset dictionary, no memory
        break;
    }
    inflateEnd(&stream);
    // The string shrinks to the bytes really produced, and fit_charged is given the shrunk buffer
    // and the charge.
    out.resize(produced);
    fit_charged(out, charge);
    return end;
}

// ---------------------------------------------------------------------------------------------
// Filter and parameter lists

struct FilterStep {
    Object filter;
    Object parms;  // as stored; followed when used
};

// Pairs each filter with the parameters at the same index; the /Filter value is resolved through
// references, the /DecodeParms value is not.
std::vector<FilterStep> filter_steps(const Document& document, const Dictionary& dict) {
    std::vector<Object> filters;
    if (const auto filter = dict.find("Filter")) {
        Object value = resolve_reference(document, *filter);
        if (value.is_array()) {
            filters = value.array_items();
        } else {
            filters.push_back(std::move(value));
        }
    }
    std::vector<Object> parms;
    if (const auto stored = dict.find("DecodeParms")) {
        // The stored object is checked without resolving it, so a reference to a parameters array
        // counts as a single entry.
        if (stored->is_array()) {
            parms = stored->array_items();
        } else {
            parms.push_back(*stored);
        }
    } else {
        // Without /DecodeParms each filter gets an empty Object, so the pairing keeps every
        // filter.
        parms.resize(filters.size());
    }
    std::vector<FilterStep> steps;
    // Lists of different lengths pair up to the shorter one: two filters with one parameters
    // dictionary give a single step.
    const std::size_t count = std::min(filters.size(), parms.size());
    steps.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        steps.push_back(FilterStep{std::move(filters[i]), std::move(parms[i])});
    }
    return steps;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

PdfResult<std::string> run_filter(const Document& document, const FilterStep& step,
                                  std::string data, DecodeLimits limits) {
    const auto name = step.filter.name();
    // A filter that is not a name, such as a number, is unsupported.
    if (!name) return std::unexpected(unsupported_filter());
    if (const std::optional<FilterKind> kind = filter_kind(*name)) {
        auto decoded = decode_filter(*kind, data, limits);
        // Only Flate output goes through the predictor here; a decoding error is returned as it
        // came.
        if (!decoded || *kind != FilterKind::Flate) return decoded;
        return apply_predictor(document, resolve_reference(document, step.parms),
                               std::move(*decoded), limits);
    }
    // Image codecs are passed on still encoded, for whatever reads the image.
    if (is_one_of(*name, {"DCTDecode", "DCT", "JPXDecode"})) return data;
    if (*name == "Crypt") {
        const Object parms = resolve_reference(document, step.parms);
        if (const auto dict = parms.dictionary();
            dict && (dict->contains("Name") || dict->contains("Type"))) {
            return std::unexpected(
                error("/Crypt filter with /Name or /Type not supported yet", PdfErrorKind::Other));
        }
        // A /Crypt step without /Name or /Type passes its data through unchanged.
        return data;
    }
    return std::unexpected(unsupported_filter());
}

// The cap of the next decoding run: the step's, or what the budget has left when that is less.
std::size_t run_cap(const DecodeLimits& limits) {
    // With a step cap of 100 and 40 left in the budget, the run is capped at 40.
    return limits.budget ? std::min(limits.step_cap, limits.budget->remaining) : limits.step_cap;
}

// Whether `produced` bytes pass what the budget has left; a budget passed has nothing left.
bool over_budget(const DecodeLimits& limits, std::size_t produced) {
    if (!limits.budget || produced <= limits.budget->remaining) return false;
    // Emptying the budget makes run_cap give 0 to every later run that shares it.
    limits.budget->remaining = 0;
    return true;
}

void charge(const DecodeLimits& limits, std::size_t produced) {
    // The subtraction is clamped at what is left, so the unsigned count cannot wrap below zero.
    if (limits.budget) limits.budget->remaining -= std::min(produced, limits.budget->remaining);
}

PdfError budget_exhausted() {
    return error("Decoding budget exhausted", PdfErrorKind::Limit);
}

PdfError work_exhausted() {
    return limit_error(kWorkExhausted);
}

// Charges reading `input` bytes to the work budget; false, with nothing left, when they pass it.
bool spend_work(const DecodeLimits& limits, std::size_t input) {
    DecodeWorkBudget* work = limits.work;
    if (!work) return true;
    if (input > work->remaining) {
        work->remaining = 0;
        return false;
    }
    work->remaining -= input;
    work->spent += input;
    return true;
}

// ---------------------------------------------------------------------------------------------
// ASCII85

bool is_ascii85_blank(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The most an ASCII85 text decodes to: four bytes per five characters and per "z".
std::size_t ascii85_most_output(std::string_view data) {
    const auto zeros = static_cast<std::size_t>(std::count(data.begin(), data.end(), 'z'));
    // The extra 4 covers a final short group; twelve characters with one "z" give 12 / 5 * 4 + 4 +
    // 4 = 16.
    return data.size() / 5 * 4 + 4 + 4 * zeros;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// decode_stream

PdfResult<std::string> decode_stream(const Document& document, const Object& stream,
                                     DecodeLimits limits) {
    if (!stream.is_stream()) {
        return std::unexpected(error("object is not a stream", PdfErrorKind::Other));
    }
    // What the steps hold is charged on the account of the caller's charge, else the document's;
    // the result's bytes stay charged only on the caller's.
    MemoryCharge own(limits.charge ? limits.charge->account() : document.memory());
    MemoryCharge& result = limits.charge ? *limits.charge : own;
    auto data = stream.stream_data();
    if (!data) return data;
    // An empty stream decodes to an empty string before any charge or filter, even when its
    // filters are unsupported.
    if (data->empty()) return std::string();
    MemoryCharge input(result.account());
    // The raw stream bytes are charged first; a refusal fails before any decoding starts.
    if (!input.set(data->capacity())) return std::unexpected(memory_refused());
    const auto dict = stream.stream_dictionary();
    if (dict) {
        // Steps run in dictionary order, each one taking the previous step's output by move.
        for (const FilterStep& step : filter_steps(document, *dict)) {
            MemoryCharge output(result.account());
            DecodeLimits step_limits = limits;
            step_limits.charge = &output;
            // `data` has been moved from here, so a failing step returns its own error and nothing
            // of the input is kept.
            auto next = run_filter(document, step, std::move(*data), step_limits);
            if (!next) return next;
            data = std::move(next);
            // A step that passes its input on unchanged (an image codec) keeps its charge.
            if (output.bytes() > 0) input = std::move(output);
        }
    }
    // Whatever charge belongs to the final data is handed to the result charge before the data is
    // returned.
    input.hand_to(result, input.bytes());
    return data;
}

// ---------------------------------------------------------------------------------------------
// Flate

InflateResult inflate_capped(std::string_view data, std::size_t cap) {
    InflateResult result;
    // A default MemoryCharge with no account is used, so this runs outside the document's memory
    // accounting.
    MemoryCharge uncharged;
    // inflate_into also returns Complete when the input ends early or the cap is passed, so
    // `complete` is true in those cases too.
    result.complete = inflate_into(data, 15, cap, result.bytes, uncharged) == InflateEnd::Complete;
    return result;
}

std::optional<FilterKind> filter_kind(std::string_view name) {
    // Each filter is matched by its full name and by its abbreviation.
    if (is_one_of(name, {"FlateDecode", "Fl"})) return FilterKind::Flate;
    if (is_one_of(name, {"LZWDecode", "LZW"})) return FilterKind::Lzw;
    if (is_one_of(name, {"ASCIIHexDecode", "AHx"})) return FilterKind::AsciiHex;
    if (is_one_of(name, {"ASCII85Decode", "A85"})) return FilterKind::Ascii85;
    if (is_one_of(name, {"RunLengthDecode", "RL"})) return FilterKind::RunLength;
    return std::nullopt;
}

PdfResult<std::string> decode_filter(FilterKind kind, std::string_view data, DecodeLimits limits) {
    // Flate charges each of its attempts itself.
    if (kind != FilterKind::Flate && !spend_work(limits, data.size())) {
        return std::unexpected(work_exhausted());
    }
    switch (kind) {
        case FilterKind::Flate:
            return flate_decode(data, limits);
        case FilterKind::Lzw:
            return lzw_decode(data, limits);
        case FilterKind::AsciiHex:
        case FilterKind::Ascii85: {
            // A copy of the input at most, and the output: half the input for hex; for ASCII85
            // four fifths of it, and four bytes for each "z", which stands for four zeros.
            const uint64_t output =
                kind == FilterKind::AsciiHex ? data.size() / 2 + 1 : ascii85_most_output(data);
            MemoryCharge working = working_charge(limits);
            // The charge holds input copy and output together while decoding: 100 hex characters
            // charge 100 + 51 bytes.
            if (!working.set(data.size() + output)) return std::unexpected(memory_refused());
            auto out = kind == FilterKind::AsciiHex ? ascii_hex_decode(data) : ascii85_filter(data);
            // On failure nothing is handed, and the working charge ends with this scope.
            if (out) hand_output(limits, working, *out);
            return out;
        }
        case FilterKind::RunLength:
            return run_length_decode(data, limits);
    }
    // Reached only for a value outside the enumerators.
    return std::unexpected(unsupported_filter());
}

PdfResult<std::string> flate_decode(std::string_view data, DecodeLimits limits) {
    // Every run, the recovery attempts included, is charged to the budget: a stream that fails
    // late makes each attempt inflate nearly all of it again. Each run's buffer is charged on the
    // account while it lives; the one kept is handed to the output's charge.
    const std::size_t cap = run_cap(limits);
    bool passed_budget = false;
    bool refused = false;
    bool out_of_work = false;
    struct Run {
        InflateResult result;
        MemoryCharge charge;
    };
    // A run refused by the work budget comes back empty, with `out_of_work` set for failure() to
    // report.
    const auto run = [&](std::string_view input, int window_bits) {
        Run attempt{{}, working_charge(limits)};
        if (!spend_work(limits, input.size())) {
            out_of_work = true;
            return attempt;
        }
        const InflateEnd end =
            inflate_into(input, window_bits, cap, attempt.result.bytes, attempt.charge);
        attempt.result.complete = end == InflateEnd::Complete;
        // A refused buffer is not charged to the budget; only a run that stays within the budget
        // is charged.
        if (end == InflateEnd::Refused) {
            refused = true;
        } else if (over_budget(limits, attempt.result.bytes.size())) {
            passed_budget = true;
        } else {
            charge(limits, attempt.result.bytes.size());
        }
        return attempt;
    };
    // When several flags are set, the work budget wins over a memory refusal, and a refusal over
    // the output budget.
    const auto failure = [&]() -> std::optional<PdfError> {
        if (out_of_work) return work_exhausted();
        if (refused) return memory_refused();
        if (passed_budget) return budget_exhausted();
        return std::nullopt;
    };
    Run first = run(data, 15);
    if (const auto failed = failure()) return std::unexpected(*failed);
    Run taken;
    if (first.result.complete) {
        taken = std::move(first);
    } else {
        // Damaged ends are common (a wrong checksum, stray bytes after the data): try without
        // the last few bytes before anything else.
        bool recovered = false;
        // Cuts run from 1 to 8 bytes and always leave at least one byte: five bytes of data try
        // cutting 1 to 4.
        const std::size_t cuts = std::min<std::size_t>(data.size(), 9);
        for (std::size_t cut = 1; cut < cuts; ++cut) {
            // Each shorter attempt spends work and budget again, on top of the first run.
            Run shorter = run(data.substr(0, data.size() - cut), 15);
            if (const auto failed = failure()) return std::unexpected(*failed);
            if (shorter.result.complete) {
                taken = std::move(shorter);
                recovered = true;
                break;
            }
        }
        if (!recovered) {
            // Larger inputs end here with an error, without the gzip attempt or the partial output
            // of the first run.
            if (data.size() > MAX_RECOVERY_INPUT) {
                return std::unexpected(
                    error("Recovery limit reached while decompressing.", PdfErrorKind::Limit));
            }
            // 0x1F 0x8B is the gzip header, so the data is inflated again with window bits 31.
            if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
                static_cast<unsigned char>(data[1]) == 0x8B) {
                // The first run's buffer is released before the gzip run, so only one of them is
                // charged at a time.
                first = Run{};
                // The gzip run is kept whether or not it completes.
                taken = run(data, 31);
                if (const auto failed = failure()) return std::unexpected(*failed);
            } else {
                taken = std::move(first);  // what the first run produced before it failed
            }
        }
    }
    // An output past a budget-based cap is caught by over_budget in `run`; one past the step cap
    // shows here as step_cap + 1 bytes.
    if (taken.result.bytes.size() > limits.step_cap) {
        return std::unexpected(error("Limit reached while decompressing.", PdfErrorKind::Limit));
    }
    hand_output(limits, taken.charge, taken.result.bytes);
    return std::move(taken.result.bytes);
}

// ---------------------------------------------------------------------------------------------
// LZW

PdfResult<std::string> lzw_decode(std::string_view data, DecodeLimits limits) {
    // 4096 entries are all that 12-bit codes can address.
    constexpr int kTableSize = 4096;
    constexpr int kClear = 256;
    constexpr int kEnd = 257;
    constexpr int kFirstFree = 258;
    // Every added entry is a run of bytes already written to the output (the previous code's
    // output and the first byte after it), so an entry is kept as its place in the output.
    // Entries 0-255 are their own byte; an empty entry has length 0.
    struct Entry {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    std::vector<Entry> table(kTableSize);
    // The 256 single-byte entries need no offset, since `output` writes their byte directly.
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)].length = 1;
    int next_code = kFirstFree;
    // Codes start 9 bits wide, enough for 0-511.
    int width = 9;
    std::string out;
    MemoryCharge working = working_charge(limits);

    const auto entry_of = [&](int code) -> const Entry& {
        return table[static_cast<std::size_t>(code)];
    };
    // Writes the entry of `code`; returns where its bytes start in the output.
    const auto output = [&](int code) {
        const std::size_t start = out.size();
        if (code < 256) {
            out.push_back(static_cast<char>(code));
        } else if (const Entry& entry = entry_of(code); entry.length > 0) {
            out.resize(start + entry.length);
            // The source lies wholly before `start`, so the copy reads bytes already written and
            // never overlaps its destination.
            std::copy_n(out.data() + entry.offset, entry.length, out.data() + start);
        }
        return start;
    };
    const auto add = [&](std::size_t offset, std::size_t length) {
        // With the table full no entry is added and codes stay 12 bits until the next clear code.
        if (next_code >= kTableSize) return;
        table[static_cast<std::size_t>(next_code)] = Entry{offset, length};
        // Widths grow one entry before the code space fills: adding entry 510 makes the next code
        // read 10 bits wide, though 511 would still fit in 9.
        if (next_code == 510) width = 10;
        if (next_code == 1022) width = 11;
        if (next_code == 2046) width = 12;
        ++next_code;
    };

    uint32_t bits = 0;
    int bit_count = 0;
    std::size_t at = 0;
    // Codes are read most significant bit first; at the end of data a final partial code is
    // dropped and -1 returned.
    const auto read_code = [&]() -> int {
        while (bit_count < width) {
            if (at == data.size()) return -1;
            bits = (bits << 8) | static_cast<unsigned char>(data[at++]);
            bit_count += 8;
        }
        bit_count -= width;
        // Bits above bit_count are stale but masked off; fewer than 20 are ever live, so 32 bits
        // suffice.
        return static_cast<int>((bits >> bit_count) & ((1u << width) - 1));
    };

    // kClear as `previous` means there is no previous code, so the next code adds no entry.
    int previous = kClear;
    for (;;) {
        // One code writes at most one entry and a byte, and an entry is shorter than the table.
        constexpr std::size_t kMostPerCode = kTableSize + 1;
        // Not far past the cap, which stops the decoding anyway.
        if (!grow_charged(out, out.size() + kMostPerCode, limits.step_cap + 2 * kMostPerCode,
                          working)) {
            // A refused charge fails the whole decode and drops the output.
            return std::unexpected(memory_refused());
        }
        const int code = read_code();
        if (code < 0 || code == kEnd) break;
        if (code == kClear) {
            // Every added entry is emptied, so a code above the base entries before new ones are
            // added is read as out of range.
            for (int i = kFirstFree; i < kTableSize; ++i) table[static_cast<std::size_t>(i)] = {};
            next_code = kFirstFree;
            width = 9;
            const int after = read_code();
            if (after < 0 || after == kEnd) break;
            // The first code after a clear is written without adding an entry, as at the start.
            output(after);
            previous = after;
        } else if (code < next_code) {
            const std::size_t start = output(code);
            if (previous != kClear) {
                // The previous entry and the first byte of this one: contiguous in the output.
                add(start - entry_of(previous).length, entry_of(previous).length + 1);
            }
            previous = code;
        } else {
            // A code not yet in the table: with the previous entry "ab" written again at 30-31,
            // "a" goes to 32 and entry (30, 3) is added.
            const std::size_t length = entry_of(previous).length;
            // This also catches a first code beyond the table, since `previous` is then kClear,
            // whose entry is empty.
            if (length == 0) {
                return std::unexpected(
                    error("LZW code out of range with empty base", PdfErrorKind::Read));
            }
            // The previous entry followed by its own first byte.
            const std::size_t start = output(previous);
            out.push_back(out[start]);
            add(start, length + 1);
            previous = code;
        }
        // The cap and the budget are checked after every code, so decoding stops within one code's
        // output of the limit.
        if (out.size() > limits.step_cap) {
            return std::unexpected(error("Limit reached while decompressing", PdfErrorKind::Limit));
        }
        if (over_budget(limits, out.size())) return std::unexpected(budget_exhausted());
    }
    // The budget is charged once, with the whole output, after decoding ends.
    charge(limits, out.size());
    hand_output(limits, working, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// ASCIIHex, RunLength, ASCII85

PdfResult<std::string> ascii_hex_decode(std::string_view data) {
    const std::size_t close = data.find('>');
    // Everything after the first '>' is ignored; with no '>' the whole input is decoded.
    if (close != std::string_view::npos) data = data.substr(0, close);
    std::string digits;
    digits.reserve(data.size() + 1);
    for (const char c : data) {
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') continue;
        digits.push_back(c);
    }
    // An odd final digit is padded with '0': a lone "A" gives the byte 0xA0.
    if (digits.size() % 2 == 1) digits.push_back('0');
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = value(digits[i]);
        const int low = value(digits[i + 1]);
        // Any character other than a hex digit or the skipped whitespace fails the whole stream.
        if (high < 0 || low < 0) {
            return std::unexpected(error("Invalid hexadecimal character in ASCIIHexDecode stream",
                                         PdfErrorKind::Read));
        }
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

PdfResult<std::string> run_length_decode(std::string_view data, DecodeLimits limits) {
    // The output size is known from the run lengths alone: a stream that would pass a limit fails
    // before anything is allocated, and one that fits is written into a buffer of its size.
    const auto runs = [&](auto&& run) {
        std::size_t at = 0;
        while (at < data.size()) {
            const auto length = static_cast<unsigned char>(data[at++]);
            // The length byte 128 ends the data.
            if (length == 128) break;
            if (length < 128) {
                // A length byte n below 128 is followed by n + 1 literal bytes, clipped to what
                // remains: 4 gives 5 bytes.
                const std::size_t count = std::min<std::size_t>(length + 1u, data.size() - at);
                run(data.substr(at, count), 0, '\0');
                at += count;
            } else {
                // A repeat length with no byte after it ends the data.
                if (at == data.size()) break;
                // A length byte n above 128 repeats the next byte 257 - n times: 255 gives 2
                // copies, 129 gives 128.
                run(std::string_view(), 257u - length, data[at++]);
            }
        }
    };
    std::size_t total = 0;
    runs([&](std::string_view literal, std::size_t repeat, char) {
        total += literal.size() + repeat;
    });
    if (total > limits.step_cap) {
        return std::unexpected(error("Limit reached while decompressing.", PdfErrorKind::Limit));
    }
    // The budget is checked against the exact total before anything is allocated.
    if (over_budget(limits, total)) return std::unexpected(budget_exhausted());
    MemoryCharge working = working_charge(limits);
    std::string out;
    if (!reserve_charged(out, total, working)) return std::unexpected(memory_refused());
    runs([&](std::string_view literal, std::size_t repeat, char c) {
        out.append(literal);
        out.append(repeat, c);
    });
    charge(limits, out.size());
    hand_output(limits, working, out);
    return out;
}

std::expected<std::string, Ascii85Failure> ascii85_decode(std::string_view data, bool adobe) {
    if (adobe) {
        // In Adobe form the text must end with "~>"; a leading "<~" is optional and removed.
        if (!data.ends_with("~>")) return std::unexpected(Ascii85Failure::MissingEndMarker);
        const std::size_t start = data.starts_with("<~") ? 2 : 0;
        const std::size_t end = data.size() - 2;
        // Text holding only the markers, such as "<~~>", decodes to an empty string.
        data = start >= end ? std::string_view() : data.substr(start, end - start);
    }
    std::string out;
    out.reserve(ascii85_most_output(data));
    std::array<uint32_t, 5> group{};
    std::size_t count = 0;
    const auto flush = [&](std::size_t digits) -> bool {
        uint64_t value = 0;
        // A short group is padded with 84, the value of 'u', and gives one byte fewer than its
        // digits: 2 digits give 1 byte, 4 give 3.
        for (std::size_t i = 0; i < 5; ++i) value = value * 85 + (i < digits ? group[i] : 84);
        // Five digits can reach about 85^5, past 32 bits; "uuuuu" is such a group and is rejected.
        if (value > UINT32_MAX) return false;
        for (std::size_t i = 0; i + 1 < digits; ++i) {
            out.push_back(static_cast<char>((value >> (24 - 8 * i)) & 0xFF));
        }
        return true;
    };
    for (const char c : data) {
        if (is_ascii85_blank(c)) continue;
        if (c == 'z') {
            // A "z" inside a group is invalid; only between groups does it stand for four zero
            // bytes.
            if (count != 0) return std::unexpected(Ascii85Failure::Invalid);
            out.append(4, '\0');
            continue;
        }
        // Only '!' through 'u' are digits, with values 0 to 84.
        if (c < '!' || c > 'u') return std::unexpected(Ascii85Failure::Invalid);
        group[count++] = static_cast<uint32_t>(c - '!');
        if (count == 5) {
            if (!flush(5)) return std::unexpected(Ascii85Failure::Invalid);
            count = 0;
        }
    }
    // A single trailing digit encodes no byte and is dropped; two to four are flushed as a short
    // group.
    if (count >= 2 && !flush(count)) return std::unexpected(Ascii85Failure::Invalid);
    return out;
}

PdfResult<std::string> ascii85_filter(std::string_view data) {
    while (!data.empty() && is_ascii85_blank(data.front())) data.remove_prefix(1);
    while (!data.empty() && is_ascii85_blank(data.back())) data.remove_suffix(1);
    std::string joined;
    // Blanks before a final '>' are removed, so "~ >" becomes "~>" and is found as the end marker.
    if (data.size() > 2 && data.back() == '>') {
        std::size_t before = data.size() - 1;
        while (before > 0 && is_ascii85_blank(data[before - 1])) --before;
        if (before != data.size() - 1) {
            joined.reserve(before + 1);
            joined.append(data.substr(0, before));
            joined.push_back('>');
            data = joined;
        }
    }
    auto decoded = ascii85_decode(data, true);
    // Only a missing end marker retries without the Adobe form; any other failure is kept.
    if (!decoded && decoded.error() == Ascii85Failure::MissingEndMarker) {
        decoded = ascii85_decode(data, false);
    }
    if (!decoded) return std::unexpected(error("Ascii85 decode error", PdfErrorKind::Other));
    return std::move(*decoded);
}

// ---------------------------------------------------------------------------------------------
// Predictors

PdfResult<int64_t> decode_parm_positive(const Document& document, const Dictionary& parms,
                                        std::string_view key, int64_t fallback) {
    const auto stored = parms.find(key);
    // A missing key gives the fallback; a key present but not a positive integer is an error.
    if (!stored) return fallback;
    const auto value = resolve_reference(document, *stored).integer();
    if (!value || *value <= 0) {
        return std::unexpected(error("Expected positive number", PdfErrorKind::Read));
    }
    return *value;
}

// Each byte after a row's first pixel adds the byte one pixel to its left, modulo 256; the left
// byte is already decoded, since bytes go in order.
std::string tiff_unpredict(std::string data, std::size_t row_bytes, std::size_t pixel_bytes) {
    if (row_bytes == 0) return data;
    for (std::size_t i = 0, column = 0; i < data.size(); ++i) {
        if (column >= pixel_bytes) {
            data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) +
                                        static_cast<unsigned char>(data[i - pixel_bytes]));
        }
        // The column resets at each row end, so a row's first pixel is left as stored: with 6-byte
        // rows of 3-byte pixels, bytes 3-5 add bytes 0-2.
        if (++column == row_bytes) column = 0;
    }
    return data;
}

PdfResult<std::string> png_unpredict(std::string_view data, std::size_t row_bytes,
                                     std::size_t pixel_bytes) {
    // Each row is stored behind a one-byte PNG filter type.
    const std::size_t stride = row_bytes + 1;
    // Rows round up, so a partial last row is decoded with zeros after its bytes: 10 bytes with a
    // stride of 4 give 3 rows.
    const std::size_t rows = (data.size() + stride - 1) / stride;
    // The output holds only the row bytes, without the type bytes.
    std::string out(rows * row_bytes, '\0');
    std::vector<unsigned char> row(stride);
    // The row above the first one reads as all zeros.
    std::vector<unsigned char> up(stride, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t start = r * stride;
        const std::size_t available = std::min(stride, data.size() - start);
        std::fill(row.begin(), row.end(), 0);
        std::copy_n(reinterpret_cast<const unsigned char*>(data.data() + start), available,
                    row.begin());
        const unsigned char kind = row[0];
        for (std::size_t i = 1; i < stride; ++i) {
            // Indexes are one-based because of the type byte, so the first pixel is at 1 to
            // pixel_bytes and has no left neighbour.
            const bool has_left = i > pixel_bytes;
            const unsigned left = has_left ? row[i - pixel_bytes] : 0u;
            const unsigned above = up[i];
            const unsigned above_left = has_left ? up[i - pixel_bytes] : 0u;
            unsigned add = 0;
            switch (kind) {
                case 0:
                    break;
                case 1:
                    add = left;
                    break;
                case 2:
                    add = above;
                    break;
                case 3:
                    add = (left + above) / 2;
                    break;
                case 4: {
                    // Paeth picks the neighbour nearest to left + above - above_left, preferring
                    // left, then above, on ties.
                    const int p = static_cast<int>(left + above) - static_cast<int>(above_left);
                    const int pa = std::abs(p - static_cast<int>(left));
                    const int pb = std::abs(p - static_cast<int>(above));
                    const int pc = std::abs(p - static_cast<int>(above_left));
                    add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? above : above_left);
                    break;
                }
                default:
                    // One row with an unknown filter type fails the whole stream.
                    return std::unexpected(error("Unsupported PNG filter", PdfErrorKind::Read));
            }
            row[i] = static_cast<unsigned char>(row[i] + add);
        }
        std::copy(row.begin() + 1, row.end(),
                  reinterpret_cast<unsigned char*>(out.data() + r * row_bytes));
        // The decoded row becomes the row above; the old one's buffer is reused and cleared at the
        // next row.
        std::swap(row, up);
    }
    return out;
}

PdfResult<std::string> apply_predictor(const Document& document, const Object& parms,
                                       std::string data, const DecodeLimits& limits) {
    const auto dict = parms.dictionary();
    // Without a parameters dictionary or a /Predictor key the data passes unchanged.
    if (!dict) return data;
    const auto stored = dict->find("Predictor");
    if (!stored) return data;
    const auto predictor = resolve_reference(document, *stored).number();
    if (!predictor) return std::unexpected(error("bad predictor", PdfErrorKind::Other));
    // Predictor 1 means no prediction.
    if (*predictor == 1.0) return data;

    const auto columns = decode_parm_positive(document, *dict, "Columns", 1);
    if (!columns) return std::unexpected(columns.error());
    if (*columns > MAX_PREDICTOR_COLUMNS) {
        return std::unexpected(
            error("Number of columns exceeds defined limit", PdfErrorKind::Limit));
    }
    const auto colors = decode_parm_positive(document, *dict, "Colors", 1);
    if (!colors) return std::unexpected(colors.error());
    if (*colors > MAX_PREDICTOR_COLORS) {
        return std::unexpected(error("Color value exceeds limit of 16", PdfErrorKind::Limit));
    }
    const auto bits = decode_parm_positive(document, *dict, "BitsPerComponent", 8);
    if (!bits) return std::unexpected(bits.error());
    if (*bits > MAX_BITS_PER_COMPONENT) {
        return std::unexpected(
            error("More than 16 bits per component are not allowed", PdfErrorKind::Read));
    }
    // At most 250,000 x 16 x 16 bits: no overflow.
    const int64_t row = (*colors * *columns * *bits + 7) / 8;
    if (row + 1 > MAX_PREDICTOR_ROW) {
        return std::unexpected(error("Row length exceeds defined limit", PdfErrorKind::Limit));
    }
    const auto row_bytes = static_cast<std::size_t>(row);
    // Fewer than 8 bits per pixel would make 0 bytes per pixel: such rows step byte by byte.
    const auto pixel_bytes =
        std::max<std::size_t>(1, row_bytes / static_cast<std::size_t>(*columns));
    // The TIFF predictor rewrites the buffer in place, so no extra memory is charged.
    if (*predictor == 2.0) return tiff_unpredict(std::move(data), row_bytes, pixel_bytes);
    // Every value from 10 to 15 goes through the PNG decoder, where each row's own type byte
    // chooses its filter.
    if (*predictor >= 10.0 && *predictor <= 15.0) {
        // The rows are rewritten into a copy of about the same size, beside two rows.
        MemoryCharge copy = working_charge(limits);
        // The copy's charge ends when this returns; the result is not handed to the limits' charge
        // here.
        if (!copy.set(data.size() + 3 * (row_bytes + 1))) return std::unexpected(memory_refused());
        return png_unpredict(data, row_bytes, pixel_bytes);
    }
    // Any other predictor value, such as 3, is an error.
    return std::unexpected(error("Unsupported flatedecode predictor", PdfErrorKind::Read));
}

}  // namespace tessivo::cv::pdf
