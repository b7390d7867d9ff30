#pragma once
// Results kept from the scan until a command's output, packed: each record is its texts one
// after the other, each behind its length, in blocks of about a megabyte. A million small hits
// then cost about their own bytes, not a heap allocation per text and a tree per hit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessivo {

// Builds one record.
class PackedWriter {
  public:
    void text(std::string_view value);
    void texts(const std::vector<std::string>& values);
    void number(uint64_t value);
    void flag(bool value) { number(value ? 1 : 0); }

  private:
    friend class PackedList;
    std::string bytes_;
};

// Reads one record back in the order it was written. Reading past its end, or a number where a
// text was written, is a broken invariant.
class PackedReader {
  public:
    explicit PackedReader(std::string_view record) : rest_(record) {}
    // Points into the list: valid while the list lives.
    std::string_view view();
    std::string text() { return std::string(view()); }
    std::vector<std::string> texts();
    uint64_t number();
    bool flag() { return number() != 0; }
    bool done() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

class PackedList {
  public:
    // Appends the record that `write(PackedWriter&)` makes.
    template <typename Write>
    void add(const Write& write) {
        scratch_.bytes_.clear();
        write(scratch_);
        append(scratch_.bytes_);
    }
    // Calls `read(PackedReader&)` for each record, in the order they were added; a `read` that
    // gives a bool stops the walk with false.
    template <typename Read>
    void for_each(const Read& read) const {
        for (const std::string& block : blocks_) {
            std::string_view rest = block;
            while (!rest.empty()) {
                PackedReader reader(next_record(rest));
                if constexpr (std::is_same_v<decltype(read(reader)), bool>) {
                    if (!read(reader)) return;
                } else {
                    read(reader);
                }
            }
        }
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // What the records take, blocks' unused room included.
    size_t capacity_bytes() const;

  private:
    void append(std::string_view record);
    static std::string_view next_record(std::string_view& rest);

    std::vector<std::string> blocks_;
    size_t count_ = 0;
    PackedWriter scratch_;
};

}  // namespace tessivo
